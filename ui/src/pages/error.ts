// The error page: what went wrong, with details to copy, and the countdown to the agent's automatic retry.
// The retry itself is the agent's; "Nu opnieuw proberen" resumes at once and cancels the pending one.

import { invoke, refusalText } from "../bridge";
import { button, h, setText } from "../dom";
import { detailsBox } from "../failure";
import type { Page } from "../page";
import { proxyNotice } from "../proxy_notice";
import { product, seconds, unreachable } from "../texts";

const stuck = "Larkspire kan niet verder. De details staan hieronder.";

function retryText(secondsLeft: number | null): string {
    if (secondsLeft === null) return "";
    if (secondsLeft <= 0) return "Bezig met opnieuw proberen…";
    return `Automatisch opnieuw proberen over ${seconds(secondsLeft)}.`;
}

export const errorPage: Page = {
    title: product,
    mount(root, scope) {
        const summary = h("p", {}, stuck);
        let currentDetails = "";
        const details = detailsBox("error-details-title");
        const copied = h("p", { role: "status", class: "status" });
        const copy = button("Kopieer details", () => {
            invoke("copy_details", { text: currentDetails }).then(
                () => setText(copied, "De details zijn gekopieerd."),
                (error: unknown) => setText(copied, `Kopiëren is mislukt: ${refusalText(error)}`),
            );
        }, "secondary");
        copy.disabled = true;
        const countdown = h("p", { role: "status", class: "countdown" });
        const retry = button("Nu opnieuw proberen", () => {
            retry.disabled = true;
            invoke("resume_auth")
                .catch((error: unknown) => console.error(error))
                .finally(() => {
                    retry.disabled = false;
                });
        });
        const proxy = proxyNotice();

        root.append(
            h("h1", {}, "Er ging iets mis"),
            summary,
            proxy.element,
            h("h2", { id: "error-details-title" }, "Details"),
            details,
            h("div", { class: "actions" }, retry, copy),
            countdown,
            copied,
        );

        scope.poll(1000, async () => {
            const [text, connectionFailure, secondsLeft, proxyStatus] = await Promise.all([
                invoke("get_error_details"),
                invoke("is_error_connection_failure"),
                invoke("get_error_retry_seconds"),
                invoke("get_proxy_status"),
            ]);
            if (scope.closed) return;
            setText(summary, connectionFailure ? unreachable : stuck);
            currentDetails = text ?? "";
            setText(details, currentDetails);
            copy.disabled = currentDetails === "";
            setText(countdown, retryText(secondsLeft));
            proxy.update(proxyStatus, connectionFailure);
        });
    },
};
