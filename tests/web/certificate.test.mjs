// The demo page's certificate walk against OpenSSL's certificates and node's own X.509 parser.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { subjectPublicKeyInfo } from '../../web/demo/certificate.js';

const dir = mkdtempSync(join(tmpdir(), 'agente-web-cert-'));
after(() => rmSync(dir, { recursive: true, force: true }));

function openssl(...args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

function der(name) {
  openssl('x509', '-in', `${name}.pem`, '-outform', 'DER', '-out', `${name}.der`);
  return new Uint8Array(readFileSync(join(dir, `${name}.der`)));
}

// Self-signed v3 certificates; a CA-signed v1 certificate has no version field at all.
function makeCertificates() {
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'rsa.key', '-out', 'rsa.pem',
          '-days', '1', '-subj', '/C=BR/O=Teste/CN=FULANO DE TAL:12345678901');
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
          '-keyout', 'ec.key', '-out', 'ec.pem', '-days', '1', '-subj', '/CN=EC');
  openssl('req', '-new', '-newkey', 'rsa:1024', '-nodes', '-keyout', 'v1.key', '-out', 'v1.csr',
          '-subj', '/CN=V1');
  openssl('x509', '-req', '-in', 'v1.csr', '-signkey', 'v1.key', '-out', 'v1.pem', '-days', '1');
  return { rsa: der('rsa'), ec: der('ec'), v1: der('v1') };
}

const certificates = makeCertificates();

test('finds the SubjectPublicKeyInfo node finds', () => {
  for (const [kind, certificate] of Object.entries(certificates)) {
    const expected = new X509Certificate(certificate).publicKey.export({ type: 'spki', format: 'der' });
    assert.deepEqual(Buffer.from(subjectPublicKeyInfo(certificate)), expected, kind);
  }
});

test('refuses what is not a whole certificate', () => {
  const { rsa } = certificates;
  const cases = {
    empty: new Uint8Array(),
    'not a sequence': Uint8Array.of(0x02, 0x01, 0x00),
    truncated: rsa.subarray(0, 300),
    'length field of five bytes': Uint8Array.of(0x30, 0x85, 1, 0, 0, 0, 0),
    'sequence of integers': Uint8Array.of(0x30, 0x08, 0x30, 0x06, 2, 1, 1, 2, 1, 1),
  };
  for (const [name, bytes] of Object.entries(cases))
    assert.throws(() => subjectPublicKeyInfo(bytes), Error, name);
});
