#!/usr/bin/env bash
# The real agent-pki.exe under Wine, against Wine's CryptoAPI, driven over HTTP from this system:
# the certificate listing, both store signing routes (signatures checked by OpenSSL here), error
# texts by their structure, the trace's line ends, and the graceful stop at session end.
# Usage: agent_end_to_end.sh AGENTE-PKI.EXE STORE_FIXTURE_TOOL.EXE
# Runs in the Wine prefix of the environment; the agent listens on the fixed port 127.0.0.1:60320.
set -euo pipefail
agent="$(realpath "$1")"
tool="$(realpath "$2")"
wine_run="$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run"
work="$(mktemp -d)"
agent_pid=""
cleanup() {
    [[ -n "$agent_pid" ]] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/checks.sh"
url=http://127.0.0.1:60320

# Fixtures: a certificate with its RSA key (serial DER 00 C3 5A 01), and one without a key.
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout fulano.key -out fulano.pem -days 3650 \
    -subj "/CN=FULANO DE TAL:12345678901" -set_serial 0xC35A01 2>/dev/null
openssl rsa -in fulano.key -outform MSBLOB -out fulano.msblob 2>/dev/null
openssl x509 -in fulano.pem -outform DER -out fulano.der
openssl x509 -in fulano.pem -pubkey -noout >fulano.pub
openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -out empresa.pem -days 3650 \
    -subj "/CN=EMPRESA EXEMPLO LTDA:12345678000199" -set_serial 1 2>/dev/null
openssl x509 -in empresa.pem -outform DER -out empresa.der
"$wine_run" "$tool" import agente-e2e-fulano fulano.der fulano.msblob
"$wine_run" "$tool" import agente-e2e-empresa empresa.der

start_agent "$agent"

post() { # route, serial, frase: writes body.json, prints the status
    curl -s -o body.json -w '%{http_code}' -H 'content-type: application/json' \
        --data-binary "{\"serial\":\"$2\",\"frase\":\"$3\"}" "$url$1"
}
assinatura() { sed -n 's/^{"assinatura":"\([A-Za-z0-9+\/=]*\)","certificado":"[A-Za-z0-9+\/=]*"}$/\1/p' body.json; }
certificado() { sed -n 's/^{"assinatura":"[A-Za-z0-9+\/=]*","certificado":"\([A-Za-z0-9+\/=]*\)"}$/\1/p' body.json; }
der_base64="$(base64 -w0 fulano.der)"

status="$(curl -s -o list.json -w '%{http_code}' "$url/certificates")"
check "/certificates answers 200" test "$status" = 200
check "/certificates lists the certificate with its key" \
    grep -qF "{\"nome\":\"FULANO DE TAL\",\"documento\":\"123.456.789-01\"" list.json
check "/certificates gives the listed serial and the DER" \
    grep -qF "\"base64\":\"$der_base64\",\"serial\":\"C35A01\"}" list.json
check "/certificates lists the certificate without a key" grep -qF '"serial":"01"}' list.json

# /sign_challenge: CryptoAPI's order, least significant byte first.
frase='desafio de autenticação'
status="$(post /sign_challenge 00c35a01 "$frase")"
check "/sign_challenge answers 200" test "$status" = 200
check "/sign_challenge returns the signer's certificate" test "$(certificado)" = "$der_base64"
assinatura | base64 -d | perl -0777 -ne 'print scalar reverse $_' >challenge.sig
printf '%s' "$frase" >challenge.txt
check "/sign_challenge signature verifies once reversed" \
    openssl dgst -sha256 -verify fulano.pub -signature challenge.sig challenge.txt
check "a trace line reaches the redirected standard error at once" \
    grep -qx 'Serial corresponde! Obtendo chave privada...' agent.err

# /sign_bytes: PKCS #1 order.
printf 'documento' | openssl dgst -sha256 -binary >digest.bin
status="$(post /sign_bytes c35a01 "$(base64 -w0 digest.bin)")"
check "/sign_bytes answers 200" test "$status" = 200
assinatura | base64 -d >bytes.sig
check "/sign_bytes signature verifies as it is" \
    openssl pkeyutl -verify -pubin -inkey fulano.pub -pkeyopt digest:sha256 -in digest.bin -sigfile bytes.sig

# /sign_pdf with the store's key (legacy CSP): no PKCS#11 module here, so the certificate and key
# of MY sign; pdfsig checks the PDF on this side. Wine 8 has no CNG key storage provider to hold
# such a key.
printf '%%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\ntrailer << /Root 1 0 R >>\n%%%%EOF\n' >raw.pdf
qpdf --empty --pages raw.pdf -- plain.pdf 2>/dev/null || test -s plain.pdf
status="$(post /sign_pdf C35A01 "$(base64 -w0 plain.pdf)")"
check "/sign_pdf with the store's key answers 200" test "$status" = 200
sed -n 's/^{"pdf_assinado":"\([A-Za-z0-9+\/=]*\)"}$/\1/p' body.json | base64 -d >signed.pdf
check "/sign_pdf with the store's key passes pdfsig" \
    bash -c "pdfsig signed.pdf | grep -qx '  - Signature Validation: Signature is Valid.'"
status="$(post /sign_pdf 01 "$(base64 -w0 plain.pdf)")"
check "/sign_pdf without a key anywhere answers 400" test "$status" = 400
check "/sign_pdf without a key anywhere keeps the token run's text" \
    grep -qx '{"erro":"Nenhuma biblioteca PKCS#11 válida encontrada."}' body.json

# Failures: the texts' structure, never the system's wording.
status="$(post /sign_challenge 01 x)"
check "/sign_challenge without a key answers 400" test "$status" = 400
check "/sign_challenge without a key is not found" \
    grep -qx '"Certificado com esse serial não encontrado no Windows Certificate Store"' body.json
status="$(post /sign_bytes 01 "$(base64 -w0 digest.bin)")"
check "/sign_bytes without a key answers 400" test "$status" = 400
check "/sign_bytes without a key names the Windows error" \
    grep -qE '^\{"erro":"Erro ao obter tamanho da propriedade: (.+ \(0x80092004\)|0x80092004)"\}$' body.json

check "trace lines end in a line feed alone" bash -c "! grep -q \$'\r' agent.err"

# Session end through the hidden window: the same graceful stop and lines as the console's.
check "the session-end window accepts the end of the session" "$wine_run" "$tool" end-session
agent_status=0
wait "$agent_pid" || agent_status=$?
agent_pid=""
check "the agent stops with status 0" test "$agent_status" = 0
check "the agent writes the two stop lines" test "$(cat agent.out)" = \
    "$(printf 'Sistema está desligando...\nRecebido sinal de desligamento, encerrando servidor PKI...')"

if ((failures)); then
    echo "--- agent standard error"
    cat agent.err
    exit 1
fi
