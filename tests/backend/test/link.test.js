// Checks the link side of the backend as the agent's documents describe it: the WebSocket at /ws with its
// frames, the HTTP fallback's poll and send, the per-client outbox with acknowledgements, and the controls
// that make the backend misbehave.

import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { connect as tcpConnect } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { waitFor } from './support.js';

const SERVER = join(dirname(fileURLToPath(import.meta.url)), '..', 'server.js');
const CLIENT_ID = '3f6c2a1e-8b4d-4e7a-9c15-0d2b6e8f4a71';
const TRACE = { traceId: '0af7651916cd43dd8448eb211c80319c', spanId: 'b7ad6b7169203331' };

let server;
let ca;

async function start() {
    const child = spawn(process.execPath, [SERVER, '--client-id', CLIENT_ID], { stdio: ['pipe', 'pipe', 'inherit'] });
    const [chunk] = await once(child.stdout, 'data');
    return { child, info: JSON.parse(chunk.toString()) };
}

async function control(method, path, body) {
    const res = await fetch(`${server.info.controlUrl}${path}`, {
        method, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = await res.json();
    assert.ok(res.ok, `${method} ${path}: ${res.status} ${JSON.stringify(value)}`);
    return value;
}

const issueToken = async () => (await control('POST', '/tokens', {})).accessToken;

function fallback(path, token, body, { contentType = 'application/json' } = {}) {
    return new Promise((resolve, reject) => {
        const text = typeof body === 'string' ? body : JSON.stringify(body);
        const headers = { host: `localhost:${server.info.port}`, 'content-type': contentType };
        if (token) headers.authorization = `Bearer ${token}`;
        const req = httpsRequest({
            host: '127.0.0.1', port: server.info.port, method: 'POST', path, servername: 'localhost', ca, agent: false, headers,
        }, (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => {
                const textBody = Buffer.concat(chunks).toString();
                resolve({ status: res.statusCode, json: () => JSON.parse(textBody) });
            });
        });
        req.on('error', reject);
        req.end(text);
    });
}

// A WebSocket to /ws; `messages` collects the backend's texts, `frames()` waits for the parsed ones.
function openSocket(token, headers = {}) {
    const ws = new WebSocket(`wss://localhost:${server.info.port}/ws`, {
        ca, headers: token ? { authorization: `Bearer ${token}`, ...headers } : headers,
        lookup: (host, options, callback) => callback(null, [{ address: '127.0.0.1', family: 4 }]),
    });
    const messages = [];
    ws.on('message', (data, isBinary) => messages.push(isBinary ? { binary: data } : data.toString()));
    ws.on('ping', (data) => messages.push({ ping: data.toString() }));
    ws.waitFor = (count) => waitFor(() => messages.length >= count && messages, `${count} messages`);
    ws.messages = messages;
    return ws;
}

// The status of a refused upgrade.
async function refused(ws) {
    ws.on('error', () => {});
    const [req, res] = await once(ws, 'unexpected-response');
    req.destroy();
    return res.statusCode;
}

async function opened(token) {
    const ws = openSocket(token);
    await once(ws, 'open');
    return ws;
}

const msg = (id, event, data = null) => JSON.stringify({ t: 'msg', id, event, data, ...TRACE });
const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

const received = async (query) => (await control('GET', `/link/received?${new URLSearchParams(query)}`)).received;

before(async () => {
    server = await start();
    ca = readFileSync(server.info.caCert);
});

after(async () => {
    server.child.stdin.end();
    await once(server.child, 'exit');
});

beforeEach(() => control('POST', '/reset'));

test('the upgrade needs a valid access token and is recorded like any request', async () => {
    const token = await issueToken();
    for (const bad of [undefined, 'nope']) assert.equal(await refused(openSocket(bad)), 401);
    const ws = await opened(token);
    ws.close();
    const { requests } = await control('GET', '/requests?path=/ws');
    assert.deepEqual(requests.map((r) => r.status), [401, 401, 101]);
    assert.equal(requests[2].headers.authorization, `Bearer ${token}`);
});

test('the masking key of each frame a client sends is kept with its connection', async () => {
    const token = await issueToken();
    const masks = ['01020304', 'a0b0c0d0', 'ffffffff', '00000000'];
    let next = 0;
    const ws = new WebSocket(`wss://localhost:${server.info.port}/ws`, {
        ca, headers: { authorization: `Bearer ${token}` },
        lookup: (host, options, callback) => callback(null, [{ address: '127.0.0.1', family: 4 }]),
        generateMask: (mask) => Buffer.from(masks[next++ % masks.length], 'hex').copy(mask),
    });
    await once(ws, 'open');
    // A short, a 16-bit and a 64-bit length, and an empty frame: each header's key, payloads skipped.
    for (const text of ['x', 'y'.repeat(300), 'z'.repeat(70_000), '']) ws.send(text);
    await waitFor(async () => (await received({ kind: 'invalid' })).length >= 4, 'the texts');
    const { connections } = await control('GET', '/link/connections');
    assert.deepEqual(connections.at(-1).masks, masks);
    ws.close();
});

test('scripts refuse or stall the upgrade', async () => {
    const token = await issueToken();
    await control('POST', '/scripts', [{ path: '/ws', status: 403, json: { error: 'forbidden' } }, { path: '/ws', status: 200 }]);
    for (const status of [403, 200]) assert.equal(await refused(openSocket(token)), status);
});

test('messages are replied to, the subscription with its identity; heartbeats are answered', async () => {
    const token = await issueToken();
    await control('POST', '/link/behaviour', { replyData: { 'computerApp.rpaExecutionCompleted': { ok: true } } });
    const ws = await opened(token);
    ws.send(msg(uuid(1), 'computerApp.subscribe', { OS: 'WINDOWS' }));
    ws.send(msg(uuid(2), 'computerApp.rpaExecutionCompleted'));
    ws.send(JSON.stringify({ t: 'heartbeat' }));
    const [subscribed, completed, heartbeat] = (await ws.waitFor(3)).map((text) => JSON.parse(text));
    assert.equal(subscribed.t, 'reply');
    assert.equal(subscribed.id, uuid(1));
    assert.equal(subscribed.data.computerId, 'computer-1');
    assert.deepEqual(completed, { t: 'reply', id: uuid(2), data: { ok: true } });
    assert.deepEqual(heartbeat, { t: 'heartbeat' });
    const frames = await received({ kind: 'frame', transport: 'ws' });
    assert.deepEqual(frames.map((r) => r.t), ['msg', 'msg', 'heartbeat']);
    assert.equal(frames[0].event, 'computerApp.subscribe');
    ws.close();
});

test('frames that are not as the agent writes them are recorded with their problem and not answered', async () => {
    const token = await issueToken();
    const ws = await opened(token);
    const cases = [
        ['not json', 'not JSON'],
        [JSON.stringify({ id: uuid(1), t: 'ack' }), 'members ["id","t"], expected ["t","id"]'],
        [JSON.stringify({ t: 'msg', id: 'ABC', event: 'e', data: null, ...TRACE }), 'id is not a lower-case UUID v4'],
        [JSON.stringify({ t: 'msg', id: uuid(1), event: 'e', data: null, traceId: 'x', spanId: TRACE.spanId }), 'traceId is not 32 lower-case hex digits'],
        [JSON.stringify({ t: 'Msg' }), 'unknown tag "Msg"'],
    ];
    for (const [text] of cases) ws.send(text);
    const invalid = await control('GET', `/link/received?kind=invalid&wait=5000&count=${cases.length}`);
    assert.deepEqual(invalid.received.map((r) => r.problem), cases.map(([, problem]) => problem));
    ws.send(JSON.stringify({ t: 'heartbeat' }));
    assert.deepEqual(await ws.waitFor(1), ['{"t":"heartbeat"}']);
    ws.close();
});

test('events go to subscribed sockets, stay until acknowledged and come again on the next subscription', async () => {
    const token = await issueToken();
    const early = await control('POST', '/link/events', { token, event: 'rpaIdle' });
    let ws = await opened(token);
    ws.send(msg(uuid(1), 'computerApp.subscribe'));
    const [reply, idle] = (await ws.waitFor(2)).map((text) => JSON.parse(text));
    assert.equal(reply.t, 'reply');
    assert.equal(idle.id, early.id);
    assert.equal(idle.event, 'rpaIdle');
    assert.match(idle.traceId, /^[0-9a-f]{32}$/);

    const twice = await control('POST', '/link/events', { event: 'rpaExec', id: 'exec-1', data: { executionId: 'e' }, traceId: null, times: 2 });
    assert.equal(twice.id, 'exec-1');
    const texts = await ws.waitFor(4);
    assert.equal(texts[2], texts[3]);
    assert.deepEqual(JSON.parse(texts[2]), { t: 'msg', id: 'exec-1', event: 'rpaExec', data: { executionId: 'e' }, traceId: null, spanId: JSON.parse(texts[2]).spanId });

    ws.send(JSON.stringify({ t: 'ack', id: early.id }));
    await waitFor(async () => (await control('GET', `/link/outbox?token=${token}`)).messages.length === 1, 'the ack');
    ws.close(); // Without a status code.
    const [close] = await control('GET', '/link/received?kind=close&wait=5000').then((r) => r.received);
    assert.equal(close.code, 1005);

    ws = await opened(token);
    ws.send(msg(uuid(2), 'computerApp.subscribe'));
    const again = (await ws.waitFor(3)).map((text) => JSON.parse(text));
    assert.deepEqual(again.slice(1).map((f) => f.id), ['exec-1', 'exec-1']);
    ws.close();
});

test('raw messages, pings and closes on request', async () => {
    const token = await issueToken();
    const ws = await opened(token);
    await control('POST', '/link/send', { text: '' });
    await control('POST', '/link/send', { binary: Buffer.from('bin').toString('base64') });
    await control('POST', '/link/send', { ping: 'p' });
    const got = await ws.waitFor(3);
    assert.equal(got[0], '');
    assert.equal(got[1].binary.toString(), 'bin');
    assert.deepEqual(got[2], { ping: 'p' });

    const closed = once(ws, 'close');
    assert.deepEqual(await control('POST', '/link/close', { code: 1000, reason: 'bye' }), { connections: 1 });
    const [code, reason] = await closed;
    assert.equal(code, 1000);
    assert.equal(reason.toString(), 'bye');

    const second = await opened(token);
    const failed = once(second, 'close');
    second.on('error', () => {});
    await control('POST', '/link/close', { midFrame: true });
    assert.equal((await failed)[0], 1006);

    const third = await opened(token);
    const noStatus = once(third, 'close');
    await control('POST', '/link/close', {});
    assert.equal((await noStatus)[0], 1005);
});

test('misbehaviour: silent sockets, late and lost replies, heartbeats of its own, silence after the accept', async () => {
    const token = await issueToken();
    await control('POST', '/link/behaviour', { silent: true });
    let ws = await opened(token);
    ws.send(msg(uuid(1), 'computerApp.subscribe'));
    await control('GET', '/link/received?kind=frame&wait=5000');
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(ws.messages, []);
    ws.close();

    await control('POST', '/link/behaviour', { silent: false, dropReplies: 1, replyDelayMs: 300, heartbeatMs: 50 });
    ws = await opened(token);
    const sent = Date.now();
    ws.send(msg(uuid(2), 'a'));
    ws.send(msg(uuid(3), 'b'));
    await waitFor(() => ws.messages.some((text) => text.includes('reply')), 'a reply');
    assert.ok(Date.now() - sent >= 290);
    const replies = ws.messages.map((text) => JSON.parse(text)).filter((f) => f.t === 'reply');
    assert.deepEqual(replies.map((f) => f.id), [uuid(3)]);
    assert.ok(ws.messages.some((text) => text === '{"t":"heartbeat"}'));
    ws.close();

    await control('POST', '/link/behaviour', { silentAfterAccept: true });
    const socket = tcpConnect(server.info.port, '127.0.0.1');
    await once(socket, 'connect');
    socket.write('\x16\x03\x01'); // The start of a ClientHello: a TLS server would answer or close.
    const answered = await Promise.race([once(socket, 'data').then(() => true), new Promise((r) => setTimeout(() => r(false), 300))]);
    assert.equal(answered, false);
    const closed = once(socket, 'close');
    await control('POST', '/reset');
    await closed;
});

test('fallback: strict bodies and tokens, polls that hold until there is something, sends answered with replies', async () => {
    const token = await issueToken();
    assert.equal((await fallback('/api/v1/ws/poll', undefined, { ackIds: [] })).status, 401);
    assert.equal((await fallback('/api/v1/ws/poll', token, { ackIds: [1] })).status, 400);
    assert.equal((await fallback('/api/v1/ws/send', token, { ackIds: [], messages: [] })).status, 400);
    assert.equal((await fallback('/api/v1/ws/poll', token, { ackIds: [] }, { contentType: 'text/plain' })).status, 400);
    assert.deepEqual((await received({ kind: 'invalid' })).map((r) => r.problem), [
        'ackIds is not an array of strings',
        'members ["ackIds","messages"], expected ["messages","ackIds"]',
        'the content type is not application/json',
    ]);

    await control('POST', '/link/behaviour', { pollHoldMs: 5000 });
    const event = await control('POST', '/link/events', { token, event: 'update', data: null });
    // Not subscribed yet: the poll holds, and the subscription sent meanwhile lets it answer the event.
    const polled = fallback('/api/v1/ws/poll', token, { ackIds: [] });
    await new Promise((resolve) => setTimeout(resolve, 100));
    const message = { id: uuid(7), event: 'computerApp.subscribe', data: {}, ...TRACE };
    const sent = await fallback('/api/v1/ws/send', token, { messages: [message], ackIds: ['x'] });
    assert.equal(sent.status, 200);
    assert.deepEqual(sent.json().frames.map((f) => [f.t, f.id]), [['reply', uuid(7)]]);
    const first = await polled;
    assert.deepEqual(first.json().frames.map((f) => f.id), [event.id]);

    // Unacknowledged: answered again; acknowledged: gone, and an empty poll ends after its hold.
    assert.deepEqual((await fallback('/api/v1/ws/poll', token, { ackIds: [] })).json().frames.map((f) => f.id), [event.id]);
    await control('POST', '/link/behaviour', { pollHoldMs: 100 });
    assert.deepEqual((await fallback('/api/v1/ws/poll', token, { ackIds: [event.id] })).json(), { frames: [] });
    const acks = await received({ t: 'ack', transport: 'poll' });
    assert.deepEqual(acks.map((r) => r.frame.id), [event.id]);
    assert.deepEqual((await received({ t: 'msg' })).map((r) => [r.transport, r.event]), [['send', 'computerApp.subscribe']]);
});
