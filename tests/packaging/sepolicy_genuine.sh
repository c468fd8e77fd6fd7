#!/usr/bin/env bash
# Compiles the vendor policy against genuine platform policy with the kit's run.sh (the
# platform build's own steps and checkers, built from genuine sources), then proves that the
# same steps reject four broken policies that tests/packaging/check.sh lets through: each is a
# scratch copy of sepolicy/vendor/ with one fault.
#
#   sepolicy_genuine.sh REPO TOOLS_CACHE
#
# The kit is TAVRIN_SEPOLICY_KIT when set, else REPO/../shared/sepolicy-check (a folder holding
# run.sh and genuine/); without it the test is skipped. TOOLS_CACHE keeps the built tools
# between runs (the TOOLS_CACHE of the environment wins, so that runs can share one).
# Exit status: 0 passed, 1 failed, 77 skipped (no kit).
set -uo pipefail

repo=${1:?usage: sepolicy_genuine.sh REPO TOOLS_CACHE}
cache=${TOOLS_CACHE:-${2:?usage: sepolicy_genuine.sh REPO TOOLS_CACHE}}
kit=${TAVRIN_SEPOLICY_KIT-$repo/../shared/sepolicy-check}
if [ -z "$kit" ] || [ ! -x "$kit/run.sh" ]; then
    echo "SKIP: no sepolicy-check kit at ${kit:-(TAVRIN_SEPOLICY_KIT is empty)}"
    exit 77
fi
kit=$(cd "$kit" && pwd)
genuine=${GENUINE:-$kit/genuine/android-15.0.0_r23}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A tree copied without its symbolic links holds, in their place, files whose only text is the
# link's target (reqd_mask/security_classes reads "../private/security_classes"). The build
# then fails for every policy: restore them in a copy.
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
mkdir -p "$cache"
export GENUINE=$genuine TOOLS_CACHE=$cache

failures=0
echo "== the project's policy: $kit/run.sh $repo"
"$kit/run.sh" "$repo"
status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: run.sh exited with $status on the project's policy"
    exit 1
fi

# Each case: a name, the fragment run.sh's output must hold, and the fault (shell run in the
# copy's sepolicy/vendor/).
cases=(
    "private-type|unknown type fs_bpf_netd_readonly|echo 'allow tavrind fs_bpf_netd_readonly:file read;' >>tavrind.te"
    "unprefixed-property|MUST use ONLY vendor-prefixed properties|sed -i 's/^vendor\.net\.rndis\.client/net.rndis.client/' property_contexts"
    "system-exec|violated by allow tavrind system_file:file { execute_no_trans }|echo 'allow tavrind system_file:file execute_no_trans;' >>tavrind.te"
    "hal-server|hal_neverallows.te|echo 'typeattribute tavrind halserverdomain;' >>tavrind.te"
)
# The faults fail on user builds already; the baseline has passed above.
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
    SKIP_BASELINE=1 VARIANTS=user "$kit/run.sh" "$scratch/$name" >"$scratch/$name.out" 2>&1 &
    echo $! >"$scratch/$name.pid"
done
for entry in "${cases[@]}"; do
    IFS='|' read -r name expected fault <<<"$entry"
    [ -f "$scratch/$name.pid" ] || continue
    wait "$(cat "$scratch/$name.pid")"
    status=$?
    if [ "$status" -eq 1 ] && grep -q '^FAIL project' "$scratch/$name.out" &&
            grep -qF -- "$expected" "$scratch/$name.out"; then
        echo "ok: $name [$fault] fails: $(grep '^FAIL project' "$scratch/$name.out" | paste -sd';')"
    else
        echo "FAIL: $name [$fault]: expected run.sh to fail naming \"$expected\", got status $status:"
        sed 's/^/    /' "$scratch/$name.out"
        failures=$((failures + 1))
    fi
done

if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
echo "the project's policy passes; each broken copy fails"
