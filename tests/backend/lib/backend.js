// Puts the backend together: the HTTPS server that the agent talks to (every request recorded, scripted
// answers first, then the protocol modules) and the plain-HTTP control server for tests.

import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { once } from 'node:events';
import { controlRouter } from './control.js';
import { BodyTooLarge, parseCookies, queryObject, readBody, Router, sendJson } from './http.js';
import { OAuth } from './oauth.js';
import { registerPages } from './pages.js';
import { RequestLog, bodyFields } from './recorder.js';
import { ScriptBook, play } from './scripts.js';

// Bodies of paths without a limit of their own.
const DEFAULT_MAX_BODY = 1024 * 1024;

// Reads the body within the route's limit and hands the request on, or answers the failure.
// `record(entry)` sees every request; `intercept(entry)` may answer it instead of the router.
async function dispatch(router, req, res, { record = () => {}, intercept = () => false, onError }) {
    let url;
    try {
        url = new URL(req.url, 'http://placeholder');
    } catch {
        sendJson(res, 400, { error: 'bad request target' });
        return;
    }
    const match = router.match(req.method, url.pathname);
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

// `options`: { clientId, tls (from makeTlsMaterial), config, standalone, log(line) }.
export async function startBackend(options) {
    const config = { ...options.config };
    let origin = null;
    const backend = {
        config,
        initialConfig: { ...options.config },
        log: new RequestLog(),
        scripts: new ScriptBook(),
        oauth: new OAuth({ clientId: options.clientId, config, origin: () => origin }),
    };

    const router = new Router();
    backend.oauth.register(router);
    registerPages(router, backend.oauth);

    const onError = (error) => options.log(`error: ${error.stack ?? error}`);
    const https = createHttpsServer({ key: options.tls.server.key, cert: options.tls.server.cert }, (req, res) => {
        if (options.standalone) {
            res.on('close', () => options.log(`${req.method} ${req.url.split('?')[0]} -> ${res.headersSent ? res.statusCode : 'no answer'}`));
        }
        dispatch(router, req, res, {
            onError,
            record: (entry) => backend.log.add(entry),
            intercept: (entry) => {
                const script = backend.scripts.take(req.method, entry.pathname);
                if (!script) return false;
                entry.scripted = script.id;
                play(script, req, res).catch(onError);
                return true;
            },
        }).catch(onError);
    });
    if (options.tls.other) {
        https.addContext(options.tls.other.name, { key: options.tls.other.key, cert: options.tls.other.cert });
    }
    https.on('tlsClientError', (error) => options.standalone && options.log(`TLS: ${error.message}`));

    const controlRoutes = controlRouter(backend);
    const control = createHttpServer((req, res) => dispatch(controlRoutes, req, res, { onError }).catch(onError));

    https.listen(0, '127.0.0.1');
    control.listen(0, '127.0.0.1');
    await Promise.all([once(https, 'listening'), once(control, 'listening')]);
    const port = https.address().port;
    origin = `https://localhost:${port}`;

    return {
        origin,
        port,
        controlUrl: `http://127.0.0.1:${control.address().port}`,
        async close() {
            backend.oauth.reset();
            for (const server of [https, control]) {
                server.close();
                server.closeAllConnections();
            }
        },
    };
}
