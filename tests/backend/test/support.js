// Helpers shared by the backend's own tests (the test runner also loads this file; it holds no test).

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
