// The backend's side of the agent's link, shared by the WebSocket (websocket.js) and the HTTP fallback
// (fallback.js): one client per sign-in (the grant of its access token, so a refreshed token keeps its
// client), the client's outbox of backend messages that stay until the agent acknowledges them, replies to
// the agent's messages, heartbeats, a log of everything the agent sent, and the misbehaviour switches.
//
// Frames follow the agent's documents: the agent writes {"t":"msg","id","event","data","traceId","spanId"},
// {"t":"ack","id"} and {"t":"heartbeat"} with exactly these members in this order; the backend writes
// {"t":"msg","id","event","data"?,"traceId"?,"spanId"?}, {"t":"reply","id","data"?} and {"t":"heartbeat"}.

import { randomBytes, randomUUID } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { BadRequest, checkInteger } from './http.js';
import { RequestLog } from './recorder.js';

export const SUBSCRIBE_EVENT = 'computerApp.subscribe';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const TRACE_ID = /^[0-9a-f]{32}$/;
const SPAN_ID = /^[0-9a-f]{16}$/;
const CLIENT_FRAME_KEYS = {
    msg: ['t', 'id', 'event', 'data', 'traceId', 'spanId'],
    ack: ['t', 'id'],
    heartbeat: ['t'],
};
const MESSAGE_KEYS = ['id', 'event', 'data', 'traceId', 'spanId'];

export const DEFAULT_BEHAVIOUR = Object.freeze({
    silentAfterAccept: false,
    silent: false,
    replyDelayMs: 0,
    dropReplies: 0,
    answerHeartbeats: true,
    heartbeatMs: null,
    pollHoldMs: 20_000,
    subscribeReply: {
        computerId: 'computer-1',
        computerName: 'Test computer',
        userId: 'user-1',
        userName: 'Test User',
        organizationId: 'organization-1',
        organizationName: 'Test organization',
        update: null,
    },
    replyData: {},
});

const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
const sameKeys = (value, keys) => {
    const actual = Object.keys(value);
    return actual.length === keys.length && actual.every((key, i) => key === keys[i]);
};

// The members of an outgoing message after its tag; null when they are as written, else the problem.
function messageProblem(value, keys) {
    if (!sameKeys(value, keys)) return `members ${JSON.stringify(Object.keys(value))}, expected ${JSON.stringify(keys)}`;
    if (typeof value.id !== 'string' || !UUID_V4.test(value.id)) return 'id is not a lower-case UUID v4';
    if (typeof value.event !== 'string' || !value.event) return 'event is not a non-empty string';
    if (typeof value.traceId !== 'string' || !TRACE_ID.test(value.traceId)) return 'traceId is not 32 lower-case hex digits';
    if (typeof value.spanId !== 'string' || !SPAN_ID.test(value.spanId)) return 'spanId is not 16 lower-case hex digits';
    return null;
}

// What is wrong with a frame the agent sent, or null.
export function clientFrameProblem(value) {
    if (!isObject(value)) return 'a frame is a JSON object';
    const keys = CLIENT_FRAME_KEYS[value.t];
    if (typeof value.t !== 'string' || !keys) return `unknown tag ${JSON.stringify(value.t)}`;
    if (value.t === 'msg') return messageProblem(value, keys);
    if (!sameKeys(value, keys)) return `members ${JSON.stringify(Object.keys(value))}, expected ${JSON.stringify(keys)}`;
    if (value.t === 'ack' && typeof value.id !== 'string') return 'id is not a string';
    return null;
}

// What is wrong with a fallback request body, or null. `keys` are its members in order.
export function bodyProblem(value, keys) {
    if (!isObject(value)) return 'the body is not a JSON object';
    if (!sameKeys(value, keys)) return `members ${JSON.stringify(Object.keys(value))}, expected ${JSON.stringify(keys)}`;
    if (!Array.isArray(value.ackIds) || value.ackIds.some((id) => typeof id !== 'string')) {
        return 'ackIds is not an array of strings';
    }
    if (keys.includes('messages')) {
        if (!Array.isArray(value.messages)) return 'messages is not an array';
        for (const message of value.messages) {
            const problem = isObject(message) ? messageProblem(message, MESSAGE_KEYS) : 'a message is not an object';
            if (problem) return `message: ${problem}`;
        }
    }
    return null;
}

function checkBehaviour(changes) {
    const checks = {
        silentAfterAccept: (v) => typeof v === 'boolean',
        silent: (v) => typeof v === 'boolean',
        answerHeartbeats: (v) => typeof v === 'boolean',
        replyDelayMs: (v) => checkInteger(v, 'replyDelayMs', { max: 600_000, optional: false }) ?? true,
        dropReplies: (v) => v === -1 || (checkInteger(v, 'dropReplies (or -1)', { optional: false }) ?? true),
        heartbeatMs: (v) => v === null || (checkInteger(v, 'heartbeatMs (or null)', { min: 10, optional: false }) ?? true),
        pollHoldMs: (v) => checkInteger(v, 'pollHoldMs', { max: 600_000, optional: false }) ?? true,
        subscribeReply: () => true,
        replyData: (v) => isObject(v),
    };
    for (const [key, value] of Object.entries(changes)) {
        if (!checks[key]) throw new BadRequest(`unknown behaviour key ${key}`);
        if (!checks[key](value)) throw new BadRequest(`${key} has the wrong type`);
    }
}

class Client {
    outbox = []; // { message, times }: backend messages not yet acknowledged, in the order queued
    subscribed = false; // a subscription arrived (over either transport) since the last reset
    wakeups = new EventEmitter(); // 'change' when a held poll may have something to answer

    constructor(grant) {
        this.grant = grant;
    }

    acknowledge(id) {
        const before = this.outbox.length;
        this.outbox = this.outbox.filter((entry) => entry.message.id !== id);
        return this.outbox.length !== before;
    }

    // Each unacknowledged message, as often as it is to be sent.
    pendingFrames() {
        return this.outbox.flatMap(({ message, times }) => Array(times).fill(message));
    }
}

// The masking keys of a client's frames (hex, in order), read from the raw bytes of its socket: only the
// headers are looked at, payloads are skipped. Keeps the first MAX_MASKS.
const MAX_MASKS = 100_000;
class MaskTap {
    keys = [];
    #head = [];
    #skip = 0;

    push(chunk) {
        let at = 0;
        while (at < chunk.length) {
            if (this.#skip > 0) {
                const skipped = Math.min(this.#skip, chunk.length - at);
                this.#skip -= skipped;
                at += skipped;
                continue;
            }
            this.#head.push(chunk[at++]);
            const head = this.#head;
            if (head.length < 2) continue;
            const short = head[1] & 0x7f;
            const extended = short === 126 ? 2 : short === 127 ? 8 : 0;
            const masked = (head[1] & 0x80) !== 0;
            if (head.length < 2 + extended + (masked ? 4 : 0)) continue;
            let length = short;
            if (extended > 0) {
                length = 0;
                for (let i = 0; i < extended; i++) length = length * 256 + head[2 + i];
            }
            if (masked && this.keys.length < MAX_MASKS) {
                this.keys.push(Buffer.from(head.slice(2 + extended, 6 + extended)).toString('hex'));
            }
            this.#head = [];
            this.#skip = length;
        }
    }
}

export class Link {
    behaviour = structuredClone(DEFAULT_BEHAVIOUR);
    received = new RequestLog(); // records of what the agent sent, with `seq`
    messages = new EventEmitter(); // 'msg' (grant, frame) for each message the agent sent, over either transport
    #oauth;
    #clients = new Map(); // by grant
    #connections = new Map(); // by id: { id, grant, ws, openedMs, subscribed, closedMs, close, heartbeat }
    #nextConnection = 1;
    #lastGrant = null;
    #held = new Set(); // TCP connections left unanswered by `silentAfterAccept`

    constructor({ oauth }) {
        this.#oauth = oauth;
    }

    // The client of a valid access token, or null.
    clientOfToken(token) {
        if (token === undefined || !this.#oauth.accessTokenValid(token)) return null;
        const grant = this.#oauth.tokens().find((record) => record.token === token)?.grant;
        if (grant === undefined) return null;
        this.#lastGrant = grant;
        return this.#client(grant);
    }

    // The client of an Authorization header "Bearer <token>", or null.
    clientOfRequest(req) {
        const match = /^Bearer (\S+)$/.exec(req.headers.authorization ?? '');
        return match ? this.clientOfToken(match[1]) : null;
    }

    #client(grant) {
        let client = this.#clients.get(grant);
        if (!client) {
            client = new Client(grant);
            this.#clients.set(grant, client);
        }
        return client;
    }

    // The client a control request names: by any valid token of its sign-in, else the last one seen.
    #namedClient(token) {
        if (token !== undefined) {
            if (typeof token !== 'string') throw new BadRequest('token must be a string');
            const client = this.clientOfToken(token);
            if (!client) throw new BadRequest('the token is not a valid access token');
            return client;
        }
        if (this.#lastGrant === null) throw new BadRequest('no client has connected yet: give a token');
        return this.#client(this.#lastGrant);
    }

    // Keeps an accepted TCP connection unanswered when the backend is to be silent after the accept.
    holdIfSilent(socket) {
        if (!this.behaviour.silentAfterAccept) return false;
        this.#held.add(socket);
        socket.on('close', () => this.#held.delete(socket));
        socket.on('error', () => {});
        return true;
    }

    record(fields) {
        this.received.add({ timeMs: Date.now(), connection: null, ...fields });
        if (fields.kind === 'frame' && fields.t === 'msg') this.messages.emit('msg', fields.grant, fields.frame);
    }

    // ---- The agent's messages and acknowledgements, over either transport ----

    // The reply frame to a message, or null when it is to be dropped. A subscription marks the client.
    replyTo(client, message) {
        if (message.event === SUBSCRIBE_EVENT && !client.subscribed) {
            client.subscribed = true;
            client.wakeups.emit('change');
        }
        if (this.behaviour.dropReplies !== 0) {
            if (this.behaviour.dropReplies > 0) this.behaviour.dropReplies--;
            return null;
        }
        const data = message.event === SUBSCRIBE_EVENT
            ? this.behaviour.subscribeReply
            : this.behaviour.replyData[message.event] ?? null;
        return { t: 'reply', id: message.id, data };
    }

    // ---- WebSocket connections ----

    open(ws, client) {
        const connection = {
            id: this.#nextConnection++, grant: client.grant, ws, openedMs: Date.now(), subscribed: false,
            closedMs: null, close: null, heartbeat: null, masks: new MaskTap(),
        };
        this.#connections.set(connection.id, connection);
        // Beside the WebSocket's own reader: the client's frames as they came, for their masking keys.
        ws._socket.on('data', (chunk) => connection.masks.push(chunk));
        if (this.behaviour.heartbeatMs !== null) {
            connection.heartbeat = setInterval(() => this.#send(connection, { t: 'heartbeat' }), this.behaviour.heartbeatMs);
        }
        ws.on('message', (data, isBinary) => {
            if (isBinary) this.record({ transport: 'ws', connection: connection.id, grant: client.grant, kind: 'binary', bytes: data.length });
            else this.#onText(connection, client, data.toString('utf8'));
        });
        ws.on('ping', (data) => this.record({ transport: 'ws', connection: connection.id, grant: client.grant, kind: 'ping', text: data.toString('utf8') }));
        ws.on('pong', (data) => this.record({ transport: 'ws', connection: connection.id, grant: client.grant, kind: 'pong', text: data.toString('utf8') }));
        ws.on('close', (code, reason) => {
            clearInterval(connection.heartbeat);
            connection.closedMs = Date.now();
            connection.close = { code, reason: reason.toString('utf8') };
            this.record({ transport: 'ws', connection: connection.id, grant: client.grant, kind: 'close', code, reason: reason.toString('utf8') });
        });
        ws.on('error', () => {});
    }

    #onText(connection, client, text) {
        const base = { transport: 'ws', connection: connection.id, grant: client.grant, text };
        let frame;
        try {
            frame = JSON.parse(text);
        } catch {
            this.record({ ...base, kind: 'invalid', problem: 'not JSON' });
            return;
        }
        const problem = clientFrameProblem(frame);
        if (problem) {
            this.record({ ...base, kind: 'invalid', frame, problem });
            return;
        }
        this.record({ ...base, kind: 'frame', t: frame.t, event: frame.event ?? null, frame });
        if (this.behaviour.silent) return;
        if (frame.t === 'ack') client.acknowledge(frame.id);
        else if (frame.t === 'heartbeat' && this.behaviour.answerHeartbeats) this.#send(connection, { t: 'heartbeat' });
        else if (frame.t === 'msg') {
            const reply = this.replyTo(client, frame);
            const subscribing = frame.event === SUBSCRIBE_EVENT;
            const deliver = () => {
                if (reply) this.#send(connection, reply);
                if (subscribing) {
                    connection.subscribed = true;
                    for (const message of client.pendingFrames()) this.#send(connection, message);
                }
            };
            if (this.behaviour.replyDelayMs > 0) setTimeout(deliver, this.behaviour.replyDelayMs);
            else deliver();
        }
    }

    #send(connection, frame) {
        if (this.behaviour.silent || connection.ws.readyState !== connection.ws.OPEN) return;
        connection.ws.send(JSON.stringify(frame));
    }

    #openConnections(client) {
        return [...this.#connections.values()].filter((c) => c.grant === client.grant && c.closedMs === null);
    }

    // ---- Controls ----

    // Queues a backend message for the client (of `grant`, else the one `spec.token` names) and sends it to
    // its subscribed WebSockets at once.
    queueEvent(spec, grant = undefined) {
        if (!isObject(spec)) throw new BadRequest('an event is an object');
        const allowed = ['event', 'data', 'id', 'traceId', 'spanId', 'times', 'token'];
        for (const key of Object.keys(spec)) {
            if (!allowed.includes(key)) throw new BadRequest(`unknown event key ${key}`);
        }
        if (typeof spec.event !== 'string') throw new BadRequest('event must be a string');
        if (spec.id !== undefined && typeof spec.id !== 'string') throw new BadRequest('id must be a string');
        checkInteger(spec.times, 'times', { min: 1, max: 10 });
        const client = grant !== undefined ? this.#client(grant) : this.#namedClient(spec.token);
        // Absent `data` stays absent; `traceId` and `spanId` are fresh unless given (null included).
        const message = { t: 'msg', id: spec.id ?? randomUUID(), event: spec.event };
        if ('data' in spec) message.data = spec.data;
        message.traceId = 'traceId' in spec ? spec.traceId : randomBytes(16).toString('hex');
        message.spanId = 'spanId' in spec ? spec.spanId : randomBytes(8).toString('hex');
        const times = spec.times ?? 1;
        client.outbox.push({ message, times });
        for (const connection of this.#openConnections(client).filter((c) => c.subscribed)) {
            for (let i = 0; i < times; i++) this.#send(connection, message);
        }
        client.wakeups.emit('change');
        return { id: message.id };
    }

    // Raw WebSocket messages to the client's open connections.
    sendRaw(spec) {
        if (!isObject(spec)) throw new BadRequest('the body must be a JSON object');
        if (spec.size !== undefined || spec.invalidUtf8 !== undefined) return this.#sendLarge(spec);
        const kinds = ['text', 'binary', 'ping', 'pong'].filter((key) => spec[key] !== undefined);
        if (kinds.length !== 1 || typeof spec[kinds[0]] !== 'string') {
            throw new BadRequest('give exactly one of text, binary (base64), ping, pong as a string');
        }
        const connections = this.#openConnections(this.#namedClient(spec.token));
        for (const { ws } of connections) {
            if (spec.text !== undefined) ws.send(spec.text);
            else if (spec.binary !== undefined) ws.send(Buffer.from(spec.binary, 'base64'), { binary: true });
            else if (spec.ping !== undefined) ws.ping(spec.ping);
            else ws.pong(spec.pong);
        }
        return { connections: connections.length };
    }

    // Frames the limits of a client see: a text of `size` bytes ("x" each) in `fragments` frames (default 1), or a
    // text frame whose payload is not UTF-8 (`invalidUtf8`).
    #sendLarge(spec) {
        checkInteger(spec.size, 'size', { min: 1 });
        checkInteger(spec.fragments, 'fragments', { min: 1 });
        const connections = this.#openConnections(this.#namedClient(spec.token));
        for (const { ws } of connections) {
            if (spec.invalidUtf8) {
                ws.send(Buffer.from([0x7b, 0xc3, 0x28, 0x7d]), { binary: false });
                continue;
            }
            const fragments = spec.fragments ?? 1;
            const piece = Math.ceil(spec.size / fragments);
            for (let sent = 0; sent < spec.size; sent += piece) {
                const length = Math.min(piece, spec.size - sent);
                ws.send(Buffer.alloc(length, 'x'), { binary: false, fin: sent + length >= spec.size });
            }
        }
        return { connections: connections.length };
    }

    // Ends the client's open connections: a Close frame (with `code` and `reason`, or without status), half a
    // frame and then the socket closed (`midFrame`), or the socket closed without a Close frame (`terminate`).
    // With `cut`, the Close frame (with `code` and `reason`) is followed by the socket closed at once, without
    // the TLS close_notify.
    closeConnections(spec) {
        if (!isObject(spec)) throw new BadRequest('the body must be a JSON object');
        checkInteger(spec.code, 'code', { min: 1000, max: 4999 });
        if (spec.reason !== undefined && (typeof spec.reason !== 'string' || spec.code === undefined)) {
            throw new BadRequest('reason must be a string and comes with a code');
        }
        const connections = this.#openConnections(this.#namedClient(spec.token));
        for (const { ws } of connections) {
            if (spec.midFrame) {
                // A text frame announcing 256 bytes of payload, of which only 3 follow.
                ws._socket.write(Buffer.from([0x81, 0x7e, 0x01, 0x00, 0x7b, 0x22, 0x74]));
                ws._socket.destroy();
            } else if (spec.cut) {
                const reason = Buffer.from(spec.reason ?? '');
                const frame = Buffer.concat([Buffer.from([0x88, 2 + reason.length, spec.code >> 8, spec.code & 0xff]), reason]);
                ws._socket.write(frame, () => ws._socket.destroy());
            } else if (spec.terminate) {
                ws.terminate();
            } else if (spec.code !== undefined) {
                ws.close(spec.code, spec.reason ?? '');
            } else {
                ws.close();
            }
        }
        return { connections: connections.length };
    }

    setBehaviour(changes) {
        if (!isObject(changes)) throw new BadRequest('the body must be a JSON object');
        checkBehaviour(changes);
        Object.assign(this.behaviour, structuredClone(changes));
        return this.behaviour;
    }

    connections() {
        return [...this.#connections.values()].map(({ id, grant, openedMs, subscribed, closedMs, close, masks }) =>
            ({ id, grant, openedMs, subscribed, closedMs, close, masks: masks.keys }));
    }

    outbox(token) {
        return { messages: this.#namedClient(token).outbox.map(({ message, times }) => ({ ...message, times })) };
    }

    reset() {
        for (const connection of this.#connections.values()) {
            clearInterval(connection.heartbeat);
            connection.ws.terminate();
        }
        this.#connections.clear();
        for (const socket of this.#held) socket.destroy();
        this.#held.clear();
        for (const client of this.#clients.values()) client.wakeups.emit('change');
        this.#clients.clear();
        this.#lastGrant = null;
        this.received.clear();
        this.behaviour = structuredClone(DEFAULT_BEHAVIOUR);
    }
}

// A filter of received records from a control query: `since`, `transport`, `kind`, `t`, `event`, `connection`.
export function receivedFilter(query) {
    const since = query.since === undefined ? 0 : Number(query.since);
    return (record) => record.seq > since
        && ['transport', 'kind', 't', 'event'].every((key) => query[key] === undefined || record[key] === query[key])
        && (query.connection === undefined || record.connection === Number(query.connection));
}
