#!/usr/bin/env bash
# The native dialogs under Wine on a virtual X server, answered by our dialog driver (another Windows
# process that finds the window by its title, reads its controls, types and presses its buttons):
# first the PIN and site dialogs alone, shown by a small program as the agent shows them; then the
# real agente-pki.exe, whose site decisions are checked over HTTP from this system.
# Usage: dialogs_end_to_end.sh AGENTE-PKI.EXE DIALOG_DRIVER.EXE DIALOG_TOOL.EXE STORE_FIXTURE_TOOL.EXE
# Runs its own Xvfb and a Wine prefix of its own (Wine's X11 driver: the windows are real X windows);
# the agent listens on the fixed port 127.0.0.1:60320.
set -euo pipefail
if [[ -z "${AGENTE_ON_VIRTUAL_SCREEN:-}" ]]; then
    exec env AGENTE_ON_VIRTUAL_SCREEN=1 xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
agent="$(realpath "$1")"
driver="$(realpath "$2")"
tool="$(realpath "$3")"
fixture_tool="$(realpath "$4")"
work="$(mktemp -d)"
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
unset WAYLAND_DISPLAY
wine_x() { wine "$@"; }  # with the display xvfb-run set (scripts/wine-run unsets it)
wine_run=wine_x  # how start_agent of checks.sh runs the agent
agent_pid=""
cleanup() {
    if [[ -n "$agent_pid" ]]; then
        kill "$agent_pid" 2>/dev/null
        wait "$agent_pid" 2>/dev/null || true  # ended by the signal
    fi
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/checks.sh"
url=http://127.0.0.1:60320
cd "$work"
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot --init >/dev/null 2>&1 || true  # a missing 32-bit rundll32 makes it fail harmlessly
wine cmd /c exit

# Starts the driver on the window whose title starts with `$1`, with the actions that follow, its
# output in dialog.out; returns once it is looking, so no window can come before it.
driver_pid=""
start_driver() {
    rm -f dialog.out
    wine "$driver" "$@" >dialog.out &
    driver_pid=$!
    until grep -q '^ready' dialog.out 2>/dev/null; do
        kill -0 "$driver_pid" 2>/dev/null || break
        sleep 0.05
    done
}
# Waits for the driver started last: its status.
driver_status() {
    local status=0
    wait "$driver_pid" || status=$?
    driver_pid=""
    return $status
}
shows_line() { grep -qxF -- "$1" dialog.out; }

# --- The dialogs alone -----------------------------------------------------------------------
# Each row: title, the driver's actions, the tool's kind and arguments after the title, and what the
# tool must print. A line feed in the tool's texts is written \n.
pin_description='Cartão de FULANO DE TAL\nToken: Cartão A&B'
confirm_description='Um site pede acesso:\nhttps://exemplo.com.br'
dialog_rows=(
    "PIN digitado|type:12ção|press:OK|pin|$pin_description|PIN:|accepted [12ção]"
    "PIN cancelado|type:99|press:Cancelar|pin|$pin_description|PIN:|dismissed"
    "PIN fechado|close|pin|$pin_description|PIN:|dismissed"
    "PIN com Enter|type:4321|enter|pin|$pin_description|PIN:|accepted [4321]"
    "Site permitido|press:Permitir|confirm|$confirm_description|_Permitir|_Bloquear|_Cancelar|accepted"
    "Site bloqueado|press:Bloquear|confirm|$confirm_description|_Permitir|_Bloquear|_Cancelar|refused"
    "Site fechado|close|confirm|$confirm_description|_Permitir|_Bloquear|_Cancelar|dismissed"
    "Site com Enter|enter|confirm|$confirm_description|_Permitir|_Bloquear|_Cancelar|dismissed"
)
for row in "${dialog_rows[@]}"; do
    IFS='|' read -ra fields <<<"$row"
    title="${fields[0]}"
    actions=()
    i=1
    while [[ "${fields[i]}" != pin && "${fields[i]}" != confirm ]]; do actions+=("${fields[i]}"); i=$((i + 1)); done
    kind="${fields[i]}"
    arguments=("${fields[@]:i+1:${#fields[@]}-i-2}")
    expected="${fields[-1]}"
    start_driver "$title" "${actions[@]}"
    answer="$(wine "$tool" "$kind" 60000 "$title" "${arguments[@]}")"
    check "$title: the driver found and answered the dialog" driver_status
    check "$title: the caller gets '$expected'" test "$answer" = "$expected"
    check "$title: the title is shown whole" shows_line "title $title"
    check "$title: the dialog stays on top" shows_line "topmost yes"
    check "$title: each line of the description is shown as given" \
        bash -c "$(printf 'grep -qxF -- %q dialog.out' "$(printf '%b' "${arguments[0]}" | tail -n1)")"
    if [[ "$kind" == pin ]]; then
        check "$title: the first line and the prompt are shown" \
            bash -c "grep -qxF 'Static Cartão de FULANO DE TAL' dialog.out && grep -qxF 'Static PIN:' dialog.out"
        check "$title: the PIN field is an edit and OK, Cancelar its buttons" \
            bash -c "grep -qx 'Edit.*' dialog.out && grep -qxF 'Button OK' dialog.out && grep -qxF 'Button Cancelar' dialog.out"
    else
        check "$title: the buttons carry their access keys" bash -c \
            "grep -qxF 'Button &Permitir' dialog.out && grep -qxF 'Button &Bloquear' dialog.out && grep -qxF 'Button &Cancelar' dialog.out"
    fi
done

# No answer: the dialog goes away by itself when the time is up, deciding nothing.
start_driver "Sem resposta" watch
answer="$(wine "$tool" confirm 3000 "Sem resposta" x _Permitir _Bloquear _Cancelar)"
check "an unanswered dialog goes away by itself" driver_status
check "an unanswered dialog decides nothing" test "$answer" = dismissed

# --- The agent's site decisions --------------------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -keyout fulano.key -out fulano.pem -days 3650 \
    -subj "/CN=FULANO DE TAL:12345678901" -set_serial 0xC35A01 2>/dev/null
openssl rsa -in fulano.key -outform MSBLOB -out fulano.msblob 2>/dev/null
openssl x509 -in fulano.pem -outform DER -out fulano.der
wine "$fixture_tool" import agente-dialogos-fulano fulano.der fulano.msblob

settings_dir="$(winepath -u "$(wine cmd /c echo %APPDATA% | tr -d '\r')")/agente-pki"
mkdir -p "$settings_dir"
# No site_consent line: on Windows sites are asked by default. Long enough for a loaded machine,
# short enough for the row that lets the time run out.
printf 'consent_timeout_seconds = 20\r\n' >"$settings_dir/agente-pki.conf"
start_agent "$agent"
check "the agent says at start that sites are asked" \
    grep -qxF 'Confirmação de sites ativa: cada site pede a permissão do usuário (janelas do Windows)' agent.err

# request ROUTE ORIGIN: the status in `status`, the body in body.json, the headers in headers.txt.
request() {
    local origin_header=()
    [[ -n "$2" ]] && origin_header=(-H "Origin: $2")
    if [[ "$1" == /certificates ]]; then
        status="$(curl -s -D headers.txt -o body.json -w '%{http_code}' "${origin_header[@]}" "$url$1")"
    else
        status="$(curl -s -D headers.txt -o body.json -w '%{http_code}' "${origin_header[@]}" \
            -H 'content-type: application/json' \
            --data-binary '{"serial":"c35a01","frase":"desafio"}' "$url$1")"
    fi
}
# asked ROUTE ORIGIN ACTION: the request with the driver at its dialog; the time from the request
# to the dialog on screen is kept in delays.txt.
asked() {
    start_driver "Agente PKI: permissão para $2" "$3"
    local started
    started="$(date +%s%3N)"
    request "$1" "$2"
    driver_status || echo "FAILED: no dialog answered for $2 ($3)" >>driver-failures.txt
    local found
    found="$(sed -n 's/^found-ms //p' dialog.out)"
    [[ -n "$found" ]] && echo $((found - started)) >>delays.txt
    return 0
}
cors_for() { grep -qixF "Access-Control-Allow-Origin: $1"$'\r' headers.txt; }
denied='"Acesso negado pelo usuário"'
not_confirmed='"Acesso não confirmado pelo usuário"'

# First request of an origin: the dialog shows it exactly as sent, says what is asked, and the
# answer is served after Permitir; the same origin, written as browsers do, is not asked again.
asked /certificates https://Banco.Exemplo.com.br press:Permitir
check "the dialog shows the origin exactly as sent" shows_line "https://Banco.Exemplo.com.br"
check "the listing dialog says what the site asks" shows_line "Ele quer ver seus certificados."
check "after Permitir the listing is served" test "$status" = 200
check "the listing names the certificate" grep -qF '"nome":"FULANO DE TAL"' body.json
request /certificates https://banco.exemplo.com.br
check "an allowed origin is served without a dialog" test "$status" = 200

# Bloquear is remembered; the refusal carries the cross-origin headers and the user's text.
asked /certificates https://outro.exemplo:8443 press:Bloquear
check "after Bloquear the request is refused" test "$status" = 403
check "the refusal says the user denied it" test "$(cat body.json)" = "$denied"
check "the refusal carries the cross-origin headers" cors_for https://outro.exemplo:8443
request /certificates https://outro.exemplo:8443
check "a blocked origin is refused again without a dialog" test "$status/$(cat body.json)" = "403/$denied"

# Another port of an allowed host is another origin: asked again.
asked /certificates https://banco.exemplo.com.br:8443 press:Bloquear
check "another port of an allowed host asks again" shows_line "https://banco.exemplo.com.br:8443"
check "another port's own decision applies" test "$status/$(cat body.json)" = "403/$denied"

# Closing decides nothing: this request is refused, the next one asks again.
asked /certificates http://fecha.exemplo close
check "a closed dialog refuses the request" test "$status/$(cat body.json)" = "403/$not_confirmed"
check "the closed dialog's refusal carries the cross-origin headers" cors_for http://fecha.exemplo
asked /certificates http://fecha.exemplo press:Permitir
check "after a closed dialog the origin is asked again" shows_line "http://fecha.exemplo"
check "the second dialog's answer applies" test "$status" = 200

# A signature request names the certificate's holder; the signing route's answer follows Permitir.
asked /sign_challenge https://login.exemplo press:Permitir
check "the signing dialog names the certificate's holder" \
    shows_line "Ele quer assinar com o certificado de FULANO DE TAL."
check "after Permitir the challenge is signed" grep -q '^{"assinatura":"' body.json

# No answer in time: the dialog goes away by itself and refuses this request only.
asked /certificates https://espera.exemplo watch
check "an unanswered dialog refuses the request" test "$status/$(cat body.json)" = "403/$not_confirmed"
check "an unanswered dialog went away by itself" grep -q '^gone-ms ' dialog.out

# Forgetting a decision asks again.
wine "$agent" sites remove https://outro.exemplo:8443 >remove.out 2>&1
check "sites remove forgets the blocked origin" grep -qxF 'Decisão esquecida: https://outro.exemplo:8443' remove.out
asked /certificates https://outro.exemplo:8443 press:Permitir
check "a forgotten origin is asked again" test "$status" = 200
wine "$agent" sites >sites.out 2>&1
check "sites lists the decisions taken in the dialogs" bash -c \
    "grep -qF https://banco.exemplo.com.br sites.out && grep -qF https://outro.exemplo:8443 sites.out"

# Two origins at once: one dialog at a time, each showing its own origin and no other.
rm -f a.out b.out
wine "$driver" "Agente PKI: permissão para https://a.exemplo" press:Permitir >a.out &
driver_a=$!
wine "$driver" "Agente PKI: permissão para https://b.exemplo" press:Bloquear >b.out &
driver_b=$!
until grep -q '^ready' a.out 2>/dev/null && grep -q '^ready' b.out 2>/dev/null; do sleep 0.05; done
curl -s -o a.json -w '%{http_code}' -H 'Origin: https://a.exemplo' "$url/certificates" >a.status &
curl_a=$!
curl -s -o b.json -w '%{http_code}' -H 'Origin: https://b.exemplo' "$url/certificates" >b.status &
curl_b=$!
wait "$curl_a" "$curl_b" "$driver_a" "$driver_b" || true
check "each of two concurrent origins gets its own answer" \
    test "$(cat a.status)/$(cat b.status)/$(cat b.json)" = "200/403/$denied"
check "each concurrent dialog shows its own origin and no other" bash -c \
    "grep -qxF https://a.exemplo a.out && grep -qxF https://b.exemplo b.out && ! grep -qF b.exemplo a.out && ! grep -qF a.exemplo b.out"

# A local program (no Origin) is never asked.
request /certificates ""
check "a request without Origin is served without a dialog" test "$status" = 200
check "every asked request had a dialog answered" test ! -s driver-failures.txt
check "the agent asked once per dialog the driver answered" \
    test "$(grep -c '^Pedindo ao usuário a permissão do site ' agent.err)" = 10

echo "request to dialog on screen (ms): $(sort -n delays.txt | tr '\n' ' ')"
echo "median (ms): $(sort -n delays.txt | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')"

if ((failures)); then
    echo "--- agent standard error"
    cat agent.err
    exit 1
fi
