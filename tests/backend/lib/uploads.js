// The upload endpoints of an execution's artefacts: screenshots (a PNG keyframe or a zlib delta against the
// keyframe its `prev` names), the screen recording (MP4), HTML dumps, browser logs and browser storage archives.
// Each answers 200 `{}` to a signed-in agent and keeps what it received, whole, for tests to decode. The log
// upload's endpoint takes batches of log entries and keeps each batch's entries.

import { appendFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { sendJson } from './http.js';
import { RequestLog } from './recorder.js';

const MAX_SCREENSHOT = 64 * 1024 * 1024;
const MAX_VIDEO = 512 * 1024 * 1024;
const MAX_OTHER = 64 * 1024 * 1024;

function bearer(req) {
    const header = req.headers.authorization ?? '';
    return header.startsWith('Bearer ') ? header.slice('Bearer '.length) : undefined;
}

// `kind`, the path's parameters, and what each kind asks of its query and content type.
const KINDS = [
    {
        kind: 'screenshot', path: '/api/v1/computerapp/screenshot/:executionId/:id', maxBody: MAX_SCREENSHOT,
        contentType: 'image/png',
        query(q) {
            const type = q.get('type');
            if (type !== 'full' && type !== 'delta') return { problem: 'type must be full or delta' };
            if ((type === 'delta') !== q.has('prev')) return { problem: 'prev goes with a delta, and only there' };
            if (!q.get('createdAt')) return { problem: 'createdAt is missing' };
            return { type, prev: q.get('prev') ?? null, createdAt: q.get('createdAt') };
        },
    },
    {
        kind: 'videocapture', path: '/api/v1/computerapp/videocapture/:executionId/:part', maxBody: MAX_VIDEO,
        contentType: 'video/mp4',
        query(q) {
            if (!q.get('startedAt')) return { problem: 'startedAt is missing' };
            return { startedAt: q.get('startedAt') };
        },
    },
    { kind: 'htmldump', path: '/api/v1/computerapp/htmldump/:executionId/:id', maxBody: MAX_OTHER, contentType: 'application/json' },
    { kind: 'browserlogs', path: '/api/v1/computerapp/browserlogs/:executionId/:id', maxBody: MAX_OTHER, contentType: 'application/json' },
    { kind: 'browserstorage', path: '/api/v1/computerapp/browserstorage/:executionId/:id', maxBody: MAX_OTHER, contentType: 'application/gzip' },
];

// A log entry as the agent uploads it: all nine members, the optional ones null.
const LOG_ENTRY_MEMBERS = {
    fileName: 'string', id: 'string', level: 'string', line: 'u32', loggerName: 'string', message: 'string',
    processId: 'u32?', rpaExecutionId: 'string?', timestamp: 'string',
};

function logEntryProblem(entry, index) {
    if (typeof entry !== 'object' || entry === null || Array.isArray(entry)) return `messages[${index}] is not an object`;
    for (const [name, type] of Object.entries(LOG_ENTRY_MEMBERS)) {
        if (!(name in entry)) return `messages[${index}] lacks ${name}`;
        const value = entry[name];
        if (type.endsWith('?') && value === null) continue;
        const ok = type.startsWith('u32')
            ? Number.isInteger(value) && value >= 0 && value <= 0xffffffff
            : typeof value === type.replace('?', '');
        if (!ok) return `messages[${index}].${name} is not a ${type.replace('?', ' or null')}`;
    }
    const extra = Object.keys(entry).find((name) => !(name in LOG_ENTRY_MEMBERS));
    return extra ? `messages[${index}] has the unknown member ${extra}` : null;
}

function logBatchProblem(body) {
    let value;
    try {
        value = JSON.parse(body.toString('utf8'));
    } catch {
        return { problem: 'the body is not JSON' };
    }
    if (typeof value !== 'object' || value === null || Array.isArray(value) || !Array.isArray(value.messages)) {
        return { problem: 'the body must be {"messages":[…]}' };
    }
    if (Object.keys(value).length !== 1) return { problem: 'the body has members besides messages' };
    const problem = value.messages.map(logEntryProblem).find((text) => text !== null);
    return problem ? { problem } : { messages: value.messages };
}

export class Uploads {
    received = new RequestLog(); // { seq, kind, executionId, id | part, query fields, contentType, bodyBase64, bodySize }
    logs = new RequestLog(); // { seq, timeMs, messages: [entry, …] }

    // `saveDir`: where a standalone backend also writes what it receives, for a person to look at after a run:
    // `logs.jsonl` (the uploaded entries, one a line) and a folder per execution with its files.
    constructor({ oauth, saveDir = null }) {
        this.oauth = oauth;
        this.saveDir = saveDir;
    }

    #save(record, body) {
        if (!this.saveDir) return;
        const folder = join(this.saveDir, encodeURIComponent(record.executionId));
        mkdirSync(folder, { recursive: true });
        const name = record.kind === 'screenshot' ? `screenshot-${record.id}.${record.type === 'full' ? 'png' : 'delta'}`
            : record.kind === 'videocapture' ? `video-${record.part}.mp4`
            : `${record.kind}-${record.id}.${record.kind === 'browserstorage' ? 'tar.gz' : 'json'}`;
        writeFileSync(join(folder, encodeURIComponent(name)), body);
    }

    #saveLogs(messages) {
        if (!this.saveDir) return;
        mkdirSync(this.saveDir, { recursive: true });
        appendFileSync(join(this.saveDir, 'logs.jsonl'), messages.map((entry) => `${JSON.stringify(entry)}\n`).join(''));
    }

    register(router) {
        for (const spec of KINDS) {
            router.add('POST', spec.path, ({ req, res, url, body, params }) => {
                if (!this.oauth.accessTokenValid(bearer(req))) {
                    return sendJson(res, 401, { error: 'unauthorized' }, { 'www-authenticate': 'Bearer' });
                }
                const contentType = req.headers['content-type'] ?? null;
                if (contentType !== spec.contentType) {
                    return sendJson(res, 415, { error: `content type must be ${spec.contentType}` });
                }
                const fields = spec.query ? spec.query(url.searchParams) : {};
                if (fields.problem) return sendJson(res, 400, { error: fields.problem });
                const record = this.received.add({
                    kind: spec.kind, ...params, ...fields, contentType,
                    bodyBase64: body.toString('base64'), bodySize: body.length,
                });
                this.#save(record, body);
                return sendJson(res, 200, {});
            }, { maxBody: spec.maxBody });
        }
        router.add('POST', '/api/v1/computerapp/logs', ({ req, res, body }) => {
            if (!this.oauth.accessTokenValid(bearer(req))) {
                return sendJson(res, 401, { error: 'unauthorized' }, { 'www-authenticate': 'Bearer' });
            }
            if (req.headers['content-type'] !== 'application/json') {
                return sendJson(res, 415, { error: 'content type must be application/json' });
            }
            const batch = logBatchProblem(body);
            if (batch.problem) return sendJson(res, 400, { error: batch.problem });
            this.logs.add({ timeMs: Date.now(), messages: batch.messages });
            this.#saveLogs(batch.messages);
            return sendJson(res, 200, {});
        }, { maxBody: MAX_OTHER });
    }

    reset() {
        this.received.clear();
        this.logs.clear();
    }
}

// A filter from a control query: `since`, `kind`, `executionId`.
export function uploadFilter({ since, kind, executionId }) {
    const after = since === undefined ? 0 : Number(since);
    return (record) =>
        record.seq > after && (!kind || record.kind === kind) && (!executionId || record.executionId === executionId);
}
