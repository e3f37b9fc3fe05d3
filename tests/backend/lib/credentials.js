// The credentials an execution may fetch, and sign-ins by a code that the backend receives by e-mail.
//
// Agent side (HTTPS, a valid access token, else 401):
//   GET  /api/v1/computerapp/rpaexecution/{exec}/credential/{name}/{part}
//        200 {"credential"} | 403 the name is not declared for the feature | 404 the part is not configured
//   POST .../credential/{name}/{part}/email-start (no body)
//        200 {"address"} | 409 another login with this credential is still in progress | 403 | 404
//   GET  .../credential/{name}/{part}/email-code?timeoutSeconds=N (1 to 3600)
//        200 {"credential": code} once the e-mail has come (the login then ends) | 408 after N seconds without it
//        | 409 no login was started | 400 a bad timeoutSeconds
// Control side: POST /credentials {"declared": {name: {part: value or null}}, "emailLogins": {"name.part":
// {"address", "code", "codeAfterMs"? (null: the e-mail never comes; default 0), "busyStarts"? (how many starts
// answer 409 first)}}} replaces the whole set; GET /credentials gives it back. POST /reset clears it.

import { sendJson } from './http.js';

const MAX_CODE_WAIT_S = 3600;
const PREFIX = '/api/v1/computerapp/rpaexecution/:executionId/credential/:name/:part';

function bearer(req) {
    const header = req.headers.authorization ?? '';
    return header.startsWith('Bearer ') ? header.slice('Bearer '.length) : undefined;
}

export class Credentials {
    declared = {};
    emailLogins = {};
    started = new Map(); // "name.part" → { at, waiters: Set of callbacks }

    constructor({ oauth }) {
        this.oauth = oauth;
    }

    configure(body) {
        const declared = body.declared ?? {};
        const emailLogins = body.emailLogins ?? {};
        if (typeof declared !== 'object' || Array.isArray(declared) || typeof emailLogins !== 'object' || Array.isArray(emailLogins)) {
            throw new TypeError('declared and emailLogins are objects');
        }
        this.reset();
        this.declared = structuredClone(declared);
        this.emailLogins = structuredClone(emailLogins);
        return this.list();
    }

    list() {
        return { declared: this.declared, emailLogins: this.emailLogins };
    }

    reset() {
        for (const login of this.started.values()) clearTimeout(login.timer);
        this.declared = {};
        this.emailLogins = {};
        this.started.clear();
    }

    // 403 or 404 for a credential that can't be used, else null.
    refusal(name, part) {
        if (!Object.hasOwn(this.declared, name)) return [403, { error: 'not_declared' }];
        const value = this.declared[name]?.[part];
        if (value === undefined || value === null) return [404, { error: 'not_configured' }];
        return null;
    }

    register(router) {
        const guarded = (handler) => (context) => {
            if (!this.oauth.accessTokenValid(bearer(context.req))) {
                return sendJson(context.res, 401, { error: 'unauthorized' }, { 'www-authenticate': 'Bearer' });
            }
            return handler(context);
        };
        router.add('GET', PREFIX, guarded(({ res, params }) => {
            const refused = this.refusal(params.name, params.part);
            if (refused) return sendJson(res, ...refused);
            return sendJson(res, 200, { credential: this.declared[params.name][params.part] });
        }));
        router.add('POST', `${PREFIX}/email-start`, guarded(({ res, params }) => {
            const refused = this.refusal(params.name, params.part);
            if (refused) return sendJson(res, ...refused);
            const key = `${params.name}.${params.part}`;
            const login = this.emailLogins[key];
            if (!login) return sendJson(res, 404, { error: 'no_email_login' });
            if ((login.busyStarts ?? 0) > 0 || this.started.has(key)) {
                if (login.busyStarts > 0) login.busyStarts -= 1;
                return sendJson(res, 409, { error: 'login_in_progress' });
            }
            this.started.set(key, { at: Date.now() });
            return sendJson(res, 200, { address: login.address });
        }));
        router.add('GET', `${PREFIX}/email-code`, guarded(({ res, url, params }) => {
            const seconds = Number(url.searchParams.get('timeoutSeconds'));
            if (!Number.isInteger(seconds) || seconds < 1 || seconds > MAX_CODE_WAIT_S) {
                return sendJson(res, 400, { error: 'timeoutSeconds must be a whole number from 1 to 3600' });
            }
            const key = `${params.name}.${params.part}`;
            const started = this.started.get(key);
            const login = this.emailLogins[key];
            if (!started || !login) return sendJson(res, 409, { error: 'no_login_started' });
            const after = login.codeAfterMs === undefined ? 0 : login.codeAfterMs;
            const arrives = after === null ? Infinity : started.at + after;
            const wait = Math.max(0, arrives - Date.now());
            const answer = () => {
                if (Date.now() >= arrives && this.started.get(key) === started) {
                    this.started.delete(key);
                    return sendJson(res, 200, { credential: login.code });
                }
                return sendJson(res, 408, { error: 'no_code_yet' });
            };
            if (wait === 0) return answer();
            started.timer = setTimeout(answer, Math.min(wait, seconds * 1000));
            return undefined;
        }));
    }
}
