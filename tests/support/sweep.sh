#!/usr/bin/env bash
# Runs after the tests that make sandboxes (ctest's FIXTURES_CLEANUP): removes every sandbox
# left in this build's base (TAVRIN_SANDBOX_BASE of those tests) by a test that was ended, and
# the base once empty. Skipped (77) unless root, as those tests are.
#   sweep.sh SANDBOX_TOOL BASE
set -uo pipefail
sandbox=$1
base=$2
[[ $(id -u) == 0 ]] || exit 77
[[ -d $base ]] || exit 0
export TAVRIN_SANDBOX_BASE=$base
status=0
for dir in "$base"/*/; do
    [[ -d $dir ]] || continue
    name=$(basename "$dir")
    echo "sweep: removing the sandbox $name, left by a test that was ended"
    "$sandbox" down "$name" || status=1
done
rm -f "$base/.netns.lock"
rmdir "$base" 2>/dev/null || true
exit $status
