#!/usr/bin/env bash
# The token path of the real agente-pki.exe under Wine. `set-pin` stores the PIN protected with
# DPAPI, never as typed, and prints where it is run from: into redirected streams, also when a
# Windows console program (cmd) starts it and it attaches to that console. The agent then reads
# the protected PIN back, logs in with it on our fake PKCS#11 module (a DLL in a folder with blanks,
# named in the settings file) and /sign_pdf returns a PDF that qpdf and pdfsig accept here.
# Usage: token_end_to_end.sh AGENTE-PKI.EXE FAKE_MODULE.DLL
# Runs in the Wine prefix of the environment; the agent listens on the fixed port 127.0.0.1:60320.
set -euo pipefail
agent="$(realpath "$1")"
module="$(realpath "$2")"
wine_run="$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run"
work="$(mktemp -d)"
agent_pid=""
settings_dir="$(winepath -u "$("$wine_run" cmd /c echo %APPDATA% | tr -d '\r')")/agente-pki"
settings="$settings_dir/agente-pki.conf"
mkdir -p "$settings_dir"
# The user's settings of this prefix come back as they were.
[[ -f "$settings" ]] && cp "$settings" "$work/settings.before"
cleanup() {
    if [[ -n "$agent_pid" ]]; then
        kill "$agent_pid" 2>/dev/null
        wait "$agent_pid" 2>/dev/null || true  # ended by the signal
    fi
    if [[ -f "$work/settings.before" ]]; then cp "$work/settings.before" "$settings"; else rm -f "$settings"; fi
    rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/checks.sh"
url=http://127.0.0.1:60320
cd "$work"

# The token: a copy of the fake module with a certificate (serial 0A1B2C) and its key beside it.
make_token "token folder" "$module"
token="$work/token folder/token.dll"

# set-pin keeps the other lines and stores the PIN protected.
printf 'pkcs11_module = %s\r\n' "$(winepath -w "$token")" >"$settings"
printf '4321\n' >pin.txt
status=0
"$wine_run" cmd /c "$(winepath -w "$agent") set-pin <pin.txt >set-pin.out 2>set-pin.err" || status=$?
check "set-pin started by cmd exits with 0" test "$status" = 0
check "set-pin prints into redirected standard output" \
    grep -q '^PIN do token gravado em .*\\agente-pki\\agente-pki.conf' set-pin.out
check "set-pin keeps the module line" grep -qF "pkcs11_module = $(winepath -w "$token")" "$settings"
stored="$(sed -n 's/^token_pin = //p' "$settings" | tr -d '\r')"
check "set-pin writes one token_pin line" test "$(grep -c '^token_pin' "$settings")" = 1
check "token_pin is not the PIN in clear text" bash -c "! grep -q 4321 '$settings'"
check "token_pin is a DPAPI blob in Base64" bash -c \
    "printf '%s' '$stored' | base64 -d 2>/dev/null | head -c 4 | od -An -tx1 | grep -q '01 00 00 00'"

status=0
"$wine_run" "$agent" set-pin extra </dev/null >usage.out 2>usage.err || status=$?
check "set-pin with an argument exits with the usage status" test "$status" = 2
check "set-pin prints its usage into redirected standard error" \
    grep -q '^Uso: agente-pki set-pin' usage.err
"$wine_run" cmd /c "$(winepath -w "$agent") set-pin extra" </dev/null >console.out 2>console.err ||
    true  # its status is checked above
check "set-pin started by cmd, not redirected, prints where cmd prints" \
    grep -q '^Uso: agente-pki set-pin' console.err
status=0
printf '' | "$wine_run" cmd /c "$(winepath -w "$agent") set-pin 2>empty.err" || status=$?
check "set-pin without a PIN fails" test "$status" = 1
check "set-pin without a PIN says so" grep -q '^Erro: nenhum PIN recebido' empty.err

# The agent signs a one-page PDF on the token with the stored PIN.
make_document
start_agent "$agent"
check_sign_pdf
check "the agent logs in with the PIN set-pin stored" grep -qx 'Login 4321' "$token.log"

if ((failures)); then
    echo "--- agent standard error"
    cat agent.err
    echo "--- pdfsig"
    cat pdfsig.out 2>/dev/null
    exit 1
fi
