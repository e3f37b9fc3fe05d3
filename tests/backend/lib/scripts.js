// Scripted answers: a test tells the backend how to answer the next requests of a path, misbehaviour
// included (delays, slow or cut bodies, dropped connections, HTML, huge bodies).

import { readFileSync } from 'node:fs';
import { isAbsolute } from 'node:path';

import { BadRequest, checkInteger, sleep } from './http.js';

const KEYS = new Set(['method', 'path', 'count', 'status', 'headers', 'body', 'json', 'html', 'bodyBase64',
    'bodyFile', 'hugeBytes', 'delayMs', 'bytesPerSecond', 'truncateAfter', 'drop']);
const BODY_KEYS = ['body', 'json', 'html', 'bodyBase64', 'bodyFile'];
const GATEWAY_PAGE = '<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>'
    + '<body><h1>502 Bad Gateway</h1></body></html>\n';
const CHUNK = 64 * 1024;

function validate(spec) {
    if (typeof spec !== 'object' || spec === null || Array.isArray(spec)) throw new BadRequest('a script is an object');
    for (const key of Object.keys(spec)) {
        if (!KEYS.has(key)) throw new BadRequest(`unknown script key ${key}`);
    }
    if (typeof spec.path !== 'string' || !spec.path.startsWith('/')) throw new BadRequest('path must start with "/"');
    if (spec.method !== undefined && typeof spec.method !== 'string') throw new BadRequest('method must be a string');
    if (spec.count !== -1) checkInteger(spec.count, 'count (or -1)', { min: 1 });
    checkInteger(spec.status, 'status', { min: 100, max: 599 });
    checkInteger(spec.hugeBytes, 'hugeBytes');
    checkInteger(spec.delayMs, 'delayMs', { max: 600_000 });
    checkInteger(spec.bytesPerSecond, 'bytesPerSecond', { min: 1 });
    checkInteger(spec.truncateAfter, 'truncateAfter');
    if (spec.drop !== undefined && typeof spec.drop !== 'boolean') throw new BadRequest('drop must be a boolean');
    if (BODY_KEYS.filter((key) => spec[key] !== undefined).length > 1) {
        throw new BadRequest(`give at most one of ${BODY_KEYS.join(', ')}`);
    }
    if (spec.bodyFile !== undefined && (typeof spec.bodyFile !== 'string' || !isAbsolute(spec.bodyFile))) {
        throw new BadRequest('bodyFile must be an absolute path');
    }
    for (const key of ['body', 'bodyBase64']) {
        if (spec[key] !== undefined && typeof spec[key] !== 'string') throw new BadRequest(`${key} must be a string`);
    }
    if (spec.html !== undefined && spec.html !== true && typeof spec.html !== 'string') {
        throw new BadRequest('html must be a string or true');
    }
    const headers = spec.headers ?? {};
    if (typeof headers !== 'object' || Array.isArray(headers)
        || Object.values(headers).some((v) => typeof v !== 'string')) {
        throw new BadRequest('headers must be an object of strings');
    }
}

// The body and its default content type.
function content(spec) {
    if (spec.json !== undefined) return [Buffer.from(JSON.stringify(spec.json)), 'application/json'];
    if (spec.html !== undefined) {
        return [Buffer.from(spec.html === true ? GATEWAY_PAGE : spec.html), 'text/html; charset=utf-8'];
    }
    if (spec.bodyBase64 !== undefined) return [Buffer.from(spec.bodyBase64, 'base64'), 'application/octet-stream'];
    // Read when answering: a download too large for a control request (an update package).
    if (spec.bodyFile !== undefined) return [readFileSync(spec.bodyFile), 'application/octet-stream'];
    return [Buffer.from(spec.body ?? ''), 'text/plain; charset=utf-8'];
}

export class ScriptBook {
    #scripts = [];
    #nextId = 1;

    // Adds scripts, all or none; returns their ids.
    add(specs) {
        specs.forEach(validate);
        return specs.map((spec) => {
            const script = { ...spec, id: this.#nextId++, method: spec.method?.toUpperCase(), count: spec.count ?? 1 };
            this.#scripts.push(script);
            return script.id;
        });
    }

    // The first script that matches, with one use taken from it, or null.
    take(method, pathname) {
        const index = this.#scripts.findIndex((s) =>
            (!s.method || s.method === method)
            && (s.path.endsWith('*') ? pathname.startsWith(s.path.slice(0, -1)) : pathname === s.path));
        if (index < 0) return null;
        const script = this.#scripts[index];
        if (script.count > 0 && --script.count === 0) this.#scripts.splice(index, 1);
        return script;
    }

    list() {
        return this.#scripts.map((s) => ({ ...s }));
    }

    clear() {
        this.#scripts = [];
    }
}

function whenClosed(res) {
    return new Promise((resolve) => {
        if (res.destroyed) resolve();
        else res.once('close', resolve);
    });
}

// `length` bytes of `pattern` repeated, starting at `offset` of that endless repetition.
function repeated(pattern, offset, length) {
    const start = offset % pattern.length;
    const rotated = start ? Buffer.concat([pattern.subarray(start), pattern.subarray(0, start)]) : pattern;
    return Buffer.alloc(length, rotated);
}

// Answers a request as the script says.
export async function play(script, req, res) {
    const closed = whenClosed(res);
    if (script.delayMs) {
        if (await Promise.race([sleep(script.delayMs).then(() => false), closed.then(() => true)])) return;
    }
    if (script.drop) {
        req.socket.destroy();
        return;
    }
    let [pattern, contentType] = content(script);
    const length = script.hugeBytes ?? pattern.length;
    if (length > 0 && pattern.length === 0) pattern = Buffer.from('x');
    const headers = { 'content-type': contentType, 'content-length': String(length) };
    for (const [name, value] of Object.entries(script.headers ?? {})) headers[name.toLowerCase()] = value;
    res.writeHead(script.status ?? 200, headers);
    if (req.method === 'HEAD') {
        res.end();
        return;
    }

    const end = Math.min(length, script.truncateAfter ?? length);
    const chunkSize = script.bytesPerSecond ? Math.max(1, Math.floor(script.bytesPerSecond / 10)) : CHUNK;
    for (let offset = 0; offset < end && !res.destroyed;) {
        const size = Math.min(chunkSize, end - offset);
        const flushed = new Promise((resolve) => res.write(repeated(pattern, offset, size), resolve));
        offset += size;
        await Promise.race([flushed, closed]);
        if (script.bytesPerSecond) await sleep((size * 1000) / script.bytesPerSecond);
    }
    if (end < length) res.socket?.destroy();
    else res.end();
}
