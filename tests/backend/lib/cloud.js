// The cloud computer's sign-in: a stand-in for the cloud provider's instance-metadata service, and the backend's
// endpoint that trades the instance identity document and its signature for an access token.
//
// Metadata stand-in (plain HTTP on 127.0.0.1, a port of its own: the start line's `metadataUrl`):
//   PUT /latest/api/token with X-aws-ec2-metadata-token-ttl-seconds (1 to 21600)
//       200 a fresh session token (text) | 400 without a valid ttl header
//   GET /latest/dynamic/instance-identity/document   with X-aws-ec2-metadata-token
//   GET /latest/dynamic/instance-identity/signature  with X-aws-ec2-metadata-token
//       200 the document (pretty-printed JSON text) or its signature (Base64 Ed25519 over the document's bytes)
//       | 401 without a session token that this stand-in gave out
// Backend (HTTPS): POST /api/v1/computerapp/cloud/token (application/json) {"document","signature"}, no login
//       200 {"accessToken","expiresIn"}: a token valid on the link, for the configured lifetime
//       | 400 a body without both texts | 403 a signature that isn't the provider's over exactly that document
// Control: GET /cloud gives {document, signature, metadataRequests: [{method, path, headers}], issued:
// [{accessToken, expiresIn}]}; POST /reset forgets the requests, the session tokens and what was issued.

import { generateKeyPairSync, randomBytes, sign, verify } from 'node:crypto';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { sendJson } from './http.js';

const MAX_TTL_SECONDS = 21600;
const MAX_BODY = 64 * 1024;

function sendText(res, status, text) {
    const body = Buffer.from(text);
    res.writeHead(status, { 'content-type': 'text/plain', 'content-length': body.length });
    res.end(body);
}

export class Cloud {
    metadataRequests = [];
    issued = [];
    #sessions = new Set();
    #keys = generateKeyPairSync('ed25519');

    constructor({ oauth }) {
        this.oauth = oauth;
        const instanceId = `i-${randomBytes(8).toString('hex').slice(0, 17)}`;
        this.document = `${JSON.stringify({
            accountId: '123456789012',
            architecture: 'x86_64',
            availabilityZone: 'eu-west-1a',
            imageId: 'ami-0abcdef1234567890',
            instanceId,
            instanceType: 't3.large',
            pendingTime: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
            privateIp: '10.0.0.12',
            region: 'eu-west-1',
            version: '2017-09-30',
        }, null, 2)}\n`;
        this.signature = sign(null, Buffer.from(this.document), this.#keys.privateKey).toString('base64');
    }

    reset() {
        this.metadataRequests = [];
        this.issued = [];
        this.#sessions.clear();
    }

    state() {
        return {
            document: this.document, signature: this.signature,
            metadataRequests: this.metadataRequests, issued: this.issued,
        };
    }

    #signedByProvider(document, signature) {
        try {
            return verify(null, Buffer.from(document), this.#keys.publicKey, Buffer.from(signature, 'base64'));
        } catch {
            return false;
        }
    }

    register(router) {
        router.add('POST', '/api/v1/computerapp/cloud/token', ({ res, req, body }) => {
            let fields;
            try {
                fields = JSON.parse(body.toString('utf8'));
            } catch {
                return sendJson(res, 400, { error: 'the body is not JSON' });
            }
            if (!(req.headers['content-type'] ?? '').startsWith('application/json')
                || typeof fields?.document !== 'string' || typeof fields?.signature !== 'string') {
                return sendJson(res, 400, { error: 'a JSON body with the texts document and signature' });
            }
            if (!this.#signedByProvider(fields.document, fields.signature)) {
                return sendJson(res, 403, { error: 'the signature does not match the document' });
            }
            const { accessToken, expiresIn } = this.oauth.issue({});
            this.issued.push({ accessToken, expiresIn });
            return sendJson(res, 200, { accessToken, expiresIn });
        }, { maxBody: MAX_BODY });
    }

    #metadata(req, res) {
        this.metadataRequests.push({ method: req.method, path: req.url, headers: req.headers });
        const path = req.url.split('?')[0];
        if (path === '/latest/api/token') {
            if (req.method !== 'PUT') return sendText(res, 405, 'method not allowed');
            const ttl = req.headers['x-aws-ec2-metadata-token-ttl-seconds'];
            if (!/^\d+$/.test(ttl ?? '') || Number(ttl) < 1 || Number(ttl) > MAX_TTL_SECONDS) {
                return sendText(res, 400, 'missing or invalid ttl');
            }
            const session = randomBytes(24).toString('base64url');
            this.#sessions.add(session);
            return sendText(res, 200, session);
        }
        const texts = {
            '/latest/dynamic/instance-identity/document': this.document,
            '/latest/dynamic/instance-identity/signature': this.signature,
        };
        if (!Object.hasOwn(texts, path)) return sendText(res, 404, 'not found');
        if (req.method !== 'GET') return sendText(res, 405, 'method not allowed');
        if (!this.#sessions.has(req.headers['x-aws-ec2-metadata-token'])) return sendText(res, 401, 'unauthorized');
        return sendText(res, 200, texts[path]);
    }

    // Starts the metadata stand-in on `port` (0: one the system chooses), or on any port when another program took
    // that one while the backend was down; gives the server (to close), its port and its origin.
    async listen(port = 0) {
        const server = createServer((req, res) => {
            req.resume();
            req.on('end', () => this.#metadata(req, res));
        });
        try {
            server.listen(port, '127.0.0.1');
            await once(server, 'listening');
        } catch (error) {
            if (port === 0 || error.code !== 'EADDRINUSE') throw error;
            server.listen(0, '127.0.0.1');
            await once(server, 'listening');
        }
        return { server, port: server.address().port, url: `http://127.0.0.1:${server.address().port}` };
    }
}
