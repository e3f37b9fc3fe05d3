// Executions: the signing keys of a run (one Ed25519 pair for scripts and reference images, one for vision
// images), the `rpaExec` requests the backend sends with their scripts and images signed, optionally
// tampered with after signing, and the completions (`computerApp.rpaExecutionCompleted`) the agent sends
// back, kept per execution id. The link replies to every message, which is what confirms a completion.

import { createPrivateKey, createPublicKey, generateKeyPairSync, randomUUID, sign } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BadRequest } from './http.js';

export const EXEC_EVENT = 'rpaExec';
export const COMPLETED_EVENT = 'computerApp.rpaExecutionCompleted';

// A DER SubjectPublicKeyInfo of Ed25519 is a fixed 12-byte prefix and the 32 raw key bytes.
const SPKI_PREFIX_LENGTH = 12;

// Members of the request passed on as given; `scripts` and the image maps are built here unless given raw.
const PASSED_MEMBERS = ['input', 'config', 'browserExtensionVersions', 'progressWindow',
    'imagesLocate', 'imagesLocateSignatures', 'imagesVision', 'imagesVisionSignatures'];
const CONTROL_KEYS = ['executionId', 'scripts', 'scriptsToRun', 'images', 'visionImages', 'tamper', 'token',
    ...PASSED_MEMBERS];
const TAMPERS = ['code', 'path', 'signature'];

const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// The pair whose private half an earlier run left in the state folder, or else a new one.
function makeKeyPair(stateDir, name) {
    const file = join(stateDir, `${name}.key`);
    let privateKey = null;
    if (existsSync(file)) {
        try {
            privateKey = createPrivateKey(readFileSync(file));
        } catch {
            privateKey = null;
        }
        if (privateKey?.asymmetricKeyType !== 'ed25519') privateKey = null;
    }
    if (!privateKey) {
        ({ privateKey } = generateKeyPairSync('ed25519'));
        // Only the state folder ever holds the private half.
        writeFileSync(file, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
    }
    const publicKey = createPublicKey(privateKey);
    const spki = publicKey.export({ type: 'spki', format: 'der' });
    return { privateKey, publicKey, publicBase64: spki.subarray(SPKI_PREFIX_LENGTH).toString('base64') };
}

// The run's two key pairs, kept from an earlier run in `stateDir`; the private halves are written there only.
export function makeSigningKeys(stateDir) {
    return { execution: makeKeyPair(stateDir, 'execution'), vision: makeKeyPair(stateDir, 'vision') };
}

export const signText = (privateKey, bytes) => sign(null, bytes, privateKey).toString('base64');
export const scriptMessage = (path, code) => Buffer.from(`${path}\n${code}`, 'utf8');
export const imageMessage = (prefix, name, key, bytes) =>
    Buffer.concat([Buffer.from(`${prefix}${name}@${key}\n`, 'utf8'), bytes]);

function checkScripts(scripts) {
    if (!Array.isArray(scripts) || scripts.length === 0) throw new BadRequest('scripts must be a non-empty array');
    for (const script of scripts) {
        if (!isObject(script) || typeof script.path !== 'string' || typeof script.code !== 'string') {
            throw new BadRequest('each script is {"path","code"} with strings');
        }
        for (const key of Object.keys(script)) {
            if (!['path', 'code', 'signature'].includes(key)) throw new BadRequest(`unknown script key ${key}`);
        }
    }
}

// Signs the images of a map name → key → Base64 (or → list of Base64 for vision images).
function signImages(images, privateKey, prefix, what, list) {
    if (!isObject(images)) throw new BadRequest(`${what} must be an object`);
    const signatures = {};
    for (const [name, keys] of Object.entries(images)) {
        if (!isObject(keys)) throw new BadRequest(`${what}.${name} must be an object`);
        signatures[name] = {};
        for (const [key, value] of Object.entries(keys)) {
            const values = list ? value : [value];
            if (!Array.isArray(values) || values.some((v) => typeof v !== 'string')) {
                throw new BadRequest(`${what}.${name}.${key} must be ${list ? 'an array of Base64 strings' : 'a Base64 string'}`);
            }
            const signed = values.map((v) => signText(privateKey, imageMessage(prefix, name, key, Buffer.from(v, 'base64'))));
            signatures[name][key] = list ? signed : signed[0];
        }
    }
    return signatures;
}

// Another first character: still canonical Base64 of 64 bytes, but no longer the signature.
const otherSignature = (text) => `${text[0] === 'A' ? 'B' : 'A'}${text.slice(1)}`;

// The ExecRequest of a control body, signed, then tampered with as asked (the first script).
export function buildRequest(spec, keys) {
    if (!isObject(spec)) throw new BadRequest('an execution is an object');
    for (const key of Object.keys(spec)) {
        if (!CONTROL_KEYS.includes(key)) throw new BadRequest(`unknown execution key ${key}`);
    }
    if (spec.executionId !== undefined && typeof spec.executionId !== 'string') {
        throw new BadRequest('executionId must be a string');
    }
    if (spec.tamper !== undefined && !TAMPERS.includes(spec.tamper)) {
        throw new BadRequest(`tamper must be one of ${TAMPERS.join(', ')}`);
    }
    checkScripts(spec.scripts);
    const scripts = spec.scripts.map(({ path, code, signature }) => ({
        path, code, signature: signature ?? signText(keys.execution.privateKey, scriptMessage(path, code)),
    }));
    let scriptsToRun = spec.scriptsToRun ?? [scripts[0].path];
    if (!Array.isArray(scriptsToRun) || scriptsToRun.some((p) => typeof p !== 'string')) {
        throw new BadRequest('scriptsToRun must be an array of strings');
    }

    const request = { executionId: spec.executionId ?? randomUUID() };
    for (const member of PASSED_MEMBERS) if (member in spec) request[member] = spec[member];
    if (spec.images !== undefined) {
        if ('imagesLocate' in spec || 'imagesLocateSignatures' in spec) throw new BadRequest('give images or imagesLocate, not both');
        request.imagesLocate = spec.images;
        request.imagesLocateSignatures = signImages(spec.images, keys.execution.privateKey, '', 'images', false);
    }
    if (spec.visionImages !== undefined) {
        if ('imagesVision' in spec || 'imagesVisionSignatures' in spec) throw new BadRequest('give visionImages or imagesVision, not both');
        request.imagesVision = spec.visionImages;
        request.imagesVisionSignatures = signImages(spec.visionImages, keys.vision.privateKey, 'vision:', 'visionImages', true);
    }

    const target = scripts[0];
    if (spec.tamper === 'code') target.code += '\n';
    else if (spec.tamper === 'signature') target.signature = otherSignature(target.signature);
    else if (spec.tamper === 'path') {
        const old = target.path;
        target.path = `tampered-${old}`;
        // Still named where it was, so that only the signature is wrong.
        scriptsToRun = scriptsToRun.map((p) => (p === old ? target.path : p));
    }
    request.scripts = scripts;
    request.scriptsToRun = scriptsToRun;
    return request;
}

export class Executions {
    keys;
    #link;
    #completions = new Map(); // execution id → { executionId, messageId, timeMs, times, data }
    #events = new EventEmitter();

    constructor({ link, keys }) {
        this.#link = link;
        this.keys = keys;
        link.messages.on('msg', (grant, message) => this.#onMessage(message));
    }

    // Builds, signs and queues an execution for the client of `grant`, else the one `spec.token` names, else
    // the client seen last.
    send(spec, grant = undefined) {
        const request = buildRequest(spec, this.keys);
        const event = { event: EXEC_EVENT, data: request };
        if (spec.token !== undefined) event.token = spec.token;
        const { id } = this.#link.queueEvent(event, grant);
        return { executionId: request.executionId, messageId: id };
    }

    // The first completion of an execution is kept; a repeat (the agent resending it) only counts.
    #onMessage(message) {
        if (message.event !== COMPLETED_EVENT || !isObject(message.data)) return;
        const executionId = message.data.execution_id;
        if (typeof executionId !== 'string') return;
        const known = this.#completions.get(executionId);
        if (known) {
            known.times++;
            return;
        }
        this.#completions.set(executionId, { executionId, messageId: message.id, timeMs: Date.now(), times: 1, data: message.data });
        this.#events.emit('completion', executionId);
    }

    completion(executionId) {
        return this.#completions.get(executionId) ?? null;
    }

    // Resolves with the completion once it is there, or with null after `timeoutMs`.
    waitForCompletion(executionId, timeoutMs) {
        const known = this.completion(executionId);
        if (known || timeoutMs <= 0) return Promise.resolve(known);
        return new Promise((resolve) => {
            const check = (id) => {
                if (id !== executionId) return;
                done(this.completion(id));
            };
            const done = (value) => {
                clearTimeout(timer);
                this.#events.off('completion', check);
                resolve(value);
            };
            const timer = setTimeout(() => done(null), timeoutMs);
            this.#events.on('completion', check);
        });
    }

    reset() {
        this.#completions.clear();
    }
}

// The sample of `--demo-execution`: a script importing another, reading an input, logging, storing an output.
export const DEMO_EXECUTION = Object.freeze({
    scripts: [
        {
            path: 'main.js',
            code: [
                "import { greeting } from './lib/greeting.js';",
                '',
                "const name = input('name');",
                'const text = greeting(name);',
                'log.info(text);',
                "output('greeting', text);",
                '',
            ].join('\n'),
        },
        { path: 'lib/greeting.js', code: 'export function greeting(name) {\n    return `Hello, ${name}!`;\n}\n' },
    ],
    scriptsToRun: ['main.js'],
    input: { name: 'world' },
});
