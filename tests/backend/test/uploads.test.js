// The upload endpoints: what a signed-in agent posts is kept whole with its path and query fields, in order, and
// can be waited for; a request without a valid token, with the wrong content type or an incomplete query is
// refused and not kept. The vision search, another upload of a screenshot, is answered with the boxes a test
// chose for its text, each crop cut out of that screenshot unless the test gave one; a search the backend can't
// take is refused with 400 and its reason.

import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { startServer } from './support.js';
import { decodePng, encodePng } from '../lib/vision.js';

const CLIENT_ID = '3f6c2a1e-8b4d-4e7a-9c15-0d2b6e8f4a71';

let server;
let ca;
let token;

async function control(method, path, body, status = 200) {
    const res = await fetch(`${server.info.controlUrl}${path}`, {
        method, body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(res.status, status, `${method} ${path}`);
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

const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';

async function search(options, png, { id = ID, contentType = 'image/png', accessToken = token } = {}) {
    const query = options === undefined ? '' : `?options=${encodeURIComponent(JSON.stringify(options))}`;
    const answer = await post(`/api/v1/computerapp/imglocatevision/e1/${id}${query}`, contentType, png, accessToken);
    return { status: answer.status, body: JSON.parse(answer.body) };
}

// A width x height RGB picture whose pixel (x, y) is (x, y, x + y).
function picture(width, height) {
    const rgb = Buffer.alloc(width * height * 3);
    for (let y = 0; y < height; y += 1) {
        for (let x = 0; x < width; x += 1) rgb.set([x, y, (x + y) & 0xff], (y * width + x) * 3);
    }
    return { width, height, rgb };
}

const options = { caseInsensitive: true, key: 'OK', regex: false, scalingFactor: 1.0, text: 'OK' };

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

test('a search is answered with the chosen boxes and crops cut out of the screenshot it sent', async () => {
    const screenshot = picture(64, 48);
    await control('POST', '/vision/answers', [
        { text: 'Cancel', results: [{ x: 0, y: 0, width: 5, height: 5 }] },
        { text: 'OK', results: [{ x: 10, y: 20, width: 8, height: 4, confidence: 0.97 }, { x: 60, y: 44, width: 9, height: 9, text: 'ok', croppedImageBase64: 'bad' }] },
    ]);
    const found = await search({ ...options, colors: [{ r: 1, g: 2, b: 3, region: 'both' }], colorLogic: 'and', padding: [1, 2, 3, 4] }, encodePng(screenshot));
    assert.equal(found.status, 200);
    const [first, second] = found.body.results;
    assert.deepEqual({ ...first, croppedImageBase64: undefined }, { x: 10, y: 20, width: 8, height: 4, confidence: 0.97, text: 'OK', croppedImageBase64: undefined });
    const cut = decodePng(Buffer.from(first.croppedImageBase64, 'base64'));
    assert.deepEqual([cut.width, cut.height, [...cut.rgb.subarray(0, 3)]], [8, 4, [10, 20, 30]]);
    assert.deepEqual(second, { x: 60, y: 44, width: 9, height: 9, confidence: 0.99, text: 'ok', croppedImageBase64: 'bad' });

    // Used up: the next search for the text finds nothing.
    assert.deepEqual((await search(options, encodePng(screenshot))).body, { results: [] });
    const { searches } = await control('GET', '/vision/searches?executionId=e1&count=2&wait=5000');
    assert.deepEqual(searches.map((s) => [s.id, s.options.text, s.width, s.height, s.results.length]), [[ID, 'OK', 64, 48, 2], [ID, 'OK', 64, 48, 0]]);
    assert.deepEqual(searches[0].options.padding, [1, 2, 3, 4]);
});

test('searches the backend cannot take are refused with their reason and not kept', async () => {
    const png = encodePng(picture(4, 4));
    const refused = [
        [await search(options, png, { accessToken: 'nope' }), 401],
        [await search(options, png, { contentType: 'image/jpeg' }), 415],
        [await search(options, png, { id: 'not-a-uuid' }), 400],
        [await search(undefined, png), 400],
        [await search({ ...options, scalingFactor: undefined }), 400],
        [await search({ ...options, grayscale: true }, png), 400],
        [await search({ ...options, colors: [{ r: 256, g: 0, b: 0 }] }, png), 400],
        [await search({ ...options, padding: [1, 2, 3] }, png), 400],
        [await search(options, Buffer.from('not a png')), 400],
    ];
    for (const [answer, status] of refused) assert.equal(answer.status, status, JSON.stringify(answer.body));
    assert.equal(refused[5][0].body.error, 'unknown option grayscale');
    assert.deepEqual((await control('GET', '/vision/searches')).searches, []);
    await control('POST', '/vision/answers', { results: [], shape: 1 }, 400);
});

test('log batches are kept entry by entry; a batch with a malformed entry is refused whole', async () => {
    const entry = (id, extra = {}) => ({
        fileName: 'src/a.cpp', id, level: 'INFO', line: 7, loggerName: 'app', message: `m ${id}`, processId: null,
        rpaExecutionId: null, timestamp: '2026-01-01T13:00:00.000000+01:00', ...extra,
    });
    const path = '/api/v1/computerapp/logs';
    const waiting = control('GET', '/logs?wait=10000&count=2');
    assert.equal((await post(path, 'application/json', JSON.stringify({ messages: [entry('a'), entry('b')] }))).status, 200);
    assert.equal((await post(path, 'application/json', JSON.stringify({ messages: [entry('c', { processId: 4 })] }))).status, 200);
    const { batches } = await waiting;
    assert.deepEqual(batches.map((batch) => batch.messages.map((message) => message.id)), [['a', 'b'], ['c']]);

    const refused = [
        [{ messages: [entry('d', { line: -1 })] }, 'application/json', token, 400],
        [{ messages: [entry('d', { extra: 1 })] }, 'application/json', token, 400],
        [{ messages: [{ ...entry('d'), message: undefined }] }, 'application/json', token, 400],
        [{ messages: [entry('d')], more: true }, 'application/json', token, 400],
        [{ messages: [entry('d')] }, 'text/plain', token, 415],
        [{ messages: [entry('d')] }, 'application/json', 'not-a-token', 401],
    ];
    for (const [body, contentType, accessToken, status] of refused) {
        assert.equal((await post(path, contentType, JSON.stringify(body), accessToken)).status, status, JSON.stringify(body));
    }
    assert.equal((await control('GET', `/logs?since=${batches[1].seq}`)).batches.length, 0);
});
