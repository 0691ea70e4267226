#!/usr/bin/env bash
# GET /certificates on a store of 100 certificates, through the agent with wrk (keep-alive), against
# the bare loop of d2i_X509 plus the same field reads over the same files (listing_bench), in one
# run. Reports requests per second and the cost per certificate of both, and their ratio.
#   one connection: each request waits for the last, so 1 / (rate x 100) is the cost of one
#   certificate through HTTP, comparable with the single-threaded bare loop;
#   16 connections: the throughput of the service with its worker loops.
# Usage: bench/store/certificates_wrk.sh [seconds]   (needs: AGENTE_SETUP_BENCH=1 scripts/setup)
set -euo pipefail
cd "$(dirname "$0")/../.."
duration="${1:-10}"
command -v wrk >/dev/null || { echo "needs wrk: AGENTE_SETUP_BENCH=1 scripts/setup" >&2; exit 2; }

# The agent and the bare loop from one release tree with the benchmarks on.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENTE_BENCH=ON >/dev/null
cmake --build build-bench --target agente-pki agente_store_bench >/dev/null
agent=build-bench/src/main/agente-pki
bare=build-bench/bench/store/agente_store_bench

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

# 100 DER certificates issued by a test CA, each with a listable common name.
my="$work/data/agente-pki/store/MY"
mkdir -p "$my" "$work/ca"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca/ca.key" -out "$work/ca/ca.pem" \
    -subj "/CN=AC TESTE" -days 3650 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/ca/holder.key" 2>/dev/null
for i in $(seq 0 99); do
    openssl req -new -key "$work/ca/holder.key" \
        -subj "/CN=TITULAR $i:123456789$((10 + i % 90))/O=ICP TESTE" 2>/dev/null |
        openssl x509 -req -CA "$work/ca/ca.pem" -CAkey "$work/ca/ca.key" \
            -set_serial $((0x10000 + i * 7919)) -days 1095 -sha256 -outform DER \
            -out "$(printf '%s/%03d.cer' "$my" "$i")" 2>/dev/null
done
before=$(cd "$my" && sha256sum ./*)

start_agent "$agent"

# The answer lists all 100 before anything is timed.
listed=$(curl -s http://127.0.0.1:60320/certificates |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
[[ $listed == 100 ]] || { echo "expected 100 listed certificates, got $listed" >&2; exit 1; }
bytes=$(curl -s -o /dev/null -w '%{size_download}' http://127.0.0.1:60320/certificates)

rate() { wrk -t1 -c"$1" -d"${duration}s" http://127.0.0.1:60320/certificates | awk '/^Requests\/sec:/ {print $2}'; }
rate1=$(rate 1)
rate16=$(rate 16)

stop_agent

AGENTE_BENCH_DATA_HOME="$work/data" "$bare" --benchmark_min_time="$((duration / 2 > 0 ? duration / 2 : 1))" \
    --benchmark_format=json >"$work/bare.json" 2>/dev/null

after=$(cd "$my" && sha256sum ./*)
[[ $before == "$after" ]] || { echo "the store changed during the run" >&2; exit 1; }

python3 - "$work/bare.json" "$rate1" "$rate16" "$bytes" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
rate1, rate16, size = float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
per_cert = lambda name: 1e9 / runs[name]["items_per_second"]
http = 1e9 / (rate1 * 100)
bare = per_cert("BM_BareD2iLoop")
listing = per_cert("BM_ListAndDescribe")
print(f"/certificates, 100 certificates, answer {size} bytes")
print(f"  wrk 1 connection:   {rate1:10.1f} requests/s  -> {http / 1000:7.2f} us per certificate")
print(f"  wrk 16 connections: {rate16:10.1f} requests/s  -> {rate16 * 100:10.0f} certificates/s")
print(f"  listing in process (walk + describe + filter): {listing / 1000:7.2f} us per certificate")
print(f"  bare d2i_X509 loop + field reads:              {bare / 1000:7.2f} us per certificate")
print(f"  HTTP / bare loop: {http / bare:.2f}x    listing / bare loop: {listing / bare:.2f}x")
PY
