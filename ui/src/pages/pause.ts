// The pause window: the execution waits while the user uses keyboard or mouse. It counts down to the moment
// the execution goes on by itself (the agent restarts the countdown on new input) and offers to stop it.

import { invoke, listen } from "../bridge";
import { button, h, setText } from "../dom";
import type { Page } from "../page";
import { product, seconds } from "../texts";

export const pausePage: Page = {
    title: product,
    mount(root, scope) {
        const heading = h("h1", { tabindex: "-1" }, "Uitvoering gepauzeerd");
        const number = h("div", { class: "countdown-number", "aria-hidden": "true" });
        const countdown = h("p", { role: "status" });
        const stopped = h("p", { role: "status", class: "status" });
        const stop = button("Stop uitvoering", () => {
            stop.disabled = true;
            setText(stopped, "De uitvoering wordt gestopt…");
            invoke("stop_execution").catch((error: unknown) => {
                console.error(error);
                stop.disabled = false;
                setText(stopped, "");
            });
        }, "danger");

        root.append(
            heading,
            h("p", {}, "Je gebruikte het toetsenbord of de muis terwijl Larkspire de computer bediende."),
            number,
            countdown,
            h("p", { class: "hint" }, "Na 30 seconden pauze stopt de uitvoering vanzelf."),
            h("div", { class: "actions" }, stop),
            stopped,
        );
        // The window takes the focus while the user may still be typing: never on the stop button, where a
        // key press would stop the execution.
        heading.focus();

        let total = 5;
        let left = total;
        let timer: number | undefined;
        function render(): void {
            setText(number, String(left));
            setText(countdown, left > 0
                ? `De uitvoering gaat verder over ${seconds(left)} als je het toetsenbord en de muis niet aanraakt.`
                : "De uitvoering gaat verder…");
        }
        function restart(): void {
            window.clearInterval(timer);
            left = total;
            render();
            timer = window.setInterval(() => {
                if (left > 0) left -= 1;
                render();
                if (left === 0) window.clearInterval(timer);
            }, 1000);
        }
        scope.add(() => window.clearInterval(timer));
        scope.add(listen("pause-restart", restart));
        restart();

        invoke("get_pause_resume_seconds").then(
            (value) => {
                if (scope.closed || !Number.isFinite(value) || value < 0) return;
                total = Math.round(value);
                restart();
            },
            (error: unknown) => console.error(error),
        );
    },
};
