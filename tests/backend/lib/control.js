// The control interface for tests: plain HTTP on 127.0.0.1, JSON in and out. It scripts answers, reads
// back the request log, drives device codes and tokens, changes the configuration, and resets it all.

import { NotFound } from './oauth.js';
import { receivedFilter } from './link.js';
import { requestFilter } from './recorder.js';
import { uploadFilter } from './uploads.js';
import { searchFilter } from './vision.js';
import { BadRequest, checkInteger, Router, sendJson } from './http.js';

const MAX_WAIT_MS = 60_000;

const CONFIG_CHECKS = {
    deviceCodeExpiresIn: (v) => checkInteger(v, 'deviceCodeExpiresIn'),
    tokenExpiresIn: (v) => checkInteger(v, 'tokenExpiresIn', { min: -Number.MAX_SAFE_INTEGER }),
    refreshTokenExpiresIn: (v) => v === null || checkInteger(v, 'refreshTokenExpiresIn (or null)'),
    autoApproveMs: (v) => v === null || checkInteger(v, 'autoApproveMs (or null)'),
};

function parseJson(body) {
    if (body.length === 0) return {};
    try {
        return JSON.parse(body.toString('utf8'));
    } catch {
        throw new BadRequest('the body is not JSON');
    }
}

function asObject(value) {
    if (typeof value !== 'object' || value === null || Array.isArray(value)) {
        throw new BadRequest('the body must be a JSON object');
    }
    return value;
}

// The records of `log` that pass `filter`; with `wait=MS` in the query, once `count` (default 1) of them are there
// or when the wait is over.
async function listed(log, filter, query) {
    const wait = query.has('wait') ? Number(query.get('wait')) : 0;
    const count = query.has('count') ? Number(query.get('count')) : 1;
    checkInteger(wait, 'wait', { max: MAX_WAIT_MS });
    checkInteger(count, 'count', { min: 1 });
    return wait > 0 ? log.waitFor(filter, count, wait) : log.list(filter);
}

// `backend` gives { log, scripts, oauth, link, config, initialConfig }.
export function controlRouter(backend) {
    const { log, scripts, oauth, link, config } = backend;
    const router = new Router();
    const json = (handler) => async ({ res, url, body, params }) => {
        try {
            const [status, value] = await handler(parseJson(body), url.searchParams, params);
            sendJson(res, status, value);
        } catch (error) {
            if (error instanceof BadRequest) sendJson(res, 400, { error: error.message });
            else if (error instanceof NotFound) sendJson(res, 404, { error: error.message });
            else throw error;
        }
    };
    const settle = (outcome) => json((selection) => [200, oauth.settle(asObject(selection), outcome)]);

    router.add('POST', '/reset', json(() => {
        scripts.clear();
        log.clear();
        oauth.reset();
        backend.link.reset();
        backend.executions.reset();
        backend.uploads.reset();
        backend.vision.reset();
        backend.credentials.reset();
        backend.cloud.reset();
        Object.assign(config, backend.initialConfig);
        return [200, {}];
    }));

    router.add('POST', '/scripts', json((body) => [200, { ids: scripts.add(Array.isArray(body) ? body : [body]) }]));
    router.add('GET', '/scripts', json(() => [200, { scripts: scripts.list() }]));
    router.add('DELETE', '/scripts', json(() => {
        scripts.clear();
        return [200, {}];
    }));

    router.add('GET', '/requests', json(async (_, query) => {
        const filter = requestFilter(Object.fromEntries(query));
        const wait = query.has('wait') ? Number(query.get('wait')) : 0;
        const count = query.has('count') ? Number(query.get('count')) : 1;
        if (query.has('since')) checkInteger(Number(query.get('since')), 'since');
        checkInteger(wait, 'wait', { max: MAX_WAIT_MS });
        checkInteger(count, 'count', { min: 1 });
        const requests = wait > 0 ? await log.waitFor(filter, count, wait) : log.list(filter);
        return [200, { requests }];
    }));
    router.add('DELETE', '/requests', json(() => {
        log.clear();
        return [200, {}];
    }));

    router.add('GET', '/device-codes', json(() => [200, { deviceCodes: oauth.deviceCodes() }]));
    router.add('POST', '/device-codes/approve', settle('approved'));
    router.add('POST', '/device-codes/deny', settle('denied'));
    router.add('POST', '/device-codes/expire', settle('expired'));

    router.add('GET', '/tokens', json(() => [200, { tokens: oauth.tokens() }]));
    router.add('POST', '/tokens', json((spec) => [200, oauth.issue(asObject(spec))]));
    router.add('POST', '/tokens/next', json((body) => [200, { queued: oauth.queueNext(Array.isArray(body) ? body : [body]) }]));
    router.add('POST', '/tokens/invalidate', json((body) => {
        const { token } = asObject(body);
        if (typeof token !== 'string') throw new BadRequest('token must be a string');
        oauth.invalidate(token);
        return [200, {}];
    }));

    router.add('POST', '/link/events', json((body) => [200, link.queueEvent(body)]));
    router.add('GET', '/link/outbox', json((_, query) => [200, link.outbox(query.get('token') ?? undefined)]));
    router.add('POST', '/link/send', json((body) => [200, link.sendRaw(body)]));
    router.add('POST', '/link/close', json((body) => [200, link.closeConnections(body)]));
    router.add('GET', '/link/connections', json(() => [200, { connections: link.connections() }]));
    router.add('GET', '/link/behaviour', json(() => [200, link.behaviour]));
    router.add('POST', '/link/behaviour', json((body) => [200, link.setBehaviour(body)]));
    router.add('GET', '/link/received', json(async (_, query) => {
        const filter = receivedFilter(Object.fromEntries(query));
        const wait = query.has('wait') ? Number(query.get('wait')) : 0;
        const count = query.has('count') ? Number(query.get('count')) : 1;
        checkInteger(wait, 'wait', { max: MAX_WAIT_MS });
        checkInteger(count, 'count', { min: 1 });
        const received = wait > 0 ? await link.received.waitFor(filter, count, wait) : link.received.list(filter);
        return [200, { received }];
    }));

    router.add('POST', '/executions', json((body) => [200, backend.executions.send(body)]));
    router.add('GET', '/executions/:id/completion', json(async (_, query, params) => {
        const wait = query.has('wait') ? Number(query.get('wait')) : 0;
        checkInteger(wait, 'wait', { max: MAX_WAIT_MS });
        const completion = await backend.executions.waitForCompletion(params.id, wait);
        if (!completion) throw new NotFound(`no completion of execution ${params.id}`);
        return [200, completion];
    }));

    router.add('GET', '/uploads', json(async (_, query) => [200, {
        uploads: await listed(backend.uploads.received, uploadFilter(Object.fromEntries(query)), query),
    }]));

    router.add('POST', '/vision/answers', json((body) => [200, { added: backend.vision.addAnswers(Array.isArray(body) ? body : [body]) }]));
    router.add('GET', '/vision/searches', json(async (_, query) => [200, {
        searches: await listed(backend.vision.searches, searchFilter(Object.fromEntries(query)), query),
    }]));

    // A proxy configuration (PAC) script for the agent's automatic proxy configuration: POST {"script": "..."}
    // puts it up, GET serves it as a PAC file (404 while there is none).
    router.add('POST', '/proxy.pac', json((body) => {
        const { script } = asObject(body);
        if (typeof script !== 'string') throw new BadRequest('script must be a string');
        backend.pacScript = script;
        return [200, {}];
    }));
    router.add('GET', '/proxy.pac', async ({ res }) => {
        if (backend.pacScript === undefined) return sendJson(res, 404, { error: 'no PAC script' });
        res.writeHead(200, { 'content-type': 'application/x-ns-proxy-autoconfig' });
        res.end(backend.pacScript);
    });

    router.add('GET', '/credentials', json(() => [200, backend.credentials.list()]));
    router.add('POST', '/credentials', json((body) => {
        try {
            return [200, backend.credentials.configure(asObject(body))];
        } catch (error) {
            if (error instanceof TypeError) throw new BadRequest(error.message);
            throw error;
        }
    }));

    router.add('GET', '/logs', json(async (_, query) => {
        const after = query.has('since') ? Number(query.get('since')) : 0;
        checkInteger(after, 'since');
        return [200, { batches: await listed(backend.uploads.logs, (record) => record.seq > after, query) }];
    }));

    router.add('GET', '/cloud', json(() => [200, backend.cloud.state()]));

    router.add('GET', '/config', json(() => [200, config]));
    router.add('POST', '/config', json((body) => {
        const changes = asObject(body);
        for (const [key, value] of Object.entries(changes)) {
            if (!CONFIG_CHECKS[key]) throw new BadRequest(`unknown config key ${key}`);
            CONFIG_CHECKS[key](value);
        }
        Object.assign(config, changes);
        return [200, config];
    }));

    return router;
}
