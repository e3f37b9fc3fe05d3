// The progress panel along a side of each monitor while an execution runs: title, checklist, the current
// text and the running time without pauses. It can't be clicked or focused; the agent sends every change.

import { invoke, listen, type Mark, type ProgressState } from "../bridge";
import { h, setText, show } from "../dom";
import type { Page } from "../page";
import { product } from "../texts";

const markNames: Record<Mark, string> = {
    done: "klaar",
    neutral: "niet gedaan",
    open: "nog niet gedaan",
};

export function runningTime(state: ProgressState, nowMs: number): string {
    const until = state.isPaused && state.pausedAtMs !== null ? state.pausedAtMs : nowMs;
    const total = Math.max(0, Math.floor((until - state.startedAtMs) / 1000));
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor((total % 3600) / 60);
    const secs = String(total % 60).padStart(2, "0");
    return hours > 0 ? `${hours}:${String(minutes).padStart(2, "0")}:${secs}` : `${minutes}:${secs}`;
}

export const progressPage: Page = {
    title: product,
    mount(root, scope) {
        document.documentElement.classList.add("overlay");
        scope.add(() => document.documentElement.classList.remove("overlay"));

        const title = h("h1", {});
        const paused = h("span", { class: "badge" }, "Gepauzeerd");
        const time = h("p", { class: "time" });
        const items = h("ol", { class: "checklist" });
        const text = h("p", { class: "progress-text", role: "status" });
        const hint = h("p", { class: "hint" });
        const panel = h(
            "section",
            { class: "panel", "aria-labelledby": "progress-title" },
            h("div", { class: "panel-head" }, title, paused),
            time,
            items,
            text,
            hint,
        );
        title.id = "progress-title";
        root.append(panel);

        let state: ProgressState | null = null;
        let received = false;

        function renderTime(): void {
            setText(time, state ? `Looptijd ${runningTime(state, Date.now())}` : "");
        }

        function render(next: ProgressState | null): void {
            state = next;
            root.classList.toggle("at-bottom", next?.isAtBottom ?? false);
            setText(title, next?.title ?? "Uitvoering bezig");
            show(paused, next?.isPaused ?? false);
            const rows = (next?.items ?? []).map((item) => {
                const row = h(
                    "li",
                    { class: `item ${item.mark}` },
                    h("span", { class: "mark", "aria-hidden": "true" }),
                    h("span", { class: "label" }, item.label),
                    h("span", { class: "visually-hidden" }, ` (${markNames[item.mark] ?? markNames.open})`),
                );
                if (item.key === next?.lastDone) row.classList.add("last-done");
                return row;
            });
            items.replaceChildren(...rows);
            show(items, rows.length > 0);
            setText(text, next ? next.text ?? "" : "Uitvoering wordt gestart…");
            show(text, text.textContent !== "");
            setText(hint, !next ? "" : next.pausesOn === "input"
                ? "Raak het toetsenbord en de muis niet aan: dan pauzeert de uitvoering."
                : "Beweeg de muis niet: dan pauzeert de uitvoering.");
            show(hint, next !== null);
            renderTime();
            items.querySelector(".last-done")?.scrollIntoView({ block: "nearest" });
        }

        scope.add(listen("progress-update", (next) => {
            received = true;
            render(next);
        }));
        render(null);
        scope.every(1000, renderTime);

        // The state may have been sent before this page listened; an event that came meanwhile is newer.
        invoke("get_progress_state").then(
            (initial) => {
                if (!scope.closed && !received) render(initial);
            },
            (error: unknown) => console.error(error),
        );
    },
};
