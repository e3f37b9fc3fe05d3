// How the pages show what went wrong: a heading, the reason in Dutch and the agent's own details text, which
// the user can scroll through with the keyboard.

import { h } from "./dom";

export function detailsBox(labelledBy: string): HTMLPreElement {
    return h("pre", { class: "details", tabindex: "0", "aria-labelledby": labelledBy });
}

export function failureBlock(id: string, title: string, reasonText: string, ...extra: Node[]) {
    const reason = h("p", {}, reasonText);
    const details = detailsBox(id);
    const element = h("section", { class: "failure", role: "alert" }, h("h2", { id }, title), reason, details, ...extra);
    element.hidden = true;
    return { element, reason, details };
}
