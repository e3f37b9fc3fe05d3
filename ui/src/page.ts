// What a page is: it builds itself into the root element and gives back the way to take itself down again
// (timers stopped, event handlers removed), so that switching routes leaves nothing running.

export type Cleanup = () => void;

export interface Page {
    title: string;
    mount(root: HTMLElement, scope: Scope): void;
}

export class Scope {
    #cleanups: Cleanup[] = [];
    #closed = false;

    get closed(): boolean {
        return this.#closed;
    }

    add(cleanup: Cleanup): void {
        if (this.#closed) cleanup();
        else this.#cleanups.push(cleanup);
    }

    // Calls fn now and then every intervalMs; a tick while the previous call is still unanswered is skipped,
    // so a slow agent never has a queue of the same question waiting.
    poll(intervalMs: number, fn: () => Promise<void>): void {
        let busy = false;
        const tick = () => {
            if (busy || this.#closed) return;
            busy = true;
            fn()
                .catch((error: unknown) => console.error(error))
                .finally(() => {
                    busy = false;
                });
        };
        tick();
        const timer = window.setInterval(tick, intervalMs);
        this.add(() => window.clearInterval(timer));
    }

    every(intervalMs: number, fn: () => void): void {
        const timer = window.setInterval(fn, intervalMs);
        this.add(() => window.clearInterval(timer));
    }

    close(): void {
        this.#closed = true;
        for (const cleanup of this.#cleanups.splice(0).reverse()) cleanup();
    }
}
