// Helpers shared by the backend's own tests (the test runner also loads this file; it holds no test).

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';

// Polls `condition` every 20 ms until it gives a truthy value, which it returns; fails after the deadline.
export async function waitFor(condition, what, deadlineMs = 10_000) {
    const deadline = Date.now() + deadlineMs;
    for (;;) {
        const value = await condition();
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

// Starts server.js with `args` (stderr collected in `stderr()`); resolves with { child, info, stderr }.
export async function startServer(args) {
    const server = fileURLToPath(new URL('../server.js', import.meta.url));
    const child = spawn(process.execPath, [server, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
        stderr += chunk;
    });
    const [chunk] = await once(child.stdout, 'data');
    return { child, info: JSON.parse(chunk.toString()), stderr: () => stderr };
}
