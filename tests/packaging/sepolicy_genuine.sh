#!/usr/bin/env bash
# Compiles the vendor policy against genuine platform policy, twice: with the sepolicy-check
# kit's run.sh (the platform build's steps and checkers, built from genuine sources) and with
# tools/sepolicy-check on the kit's genuine trees. Then proves that both reject four broken
# policies that tests/packaging/check.sh lets through, each a scratch copy of sepolicy/vendor/
# with one fault.
#
#   sepolicy_genuine.sh REPO CACHE
#
# The kit is TAVRIN_SEPOLICY_KIT when that is set, else REPO/../shared/sepolicy-check (a folder
# holding run.sh and genuine/); without it, or with TAVRIN_SEPOLICY_KIT empty, the test is
# skipped. CACHE keeps the built tools between runs.
# Exit status: 0 passed, 1 failed, 77 skipped.
set -uo pipefail

repo=$(cd "${1:?usage: sepolicy_genuine.sh REPO CACHE}" && pwd)
cache=${2:?usage: sepolicy_genuine.sh REPO CACHE}
kit=${TAVRIN_SEPOLICY_KIT-$repo/../shared/sepolicy-check}
if [ -z "$kit" ] || [ ! -x "$kit/run.sh" ]; then
    echo "SKIP: no sepolicy-check kit at ${kit:-(TAVRIN_SEPOLICY_KIT is empty)}"
    exit 77
fi
kit=$(cd "$kit" && pwd)
genuine=$kit/genuine/android-15.0.0_r23
selinux=$kit/genuine/external_selinux-android-15.0.0_r23

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A tree copied without its symbolic links holds, in their place, files whose only text is the
# link's target (reqd_mask/security_classes reads "../private/security_classes"). Every build
# then fails, the platform's alone too: restore them in a copy.
flattened=$(cd "$genuine" && find . -type f -size -200c -exec awk '
    FNR == 1 && NF == 1 && $0 ~ /^(\.\.\/)+[A-Za-z0-9_.\/-]+$/ { print FILENAME }' {} +)
if [ -n "$flattened" ]; then
    echo "note: $(wc -l <<<"$flattened") files of $genuine stand for symbolic links;" \
        "compiling against a copy with the links restored"
    cp -a "$genuine" "$scratch/genuine"
    chmod -R u+w "$scratch/genuine"
    while IFS= read -r file; do
        target=$(cat "$scratch/genuine/$file")
        [ -f "$scratch/genuine/$(dirname "$file")/$target" ] &&
            ln -sf "$target" "$scratch/genuine/$file"
    done <<<"$flattened"
    genuine=$scratch/genuine
fi
mkdir -p "$cache/kit" "$cache/own"

# run_kit NAME CHECKOUT VARIANT [skip]: the kit's run.sh on CHECKOUT/sepolicy/vendor for one
# variant in the background (with "skip", without the baseline), its output in $scratch/NAME.kit.
run_kit() {
    local skip=0
    [ "${4:-}" = skip ] && skip=1
    env GENUINE="$genuine" SELINUX_SRC="$selinux" TOOLS_CACHE="$cache/kit" VARIANTS="$3" \
        SKIP_BASELINE=$skip \
        "$kit/run.sh" "$2" >"$scratch/$1.kit" 2>&1 &
    echo $! >"$scratch/$1.kit.pid"
}

# run_own NAME CHECKOUT [VARIANT]: tools/sepolicy-check likewise (every variant by default).
run_own() {
    "$repo/tools/sepolicy-check" --sepolicy "$genuine" --selinux "$selinux" \
        --tools "$cache/own" --policy "$2/sepolicy/vendor" ${3:+--variant "$3"} \
        >"$scratch/$1.own" 2>&1 &
    echo $! >"$scratch/$1.own.pid"
}

# result NAME CHECKER: the exit status of a run started by run_kit or run_own.
result() {
    wait "$(cat "$scratch/$1.$2.pid")"
}

failures=0
# project NAME CHECKER: the verdict on a run of the project's own policy.
project() {
    local status
    result "$1" "$2"
    status=$?
    echo "== the project's policy, $1 ($2): exit $status"
    sed 's/^/    /' "$scratch/$1.$2"
    [ "$status" -eq 0 ] || failures=$((failures + 1))
}

# The project's own policy, every variant, the kit's baseline (the platform alone) included.
# Each checker's first run builds the tools its later runs share, so those start after it.
run_kit project-user "$repo" user
run_own project "$repo"
project project-user kit
run_kit project-userdebug "$repo" userdebug
project project own

# Each case: a name, the fragment the output must hold, the fault (shell run in the copy's
# sepolicy/vendor/). Each fails a user build already.
cases=(
    "private-type|unknown type fs_bpf_netd_readonly|echo 'allow tavrind fs_bpf_netd_readonly:file read;' >>tavrind.te"
    "unprefixed-property|net.rndis.client    u:object_r:vendor_tavrin_prop|sed -i 's/^vendor\.net\.rndis\.client/net.rndis.client/' property_contexts"
    "system-exec|violated by allow tavrind system_file:file { execute_no_trans }|echo 'allow tavrind system_file:file execute_no_trans;' >>tavrind.te"
    "hal-server|hal_neverallows.te|echo 'typeattribute tavrind halserverdomain;' >>tavrind.te"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name _ fault <<<"$entry"
    mkdir -p "$scratch/$name"
    cp -a "$repo/sepolicy" "$scratch/$name/"
    if ! (cd "$scratch/$name/sepolicy/vendor" && eval "$fault") ||
            diff -rq "$repo/sepolicy" "$scratch/$name/sepolicy" >/dev/null; then
        echo "FAIL: $name: [$fault] changed nothing"
        failures=$((failures + 1))
        continue
    fi
    run_kit "$name" "$scratch/$name" user skip
    run_own "$name" "$scratch/$name" user
done
for entry in "${cases[@]}"; do
    IFS='|' read -r name expected fault <<<"$entry"
    [ -f "$scratch/$name.kit.pid" ] || continue
    for checker in kit own; do
        result "$name" "$checker"
        status=$?
        out=$scratch/$name.$checker
        if [ "$status" -eq 1 ] && grep -q '^FAIL' "$out" && grep -qF -- "$expected" "$out"; then
            echo "ok: $checker rejects $name [$fault]: $(grep '^FAIL' "$out" | paste -sd';')"
        else
            echo "FAIL: $checker passes $name [$fault], or does not name \"$expected\"" \
                "(status $status):"
            sed 's/^/    /' "$out"
            failures=$((failures + 1))
        fi
    done
done

project project-userdebug kit

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the project's policy passes; each broken copy fails"
