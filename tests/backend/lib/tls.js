// Certificates of one run, made with the openssl command line: a certificate authority of our own, the
// server certificate for "localhost" and the extra names, and optionally a second server key for one
// more name, signed by the same authority, so that a test can watch the pin check fail. A state folder that
// holds them from an earlier run for the same names gives them again, so that a restarted backend keeps its
// pins.

import { execFileSync } from 'node:child_process';
import { X509Certificate, createHash, randomBytes } from 'node:crypto';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const VALID_DAYS = '7';
const DNS_NAME = /^(?=.{1,253}$)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/;

export function checkDnsName(name) {
    if (!DNS_NAME.test(name)) throw new Error(`not a DNS name: ${JSON.stringify(name)}`);
    return name;
}

function openssl(args, cwd) {
    try {
        execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (error) {
        const detail = error.stderr?.toString().trim() || error.message;
        throw new Error(`openssl ${args[0]} failed: ${detail}`);
    }
}

const newKeyArgs = (keyFile) => ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', keyFile];

function makeAuthority(dir) {
    openssl(['req', '-x509', '-new', ...newKeyArgs('ca.key'), '-out', 'ca.pem', '-days', VALID_DAYS, '-sha256',
        '-subj', '/CN=Larkspire local test CA',
        '-addext', 'basicConstraints=critical,CA:TRUE',
        '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
        '-addext', 'subjectKeyIdentifier=hash'], dir);
    chmodSync(join(dir, 'ca.key'), 0o600);
    return join(dir, 'ca.pem');
}

// Makes `<base>.key` and `<base>.pem` for the DNS names (the first is the common name) and 127.0.0.1, so
// that a connection by IP address passes the ordinary verification and only the pin check refuses it.
function makeServerCertificate(dir, base, names) {
    names.forEach(checkDnsName);
    writeFileSync(join(dir, `${base}.ext`), [
        'basicConstraints=critical,CA:FALSE',
        'keyUsage=critical,digitalSignature',
        'extendedKeyUsage=serverAuth',
        `subjectAltName=${[...names.map((n) => `DNS:${n}`), 'IP:127.0.0.1'].join(',')}`,
        'subjectKeyIdentifier=hash',
        'authorityKeyIdentifier=keyid,issuer',
        '',
    ].join('\n'));
    openssl(['req', '-new', ...newKeyArgs(`${base}.key`), '-out', `${base}.csr`, '-subj', `/CN=${names[0]}`], dir);
    chmodSync(join(dir, `${base}.key`), 0o600);
    openssl(['x509', '-req', '-in', `${base}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key',
        '-set_serial', `0x${randomBytes(16).toString('hex')}`, '-days', VALID_DAYS, '-sha256',
        '-extfile', `${base}.ext`, '-out', `${base}.pem`], dir);
    return {
        key: readFileSync(join(dir, `${base}.key`)),
        cert: readFileSync(join(dir, `${base}.pem`)),
    };
}

// SHA-256 over the DER SubjectPublicKeyInfo of a PEM certificate, as 64 lower-case hex digits.
export function spkiSha256(certPem) {
    const spki = new X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
    return createHash('sha256').update(spki).digest('hex');
}

// The key and certificate `<base>.key` and `<base>.pem` of an earlier run when the certificate is still
// valid, was issued by `ca` and serves every one of `names`; else null.
function earlierCertificate(dir, base, names, ca) {
    const [keyFile, certFile] = [join(dir, `${base}.key`), join(dir, `${base}.pem`)];
    if (!existsSync(keyFile) || !existsSync(certFile)) return null;
    try {
        const cert = readFileSync(certFile);
        const x509 = new X509Certificate(cert);
        const now = Date.now();
        if (!x509.verify(ca.publicKey) || Date.parse(x509.validFrom) > now || Date.parse(x509.validTo) <= now) return null;
        if (!names.every((name) => x509.checkHost(name, { subject: 'never' }) !== undefined)) return null;
        return { key: readFileSync(keyFile), cert };
    } catch {
        return null;
    }
}

// The material that an earlier run left in `dir` for the same names, or null when anything is missing.
function earlierTlsMaterial(dir, names, otherKeyName) {
    const caCert = join(dir, 'ca.pem');
    if (!existsSync(caCert) || !existsSync(join(dir, 'ca.key'))) return null;
    let ca;
    try {
        ca = new X509Certificate(readFileSync(caCert));
    } catch {
        return null;
    }
    const server = earlierCertificate(dir, 'server', names, ca);
    const other = otherKeyName ? earlierCertificate(dir, 'other', [otherKeyName], ca) : null;
    if (!server || (otherKeyName && !other)) return null;
    return { caCert, server, other };
}

// Makes all certificates of a run in `dir`, or takes those of an earlier run there when they fit; `names` are
// the server certificate's DNS names.
export function makeTlsMaterial(dir, names, otherKeyName) {
    let { caCert, server, other } = earlierTlsMaterial(dir, names, otherKeyName) ?? {};
    if (!server) {
        caCert = makeAuthority(dir);
        server = makeServerCertificate(dir, 'server', names);
        other = otherKeyName ? makeServerCertificate(dir, 'other', [otherKeyName]) : null;
    }
    return {
        caCert,
        server: { ...server, spkiSha256: spkiSha256(server.cert) },
        other: other && { ...other, name: otherKeyName, spkiSha256: spkiSha256(other.cert) },
    };
}
