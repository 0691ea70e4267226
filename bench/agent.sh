# Sourced by the benchmark scripts: starts the built agent on the fixed port with the script's
# settings and store ($work/config, $work/data), waits until it answers, and stops it again.
# Sets agent_pid; the script's cleanup stops an agent still running.
agent_port=60320

start_agent() {
    XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" "$1" >>"$work/agent.out" 2>>"$work/agent.err" &
    agent_pid=$!
    for _ in $(seq 200); do
        curl -s -o /dev/null "http://127.0.0.1:$agent_port/" && return 0
        kill -0 "$agent_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "the agent did not start (port taken?)" >&2
    exit 1
}

stop_agent() {
    kill -TERM "$agent_pid" && wait "$agent_pid" || true
    agent_pid=""
}
