#!/usr/bin/env bash
# Throughput and latency of the agent's HTTP service against nginx as the anchor, in one run:
# wrk, keep-alive, 64 connections, a 404 route and a preflight on the agent, a fixed 300-byte
# JSON on nginx (another loopback port). Then the idle agent's resident memory and threads.
# Usage: bench/http/run.sh [seconds]   (needs: AGENTE_SETUP_BENCH=1 scripts/setup; scripts/build)
set -euo pipefail
cd "$(dirname "$0")/../.."
duration="${1:-10}"
agent=build/src/main/agente-pki
[[ -x $agent ]] || { echo "build the agent first: scripts/build release" >&2; exit 2; }
command -v wrk >/dev/null && command -v nginx >/dev/null ||
    { echo "needs wrk and nginx: AGENTE_SETUP_BENCH=1 scripts/setup" >&2; exit 2; }

work=$(mktemp -d)
agent_pid="" nginx_pid=""
cleanup() {
    [[ -n $agent_pid ]] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
    [[ -n $nginx_pid ]] && kill -QUIT "$nginx_pid" 2>/dev/null || true
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT
source bench/agent.sh

workers=$(nproc)
body=$(printf '{"nome":"FULANO DE TAL","documento":"12345678901","validade":"Dec 31 23:59:59 2030 GMT","serial":"0A1B2C3D4E5F","base64":"%s"}' \
    "$(head -c 300 /dev/zero | tr '\0' 'A')")
body=${body:0:298}'"}'
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
daemon off;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 100000000;
    client_body_temp_path $work/nginx/body;
    server {
        listen 127.0.0.1:60399;
        location / { default_type application/json; return 200 '$body'; }
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

start_agent "$agent"
for _ in $(seq 100); do
    curl -s -o /dev/null http://127.0.0.1:60399/ && break
    sleep 0.05
done

cat >"$work/preflight.lua" <<'LUA'
wrk.method = "OPTIONS"
wrk.headers["Origin"] = "https://app.example"
wrk.headers["Access-Control-Request-Method"] = "POST"
wrk.headers["Access-Control-Request-Headers"] = "content-type"
LUA

# Prints "requests/s p99(ms)" for one wrk run.
measure() {
    local out
    out=$(wrk -t2 -c64 -d"${duration}s" --latency "$@")
    local rps p99
    rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
    echo "$rps $p99"
}

read -r nginx_rps nginx_p99 < <(measure http://127.0.0.1:60399/)
read -r notfound_rps notfound_p99 < <(measure http://127.0.0.1:60320/nada)
read -r preflight_rps preflight_p99 < <(measure -s "$work/preflight.lua" http://127.0.0.1:60320/sign_pdf)

sleep 2
rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$agent_pid/status")

printf '%-26s %12s %10s %14s\n' target "requests/s" "p99 ms" "vs nginx"
printf '%-26s %12.0f %10.2f %14s\n' "nginx fixed JSON" "$nginx_rps" "$nginx_p99" "1.00"
printf '%-26s %12.0f %10.2f %14.2f\n' "agent 404" "$notfound_rps" "$notfound_p99" "$(awk -v a="$notfound_rps" -v b="$nginx_rps" 'BEGIN {print a / b}')"
printf '%-26s %12.0f %10.2f %14.2f\n' "agent preflight" "$preflight_rps" "$preflight_p99" "$(awk -v a="$preflight_rps" -v b="$nginx_rps" 'BEGIN {print a / b}')"
echo "agent idle after load: RSS ${rss} kB, ${threads} threads (workers: $workers, bound: $((workers + 3)))"
echo "targets: >= 0.80 of nginx, p99 < 5 ms, RSS < 10240 kB, threads <= $((workers + 3))"
