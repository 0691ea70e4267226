// The SubjectPublicKeyInfo of an X.509 certificate, found by walking its DER just far enough:
// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, subjectPublicKeyInfo, ... }, ... }

// The DER element at `offset`: its tag, where its contents start and where it ends.
function element(der, offset, end) {
  if (offset + 2 > end) throw new Error('DER truncado');
  const tag = der[offset];
  let length = der[offset + 1];
  let start = offset + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count === 0 || count > 4 || start + count > end) throw new Error('comprimento DER inválido');
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + der[start + i];
    start += count;
  }
  if (start + length > end) throw new Error('DER truncado');
  return { tag, offset, start, end: start + length };
}

const SEQUENCE = 0x30;
const VERSION = 0xa0;  // [0] EXPLICIT

export function subjectPublicKeyInfo(der) {
  const certificate = element(der, 0, der.length);
  if (certificate.tag !== SEQUENCE) throw new Error('não é um certificado X.509');
  const tbs = element(der, certificate.start, certificate.end);
  if (tbs.tag !== SEQUENCE) throw new Error('não é um certificado X.509');
  let field = element(der, tbs.start, tbs.end);
  if (field.tag === VERSION) field = element(der, field.end, tbs.end);
  // From serialNumber past signature, issuer, validity and subject to the key.
  for (let skip = 0; skip < 5; skip++) field = element(der, field.end, tbs.end);
  if (field.tag !== SEQUENCE) throw new Error('chave pública não encontrada no certificado');
  return der.subarray(field.offset, field.end);
}
