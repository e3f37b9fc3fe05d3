// Puts the backend together: the HTTPS server that the agent talks to (every request recorded, scripted
// answers first, then the protocol modules), its WebSocket upgrades, and the plain-HTTP control server for
// tests. The HTTPS server gets its connections from a plain TCP listener, so that a test can have accepted
// connections left unanswered (not even the TLS handshake).

import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { createServer as createTcpServer } from 'node:net';
import { once } from 'node:events';
import { controlRouter } from './control.js';
import { DEMO_EXECUTION, Executions } from './executions.js';
import { registerFallback } from './fallback.js';
import { BodyTooLarge, parseCookies, queryObject, readBody, Router, sendJson } from './http.js';
import { Link, SUBSCRIBE_EVENT } from './link.js';
import { OAuth } from './oauth.js';
import { registerPages } from './pages.js';
import { RequestLog, bodyFields } from './recorder.js';
import { ScriptBook, play } from './scripts.js';
import { Uploads } from './uploads.js';
import { Vision } from './vision.js';
import { Credentials } from './credentials.js';
import { Cloud } from './cloud.js';
import { webSocketEndpoint } from './websocket.js';

// Bodies of paths without a limit of their own.
const DEFAULT_MAX_BODY = 1024 * 1024;

// Reads the body within the route's limit and hands the request on, or answers the failure.
// `record(entry)` sees every request; `intercept(entry)` may answer it instead of the router.
async function dispatch(router, req, res, { record = () => {}, intercept = () => false, onError }) {
    const entry = newEntry(req, res);
    if (!entry) return;
    const url = entry.url;
    delete entry.url;
    const match = router.match(req.method, url.pathname);
    let body;
    try {
        body = await readBody(req, match?.route?.maxBody ?? DEFAULT_MAX_BODY);
    } catch (error) {
        record(Object.assign(entry, { bodySize: 0, bodyTooLarge: error instanceof BodyTooLarge }));
        if (error instanceof BodyTooLarge) sendJson(res, 413, { error: error.message }, { connection: 'close' });
        else req.socket.destroy();
        return;
    }
    record(Object.assign(entry, bodyFields(body)));
    if (intercept(entry)) return;
    try {
        if (!match) sendJson(res, 404, { error: 'not_found' });
        else if (match.allow) sendJson(res, 405, { error: 'method_not_allowed' }, { allow: match.allow.join(', ') });
        else await match.route.handler({ req, res, url, body, params: match.params, entry });
    } catch (error) {
        onError(error);
        if (!res.headersSent) sendJson(res, 500, { error: 'internal_error' });
        else res.destroy();
    }
}

// The request record (without `seq`; `url` is the parsed target, for the caller to take out), or null after
// answering 400 to a target that isn't a URL path.
function newEntry(req, res) {
    let url;
    try {
        url = new URL(req.url, 'http://placeholder');
    } catch {
        sendJson(res, 400, { error: 'bad request target' });
        return null;
    }
    const entry = {
        seq: null,
        timeMs: Date.now(),
        method: req.method,
        path: req.url,
        pathname: url.pathname,
        query: queryObject(url.searchParams),
        headers: req.headers,
        cookies: parseCookies(req.headers.cookie),
        servername: req.socket.servername || null,
        status: null,
    };
    // The status as sent, even when the body is then cut short (every answer goes through writeHead).
    const writeHead = res.writeHead;
    res.writeHead = function (status, ...rest) {
        entry.status = status;
        return writeHead.call(this, status, ...rest);
    };
    return Object.assign(entry, { url });
}

// Sends the sample execution to the first client that subscribes and logs the completion it gets back.
function runDemoExecution(backend, log) {
    const onMessage = (grant, message) => {
        if (message.event !== SUBSCRIBE_EVENT) return;
        backend.link.messages.off('msg', onMessage);
        // After the subscription's reply, which the link sends once this record is made.
        setImmediate(async () => {
            const { executionId } = backend.executions.send(DEMO_EXECUTION, grant);
            log(`demo execution ${executionId} sent`);
            const completion = await backend.executions.waitForCompletion(executionId, 10 * 60_000);
            log(completion ? `demo execution completed: ${JSON.stringify(completion.data)}` : 'demo execution: no completion within 10 minutes');
        });
    };
    backend.link.messages.on('msg', onMessage);
}

// `options`: { clientId, tls (from makeTlsMaterial), signingKeys (from makeSigningKeys), config, standalone,
// demoExecution, saveDir (where uploads are also written, or none), log(line), port and metadataPort (0 or none: one the system chooses), savedTokens (an earlier run's, to know
// again), saveTokens(state) (told the tokens after each change) }.
export async function startBackend(options) {
    const config = { ...options.config };
    let origin = null;
    const backend = {
        config,
        initialConfig: { ...options.config },
        log: new RequestLog(),
        scripts: new ScriptBook(),
    };
    // The tokens of a backend that closes stay saved as they were, for the next start.
    let saving = true;
    backend.oauth = new OAuth({
        clientId: options.clientId, config, origin: () => origin,
        onTokensChanged: () => saving && options.saveTokens?.(backend.oauth.savedTokens()),
    });
    if (options.savedTokens) backend.oauth.restoreTokens(options.savedTokens);
    backend.link = new Link({ oauth: backend.oauth });
    backend.executions = new Executions({ link: backend.link, keys: options.signingKeys });
    backend.uploads = new Uploads({ oauth: backend.oauth, saveDir: options.saveDir });
    backend.vision = new Vision({ oauth: backend.oauth });
    backend.credentials = new Credentials({ oauth: backend.oauth });
    backend.cloud = new Cloud({ oauth: backend.oauth });
    if (options.demoExecution) runDemoExecution(backend, options.log);

    const router = new Router();
    backend.oauth.register(router);
    registerPages(router, backend.oauth);
    registerFallback(router, backend.link);
    backend.uploads.register(router);
    backend.vision.register(router);
    backend.credentials.register(router);
    backend.cloud.register(router);
    // The update check: the real endpoint answers 204 when there is no release; a test scripts a release.
    router.add('GET', '/api/v1/public/computerapp/update/:target/:arch/:version', ({ res }) => {
        res.writeHead(204);
        res.end();
    });

    const onError = (error) => options.log(`error: ${error.stack ?? error}`);
    const record = (entry) => backend.log.add(entry);
    const intercept = (entry, req, res) => {
        const script = backend.scripts.take(req.method, entry.pathname);
        if (!script) return false;
        entry.scripted = script.id;
        play(script, req, res).catch(onError);
        return true;
    };
    const https = createHttpsServer({ key: options.tls.server.key, cert: options.tls.server.cert }, (req, res) => {
        if (options.standalone) {
            res.on('close', () => options.log(`${req.method} ${req.url.split('?')[0]} -> ${res.headersSent ? res.statusCode : 'no answer'}`));
        }
        dispatch(router, req, res, { onError, record, intercept: (entry) => intercept(entry, req, res) }).catch(onError);
    });
    if (options.tls.other) {
        https.addContext(options.tls.other.name, { key: options.tls.other.key, cert: options.tls.other.cert });
    }
    https.on('tlsClientError', (error) => options.standalone && options.log(`TLS: ${error.message}`));
    const upgrade = webSocketEndpoint({
        link: backend.link,
        newEntry: (req, res) => {
            const entry = newEntry(req, res);
            if (entry) delete entry.url;
            return entry;
        },
        record,
        intercept,
    });
    https.on('upgrade', (req, socket, head) => {
        try {
            upgrade(req, socket, head);
        } catch (error) {
            onError(error);
            socket.destroy();
        }
    });

    // Accepted connections go to the HTTPS server, unless the backend is to stay silent after the accept.
    const tcp = createTcpServer((socket) => {
        // Only a proxy that leaves from this address reaches the backend (--only-from).
        if (options.onlyFrom && socket.remoteAddress !== options.onlyFrom) return socket.destroy();
        if (!backend.link.holdIfSilent(socket)) https.emit('connection', socket);
    });

    const controlRoutes = controlRouter(backend);
    const control = createHttpServer((req, res) => dispatch(controlRoutes, req, res, { onError }).catch(onError));

    const metadata = await backend.cloud.listen(options.metadataPort ?? 0);
    tcp.listen(options.port ?? 0, '127.0.0.1');
    control.listen(0, '127.0.0.1');
    await Promise.all([once(tcp, 'listening'), once(control, 'listening')]);
    const port = tcp.address().port;
    origin = `https://localhost:${port}`;

    return {
        origin,
        port,
        controlUrl: `http://127.0.0.1:${control.address().port}`,
        metadataUrl: metadata.url,
        metadataPort: metadata.port,
        async close() {
            saving = false;
            backend.oauth.reset();
            backend.link.reset();
            tcp.close();
            for (const server of [https, control, metadata.server]) {
                server.close();
                server.closeAllConnections();
            }
        },
    };
}
