// The system permissions that the agent needs: whether each is granted, and the ways to grant it.

import { invoke, type PermissionKind, type PermissionState } from "../bridge";
import { button, h, setText, show } from "../dom";
import type { Page } from "../page";
import { product } from "../texts";

const names: Record<PermissionKind, string> = {
    accessibility: "Toegankelijkheid",
    screenRecording: "Schermopname",
};

const purposes: Record<PermissionKind, string> = {
    accessibility: "Nodig om het toetsenbord en de muis te bedienen.",
    screenRecording: "Nodig om het scherm te zien en op te nemen.",
};

function report(error: unknown): void {
    console.error(error);
}

export const permissionsPage: Page = {
    title: product,
    mount(root, scope) {
        const list = h("ul", { class: "permissions" });
        const none = h("p", {}, "Er zijn geen toestemmingen nodig.");
        none.hidden = true;
        const proceed = button("Doorgaan", () => {
            window.location.hash = "#/start";
        });
        proceed.hidden = true;
        const rows = new Map<PermissionKind, { row: HTMLElement; state: HTMLElement; ask: HTMLButtonElement }>();

        root.append(
            h("h1", {}, "Toestemmingen"),
            h("p", {}, "Larkspire heeft deze toestemmingen van het systeem nodig om de computer te bedienen."),
            list,
            none,
            h("div", { class: "actions" }, proceed),
        );

        function row(kind: PermissionKind) {
            const existing = rows.get(kind);
            if (existing) return existing;
            const nameId = `permission-${kind}`;
            const state = h("span", { class: "permission-state" });
            const ask = button("Toestemming vragen", () => {
                invoke("request_permission", { kind }).catch(report);
            });
            const settings = button("Open instellingen", () => {
                invoke("open_permission_settings", { kind }).catch(report);
            }, "secondary");
            ask.setAttribute("aria-describedby", nameId);
            settings.setAttribute("aria-describedby", nameId);
            const element = h(
                "li",
                { class: "permission" },
                h("div", { class: "permission-text" },
                    h("h2", { id: nameId }, names[kind]),
                    h("p", {}, purposes[kind]),
                    state),
                h("div", { class: "actions" }, ask, settings),
            );
            const entry = { row: element, state, ask };
            rows.set(kind, entry);
            return entry;
        }

        function render(permissions: PermissionState[]): void {
            const shown = new Set<PermissionKind>();
            for (const permission of permissions) {
                if (!(permission.kind in names)) continue;
                const entry = row(permission.kind);
                shown.add(permission.kind);
                // Moving a row would take the focus from its buttons.
                if (entry.row.parentNode !== list) list.append(entry.row);
                setText(entry.state, permission.isGranted ? "Toegestaan" : "Niet toegestaan");
                entry.state.classList.toggle("granted", permission.isGranted);
                entry.ask.hidden = permission.isGranted;
            }
            for (const [kind, entry] of rows) if (!shown.has(kind)) entry.row.remove();
            show(list, shown.size > 0);
            show(none, shown.size === 0);
            show(proceed, permissions.every((permission) => permission.isGranted));
        }

        scope.poll(2000, async () => {
            const permissions = await invoke("get_permissions");
            if (!scope.closed) render(permissions);
        });
    },
};
