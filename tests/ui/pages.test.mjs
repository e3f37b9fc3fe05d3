// The built pages against a stand-in agent: texts, the commands each page calls with their arguments and
// intervals, and the reactions to replies and events. Screenshots of every page go to build/ui-screenshots/.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, refuse, startServer, waitFor, waitForText } from "./harness.mjs";

let browser;
let server;
const shots = [];

before(async () => {
    server = await startServer();
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await server?.close();
    if (shots.length) console.log(`Screenshots:\n${shots.map((path) => `  ${path}`).join("\n")}`);
});

// Opens a page, runs the test body, then checks that the page ran into no script error and no blocked content.
async function withPage(route, options, body) {
    const view = await openPage(browser, server.url, route, options);
    try {
        await body(view);
        assert.deepEqual(await view.faults(), []);
    } finally {
        await view.close();
    }
}

async function shoot(view, name) {
    shots.push(await view.screenshot(name));
}

const unreachable =
    "Larkspire kan de server niet bereiken. Controleer de internetverbinding en de proxy instellingen.";

const details = "Failed to refresh the token: error sending request: connection refused\n\n"
    + "Larkspire 2.0.8 (commit 1a2b3c4) linux\nComputer: werkplek-12 (c-0042)\nTime: 2025-03-14 10:00:00 +01:00";

describe("bridge", () => {
    test("invoke answers with the reply's value, rejects with the refusal's text; events reach listeners", async () => {
        await withPage("nowhere", { clock: false, answers: { quit: null, get_pause_resume_seconds: 5 } }, async (view) => {
            assert.equal(await view.text(), "Larkspire Deze pagina bestaat niet.");
            assert.deepEqual(view.names(), [], "an unknown route calls nothing");
            const replies = await view.page.evaluate(async () => {
                const bridge = window.__larkspire;
                const refused = await bridge.invoke("unknown_command", { a: 1 }).then(() => "resolved", (text) => text);
                const received = [];
                const first = bridge.listen("progress-update", (payload) => {
                    received.push(["first", payload]);
                    throw new Error("a failing handler");
                });
                bridge.listen("progress-update", (payload) => received.push(["second", payload]));
                const originalError = console.error;
                console.error = () => {};
                bridge.dispatch("progress-update", { text: "x" });
                first();
                bridge.dispatch("progress-update", 7);
                bridge.dispatch("pause-restart");
                console.error = originalError;
                return {
                    five: await bridge.invoke("get_pause_resume_seconds"),
                    nothing: await bridge.invoke("quit"),
                    refused,
                    received,
                    replaceable: (() => {
                        try {
                            window.__larkspire = null;
                        } catch {
                            // Strict-mode code gets an exception; the bridge stays either way.
                        }
                        return window.__larkspire === bridge;
                    })(),
                };
            });
            assert.deepEqual(replies, {
                five: 5,
                nothing: null,
                refused: "No answer for unknown_command",
                received: [["first", { text: "x" }], ["second", { text: "x" }], ["second", 7]],
                replaceable: true,
            });
            assert.deepEqual(view.calls.slice(0, 1), [{ name: "unknown_command", args: { a: 1 } }]);
        });
    });

    test("a reply handed over as JSON text means the same", async () => {
        const answers = { get_permissions: [{ kind: "accessibility", isGranted: true }], quit: refuse("Nee") };
        await withPage("nowhere", { clock: false, answers, replyAsText: true }, async (view) => {
            const replies = await view.page.evaluate(async () => ({
                permissions: await window.__larkspire.invoke("get_permissions"),
                refused: await window.__larkspire.invoke("quit").then(() => "resolved", (text) => text),
            }));
            assert.deepEqual(replies, { permissions: [{ kind: "accessibility", isGranted: true }], refused: "Nee" });
        });
    });

    test("the build is one page, one script and one style sheet with relative URLs", async () => {
        const { readdirSync, readFileSync } = await import("node:fs");
        const { join } = await import("node:path");
        const { dist } = await import("./harness.mjs");
        assert.deepEqual(readdirSync(dist).sort(), ["assets", "index.html"]);
        assert.deepEqual(readdirSync(join(dist, "assets")).sort(), ["index.css", "index.js"]);
        const html = readFileSync(join(dist, "index.html"), "utf8");
        assert.match(html, /<html lang="nl">/);
        assert.match(html, /<script defer src="\.\/assets\/index\.js"><\/script>/);
        assert.match(html, /<link rel="stylesheet" href="\.\/assets\/index\.css">/);
        assert.doesNotMatch(html, /<script>|<style|style=/, "no inline script or style");
    });
});

describe("start", () => {
    test("resumes the login once when shown", async () => {
        await withPage("start", { answers: { resume_auth: null } }, async (view) => {
            await waitFor(() => view.count("resume_auth") === 1);
            assert.equal(await view.text(), "Larkspire Larkspire wordt gestart…");
            await view.page.clock.runFor(5000);
            assert.deepEqual(view.calls, [{ name: "resume_auth", args: {} }]);
            await shoot(view, "start");
        });
    });
});

describe("login", () => {
    test("polls the login and proxy status every second and starts the sign-in", async () => {
        let status = { isRunning: false, isConnectionFailure: false };
        const answers = {
            get_login_status: () => status,
            get_proxy_status: null,
            start_login: () => {
                status = { isRunning: true, isConnectionFailure: false };
                return null;
            },
        };
        await withPage("login", { answers }, async (view) => {
            await waitFor(() => view.count("get_proxy_status") === 1);
            await waitForText(view, "Log in om deze computer met je Larkspire-account te verbinden.");
            const login = view.page.getByRole("button", { name: "Inloggen" });
            assert.equal(await login.isEnabled(), true);
            assert.equal(await view.page.locator(".failure").isVisible(), false);

            for (let polls = 2; polls <= 4; polls++) {
                await view.page.clock.runFor(1000);
                await waitFor(() => view.count("get_login_status") === polls && view.count("get_proxy_status") === polls);
            }
            await view.page.clock.runFor(999);
            assert.equal(view.count("get_login_status"), 4);

            await login.click();
            await waitFor(() => view.count("start_login") === 1);
            assert.deepEqual(view.calls.find((call) => call.name === "start_login").args, {});
            await waitForText(view, "Bezig met inloggen…");
            assert.equal(await login.isDisabled(), true);
        });
    });

    test("shows a failed sign-in with its details, the unreachable server and the proxy that wants a login", async () => {
        const answers = {
            get_login_status: { isRunning: false, error: details, isConnectionFailure: true },
            get_proxy_status: { host: "proxy.corp.example", port: 8080, needsLogin: true, isManual: true, hasLogin: false },
            open_proxy_settings: null,
        };
        await withPage("login", { answers }, async (view) => {
            await waitForText(view, "Inloggen is mislukt");
            const text = await view.text();
            assert.ok(text.includes(unreachable), text);
            assert.ok(text.includes("De proxy proxy.corp.example:8080 vraagt om een gebruikersnaam en wachtwoord."), text);
            assert.equal(await view.page.locator(".failure pre").textContent(), details);
            assert.equal(await view.page.getByRole("alert").count(), 1);
            await shoot(view, "login-failed");

            await view.page.getByRole("button", { name: "Proxy instellingen" }).click();
            await waitFor(() => view.count("open_proxy_settings") === 1);
        });
    });

    test("a failure that is no connection failure shows its details only", async () => {
        const answers = {
            get_login_status: { isRunning: false, error: "Failed: HTTP 500", isConnectionFailure: false },
            get_proxy_status: null,
        };
        await withPage("login", { answers }, async (view) => {
            await waitForText(view, "Failed: HTTP 500");
            const text = await view.text();
            assert.ok(!text.includes(unreachable), text);
            assert.equal(await view.page.getByRole("button", { name: "Proxy instellingen" }).count(), 0);
        });
    });

    test("looks clean before the sign-in", async () => {
        const answers = { get_login_status: { isRunning: false, isConnectionFailure: false }, get_proxy_status: null };
        await withPage("login", { answers }, async (view) => {
            await waitFor(() => view.count("get_proxy_status") === 1);
            await shoot(view, "login");
        });
    });
});

describe("error", () => {
    test("shows the details, counts down to the automatic retry and retries at once on request", async () => {
        const countdown = [3, 2, 1, 0, null];
        const answers = {
            get_error_details: details,
            is_error_connection_failure: true,
            get_error_retry_seconds: (_args, number) => countdown[Math.min(number, countdown.length - 1)],
            get_proxy_status: { host: "10.0.0.1", port: 3128, needsLogin: false, isManual: false, hasLogin: false },
            copy_details: (_args, number) => (number === 0 ? null : refuse("The clipboard is busy")),
            resume_auth: null,
        };
        await withPage("error", { answers }, async (view) => {
            await waitForText(view, "Automatisch opnieuw proberen over 3 seconden.");
            const text = await view.text();
            assert.ok(text.includes("Er ging iets mis"), text);
            assert.ok(text.includes(unreachable), text);
            assert.ok(text.includes("De proxy 10.0.0.1:3128 reageert niet."), text);
            assert.equal(await view.page.locator("pre.details").textContent(), details);
            assert.deepEqual(
                [...new Set(view.names())].sort(),
                ["get_error_details", "get_error_retry_seconds", "get_proxy_status", "is_error_connection_failure"],
            );
            await shoot(view, "error");

            for (const expected of [
                "Automatisch opnieuw proberen over 2 seconden.",
                "Automatisch opnieuw proberen over 1 seconde.",
                "Bezig met opnieuw proberen…",
            ]) {
                await view.page.clock.runFor(1000);
                await waitForText(view, expected);
            }
            await view.page.clock.runFor(1000);
            await waitFor(async () => (await view.page.locator(".countdown").textContent()) === "");
            assert.equal(view.count("get_error_details"), 5);
            assert.equal(view.count("resume_auth"), 0, "the retry itself is the agent's");

            await view.page.getByRole("button", { name: "Kopieer details" }).click();
            await waitForText(view, "De details zijn gekopieerd.");
            assert.deepEqual(view.calls.find((call) => call.name === "copy_details").args, { text: details });
            await view.page.getByRole("button", { name: "Kopieer details" }).click();
            await waitForText(view, "Kopiëren is mislukt: The clipboard is busy");

            await view.page.getByRole("button", { name: "Nu opnieuw proberen" }).click();
            await waitFor(() => view.count("resume_auth") === 1);
            assert.deepEqual(view.calls.find((call) => call.name === "resume_auth").args, {});
        });
    });

    test("an error that is no connection failure offers no proxy settings", async () => {
        const answers = {
            get_error_details: "Failed to store the new token: denied",
            is_error_connection_failure: false,
            get_error_retry_seconds: 60,
            get_proxy_status: null,
        };
        await withPage("error", { answers }, async (view) => {
            await waitForText(view, "Automatisch opnieuw proberen over 60 seconden.");
            const text = await view.text();
            assert.ok(text.includes("Larkspire kan niet verder. De details staan hieronder."), text);
            assert.ok(!text.includes(unreachable), text);
            assert.equal(await view.page.getByRole("button", { name: "Proxy instellingen" }).isVisible(), false);
        });
    });
});

describe("permissions", () => {
    test("asks for the list every 2 s; without permissions to grant it goes on to the start page", async () => {
        const answers = { get_permissions: [], resume_auth: null };
        await withPage("permissions", { answers }, async (view) => {
            await waitForText(view, "Er zijn geen toestemmingen nodig.");
            await view.page.clock.runFor(1999);
            assert.equal(view.count("get_permissions"), 1);
            await view.page.clock.runFor(1);
            await waitFor(() => view.count("get_permissions") === 2);
            await view.page.getByRole("button", { name: "Doorgaan" }).click();
            await waitFor(() => view.count("resume_auth") === 1);
            await view.page.clock.runFor(4000);
            assert.equal(view.count("get_permissions"), 2, "the permissions page stopped polling");
        });
    });

    test("shows each permission's state and asks for it or opens its settings", async () => {
        let granted = false;
        const answers = {
            get_permissions: () => [
                { kind: "accessibility", isGranted: granted },
                { kind: "screenRecording", isGranted: true },
            ],
            request_permission: () => {
                granted = true;
                return null;
            },
            open_permission_settings: null,
        };
        await withPage("permissions", { answers }, async (view) => {
            await waitForText(view, "Toegankelijkheid");
            const text = await view.text();
            assert.ok(text.includes("Niet toegestaan") && text.includes("Toegestaan"), text);
            assert.equal(await view.page.getByRole("button", { name: "Doorgaan" }).isVisible(), false);
            assert.equal(await view.page.getByRole("button", { name: "Toestemming vragen" }).count(), 1);
            await shoot(view, "permissions");

            await view.page.getByRole("button", { name: "Open instellingen" }).last().click();
            await view.page.getByRole("button", { name: "Toestemming vragen" }).click();
            await waitFor(() => view.count("request_permission") === 1);
            assert.deepEqual(
                view.calls.filter((call) => call.name !== "get_permissions"),
                [
                    { name: "open_permission_settings", args: { kind: "screenRecording" } },
                    { name: "request_permission", args: { kind: "accessibility" } },
                ],
            );
            await view.page.clock.runFor(2000);
            await waitFor(() => view.page.getByRole("button", { name: "Doorgaan" }).isVisible());
            assert.equal(await view.page.getByRole("button", { name: "Toestemming vragen" }).isVisible(), false);
        });
    });
});

describe("proxy", () => {
    const stored = { isManual: true, host: "proxy.corp.example", port: 8080, isAuthEnabled: true, username: "jan", hasPassword: true };
    const viewport = { width: 440, height: 520 };

    test("fills the form, saves it as typed and keeps a stored password when the field stays empty", async () => {
        const answers = { get_proxy_settings: stored, save_proxy_settings: null };
        await withPage("proxy", { answers, viewport }, async (view) => {
            const { page } = view;
            await waitFor(() => page.getByLabel("Adres (host)").inputValue().then((value) => value === stored.host));
            assert.equal(await page.getByLabel("Poort").inputValue(), "8080");
            assert.equal(await page.getByLabel("Handmatige proxy gebruiken").isChecked(), true);
            assert.equal(await page.getByLabel("De proxy vraagt om een login").isChecked(), true);
            assert.equal(await page.getByLabel("Gebruikersnaam").inputValue(), "jan");
            assert.equal(await page.getByLabel("Wachtwoord").inputValue(), "");
            await waitForText(view, "Laat dit veld leeg om het opgeslagen wachtwoord te houden.");
            assert.equal(await page.title(), "Proxy instellingen");
            await shoot(view, "proxy");

            await page.getByLabel("Poort").fill(" 3128 ");
            await page.getByRole("button", { name: "Opslaan" }).click();
            await waitForText(view, "Proxy instellingen zijn opgeslagen.");
            assert.deepEqual(view.calls.at(-1), {
                name: "save_proxy_settings",
                args: {
                    settings: {
                        isManual: true,
                        host: "proxy.corp.example",
                        port: " 3128 ",
                        isAuthEnabled: true,
                        username: "jan",
                        password: null,
                    },
                },
            });
        });
    });

    test("shows the agent's refusal and saves again after a correction; Enter submits", async () => {
        const answers = {
            get_proxy_settings: { isManual: false, host: "", isAuthEnabled: false, username: "", hasPassword: false },
            save_proxy_settings: (args) => (args.settings.port === "" ? refuse("Vul een geldige poort in (1-65535).") : null),
        };
        await withPage("proxy", { answers, viewport }, async (view) => {
            const { page } = view;
            const host = page.getByLabel("Adres (host)");
            await waitFor(() => page.getByLabel("Handmatige proxy gebruiken").isEnabled());
            assert.equal(await host.isDisabled(), true, "the server fields follow the manual switch");
            assert.equal(await page.getByLabel("Poort").inputValue(), "", "no port field in the reply");
            assert.ok(!(await view.text()).includes("opgeslagen wachtwoord"));

            await page.getByLabel("Handmatige proxy gebruiken").check();
            assert.equal(await host.isEnabled(), true);
            assert.equal(await page.getByLabel("Gebruikersnaam").isDisabled(), true, "no login without the login switch");
            await host.fill("proxy.local");
            await page.getByRole("button", { name: "Opslaan" }).click();
            await waitFor(async () => (await page.getByRole("alert").textContent()) === "Vul een geldige poort in (1-65535).");
            assert.equal(await page.getByRole("button", { name: "Opslaan" }).isEnabled(), true);

            await page.getByLabel("De proxy vraagt om een login").check();
            await page.getByLabel("Gebruikersnaam").fill("piet");
            await page.getByLabel("Wachtwoord").fill("geheim");
            await page.getByLabel("Poort").fill("8080");
            await page.getByLabel("Poort").press("Enter");
            await waitForText(view, "Proxy instellingen zijn opgeslagen.");
            assert.equal(await page.getByRole("alert").textContent(), "");
            assert.deepEqual(view.calls.at(-1).args.settings, {
                isManual: true,
                host: "proxy.local",
                port: "8080",
                isAuthEnabled: true,
                username: "piet",
                password: "geheim",
            });
            assert.equal(view.count("save_proxy_settings"), 2);
        });
    });
});

describe("pause", () => {
    test("counts down from the agent's seconds, restarts on pause-restart and stops the execution", async () => {
        const answers = { get_pause_resume_seconds: 5, stop_execution: null };
        await withPage("pause", { answers, viewport: { width: 520, height: 480 } }, async (view) => {
            const { page } = view;
            const status = page.locator("main > p[role=status]").first();
            await waitForText(view, "De uitvoering gaat verder over 5 seconden als je het toetsenbord en de muis niet aanraakt.");
            assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Uitvoering gepauzeerd",
                "the focus is never on the stop button");
            await shoot(view, "pause");

            await page.clock.runFor(1000);
            await waitFor(async () => (await status.textContent()).includes("over 4 seconden"));
            await page.clock.runFor(3000);
            await waitFor(async () => (await status.textContent()).includes("over 1 seconde "));
            await page.clock.runFor(1000);
            await waitFor(async () => (await status.textContent()) === "De uitvoering gaat verder…");
            await page.clock.runFor(3000);
            assert.equal(await status.textContent(), "De uitvoering gaat verder…");

            await view.dispatch("pause-restart");
            await waitFor(async () => (await status.textContent()).includes("over 5 seconden"));
            await page.clock.runFor(2000);
            await waitFor(async () => (await status.textContent()).includes("over 3 seconden"));
            assert.equal(await page.locator(".countdown-number").textContent(), "3");

            await page.getByRole("button", { name: "Stop uitvoering" }).click();
            await waitForText(view, "De uitvoering wordt gestopt…");
            assert.deepEqual(view.calls, [
                { name: "get_pause_resume_seconds", args: {} },
                { name: "stop_execution", args: {} },
            ]);
            assert.equal(await page.getByRole("button", { name: "Stop uitvoering" }).isDisabled(), true);
        });
    });
});

describe("progress", () => {
    const start = Date.parse("2025-03-14T09:00:00Z");
    const state = {
        title: "Facturen verwerken",
        items: [
            { key: "login", label: "Inloggen in het portaal", mark: "done" },
            { key: "download", label: "Facturen downloaden", mark: "done" },
            { key: "check", label: "Bedragen controleren", mark: "neutral" },
            { key: "book", label: "Facturen boeken", mark: "open" },
        ],
        lastDone: "download",
        text: "Factuur 3 van 12 wordt geboekt",
        startedAtMs: start - 65_000,
        isPaused: false,
        pausedAtMs: null,
        pausesOn: "input",
        isAtBottom: false,
    };
    const viewport = { width: 404, height: 600 };

    test("shows the state it asks for, then follows progress-update", async () => {
        const answers = { get_progress_state: null };
        await withPage("progress", { answers, viewport, time: start }, async (view) => {
            const { page } = view;
            await waitFor(() => view.count("get_progress_state") === 1);
            await waitForText(view, "Uitvoering wordt gestart…");

            await view.dispatch("progress-update", state);
            await waitForText(view, "Facturen verwerken");
            const items = await page.locator(".checklist li").evaluateAll((rows) =>
                rows.map((row) => [row.querySelector(".label").textContent, row.className]));
            assert.deepEqual(items, [
                ["Inloggen in het portaal", "item done"],
                ["Facturen downloaden", "item done last-done"],
                ["Bedragen controleren", "item neutral"],
                ["Facturen boeken", "item open"],
            ]);
            const text = await view.text();
            assert.ok(text.includes("Looptijd 1:05"), text);
            assert.ok(text.includes("Factuur 3 van 12 wordt geboekt"), text);
            assert.ok(text.includes("Raak het toetsenbord en de muis niet aan: dan pauzeert de uitvoering."), text);
            assert.ok(text.includes("(klaar)") && text.includes("(niet gedaan)") && text.includes("(nog niet gedaan)"));
            assert.equal(await page.locator(".badge").isVisible(), false);
            await shoot(view, "progress");

            await page.clock.runFor(2000);
            await waitForText(view, "Looptijd 1:07");

            const pausedAt = start + 2000;
            await view.dispatch("progress-update", { ...state, isPaused: true, pausedAtMs: pausedAt, pausesOn: "movement", isAtBottom: true });
            await waitFor(() => page.locator(".badge").isVisible());
            await page.clock.runFor(5000);
            await waitForText(view, "Looptijd 1:07");
            assert.ok((await view.text()).includes("Beweeg de muis niet: dan pauzeert de uitvoering."));
            assert.equal(await page.locator("main").getAttribute("class"), "page page-progress at-bottom");
            await shoot(view, "progress-paused-bottom");

            await view.dispatch("progress-update", { ...state, title: null, items: [], text: null, lastDone: null });
            await waitForText(view, "Uitvoering bezig");
            assert.equal(await page.locator(".checklist").isVisible(), false);
            assert.deepEqual(view.names(), ["get_progress_state"]);
        });
    });

    test("an update that arrives before the reply to get_progress_state is not overwritten by it", async () => {
        let answer;
        const reply = new Promise((resolve) => {
            answer = resolve;
        });
        await withPage("progress", { answers: { get_progress_state: () => reply }, viewport, time: start }, async (view) => {
            await waitFor(() => view.count("get_progress_state") === 1);
            await view.dispatch("progress-update", state);
            await waitForText(view, "Facturen verwerken");
            answer({ ...state, title: "Oude titel" });
            // A second call over the same road comes back after the page has handled the first reply.
            await view.page.evaluate(() => window.__larkspire.invoke("get_progress_state"));
            assert.ok((await view.text()).includes("Facturen verwerken"));
        });
    });
});

describe("update", () => {
    const viewport = { width: 440, height: 220 };

    test("an optional update installs now or later", async () => {
        const answers = {
            is_update_required: false,
            is_update_manual: false,
            answer_update_offer: (args) => args.isInstall,
        };
        await withPage("update", { answers, viewport }, async (view) => {
            const { page } = view;
            await waitForText(view, "Er is een nieuwe versie van Larkspire. Wil je die nu installeren?");
            assert.equal(await page.title(), "Nieuwe versie beschikbaar");
            assert.ok((await view.text()).startsWith("Nieuwe versie beschikbaar"));
            await shoot(view, "update");

            await page.getByRole("button", { name: "Nu installeren" }).click();
            await waitForText(view, "De update wordt gedownload en daarna geïnstalleerd. Larkspire start daarna opnieuw.");
            assert.equal(await page.getByRole("button", { name: "Later" }).isVisible(), false);
            assert.deepEqual(view.calls.at(-1), { name: "answer_update_offer", args: { isInstall: true } });
            assert.equal(await page.evaluate(() => window.__closeRequests), 0);
        });
        await withPage("update", { answers, viewport }, async (view) => {
            await view.page.getByRole("button", { name: "Later" }).click();
            await waitFor(() => view.page.evaluate(() => window.__closeRequests === 1));
            assert.deepEqual(view.calls.at(-1), { name: "answer_update_offer", args: { isInstall: false } });
        });
    });

    test("a required update installs or quits; one too old to update itself opens the download page", async () => {
        const answers = { is_update_required: true, is_update_manual: false, answer_update_offer: false, quit: null };
        await withPage("update", { answers, viewport }, async (view) => {
            const { page } = view;
            await waitForText(view, "Deze update is nodig om Larkspire te kunnen blijven gebruiken.");
            assert.equal(await page.title(), "Update vereist");
            assert.equal(await page.getByRole("button", { name: "Later" }).count(), 0);
            await shoot(view, "update-required");
            await page.getByRole("button", { name: "Afsluiten" }).click();
            await waitFor(() => view.count("quit") === 1);
            await page.getByRole("button", { name: "Nu installeren" }).click();
            await waitFor(() => page.evaluate(() => window.__closeRequests === 1));
        });
        const manual = { is_update_required: true, is_update_manual: true, open_download_page: null, quit: null };
        await withPage("update", { answers: manual, viewport }, async (view) => {
            await waitForText(view, "Deze versie van Larkspire kan zichzelf niet bijwerken.");
            await view.page.getByRole("button", { name: "Download de nieuwe versie" }).click();
            await waitFor(() => view.count("open_download_page") === 1);
            assert.deepEqual(view.names(), ["is_update_required", "is_update_manual", "open_download_page"]);
        });
    });
});

describe("install", () => {
    test("shows the install under way, a failure with its details every second, and retries", async () => {
        let failure = null;
        const answers = {
            get_install_failure: () => failure,
            retry_install: () => {
                failure = null;
                return null;
            },
        };
        await withPage("install", { answers, viewport: { width: 440, height: 320 } }, async (view) => {
            const { page } = view;
            await waitForText(view, "Larkspire wordt voor je geïnstalleerd.");
            assert.equal(await page.getByRole("alert").isVisible(), false);
            await shoot(view, "install");

            failure = { isConnectionFailure: true, details: "Failed to download the installer: connection refused" };
            await page.clock.runFor(1000);
            await waitForText(view, "De installatie is mislukt");
            const text = await view.text();
            assert.ok(text.includes("Larkspire kan de server niet bereiken. Controleer de internetverbinding."), text);
            assert.ok(text.includes("Failed to download the installer: connection refused"), text);
            assert.equal(await page.locator("progress").isVisible(), false);
            await shoot(view, "install-failed");

            await page.getByRole("button", { name: "Opnieuw proberen" }).click();
            await waitFor(() => view.count("retry_install") === 1);
            await waitFor(() => page.locator("progress").isVisible());
            await page.clock.runFor(1000);
            await waitFor(() => view.count("get_install_failure") === 3);
            assert.equal(await page.getByRole("alert").isVisible(), false);
        });
    });
});
