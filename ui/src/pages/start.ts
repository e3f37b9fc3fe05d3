// The first page of the main window: resumes the stored login, after which the agent shows the actions page,
// the login page or the error page in its place.

import { invoke } from "../bridge";
import { h } from "../dom";
import type { Page } from "../page";
import { product } from "../texts";

export const startPage: Page = {
    title: product,
    mount(root) {
        root.append(
            h("h1", {}, product),
            h("div", { class: "spinner", "aria-hidden": "true" }),
            h("p", { role: "status" }, "Larkspire wordt gestart…"),
        );
        invoke("resume_auth").catch((error: unknown) => console.error(error));
    },
};
