#!/usr/bin/env bash
# A Windows user whose name is outside the ANSI code page (Wine's is 1252 here): "João Szőke", whose
# "ő" code page 1252 cannot spell. With %APPDATA% and %USERPROFILE% in that profile, set-pin writes
# the protected PIN into the profile's settings file and prints the path as UTF-8 into redirected
# output, and its accents right on a console; the agent reads the settings there, loads the token
# module they name from a folder of the profile, logs in with the PIN, and /sign_pdf returns a PDF
# that qpdf and pdfsig accept here.
# Usage: profile_name_end_to_end.sh AGENTE-PKI.EXE FAKE_MODULE.DLL STORE_FIXTURE_TOOL.EXE
# Runs in the Wine prefix of the environment; the agent listens on the fixed port 127.0.0.1:60320.
set -euo pipefail
agent="$(winepath -w "$(realpath "$1")")"
module="$(realpath "$2")"
tool="$(realpath "$3")"
wine_run="$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run"
work="$(mktemp -d)"
agent_pid=""
user="João Szőke"
profile="$(winepath -u 'C:\users')/$user"
[[ -e "$profile" ]] && { echo "FAILED: $profile exists already"; exit 1; }
cleanup() {
    if [[ -n "$agent_pid" ]]; then
        "$wine_run" "$tool" end-session >/dev/null 2>&1 || kill "$agent_pid" 2>/dev/null
        wait "$agent_pid" 2>/dev/null || true
    fi
    rm -rf "$work" "$profile"
}
trap cleanup EXIT
source "$(dirname "$0")/checks.sh"
url=http://127.0.0.1:60320
cd "$work"

check "the user name has a character code page 1252 lacks" \
    bash -c "! printf '%s' '$user' | iconv -f UTF-8 -t CP1252 >/dev/null 2>&1"
profile_w='C:\users\'"$user"
app_data_w="$profile_w"'\AppData\Roaming'
mkdir -p "$profile/AppData/Roaming"
# Wine gives every process started from here the prefix's own profile: cmd, a Windows process,
# points the variables at the other profile for the programs it starts.
in_profile="set APPDATA=$app_data_w&& set USERPROFILE=$profile_w&&"

make_token "$profile/token" "$module"
token="$profile/token/token.dll"
settings="$profile/AppData/Roaming/agente-pki/agente-pki.conf"
mkdir -p "$(dirname "$settings")"
printf 'pkcs11_module = %s\r\n' "$(winepath -w "$token")" >"$settings"
printf '4321\n' >pin.txt
status=0
"$wine_run" cmd /c "$in_profile $agent set-pin <pin.txt >set-pin.out 2>set-pin.err" || status=$?
check "set-pin exits with 0" test "$status" = 0
check "set-pin prints the profile's settings path in UTF-8 into redirected output" \
    grep -qxF "PIN do token gravado em $app_data_w\\agente-pki\\agente-pki.conf" set-pin.out
check "set-pin writes the protected PIN into the profile's settings file" \
    grep -q '^token_pin = AQAAA' "$settings"
check "set-pin keeps the module line" grep -qF "pkcs11_module = $(winepath -w "$token")" "$settings"
check "nothing is written outside the profile" \
    test "$(find "$(winepath -u 'C:\users')" -name 'agente-pki.conf*' -newer pin.txt)" = "$settings"
"$wine_run" cmd /c "$in_profile $agent set-pin extra" </dev/null >usage.out 2>usage.err || true
check "redirected output keeps its accents as UTF-8" \
    grep -qxF 'Uso: agente-pki set-pin (o PIN é lido da entrada padrão)' usage.err
# On a terminal Wine gives cmd a console (code page 437), which the agent attaches to: bytes
# written there are read in that code page ("Ã©" for "é"); text written as UTF-16 shows as it is.
script -qc "'$wine_run' cmd /c '$in_profile $agent set-pin extra'" /dev/null </dev/null >console.out
check "a console shows the accents" bash -c "sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g' console.out |
    grep -qF 'Uso: agente-pki set-pin (o PIN é lido da entrada padrão)'"

make_document
start_agent cmd /c "$in_profile $agent"
check_sign_pdf
check "the agent logs in with the PIN of the profile's settings" grep -qx 'Login 4321' "$token.log"

check "the session-end window stops the agent" "$wine_run" "$tool" end-session
agent_status=0
wait "$agent_pid" || agent_status=$?
agent_pid=""
check "the agent stops with status 0" test "$agent_status" = 0

if ((failures)); then
    echo "--- set-pin"
    cat set-pin.out set-pin.err
    echo "--- agent standard error"
    cat agent.err
    echo "--- pdfsig"
    cat pdfsig.out 2>/dev/null
    exit 1
fi
