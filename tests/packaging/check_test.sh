#!/usr/bin/env bash
# Proves that check.sh catches the faults it is there for: each case breaks one thing in a
# scratch copy of the repository and expects check.sh to fail with the matching message (or,
# for the cases marked "pass", to accept a change that must not matter).
#
#   check_test.sh REPO [DAEMON CTL]
# With the daemon and the client given (and built), the daemon check is tested too.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=${1:?usage: check_test.sh REPO [DAEMON CTL]}
answer_args=()
if [ -x "${2:-}" ] && [ -x "${3:-}" ]; then
    answer_args=(--daemon "$2" --ctl "$3")
elif [ $# -gt 1 ]; then
    echo "SKIP: the daemon's answers, ${2:-} or ${3:-} is not built"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pristine=$scratch/pristine
work=$scratch/work
mkdir "$pristine"
tar -C "$repo" --exclude=./.git --exclude='./build*' --exclude=./out -cf - . |
    tar -C "$pristine" -xf -

API=binder_interface/aidl_api/vendor.ombrel.hardware.tavrin
DUMP=vendor/ombrel/hardware/tavrin/ITavrins.aidl
SRC=binder_interface/$DUMP
RC=server/vendor.ombrel.hardware.tavrin-service.rc
XML=server/vendor.ombrel.hardware.tavrin-service.xml
FCM=device/framework_compatibility_matrix.xml
SEPOLICY=sepolicy/vendor
ADD_METHOD='s/^(\s*)(boolean dispatchTavrinCmd.*)$/$1$2\n$1int other();/'

failures=0
# run_case EXPECTED MUTATION [check.sh arguments...]: EXPECTED is "pass" or a fragment of the
# failure message; MUTATION is shell run in the copy's top directory.
run_case() {
    local expected=$1 mutation=$2 out status
    shift 2
    rm -rf "$work"
    cp -a "$pristine" "$work"
    if ! (cd "$work" && eval "$mutation") || diff -rq "$pristine" "$work" >/dev/null; then
        echo "FAIL: [$mutation] changed nothing"
        failures=$((failures + 1))
        return
    fi
    out=$("$here/check.sh" --repo "$work" "$@" 2>&1)
    status=$?
    if [ "$expected" = pass ]; then
        [ "$status" -eq 0 ] && { echo "ok: passes [$mutation]"; return; }
    elif [ "$status" -eq 1 ] && grep -qF -- "FAIL: " <<<"$out" &&
            grep -qF -- "$expected" <<<"$out"; then
        echo "ok: [$mutation] fails with \"$expected\""
        return
    fi
    echo "FAIL: [$mutation] expected ${expected/#pass/success}, got status $status:"
    printf '%s\n' "$out"
    failures=$((failures + 1))
}

out=$("$here/check.sh" --repo "$pristine" 2>&1) || {
    echo "FAIL: the unchanged copy does not pass:"
    printf '%s\n' "$out"
    exit 1
}

# Android.bp formatting.
run_case "server/Android.bp is not bpfmt-clean" \
    "printf 'cc_defaults {name:\"x\"}\n' >>server/Android.bp"
run_case "Android.bp is not bpfmt-clean" "echo 'filegroup {' >>Android.bp"

# The frozen dump and its hash.
run_case "1/.hash holds" "echo '// edited' >>$API/1/$DUMP"
run_case "1/.hash holds" "sed -i 's/^8/9/' $API/1/.hash"
run_case pass "sed -i '1i 0123456789012345678901234567890123456789' $API/1/.hash"
run_case "the interface sources against frozen version 1 (freeze a new version): $DUMP differs" \
    "perl -pi -e '$ADD_METHOD' $SRC"
run_case pass "sed -i 's/returns true when/answers true when/' $SRC"
run_case "the current dump against frozen version 1: $DUMP differs" \
    "perl -pi -e '$ADD_METHOD' $API/current/$DUMP"
run_case "current/ is missing" "rm -r $API/current"
run_case "versions_with_info lists [1] but aidl_api/vendor.ombrel.hardware.tavrin/ holds [1 2]" \
    "cp -r $API/1 $API/2"
run_case "the aidl_interface is not frozen" \
    "sed -i 's/frozen: true/frozen: false/' binder_interface/Android.bp"

# XML and the names tied together across files.
run_case "$XML is not well formed" "sed -i '/<\/manifest>/d' $XML"
run_case "$XML does not declare vendor.ombrel.hardware.tavrin version 1, ITavrins/default" \
    "sed -i 's#ITavrins/default#ITavrins/main#' $XML"
run_case "$FCM has no entry for vendor.ombrel.hardware.tavrin ITavrins/default" \
    "sed -i 's#<instance>default#<instance>main#' $FCM"
run_case "$FCM asks for version 2-3, not 1" "sed -i 's#<version>1<#<version>2-3<#' $FCM"
run_case pass "sed -i 's#<version>1<#<version>1-2<#' $FCM"
run_case "the binary installs as /vendor/bin/hw/vendor.ombrel.hardware.tavrin-service" \
    "sed -i 's#/vendor/bin/hw/#/vendor/bin/#' $RC"
run_case "$RC declares another interface than vendor.ombrel.hardware.tavrin.ITavrins/default" \
    "sed -i 's#ITavrins/default#ITavrins/main#' $RC"
run_case "server/Android.bp names $RC, which is missing" "rm $RC"
run_case "server/CommandService.cpp does not register ITavrins::descriptor + \"/default\"" \
    "sed -i 's#\"/default\"#\"/main\"#' server/CommandService.cpp"

# The device modules' sources against the genuine NDK.
run_case "tests/unit/StartupTest.cpp (tavrin_unit_tests) includes android/binder_host.h, which only the host build has" \
    "sed -i '1i #include <android/binder_host.h>' tests/unit/StartupTest.cpp"
run_case "tests/unit/StartupHostTest.cpp (tavrin_unit_tests) includes android/binder_host.h" \
    "sed -i '/exclude_srcs/d' Android.bp"
run_case "fuzz/dispatch_fuzzer.cpp (tavrin_dispatch_fuzzer) makes a SharedRefBase object with new" \
    "echo 'void* leak() { return new CommandService(10, \"x\"); }' >>fuzz/dispatch_fuzzer.cpp"
run_case "tests/unit/CommandTest.h (tavrin_unit_tests) makes a SharedRefBase object with new" \
    "echo 'struct Sub : CommandService {}; inline void* leak() { return new android::tavrin::Sub(); }' >>tests/unit/CommandTest.h"

# SELinux.
run_case "file_contexts labels no path matching /vendor/bin/hw/vendor.ombrel.hardware.tavrin-service" \
    "sed -i 's#tavrin-service#tavrin-svc#' $SEPOLICY/file_contexts"
run_case "service_contexts does not label vendor.ombrel.hardware.tavrin.ITavrins/default" \
    "sed -i 's#ITavrins/default#ITavrins/main#' $SEPOLICY/service_contexts"
run_case "tavrind may not add tavrind_service" "sed -i '/^add_service/d' $SEPOLICY/tavrind.te"
run_case "tavrind may not set vendor_tavrin_prop" "sed -i '/^set_prop/d' $SEPOLICY/tavrind.te"
run_case "dumpstate cannot dump tavrind: no \"allow tavrind dumpstate:fifo_file write;\"" \
    "sed -i '/^allow tavrind dumpstate:fifo_file/d' $SEPOLICY/tavrind.te"
run_case "dumpstate cannot dump tavrind: no \"binder_call(dumpstate, tavrind)\"" \
    "sed -i '/^binder_call(dumpstate/d' $SEPOLICY/tavrind.te"
run_case "the shell cannot dump tavrind on debuggable builds: no \"allow tavrind shell:fd use;\"" \
    "sed -i '/tavrind shell:fd use/d' $SEPOLICY/tavrind.te"
run_case "the shell may dump tavrind on user builds too: \"binder_call(shell, tavrind)\"" \
    "echo 'binder_call(shell, tavrind)' >>$SEPOLICY/tavrind.te"
run_case "untrusted_app may call tavrind: callers are granted in their own policy" \
    "echo 'binder_call(untrusted_app, tavrind)' >>$SEPOLICY/tavrind.te"
run_case "platform_app may call tavrind" \
    "echo 'allow platform_app tavrind:binder { call transfer };' >>$SEPOLICY/tavrind.te"
run_case pass "echo '# binder_call(C, tavrind) in the policy that defines C' >>$SEPOLICY/tavrind.te"

# What the daemon answers, against a copy whose frozen files say otherwise.
if [ "${#answer_args[@]}" -gt 0 ]; then
    run_case "the daemon answers hash" \
        "sed -i '\$s/.*/0123456789012345678901234567890123456789/' $API/1/.hash" \
        "${answer_args[@]}"
    run_case "the daemon answers version \"1\", frozen is 2" "cp -r $API/1 $API/2" \
        "${answer_args[@]}"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
