// The block that the login and error pages show when the backend can't be reached: what the proxy lookup
// found, and the way to the proxy settings window.

import { invoke, type ProxyStatus } from "./bridge";
import { button, h, setText, show } from "./dom";
import { proxyProblem } from "./texts";

export interface ProxyNotice {
    element: HTMLElement;
    update(status: ProxyStatus | null, connectionFailure: boolean): void;
}

export function proxyNotice(): ProxyNotice {
    const problem = h("p", { class: "proxy-problem" });
    const open = button("Proxy instellingen", () => {
        invoke("open_proxy_settings").catch((error: unknown) => console.error(error));
    }, "secondary");
    const element = h("section", { class: "proxy-notice", "aria-label": "Proxy" }, problem, open);
    element.hidden = true;
    return {
        element,
        update(status, connectionFailure) {
            setText(problem, status ? proxyProblem(status) : "");
            show(problem, status !== null);
            show(element, status !== null || connectionFailure);
        },
    };
}
