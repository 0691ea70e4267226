// Types of agente-pki.js, the client of the Agente PKI signing agent.

export declare const DEFAULT_BASE_URL: 'http://127.0.0.1:60320';
export declare const DEFAULT_LIST_TIMEOUT_MS: number;
export declare const DEFAULT_SIGN_TIMEOUT_MS: number;
export declare const DEFAULT_COMPRESS_ABOVE: number;
/** The message of AgentNotRunningError: "Agente não está em execução". */
export declare const NOT_RUNNING_TEXT: string;
/**
 * The message of AgentDeniedError when the agent runs but refuses this site without letting the
 * page read why (an origin left out of its `allowed_origin` list, or another host name).
 */
export declare const SITE_REFUSED_TEXT: string;

/** Bytes in any of the usual forms. */
export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

/** The PDF signature formats of /sign_pdf; the agent's default is "pkcs7". */
export type FormatoPdf = 'pkcs7' | 'pades' | 'pades-icp-brasil';

/** One certificate of the user's store, as /certificates lists it. */
export interface Certificate {
  /** Holder name (the common name before ":"). */
  nome: string;
  /** Holder document (CPF or CNPJ layout). */
  documento: string;
  /** Expiry date, as the agent writes it. */
  validade: string;
  /** Serial number in upper-case hexadecimal: the `serial` every signing call takes. */
  serial: string;
  /** The certificate's DER bytes. */
  der: Uint8Array;
}

/** A signature by a store key (/sign_bytes), PKCS #1 byte order. */
export interface Signature {
  /** RSASSA-PKCS1-v1_5 signature, most significant byte first (as WebCrypto and OpenSSL take it). */
  assinatura: Uint8Array;
  /** The signer certificate's DER bytes. */
  certificado: Uint8Array;
}

/** A challenge signature (/sign_challenge). */
export interface ChallengeSignature {
  /** The signature exactly as the agent sends it: least significant byte first. */
  assinatura: Uint8Array;
  /** The same signature reversed into PKCS #1 order, ready for WebCrypto or OpenSSL. */
  signaturePkcs1: Uint8Array;
  /** The signer certificate's DER bytes. */
  certificado: Uint8Array;
}

export interface CallOptions {
  /** Abort the call after this many milliseconds (AgentTimeoutError). */
  timeoutMs?: number;
  /** Abort the call from outside; the signal's reason is thrown. */
  signal?: AbortSignal;
}

/** Where a visible stamp goes: `pagina` 1-based, negative counts from the end (default -1, the
 * last page); `retangulo` [x, y, largura, altura] in points from the lower-left corner of the page
 * as shown (default 180 x 60, 36 points from the bottom-right corner, above earlier stamps). */
export interface Carimbo {
  pagina?: number;
  retangulo?: [number, number, number, number];
}

export interface SignPdfOptions extends CallOptions {
  /** Signature format; omitted means the agent's default. */
  formato?: FormatoPdf;
  /** A visible stamp (signer, masked CPF, date, validator address): `true` for the defaults. */
  carimbo?: boolean | Carimbo;
}

export interface AgentePkiOptions {
  /** Default http://127.0.0.1:60320. */
  baseUrl?: string;
  /** Default time limit of /certificates (30 s). */
  listTimeoutMs?: number;
  /** Default time limit of the signing calls (5 min: the user may be at a PIN dialog). */
  signTimeoutMs?: number;
  /** Request bodies larger than this are sent gzip-compressed when CompressionStream exists. */
  compressAbove?: number;
  /** The fetch to use; the global one by default. */
  fetch?: typeof fetch;
}

/** Any failure of a call. `message` is the agent's Portuguese text when it answered. */
export declare class AgentePkiError extends Error {
  constructor(message: string, init?: { status?: number; route?: string; cause?: unknown });
  /** The HTTP status of the answer; 0 when there was none. */
  readonly status: number;
  /** The route called, such as "/sign_pdf". */
  readonly route: string;
}

/** Nothing answered at the agent's address: the agent is not running. */
export declare class AgentNotRunningError extends AgentePkiError {
  constructor(route: string, cause?: unknown);
}

/**
 * The agent refused this site: status 403. `message` is the agent's text ("Acesso negado pelo
 * usuário", "Acesso não confirmado pelo usuário", "Não foi possível pedir a confirmação do
 * usuário"), or SITE_REFUSED_TEXT when the agent runs but the browser hid its answer.
 */
export declare class AgentDeniedError extends AgentePkiError {
  constructor(message: string, route: string, cause?: unknown);
  readonly status: 403;
}

/** The agent did not answer in time; the request was aborted. */
export declare class AgentTimeoutError extends AgentePkiError {
  constructor(route: string, timeoutMs: number);
  readonly timeoutMs: number;
}

export declare class AgentePki {
  constructor(options?: AgentePkiOptions);
  readonly baseUrl: string;
  listCertificates(options?: CallOptions): Promise<Certificate[]>;
  /** The agent signs the SHA-256 of the UTF-8 bytes of `text`. */
  signChallenge(serial: string, text: string, options?: CallOptions): Promise<ChallengeSignature>;
  /** Signs a 32-byte SHA-256 digest. */
  signDigest(serial: string, digest: Bytes, options?: CallOptions): Promise<Signature>;
  /** Signs a PDF (bytes, or a Blob or File sent as it is read) with the token key of the
   * certificate, through the raw route: no Base64; resolves to the signed file. */
  signPdf(serial: string, pdf: Bytes | Blob, options?: SignPdfOptions): Promise<Uint8Array>;
}

/** The same calls on a shared client at the default address. */
export declare function listCertificates(options?: CallOptions): Promise<Certificate[]>;
export declare function signChallenge(serial: string, text: string,
                                      options?: CallOptions): Promise<ChallengeSignature>;
export declare function signDigest(serial: string, digest: Bytes,
                                   options?: CallOptions): Promise<Signature>;
export declare function signPdf(serial: string, pdf: Bytes | Blob,
                                options?: SignPdfOptions): Promise<Uint8Array>;

/** Standard Base64, the form the agent's wire uses. */
export declare function toBase64(bytes: Uint8Array): string;
export declare function fromBase64(text: string): Uint8Array;
