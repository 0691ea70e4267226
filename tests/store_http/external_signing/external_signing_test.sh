#!/bin/bash
# Server-side assembly end to end: a PDF prepared by PDFBox, CAdES attributes built by
# BouncyCastle, their SHA-256 signed by the agent's /sign_bytes with a store key imported from a
# .pfx, the container embedded by PDFBox; pdfsig must call the result valid.
# Usage: external_signing_test.sh AGENT_BINARY
set -euo pipefail
agent_binary="$1"
source_dir="$(cd "$(dirname "$0")" && pwd)"
classpath=""
for jar in pdfbox2 fontbox2 commons-logging bcprov bcpkix bcutil; do
    [[ -f "/usr/share/java/$jar.jar" ]] || { echo "missing /usr/share/java/$jar.jar"; exit 1; }
    classpath+="/usr/share/java/$jar.jar:"
done

work=$(mktemp -d)
agent=""
cleanup() {
    [[ -n "$agent" ]] && kill "$agent" 2>/dev/null && wait "$agent" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"

# An A1 certificate as a user receives it: a password-protected .pfx, imported into the store.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout "$work/key.pem" -out "$work/cert.pem" \
    -subj "/C=BR/O=ICP-Brasil/CN=MARIA DA SILVA:12345678909" \
    -addext "keyUsage=critical,digitalSignature,nonRepudiation" 2>/dev/null
openssl pkcs12 -export -in "$work/cert.pem" -inkey "$work/key.pem" -passout pass:senha \
    -out "$work/maria.pfx"
echo senha | "$agent_binary" import "$work/maria.pfx"

"$agent_binary" >"$work/out" 2>"$work/err" &
agent=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:60320/" && break
    kill -0 "$agent" || { cat "$work/err"; exit 1; }
    sleep 0.1
done

javac -d "$work/classes" -cp "$classpath" "$source_dir/ExternalSigning.java"
java -Dpdfbox.fontcache="$work" -cp "$work/classes:$classpath" ExternalSigning http://127.0.0.1:60320 "$work/signed.pdf"

pdfsig "$work/signed.pdf" | tee "$work/pdfsig"
grep -q "Signature Type: ETSI.CAdES.detached" "$work/pdfsig"
grep -q "Signature Validation: Signature is Valid." "$work/pdfsig"
grep -q "Signer Certificate Common Name: MARIA DA SILVA:12345678909" "$work/pdfsig"
grep -q "Assinatura concluída com sucesso!" "$work/err"
echo "ok: the server-assembled signature is valid"
