#!/usr/bin/env bash
# The installer under Wine: a silent install puts the agent in the user's programs folder, registers
# it to start at logon and starts it (it answers /certificates); a silent uninstall stops it and
# leaves no file or registry value of ours, while the user's settings stay.
# Usage: installer.sh AGENTE-PKI-SETUP.EXE   (in the Wine prefix of the environment)
set -euo pipefail
setup="$(realpath "$1")"
wine_run="$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run"
url=http://127.0.0.1:60320/certificates
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\AgentePKI'
source "$(dirname "$0")/checks.sh"
windows_folder() { # %VARIABLE% -> this system's path of it
    local value
    value="$("$wine_run" cmd /c echo "%$1%" | tr -d '\r')"
    winepath -u "$value"
}
wait_for() { # up to 30 s for a command to succeed
    for _ in $(seq 1 300); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
answers() { curl -s -o /dev/null "$url"; }
silent() { ! curl -s -o /dev/null "$url"; }
registered() { "$wine_run" reg query "$run_key" /v AgentePKI 2>/dev/null | grep -qF 'agente-pki.exe'; }
not_registered() { ! registered; }
no_uninstall_entry() { ! "$wine_run" reg query "$uninstall_key" >/dev/null 2>&1; }

install_dir="$(windows_folder LOCALAPPDATA)/Programs/Agente PKI"
settings_dir="$(windows_folder APPDATA)/agente-pki"
mkdir -p "$settings_dir"
echo '# configurações do usuário' >"$settings_dir/agente-pki.conf"

"$wine_run" "$setup" /S
check "the program is installed per user" test -f "$install_dir/agente-pki.exe"
check "an uninstaller is installed" test -f "$install_dir/uninstall.exe"
check "the agent starts at logon" registered
check "the agent started after the install answers" wait_for answers

# The uninstaller copies itself away and returns at once: wait for its work to show.
"$wine_run" "$install_dir/uninstall.exe" /S
check "the uninstaller stops the agent" wait_for silent
check "the installed files are gone" wait_for test ! -e "$install_dir"
check "the logon start is gone" not_registered
check "the uninstall entry is gone" no_uninstall_entry
check "the user's settings stay" test -f "$settings_dir/agente-pki.conf"
rm -rf "$settings_dir"
((failures == 0))
