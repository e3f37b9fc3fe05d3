// The HTTP fallback of the link: POST /api/v1/ws/poll with {"ackIds":[…]} and POST /api/v1/ws/send with
// {"messages":[…],"ackIds":[…]}, both with a valid access token (401 otherwise) and answered with
// {"frames":[…]}. A poll answers the client's unacknowledged messages once it has subscribed, and holds
// (up to `pollHoldMs`) while there are none; a send answers the replies to its messages. Scripts answer
// first, so odd statuses, delays and bodies come from them.

import { bodyProblem } from './link.js';
import { sendJson } from './http.js';

const MAX_BODY = 64 * 1024 * 1024;

// The parsed body, or null after answering 400 (the problem is recorded).
function readFallbackBody(link, client, transport, req, res, body, keys) {
    const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
    let value;
    let problem = type === 'application/json' ? null : 'the content type is not application/json';
    if (!problem) {
        try {
            value = JSON.parse(body.toString('utf8'));
        } catch {
            problem = 'the body is not JSON';
        }
    }
    problem ??= bodyProblem(value, keys);
    if (problem) {
        link.record({ transport, grant: client.grant, kind: 'invalid', text: body.toString('utf8'), problem });
        sendJson(res, 400, { error: problem });
        return null;
    }
    for (const id of value.ackIds) {
        link.record({ transport, grant: client.grant, kind: 'frame', t: 'ack', event: null, frame: { t: 'ack', id } });
        client.acknowledge(id);
    }
    return value;
}

function unauthorized(res) {
    sendJson(res, 401, { error: 'unauthorized' }, { 'www-authenticate': 'Bearer' });
}

// Resolves once the client may have frames to answer, the hold is over or the request went away.
function hold(client, res, ms) {
    return new Promise((resolve) => {
        const done = () => {
            clearTimeout(timer);
            client.wakeups.off('change', done);
            res.off('close', done);
            resolve();
        };
        const timer = setTimeout(done, ms);
        client.wakeups.on('change', done);
        res.on('close', done);
    });
}

export function registerFallback(router, link) {
    router.add('POST', '/api/v1/ws/poll', async ({ req, res, body }) => {
        const client = link.clientOfRequest(req);
        if (!client) return unauthorized(res);
        if (!readFallbackBody(link, client, 'poll', req, res, body, ['ackIds'])) return;
        const deadline = Date.now() + link.behaviour.pollHoldMs;
        let frames = client.subscribed ? client.pendingFrames() : [];
        while (frames.length === 0 && Date.now() < deadline && !res.destroyed) {
            await hold(client, res, deadline - Date.now());
            frames = client.subscribed ? client.pendingFrames() : [];
        }
        if (!res.destroyed) sendJson(res, 200, { frames });
    }, { maxBody: MAX_BODY });

    router.add('POST', '/api/v1/ws/send', async ({ req, res, body }) => {
        const client = link.clientOfRequest(req);
        if (!client) return unauthorized(res);
        const value = readFallbackBody(link, client, 'send', req, res, body, ['messages', 'ackIds']);
        if (!value) return;
        const frames = [];
        for (const message of value.messages) {
            const frame = { t: 'msg', ...message };
            link.record({ transport: 'send', grant: client.grant, kind: 'frame', t: 'msg', event: message.event, frame });
            const reply = link.replyTo(client, message);
            if (reply) frames.push(reply);
        }
        if (frames.length && link.behaviour.replyDelayMs > 0) {
            await new Promise((resolve) => setTimeout(resolve, link.behaviour.replyDelayMs));
        }
        if (!res.destroyed) sendJson(res, 200, { frames });
    }, { maxBody: MAX_BODY });
}
