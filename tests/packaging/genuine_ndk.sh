#!/usr/bin/env bash
# Builds the daemon and tavrinctl against the genuine NDK binder headers and the genuine aidl
# output of ITavrins V1 (the genuine-ndk kit's build.sh, linked with this build's host binder
# stand-in), requires that no C function is missing, and runs the spine and the README session
# end-to-end tests against the two programs it built.
#
#   genuine_ndk.sh REPO BUILD E2E_TESTS
#
# The kit is TAVRIN_GENUINE_NDK when that is set, else REPO/../shared/genuine-ndk (a folder
# holding build.sh); without it, or with TAVRIN_GENUINE_NDK empty, the test is skipped. Its
# objects and programs go to BUILD/genuine-ndk; the kit's files are only read.
# Exit status: 0 passed, 1 failed, 77 skipped.
set -uo pipefail

repo=$(cd "${1:?usage: genuine_ndk.sh REPO BUILD E2E_TESTS}" && pwd)
build=$(cd "${2:?usage: genuine_ndk.sh REPO BUILD E2E_TESTS}" && pwd)
e2e=${3:?usage: genuine_ndk.sh REPO BUILD E2E_TESTS}
kit=${TAVRIN_GENUINE_NDK-$repo/../shared/genuine-ndk}
if [ -z "$kit" ] || [ ! -f "$kit/build.sh" ]; then
    echo "SKIP: no genuine-ndk kit at ${kit:-(TAVRIN_GENUINE_NDK is empty)}"
    exit 77
fi
out=$build/genuine-ndk
rm -rf "$out"
bash "$kit/build.sh" "$repo" "$build" "$out" 2>&1 | tee "$out.log"
build_status=${PIPESTATUS[0]}
if [ "$build_status" -ne 0 ] || ! grep -qx "missing C functions: 0" "$out.log"; then
    echo "FAIL: the build against the genuine headers (exit $build_status, above; logs in $out)"
    exit 1
fi
echo "== the end-to-end tests against $out/bin/tavrin and $out/bin/tavrinctl"
TAVRIN_DAEMON=$out/bin/tavrin TAVRIN_CTL=$out/bin/tavrinctl \
    "$e2e" --gtest_filter='SpineTest.*:ShellTest.TheReadmeSessionAnswersAsShown' ||
    { echo "FAIL: the end-to-end tests against the genuine-header build"; exit 1; }
