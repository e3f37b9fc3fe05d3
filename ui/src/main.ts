// The pages of the agent's windows, one per route: a window opens "index.html#/{route}".

import "./style.css";
import { h } from "./dom";
import { Scope, type Page } from "./page";
import { errorPage } from "./pages/error";
import { installPage } from "./pages/install";
import { loginPage } from "./pages/login";
import { pausePage } from "./pages/pause";
import { permissionsPage } from "./pages/permissions";
import { progressPage } from "./pages/progress";
import { proxyPage } from "./pages/proxy";
import { startPage } from "./pages/start";
import { updatePage } from "./pages/update";
import { product } from "./texts";

const routes: Record<string, Page> = {
    start: startPage,
    login: loginPage,
    error: errorPage,
    permissions: permissionsPage,
    proxy: proxyPage,
    pause: pausePage,
    update: updatePage,
    install: installPage,
    progress: progressPage,
};

const unknownPage: Page = {
    title: product,
    mount(root) {
        root.append(h("h1", {}, product), h("p", {}, "Deze pagina bestaat niet."));
    },
};

function route(): string {
    return window.location.hash.replace(/^#\/?/, "");
}

let current: Scope | null = null;

function render(): void {
    current?.close();
    const name = route();
    const page = Object.hasOwn(routes, name) ? routes[name] : unknownPage;
    const root = h("main", { id: "page", class: `page page-${Object.hasOwn(routes, name) ? name : "unknown"}` });
    document.title = page.title;
    document.body.replaceChildren(root);
    const scope = new Scope();
    current = scope;
    page.mount(root, scope);
}

window.addEventListener("hashchange", render);
render();
