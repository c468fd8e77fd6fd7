#!/usr/bin/env bash
# The host daemon and the sandbox cannot be turned against the host. The daemon starts only in
# a root made for it, and never in the host's own network namespace with wrappers that would
# run: each refusal exits 2, names the real path, and has run and created nothing. The sandbox
# refuses a base it did not make before it changes anything, works in a base whose path holds a
# blank and $(...), and takes an xtables lock of its own. Root only (exit 77 otherwise).
#   host_safety_test.sh REPO TAVRIN TAVRINCTL
set -uo pipefail
# The tests' time factor (tools/test sets it from the processors and the load), whole.
f=${TAVRIN_TEST_TIME_FACTOR:-1}
f=${f%%.*}
[[ $f =~ ^[1-9][0-9]*$ ]] || f=1

repo=$1
daemon=$2
ctl=$3
((EUID == 0)) || { echo "SKIP: needs root"; exit 77; }
sandbox=$repo/tools/sandbox
instance=vendor.ombrel.hardware.tavrin.ITavrins/default

scratch=$(mktemp -d)
sandboxes=()
started=()
cleanup() {
    local pid base
    for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    for base in "${sandboxes[@]}"; do TAVRIN_SANDBOX_BASE=$base "$sandbox" down "h$$" >/dev/null; done
    rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
cd "$scratch" || exit 1

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# A root as the tests' harness makes it: wrappers that only record that they ran, outside it.
make_root() {
    local wrapper
    mkdir -p "$1/system/bin"
    for wrapper in iptables ip6tables tc ip ndc; do
        # shellcheck disable=SC2016 # $0 is the wrapper's
        printf '#!/bin/sh\necho "$0" >>%s/ran\n' "$scratch" >"$1/system/bin/$wrapper-wrapper-1.0"
        chmod 0755 "$1/system/bin/$wrapper-wrapper-1.0"
    done
}
listing() { find "$scratch" | sort; }

# Runs its arguments with a /dev of their own (a tmpfs, /dev/null kept): were the daemon to take
# the host's / as its root after all, its socket and properties would not reach the host's /dev.
cat >private-dev <<'EOF_PRIVATE'
#!/bin/sh
exec unshare -m sh -c 'mount --make-rprivate / && mkdir -p "$0.dev" &&
    mount --rbind /dev "$0.dev" && mount -t tmpfs tmpfs /dev && : >/dev/null &&
    mount --bind "$0.dev/null" /dev/null && exec "$@"' "$0" "$@"
EOF_PRIVATE
chmod 0755 private-dev
mkdir private-dev.dev

# The daemon with TAVRIN_HOST_ROOT=$1 (and the command before it, $2..., e.g. unshare -n) refuses
# with exit 2 and a line that says $what, running and creating nothing.
refused() {
    local root=$1 what=$2 before out rc
    shift 2
    before=$(listing)
    out=$(TAVRIN_HOST_ROOT=$root timeout $((10 * f)) "$@" "$daemon" 2>&1)
    rc=$?
    if ((rc != 2)) || [[ $out != "tavrin: TAVRIN_HOST_ROOT=$what"* ]]; then
        fail "root '$root': exit $rc (want 2), output (want \"tavrin: TAVRIN_HOST_ROOT=$what\"):"
        printf '%s\n' "$out" | head -n 3
    fi
    [[ $(listing) == "$before" ]] || fail "root '$root': the refusal created files"
    [[ ! -e $scratch/ran ]] || fail "root '$root': a wrapper ran: $(cat "$scratch/ran")"
    rm -f "$scratch/ran"
}

# The daemon starts on root $1 (with $2... before it) and serves; it is killed then.
starts() {
    local root=$1 pid i
    shift
    TAVRIN_HOST_ROOT=$root "$@" "$daemon" 2>"$scratch/daemon.log" &
    pid=$!
    started+=("$pid")
    for ((i = 0; i < 200 * f; i++)); do
        [[ -S $root/dev/socket/$instance ]] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    [[ -S $root/dev/socket/$instance ]] || fail "root '$root' ($*): no service; $(cat "$scratch/daemon.log")"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    rm -rf "${root:?}/dev" "$scratch/ran"
}

# The host's own network namespace is the kernel threads' (kthreadd, pid 2); where none is in
# sight (a pid namespace of its own), the daemon cannot tell it from another.
kernel=0 initial=0
[[ $(cat /proc/2/comm 2>/dev/null) == kthreadd ]] && kernel=1
((kernel)) && [[ $(readlink /proc/self/ns/net) == "$(readlink /proc/2/ns/net)" ]] && initial=1
blind="cannot tell the host's own network namespace from another, where its wrappers would"

good=$scratch/good
make_root "$good"
if ((kernel)); then
    starts "$good" unshare -n
else
    refused "$good" "$good $blind" unshare -n
fi

# The roots that are no device root: the host's own, or not canonical, or not there.
refused / "/ is the host's own root directory" ./private-dev
refused // "// is not canonical: its real path is /" ./private-dev
refused /. "/. is not canonical: its real path is /" ./private-dev
refused /tmp/.. "/tmp/.. is not canonical: its real path is /" ./private-dev
refused "$good/" "$good/ is not canonical: its real path is $good"
refused good "good is not an absolute path: it would be $scratch/good"
refused rel "rel is not an absolute path: it would be $scratch/rel"
refused "$scratch/missing" "$scratch/missing: No such file or directory"
[[ ! -e rel && ! -e missing ]] || fail "a missing root was created"
ln -s "$scratch" link
refused "$scratch/link/good" "$scratch/link/good: $scratch/link is a symlink to $scratch (its real path is $good)"
ln -s "$good" goodlink
refused "$scratch/goodlink" "$scratch/goodlink is a symlink to $good (its real path is $good)"
mkdir -p "$scratch/empty"
refused "$scratch/empty" "$scratch/empty holds no system/bin, so it is no root made for the daemon"

# Roots that others could change under it.
for bad in others group owner bin; do
    make_root "$scratch/$bad"
done
chmod 0777 "$scratch/others"
chmod 0775 "$scratch/group"
chown 65534 "$scratch/owner"
chmod 0757 "$scratch/bin/system/bin"
refused "$scratch/others" "$scratch/others is writable by others (mode 0777)" unshare -n
refused "$scratch/group" "$scratch/group is writable by its group (mode 0775)" unshare -n
refused "$scratch/owner" "$scratch/owner is owned by uid 65534, not root" unshare -n
refused "$scratch/bin" "$scratch/bin: $scratch/bin/system/bin is writable by others (mode 0757)" \
    unshare -n
mkdir -m 0777 "$scratch/open"
make_root "$scratch/open/root"
refused "$scratch/open/root" "$scratch/open/root: $scratch/open is writable by others (mode 0777)" \
    unshare -n

# In the host's own network namespace, only a root that says its wrappers change nothing.
if ((initial)); then
    refused "$good" "$good is in the host's own network namespace, where its wrappers would change"
    ln -s /dev/null "$good/inert-wrappers"
    refused "$good" "$good: $good/inert-wrappers is a symlink to /dev/null"
    rm "$good/inert-wrappers"
    : >"$good/inert-wrappers"
    starts "$good"
    rm "$good/inert-wrappers"
else
    echo "SKIP: not in the host's own network namespace: its refusal is not tried"
fi

# The walk around it: a pid namespace of its own, whose pid 1 sits in a new network namespace,
# and the daemon put back into this one (fd 9, opened before). No kernel thread is in sight
# there, so the daemon cannot tell, and starts only on a root whose wrappers change nothing.
# When it is killed, so is the pid namespace (--kill-child), the daemon with it.
cat >walkaround <<'EOF_WALKAROUND'
#!/bin/sh
exec 9</proc/self/ns/net
exec unshare --kill-child -p -f -n --mount-proc \
    sh -c 'nsenter --net=/proc/self/fd/9 "$@"; exit $?' sh "$@"
EOF_WALKAROUND
chmod 0755 walkaround
refused "$good" "$good $blind" ./walkaround
: >"$good/inert-wrappers"
starts "$good" ./walkaround
rm "$good/inert-wrappers"

# The sandbox's base: a symlink another user planted, a directory it did not make, or one below a
# directory that others may change (who could swap the base after the check), is refused before
# anything changes.
mkdir -m 0755 target
: >target/kept
ln -s "$scratch/target" planted
mkdir -m 0755 wide
mkdir -m 0700 theirs
chown 65534 theirs
for base in planted wide theirs open/base; do
    out=$(TAVRIN_SANDBOX_BASE=$scratch/$base "$sandbox" up --name "h$$" --daemon "$daemon" \
        --ctl "$ctl" 2>&1)
    rc=$?
    ((rc == 1)) && [[ $out == "tools/sandbox: the base $scratch/$base "* ]] ||
        fail "base $base: exit $rc, $out"
done
[[ $(stat -c %a target) == 755 && $(ls -A target) == kept && $(stat -c %a wide) == 755 &&
    $(stat -c %a:%u theirs) == 700:65534 && -z $(ls -A wide) && -z $(ls -A theirs) &&
    $(ls -A open) == root ]] ||
    fail "a refused base was changed: $(stat -c '%n %a %u' target wide theirs)"
[[ ! -e /run/netns/tavrin-h$$ ]] || fail "a refused base left a namespace"

# A base whose path holds a blank and $(...) works, and nothing of it runs: the kill-after hook,
# the restart and the commands. Nor does the host's namespace gain an interface: the sandbox's
# ifb device loads the ifb module, when it is not loaded yet, with no devices of its own.
base="$scratch/a b\$(touch P)"
sandboxes+=("$base")
export TAVRIN_SANDBOX_BASE=$base
links() { ip -o link show | awk -F': ' '{ print $2 }' | sort; }
links_before=$(links)
"$sandbox" up --name "h$$" --daemon "$daemon" --ctl "$ctl" >/dev/null || fail "up in '$base'"
root=$base/h$$
echo 1 >"$root/kill-after"
"$sandbox" exec "h$$" -- tavrinctl tavrin firewall priority_set_uid 10010 >/dev/null 2>&1
grep -q "^--- sandbox: killed the daemon after run 1: iptables-wrapper-1.0 " "$root/tavrin.log" ||
    fail "the kill-after hook did not kill the daemon in '$base': $(tail -n 3 "$root/tavrin.log")"
out=$("$sandbox" restart "h$$")
[[ $out =~ ^"sandbox h$$: started the daemon (pid "[0-9]+")"$ ]] || fail "restart said: $out"
out=$("$sandbox" exec "h$$" -- tavrinctl tavrin firewall priority_set_uid 10010)
[[ $out == true ]] || fail "a command in '$base' answered: $out"
[[ -e $root/xtables.lock ]] || fail "the sandbox's iptables runs did not take its own lock"
# With the host's lock held, the sandbox's runs still go: they never wait on it.
if [[ -f /run/xtables.lock ]]; then
    exec 9</run/xtables.lock
    if flock -w 10 9; then
        out=$(timeout $((10 * f)) "$sandbox" exec "h$$" -- tavrinctl tavrin firewall priority_clear_uid 10010)
        [[ $out == true ]] || fail "with the host's xtables lock held, a command answered: '$out'"
        flock -u 9
    fi
    exec 9<&-
fi
out=$("$sandbox" restart "h$$")
[[ $out =~ ^"sandbox h$$: stopped the daemon (pid "[0-9]+") and started the daemon (pid "[0-9]+")"$ ]] ||
    fail "restart said: $out"
out=$("$sandbox" stop "h$$")
[[ $out =~ ^"sandbox h$$: stopped the daemon (pid "[0-9]+")"$ ]] || fail "stop said: $out"
out=$("$sandbox" stop "h$$")
[[ $out == "sandbox h$$: the daemon was not running" ]] || fail "a second stop said: $out"
"$sandbox" down "h$$" || fail "down in '$base'"
[[ $(links) == "$links_before" ]] ||
    fail "the host's namespace gained or lost interfaces: $(diff <(echo "$links_before") <(links))"
[[ ! -e P && ! -e $base/P && ! -e $repo/P ]] || fail "a \$(...) in the base ran"

exit "$failed"
