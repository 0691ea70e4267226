#!/bin/bash
# The site dialog through the desktop's real pinentry (GTK 2) on a virtual X server, answered
# with xdotool as a user would: the window is found by the origin in its title, Alt+P allows
# (served, remembered), Alt+B blocks (403 "Acesso negado pelo usuário"). Run under xvfb-run.
# Usage: real_pinentry_test.sh AGENT_BINARY
set -euo pipefail
agent_binary="$1"
pinentry=/usr/bin/pinentry-gtk-2
[[ -x "$pinentry" ]] || { echo "pinentry-gtk2 is not installed"; exit 1; }
[[ -n "${DISPLAY:-}" ]] || { echo "no DISPLAY: run under xvfb-run"; exit 1; }

work=$(mktemp -d)
agent=""
cleanup() {
    [[ -n "$agent" ]] && kill "$agent" 2>/dev/null && wait "$agent" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check WHAT EXPECTED ACTUAL
    if [[ "$2" == "$3" ]]; then echo "ok: $1"; else echo "FAIL: $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}

# One run: a fresh agent and settings, a page's request, the dialog answered with KEY.
run_case() {  # run_case ORIGIN KEY EXPECTED_STATUS EXPECTED_BODY_PREFIX EXPECTED_SITES_WORD
    local origin="$1" key="$2"
    local config="$work/config-$key" data="$work/data"
    mkdir -p "$config/agente-pki" "$data"
    printf 'site_consent = ask\npinentry_program = %s\nconsent_timeout_seconds = 30\n' \
        "$pinentry" >"$config/agente-pki/agente-pki.conf"
    chmod 600 "$config/agente-pki/agente-pki.conf"
    XDG_CONFIG_HOME="$config" XDG_DATA_HOME="$data" "$agent_binary" >"$work/out" 2>"$work/err" &
    agent=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:60320/" && break
        sleep 0.1
    done
    local start shown
    start=$(date +%s%N)
    curl -s -o "$work/body" -w '%{http_code}' -H "Origin: $origin" \
        "http://127.0.0.1:60320/certificates" >"$work/status" &
    local request=$!
    local window
    window=$(timeout 20 xdotool search --sync --name "Agente PKI: permissão para $origin" | head -1)
    shown=$(date +%s%N)
    echo "dialog on screen $(((shown - start) / 1000000)) ms after the request"
    check "window title names the origin" "Agente PKI: permissão para $origin" \
        "$(xdotool getwindowname "$window")"
    xdotool windowfocus --sync "$window" key "$key"
    wait "$request"
    check "status after $key" "$3" "$(cat "$work/status")"
    check "body after $key" "$4" "$(head -c "$(printf %s "$4" | wc -c)" "$work/body")"
    check "decision remembered after $key" "$origin $5" \
        "$(cut -d' ' -f1,2 "$config/agente-pki/sites")"
    kill "$agent"
    wait "$agent" || true
    agent=""
}

# An empty store: an allowed listing reaches the store and says it is empty.
run_case "https://portal.example:8443" alt+p 500 '"Nenhum certificado' permitido
run_case "https://outro.example" alt+b 403 '"Acesso negado pelo usuário"' bloqueado
exit $((failures != 0))
