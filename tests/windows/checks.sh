# Sourced by the Windows end-to-end scripts. `check DESCRIPTION COMMAND...` runs the command and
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
