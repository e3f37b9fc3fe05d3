// The install window of the copy for all users: shows that the user's own copy is being installed, and after
// a failure what went wrong, with a retry.

import { invoke, type InstallFailure } from "../bridge";
import { button, h, setText, show } from "../dom";
import { failureBlock } from "../failure";
import type { Page } from "../page";
import { product } from "../texts";

export const installPage: Page = {
    title: product,
    mount(root, scope) {
        const busy = h(
            "section",
            { class: "busy" },
            h("p", { role: "status" }, "Larkspire wordt voor je geïnstalleerd. Dit duurt meestal minder dan een minuut."),
            h("progress", { "aria-label": "Voortgang van de installatie" }),
        );
        const retry = button("Opnieuw proberen", () => {
            render(null);
            invoke("retry_install").catch((error: unknown) => console.error(error));
        });
        const { element: failure, reason, details } = failureBlock(
            "install-failure-title",
            "De installatie is mislukt",
            "Larkspire kan de server niet bereiken. Controleer de internetverbinding.",
            h("div", { class: "actions" }, retry),
        );
        root.append(h("h1", {}, "Larkspire installeren"), busy, failure);

        function render(state: InstallFailure | null): void {
            show(busy, state === null);
            show(failure, state !== null);
            show(reason, state?.isConnectionFailure ?? false);
            setText(details, state?.details ?? "");
        }
        render(null);

        scope.poll(1000, async () => {
            const state = await invoke("get_install_failure");
            if (!scope.closed) render(state);
        });
    },
};
