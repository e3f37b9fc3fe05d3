// The OAuth side of the backend: device authorization with PKCE (S256), the token endpoint with the
// device-code and refresh grants, revocation, and the verification page where a device code is approved.
// Requests are checked the way a real authorization server checks them; answers are OAuth error JSON.

import { createHash, randomBytes, randomInt } from 'node:crypto';
import { BadRequest, checkInteger, escapeHtml, page, sendEmpty, sendHtml, sendJson } from './http.js';

export const DEVICE_CODE_GRANT = 'urn:ietf:params:oauth:grant-type:device_code';
const MAX_BODY = 64 * 1024;
const USER_CODE_LETTERS = 'BCDFGHJKLMNPQRSTVWXZ';
const NO_STORE = { 'cache-control': 'no-store', pragma: 'no-cache' };

class OAuthError extends Error {
    constructor(status, code, description) {
        super(description);
        this.status = status;
        this.code = code;
    }
}

const invalidRequest = (description) => new OAuthError(400, 'invalid_request', description);
const invalidGrant = (description) => new OAuthError(400, 'invalid_grant', description);

export class NotFound extends Error {}

const secret = (prefix) => `${prefix}_${randomBytes(24).toString('base64url')}`;
const normaliseUserCode = (code) => String(code).replace(/[\s-]/g, '').toUpperCase();

function makeUserCode() {
    const letters = Array.from({ length: 8 }, () => USER_CODE_LETTERS[randomInt(USER_CODE_LETTERS.length)]);
    return `${letters.slice(0, 4).join('')}-${letters.slice(4).join('')}`;
}

export function pkceChallenge(verifier) {
    return createHash('sha256').update(verifier, 'ascii').digest('base64url');
}

function pkceMatches(verifier, challenge) {
    return /^[A-Za-z0-9._~-]{43,128}$/.test(verifier) && pkceChallenge(verifier) === challenge;
}

function requiredField(fields, name) {
    if (fields[name] === undefined || fields[name] === '') throw invalidRequest(`${name} is missing`);
    return fields[name];
}

// The JSON object of string values that the token and revocation endpoints take.
function jsonFields(req, body) {
    const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/json') throw invalidRequest('the body must be application/json');
    let fields;
    try {
        fields = JSON.parse(body.toString('utf8'));
    } catch {
        throw invalidRequest('the body is not JSON');
    }
    if (typeof fields !== 'object' || fields === null || Array.isArray(fields)) {
        throw invalidRequest('the body must be a JSON object');
    }
    for (const [key, value] of Object.entries(fields)) {
        if (typeof value !== 'string') throw invalidRequest(`${key} must be a string`);
    }
    return fields;
}

function checkTokenSpec(spec) {
    if (typeof spec !== 'object' || spec === null || Array.isArray(spec)) throw new BadRequest('a token is an object');
    for (const key of Object.keys(spec)) {
        if (!['accessToken', 'refreshToken', 'expiresIn', 'refreshExpiresIn'].includes(key)) {
            throw new BadRequest(`unknown token key ${key}`);
        }
    }
    for (const key of ['accessToken', 'refreshToken']) {
        if (spec[key] !== undefined && (typeof spec[key] !== 'string' || !spec[key])) {
            throw new BadRequest(`${key} must be a non-empty string`);
        }
    }
    checkInteger(spec.expiresIn, 'expiresIn', { min: -Number.MAX_SAFE_INTEGER });
    if (spec.refreshExpiresIn !== null) checkInteger(spec.refreshExpiresIn, 'refreshExpiresIn (or null)');
}

export class OAuth {
    #clientId;
    #config;
    #origin;
    #deviceCodes = new Map(); // by device code, in the order of issue
    #tokens = new Map(); // access and refresh tokens by their text
    #nextTokens = [];
    #grants = 0;
    #onTokensChanged;

    // `config` is the backend's live configuration; `origin()` gives the backend's origin; `onTokensChanged()`
    // hears of every change of the tokens, which `savedTokens()` then gives.
    constructor({ clientId, config, origin, onTokensChanged = () => {} }) {
        this.#clientId = clientId;
        this.#config = config;
        this.#origin = origin;
        this.#onTokensChanged = onTokensChanged;
    }

    register(router) {
        const guard = (handler) => async (ctx) => {
            try {
                await handler(ctx);
            } catch (error) {
                if (!(error instanceof OAuthError)) throw error;
                const headers = { ...NO_STORE };
                if (error.status === 401) headers['www-authenticate'] = 'Basic realm="oauth2"';
                sendJson(ctx.res, error.status, { error: error.code, error_description: error.message }, headers);
            }
        };
        router.add('GET', '/oauth2/device_authorize', guard((ctx) => this.#deviceAuthorize(ctx)));
        router.add('POST', '/oauth2/token', guard((ctx) => this.#token(ctx)), { maxBody: MAX_BODY });
        router.add('POST', '/oauth2/revoke', guard((ctx) => this.#revoke(ctx)), { maxBody: MAX_BODY });
        router.add('GET', '/device', (ctx) => this.#verificationPage(ctx));
        router.add('POST', '/device', (ctx) => this.#verificationAnswer(ctx), { maxBody: MAX_BODY });
    }

    // HTTP Basic with the client id as user name and an empty password; a public client has no secret.
    #checkClient(req, { required }) {
        const header = req.headers.authorization;
        if (header === undefined && !required) return;
        const match = /^Basic (\S+)$/.exec(header ?? '');
        const decoded = match && Buffer.from(match[1], 'base64');
        if (!decoded || decoded.toString('base64') !== match[1]) {
            throw new OAuthError(401, 'invalid_client', 'HTTP Basic client authentication is required');
        }
        if (decoded.toString('utf8') !== `${this.#clientId}:`) {
            throw new OAuthError(401, 'invalid_client', 'unknown client or wrong client secret');
        }
    }

    #deviceAuthorize({ req, res, url }) {
        const query = url.searchParams;
        for (const name of ['client_id', 'code_challenge', 'code_challenge_method']) {
            if (query.getAll(name).length > 1) throw invalidRequest(`${name} is repeated`);
        }
        this.#checkClient(req, { required: false });
        if (query.get('client_id') !== this.#clientId) throw new OAuthError(401, 'invalid_client', 'unknown client_id');
        if (query.get('code_challenge_method') !== 'S256') throw invalidRequest('code_challenge_method must be S256');
        const challenge = query.get('code_challenge') ?? '';
        if (!/^[A-Za-z0-9_-]{43}$/.test(challenge)) {
            throw invalidRequest('code_challenge must be the unpadded base64url of a SHA-256 digest');
        }

        const now = Date.now();
        const record = {
            deviceCode: secret('dc'),
            userCode: makeUserCode(),
            codeChallenge: challenge,
            state: 'pending',
            createdMs: now,
            expiresAtMs: now + this.#config.deviceCodeExpiresIn * 1000,
            polls: 0,
        };
        this.#deviceCodes.set(record.deviceCode, record);
        if (this.#config.autoApproveMs !== null) {
            record.timer = setTimeout(() => {
                if (record.state === 'pending') record.state = 'approved';
            }, this.#config.autoApproveMs);
            record.timer.unref();
        }
        sendJson(res, 200, {
            device_code: record.deviceCode,
            user_code: record.userCode,
            verification_uri: `${this.#origin()}/device`,
            verification_uri_complete: `${this.#origin()}/device?user_code=${record.userCode}`,
            expires_in: this.#config.deviceCodeExpiresIn,
            interval: 5,
        }, NO_STORE);
    }

    #token({ req, res, body }) {
        this.#checkClient(req, { required: true });
        const fields = jsonFields(req, body);
        let issued;
        if (fields.grant_type === DEVICE_CODE_GRANT) issued = this.#deviceCodeGrant(fields);
        else if (fields.grant_type === 'refresh_token') issued = this.#refreshGrant(fields);
        else if (fields.grant_type === undefined) throw invalidRequest('grant_type is missing');
        else throw new OAuthError(400, 'unsupported_grant_type', `grant_type ${fields.grant_type} is not supported`);
        sendJson(res, 200, {
            access_token: issued.accessToken,
            token_type: 'Bearer',
            expires_in: issued.expiresIn,
            refresh_token: issued.refreshToken,
        }, NO_STORE);
    }

    #deviceCodeGrant(fields) {
        const code = requiredField(fields, 'device_code');
        const verifier = requiredField(fields, 'code_verifier');
        const record = this.#deviceCodes.get(code);
        if (!record) throw invalidGrant('unknown device_code');
        record.polls++;
        if (record.state === 'consumed') throw invalidGrant('the device_code was already used');
        if (!pkceMatches(verifier, record.codeChallenge)) {
            throw invalidGrant('code_verifier does not match the code_challenge');
        }
        if (Date.now() >= record.expiresAtMs) throw new OAuthError(400, 'expired_token', 'the device_code has expired');
        if (record.state === 'pending') {
            throw new OAuthError(400, 'authorization_pending', 'the user has not yet approved');
        }
        if (record.state === 'denied') throw new OAuthError(400, 'access_denied', 'the user denied the request');
        record.state = 'consumed';
        return this.#mint(this.#nextTokens.shift() ?? {}, ++this.#grants);
    }

    #refreshGrant(fields) {
        const token = requiredField(fields, 'refresh_token');
        const record = this.#tokens.get(token);
        if (!record || record.kind !== 'refresh' || !this.#isActive(record)) {
            throw invalidGrant('the refresh_token is unknown, used, revoked or expired');
        }
        // Rotation: a refresh token serves once.
        record.state = 'used';
        return this.#mint(this.#nextTokens.shift() ?? {}, record.grant);
    }

    #revoke({ req, res, body }) {
        this.#checkClient(req, { required: true });
        const token = requiredField(jsonFields(req, body), 'token');
        const record = this.#tokens.get(token);
        // Revoking a refresh token ends its whole grant; unknown tokens are answered alike.
        if (record?.kind === 'refresh') {
            for (const other of this.#tokens.values()) {
                if (other.grant === record.grant && other.state === 'active') other.state = 'revoked';
            }
        }
        if (record) record.state = 'revoked';
        this.#onTokensChanged();
        sendEmpty(res, 200, NO_STORE);
    }

    #isActive(record) {
        return record.state === 'active' && (record.expiresAtMs === null || Date.now() < record.expiresAtMs);
    }

    #mint(spec, grant) {
        const now = Date.now();
        const expiresIn = spec.expiresIn ?? this.#config.tokenExpiresIn;
        const refreshExpiresIn = spec.refreshExpiresIn !== undefined
            ? spec.refreshExpiresIn : this.#config.refreshTokenExpiresIn;
        const issued = {
            accessToken: spec.accessToken ?? secret('at'),
            refreshToken: spec.refreshToken ?? secret('rt'),
            expiresIn,
        };
        this.#tokens.set(issued.accessToken, {
            token: issued.accessToken, kind: 'access', grant, state: 'active',
            createdMs: now, expiresAtMs: now + expiresIn * 1000,
        });
        this.#tokens.set(issued.refreshToken, {
            token: issued.refreshToken, kind: 'refresh', grant, state: 'active',
            createdMs: now, expiresAtMs: refreshExpiresIn === null ? null : now + refreshExpiresIn * 1000,
        });
        this.#onTokensChanged();
        return issued;
    }

    #findByUserCode(userCode) {
        const wanted = normaliseUserCode(userCode ?? '');
        for (const record of this.#deviceCodes.values()) {
            if (normaliseUserCode(record.userCode) === wanted) return record;
        }
        return null;
    }

    #verificationPage({ res, url }) {
        const userCode = url.searchParams.get('user_code');
        if (userCode === null) {
            sendHtml(res, 200, page('Sign in the computer app', `
<form method="post" action="/device">
<label>Code <input name="user_code" autofocus></label>
<button name="action" value="approve">Approve</button>
<button name="action" value="deny">Deny</button>
</form>`));
            return;
        }
        const record = this.#findByUserCode(userCode);
        if (!record) {
            sendHtml(res, 404, page('Unknown code', '<p>No sign-in waits for this code.</p>'));
            return;
        }
        const computer = url.searchParams.get('comp');
        sendHtml(res, 200, page('Sign in the computer app', `
<p>Code <strong id="user-code">${escapeHtml(record.userCode)}</strong></p>
${computer === null ? '' : `<p>Computer <span id="computer">${escapeHtml(computer)}</span></p>`}
<p>State <span id="state">${this.#describe(record).state}</span></p>
<form method="post" action="/device">
<input type="hidden" name="user_code" value="${escapeHtml(record.userCode)}">
<button id="approve" name="action" value="approve">Approve</button>
<button id="deny" name="action" value="deny">Deny</button>
</form>`));
    }

    #verificationAnswer({ req, res, body }) {
        const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
        if (type !== 'application/x-www-form-urlencoded') {
            sendHtml(res, 415, page('Unsupported form', '<p>Send the form as application/x-www-form-urlencoded.</p>'));
            return;
        }
        const form = new URLSearchParams(body.toString('utf8'));
        const record = this.#findByUserCode(form.get('user_code'));
        const action = form.get('action');
        if (!record) {
            sendHtml(res, 404, page('Unknown code', '<p>No sign-in waits for this code.</p>'));
        } else if (action !== 'approve' && action !== 'deny') {
            sendHtml(res, 400, page('Unknown action', '<p>Choose Approve or Deny.</p>'));
        } else if (this.#describe(record).state !== 'pending') {
            sendHtml(res, 409, page('Code no longer waiting',
                `<p>This code is <span id="state">${this.#describe(record).state}</span>.</p>`));
        } else {
            record.state = action === 'approve' ? 'approved' : 'denied';
            sendHtml(res, 200, page(action === 'approve' ? 'Approved' : 'Denied',
                `<p id="state">${record.state}</p><p>You can return to the computer app.</p>`));
        }
    }

    #describe(record) {
        const expired = record.state !== 'consumed' && Date.now() >= record.expiresAtMs;
        return {
            deviceCode: record.deviceCode,
            userCode: record.userCode,
            state: expired ? 'expired' : record.state,
            codeChallenge: record.codeChallenge,
            createdMs: record.createdMs,
            expiresAtMs: record.expiresAtMs,
            polls: record.polls,
        };
    }

    // --- Control operations ---

    // The record named by `deviceCode` or `userCode`, or else the newest one still pending.
    #select({ deviceCode, userCode } = {}) {
        let record;
        if (deviceCode !== undefined) record = this.#deviceCodes.get(deviceCode);
        else if (userCode !== undefined) record = this.#findByUserCode(userCode);
        else record = [...this.#deviceCodes.values()].reverse().find((r) => this.#describe(r).state === 'pending');
        if (!record) throw new NotFound('no such device code');
        return record;
    }

    deviceCodes() {
        return [...this.#deviceCodes.values()].map((r) => this.#describe(r));
    }

    // Sets a device code's state: "approved", "denied" or "expired".
    settle(selection, outcome) {
        const record = this.#select(selection);
        if (record.state === 'consumed') throw new BadRequest('the device code was already used');
        if (outcome === 'expired') record.expiresAtMs = Math.min(record.expiresAtMs, Date.now());
        else record.state = outcome;
        return this.#describe(record);
    }

    // Issues a valid token pair at once, as if a sign-in had just ended.
    issue(spec = {}) {
        checkTokenSpec(spec);
        return this.#mint(spec, ++this.#grants);
    }

    // The next token answers of the token endpoint use these values, one spec per answer.
    queueNext(specs) {
        specs.forEach(checkTokenSpec);
        this.#nextTokens.push(...specs);
        return this.#nextTokens.length;
    }

    tokens() {
        return [...this.#tokens.values()].map((r) => ({
            token: r.token, kind: r.kind, grant: r.grant,
            state: r.state === 'active' && !this.#isActive(r) ? 'expired' : r.state,
            createdMs: r.createdMs, expiresAtMs: r.expiresAtMs,
        }));
    }

    // Makes a token invalid on the backend's side, as an administrator would.
    invalidate(token) {
        const record = this.#tokens.get(token);
        if (!record) throw new NotFound('no such token');
        record.state = 'invalidated';
        this.#onTokensChanged();
    }

    // Whether an access token may be used now; for the parts of the backend that take bearer tokens.
    accessTokenValid(token) {
        const record = token === undefined ? undefined : this.#tokens.get(token);
        return record?.kind === 'access' && this.#isActive(record);
    }

    reset() {
        for (const record of this.#deviceCodes.values()) clearTimeout(record.timer);
        this.#deviceCodes.clear();
        this.#tokens.clear();
        this.#nextTokens = [];
        this.#onTokensChanged();
    }

    // The tokens and their grants, as JSON, for a backend that starts again to know them (restoreTokens).
    savedTokens() {
        return { grants: this.#grants, tokens: [...this.#tokens.values()] };
    }

    restoreTokens({ grants, tokens }) {
        if (!Number.isSafeInteger(grants) || !Array.isArray(tokens)) throw new Error('not a saved token state');
        this.#grants = grants;
        this.#tokens = new Map(tokens.map((record) => [record.token, record]));
    }
}
