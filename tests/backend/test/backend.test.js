// Checks that the test backend speaks the protocol as written: it runs server.js as a child process and
// talks to it over HTTPS with its own certificate authority, and to its control interface over HTTP.

import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, isAbsolute, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor } from './support.js';

const SERVER = join(dirname(fileURLToPath(import.meta.url)), '..', 'server.js');
const CLIENT_ID = '3f6c2a1e-8b4d-4e7a-9c15-0d2b6e8f4a71';
const BASIC = `Basic ${Buffer.from(`${CLIENT_ID}:`).toString('base64')}`;
const DEVICE_GRANT = 'urn:ietf:params:oauth:grant-type:device_code';

function start(args, { stdin = 'pipe' } = {}) {
    const child = spawn(process.execPath, [SERVER, '--client-id', CLIENT_ID, ...args], { stdio: [stdin, 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, stderr })));
    const line = new Promise((resolve, reject) => {
        let out = '';
        child.stdout.on('data', (chunk) => {
            out += chunk;
            if (out.includes('\n')) resolve(out);
        });
        exited.then(() => reject(new Error(`backend exited before its startup line: ${stderr}`)));
        setTimeout(() => reject(new Error('no startup line within 20 s')), 20_000).unref();
    });
    return line.then((text) => {
        assert.equal(text.indexOf('\n'), text.length - 1, 'exactly one line on stdout');
        const info = JSON.parse(text);
        return { child, exited, info, ca: readFileSync(info.caCert) };
    });
}

// One HTTPS request to the backend at 127.0.0.1, verified against the run's CA for `servername`.
function request(server, method, path, { headers = {}, body, servername = 'localhost' } = {}) {
    return new Promise((resolve, reject) => {
        const req = httpsRequest({
            host: '127.0.0.1', port: server.info.port, method, path, servername, ca: server.ca, agent: false,
            headers: { host: `${servername}:${server.info.port}`, ...headers },
        }, (res) => {
            const peer = res.socket.getPeerCertificate();
            const chunks = [];
            res.on('data', (chunk) => chunks.push(chunk));
            res.on('error', reject);
            res.on('aborted', () => reject(new Error('aborted')));
            res.on('end', () => {
                const text = Buffer.concat(chunks).toString('utf8');
                resolve({ status: res.statusCode, headers: res.headers, text, peer, json: () => JSON.parse(text) });
            });
        });
        req.on('error', reject);
        req.end(body);
    });
}

const post = (server, path, value, headers = {}) => request(server, 'POST', path, {
    headers: { authorization: BASIC, 'content-type': 'application/json', ...headers },
    body: typeof value === 'string' ? value : JSON.stringify(value),
});

async function control(server, method, path, body) {
    const res = await fetch(`${server.info.controlUrl}${path}`, {
        method, body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, body: await res.json() };
}

function pkce() {
    const verifier = randomBytes(32).toString('base64url');
    return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') };
}

async function authorize(server, challenge) {
    const query = new URLSearchParams({ client_id: CLIENT_ID, code_challenge_method: 'S256', code_challenge: challenge });
    const res = await request(server, 'GET', `/oauth2/device_authorize?${query}`);
    assert.equal(res.status, 200, res.text);
    return res.json();
}

const poll = (server, deviceCode, verifier) =>
    post(server, '/oauth2/token', { code_verifier: verifier, device_code: deviceCode, grant_type: DEVICE_GRANT });

async function signIn(server) {
    const { verifier, challenge } = pkce();
    const grant = await authorize(server, challenge);
    await control(server, 'POST', '/device-codes/approve', { deviceCode: grant.device_code });
    const res = await poll(server, grant.device_code, verifier);
    assert.equal(res.status, 200, res.text);
    return res.json();
}

function assertOAuthError(res, status, error) {
    assert.equal(res.status, status, res.text);
    assert.equal(res.json().error, error);
}

const spkiOfDer = (der) => execFileSync('sh', ['-c',
    'openssl x509 -inform der -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -r'],
{ input: der }).toString().split(' ')[0];

let server;
let scratch;

before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'backend-test-'));
    server = await start(['--name', 'static.localhost', '--name', 'unpinned.localhost',
        '--other-key-name', 'other.localhost', '--dev-config', join(scratch, 'dev.json')]);
});

after(async () => {
    server.child.stdin.end();
    const { code } = await server.exited;
    assert.equal(code, 0);
    rmSync(scratch, { recursive: true, force: true });
});

beforeEach(async () => {
    assert.equal((await control(server, 'POST', '/reset')).status, 200);
});

test('startup line, developer configuration and certificates', async () => {
    const { info } = server;
    assert.deepEqual(Object.keys(info), ['origin', 'port', 'controlUrl', 'metadataUrl', 'caCert', 'spkiSha256',
        'otherSpkiSha256', 'executionKey', 'visionKey']);
    assert.match(info.metadataUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(info.origin, `https://localhost:${info.port}`);
    assert.match(info.controlUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.ok(isAbsolute(info.caCert));
    assert.match(info.spkiSha256, /^[0-9a-f]{64}$/);
    assert.notEqual(info.otherSpkiSha256, info.spkiSha256);

    assert.deepEqual(JSON.parse(readFileSync(join(scratch, 'dev.json'), 'utf8')), {
        backendUrl: info.origin,
        staticHost: 'static.localhost',
        backendPin: info.spkiSha256,
        staticPin: info.spkiSha256,
        trustedCa: info.caCert,
        hosts: ['localhost', 'static.localhost', 'unpinned.localhost', 'other.localhost'],
        executionKeys: [info.executionKey],
        visionKeys: [info.visionKey],
        cloudMetadataUrl: info.metadataUrl,
    });

    for (const [servername, pin] of [['localhost', info.spkiSha256], ['static.localhost', info.spkiSha256],
        ['unpinned.localhost', info.spkiSha256], ['other.localhost', info.otherSpkiSha256]]) {
        const res = await request(server, 'HEAD', '/', { servername });
        assert.equal(res.status, 200, servername);
        assert.equal(spkiOfDer(res.peer.raw), pin, servername);
    }
    await assert.rejects(request(server, 'HEAD', '/', { servername: 'elsewhere.localhost' }),
        { code: 'ERR_TLS_CERT_ALTNAME_INVALID' });
});

test('device authorization checks its query like a real server', async () => {
    const good = { client_id: CLIENT_ID, code_challenge_method: 'S256', code_challenge: pkce().challenge };
    const cases = [
        ['no client_id', { ...good, client_id: undefined }, 401, 'invalid_client'],
        ['unknown client_id', { ...good, client_id: 'someone-else' }, 401, 'invalid_client'],
        ['plain method', { ...good, code_challenge_method: 'plain' }, 400, 'invalid_request'],
        ['short challenge', { ...good, code_challenge: 'abc' }, 400, 'invalid_request'],
    ];
    for (const [name, query, status, error] of cases) {
        const pairs = Object.entries(query).filter(([, v]) => v !== undefined);
        const res = await request(server, 'GET', `/oauth2/device_authorize?${new URLSearchParams(pairs)}`);
        assert.equal(res.status, status, name);
        assert.equal(res.json().error, error, name);
    }
    const repeated = `/oauth2/device_authorize?${new URLSearchParams(good)}&client_id=${CLIENT_ID}`;
    assertOAuthError(await request(server, 'GET', repeated), 400, 'invalid_request');
    assert.equal((await request(server, 'POST', `/oauth2/device_authorize?${new URLSearchParams(good)}`)).status, 405);

    const grant = await authorize(server, good.code_challenge);
    assert.equal(typeof grant.device_code, 'string');
    assert.equal(grant.verification_uri, `${server.info.origin}/device`);
    assert.equal(grant.verification_uri_complete, `${server.info.origin}/device?user_code=${grant.user_code}`);
    assert.equal(grant.expires_in, 300);
});

test('device-code grant: pending until approved, PKCE checked, the code serves once', async () => {
    const { verifier, challenge } = pkce();
    const grant = await authorize(server, challenge);
    assertOAuthError(await poll(server, grant.device_code, verifier), 400, 'authorization_pending');
    assertOAuthError(await poll(server, grant.device_code, pkce().verifier), 400, 'invalid_grant');
    assertOAuthError(await poll(server, 'dc_unknown', verifier), 400, 'invalid_grant');

    const approved = await control(server, 'POST', '/device-codes/approve', {});
    assert.equal(approved.body.deviceCode, grant.device_code);
    const res = await poll(server, grant.device_code, verifier);
    assert.equal(res.status, 200, res.text);
    const token = res.json();
    assert.equal(typeof token.access_token, 'string');
    assert.equal(typeof token.refresh_token, 'string');
    assert.equal(token.expires_in, 3600);
    assert.equal(res.headers['cache-control'], 'no-store');
    assertOAuthError(await poll(server, grant.device_code, verifier), 400, 'invalid_grant');
});

test('the token endpoint refuses bad client authentication and bodies', async () => {
    const body = { grant_type: 'refresh_token', refresh_token: 'rt_unknown' };
    const unpadded = BASIC.replace(/=+$/, '');
    assert.notEqual(unpadded, BASIC, 'the test client id needs Base64 padding');
    const cases = [
        ['no Authorization', post(server, '/oauth2/token', body, { authorization: '' }), 401, 'invalid_client'],
        ['other client', post(server, '/oauth2/token', body,
            { authorization: `Basic ${Buffer.from('other:').toString('base64')}` }), 401, 'invalid_client'],
        ['a client secret', post(server, '/oauth2/token', body,
            { authorization: `Basic ${Buffer.from(`${CLIENT_ID}:secret`).toString('base64')}` }), 401, 'invalid_client'],
        ['Base64 without padding', post(server, '/oauth2/token', body, { authorization: unpadded }), 401, 'invalid_client'],
        ['form body', post(server, '/oauth2/token', new URLSearchParams(body).toString(),
            { 'content-type': 'application/x-www-form-urlencoded' }), 400, 'invalid_request'],
        ['not JSON', post(server, '/oauth2/token', '{"grant_type":'), 400, 'invalid_request'],
        ['a number value', post(server, '/oauth2/token', { ...body, refresh_token: 5 }), 400, 'invalid_request'],
        ['no grant_type', post(server, '/oauth2/token', { refresh_token: 'x' }), 400, 'invalid_request'],
        ['other grant', post(server, '/oauth2/token', { grant_type: 'password' }), 400, 'unsupported_grant_type'],
        ['no device_code', post(server, '/oauth2/token', { grant_type: DEVICE_GRANT, code_verifier: 'v' }), 400, 'invalid_request'],
        ['unknown refresh token', post(server, '/oauth2/token', body), 400, 'invalid_grant'],
    ];
    for (const [name, pending, status, error] of cases) {
        const res = await pending;
        assert.equal(res.status, status, name);
        assert.equal(res.json().error, error, name);
        if (status === 401) assert.match(res.headers['www-authenticate'], /^Basic /, name);
    }
});

test('the verification page approves and denies with a form', async () => {
    const { verifier, challenge } = pkce();
    const grant = await authorize(server, challenge);
    const url = new URL(grant.verification_uri_complete);
    url.searchParams.append('comp', 'host/user');
    const shown = await request(server, 'GET', url.pathname + url.search);
    assert.equal(shown.status, 200);
    assert.match(shown.headers['content-type'], /^text\/html/);
    assert.ok(shown.text.includes(grant.user_code) && shown.text.includes('host/user'));

    const form = (userCode, action) => request(server, 'POST', '/device', {
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ user_code: userCode, action }).toString(),
    });
    assert.equal((await form(grant.user_code, 'approve')).status, 200);
    assert.equal((await form(grant.user_code, 'deny')).status, 409);
    assert.equal((await poll(server, grant.device_code, verifier)).status, 200);

    const second = pkce();
    const denied = await authorize(server, second.challenge);
    assert.equal((await form(denied.user_code.toLowerCase(), 'deny')).status, 200);
    assertOAuthError(await poll(server, denied.device_code, second.verifier), 400, 'access_denied');
    assert.equal((await form('ZZZZ-ZZZZ', 'approve')).status, 404);
});

test('device codes expire after their lifetime or when told to', async () => {
    const { verifier, challenge } = pkce();
    const grant = await authorize(server, challenge);
    await control(server, 'POST', '/device-codes/approve', { userCode: grant.user_code });
    await control(server, 'POST', '/device-codes/expire', { deviceCode: grant.device_code });
    assertOAuthError(await poll(server, grant.device_code, verifier), 400, 'expired_token');

    await control(server, 'POST', '/config', { deviceCodeExpiresIn: 0 });
    const instant = pkce();
    const short = await authorize(server, instant.challenge);
    assert.equal(short.expires_in, 0);
    assertOAuthError(await poll(server, short.device_code, instant.verifier), 400, 'expired_token');
    const listed = (await control(server, 'GET', '/device-codes')).body.deviceCodes;
    assert.deepEqual(listed.map((c) => c.state), ['expired', 'expired']);
    assert.equal((await control(server, 'POST', '/device-codes/approve', {})).status, 404);
});

test('refresh rotates the tokens; revocation ends the grant', async () => {
    await control(server, 'POST', '/tokens/next', [
        { accessToken: 'at-chosen', refreshToken: 'rt-chosen', expiresIn: 5 },
        { expiresIn: 60 },
    ]);
    const first = await signIn(server);
    assert.deepEqual(first, { access_token: 'at-chosen', token_type: 'Bearer', expires_in: 5, refresh_token: 'rt-chosen' });

    const refresh = (token) => post(server, '/oauth2/token', { grant_type: 'refresh_token', refresh_token: token });
    const res = await refresh('rt-chosen');
    assert.equal(res.status, 200, res.text);
    const second = res.json();
    assert.equal(second.expires_in, 60);
    assert.notEqual(second.refresh_token, 'rt-chosen');
    assertOAuthError(await refresh('rt-chosen'), 400, 'invalid_grant');

    assert.equal((await post(server, '/oauth2/revoke', { token: second.refresh_token })).status, 200);
    assertOAuthError(await refresh(second.refresh_token), 400, 'invalid_grant');
    const states = Object.fromEntries((await control(server, 'GET', '/tokens')).body.tokens.map((t) => [t.token, t.state]));
    assert.equal(states[second.access_token], 'revoked');
    assert.equal(states['at-chosen'], 'revoked');
    assert.equal(states['rt-chosen'], 'used');

    assert.equal((await post(server, '/oauth2/revoke', { token: 'never-issued' })).status, 200);
    assertOAuthError(await post(server, '/oauth2/revoke', { token: 'x' }, { authorization: '' }), 401, 'invalid_client');
    assertOAuthError(await post(server, '/oauth2/revoke', {}), 400, 'invalid_request');

    const minted = (await control(server, 'POST', '/tokens', { expiresIn: 30, refreshExpiresIn: 0 })).body;
    assert.equal(minted.expiresIn, 30);
    assertOAuthError(await refresh(minted.refreshToken), 400, 'invalid_grant');
    const kept = (await control(server, 'POST', '/tokens', {})).body;
    assert.equal((await refresh(kept.refreshToken)).status, 200);
    await control(server, 'POST', '/tokens/invalidate', { token: minted.accessToken });
    const actions = await request(server, 'GET', '/actions', { headers: { cookie: `JWT=${minted.accessToken}` } });
    assert.match(actions.text, /Not signed in/);
});

test('cloud sign-in: the metadata stand-in gives a signed document that the token endpoint trades', async () => {
    const metadata = (method, path, headers = {}) => fetch(`${server.info.metadataUrl}${path}`, { method, headers });
    assert.equal((await metadata('PUT', '/latest/api/token')).status, 400);
    assert.equal((await metadata('GET', '/latest/dynamic/instance-identity/document')).status, 401);
    const session = await (await metadata('PUT', '/latest/api/token',
        { 'x-aws-ec2-metadata-token-ttl-seconds': '21600' })).text();
    const read = async (what) => {
        const res = await metadata('GET', `/latest/dynamic/instance-identity/${what}`, { 'x-aws-ec2-metadata-token': session });
        assert.equal(res.status, 200);
        return res.text();
    };
    const document = await read('document');
    const signature = await read('signature');
    assert.equal(JSON.parse(document).architecture, 'x86_64');

    // No login: the document is the credential; a changed byte or a missing text is refused.
    const trade = (body) => request(server, 'POST', '/api/v1/computerapp/cloud/token', {
        headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
    });
    assert.equal((await trade({ document: `${document} `, signature })).status, 403);
    assert.equal((await trade({ document })).status, 400);
    const res = await trade({ document, signature });
    assert.equal(res.status, 200);
    const { accessToken, expiresIn } = res.json();
    assert.equal(expiresIn, 3600);
    const actions = await request(server, 'GET', '/actions', { headers: { cookie: `JWT=${accessToken}` } });
    assert.match(actions.text, /Signed in/);
    const state = (await control(server, 'GET', '/cloud')).body;
    assert.deepEqual(state.issued, [{ accessToken, expiresIn }]);
    assert.equal(state.metadataRequests.length, 5);
});

test('scripted answers come first, as often as asked, then the real ones', async () => {
    const path = '/oauth2/device_authorize';
    const added = await control(server, 'POST', '/scripts', {
        method: 'GET', path, count: 2, status: 503, json: { error: 'busy' }, headers: { 'retry-after': '7' },
    });
    assert.deepEqual(added.body, { ids: [1] });
    for (let i = 0; i < 2; i++) {
        const res = await request(server, 'GET', path);
        assert.equal(res.status, 503);
        assert.equal(res.headers['retry-after'], '7');
        assert.deepEqual(res.json(), { error: 'busy' });
    }
    assertOAuthError(await request(server, 'GET', path), 401, 'invalid_client');

    await control(server, 'POST', '/scripts', [
        { path: '/html', status: 502, html: true },
        { path: '/huge', hugeBytes: 5 * 1024 * 1024, body: 'ab' },
        { path: '/files/*', method: 'PUT', status: 201 },
    ]);
    const html = await request(server, 'GET', '/html');
    assert.equal(html.status, 502);
    assert.match(html.headers['content-type'], /^text\/html/);
    const huge = await request(server, 'GET', '/huge');
    assert.equal(huge.text.length, 5 * 1024 * 1024);
    assert.ok(huge.text.startsWith('abab') && huge.text.endsWith('ab'));
    assert.equal((await request(server, 'GET', '/files/a')).status, 404, 'only PUT is scripted');
    assert.equal((await request(server, 'PUT', '/files/a')).status, 201);

    const bad = await control(server, 'POST', '/scripts', [{ path: '/ok' }, { path: '/x', stauts: 500 }]);
    assert.equal(bad.status, 400);
    assert.deepEqual((await control(server, 'GET', '/scripts')).body.scripts, []);
});

test('scripted misbehaviour: delays, slow, cut and dropped answers', async () => {
    await control(server, 'POST', '/scripts', [
        { path: '/delayed', delayMs: 300, body: 'late' },
        { path: '/slow', bytesPerSecond: 2000, body: 'x'.repeat(1000) },
        { path: '/cut', body: 'y'.repeat(100), truncateAfter: 10 },
        { path: '/drop', drop: true },
    ]);
    const timed = async (path) => {
        const started = Date.now();
        const res = await request(server, 'GET', path);
        return { res, elapsed: Date.now() - started };
    };
    const delayed = await timed('/delayed');
    assert.equal(delayed.res.text, 'late');
    assert.ok(delayed.elapsed >= 290, `${delayed.elapsed} ms`);
    const slow = await timed('/slow');
    assert.equal(slow.res.text.length, 1000);
    assert.ok(slow.elapsed >= 400, `${slow.elapsed} ms`);
    await assert.rejects(request(server, 'GET', '/cut'));
    await assert.rejects(request(server, 'GET', '/drop'), { code: 'ECONNRESET' });
    const statuses = (await control(server, 'GET', '/requests')).body.requests.map((r) => [r.pathname, r.status]);
    assert.deepEqual(statuses, [['/delayed', 200], ['/slow', 200], ['/cut', 200], ['/drop', null]]);
});

test('the request log keeps every request in order, with filters and waiting', async () => {
    const jwt = (await control(server, 'POST', '/tokens', {})).body.accessToken;
    const actions = await request(server, 'GET', '/actions?version=1.2.3&architecture=linux', {
        headers: { cookie: `JWT=${jwt}; COMPUTER_APP=true`, traceparent: '00-abc-def-01' },
    });
    assert.match(actions.text, /Signed in/);
    await post(server, '/oauth2/revoke', { token: 'x' });
    await request(server, 'POST', '/binary', { body: Buffer.from([0xff, 0x00, 0xfe]) });
    const tooLarge = await post(server, '/oauth2/token', 'z'.repeat(70 * 1024));
    assert.equal(tooLarge.status, 413);

    const { requests } = (await control(server, 'GET', '/requests')).body;
    assert.deepEqual(requests.map((r) => `${r.method} ${r.path}`), [
        'GET /actions?version=1.2.3&architecture=linux', 'POST /oauth2/revoke', 'POST /binary', 'POST /oauth2/token']);
    const [page, revoke, binary, large] = requests;
    assert.deepEqual(page.query, { version: '1.2.3', architecture: 'linux' });
    assert.deepEqual(page.cookies, { JWT: jwt, COMPUTER_APP: 'true' });
    assert.equal(page.headers.traceparent, '00-abc-def-01');
    assert.equal(page.servername, 'localhost');
    assert.equal(revoke.body, '{"token":"x"}');
    assert.equal(revoke.headers.authorization, BASIC);
    assert.equal(binary.bodyBase64, '/wD+');
    assert.equal(large.bodyTooLarge, true);
    assert.ok(requests.every((r, i) => i === 0 || (r.seq > requests[i - 1].seq && r.timeMs >= requests[i - 1].timeMs)));

    const since = (await control(server, 'GET', `/requests?path=/oauth2/*&since=${revoke.seq}`)).body.requests;
    assert.deepEqual(since.map((r) => r.seq), [large.seq]);

    const waiting = control(server, 'GET', '/requests?method=get&path=/later&wait=10000');
    await request(server, 'GET', '/later');
    assert.deepEqual((await waiting).body.requests.map((r) => r.path), ['/later']);

    await control(server, 'DELETE', '/requests');
    assert.deepEqual((await control(server, 'GET', '/requests')).body.requests, []);
});

test('it ends with its stdin or on SIGTERM, and leaves no temporary state behind', async () => {
    const piped = await start([]);
    const stateDir = dirname(piped.info.caCert);
    piped.child.stdin.end();
    assert.equal((await piped.exited).code, 0);
    assert.equal(existsSync(stateDir), false);

    const signalled = await start([]);
    signalled.child.kill('SIGTERM');
    assert.equal((await signalled.exited).code, 0);
});

test('started again on its state folder and port it is the same backend: pins, keys, configuration, tokens', async () => {
    const dir = join(scratch, 'restart');
    const devConfig = join(scratch, 'restart-dev.json');
    const args = ['--state-dir', dir, '--dev-config', devConfig, '--name', 'static.localhost',
        '--other-key-name', 'other.localhost'];
    const first = await start(args);
    const { accessToken } = (await control(first, 'POST', '/tokens', {})).body;
    const firstConfig = readFileSync(devConfig, 'utf8');
    // Killed: nothing is saved at its end, the tokens were saved when they changed.
    first.child.kill('SIGKILL');
    await first.exited;

    const again = await start([...args, '--port', String(first.info.port)]);
    try {
        const { controlUrl, ...same } = again.info;
        const { controlUrl: _, ...before } = first.info;
        assert.deepEqual(same, before);
        assert.equal(readFileSync(devConfig, 'utf8'), firstConfig);
        const actions = await request(again, 'GET', '/actions', { headers: { cookie: `JWT=${accessToken}` } });
        assert.match(actions.text, /Signed in/);
        assert.equal(spkiOfDer((await request(again, 'HEAD', '/', { servername: 'other.localhost' })).peer.raw),
            first.info.otherSpkiSha256);
    } finally {
        again.child.stdin.end();
        assert.equal((await again.exited).code, 0);
    }

    // Another set of names makes new material; a taken port is a start-up failure.
    const renamed = await start(['--state-dir', dir, '--name', 'elsewhere.localhost']);
    try {
        assert.notEqual(renamed.info.spkiSha256, first.info.spkiSha256);
        await assert.rejects(start(['--port', String(renamed.info.port)]), /EADDRINUSE/);
    } finally {
        renamed.child.stdin.end();
        await renamed.exited;
    }
});

test('standalone: runs without stdin and approves device codes by itself', async () => {
    const standalone = await start(['--standalone', '--auto-approve-ms', '50'], { stdin: 'ignore' });
    try {
        const { verifier, challenge } = pkce();
        const grant = await authorize(standalone, challenge);
        const res = await waitFor(async () => {
            const answer = await poll(standalone, grant.device_code, verifier);
            return answer.status === 200 && answer;
        }, 'the automatic approval');
        assert.equal(typeof res.json().access_token, 'string');
    } finally {
        standalone.child.kill('SIGTERM');
        assert.equal((await standalone.exited).code, 0);
    }
});
