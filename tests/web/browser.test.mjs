// The demo page in Debian's Chromium, served from an origin of its own, against the built agent
// with a store and a SoftHSM2 token: the list, a challenge verified in the page, a signed PDF
// downloaded and checked by pdfsig, and the page's word when the agent stops; then the user's
// decision per site through the pinentry stand-in, and the agent's refusals as the page shows
// them. Screenshots of each step go to $WEB_ARTIFACTS.
import assert from 'node:assert/strict';
import {
  appendFileSync, chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync,
  statSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { SITE_REFUSED_TEXT } from '../../web/agente-pki.js';
import { makeFixture, run, startAgent } from './agent.mjs';

const webDir = fileURLToPath(new URL('../../web/', import.meta.url));
const { chromium } = createRequire(join(webDir, 'package.json'))('playwright-core');
const artifacts = process.env.WEB_ARTIFACTS ?? join(tmpdir(), 'agente-web-artifacts');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

// Serves web/ as static files: the page's origin, not the agent's.
function servePages() {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    try {
      const body = readFileSync(join(webDir, path));
      response.writeHead(200, { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The pinentry stand-in of the consent tests in a folder of its own: it records what it is told
// and reads each dialog's answer from a FIFO.
async function fakePinentry() {
  const dir = mkdtempSync(join(tmpdir(), 'agente-pinentry-'));
  const program = join(dir, 'pinentry');
  copyFileSync(fileURLToPath(new URL('../consent/fake_pinentry.sh', import.meta.url)), program);
  chmodSync(program, 0o700);
  await run('mkfifo', [join(dir, 'answer')]);
  const told = () => (existsSync(join(dir, 'told')) ? readFileSync(join(dir, 'told'), 'utf8') : '');
  const shown = () => told().split('\n').filter((line) => line === 'CONFIRM').length;
  return {
    program, told, shown,
    // Waits for dialog `count`, then answers it (the write waits for the stand-in to read).
    async answer(count, word) {
      const deadline = Date.now() + 30_000;
      while (shown() < count) {
        if (Date.now() > deadline) throw new Error(`dialog ${count} never showed: ${told()}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      writeFileSync(join(dir, 'answer'), `${word}\n`);
    },
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

// A PDF of one page and one stream of `size` bytes, with a classic cross-reference table.
function largePdf(size) {
  const parts = ['%PDF-1.7\n'];
  const offsets = [];
  let length = parts[0].length;
  const add = (text) => { parts.push(text); length += text.length; };
  const object = (number, body) => { offsets[number] = length; add(`${number} 0 obj\n${body}\nendobj\n`); };
  object(1, '<< /Type /Catalog /Pages 2 0 R >>');
  object(2, '<< /Type /Pages /Kids [3 0 R] /Count 1 >>');
  object(3, '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>');
  object(4, `<< /Length ${size} >>\nstream\n${'%'.repeat(size)}\nendstream`);
  const xref = length;
  add('xref\n0 5\n0000000000 65535 f \n');
  for (let n = 1; n <= 4; n++) add(`${String(offsets[n]).padStart(10, '0')} 00000 n \n`);
  add(`trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  return parts.join('');
}

let fixture;
let agent;
let pages;
let profile;
let browser;
before(async () => {
  mkdirSync(artifacts, { recursive: true });
  fixture = await makeFixture();
  agent = await startAgent(fixture);
  pages = await servePages();
  profile = mkdtempSync(join(tmpdir(), 'agente-chromium-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});
after(async () => {
  await browser?.close();
  pages?.close();
  await agent?.stop();
  fixture?.remove();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

test('the demo page lists, signs, verifies, downloads, and notices a stopped agent', async () => {
  const page = browser.pages()[0] ?? await browser.newPage();
  page.setDefaultTimeout(60_000);
  const pdfRequests = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/sign_pdf' && request.method() === 'POST')
      pdfRequests.push({ url: request.url(), headers: request.headers() });
  });
  const shot = (name) => page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });

  await page.goto(`http://127.0.0.1:${pages.address().port}/demo/index.html`);
  await page.locator('#estado', { hasText: '2 certificado(s) encontrado(s)' }).waitFor();
  const rows = await page.locator('#certificados tr').evaluateAll((all) =>
    all.map((row) => [row.dataset.serial, row.cells[1].textContent, row.cells[2].textContent]));
  assert.deepEqual(rows, [[fixture.outro, 'BELTRANA DA SILVA', '987.654.321-00'],
                          [fixture.titular, 'Titular 01', '123.456.789-01']]);
  await shot('1-lista');

  await page.check(`input[value="${fixture.titular}"]`);
  await page.fill('#desafio', 'desafio da página: ação às 10h');
  await page.click('#assinar-desafio');
  await page.locator('#resultado-desafio.ok', { hasText: 'Assinatura verificada' }).waitFor();
  await shot('2-desafio');

  // A 20 MB document, ten times what the JSON form takes, goes as it is through the raw route.
  const large = join(fixture.dir, 'grande.pdf');
  writeFileSync(large, largePdf(20 * 1024 * 1024));
  await page.setInputFiles('#pdf', large);
  await page.click('#assinar-pdf');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#baixar')]);
  assert.equal(download.suggestedFilename(), 'grande-assinado.pdf');
  const signed = join(fixture.dir, 'grande-assinado.pdf');
  await download.saveAs(signed);
  const { stdout } = await run('pdfsig', [signed]);
  assert.match(stdout, /Signature Validation: Signature is Valid\./);
  assert.equal(new URL(pdfRequests.at(-1).url).search, `?serial=${fixture.titular}`);
  assert.equal(pdfRequests.at(-1).headers['content-type'], 'application/pdf');
  assert.deepEqual(readFileSync(signed).subarray(0, statSync(large).size), readFileSync(large));
  await shot('3-pdf');

  // A visible stamp goes through the JSON form; the page shows the signed page.
  await page.setInputFiles('#pdf', fixture.pdf);
  await page.check('#carimbo');
  await page.click('#assinar-pdf');
  const [stampedDownload] =
    await Promise.all([page.waitForEvent('download'), page.click('#baixar')]);
  const stamped = join(fixture.dir, 'carimbado-assinado.pdf');
  await stampedDownload.saveAs(stamped);
  assert.match((await run('pdfsig', [stamped])).stdout, /Signature Validation: Signature is Valid\./);
  assert.equal(pdfRequests.at(-1).headers['content-encoding'], 'gzip');
  const text = await run('pdftotext', ['-enc', 'UTF-8', stamped, '-']);
  assert.match(text.stdout, /Assinado digitalmente por/);
  await page.locator('#pdf-assinado').waitFor();
  await shot('3b-pdf-carimbo');

  assert.equal(await agent.stop(), 0);
  await page.click('#atualizar');
  await page.locator('#estado.erro', { hasText: 'Agente não está em execução' }).waitFor();
  assert.equal(await page.locator('#certificados tr').count(), 0);
  await shot('4-agente-parado');
});

test('a site asks once and is served after Permitir; a blocked or unlisted site reads the refusal',
     async () => {
  const pinentry = await fakePinentry();
  try {
    const settings = join(fixture.config, 'agente-pki/agente-pki.conf');
    appendFileSync(settings, `site_consent = ask\npinentry_program = ${pinentry.program}\n`);
    agent = await startAgent(fixture);
    const page = await browser.newPage();
    page.setDefaultTimeout(60_000);
    const shot = (name) => page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
    const port = pages.address().port;

    const allowed = `http://127.0.0.1:${port}`;
    await page.goto(`${allowed}/demo/index.html`);
    await pinentry.answer(1, 'ok');
    await page.locator('#estado', { hasText: '2 certificado(s) encontrado(s)' }).waitFor();
    assert.ok(pinentry.told().includes(`SETTITLE Agente PKI: permissão para ${allowed}\n`),
              pinentry.told());
    await shot('5-site-permitido');

    const blocked = `http://localhost:${port}`;
    await page.goto(`${blocked}/demo/index.html`);
    await pinentry.answer(2, 'notok');
    await page.locator('#estado.erro', { hasText: 'Acesso negado pelo usuário' }).waitFor();
    await shot('6-site-bloqueado');

    // A site outside the allowed_origin list: refused without the cross-origin headers, so the
    // browser hides the answer; the page still learns that the agent runs.
    assert.equal(await agent.stop(), 0);
    appendFileSync(settings, `allowed_origin = ${allowed}\n`);
    agent = await startAgent(fixture);
    await page.click('#atualizar');
    await page.locator('#estado.erro', { hasText: SITE_REFUSED_TEXT }).waitFor();
    await shot('7-site-fora-da-lista');
    assert.equal(pinentry.shown(), 2);
  } finally {
    pinentry.remove();
  }
});
