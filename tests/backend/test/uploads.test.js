// The upload endpoints: what a signed-in agent posts is kept whole with its path and query fields, in order, and
// can be waited for; a request without a valid token, with the wrong content type or an incomplete query is
// refused and not kept.

import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { startServer } from './support.js';

const CLIENT_ID = '3f6c2a1e-8b4d-4e7a-9c15-0d2b6e8f4a71';

let server;
let ca;
let token;

async function control(method, path, body) {
    const res = await fetch(`${server.info.controlUrl}${path}`, {
        method, body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(res.status, 200, `${method} ${path}`);
    return res.json();
}

function post(path, contentType, body, accessToken = token) {
    return new Promise((resolve, reject) => {
        const req = httpsRequest({
            host: '127.0.0.1', port: server.info.port, method: 'POST', path, servername: 'localhost', ca, agent: false,
            headers: { host: `localhost:${server.info.port}`, 'content-type': contentType, authorization: `Bearer ${accessToken}` },
        }, (res) => {
            const chunks = [];
            res.on('data', (chunk) => chunks.push(chunk));
            res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
        });
        req.on('error', reject);
        req.end(body);
    });
}

before(async () => {
    server = await startServer(['--client-id', CLIENT_ID]);
    ca = readFileSync(server.info.caCert);
});

after(async () => {
    server.child.stdin.end();
    await once(server.child, 'exit');
});

beforeEach(async () => {
    await control('POST', '/reset');
    token = (await control('POST', '/tokens', {})).accessToken;
});

test('screenshots, recordings and the browser uploads are kept whole with their fields', async () => {
    const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 1, 2, 255]);
    const created = encodeURIComponent('2026-03-05T14:07:09.000042+01:00');
    const waiting = control('GET', '/uploads?kind=videocapture&wait=10000');
    const answers = [
        await post(`/api/v1/computerapp/screenshot/e1/s1?type=full&createdAt=${created}`, 'image/png', png),
        await post(`/api/v1/computerapp/screenshot/e1/s2?type=delta&prev=s1&createdAt=${created}`, 'image/png', Buffer.from([0x78, 1])),
        await post('/api/v1/computerapp/videocapture/e1/1?startedAt=2026-03-05T14%3A07%3A09.000042%2B01%3A00', 'video/mp4', Buffer.alloc(3000, 7)),
        await post('/api/v1/computerapp/htmldump/e1/m1', 'application/json', '"<html></html>"'),
        await post('/api/v1/computerapp/browserlogs/e1/a-b', 'application/json', '[]'),
        await post('/api/v1/computerapp/browserstorage/e1/x', 'application/gzip', Buffer.from([0x1f, 0x8b])),
    ];
    for (const answer of answers) assert.deepEqual(answer, { status: 200, body: '{}' });

    const { uploads } = await control('GET', '/uploads?executionId=e1');
    assert.deepEqual(uploads.map((u) => [u.kind, u.id ?? u.part]), [
        ['screenshot', 's1'], ['screenshot', 's2'], ['videocapture', '1'], ['htmldump', 'm1'], ['browserlogs', 'a-b'],
        ['browserstorage', 'x'],
    ]);
    assert.deepEqual(Buffer.from(uploads[0].bodyBase64, 'base64'), png);
    assert.equal(uploads[0].type, 'full');
    assert.equal(uploads[0].prev, null);
    assert.equal(uploads[0].createdAt, '2026-03-05T14:07:09.000042+01:00');
    assert.equal(uploads[1].type, 'delta');
    assert.equal(uploads[1].prev, 's1');
    assert.equal(uploads[2].startedAt, '2026-03-05T14:07:09.000042+01:00');
    assert.equal(uploads[2].bodySize, 3000);
    assert.equal((await waiting).uploads.length, 1);
    assert.equal((await control('GET', `/uploads?kind=screenshot&since=${uploads[0].seq}`)).uploads.length, 1);
});

test('uploads without a valid token, of the wrong type or with an incomplete query are refused', async () => {
    const created = 'createdAt=x';
    const refused = [
        [await post(`/api/v1/computerapp/screenshot/e/s?type=full&${created}`, 'image/png', 'x', 'nope'), 401],
        [await post(`/api/v1/computerapp/screenshot/e/s?type=full&${created}`, 'image/jpeg', 'x'), 415],
        [await post(`/api/v1/computerapp/screenshot/e/s?type=delta&${created}`, 'image/png', 'x'), 400],
        [await post(`/api/v1/computerapp/screenshot/e/s?type=full&prev=a&${created}`, 'image/png', 'x'), 400],
        [await post('/api/v1/computerapp/screenshot/e/s?type=full', 'image/png', 'x'), 400],
        [await post('/api/v1/computerapp/videocapture/e/1', 'video/mp4', 'x'), 400],
        [await post('/api/v1/computerapp/browserstorage/e/x', 'application/json', '{}'), 415],
    ];
    for (const [answer, status] of refused) assert.equal(answer.status, status, answer.body);
    assert.deepEqual((await control('GET', '/uploads')).uploads, []);
});
