// The only way from the pages to the agent: its commands and its events, typed. The object behind it is the
// agent's user script (bridge/bridge.js).

export type Mark = "done" | "neutral" | "open";

export interface ProgressItem {
    key: string;
    label: string;
    mark: Mark;
}

export interface ProgressState {
    title: string | null;
    items: ProgressItem[];
    lastDone: string | null;
    text: string | null;
    startedAtMs: number;
    isPaused: boolean;
    pausedAtMs: number | null;
    pausesOn: "input" | "movement";
    isAtBottom: boolean;
}

export interface LoginStatus {
    isRunning: boolean;
    error?: string;
    isConnectionFailure: boolean;
}

export interface ProxyStatus {
    host: string;
    port: number;
    needsLogin: boolean;
    isManual: boolean;
    hasLogin: boolean;
}

export interface ProxySettings {
    isManual: boolean;
    host: string;
    port?: number;
    isAuthEnabled: boolean;
    username: string;
    hasPassword: boolean;
}

export interface ProxySettingsInput {
    isManual: boolean;
    host: string;
    port: string;
    isAuthEnabled: boolean;
    username: string;
    password: string | null;
}

export interface InstallFailure {
    isConnectionFailure: boolean;
    details: string;
}

export type PermissionKind = "accessibility" | "screenRecording";

export interface PermissionState {
    kind: PermissionKind;
    isGranted: boolean;
}

interface Commands {
    answer_update_offer: [{ isInstall: boolean }, boolean];
    copy_details: [{ text: string }, null];
    get_error_details: [undefined, string | null];
    get_error_retry_seconds: [undefined, number | null];
    get_install_failure: [undefined, InstallFailure | null];
    get_login_status: [undefined, LoginStatus];
    get_pause_resume_seconds: [undefined, number];
    get_permissions: [undefined, PermissionState[]];
    get_progress_state: [undefined, ProgressState | null];
    get_proxy_settings: [undefined, ProxySettings];
    get_proxy_status: [undefined, ProxyStatus | null];
    is_error_connection_failure: [undefined, boolean];
    is_update_manual: [undefined, boolean];
    is_update_required: [undefined, boolean];
    open_download_page: [undefined, null];
    open_permission_settings: [{ kind: PermissionKind }, null];
    open_proxy_settings: [undefined, null];
    quit: [undefined, null];
    request_permission: [{ kind: PermissionKind }, null];
    resume_auth: [undefined, null];
    retry_install: [undefined, null];
    save_proxy_settings: [{ settings: ProxySettingsInput }, null];
    start_login: [undefined, null];
    stop_execution: [undefined, null];
}

interface Events {
    "progress-update": ProgressState;
    "pause-restart": null;
}

export type CommandName = keyof Commands;
type Args<C extends CommandName> = Commands[C][0];
type Reply<C extends CommandName> = Commands[C][1];

interface Larkspire {
    invoke(name: string, args: unknown): Promise<unknown>;
    listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
    interface Window {
        __larkspire?: Larkspire;
    }
}

function larkspire(): Larkspire {
    const bridge = window.__larkspire;
    if (!bridge) throw new Error("No connection to the app");
    return bridge;
}

export function invoke<C extends CommandName>(
    name: C,
    ...args: Args<C> extends undefined ? [] : [Args<C>]
): Promise<Reply<C>> {
    return larkspire().invoke(name, args[0] ?? {}) as Promise<Reply<C>>;
}

export function listen<E extends keyof Events>(event: E, handler: (payload: Events[E]) => void): () => void {
    return larkspire().listen(event, handler as (payload: unknown) => void);
}

// A refused call rejects with the agent's text; anything else thrown becomes its message.
export function refusalText(reason: unknown): string {
    if (typeof reason === "string") return reason;
    if (reason instanceof Error) return reason.message;
    return String(reason);
}
