#!/usr/bin/env bash
# tools/sandbox where it can go wrong: a base that leaves the socket's temporary name no room,
# two ups of one name at once, a number from the environment that holds $(...), restart and
# stop under many processes and a slow start, and the list. Every sandbox lives in a base of
# this test's own. Root only (exit 77 otherwise).
#   sandbox_test.sh REPO TAVRIN TAVRINCTL
set -uo pipefail

repo=$1
daemon=$2
ctl=$3
((EUID == 0)) || { echo "SKIP: needs root"; exit 77; }
sandbox=$repo/tools/sandbox
instance=vendor.ombrel.hardware.tavrin.ITavrins/default

scratch=$(mktemp -d)
export TAVRIN_SANDBOX_BASE=$scratch/base
names=()
cleanup() {
    local name base
    for name in "${names[@]}"; do
        for base in "$TAVRIN_SANDBOX_BASE" "${long-}"; do
            [[ -z $base ]] || TAVRIN_SANDBOX_BASE=$base "$sandbox" down "$name" >/dev/null 2>&1
        done
    done
    rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
cd "$scratch" || exit 1

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

up() {
    names+=("$1")
    "$sandbox" up --name "$@" --daemon "$daemon" --ctl "$ctl"
}

# The socket's path with ".new" after it, the name the daemon binds first, must fit 107 bytes.
# A base one byte longer than the longest that fits is refused before anything is made; the
# longest is served.
name=s$$
fits=$scratch/$(printf 'x%.0s' $(seq 1 200))
fits=${fits:0:$((107 - ${#name} - ${#instance} - 17))}
sock=$fits/$name/dev/socket/$instance
((${#sock} == 103)) || fail "the test's own arithmetic: ${#sock}"
out=$(TAVRIN_SANDBOX_BASE=${fits}y "$sandbox" up --name "$name" --daemon "$daemon" 2>&1)
rc=$?
((rc == 2)) && [[ $out == "tools/sandbox: socket path too long for a Unix socket: ${fits}y/$name/dev/socket/$instance.new (108 bytes, at most 107)"* ]] ||
    fail "a base leaving no room for .new: exit $rc, $out"
[[ ! -e ${fits}y && ! -e /run/netns/tavrin-$name ]] || fail "the refused base was made"
long=$fits
names+=("$name")
TAVRIN_SANDBOX_BASE=$long "$sandbox" up --name "$name" --daemon "$daemon" --ctl "$ctl" \
    >/dev/null || fail "the longest base that fits: no sandbox"
out=$(TAVRIN_SANDBOX_BASE=$long "$sandbox" exec "$name" -- tavrinctl tavrin firewall \
    priority_set_uid 10010 2>&1)
[[ $out == true ]] || fail "the longest base that fits: the daemon answered '$out'"
TAVRIN_SANDBOX_BASE=$long "$sandbox" down "$name"

# Two ups of one name at once, a few times over: one wins and serves, the other says the
# sandbox exists and removes nothing of the winner's.
name=race$$
names+=("$name")
for round in 1 2 3; do
    "$sandbox" up --name "$name" --daemon "$daemon" --ctl "$ctl" >a.out 2>a.err &
    a=$!
    "$sandbox" up --name "$name" --daemon "$daemon" --ctl "$ctl" >b.out 2>b.err &
    b=$!
    wait "$a"
    rca=$?
    wait "$b"
    rcb=$?
    if ((rca == 0 && rcb == 1)); then
        loser=b
    elif ((rca == 1 && rcb == 0)); then
        loser=a
    else
        fail "round $round: the two ups exited $rca and $rcb: $(cat a.err b.err)"
        "$sandbox" down "$name"
        continue
    fi
    [[ $(cat "$loser.err") == "tools/sandbox: sandbox $name exists (tools/sandbox down $name)" &&
        ! -s $loser.out ]] || fail "round $round: the loser said: $(cat "$loser.out" "$loser.err")"
    out=$("$sandbox" exec "$name" -- tavrinctl tavrin firewall priority_set_uid 10010 2>&1)
    [[ $out == true && -e /run/netns/tavrin-$name.net && -s $TAVRIN_SANDBOX_BASE/$name/tavrin.pid ]] ||
        fail "round $round: the winner's sandbox lost something: '$out'"
    "$sandbox" down "$name" || fail "round $round: down"
done

# Progress: on a terminal, up says each step on stderr; stdout holds the name alone.
name=p$$
names+=("$name")
out=$(python3 - "$sandbox" "$name" "$daemon" "$ctl" <<'EOF_PROGRESS'
import os, pty, subprocess, sys
sandbox, name, daemon, ctl = sys.argv[1:]
leader, terminal = pty.openpty()
up = subprocess.Popen([sandbox, "up", "--name", name, "--daemon", daemon, "--ctl", ctl],
                      stdout=subprocess.PIPE, stderr=terminal)
os.close(terminal)
said = b""
while True:
    try:
        chunk = os.read(leader, 4096)
    except OSError:  # EIO: the terminal's last writer has gone
        break
    if not chunk:
        break
    said += chunk
print(repr(up.communicate()[0].decode()), up.returncode)
print(said.decode().replace("\r", ""), end="")
EOF_PROGRESS
)
want="'$name\n' 0
sandbox $name: making the root...
sandbox $name: making the namespaces and their interfaces...
sandbox $name: setting up the firewall...
sandbox $name: starting the daemon..."
[[ $out == "$want" ]] || fail "up on a terminal said:"$'\n'"$out"$'\n'"want:"$'\n'"$want"
"$sandbox" down "$name"

# A number from the environment is decimal digits, checked before anything is made or
# stopped: shell arithmetic would run the $(...).
name=n$$
for value in 'SECONDS[$(touch P)]+30' '$(touch P)' '-1' '1e3' '0x10' ' 5' 'ten'; do
    out=$(TAVRIN_SANDBOX_WAIT=$value up "$name" 2>&1)
    rc=$?
    ((rc == 2)) && [[ $out == "tools/sandbox: TAVRIN_SANDBOX_WAIT must be a whole number, not "* ]] ||
        fail "TAVRIN_SANDBOX_WAIT='$value': exit $rc, $out"
    [[ ! -e $TAVRIN_SANDBOX_BASE/$name && ! -e /run/netns/tavrin-$name ]] ||
        fail "TAVRIN_SANDBOX_WAIT='$value': up made something"
done
TAVRIN_SANDBOX_WAIT=08 up "$name" >/dev/null || fail "TAVRIN_SANDBOX_WAIT=08 (eight): no sandbox"
pid=$(cat "$TAVRIN_SANDBOX_BASE/$name/tavrin.pid")
out=$(TAVRIN_SANDBOX_WAIT='$(touch P)' "$sandbox" restart "$name" 2>&1)
(($? == 2)) && [[ $(cat "$TAVRIN_SANDBOX_BASE/$name/tavrin.pid") == "$pid" ]] ||
    fail "a restart with TAVRIN_SANDBOX_WAIT='\$(touch P)' said '$out' and did not leave the daemon"
[[ ! -e P && ! -e $repo/P ]] || fail "a \$(...) in TAVRIN_SANDBOX_WAIT ran"

# restart and stop start no process per poll of a slow start, nor per process in the namespace.
# A restart whose daemon's first tool run is held: its shell's own children (strace without
# -f: the daemon, which outlives it, is not followed) stay as few as when nothing waits.
root=$TAVRIN_SANDBOX_BASE/$name
spawned() { grep -cE '^(clone|clone3|fork|vfork)\(' "$1"; }
strace -qq -e trace=clone,clone3,fork,vfork -o quick.trace "$sandbox" restart "$name" >/dev/null ||
    fail "a restart under strace"
echo "hold 1" >"$root/kill-after"
strace -qq -e trace=clone,clone3,fork,vfork -o held.trace "$sandbox" restart "$name" \
    >held.out 2>&1 &
restart=$!
for ((i = 0; i < 600; i++)); do
    [[ -e $root/kill-after.held ]] && break
    sleep 0.05
done
[[ -e $root/kill-after.held ]] || fail "the held start never reached its first run"
# Long enough for a few dozen polls of the socket.
sleep 1
: >"$root/kill-after.release"
wait "$restart" || fail "the held restart: $(cat held.out)"
rm -f "$root/kill-after.release" "$root/kill-after.held"
# Two may differ: the first pause's pipe, and the read of the group when its leader is a zombie.
quick=$(spawned quick.trace) held=$(spawned held.trace)
((held <= quick + 2)) ||
    fail "a restart that waited on its daemon started $held processes, one that did not $quick"
# A stop with 20 other processes in the namespace: every program it runs, the children's too.
sleepers=()
for ((i = 0; i < 20; i++)); do
    "$sandbox" exec "$name" -- sleep 600 &
    sleepers+=($!)
done
for ((i = 0; i < 600; i++)); do
    (($(ip netns pids "tavrin-$name" | wc -l) >= 21)) && break
    sleep 0.05
done
strace -f -qq -e trace=execve -o stop.trace "$sandbox" stop "$name" >/dev/null ||
    fail "a stop under strace"
# The programs it ran (a PATH search's failed tries left out).
grep 'execve(.* = 0$' stop.trace >stop.programs
programs=$(wc -l <stop.programs)
((programs <= 8)) || fail "a stop beside 20 processes ran $programs programs:
$(grep -o 'execve("[^"]*' stop.programs | sort | uniq -c)"
kill "${sleepers[@]}" 2>/dev/null
wait "${sleepers[@]}" 2>/dev/null

# A daemon that died while its tool runs: stop still ends the run, the group's last member.
"$sandbox" restart "$name" >/dev/null
rm -f "$root"/kill-after*
echo "hold 1" >"$root/kill-after"
"$sandbox" exec "$name" -- tavrinctl tavrin firewall priority_set_uid 10010 >/dev/null 2>&1 &
client=$!
for ((i = 0; i < 600; i++)); do
    [[ -s $root/kill-after.held ]] && break
    sleep 0.05
done
held=$(cat "$root/kill-after.held")
kill -KILL "$(cat "$root/tavrin.pid")"
out=$("$sandbox" stop "$name")
state=$(awk '{ print $3 }' "/proc/$held/stat" 2>/dev/null)
[[ $out == "sandbox $name: the daemon was not running" && ${state:-gone} =~ ^(Z|X|gone)$ ]] ||
    fail "a stop after the daemon died said '$out' and left its run $held: ${state:-gone}"
wait "$client"
rm -f "$root"/kill-after*

# The list: this checkout's sandboxes with state and age; --all adds those of any checkout, with
# the checkout that made each.
"$sandbox" restart "$name" >/dev/null
stopped=l$$
up "$stopped" >/dev/null || fail "up $stopped"
"$sandbox" stop "$stopped" >/dev/null
mkdir -m 0700 "$TAVRIN_SANDBOX_BASE/other$$"
printf 'checkout=/elsewhere\ncreated=%s\n' "$((EPOCHSECONDS - 7200))" \
    >"$TAVRIN_SANDBOX_BASE/other$$/sandbox.conf"
pid=$(cat "$root/tavrin.pid")
out=$("$sandbox" list | sed -E 's/[0-9]+[sm]$/T/')
want=$(printf '%-32s  %-20s  %s\n' NAME STATE AGE "$stopped" stopped T "$name" \
    "running (pid $pid)" T)
[[ $out == "$want" ]] || fail "list said:"$'\n'"$out"$'\n'"want:"$'\n'"$want"
out=$("$sandbox" list --all)
[[ $out == *"other$$"*"no namespace"*" 2h     /elsewhere"* && $out == *"$name"*" $repo"* ]] ||
    fail "list --all said:"$'\n'"$out"
rm -r "$TAVRIN_SANDBOX_BASE/other$$"

exit "$failed"
