#!/usr/bin/env bash
# Compiles the vendor policy against genuine platform policy of Android 13, 14 and 15, each
# release with its own policy directories, twice: with the sepolicy-check kit's run.sh (the
# platform build's steps and checkers, built from genuine sources) and with tools/sepolicy-check
# --release. The six runs share nothing and run side by side. Then, on Android 15 alone, proves
# that both reject four broken policies that tests/packaging/check.sh lets through, each a
# scratch copy of sepolicy/vendor/ with one fault, and that tools/sepolicy-check checks a tree
# copied without its symbolic links from a copy with them restored.
#
#   sepolicy_genuine.sh REPO CACHE
#
# The kit is TAVRIN_SEPOLICY_KIT when that is set, else REPO/../shared/sepolicy-check (a folder
# holding run.sh and genuine/); without it, or with TAVRIN_SEPOLICY_KIT empty, the test is
# skipped. CACHE keeps each release's built tools between runs.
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
export TAVRIN_SEPOLICY_KIT=$kit

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Each release: its tag in the kit, PLATFORM_SEPOLICY_VERSION, and the directories a device of
# that release adds to BOARD_VENDOR_SEPOLICY_DIRS.
declare -A tag=([13]=android-13.0.0_r84 [14]=android-14.0.0_r75 [15]=android-15.0.0_r23)
declare -A version=([13]=33.0 [14]=34.0 [15]=202404)
declare -A dirs=([13]=sepolicy/vendor:sepolicy/vendor-33 [14]=sepolicy/vendor
                 [15]=sepolicy/vendor)

# genuine_tree RELEASE: the release's system/sepolicy. A tree copied without its symbolic links
# holds, in their place, files whose only text is the link's target (reqd_mask/security_classes
# reads "../private/security_classes"). Every build of the kit then fails, the platform's alone
# too: it is given a copy with them restored.
genuine_tree() {
    local genuine=$kit/genuine/${tag[$1]} flattened file target
    flattened=$(cd "$genuine" && find . -type f -size -200c -exec awk '
        FNR == 1 && NF == 1 && $0 ~ /^(\.\.\/)+[A-Za-z0-9_.\/-]+$/ { print FILENAME }' {} +)
    if [ -z "$flattened" ]; then
        echo "$genuine"
        return
    fi
    echo "note: $(wc -l <<<"$flattened") files of $genuine stand for symbolic links;" \
        "compiling against a copy with the links restored" >&2
    cp -a "$genuine" "$scratch/genuine-$1"
    chmod -R u+w "$scratch/genuine-$1"
    while IFS= read -r file; do
        target=$(cat "$scratch/genuine-$1/$file")
        [ -f "$scratch/genuine-$1/$(dirname "$file")/$target" ] &&
            ln -sf "$target" "$scratch/genuine-$1/$file"
    done <<<"$flattened"
    echo "$scratch/genuine-$1"
}

# baseline_stamp RELEASE: what a passed baseline (the platform alone) of RELEASE was run with.
# Once one has passed, later runs of the same kit on the same tree skip it, as the kit allows.
baseline_stamp() {
    echo "${tag[$1]} $(sha1sum <"$kit/run.sh")"
}

# run_kit NAME RELEASE CHECKOUT VARIANTS [skip]: the kit's run.sh on CHECKOUT's directories of
# RELEASE in the background (with "skip", or when its baseline passed before, without the
# baseline), its output in $scratch/NAME.kit.
run_kit() {
    local skip=0
    [ "${5:-}" = skip ] && skip=1
    [ "$(cat "$cache/kit-$2.baseline" 2>/dev/null)" = "$(baseline_stamp "$2")" ] && skip=1
    env GENUINE="$(genuine_tree "$2")" SELINUX_SRC="$kit/genuine/external_selinux-${tag[$2]}" \
        PLATFORM_SEPOLICY_VERSION="${version[$2]}" BOARD_SEPOLICY_VERS="${version[$2]}" \
        VENDOR_SUBDIR="${dirs[$2]}" TOOLS_CACHE="$cache/kit-$2" VARIANTS="$4" \
        SKIP_BASELINE=$skip \
        "$kit/run.sh" "$3" >"$scratch/$1.kit" 2>&1 &
    echo $! >"$scratch/$1.kit.pid"
}

# run_own NAME RELEASE [ARGS...]: tools/sepolicy-check --release RELEASE likewise.
run_own() {
    local name=$1 release=$2
    shift 2
    "$repo/tools/sepolicy-check" --release "$release" --tools "$cache/own-$release" "$@" \
        >"$scratch/$name.own" 2>&1 &
    echo $! >"$scratch/$name.own.pid"
}

# result NAME CHECKER: the exit status of a run started by run_kit or run_own.
result() {
    wait "$(cat "$scratch/$1.$2.pid")"
}

failures=0
# project NAME CHECKER [LINE]: the verdict on a run that must pass (and print LINE). A kit run
# of a release whose baseline passed records it.
project() {
    local status
    result "$1" "$2"
    status=$?
    echo "== $1 ($2): exit $status"
    if [ "$2" = kit ] && [ "$status" -eq 0 ] && grep -q '^PASS baseline' "$scratch/$1.kit"; then
        baseline_stamp "${1#android-}" >"$cache/kit-${1#android-}.baseline"
    fi
    sed 's/^/    /' "$scratch/$1.$2"
    if [ "$status" -ne 0 ] || { [ -n "${3:-}" ] && ! grep -qxF -- "$3" "$scratch/$1.$2"; }; then
        echo "FAIL: $1 ($2) ${3:+does not say \"$3\", or }fails"
        failures=$((failures + 1))
    fi
}

# The project's policy on each release, every variant, the kit's baseline (the platform alone)
# included. Each release's runs build the tools its later runs share.
mkdir -p "$cache"
for release in 13 14 15; do
    run_kit "android-$release" "$release" "$repo" "user userdebug"
    run_own "android-$release" "$release"
done
project android-15 kit
project android-15 own "policy: sepolicy/vendor"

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
    run_kit "$name" 15 "$scratch/$name" user skip
    run_own "$name" 15 --policy "$scratch/$name/sepolicy/vendor" --variant user
done

# The Android 15 tree as a copy without its symbolic links leaves it: two of its files replaced
# by their link's target. The tool must say so and pass on a copy with the links restored.
genuine15=$kit/genuine/${tag[15]}
cp -a "$genuine15" "$scratch/flattened"
chmod -R u+w "$scratch/flattened"
for file in security_classes access_vectors; do
    echo "../private/$file" >"$scratch/flattened/reqd_mask/$file"
done
"$repo/tools/sepolicy-check" --sepolicy "$scratch/flattened" \
    --selinux "$kit/genuine/external_selinux-${tag[15]}" --version "${version[15]}" \
    --tools "$cache/own-15" --variant user >"$scratch/flattened.own" 2>&1 &
echo $! >"$scratch/flattened.own.pid"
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

project flattened own "note: 2 file(s) of $scratch/flattened stand for symbolic links (the tree \
was copied without them); checking a copy with the links restored"
for release in 13 14; do
    project "android-$release" kit
    project "android-$release" own "policy: ${dirs[$release]//:/ }"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the project's policy passes on Android 13, 14 and 15; each broken copy fails"
