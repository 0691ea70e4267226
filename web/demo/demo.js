// The demo page: lists the certificates, signs a challenge and verifies it here with WebCrypto,
// signs a PDF and offers the signed file for download.
import { AgentePki } from '../agente-pki.js';
import { subjectPublicKeyInfo } from './certificate.js';

// ?agente=URL points the page at an agent on another address.
const agent = new AgentePki({
  baseUrl: new URLSearchParams(location.search).get('agente') ?? undefined,
});
const $ = (id) => document.getElementById(id);

function showState(text, failed = false) {
  $('estado').textContent = text;
  $('estado').classList.toggle('erro', failed);
}

function showFailure(error) {
  showState(error.message, true);
}

function selectedSerial() {
  const chosen = document.querySelector('input[name="certificado"]:checked');
  if (!chosen) throw new Error('Escolha um certificado na lista');
  return chosen.value;
}

async function listCertificates() {
  showState('Consultando o agente...');
  const body = $('certificados');
  try {
    const certificates = await agent.listCertificates();
    body.replaceChildren(...certificates.map((certificate, index) => {
      const row = document.createElement('tr');
      row.dataset.serial = certificate.serial;
      const choice = document.createElement('input');
      Object.assign(choice, { type: 'radio', name: 'certificado', value: certificate.serial,
                              checked: index === 0 });
      const cells = [choice, certificate.nome, certificate.documento, certificate.validade,
                     certificate.serial];
      for (const content of cells) {
        const cell = document.createElement('td');
        cell.append(content);
        row.append(cell);
      }
      return row;
    }));
    showState(`${certificates.length} certificado(s) encontrado(s)`);
  } catch (error) {
    body.replaceChildren();
    showFailure(error);
  }
}

async function verifyChallenge(text, signature) {
  const key = await crypto.subtle.importKey(
      'spki', subjectPublicKeyInfo(signature.certificado),
      { name: 'RSASSA-PKCS1-v1_5', hash: 'SHA-256' }, false, ['verify']);
  return crypto.subtle.verify('RSASSA-PKCS1-v1_5', key, signature.signaturePkcs1,
                              new TextEncoder().encode(text));
}

async function signChallenge() {
  const result = $('resultado-desafio');
  result.textContent = '';
  result.className = '';
  try {
    const text = $('desafio').value;
    const signature = await agent.signChallenge(selectedSerial(), text);
    const valid = await verifyChallenge(text, signature);
    result.textContent = valid ? 'Assinatura verificada' : 'Assinatura inválida';
    result.className = valid ? 'ok' : 'falha';
    showState('Desafio assinado');
  } catch (error) {
    result.textContent = error.message;
    result.className = 'falha';
    showFailure(error);
  }
}

async function signPdf() {
  const result = $('resultado-pdf');
  result.replaceChildren();
  result.className = '';
  try {
    const file = $('pdf').files[0];
    if (!file) throw new Error('Escolha um arquivo PDF');
    const formato = $('formato').value || undefined;
    const carimbo = $('carimbo').checked || undefined;
    // The File itself: the browser reads it as it sends it.
    const signed = await agent.signPdf(selectedSerial(), file, { formato, carimbo });
    const link = document.createElement('a');
    link.id = 'baixar';
    link.href = URL.createObjectURL(new Blob([signed], { type: 'application/pdf' }));
    link.download = file.name.replace(/\.pdf$/i, '') + '-assinado.pdf';
    link.textContent = `Baixar ${link.download} (${signed.length} bytes)`;
    // The signed file shown by the browser's own PDF viewer, the stamp on its last page.
    const view = document.createElement('iframe');
    view.id = 'pdf-assinado';
    view.title = 'PDF assinado';
    view.src = link.href;
    view.width = '100%';
    view.height = '480';
    result.append(link, view);
    showState('PDF assinado');
  } catch (error) {
    result.textContent = error.message;
    result.className = 'falha';
    showFailure(error);
  }
}

$('atualizar').addEventListener('click', listCertificates);
$('assinar-desafio').addEventListener('click', signChallenge);
$('assinar-pdf').addEventListener('click', signPdf);
$('desafio').value = `desafio-${crypto.randomUUID()}`;
listCertificates();
