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

# Starts the agent under Wine in the background (its pid in `agent_pid`, its streams in agent.out
# and agent.err of the current folder) and returns once it answers; exits when it ends first.
start_agent() {
    "$wine_run" "$1" >agent.out 2>agent.err &
    agent_pid=$!
    until curl -s -o /dev/null "$url/certificates"; do
        kill -0 "$agent_pid" 2>/dev/null || { echo "FAILED: the agent exited at start"; cat agent.err; exit 1; }
        sleep 0.1
    done
}
