// Small HTTP helpers shared by the backend and the control server: bounded body reading, answers, and a
// router with ":name" path segments.

export class BodyTooLarge extends Error {
    constructor(limit) {
        super(`request body larger than ${limit} bytes`);
        this.limit = limit;
    }
}

// Reads the whole request body, refusing more than `limit` bytes so that a peer can't fill our memory.
export function readBody(req, limit) {
    return new Promise((resolve, reject) => {
        const declared = Number(req.headers['content-length']);
        if (Number.isFinite(declared) && declared > limit) {
            reject(new BodyTooLarge(limit));
            return;
        }
        const chunks = [];
        let size = 0;
        const onData = (chunk) => {
            size += chunk.length;
            if (size > limit) {
                req.off('data', onData);
                reject(new BodyTooLarge(limit));
                return;
            }
            chunks.push(chunk);
        };
        req.on('data', onData);
        req.on('end', () => resolve(Buffer.concat(chunks)));
        req.on('error', reject);
        req.on('aborted', () => reject(new Error('request aborted')));
    });
}

export function sendJson(res, status, value, headers = {}) {
    const body = Buffer.from(JSON.stringify(value));
    res.writeHead(status, {
        'content-type': 'application/json',
        'content-length': body.length,
        ...headers,
    });
    res.end(body);
}

export function sendHtml(res, status, html, headers = {}) {
    const body = Buffer.from(html);
    res.writeHead(status, {
        'content-type': 'text/html; charset=utf-8',
        'content-length': body.length,
        ...headers,
    });
    res.end(body);
}

export function sendEmpty(res, status, headers = {}) {
    res.writeHead(status, { 'content-length': 0, ...headers });
    res.end();
}

export function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function page(title, bodyHtml) {
    return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title></head>
<body>
<h1>${escapeHtml(title)}</h1>
${bodyHtml}
</body></html>
`;
}

// The first value of each cookie name, as a browser sends them ("a=1; b=2").
export function parseCookies(header) {
    const cookies = {};
    for (const part of (header ?? '').split(';')) {
        const eq = part.indexOf('=');
        if (eq < 0) continue;
        const name = part.slice(0, eq).trim();
        if (name && !(name in cookies)) cookies[name] = part.slice(eq + 1).trim();
    }
    return cookies;
}

// Query pairs as an object; a repeated name keeps its last value (the raw path keeps them all).
export function queryObject(searchParams) {
    return Object.fromEntries(searchParams.entries());
}

export const isUtf8 = (bytes) => {
    try {
        new TextDecoder('utf-8', { fatal: true }).decode(bytes);
        return true;
    } catch {
        return false;
    }
};

export class Router {
    #routes = [];

    // `handler(context)` gets { req, res, url, body, params }; `maxBody` bounds the request body.
    add(method, path, handler, { maxBody } = {}) {
        this.#routes.push({ method, segments: path.split('/'), handler, maxBody });
        return this;
    }

    // Returns { route, params }, { allow } when only the method is wrong, or null. HEAD falls back to GET.
    match(method, pathname) {
        const segments = pathname.split('/');
        const allow = new Set();
        for (const route of this.#routes) {
            const params = matchSegments(route.segments, segments);
            if (!params) continue;
            if (route.method === method || (method === 'HEAD' && route.method === 'GET')) {
                return { route, params };
            }
            allow.add(route.method);
        }
        return allow.size ? { allow: [...allow] } : null;
    }
}

function matchSegments(pattern, segments) {
    if (pattern.length !== segments.length) return null;
    const params = {};
    for (let i = 0; i < pattern.length; i++) {
        if (pattern[i].startsWith(':')) {
            if (!segments[i]) return null;
            try {
                params[pattern[i].slice(1)] = decodeURIComponent(segments[i]);
            } catch {
                return null;
            }
        } else if (pattern[i] !== segments[i]) {
            return null;
        }
    }
    return params;
}

// Validates an integer option of a control request; `undefined` passes when `optional`.
export function checkInteger(value, name, { min = 0, max = Number.MAX_SAFE_INTEGER, optional = true } = {}) {
    if (value === undefined && optional) return;
    if (!Number.isInteger(value) || value < min || value > max) {
        throw new BadRequest(`${name} must be an integer from ${min} to ${max}`);
    }
}

export class BadRequest extends Error {}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
