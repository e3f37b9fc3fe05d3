// The sign-in page: starts the sign-in, whose verification page then replaces this one, and shows how the
// last sign-in ended.

import { invoke, type LoginStatus } from "../bridge";
import { button, h, setText, show } from "../dom";
import { failureBlock } from "../failure";
import type { Page } from "../page";
import { proxyNotice } from "../proxy_notice";
import { product, unreachable } from "../texts";

export const loginPage: Page = {
    title: product,
    mount(root, scope) {
        const status = h("p", { role: "status", class: "status" });
        const login = button("Inloggen", () => {
            render({ isRunning: true, isConnectionFailure: false });
            invoke("start_login").catch((error: unknown) => {
                console.error(error);
                render({ isRunning: false, isConnectionFailure: false });
            });
        });
        const { element: failure, reason, details } = failureBlock("login-error-title", "Inloggen is mislukt", unreachable);
        const proxy = proxyNotice();

        root.append(
            h("h1", {}, "Inloggen bij Larkspire"),
            h("p", {}, "Log in om deze computer met je Larkspire-account te verbinden."),
            h("div", { class: "actions" }, login),
            status,
            failure,
            proxy.element,
        );

        let connectionFailure = false;
        function render(state: LoginStatus): void {
            login.disabled = state.isRunning;
            setText(status, state.isRunning ? "Bezig met inloggen…" : "");
            const error = state.isRunning ? undefined : state.error;
            show(failure, error !== undefined);
            setText(details, error ?? "");
            connectionFailure = error !== undefined && state.isConnectionFailure;
            show(reason, connectionFailure);
        }

        scope.poll(1000, async () => {
            const [state, proxyStatus] = await Promise.all([
                invoke("get_login_status"),
                invoke("get_proxy_status"),
            ]);
            if (scope.closed) return;
            render(state);
            proxy.update(proxyStatus, connectionFailure);
        });
    },
};
