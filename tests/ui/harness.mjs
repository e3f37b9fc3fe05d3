// Page tests' harness: the built pages (ui/dist) served from 127.0.0.1 under the agent's content security
// policy, Debian's Chromium driven by playwright-core, and a stand-in for the agent behind the real bridge
// script: it records every command, answers each as the test says, and delivers events.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { dirname, extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const repo = join(here, "..", "..");
export const ui = join(repo, "ui");
export const dist = join(ui, "dist");
export const screenshots = join(repo, "build", "ui-screenshots");

const { chromium } = createRequire(join(ui, "package.json"))("playwright-core");

// What the agent sends with its pages: nothing but the page's own origin.
export const contentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'";

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

export async function startServer() {
    const server = createServer((request, response) => {
        const path = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
        const file = normalize(join(dist, path === "/" ? "index.html" : path));
        if (!file.startsWith(dist + sep) || !existsSync(file)) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, {
            "content-type": types[extname(file)] ?? "application/octet-stream",
            "content-security-policy": contentSecurityPolicy,
            "cache-control": "no-store",
        });
        response.end(readFileSync(file));
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((done) => server.close(done)) };
}

function chromiumPath() {
    const candidates = [process.env.LARKSPIRE_CHROMIUM, "/usr/lib/chromium/chromium"];
    for (const candidate of candidates) if (candidate && existsSync(candidate)) return candidate;
    // The wrapper on PATH adds flags of its own, so it is the last resort.
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
}

export async function launchBrowser() {
    return chromium.launch({
        executablePath: chromiumPath(),
        headless: true,
        // Chromium's sandbox can't run as root; elsewhere it stays on.
        chromiumSandbox: process.getuid?.() !== 0,
        args: [
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
        ],
    });
}

const bridgeSource = readFileSync(join(ui, "bridge", "bridge.js"), "utf8");

// A refused call: the agent answers with the text instead of a value.
class Refusal {
    constructor(text) {
        this.text = text;
    }
}
export const refuse = (text) => new Refusal(text);

// Opens index.html#/{route} in a fresh context. `answers` maps a command name to its reply: a JSON value, a
// function (args, call number from 0) giving one, refuse(text) for a refusal, or a Promise of either.
// A command without an answer is refused, so that an unexpected call shows up.
// With replyAsText the replies come as their JSON text, the other form the agent may use.
export async function openPage(browser, baseUrl, route, { answers = {}, viewport, clock = true, time, replyAsText = false } = {}) {
    const context = await browser.newContext({ viewport: viewport ?? { width: 800, height: 600 }, locale: "nl-NL" });
    const calls = [];
    const problems = [];
    const reply = (value) => (replyAsText ? JSON.stringify(value) : value);
    await context.exposeBinding("__standInPost", async (_source, message) => {
        const { command, args } = message;
        const number = calls.filter((call) => call.name === command).length;
        calls.push({ name: command, args });
        if (!Object.hasOwn(answers, command)) return reply({ error: `No answer for ${command}` });
        let answer = answers[command];
        if (typeof answer === "function") answer = answer(args, number);
        answer = await answer;
        if (answer instanceof Refusal) return reply({ error: answer.text });
        return reply({ ok: answer === undefined ? null : answer });
    });
    await context.addInitScript(() => {
        // The agent's script-message handler, as WebKitGTK gives it to the page.
        window.webkit = { messageHandlers: { larkspire: { postMessage: (message) => window.__standInPost(message) } } };
        window.__closeRequests = 0;
        window.close = () => {
            window.__closeRequests += 1;
        };
        window.__violations = [];
        document.addEventListener("securitypolicyviolation", (event) => {
            window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
        });
    });
    await context.addInitScript({ content: bridgeSource });
    const page = await context.newPage();
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("console", (message) => {
        if (message.type() === "error") problems.push(`console error: ${message.text()}`);
    });
    if (clock) {
        // Page time stands still unless the test moves it, so that intervals can be counted exactly.
        // Installed a minute early: the clock runs until paused, and pausing can't go back in time.
        const start = new Date(time ?? "2025-03-14T09:00:00Z");
        await page.clock.install({ time: new Date(start.getTime() - 60_000) });
        await page.clock.pauseAt(start);
    }
    await page.goto(`${baseUrl}index.html#/${route}`);
    await page.locator("main").waitFor();

    return {
        page,
        calls,
        problems,
        // Commands called so far, by name, in order.
        names: () => calls.map((call) => call.name),
        count: (name) => calls.filter((call) => call.name === name).length,
        dispatch: (event, payload) =>
            page.evaluate(([name, value]) => window.__larkspire.dispatch(name, value), [event, payload ?? null]),
        text: async () => (await page.locator("main").innerText()).replace(/\s+/g, " ").trim(),
        async screenshot(name) {
            mkdirSync(screenshots, { recursive: true });
            const path = join(screenshots, `${name}.png`);
            await page.screenshot({ path });
            return path;
        },
        // Problems the page ran into: script errors, console errors and blocked content.
        async faults() {
            const violations = await page.evaluate(() => window.__violations);
            return [...problems, ...violations.map((violation) => `blocked: ${violation}`)];
        },
        close: () => context.close(),
    };
}

// Waits until check() gives a truthy value (or stops throwing), within the deadline.
export async function waitFor(check, { timeout = 5000, message = "condition" } = {}) {
    const deadline = Date.now() + timeout;
    let last;
    for (;;) {
        try {
            const value = await check();
            if (value) return value;
        } catch (error) {
            last = error;
        }
        if (Date.now() > deadline) {
            const what = typeof message === "function" ? await message() : message;
            throw new Error(`Timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

// Waits until the page's main text contains the text.
export async function waitForText(view, text, timeout = 5000) {
    return waitFor(async () => (await view.text()).includes(text), {
        timeout,
        message: async () => `"${text}" in "${await view.text().catch(() => "")}"`,
    });
}
