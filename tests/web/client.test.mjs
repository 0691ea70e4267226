// agente-pki.js in node against the built agent: results are bytes that verify, failures come
// back as the agent's own texts with status and route, a stopped agent and a silent one are told
// apart from an agent that answered.
import assert from 'node:assert/strict';
import { createHash, verify, X509Certificate } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  AgentePki, AgentePkiError, AgentNotRunningError, AgentTimeoutError, NOT_RUNNING_TEXT,
} from '../../web/agente-pki.js';
import { makeFixture, run, startAgent, withoutCertificates } from './agent.mjs';

let fixture;
let agent;
before(async () => {
  fixture = await makeFixture();
  agent = await startAgent(fixture);
});
after(async () => {
  await agent?.stop();
  fixture?.remove();
});

// Records the headers of every request the client sends.
function recordingClient(options = {}) {
  const sent = [];
  const client = new AgentePki({
    ...options,
    fetch: (url, init) => {
      sent.push({ url, headers: init.headers });
      return fetch(url, init);
    },
  });
  return { client, sent };
}

test('lists the store with each certificate as DER bytes', async () => {
  const certificates = await new AgentePki().listCertificates();
  assert.deepEqual(certificates.map(({ nome, documento, serial }) => ({ nome, documento, serial })), [
    { nome: 'BELTRANA DA SILVA', documento: '987.654.321-00', serial: fixture.outro },
    { nome: 'Titular 01', documento: '123.456.789-01', serial: fixture.titular },
  ]);
  for (const certificate of certificates)
    assert.equal(new X509Certificate(certificate.der).serialNumber, certificate.serial);
});

test('challenge and digest signatures verify with the listed certificate', async () => {
  const client = new AgentePki();
  const challenge = 'desafio: ação às 10h';
  const signed = await client.signChallenge(fixture.titular, challenge);
  const key = new X509Certificate(signed.certificado).publicKey;
  assert.equal(new X509Certificate(signed.certificado).serialNumber, fixture.titular);
  assert.ok(verify('sha256', Buffer.from(challenge), key, signed.signaturePkcs1));
  // As sent: least significant byte first.
  assert.deepEqual(signed.assinatura, signed.signaturePkcs1.slice().reverse());

  const document = Buffer.from('documento assinado por resumo');
  const digest = createHash('sha256').update(document).digest();
  for (const bytes of [new Uint8Array(digest), digest.buffer.slice(digest.byteOffset,
                                                                   digest.byteOffset + 32)]) {
    const byDigest = await client.signDigest(fixture.titular, bytes);
    assert.ok(verify('sha256', document, key, byDigest.assinatura));
  }
});

test('a PDF goes as it is through the raw route and comes back signed', async () => {
  const { client, sent } = recordingClient();
  const pdf = readFileSync(fixture.pdf);
  const inputs = [[pdf, undefined], [pdf.buffer.slice(pdf.byteOffset, pdf.byteOffset + pdf.length),
                  'pkcs7'], [new Blob([pdf]), 'pades']];
  for (const [input, formato] of inputs) {
    const signed = await client.signPdf(fixture.titular, input, { formato });
    assert.ok(signed instanceof Uint8Array);
    assert.deepEqual(Buffer.from(signed.subarray(0, pdf.length)), pdf);
    const file = join(fixture.dir, 'assinado.pdf');
    writeFileSync(file, signed);
    const { stdout } = await run('pdfsig', [file]);
    assert.match(stdout, /Signature Validation: Signature is Valid\./);
  }
  assert.deepEqual(sent.map((call) => [new URL(call.url).search, call.headers['Content-Type'],
                                       call.headers['Content-Encoding']]),
                   [[`?serial=${fixture.titular}`, 'application/pdf', undefined],
                    [`?serial=${fixture.titular}&formato=pkcs7`, 'application/pdf', undefined],
                    [`?serial=${fixture.titular}&formato=pades`, 'application/pdf', undefined]]);
});

test('carimbo draws the signer on the last page, and a page the file lacks is refused', async () => {
  const client = new AgentePki();
  const pdf = readFileSync(fixture.pdf);
  const signed = await client.signPdf(fixture.titular, pdf, { formato: 'pades', carimbo: true });
  const file = join(fixture.dir, 'carimbado.pdf');
  writeFileSync(file, signed);
  assert.match((await run('pdfsig', [file])).stdout, /Signature Validation: Signature is Valid\./);
  assert.match((await run('pdftotext', ['-enc', 'UTF-8', file, '-'])).stdout,
               /Assinado digitalmente por\n[^\n]+\n(.+\n)?Data: \d\d\/\d\d\/\d{4} \d\d:\d\d:\d\d [+-]\d\d:\d\d\nVerifique em https:\/\/validar\.iti\.gov\.br/);
  await assert.rejects(client.signPdf(fixture.titular, pdf, { carimbo: { pagina: 999 } }),
                       { message: 'Página do carimbo inexistente: 999', status: 400 });
});

test('failures carry the agent text, the status and the route', async () => {
  const client = new AgentePki();
  const pdf = readFileSync(fixture.pdf);
  const cases = [
    ['/sign_challenge', () => client.signChallenge('0BAD', 'x'), 400,
     'Certificado com esse serial não encontrado no Windows Certificate Store'],
    ['/sign_bytes', () => client.signDigest('0BAD', new Uint8Array(32)), 400,
     'Certificado com serial 0BAD não encontrado'],
    ['/sign_pdf', () => client.signPdf('0BAD', pdf), 400,
     'Certificado com esse serial não encontrado.'],
    ['/sign_pdf', () => client.signPdf(fixture.titular, new Uint8Array(1_600_000)), 400,
     'Os dados decodificados não parecem ser um PDF válido.'],
    ['/sign_pdf', () => client.signPdf(fixture.titular, pdf, { formato: 'cades' }), 400,
     'Formato de assinatura desconhecido: cades'],
  ];
  for (const [route, call, status, message] of cases) {
    await assert.rejects(call, (error) => {
      assert.ok(error instanceof AgentePkiError && !(error instanceof AgentNotRunningError));
      assert.deepEqual({ route: error.route, status: error.status, message: error.message },
                       { route, status, message });
      return true;
    });
  }

  await withoutCertificates(fixture, () => assert.rejects(client.listCertificates(), {
    name: 'AgentePkiError', route: '/certificates', status: 500,
    message: 'Nenhum certificado encontrado no Windows Certificate Store',
  }));
});

test('a silent agent times out, and a caller can abort', async () => {
  // Accepts connections and never answers.
  const connections = [];
  const silent = createServer((socket) => connections.push(socket));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const client = new AgentePki({ baseUrl: `http://127.0.0.1:${silent.address().port}` });
  try {
    await assert.rejects(client.listCertificates({ timeoutMs: 200 }), (error) => {
      assert.ok(error instanceof AgentTimeoutError);
      assert.deepEqual({ route: error.route, status: error.status, timeoutMs: error.timeoutMs },
                       { route: '/certificates', status: 0, timeoutMs: 200 });
      return true;
    });
    const controller = new AbortController();
    const call = client.signChallenge('01', 'x', { signal: controller.signal });
    controller.abort(new Error('desistiu'));
    await assert.rejects(call, { message: 'desistiu' });
  } finally {
    for (const socket of connections) socket.destroy();
    silent.close();
  }
});

test('a stopped agent is told apart from one that answered', async () => {
  assert.equal(await agent.stop(), 0);
  await assert.rejects(new AgentePki().listCertificates(), (error) => {
    assert.ok(error instanceof AgentNotRunningError && error instanceof AgentePkiError);
    assert.deepEqual({ route: error.route, status: error.status, message: error.message },
                     { route: '/certificates', status: 0, message: NOT_RUNNING_TEXT });
    return true;
  });
});
