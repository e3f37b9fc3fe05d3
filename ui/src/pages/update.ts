// The update window: offers the new version. An optional update can wait; a required one is installed or the
// app is quit; a version too old to update itself sends the user to the download page.

import { invoke } from "../bridge";
import { button, h, setText } from "../dom";
import type { Page } from "../page";

const downloadNotice = "De update wordt gedownload en daarna geïnstalleerd. Larkspire start daarna opnieuw.";

function report(error: unknown): void {
    console.error(error);
}

export const updatePage: Page = {
    title: "Nieuwe versie beschikbaar",
    mount(root, scope) {
        const heading = h("h1", {});
        const explanation = h("p", {});
        const actions = h("div", { class: "actions" });
        const status = h("p", { role: "status", class: "status" });
        root.append(heading, explanation, actions, status);

        function answer(isInstall: boolean): void {
            for (const control of actions.querySelectorAll("button")) control.disabled = true;
            invoke("answer_update_offer", { isInstall }).then((waitsForDownload) => {
                if (waitsForDownload) {
                    actions.hidden = true;
                    setText(status, downloadNotice);
                } else {
                    // Answered: the install (if any) has started, or the offer comes back later.
                    window.close();
                }
            }, (error: unknown) => {
                report(error);
                for (const control of actions.querySelectorAll("button")) control.disabled = false;
            });
        }

        function render(required: boolean, manual: boolean): void {
            const title = required ? "Update vereist" : "Nieuwe versie beschikbaar";
            document.title = title;
            setText(heading, title);
            if (manual) {
                setText(explanation, "Deze versie van Larkspire kan zichzelf niet bijwerken. "
                    + "Download de nieuwe versie en installeer die.");
            } else if (required) {
                setText(explanation, "Deze update is nodig om Larkspire te kunnen blijven gebruiken.");
            } else {
                setText(explanation, "Er is een nieuwe versie van Larkspire. Wil je die nu installeren?");
            }
            const primary = manual
                ? button("Download de nieuwe versie", () => {
                    invoke("open_download_page").catch(report);
                })
                : button("Nu installeren", () => answer(true));
            const secondary = required
                ? button("Afsluiten", () => {
                    invoke("quit").catch(report);
                }, "secondary")
                : button("Later", () => answer(false), "secondary");
            actions.replaceChildren(primary, secondary);
        }

        Promise.all([invoke("is_update_required"), invoke("is_update_manual")]).then(
            ([required, manual]) => {
                if (!scope.closed) render(required, manual);
            },
            report,
        );
    },
};
