#!/usr/bin/env bash
# Every entry point as a user meets its options: -h and --help print its own usage on stdout
# (within 100 columns) with exit status 0; a missing value, a bad value or an unknown option is
# a usage error of one form everywhere (exit 2, one line: "NAME: what (NAME --help)", NAME the
# entry point typed); and none of it builds, installs or starts anything: cmake, ninja, ctest,
# apt-get, dpkg-query and ip are stand-ins here that only record being called. The host daemon
# answers --help and refuses to start without its root.
#   help_test.sh REPO TAVRINCTL TAVRIN-EXPLAIN TAVRIN
set -uo pipefail
# The tests' time factor (tools/test sets it from the processors and the load), whole.
f=${TAVRIN_TEST_TIME_FACTOR:-1}
f=${f%%.*}
[[ $f =~ ^[1-9][0-9]*$ ]] || f=1

repo=$1
ctl=$2
explain=$3
daemon=$4
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
for tool in cmake ninja ctest apt-get dpkg-query ip; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$tool" "$stubs" >"$stubs/$tool"
    chmod +x "$stubs/$tool"
done
export PATH=$stubs:$PATH

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

check() {
    local usage=$1 option out rc
    shift
    for option in -h --help; do
        out=$("$@" "$option" 2>&1)
        rc=$?
        if ((rc != 0)) || [[ $out != "Usage: $usage"* ]]; then
            fail "$* $option: exit $rc, output:"
            printf '%s\n' "$out" | head -n 5
        fi
        if awk 'length > 100 { exit 1 }' <<<"$out"; then :; else
            fail "$* $option: a line over 100 columns"
        fi
    done
}

# Usage error: exit 2, and stderr is one line that names the entry point, says |what| and
# points at the entry point's help.
refuses() {
    local name=$1 what=$2 out rc
    shift 2
    out=$("$@" 2>&1 >/dev/null)
    rc=$?
    if ((rc != 2)) || [[ $out != "$name: "*"$what"*" (${name%% *} --help)" || $out == *$'\n'* ]]
    then
        fail "$*: exit $rc (want 2), stderr (want \"$name: ...$what... (${name%% *} --help)\"):"
        printf '%s\n' "$out" | head -n 3
    fi
}

check "tools/try " "$repo/tools/try"
check "tools/test " "$repo/tools/test"
check "tools/setup " "$repo/tools/setup"
check "tools/fuzz " "$repo/tools/fuzz"
check "tools/stock-table " "$repo/tools/stock-table"
check "tools/conform " "$repo/tools/conform"
check "tools/wrapper-patch " "$repo/tools/wrapper-patch"
check "tools/sepolicy-check " "$repo/tools/sepolicy-check"
check "tools/sandbox COMMAND" "$repo/tools/sandbox"
for cmd in up exec client stop restart log root list down; do
    check "tools/sandbox $cmd" "$repo/tools/sandbox" "$cmd"
done
check "tools/sandbox shell " "$repo/tools/sandbox" shell
check "tavrinctl " "$ctl"
check "tavrin-explain " "$explain"
check "TAVRIN_HOST_ROOT=DIR tavrin" "$daemon"

# Missing values, bad values and unknown options, each under the name typed.
refuses tools/setup "--build-dir needs a value" "$repo/tools/setup" --build-dir
refuses tools/setup "--sanitize is address or thread" "$repo/tools/setup" --sanitize bogus
refuses tools/setup "unknown option '--bogus'" "$repo/tools/setup" --bogus
refuses tools/test "--build-dir needs a value" "$repo/tools/test" --build-dir
refuses tools/test "--sanitize needs a value" "$repo/tools/test" --sanitize
refuses tools/test "--sanitize is address or thread" "$repo/tools/test" --sanitize bogus
# Its ctest options are checked too: ctest itself would run every test.
refuses tools/test "unknown option '--bogus'" "$repo/tools/test" --bogus
refuses tools/test "unknown option 'Dispatch'" "$repo/tools/test" Dispatch
refuses tools/test "-R needs a value" "$repo/tools/test" -R
refuses tools/test "--exclude-regex needs a value" "$repo/tools/test" -R x --exclude-regex
refuses tools/test "-j needs a whole number, not 'all'" "$repo/tools/test" -L e2e -j all
refuses tools/test "unknown option '--bogus'" "$repo/tools/test" --build-dir b -V --bogus
refuses tools/wrapper-patch "unknown option '--bogus'" "$repo/tools/wrapper-patch" --bogus
refuses tools/wrapper-patch "--release is 13, 14 or 15" "$repo/tools/wrapper-patch" --release 12
refuses tools/try "--build-dir needs a value" "$repo/tools/try" --build-dir
refuses tools/try "unknown option '--bogus'" "$repo/tools/try" --bogus
refuses tools/try "--backend is legacy or nft" "$repo/tools/try" --backend bogus
refuses tools/try "--name needs a value" "$repo/tools/try" --name
refuses tools/try "--up: no device interface 'eth9'" "$repo/tools/try" --up eth9
refuses tools/fuzz "--runs needs a value" "$repo/tools/fuzz" --runs
refuses tools/fuzz "--jobs needs a whole number, not 'many'" "$repo/tools/fuzz" --jobs many
refuses tools/fuzz "unknown option '--bogus'" "$repo/tools/fuzz" --bogus
refuses tools/sandbox "--wrappers needs a value" "$repo/tools/sandbox" up --wrappers
refuses tools/sandbox "--wrappers is open, stock" "$repo/tools/sandbox" up --wrappers stock:12
refuses tools/stock-table "--doc needs a value" "$repo/tools/stock-table" --doc
refuses tools/stock-table "unknown option '--bogus'" "$repo/tools/stock-table" --bogus
refuses tools/sandbox "unknown option '--bogus'" "$repo/tools/sandbox" up --bogus
refuses tools/conform "give one device: --adb or --sandbox NAME" "$repo/tools/conform"
refuses tools/conform "--serial goes with --adb" "$repo/tools/conform" --sandbox x --serial 1
refuses tools/conform "--lines needs a value" "$repo/tools/conform" --adb --lines
refuses tools/sepolicy-check "--sepolicy DIR (or --release R) is needed" "$repo/tools/sepolicy-check"
refuses tools/sepolicy-check "--variant is one of user, userdebug, eng" \
    "$repo/tools/sepolicy-check" --variant bogus
refuses tools/sandbox "unknown command 'bogus'" "$repo/tools/sandbox" bogus
refuses tools/sandbox "usage: tools/sandbox down N" "$repo/tools/sandbox" down
refuses tools/sandbox "usage: tools/sandbox exec N -- CMD..." "$repo/tools/sandbox" exec x
refuses tools/sandbox "a command is needed: up exec" "$repo/tools/sandbox"
for cmd in stop restart root down dump; do
    refuses tools/sandbox "unknown option '--bogus'" "$repo/tools/sandbox" "$cmd" --bogus
done
refuses tools/sandbox "unknown option '--bogus'" "$repo/tools/sandbox" exec --bogus -- true
refuses tools/sandbox "unknown option '-x'" "$repo/tools/sandbox" log x -x
refuses tools/sandbox "invalid sandbox name 'a b'" "$repo/tools/sandbox" stop 'a b'
refuses tavrin-explain "--up needs a value" "$explain" --up
refuses tavrin-explain "unknown option '--bogus'" "$explain" --bogus
refuses tavrinctl "unknown option '--bogus'" "$ctl" --bogus
refuses tavrinctl "unknown dump option '--bogus', not one of -h service" "$ctl" --dump --bogus
refuses tavrinctl "unknown dump section 'bogus', not one of -h service" "$ctl" --dump state bogus
refuses tavrin "unknown option '--bogus'" "$daemon" --bogus
refuses tavrin "takes no arguments: 'x'" "$daemon" x

# The host daemon: without a root it refuses and makes nothing; --help starts nothing even with
# one.
root=$stubs/root
mkdir "$root"
out=$(cd "$root" && env -u TAVRIN_HOST_ROOT timeout $((10 * f)) "$daemon" 2>&1)
rc=$?
((rc == 2)) && [[ $out == "tavrin: TAVRIN_HOST_ROOT is not set"* ]] ||
    fail "the daemon without TAVRIN_HOST_ROOT: exit $rc, $out"
TAVRIN_HOST_ROOT=$root timeout $((10 * f)) "$daemon" --help >/dev/null 2>&1 ||
    fail "the daemon's --help did not end at once with status 0"
[[ -z $(ls -A "$root") ]] || fail "the daemon made files under its root: $(ls -A "$root")"

# A sanitizer build without --build-dir goes to a folder of its own, not into build/: configured
# there, or only built when it is configured already (as in CI's sanitizer runs).
for sanitizer in address:asan thread:tsan; do
    "$repo/tools/setup" --no-install --sanitize "${sanitizer%:*}" >/dev/null 2>&1
    grep -qE "^cmake (-S $repo -B|--build) $repo/build-${sanitizer#*:}( |\$)" "$stubs/called" ||
        fail "tools/setup --sanitize ${sanitizer%:*} configured: $(cat "$stubs/called")"
    rm -f "$stubs/called"
done

if [[ -s $stubs/called ]]; then
    echo "FAIL: help or a usage error ran tools:"
    cat "$stubs/called"
    failed=1
fi
exit "$failed"
