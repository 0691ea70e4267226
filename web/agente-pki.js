// Agente PKI client for web pages: lists the user's certificates and signs with them through the
// agent's HTTP service on 127.0.0.1:60320. No dependencies; bytes in, bytes out (the Base64 of
// the wire stays inside this module).

export const DEFAULT_BASE_URL = 'http://127.0.0.1:60320';

// Listing answers at once; a signature may wait for the user at a PIN dialog.
export const DEFAULT_LIST_TIMEOUT_MS = 30_000;
export const DEFAULT_SIGN_TIMEOUT_MS = 300_000;

// JSON bodies above this size go gzip-compressed when the browser has CompressionStream. The
// agent's 2 MiB body limit counts the decompressed bytes, so compression saves transfer only.
export const DEFAULT_COMPRESS_ABOVE = 64 * 1024;

export const NOT_RUNNING_TEXT = 'Agente não está em execução';
// The agent answers but the browser hides the answer: it refuses this site without the
// cross-origin headers (a site left out of the agent's allowed_origin list, or a page reaching it
// through another host name).
export const SITE_REFUSED_TEXT = 'O Agente PKI está em execução, mas recusa os pedidos deste site';

// How long the check that something listens may take, after a call failed without an answer.
const PROBE_TIMEOUT_MS = 3_000;

// Every failure of a call: `message` is the agent's own Portuguese text when it answered,
// `status` its HTTP status (0 when there was no answer), `route` the path called.
export class AgentePkiError extends Error {
  constructor(message, { status = 0, route = '', cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'AgentePkiError';
    this.status = status;
    this.route = route;
  }
}

// Nothing listens on the agent's address (connection refused).
export class AgentNotRunningError extends AgentePkiError {
  constructor(route, cause) {
    super(NOT_RUNNING_TEXT, { route, cause });
    this.name = 'AgentNotRunningError';
  }
}

// The agent refused this site (status 403): the user blocked it or did not confirm it ("Acesso
// negado pelo usuário", "Acesso não confirmado pelo usuário"), no dialog could ask the user, or
// the agent does not serve this site at all (SITE_REFUSED_TEXT). `message` is the agent's text
// when the page could read it.
export class AgentDeniedError extends AgentePkiError {
  constructor(message, route, cause) {
    super(message, { status: 403, route, cause });
    this.name = 'AgentDeniedError';
  }
}

// No answer within the time limit; the request was aborted.
export class AgentTimeoutError extends AgentePkiError {
  constructor(route, timeoutMs) {
    super(`O agente não respondeu em ${Math.round(timeoutMs / 1000)} s`, { route });
    this.name = 'AgentTimeoutError';
    this.timeoutMs = timeoutMs;
  }
}

export class AgentePki {
  #fetch;

  constructor({
    baseUrl = DEFAULT_BASE_URL,
    listTimeoutMs = DEFAULT_LIST_TIMEOUT_MS,
    signTimeoutMs = DEFAULT_SIGN_TIMEOUT_MS,
    compressAbove = DEFAULT_COMPRESS_ABOVE,
    fetch: fetchFunction,
  } = {}) {
    this.baseUrl = baseUrl.replace(/\/+$/, '');
    this.listTimeoutMs = listTimeoutMs;
    this.signTimeoutMs = signTimeoutMs;
    this.compressAbove = compressAbove;
    this.#fetch = fetchFunction;
  }

  async listCertificates(options = {}) {
    const answer = await this.#call('/certificates', null, this.listTimeoutMs, options);
    return answer.map((item) => ({
      nome: item.nome,
      documento: item.documento,
      validade: item.validade,
      serial: item.serial,
      der: fromBase64(item.base64),
    }));
  }

  // The agent hashes the UTF-8 bytes of `text` with SHA-256 and signs with the store key.
  async signChallenge(serial, text, options = {}) {
    const answer = await this.#call('/sign_challenge', { serial, frase: String(text) },
                                    this.signTimeoutMs, options);
    const assinatura = fromBase64(answer.assinatura);
    return {
      assinatura,
      signaturePkcs1: assinatura.slice().reverse(),
      certificado: fromBase64(answer.certificado),
    };
  }

  // Signs a SHA-256 digest (32 bytes) that the page computed.
  async signDigest(serial, digest, options = {}) {
    const answer = await this.#call('/sign_bytes', { serial, frase: toBase64(bytesOf(digest)) },
                                    this.signTimeoutMs, options);
    return { assinatura: fromBase64(answer.assinatura), certificado: fromBase64(answer.certificado) };
  }

  // Signs a PDF (a Blob or File, or bytes) with the token key of the certificate `serial`; returns
  // the signed file. The document goes as it is, through the agent's raw PDF route: no Base64,
  // and a File is read by the browser as it is sent.
  async signPdf(serial, pdf, options = {}) {
    if (options.carimbo !== undefined && options.carimbo !== false) {
      // A visible stamp goes through the JSON form, which carries its placement.
      const request = { serial, frase: toBase64(await bytesOfDocument(pdf)), carimbo: options.carimbo };
      if (options.formato !== undefined) request.formato = options.formato;
      const answer = await this.#call('/sign_pdf', request, this.signTimeoutMs, options);
      return fromBase64(answer.pdf_assinado);
    }
    const query = new URLSearchParams({ serial: String(serial) });
    if (options.formato !== undefined) query.set('formato', options.formato);
    const body = typeof Blob === 'function' && pdf instanceof Blob ? pdf : bytesOf(pdf);
    const init = { method: 'POST', headers: { 'Content-Type': 'application/pdf' }, body };
    return this.#exchange('/sign_pdf', `/sign_pdf?${query}`, init, this.signTimeoutMs, options,
                          async (response) => new Uint8Array(await response.arrayBuffer()));
  }

  // Whether anything answers at the agent's address, even an answer the page may not read: a
  // no-cors GET of a path that is no route, which runs nothing in the agent and sends no Origin.
  async #answersAtAll() {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
    try {
      const fetchFunction = this.#fetch ?? globalThis.fetch;
      await fetchFunction(`${this.baseUrl}/`, { mode: 'no-cors', cache: 'no-store',
                                                 credentials: 'omit', signal: controller.signal });
      return true;
    } catch {
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  async #call(route, request, defaultTimeoutMs, options = {}) {
    const init = { method: request ? 'POST' : 'GET', headers: {} };
    if (request) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(request);
      if (init.body.length > this.compressAbove && typeof CompressionStream === 'function') {
        init.body = await gzip(init.body);
        init.headers['Content-Encoding'] = 'gzip';
      }
    }
    return this.#exchange(route, route, init, defaultTimeoutMs, options, readJson);
  }

  // One call: `target` is the route with its query; `read` takes a successful answer's body.
  async #exchange(route, target, init, defaultTimeoutMs,
                  { timeoutMs = defaultTimeoutMs, signal } = {}, read) {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, timeoutMs);
    const forwardAbort = () => controller.abort(signal.reason);
    signal?.addEventListener('abort', forwardAbort, { once: true });
    if (signal?.aborted) forwardAbort();
    init.signal = controller.signal;
    try {
      let response;
      let text;
      try {
        // Called unbound: browsers refuse a fetch whose `this` is not the window.
        const fetchFunction = this.#fetch ?? globalThis.fetch;
        response = await fetchFunction(this.baseUrl + target, init);
        if (response.ok) return await read(response, route);
        text = await response.text();
      } catch (error) {
        if (timedOut) throw new AgentTimeoutError(route, timeoutMs);
        if (signal?.aborted) throw signal.reason;
        if (error instanceof TypeError) {
          // A refusal without the cross-origin headers reads as a network failure too: an
          // answer the page may not read tells that the agent runs.
          if (await this.#answersAtAll())
            throw new AgentDeniedError(SITE_REFUSED_TEXT, route, error);
          throw new AgentNotRunningError(route, error);
        }
        throw error;
      }
      if (response.status === 403)
        throw new AgentDeniedError(text ? errorText(text, 403) : SITE_REFUSED_TEXT, route);
      throw new AgentePkiError(errorText(text, response.status), { status: response.status, route });
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', forwardAbort);
    }
  }
}

async function readJson(response, route) {
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new AgentePkiError('Resposta inválida do agente', { status: response.status, route,
                                                               cause: error });
  }
}

// The agent's error bodies: a bare JSON string (/certificates, /sign_challenge), an object
// {"erro"} (/sign_bytes, /sign_pdf), or plain text when the request itself was refused.
function errorText(body, status) {
  try {
    const value = JSON.parse(body);
    if (typeof value === 'string') return value;
    if (value && typeof value.erro === 'string') return value.erro;
  } catch {
    // plain text
  }
  return body || `HTTP ${status}`;
}

// The bytes of a document given as a Blob or File, or as bytes.
async function bytesOfDocument(pdf) {
  if (typeof Blob === 'function' && pdf instanceof Blob) return new Uint8Array(await pdf.arrayBuffer());
  return bytesOf(pdf);
}

function bytesOf(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError('esperados bytes: Uint8Array, ArrayBuffer ou outra vista de ArrayBuffer');
}

export function toBase64(bytes) {
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  let text = '';
  const CHUNK = 0x8000;  // keeps String.fromCharCode's argument list small
  for (let i = 0; i < bytes.length; i += CHUNK)
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
  return btoa(text);
}

export function fromBase64(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function gzip(text) {
  const stream = new Blob([text]).stream().pipeThrough(new CompressionStream('gzip'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// The functions of one shared client on the default address.
const defaultAgent = new AgentePki();
export const listCertificates = (options) => defaultAgent.listCertificates(options);
export const signChallenge = (serial, text, options) =>
  defaultAgent.signChallenge(serial, text, options);
export const signDigest = (serial, digest, options) =>
  defaultAgent.signDigest(serial, digest, options);
export const signPdf = (serial, pdf, options) => defaultAgent.signPdf(serial, pdf, options);
