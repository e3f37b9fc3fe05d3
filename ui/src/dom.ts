// Small helpers for building the pages with the DOM: no inline styles or markup strings, so that the pages
// run under a content security policy without 'unsafe-inline'.

type Child = Node | string | null | undefined | false;
type Attributes = Record<string, string | boolean | undefined>;

export function h<K extends keyof HTMLElementTagNameMap>(
    tag: K,
    attributes: Attributes = {},
    ...children: Child[]
): HTMLElementTagNameMap[K] {
    const element = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
        if (value === undefined || value === false) continue;
        element.setAttribute(name, value === true ? "" : value);
    }
    append(element, children);
    return element;
}

export function append(parent: Node, children: Child[]): void {
    for (const child of children) {
        if (child === null || child === undefined || child === false) continue;
        parent.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
    }
}

// Replaces the text only when it changed, so that live regions announce changes and nothing else.
export function setText(element: HTMLElement, text: string): void {
    if (element.textContent !== text) element.textContent = text;
}

export function show(element: HTMLElement, visible: boolean): void {
    element.hidden = !visible;
}

export function button(label: string, onClick: () => void, kind: "primary" | "secondary" | "danger" = "primary") {
    const element = h("button", { type: "button", class: `button ${kind}` }, label);
    element.addEventListener("click", onClick);
    return element;
}
