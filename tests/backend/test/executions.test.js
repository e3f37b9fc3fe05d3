// Checks executions as the backend sends them and takes their completions back: the run's signing keys in
// the start line and the developer configuration, the signatures of scripts and images (which Node's own
// Ed25519 verification must accept, and must refuse once a request is tampered with), the completion
// recorded per execution over either transport, and the sample execution of the standalone mode.

import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { createPublicKey, randomUUID, verify } from 'node:crypto';
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { startServer, waitFor } from './support.js';

const CLIENT_ID = '3f6c2a1e-8b4d-4e7a-9c15-0d2b6e8f4a71';
const TRACE = { traceId: '0af7651916cd43dd8448eb211c80319c', spanId: 'b7ad6b7169203331' };
const ED25519_SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex').toString('base64');

let server;
let ca;
let stateDir;

async function control(method, path, body, expectedStatus = 200) {
    const res = await fetch(`${server.info.controlUrl}${path}`, {
        method, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = await res.json();
    assert.equal(res.status, expectedStatus, `${method} ${path}: ${JSON.stringify(value)}`);
    return value;
}

// Verification as the agent does it: the raw Base64 key behind the fixed SPKI prefix.
function verifies(publicBase64, message, signature) {
    const key = createPublicKey({
        key: Buffer.concat([ED25519_SPKI_PREFIX, Buffer.from(publicBase64, 'base64')]), format: 'der', type: 'spki',
    });
    return verify(null, message, key, Buffer.from(signature, 'base64'));
}

const scriptVerifies = ({ path, code, signature }) =>
    verifies(server.info.executionKey, Buffer.from(`${path}\n${code}`), signature);

// A subscribed WebSocket of a fresh sign-in; `frames(n)` waits for the first n parsed frames after the reply.
async function subscribedSocket(info = server.info) {
    const { accessToken } = await fetch(`${info.controlUrl}/tokens`, { method: 'POST', body: '{}' }).then((r) => r.json());
    const ws = new WebSocket(`wss://localhost:${info.port}/ws`, {
        ca: readFileSync(info.caCert), headers: { authorization: `Bearer ${accessToken}` },
        lookup: (host, options, callback) => callback(null, [{ address: '127.0.0.1', family: 4 }]),
    });
    const frames = [];
    ws.on('message', (data) => frames.push(JSON.parse(data.toString())));
    await once(ws, 'open');
    ws.send(message(randomUUID(), 'computerApp.subscribe', {}));
    await waitFor(() => frames.length >= 1, 'the subscription reply');
    frames.shift();
    ws.frames = (count) => waitFor(() => frames.length >= count && frames, `${count} frames`);
    ws.token = accessToken;
    return ws;
}

const message = (id, event, data) => JSON.stringify({ t: 'msg', id, event, data, ...TRACE });

const completionOf = (executionId, extra = {}) => ({
    browser_extension_versions: {}, checklist: [], error: null, error_name: null, execution_id: executionId,
    messages: [], outputs: { greeting: 'Hello, world!' }, ...extra,
});

before(async () => {
    stateDir = mkdtempSync(join(tmpdir(), 'backend-executions-'));
    server = await startServer(['--client-id', CLIENT_ID, '--state-dir', stateDir, '--dev-config', join(stateDir, 'dev.json')]);
    ca = readFileSync(server.info.caCert);
});

after(async () => {
    server.child.stdin.end();
    await once(server.child, 'exit');
    rmSync(stateDir, { recursive: true, force: true });
});

beforeEach(() => control('POST', '/reset'));

test('the public keys are in the start line and the developer configuration; the private ones only in the state folder', () => {
    const { executionKey, visionKey } = server.info;
    for (const key of [executionKey, visionKey]) assert.equal(Buffer.from(key, 'base64').length, 32);
    assert.notEqual(executionKey, visionKey);
    const devConfig = JSON.parse(readFileSync(join(stateDir, 'dev.json'), 'utf8'));
    assert.deepEqual(devConfig.executionKeys, [executionKey]);
    assert.deepEqual(devConfig.visionKeys, [visionKey]);
    assert.ok(!JSON.stringify(devConfig).includes('PRIVATE'));
    assert.ok(readdirSync(stateDir).includes('execution.key'));
});

test('an execution arrives as rpaExec with every script and image signed', async () => {
    const ws = await subscribedSocket();
    const scripts = [{ path: 'main.js', code: "import './lib/a.js';\nlog.info('ünïcode');" }, { path: 'lib/a.js', code: '' }];
    const sent = await control('POST', '/executions', {
        scripts, input: { name: 'x' }, config: { feature: true }, progressWindow: { title: 'T' },
        images: { button: { light: PNG, dark: PNG } }, visionImages: { logo: { any: [PNG, PNG] } },
    });
    const [frame] = await ws.frames(1);
    assert.equal(frame.t, 'msg');
    assert.equal(frame.id, sent.messageId);
    assert.equal(frame.event, 'rpaExec');
    const request = frame.data;
    assert.equal(request.executionId, sent.executionId);
    assert.deepEqual(request.scriptsToRun, ['main.js']);
    assert.deepEqual(request.input, { name: 'x' });
    assert.deepEqual(request.config, { feature: true });
    assert.deepEqual(request.progressWindow, { title: 'T' });
    assert.deepEqual(request.scripts.map(({ path, code }) => ({ path, code })), scripts);
    for (const script of request.scripts) assert.ok(scriptVerifies(script), script.path);
    // Over "path\ncode", not over the code alone.
    assert.ok(!verifies(server.info.executionKey, Buffer.from(scripts[0].code), request.scripts[0].signature));

    const bytes = Buffer.from(PNG, 'base64');
    for (const key of ['light', 'dark']) {
        const signature = request.imagesLocateSignatures.button[key];
        const signed = Buffer.concat([Buffer.from(`button@${key}\n`), bytes]);
        assert.ok(verifies(server.info.executionKey, signed, signature));
        assert.ok(!verifies(server.info.visionKey, signed, signature), 'the key sets are not interchangeable');
    }
    assert.equal(request.imagesVisionSignatures.logo.any.length, 2);
    for (const signature of request.imagesVisionSignatures.logo.any) {
        assert.ok(verifies(server.info.visionKey, Buffer.concat([Buffer.from('vision:logo@any\n'), bytes]), signature));
    }
    ws.close();
});

test('tampering after signing breaks exactly the first script, given members pass as they stand', async () => {
    const ws = await subscribedSocket();
    const scripts = [{ path: 'main.js', code: "output('a', 1);" }, { path: 'b.js', code: 'export {};' }];
    for (const [i, tamper] of ['code', 'path', 'signature'].entries()) {
        await control('POST', '/executions', { scripts, tamper, executionId: `tampered-${tamper}` });
        const request = (await ws.frames(i + 1))[i].data;
        assert.equal(request.executionId, `tampered-${tamper}`);
        assert.deepEqual(request.scripts.map(scriptVerifies), [false, true], tamper);
        assert.deepEqual(request.scriptsToRun, [request.scripts[0].path], 'the run still names the tampered script');
        assert.equal(Buffer.from(request.scripts[0].signature, 'base64').length, 64);
    }
    await control('POST', '/executions', { scripts: [{ path: 'x.js', code: '', signature: '' }], scriptsToRun: ['x.js', 'y.js'] });
    const request = (await ws.frames(4))[3].data;
    assert.deepEqual(request.scripts, [{ path: 'x.js', code: '', signature: '' }]);
    assert.deepEqual(request.scriptsToRun, ['x.js', 'y.js']);
    ws.close();
});

test('bad execution bodies are refused', async () => {
    await subscribedSocket().then((ws) => ws.close());
    for (const body of [
        {}, { scripts: [] }, { scripts: [{ path: 'a.js' }] }, { scripts: [{ path: 'a.js', code: '' }], tamper: 'image' },
        { scripts: [{ path: 'a.js', code: '' }], scriptz: [] }, { scripts: [{ path: 'a.js', code: '' }], executionId: 7 },
        { scripts: [{ path: 'a.js', code: '' }], images: { a: { b: 1 } } },
    ]) {
        await control('POST', '/executions', body, 400);
    }
});

test('a completion is recorded per execution, confirmed by the reply, and waited for', async () => {
    const ws = await subscribedSocket();
    const { executionId } = await control('POST', '/executions', { scripts: [{ path: 'main.js', code: '' }] });
    await control('GET', `/executions/${executionId}/completion`, undefined, 404);
    const waiting = control('GET', `/executions/${encodeURIComponent(executionId)}/completion?wait=5000`);
    const early = await Promise.race([waiting.then(() => 'answered'), sleep(100).then(() => 'waiting')]);
    assert.equal(early, 'waiting');
    const completionId = randomUUID();
    ws.send(message(completionId, 'computerApp.rpaExecutionCompleted', completionOf(executionId)));
    const recorded = await waiting;
    assert.equal(recorded.executionId, executionId);
    assert.equal(recorded.messageId, completionId);
    assert.equal(recorded.times, 1);
    assert.deepEqual(recorded.data, completionOf(executionId));
    const frames = await ws.frames(2);
    assert.deepEqual(frames[1], { t: 'reply', id: completionId, data: null });

    // A resent completion (the reply lost) keeps the first and counts.
    ws.send(message(randomUUID(), 'computerApp.rpaExecutionCompleted', completionOf(executionId, { error: 'later' })));
    await ws.frames(3);
    const again = await control('GET', `/executions/${executionId}/completion`);
    assert.equal(again.times, 2);
    assert.equal(again.data.error, null);
    await control('GET', '/executions/other/completion?wait=50', undefined, 404);
    await control('POST', '/reset');
    await control('GET', `/executions/${executionId}/completion`, undefined, 404);
    ws.close();
});

test('a completion sent over the HTTP fallback is recorded too', async () => {
    const ws = await subscribedSocket();
    const body = JSON.stringify({
        messages: [{ id: randomUUID(), event: 'computerApp.rpaExecutionCompleted', data: completionOf('fallback-1'), ...TRACE }],
        ackIds: [],
    });
    const status = await new Promise((resolve, reject) => {
        const req = httpsRequest({
            host: '127.0.0.1', port: server.info.port, method: 'POST', path: '/api/v1/ws/send', servername: 'localhost', ca,
            headers: { host: `localhost:${server.info.port}`, 'content-type': 'application/json', authorization: `Bearer ${ws.token}` },
        }, (res) => {
            res.resume();
            resolve(res.statusCode);
        });
        req.on('error', reject);
        req.end(body);
    });
    assert.equal(status, 200);
    const recorded = await control('GET', '/executions/fallback-1/completion');
    assert.equal(recorded.data.outputs.greeting, 'Hello, world!');
    ws.close();
});

test('--demo-execution sends one sample execution on subscription and logs its completion', async () => {
    const demo = await startServer(['--client-id', CLIENT_ID, '--standalone', '--demo-execution']);
    try {
        const ws = await subscribedSocket(demo.info);
        const [frame] = await ws.frames(1);
        assert.equal(frame.event, 'rpaExec');
        const request = frame.data;
        assert.deepEqual(request.scripts.map((s) => s.path), ['main.js', 'lib/greeting.js']);
        assert.deepEqual(request.scriptsToRun, ['main.js']);
        assert.match(request.scripts[0].code, /from '\.\/lib\/greeting\.js'/);
        assert.match(request.scripts[0].code, /input\('name'\)/);
        assert.match(request.scripts[0].code, /log\.info\(/);
        assert.match(request.scripts[0].code, /output\('greeting'/);
        for (const script of request.scripts) {
            assert.ok(verifies(demo.info.executionKey, Buffer.from(`${script.path}\n${script.code}`), script.signature));
        }
        ws.send(message(randomUUID(), 'computerApp.rpaExecutionCompleted', completionOf(request.executionId)));
        await waitFor(() => demo.stderr().includes('demo execution completed'), 'the logged completion');
        assert.ok(demo.stderr().includes('"Hello, world!"'));
        ws.close();
    } finally {
        demo.child.kill('SIGTERM');
        await once(demo.child, 'exit');
    }
});
