// The log of every request the backend received, in order, for tests to read back.

import { EventEmitter } from 'node:events';
import { isUtf8 } from './http.js';

// Bounds of what is kept: the oldest records go first when either is passed.
const MAX_RECORDS = 10_000;
const MAX_BODY_BYTES = 256 * 1024 * 1024;

export function bodyFields(body) {
    if (isUtf8(body)) return { body: body.toString('utf8'), bodySize: body.length };
    return { bodyBase64: body.toString('base64'), bodySize: body.length };
}

// A filter from a control query: `since` (records after that seq), `method`, and `path` (the path
// without query; a trailing "*" matches a prefix).
export function requestFilter({ since, method, path }) {
    const after = since === undefined ? 0 : Number(since);
    const prefix = path?.endsWith('*') ? path.slice(0, -1) : null;
    return (record) =>
        record.seq > after &&
        (!method || record.method === method.toUpperCase()) &&
        (!path || (prefix !== null ? record.pathname.startsWith(prefix) : record.pathname === path));
}

export class RequestLog {
    #records = [];
    #bodyBytes = 0;
    #seq = 0;
    #events = new EventEmitter();

    // Takes a record without `seq`; returns it with its `seq` set (numbers are never reused, even
    // after a clear, so `since` stays meaningful).
    add(record) {
        record.seq = ++this.#seq;
        this.#records.push(record);
        this.#bodyBytes += record.bodySize ?? 0;
        while (this.#records.length > MAX_RECORDS || this.#bodyBytes > MAX_BODY_BYTES) {
            this.#bodyBytes -= this.#records.shift().bodySize ?? 0;
        }
        this.#events.emit('add');
        return record;
    }

    list(filter = () => true) {
        return this.#records.filter(filter);
    }

    clear() {
        this.#records = [];
        this.#bodyBytes = 0;
    }

    // Resolves with the matching records once there are at least `count`, or with what there is after
    // `timeoutMs`.
    waitFor(filter, count, timeoutMs) {
        return new Promise((resolve) => {
            const check = () => {
                const found = this.list(filter);
                if (found.length < count) return false;
                done(found);
                return true;
            };
            const done = (found) => {
                clearTimeout(timer);
                this.#events.off('add', check);
                resolve(found);
            };
            const timer = setTimeout(() => done(this.list(filter)), timeoutMs);
            if (!check()) this.#events.on('add', check);
        });
    }
}
