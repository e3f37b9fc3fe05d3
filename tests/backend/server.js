#!/usr/bin/env node
// The local test backend. Prints one JSON line with its addresses and pins on stdout, then serves until
// SIGTERM, SIGINT or the end of stdin (unless --standalone or --ignore-stdin). Diagnostics go to stderr.
// See README.md for the options, the startup line and the control interface.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { startBackend } from './lib/backend.js';
import { makeSigningKeys } from './lib/executions.js';
import { checkDnsName, makeTlsMaterial } from './lib/tls.js';

const USAGE = `usage: node server.js [--standalone [--demo-execution]] [--state-dir DIR] [--port PORT]
    [--dev-config PATH] [--name HOST]... [--other-key-name HOST] [--client-id ID] [--ignore-stdin]
    [--device-code-lifetime S] [--token-lifetime S] [--auto-approve-ms MS] [--only-from ADDRESS]`;

const log = (line) => process.stderr.write(`backend: ${line}\n`);

function fail(message) {
    log(message);
    process.exit(1);
}

function integerOption(values, name, fallback) {
    const text = values[name];
    if (text === undefined) return fallback;
    if (!/^\d+$/.test(text)) fail(`--${name} takes a whole number, not ${JSON.stringify(text)}\n${USAGE}`);
    return Number(text);
}

// The backend knows its client as an authorization server does: by registration, here the build's id.
function buildClientId() {
    const settings = join(dirname(fileURLToPath(import.meta.url)), '../../cmake/build_settings.cmake');
    try {
        return /set\(LARKSPIRE_OAUTH_CLIENT_ID\s+"([^"]+)"/.exec(readFileSync(settings, 'utf8'))?.[1];
    } catch {
        return undefined;
    }
}

function writeAtomically(path, text, mode = 0o666) {
    mkdirSync(dirname(path), { recursive: true });
    const temporary = `${path}.${process.pid}.tmp`;
    writeFileSync(temporary, text, { mode });
    renameSync(temporary, path);
}

let values;
try {
    ({ values } = parseArgs({
        options: {
            standalone: { type: 'boolean', default: false },
            'demo-execution': { type: 'boolean', default: false },
            'state-dir': { type: 'string' },
            port: { type: 'string' },
            'dev-config': { type: 'string' },
            name: { type: 'string', multiple: true, default: [] },
            'other-key-name': { type: 'string' },
            'client-id': { type: 'string' },
            'ignore-stdin': { type: 'boolean', default: false },
            'device-code-lifetime': { type: 'string' },
            'token-lifetime': { type: 'string' },
            'auto-approve-ms': { type: 'string' },
            'only-from': { type: 'string' },
            help: { type: 'boolean', default: false },
        },
    }));
} catch (error) {
    fail(`${error.message}\n${USAGE}`);
}
if (values.help) {
    process.stdout.write(`${USAGE}\n`);
    process.exit(0);
}

const clientId = values['client-id'] ?? buildClientId();
if (!clientId) fail('no OAuth client id: give --client-id');
const names = ['localhost', ...values.name.filter((n) => n !== 'localhost')];
const otherKeyName = values['other-key-name'];
try {
    [...names, ...(otherKeyName ? [otherKeyName] : [])].forEach(checkDnsName);
} catch (error) {
    fail(error.message);
}
if (otherKeyName && names.includes(otherKeyName)) fail('--other-key-name must differ from every --name');
if (values['demo-execution'] && !values.standalone) fail('--demo-execution goes with --standalone');

const config = {
    deviceCodeExpiresIn: integerOption(values, 'device-code-lifetime', 300),
    tokenExpiresIn: integerOption(values, 'token-lifetime', 3600),
    refreshTokenExpiresIn: null,
    autoApproveMs: integerOption(values, 'auto-approve-ms', values.standalone ? 2000 : null),
};

const port = integerOption(values, 'port', 0);
if (port > 65535) fail(`--port takes 0 to 65535\n${USAGE}`);

const keepState = values['state-dir'] !== undefined;
const stateDir = keepState ? resolve(values['state-dir']) : mkdtempSync(join(tmpdir(), 'larkspire-backend-'));
mkdirSync(stateDir, { recursive: true, mode: 0o700 });
process.on('exit', () => keepState || rmSync(stateDir, { recursive: true, force: true }));

// A kept state folder also keeps the tokens, so that a backend started again on it knows its sign-ins.
const tokensFile = join(stateDir, 'tokens.json');
function savedTokens() {
    if (!keepState || !existsSync(tokensFile)) return undefined;
    try {
        return JSON.parse(readFileSync(tokensFile, 'utf8'));
    } catch (error) {
        fail(`the saved tokens in ${tokensFile} can't be read: ${error.message}`);
    }
}

// The metadata stand-in's port is kept with the state, so that a backend started again on its port keeps its
// developer configuration.
const metadataPortFile = join(stateDir, 'metadata-port');
const savedMetadataPort = keepState && values.port !== undefined && existsSync(metadataPortFile)
    ? Number(readFileSync(metadataPortFile, 'utf8')) : 0;

// Set up before the startup line, so that a test may signal us as soon as it has read it.
let backend;
let stopping = false;
async function stop(reason) {
    if (stopping) return;
    stopping = true;
    log(`stopping (${reason})`);
    await backend?.close();
    process.exit(0);
}

process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
if (!values.standalone && !values['ignore-stdin']) {
    // A test that dies closes our stdin; we must not outlive it.
    process.stdin.on('end', () => stop('end of stdin'));
    process.stdin.on('error', () => stop('stdin failed'));
    process.stdin.resume();
}

try {
    const tls = makeTlsMaterial(stateDir, names, otherKeyName);
    const signingKeys = makeSigningKeys(stateDir);
    backend = await startBackend({
        clientId, tls, signingKeys, config, standalone: values.standalone, demoExecution: values['demo-execution'], log,
        saveDir: values.standalone && keepState ? join(stateDir, 'received') : null,
        port,
        metadataPort: savedMetadataPort,
        onlyFrom: values['only-from'],
        savedTokens: savedTokens(),
        saveTokens: keepState ? (state) => writeAtomically(tokensFile, `${JSON.stringify(state)}\n`, 0o600) : undefined,
    });

    if (keepState) writeAtomically(metadataPortFile, `${backend.metadataPort}\n`);
    if (values['dev-config']) {
        writeAtomically(resolve(values['dev-config']), `${JSON.stringify({
            backendUrl: backend.origin,
            staticHost: values.name[0] ?? null,
            backendPin: tls.server.spkiSha256,
            staticPin: tls.server.spkiSha256,
            trustedCa: tls.caCert,
            hosts: [...names, ...(otherKeyName ? [otherKeyName] : [])],
            executionKeys: [signingKeys.execution.publicBase64],
            visionKeys: [signingKeys.vision.publicBase64],
            cloudMetadataUrl: backend.metadataUrl,
        }, null, 2)}\n`);
    }
    process.stdout.write(`${JSON.stringify({
        origin: backend.origin,
        port: backend.port,
        controlUrl: backend.controlUrl,
        metadataUrl: backend.metadataUrl,
        caCert: tls.caCert,
        spkiSha256: tls.server.spkiSha256,
        otherSpkiSha256: tls.other?.spkiSha256 ?? null,
        executionKey: signingKeys.execution.publicBase64,
        visionKey: signingKeys.vision.publicBase64,
    })}\n`);
    log(`serving ${backend.origin} (control ${backend.controlUrl}, state ${stateDir})`);
} catch (error) {
    fail(`failed to start: ${error.message}`);
}
