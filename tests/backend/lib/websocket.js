// The WebSocket endpoint "/ws": an HTTP/1.1 upgrade over the backend's HTTPS server, allowed only with a
// valid access token ("Authorization: Bearer …", 401 otherwise). Upgrade requests are recorded in the
// request log and scripts answer them first, like every other request, so a test can refuse the upgrade
// with any status, delay it or drop the connection. The open socket belongs to the link (link.js).

import { ServerResponse } from 'node:http';
import { WebSocketServer } from 'ws';
import { sendJson } from './http.js';

// The agent's limits: messages up to 64 MiB.
const MAX_PAYLOAD = 64 * 1024 * 1024;

// `newEntry(req)` makes the request record (with `status` kept up to date through `res`); `record(entry)`
// logs it; `intercept(entry, req, res)` answers from a script when one matches.
export function webSocketEndpoint({ link, newEntry, record, intercept }) {
    const server = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: MAX_PAYLOAD, clientTracking: false });

    return (req, socket, head) => {
        socket.on('error', () => {});
        const res = new ServerResponse(req);
        res.assignSocket(socket);
        res.on('finish', () => socket.end());
        const entry = newEntry(req, res);
        if (!entry) return;
        record(Object.assign(entry, { body: '', bodySize: 0 }));
        if (intercept(entry, req, res)) return;
        if (entry.pathname !== '/ws') {
            sendJson(res, 404, { error: 'not_found' });
            return;
        }
        const client = link.clientOfRequest(req);
        if (!client) {
            sendJson(res, 401, { error: 'unauthorized' }, { 'www-authenticate': 'Bearer' });
            return;
        }
        res.detachSocket(socket);
        server.handleUpgrade(req, socket, head, (ws) => {
            entry.status = 101;
            link.open(ws, client);
        });
    };
}
