#!/usr/bin/env bash
# Load and faults against the release agent, all in one run (not part of the tests):
#   1. GET /certificates on a 20-certificate store: wrk with 1 connection (the anchor) and with
#      256; errors, p99, throughput as a share of the one-connection rate, the agent's threads
#      before, at the peak and how long they take to come back to the idle count;
#   2. 2,000 idle and 500 slow-header connections while another client is served: its latency
#      beside the crowd against alone, and how the crowd's connections end;
#   3. 20 concurrent /sign_pdf on a SoftHSM2 token: all answered, wall time per request against
#      one request alone (token runs do not overlap);
#   4. a client that leaves as soon as it has sent a /sign_pdf: the service goes on;
#   5. SIGTERM while a /sign_pdf is in flight: its answer still arrives, and the agent exits 0.
# Usage: bench/load/run.sh [seconds]  (needs: AGENTE_SETUP_BENCH=1 scripts/setup; scripts/build)
# AGENTE_BASELINE=/path/to/another/agente-pki adds that build's /certificates figures first, for a
# side-by-side comparison in the same run.
# The agent's port is fixed: run it where 127.0.0.1:60320 is free, for example in a network
# namespace of its own: unshare -n bash -c 'ip link set lo up && bench/load/run.sh'
set -euo pipefail
cd "$(dirname "$0")/../.."
duration="${1:-10}"
agent=build/src/main/agente-pki
clients=bench/load/clients.py
port=60320  # bench/agent.sh starts the agent there
[[ -x $agent ]] || { echo "build the agent first: scripts/build release" >&2; exit 2; }
command -v wrk >/dev/null || { echo "needs wrk: AGENTE_SETUP_BENCH=1 scripts/setup" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
agent_pid="" sampler_pid=""
cleanup() {
    [[ -n $sampler_pid ]] && kill "$sampler_pid" 2>/dev/null || true
    if [[ -n $agent_pid ]]; then
        kill -TERM "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
source bench/agent.sh

# 20 certificates of one holder key, issued by a test CA, in the store folder.
my="$work/data/agente-pki/store/MY"
mkdir -p "$my" "$work/ca" "$work/config/agente-pki" "$work/softhsm/tokens"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca/ca.key" -out "$work/ca/ca.pem" \
    -subj "/CN=AC TESTE" -days 3650 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/ca/holder.key" 2>/dev/null
for i in $(seq 0 19); do
    openssl req -new -key "$work/ca/holder.key" -subj "/CN=TITULAR $i:123456789$((10 + i))" 2>/dev/null |
        openssl x509 -req -CA "$work/ca/ca.pem" -CAkey "$work/ca/ca.key" -set_serial $((0x1000 + i)) \
            -days 365 -sha256 -outform DER -out "$(printf '%s/%02d.cer' "$my" "$i")" 2>/dev/null
done

# A SoftHSM2 token with one key and its certificate, and the settings that reach it.
export SOFTHSM2_CONF="$work/softhsm/softhsm2.conf"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/softhsm/tokens" >"$SOFTHSM2_CONF"
module=/usr/lib/softhsm/libsofthsm2.so
softhsm2-util --init-token --free --label carga --so-pin 12345678 --pin 1234 >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/token.key" -out "$work/token.pem" -days 2 \
    -subj "/CN=TITULAR TOKEN:12345678901" -set_serial 0x5A5A 2>/dev/null
openssl x509 -in "$work/token.pem" -outform DER -out "$work/token.der"
softhsm2-util --import "$work/token.key" --token carga --label chave --id 01 --pin 1234 >/dev/null
pkcs11-tool --module "$module" --token-label carga --login --pin 1234 --write-object "$work/token.der" \
    --type cert --id 01 --label certificado >/dev/null 2>&1
export SIGN_SERIAL=5A5A
printf 'pkcs11_module = %s\ntoken_pin = 1234\n' "$module" >"$work/config/agente-pki/agente-pki.conf"
chmod 600 "$work/config/agente-pki/agente-pki.conf"

# A 40-page PDF of about 300 KB (a classic cross-reference table).
python3 - "$work/doc.pdf" <<'PY'
import sys
pages = 40
objects = ["<< /Type /Catalog /Pages 2 0 R >>",
           "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(f"{3 + 2 * i} 0 R" for i in range(pages)), pages)]
for i in range(pages):
    content = "".join(f"{x} {y} m {x + 5} {y + 7} l S\n" for x in range(0, 600, 9) for y in range(0, 120, 11))
    objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {4 + 2 * i} 0 R >>")
    objects.append(f"<< /Length {len(content)} >>\nstream\n{content}endstream")
out = b"%PDF-1.7\n"
offsets = []
for n, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += f"{n} 0 obj\n{body}\nendobj\n".encode()
xref = len(out)
out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
out += b"".join(f"{o:010d} 00000 n \n".encode() for o in offsets)
out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
open(sys.argv[1], "wb").write(out)
PY

threads() { awk '/^Threads/ {print $2}' "/proc/$agent_pid/status"; }

# Prints "requests/s p99_ms errors" of one wrk run; errors = socket errors + non-2xx answers.
measure() {
    local out
    out=$(wrk -t"$(($1 < 2 ? 1 : 2))" -c"$1" -d"${duration}s" --latency "http://127.0.0.1:$port/certificates")
    echo "$out" >>"$work/wrk.log"
    awk '
        /^Requests\/sec/ {rps = $2}
        $1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; p99 = v}
        /Socket errors/ {gsub(/,/, ""); errors += $4 + $6 + $8 + $10}
        /Non-2xx/ {errors += $5}
        END {printf "%s %s %d\n", rps, p99, errors}' <<<"$out"
}

# The /certificates load on the running agent: one table row per connection count, the thread
# counts, and the 256 / 1 throughput ratio.
certificates_load() {
    local label=$1 rate1 p99_1 errors1 rate256 p99_256 errors256 idle peak back="> 30" i sampler
    local listed
    listed=$(curl -s "http://127.0.0.1:$port/certificates" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
    [[ $listed == 20 ]] || { echo "expected 20 listed certificates, got $listed" >&2; exit 1; }
    sleep 1
    idle=$(threads)
    read -r rate1 p99_1 errors1 < <(measure 1)
    # The threads at the peak of the 256-connection run, sampled every 0.2 s.
    (while kill -0 "$agent_pid" 2>/dev/null; do threads; sleep 0.2; done >"$work/threads.log") &
    sampler=$!
    read -r rate256 p99_256 errors256 < <(measure 256)
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    peak=$(sort -n "$work/threads.log" | tail -1)
    for i in $(seq 0 300); do
        if (($(threads) <= idle)); then back=$(awk -v i="$i" 'BEGIN {printf "%.1f", i / 10}'); break; fi
        sleep 0.1
    done
    printf '  %-10s %5s %12.0f %10.2f %8d\n' "$label" 1 "$rate1" "$p99_1" "$errors1"
    printf '  %-10s %5s %12.0f %10.2f %8d   256/1 throughput %.2f; threads idle %s, peak %s, back to idle after %s s\n' \
        "$label" 256 "$rate256" "$p99_256" "$errors256" "$(awk -v a="$rate256" -v b="$rate1" 'BEGIN {print a / b}')" \
        "$idle" "$peak" "$back"
}

echo "== GET /certificates, 20-certificate store, wrk ${duration}s each, $(nproc) cores =="
printf '  %-10s %5s %12s %10s %8s\n' agent conns "requests/s" "p99 ms" errors
if [[ -n ${AGENTE_BASELINE:-} ]]; then
    start_agent "$AGENTE_BASELINE"
    certificates_load baseline
    stop_agent
fi
start_agent "$agent"
certificates_load this
echo "  targets: 0 errors, p99 < 250 ms, 256/1 throughput >= 0.80, threads back to idle <= 15 s"

crowd=$(python3 "$clients" crowd "$port" 2000 500 200)
sign=$(python3 "$clients" sign_pdf "$port" "$work/doc.pdf" 20)
leave=$(python3 "$clients" leave "$port" "$work/doc.pdf")
rss_after=$(awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status")

# SIGTERM while a /sign_pdf is in flight: the request finishes, then the agent exits 0.
exec {inflight}< <(python3 "$clients" in_flight "$port" "$work/doc.pdf")
read -r -u "$inflight" _sent
stop_start=$(date +%s.%N)
kill -TERM "$agent_pid"
read -r -u "$inflight" inflight_status || inflight_status="none"
agent_status=0
wait "$agent_pid" || agent_status=$?
stop_seconds=$(awk -v a="$stop_start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
agent_pid=""

echo "== 2,000 idle + 500 slow-header connections beside a served client =="
echo "  $crowd"
echo "== 20 concurrent /sign_pdf ($(stat -c %s "$work/doc.pdf")-byte PDF, SoftHSM2) =="
echo "  $sign"
echo "== a client that leaves mid-job =="
echo "  $leave; agent RSS afterwards ${rss_after} kB"
echo "== SIGTERM during a /sign_pdf =="
echo "  answer to the request in flight: $inflight_status; agent exit status $agent_status after ${stop_seconds} s"
grep -c . "$work/agent.out" >/dev/null && sed 's/^/  stdout: /' "$work/agent.out" | tail -n 2
