#!/usr/bin/env bash
# Every entry point answers -h and --help with its own usage on stdout and exit status 0, and
# builds, installs and starts nothing: cmake, ninja, ctest, apt-get, dpkg-query and ip are
# stand-ins here that only record being called.
#   help_test.sh REPO TAVRINCTL
set -uo pipefail

repo=$1
ctl=$2
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
for tool in cmake ninja ctest apt-get dpkg-query ip; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$tool" "$stubs" >"$stubs/$tool"
    chmod +x "$stubs/$tool"
done
export PATH=$stubs:$PATH

failed=0
check() {
    local usage=$1 option out rc
    shift
    for option in -h --help; do
        out=$("$@" "$option" 2>&1)
        rc=$?
        if ((rc != 0)) || [[ $out != "Usage: $usage"* ]]; then
            echo "FAIL: $* $option: exit $rc, output:"
            printf '%s\n' "$out" | head -n 5
            failed=1
        fi
    done
}

check "tools/try " "$repo/tools/try"
check "tools/test " "$repo/tools/test"
check "tools/setup " "$repo/tools/setup"
check "tools/fuzz " "$repo/tools/fuzz"
check "tools/stock-table " "$repo/tools/stock-table"
check "tools/sandbox COMMAND" "$repo/tools/sandbox"
check "tools/sandbox shell " "$repo/tools/sandbox" shell
check "tavrinctl " "$ctl"

if [[ -s $stubs/called ]]; then
    echo "FAIL: help ran tools:"
    cat "$stubs/called"
    failed=1
fi
exit "$failed"
