#!/usr/bin/env bash
# GET /certificates with a SoftHSM2 token of 5 certificates reached through a pkcs11_module line,
# against the same store with no module available (the line names a file that does not exist, so
# the built-in vendor paths are not probed either), with wrk (keep-alive), side by side in one run,
# on a store of 5 and of 100 certificates. Target: the token listing keeps at least 80% of the
# store-only throughput. Every listing reads the slot list and the token's certificates afresh;
# the module itself is loaded by the first listing only (the warm-up request before wrk).
# Usage: bench/store/token_certificates_wrk.sh [BUILD_DIR [seconds]]   (needs wrk)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
duration="${2:-5}"
agent="$build/src/main/agente-pki"
module=/usr/lib/softhsm/libsofthsm2.so
command -v wrk >/dev/null || { echo "needs wrk: AGENTE_SETUP_BENCH=1 scripts/setup" >&2; exit 2; }
[[ -x $agent ]] || { echo "build the agent first: $agent" >&2; exit 2; }

work=$(mktemp -d)
agent_pid=""
cleanup() {
    if [[ -n $agent_pid ]]; then
        kill -TERM "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
source bench/agent.sh

# Certificates issued by a test CA, each with a listable common name.
mkdir -p "$work/ca" "$work/token-certs"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca/ca.key" -out "$work/ca/ca.pem" \
    -subj "/CN=AC TESTE" -days 3650 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/ca/holder.key" 2>/dev/null
issue() {  # NAME SERIAL OUT
    openssl req -new -key "$work/ca/holder.key" -subj "/CN=$1:12345678901/O=ICP TESTE" 2>/dev/null |
        openssl x509 -req -CA "$work/ca/ca.pem" -CAkey "$work/ca/ca.key" -set_serial "$2" \
            -days 1095 -sha256 -outform DER -out "$3" 2>/dev/null
}

# The token: 5 certificates, public objects as a token's certificates are.
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF="$work/softhsm2.conf"
softhsm2-util --init-token --free --label Bench --so-pin 12345678 --pin 1234 >/dev/null
for i in 1 2 3 4 5; do
    issue "TITULAR DO TOKEN $i" $((0x70000 + i)) "$work/token-certs/$i.der"
    pkcs11-tool --module "$module" --token-label Bench --login --pin 1234 \
        --write-object "$work/token-certs/$i.der" --type cert --id "0$i" --label "cert$i" \
        >/dev/null 2>&1
done

settings() {  # MODULE_PATH
    mkdir -p "$work/config/agente-pki"
    printf 'pkcs11_module = %s\n' "$1" >"$work/config/agente-pki/agente-pki.conf"
    chmod 600 "$work/config/agente-pki/agente-pki.conf"
}
listed() {
    curl -s http://127.0.0.1:60320/certificates |
        python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'
}
rate() { wrk -t"$1" -c"$2" -d"${duration}s" http://127.0.0.1:60320/certificates |
    awk '/^Requests\/sec:/ {print $2}'; }
measure() {  # MODULE_PATH EXPECTED_COUNT -> "rate1 rate16"
    settings "$1"
    start_agent "$agent"
    local n
    n=$(listed)  # the warm-up: loads the module when there is one
    [[ $n == "$2" ]] || { echo "expected $2 listed certificates, got $n" >&2; exit 1; }
    echo "$(rate 1 1) $(rate 2 16)"
    stop_agent
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for size in 5 100; do
    my="$work/data/agente-pki/store/MY"
    rm -rf "$my"
    mkdir -p "$my"
    for i in $(seq 1 "$size"); do
        issue "TITULAR $i" $((0x10000 + i * 7919)) "$(printf '%s/%03d.cer' "$my" "$i")"
    done
    read -r store1 store16 < <(measure "$work/nenhum-modulo.so" "$size")
    read -r token1 token16 < <(measure "$module" $((size + 5)))
    python3 - "$size" "$store1" "$store16" "$token1" "$token16" <<'PY'
import sys
size = sys.argv[1]
store1, store16, token1, token16 = map(float, sys.argv[2:])
print(f"store of {size} certificates, no module:   1 connection {store1:9.1f} req/s, "
      f"16 connections {store16:9.1f} req/s")
print(f"same store + token of 5 (SoftHSM2):  1 connection {token1:9.1f} req/s, "
      f"16 connections {token16:9.1f} req/s")
print(f"  token / store-only throughput: 1 connection {token1 / store1:.0%}, "
      f"16 connections {token16 / store16:.0%}  (target >= 80%)")
PY
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
