#!/usr/bin/env bash
# The watchdog of the test binaries (Watchdog.h) and the deadline of the script tests
# (deadline.sh): each ended close to its TAVRIN_TEST_TIMEOUT, or by SIGTERM, says what it was
# running, lets the teardown run and leaves no process of its own behind.
#   watchdog_test.sh PROBE DEADLINE_SH
set -uo pipefail
probe=$1
deadline=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# $1 what, $2 pid file: the process it names is gone (a zombie counts: its parent has gone).
gone() {
    local pid stat
    pid=$(cat "$2" 2>/dev/null) || { fail "$1: no pid written"; return; }
    for _ in $(seq 100); do
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 0
        stat=${stat##*) }
        [[ ${stat%% *} != Z ]] || return 0
        sleep 0.05
    done
    fail "$1: pid $pid still runs"
    kill -KILL "$pid" 2>/dev/null
}

# The watchdog fires at the timeout less 15 s: here after 1 s.
rm -f "$scratch/marker" "$scratch/child"
out=$(TAVRIN_TEST_TIMEOUT=16 "$probe" "$scratch/marker" "$scratch/child" 2>&1)
status=$?
[[ $status == 1 ]] || fail "deadline: exit status $status, not 1"
[[ $out == *"close to ctest's timeout"* ]] || fail "deadline: no word of the timeout in: $out"
[[ $out == *"the probe: last step, "*" s ago: sleep 100"* ]] ||
    fail "deadline: no last step in: $out"
[[ -f $scratch/marker ]] || fail "deadline: the teardown did not run"
gone deadline "$scratch/child"

# SIGTERM: the same, with 128 + 15.
rm -f "$scratch/marker" "$scratch/child"
TAVRIN_TEST_TIMEOUT=600 "$probe" "$scratch/marker" "$scratch/child" >"$scratch/out" 2>&1 &
pid=$!
for _ in $(seq 200); do [[ -s $scratch/child ]] && break; sleep 0.05; done
kill -TERM "$pid"
wait "$pid"
status=$?
[[ $status == 143 ]] || fail "SIGTERM: exit status $status, not 143"
grep -q "watchdog: Terminated received" "$scratch/out" || fail "SIGTERM: $(cat "$scratch/out")"
[[ -f $scratch/marker ]] || fail "SIGTERM: the teardown did not run"
gone SIGTERM "$scratch/child"

# A script past its deadline: what it ran is shown, its EXIT trap runs, nothing of it is left.
out=$(TAVRIN_TEST_TIMEOUT=16 bash "$deadline" bash -c \
    "trap 'echo cleaned' EXIT; sleep 100 & echo \$! >'$scratch/script-child'; sleep 101" 2>&1)
status=$?
[[ $status == 143 ]] || fail "script: exit status $status, not 143"
[[ $out == *"still running after 1 s"*"sleep 101"* ]] || fail "script: no word of it in: $out"
[[ $out == *cleaned* ]] || fail "script: its EXIT trap did not run: $out"
gone script "$scratch/script-child"

# Within its time, the script's own status and output pass through.
out=$(TAVRIN_TEST_TIMEOUT=600 bash "$deadline" bash -c 'echo fine; exit 3')
status=$?
[[ $status == 3 && $out == fine ]] || fail "a script in time: status $status, output '$out'"

((failures == 0)) || exit 1
echo "PASS"
