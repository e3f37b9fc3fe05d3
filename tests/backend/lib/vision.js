// The remote vision search: the agent posts a monitor's screenshot (an 8-bit RGB PNG) with the search options in
// the query, and gets back the boxes where the text is, each with the text read there and a crop of the box. This
// backend reads no text: a test tells it which boxes to answer for which text, and it cuts each crop out of the
// screenshot it received (or sends the crop the test gave, to see a bad one handled). Everything it received is
// kept for tests to read back.

import { deflateSync, inflateSync } from 'node:zlib';
import { BadRequest, sendJson } from './http.js';
import { RequestLog } from './recorder.js';

const MAX_SCREENSHOT = 64 * 1024 * 1024;
const MAX_PIXELS = 16384 * 16384;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// ---- PNG, as much as the search needs: 8-bit RGB without interlacing in, 8-bit RGB out. ----

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});

function crc32(bytes) {
    let c = 0xffffffff;
    for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
}

// { width, height, rgb } or a thrown Error saying what the file is not.
export function decodePng(file) {
    if (file.length < 8 || !file.subarray(0, 8).equals(PNG_SIGNATURE)) throw new Error('not a PNG file');
    let at = 8;
    let header = null;
    const data = [];
    while (at + 12 <= file.length) {
        const length = file.readUInt32BE(at);
        const type = file.toString('latin1', at + 4, at + 8);
        if (at + 12 + length > file.length) throw new Error(`chunk ${type} runs past the end`);
        const body = file.subarray(at + 8, at + 8 + length);
        if (file.readUInt32BE(at + 8 + length) !== crc32(file.subarray(at + 4, at + 8 + length))) {
            throw new Error(`chunk ${type} has a bad CRC`);
        }
        if (type === 'IHDR') {
            header = {
                width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9],
                interlace: body[12],
            };
        } else if (type === 'IDAT') {
            data.push(body);
        } else if (type === 'IEND') {
            break;
        }
        at += 12 + length;
    }
    if (!header) throw new Error('no IHDR chunk');
    const { width, height } = header;
    if (header.depth !== 8 || header.colour !== 2) {
        throw new Error(`expected 8-bit RGB, not bit depth ${header.depth} and colour type ${header.colour}`);
    }
    if (header.interlace !== 0) throw new Error('interlaced');
    if (width === 0 || height === 0 || width * height > MAX_PIXELS) throw new Error(`bad size ${width}x${height}`);
    const raw = inflateSync(Buffer.concat(data));
    const stride = width * 3;
    if (raw.length !== height * (stride + 1)) throw new Error('the image data does not fit the size');
    const rgb = Buffer.alloc(height * stride);
    for (let y = 0; y < height; y += 1) {
        const filter = raw[y * (stride + 1)];
        const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        const out = y * stride;
        for (let x = 0; x < stride; x += 1) {
            const a = x >= 3 ? rgb[out + x - 3] : 0;
            const b = y > 0 ? rgb[out - stride + x] : 0;
            const c = x >= 3 && y > 0 ? rgb[out - stride + x - 3] : 0;
            let predicted;
            if (filter === 0) predicted = 0;
            else if (filter === 1) predicted = a;
            else if (filter === 2) predicted = b;
            else if (filter === 3) predicted = (a + b) >> 1;
            else if (filter === 4) {
                const p = a + b - c;
                const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            } else throw new Error(`unknown filter ${filter}`);
            rgb[out + x] = (line[x] + predicted) & 0xff;
        }
    }
    return { width, height, rgb };
}

export function encodePng({ width, height, rgb }) {
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header[8] = 8;
    header[9] = 2;
    const raw = Buffer.alloc(height * (width * 3 + 1));
    for (let y = 0; y < height; y += 1) rgb.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
    return Buffer.concat([PNG_SIGNATURE, chunk('IHDR', header), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// The pixels of the box (clipped to the image) as a PNG; an empty buffer when nothing of it is inside.
function crop(image, box) {
    const left = Math.max(0, Math.floor(box.x));
    const top = Math.max(0, Math.floor(box.y));
    const right = Math.min(image.width, Math.ceil(box.x + box.width));
    const bottom = Math.min(image.height, Math.ceil(box.y + box.height));
    if (right <= left || bottom <= top) return Buffer.alloc(0);
    const width = right - left;
    const rgb = Buffer.alloc(width * (bottom - top) * 3);
    for (let y = top; y < bottom; y += 1) {
        image.rgb.copy(rgb, (y - top) * width * 3, (y * image.width + left) * 3, (y * image.width + right) * 3);
    }
    return encodePng({ width, height: bottom - top, rgb });
}

// ---- The options of a search ----

const OPTION_CHECKS = {
    caseInsensitive: (v) => typeof v === 'boolean',
    colorLogic: (v) => v === 'or' || v === 'and',
    colors: (v) => Array.isArray(v) && v.every(isColorFilter),
    key: (v) => typeof v === 'string',
    padding: isPadding,
    regex: (v) => typeof v === 'boolean',
    scalingFactor: (v) => typeof v === 'number' && v > 0,
    text: (v) => typeof v === 'string',
};
const REQUIRED_OPTIONS = ['caseInsensitive', 'key', 'regex', 'scalingFactor', 'text'];

function isPadding(v) {
    const side = (n) => Number.isInteger(n) && n >= 0 && n <= 0xffffffff;
    return side(v) || (Array.isArray(v) && v.length === 4 && v.every(side));
}

function isColorFilter(v) {
    const channel = (n) => Number.isInteger(n) && n >= 0 && n <= 255;
    const number = (n) => n === undefined || typeof n === 'number';
    const known = ['r', 'g', 'b', 'minFraction', 'maxFraction', 'padding', 'region', 'tolerance'];
    return typeof v === 'object' && v !== null && !Array.isArray(v) && Object.keys(v).every((k) => known.includes(k))
        && channel(v.r) && channel(v.g) && channel(v.b) && number(v.minFraction) && number(v.maxFraction)
        && number(v.tolerance) && (v.padding === undefined || isPadding(v.padding))
        && (v.region === undefined || ['inside', 'outside', 'both'].includes(v.region));
}

// The options object, or a thrown BadRequest (answered 400, which the agent reports as a rejected search).
function readOptions(query) {
    if (!query.has('options')) throw new BadRequest('options is missing');
    let options;
    try {
        options = JSON.parse(query.get('options'));
    } catch {
        throw new BadRequest('options is not JSON');
    }
    if (typeof options !== 'object' || options === null || Array.isArray(options)) {
        throw new BadRequest('options must be an object');
    }
    for (const [key, value] of Object.entries(options)) {
        if (!OPTION_CHECKS[key]) throw new BadRequest(`unknown option ${key}`);
        if (!OPTION_CHECKS[key](value)) throw new BadRequest(`bad option ${key}: ${JSON.stringify(value)}`);
    }
    for (const key of REQUIRED_OPTIONS) if (!(key in options)) throw new BadRequest(`option ${key} is missing`);
    return options;
}

// ---- The answers that tests choose ----

const ANSWER_KEYS = ['text', 'results', 'count'];
const RESULT_KEYS = ['x', 'y', 'width', 'height', 'confidence', 'text', 'croppedImageBase64'];

function checkAnswer(answer) {
    if (typeof answer !== 'object' || answer === null || Array.isArray(answer)) throw new BadRequest('an answer is an object');
    for (const key of Object.keys(answer)) if (!ANSWER_KEYS.includes(key)) throw new BadRequest(`unknown answer key ${key}`);
    if (answer.text !== undefined && typeof answer.text !== 'string') throw new BadRequest('text must be a string');
    if (answer.count !== undefined && !(Number.isInteger(answer.count) && (answer.count > 0 || answer.count === -1))) {
        throw new BadRequest('count must be a positive integer or -1');
    }
    if (!Array.isArray(answer.results)) throw new BadRequest('results must be a list');
    for (const result of answer.results) {
        if (typeof result !== 'object' || result === null) throw new BadRequest('a result is an object');
        for (const key of Object.keys(result)) if (!RESULT_KEYS.includes(key)) throw new BadRequest(`unknown result key ${key}`);
        for (const key of ['x', 'y', 'width', 'height']) {
            if (typeof result[key] !== 'number') throw new BadRequest(`${key} must be a number`);
        }
    }
    return { text: answer.text, results: answer.results, count: answer.count ?? 1 };
}

function bearer(req) {
    const header = req.headers.authorization ?? '';
    return header.startsWith('Bearer ') ? header.slice('Bearer '.length) : undefined;
}

export class Vision {
    searches = new RequestLog(); // { seq, executionId, id, options, width, height, bodySize, results }
    #answers = [];

    constructor({ oauth }) {
        this.oauth = oauth;
    }

    // Answers are used in the order given: the first whose text is the search's (or that names none) and that
    // has uses left. A search that none answers finds nothing.
    addAnswers(list) {
        const checked = list.map(checkAnswer);
        this.#answers.push(...checked);
        return checked.length;
    }

    register(router) {
        router.add('POST', '/api/v1/computerapp/imglocatevision/:executionId/:id', ({ req, res, url, body, params }) => {
            if (!this.oauth.accessTokenValid(bearer(req))) {
                return sendJson(res, 401, { error: 'unauthorized' }, { 'www-authenticate': 'Bearer' });
            }
            if (req.headers['content-type'] !== 'image/png') return sendJson(res, 415, { error: 'content type must be image/png' });
            if (!UUID_V4.test(params.id)) return sendJson(res, 400, { error: 'the search id is not a lower-case UUID v4' });
            let options;
            let image;
            try {
                options = readOptions(url.searchParams);
                image = decodePng(body);
            } catch (error) {
                return sendJson(res, 400, { error: error.message });
            }
            const answer = this.#answers.find((a) => a.count !== 0 && (a.text === undefined || a.text === options.text));
            if (answer && answer.count > 0) answer.count -= 1;
            const results = (answer?.results ?? []).map((result) => ({
                x: result.x, y: result.y, width: result.width, height: result.height,
                confidence: result.confidence ?? 0.99, text: result.text ?? options.text,
                croppedImageBase64: result.croppedImageBase64 ?? crop(image, result).toString('base64'),
            }));
            this.searches.add({
                executionId: params.executionId, id: params.id, options, width: image.width, height: image.height,
                bodySize: body.length, results,
            });
            return sendJson(res, 200, { results });
        }, { maxBody: MAX_SCREENSHOT });
    }

    reset() {
        this.searches.clear();
        this.#answers = [];
    }
}

// A filter from a control query: `since`, `executionId`.
export function searchFilter({ since, executionId }) {
    const after = since === undefined ? 0 : Number(since);
    return (record) => record.seq > after && (!executionId || record.executionId === executionId);
}
