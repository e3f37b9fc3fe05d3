// Texts that more than one page shows.

import type { ProxyStatus } from "./bridge";

export const product = "Larkspire";

export const unreachable =
    "Larkspire kan de server niet bereiken. Controleer de internetverbinding en de proxy instellingen.";

export function seconds(count: number): string {
    return count === 1 ? "1 seconde" : `${count} seconden`;
}

// What the last proxy lookup found in the agent's way.
export function proxyProblem(status: ProxyStatus): string {
    const proxy = `${status.host}:${status.port}`;
    if (status.needsLogin && status.hasLogin) {
        return `De proxy ${proxy} accepteert de gebruikersnaam en het wachtwoord niet.`;
    }
    if (status.needsLogin) return `De proxy ${proxy} vraagt om een gebruikersnaam en wachtwoord.`;
    if (status.isManual) return `De ingestelde proxy ${proxy} reageert niet.`;
    return `De proxy ${proxy} reageert niet.`;
}
