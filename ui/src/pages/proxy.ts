// The proxy settings window: the manual proxy with its optional login. The agent checks the form, stores it,
// closes the window and confirms; a refusal's text is shown here.

import { invoke, refusalText, type ProxySettings, type ProxySettingsInput } from "../bridge";
import { h, setText } from "../dom";
import type { Page } from "../page";

function field(id: string, label: string, input: HTMLInputElement, hint?: HTMLElement) {
    input.id = id;
    if (hint) {
        hint.id = `${id}-hint`;
        input.setAttribute("aria-describedby", hint.id);
    }
    return h("div", { class: "field" }, h("label", { for: id }, label), input, hint);
}

function checkbox(id: string, label: string, input: HTMLInputElement) {
    input.id = id;
    return h("div", { class: "check" }, input, h("label", { for: id }, label));
}

export const proxyPage: Page = {
    title: "Proxy instellingen",
    mount(root, scope) {
        const isManual = h("input", { type: "checkbox" });
        const host = h("input", { type: "text", autocomplete: "off", spellcheck: "false", placeholder: "proxy.example.nl" });
        const port = h("input", { type: "text", inputmode: "numeric", autocomplete: "off", placeholder: "8080" });
        const isAuthEnabled = h("input", { type: "checkbox" });
        const username = h("input", { type: "text", autocomplete: "off", spellcheck: "false" });
        const password = h("input", { type: "password", autocomplete: "new-password" });
        const passwordHint = h("p", { class: "hint" });
        const message = h("p", { role: "alert", class: "form-error" });
        const status = h("p", { role: "status", class: "status" });
        const save = h("button", { type: "submit", class: "button primary" }, "Opslaan");

        const server = h(
            "fieldset",
            {},
            h("legend", {}, "Proxy server"),
            h("div", { class: "row" }, field("proxy-host", "Adres (host)", host), field("proxy-port", "Poort", port)),
            checkbox("proxy-auth", "De proxy vraagt om een login", isAuthEnabled),
        );
        const login = h(
            "fieldset",
            {},
            h("legend", {}, "Login"),
            field("proxy-username", "Gebruikersnaam", username),
            field("proxy-password", "Wachtwoord", password, passwordHint),
        );
        const form = h(
            "form",
            { novalidate: true, "aria-busy": "true" },
            checkbox("proxy-manual", "Handmatige proxy gebruiken", isManual),
            server,
            login,
            message,
            h("div", { class: "actions" }, save),
            status,
        );
        root.append(h("h1", {}, "Proxy instellingen"), form);

        let loaded = false;
        function updateEnabled(): void {
            server.disabled = !loaded || !isManual.checked;
            login.disabled = !loaded || !isManual.checked || !isAuthEnabled.checked;
            isManual.disabled = !loaded;
            save.disabled = !loaded;
        }
        isManual.addEventListener("change", updateEnabled);
        isAuthEnabled.addEventListener("change", updateEnabled);
        updateEnabled();

        function fill(settings: ProxySettings): void {
            isManual.checked = settings.isManual;
            host.value = settings.host;
            port.value = settings.port === undefined || settings.port === null ? "" : String(settings.port);
            isAuthEnabled.checked = settings.isAuthEnabled;
            username.value = settings.username;
            setText(passwordHint, settings.hasPassword ? "Laat dit veld leeg om het opgeslagen wachtwoord te houden." : "");
            passwordHint.hidden = !settings.hasPassword;
            loaded = true;
            form.removeAttribute("aria-busy");
            updateEnabled();
        }

        invoke("get_proxy_settings").then(
            (settings) => {
                if (!scope.closed) fill(settings);
            },
            (error: unknown) => {
                console.error(error);
                setText(message, "De proxy instellingen konden niet worden gelezen.");
            },
        );

        form.addEventListener("submit", (event) => {
            event.preventDefault();
            if (!loaded || save.disabled) return;
            const settings: ProxySettingsInput = {
                isManual: isManual.checked,
                host: host.value,
                port: port.value,
                isAuthEnabled: isAuthEnabled.checked,
                username: username.value,
                password: password.value === "" ? null : password.value,
            };
            setText(message, "");
            setText(status, "Bezig met opslaan…");
            save.disabled = true;
            invoke("save_proxy_settings", { settings }).then(
                () => {
                    setText(status, "Proxy instellingen zijn opgeslagen.");
                },
                (error: unknown) => {
                    setText(status, "");
                    setText(message, refusalText(error));
                    save.disabled = false;
                },
            );
        });
    },
};
