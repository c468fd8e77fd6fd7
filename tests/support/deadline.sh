#!/usr/bin/env bash
# Runs a test that is a script under its ctest TIMEOUT (TAVRIN_TEST_TIMEOUT, tests/CMakeLists.txt).
# ctest ends a test that outlives it with SIGKILL: the script could neither say where it was nor
# remove what it made. A little earlier, this prints what the script was running then (the
# commands below it, with how long each has run) and sends SIGTERM to it and them, on which its
# EXIT trap removes its scratch files; the sweep after the run removes its sandboxes. The exit status is
# the script's.
#   deadline.sh COMMAND...
set -u
timeout=${TAVRIN_TEST_TIMEOUT:-0}
[[ $timeout =~ ^[0-9]+$ ]] || timeout=0
# A process group of its own (job control): whatever the script leaves running ends with it.
set -m
"$@" &
pid=$!
set +m
# Ended itself (SIGTERM, SIGINT), it ends the script the same way.
trap 'kill -TERM -- "-$pid" 2>/dev/null' TERM INT HUP

# The processes below $1: "PID SECONDS COMMAND" each, or with $2 = pids, their pids alone.
below() {
    ps -eo pid=,ppid=,etimes=,args= | awk -v top="$1" -v pids="${2-}" '
        { pid = $1; parent[pid] = $2; age[pid] = $3; $1 = $2 = $3 = ""; args[pid] = $0; n[NR] = pid }
        END {
            for (i = 1; i <= NR; i++) {
                p = n[i]
                for (q = p; q in parent && q != top && q > 1; q = parent[q]) {}
                if (q != top || p == top) continue
                if (pids) print p; else printf "deadline:   pid %s, %ss:%s\n", p, age[p], args[p]
            }
        }'
}

# Sleeps $1 seconds; a SIGTERM ends the sleep and this shell at once.
nap() {
    sleep "$1" &
    local sleeper=$!
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    wait "$sleeper"
}

if ((timeout > 0)); then
    margin=$((timeout / 10 > 15 ? timeout / 10 : 15))
    (
        nap $((timeout > margin ? timeout - margin : 1))
        echo "deadline: $* still running after $((timeout - margin)) s, close to ctest's" \
            "timeout of $timeout s; running below it:"
        below "$pid"
        # To the whole group: bash runs a trap only once its foreground command has ended.
        kill -TERM -- "-$pid" 2>/dev/null
        # The script's EXIT trap has this long.
        nap $((margin / 2))
        kill -KILL -- "-$pid" 2>/dev/null
    ) &
    watcher=$!
fi
wait "$pid"
status=$?
# A signal to this script interrupts the first wait: the script's own end is the status.
kill -0 "$pid" 2>/dev/null && { wait "$pid"; status=$?; }
kill -KILL -- "-$pid" 2>/dev/null
[[ -z ${watcher-} ]] || kill "$watcher" 2>/dev/null
exit "$status"
