# Sourced by the Windows end-to-end scripts, which set `wine_run` and `url` first. `check DESCRIPTION COMMAND...` runs the command and
# prints "ok:" or "FAILED:" with the description (and the start of the last HTTP answer, when the
# current folder holds one in body.json); `failures` counts the failed checks.
failures=0
check() {
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else
        echo "FAILED: $what"
        [[ -f body.json ]] && echo "  last answer: $(head -c 400 body.json)"
        failures=$((failures + 1))
    fi
}

# Starts the agent under Wine in the background (`start_agent PROGRAM [ARGUMENTS...]`: the agent, or
# a cmd that starts it; the pid in `agent_pid`, the streams in agent.out and agent.err of the
# current folder) and returns once it answers; exits when it ends first.
start_agent() {
    "$wine_run" "$@" >agent.out 2>agent.err &
    agent_pid=$!
    until curl -s -o /dev/null "$url/certificates"; do
        kill -0 "$agent_pid" 2>/dev/null || { echo "FAILED: the agent exited at start"; cat agent.err; exit 1; }
        sleep 0.1
    done
}

# A token in the folder `$1` of the current folder: a copy of the fake module `$2` named token.dll,
# with a certificate (serial 0A1B2C, "FULANO DE TAL:12345678901") and its key beside it.
make_token() {
    mkdir -p "$1"
    cp "$2" "$1/token.dll"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/token.dll.key" -out titular.pem \
        -days 3650 -subj "/CN=FULANO DE TAL:12345678901" -set_serial 0x0A1B2C 2>/dev/null
    openssl x509 -in titular.pem -outform DER -out "$1/token.dll.der"
}

# document.pdf in the current folder: one page, with a cross-reference table.
make_document() {
    cat >page.pdf <<'PDF'
%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >> endobj
trailer << /Root 1 0 R >>
%%EOF
PDF
    qpdf page.pdf document.pdf 2>/dev/null || [[ $? == 3 ]]  # rebuilt with a cross-reference table
}

# Asks the agent for /sign_pdf of document.pdf on the token's certificate, and checks the answer:
# status 200, a PDF that qpdf finds sound and whose signature pdfsig validates and names.
check_sign_pdf() {
    local status
    printf '{"serial":"0a1b2c","frase":"%s"}' "$(base64 -w0 document.pdf)" >request.json
    status="$(curl -s -o body.json -w '%{http_code}' -H 'content-type: application/json' \
        --data-binary @request.json "$url/sign_pdf")"
    check "/sign_pdf answers 200" test "$status" = 200
    sed -n 's/^{"pdf_assinado":"\([A-Za-z0-9+\/=]*\)"}$/\1/p' body.json | base64 -d >signed.pdf
    check "qpdf finds the signed PDF sound" qpdf --check signed.pdf
    pdfsig signed.pdf >pdfsig.out 2>&1 || true
    check "pdfsig validates the signature" grep -q 'Signature Validation: Signature is Valid' pdfsig.out
    check "pdfsig names the signer" \
        grep -q 'Signer Certificate Common Name: FULANO DE TAL:12345678901' pdfsig.out
}
