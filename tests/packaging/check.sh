#!/usr/bin/env bash
# Checks the Android integration files on the host, as far as a host can: formatting of the
# Android.bp files, the frozen interface dump and its hash, well-formed XML, and that the names
# the device build ties together (install path, instance name, SELinux types) agree across
# files and with the code, and that the sources of the device modules use nothing the genuine
# platform lacks. With --daemon and --ctl it also starts the host daemon and compares the
# version and hash it answers with the frozen ones.
#
#   check.sh [--repo DIR] [--daemon PATH --ctl PATH]
#
# Exit status: 0 all checks passed, 1 a check failed, 2 a tool is missing or the arguments are
# wrong, 77 the daemon check was asked for but the binaries are not built.
set -uo pipefail
# The tests' time factor (tools/test sets it from the processors and the load), whole.
f=${TAVRIN_TEST_TIME_FACTOR:-1}
f=${f%%.*}
[[ $f =~ ^[1-9][0-9]*$ ]] || f=1

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
daemon=
ctl=
while [ $# -gt 0 ]; do
    case "$1" in
        --repo) repo=$2; shift 2 ;;
        --daemon) daemon=$2; shift 2 ;;
        --ctl) ctl=$2; shift 2 ;;
        *) echo "usage: check.sh [--repo DIR] [--daemon PATH --ctl PATH]" >&2; exit 2 ;;
    esac
done
if [[ -n $daemon && -z $ctl || -z $daemon && -n $ctl ]]; then
    echo "check.sh: --daemon and --ctl go together" >&2
    exit 2
fi
need() {
    command -v "$1" >/dev/null || { echo "check.sh: $1 not found (package $2)" >&2; exit 2; }
}
need bpfmt blueprint-tools
need xmllint libxml2-utils
need sha1sum coreutils
need perl perl-base

# Found by the checks below and used by the later ones.
iface_name= version= hash= package= interface= instance= install_path=
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

# --- Android.bp helpers. Every file is bpfmt-clean (checked first), so a module starts with
# "<type> {" in column 0 and ends with "}" in column 0, and its own properties are indented by
# four blanks.

# The block of the module of |type| (and |name|, if given) in |file|.
bp_module() {
    local file=$1 type=$2 name=${3:-}
    awk -v type="$type" -v name="$name" '
        $0 == type " {" { inside = 1; block = ""; named = (name == "") }
        inside { block = block $0 "\n" }
        inside && $0 == "    name: \"" name "\"," { named = 1 }
        inside && $0 == "}" { inside = 0; if (named) { printf "%s", block; exit } }
    ' "$file"
}

# The value of the top-level string or bool property |prop| of a module block on stdin.
bp_prop() {
    sed -n "s/^    $1: \"\{0,1\}\([^\"]*\)\"\{0,1\},\$/\1/p"
}

# The entries of the top-level list property |prop| of a module block on stdin, one a line.
bp_list() {
    awk -v prop="$1" '
        $0 ~ "^    " prop ": \\[\\]," { exit }
        $0 ~ "^    " prop ": \\[\".*\"\\],$" {
            sub("^    " prop ": \\[", ""); sub("\\],$", ""); n = split($0, items, ", ")
            for (i = 1; i <= n; i++) { gsub("\"", "", items[i]); print items[i] }
            exit
        }
        $0 == "    " prop ": [" { inside = 1; next }
        inside && $0 ~ "^    \\]," { exit }
        inside { line = $0; gsub("^ *\"|\",$", "", line); print line }
    '
}

# A property of a module or, failing that, of the defaults it names.
bp_prop_or_default() {
    local file=$1 block=$2 prop=$3 value defaults
    value=$(bp_prop "$prop" <<<"$block")
    if [ -z "$value" ]; then
        for defaults in $(bp_list defaults <<<"$block"); do
            value=$(bp_module "$file" cc_defaults "$defaults" | bp_prop "$prop")
            [ -n "$value" ] && break
        done
    fi
    printf '%s' "$value"
}

# --- Checks.

check_bp_format() {
    local file out count=0
    while IFS= read -r -d '' file; do
        count=$((count + 1))
        if ! out=$(bpfmt -d "$file" 2>&1) || [ -n "$out" ]; then
            fail "${file#"$repo"/} is not bpfmt-clean:"
            printf '%s\n' "$out"
        fi
    done < <(find "$repo" \( -name .git -o -name 'build*' -o -name out \) -prune -o \
                  -name Android.bp -print0)
    [ "$count" -gt 0 ] || fail "no Android.bp found under $repo"
    ok "$count Android.bp files checked with bpfmt"
}

# The hash of the dump in |dir| as the build's freeze step computes it: sha1 over the sha1sum
# lines of every .aidl file, sorted bytewise by path, followed by |tag|.
dump_hash() {
    local dir=$1 tag=$2
    (cd "$dir" && { find ./ -name "*.aidl" -print0 | LC_ALL=C sort -z | xargs -0 -r sha1sum &&
        echo "$tag"; } | sha1sum | cut -d" " -f1)
}

# An .aidl file with comments and layout removed, for comparing types rather than bytes.
aidl_canonical() {
    perl -0777 -pe 's{/\*.*?\*/}{}gs; s{//[^\n]*}{}g; s/\s+/ /g;
                    s/\s*([(){};,<>=@])\s*/$1/g; s/^ | $//g' "$1"
}

# Relative paths of the .aidl files under |dir|, sorted; aidl_api/ is not part of the sources.
aidl_files() {
    (cd "$1" && find . -path ./aidl_api -prune -o -name "*.aidl" -print | LC_ALL=C sort)
}

# Fails unless the .aidl files of |a| and |b| are the same set with the same types.
compare_aidl_trees() {
    local a=$1 b=$2 what=$3 file
    if [ "$(aidl_files "$a")" != "$(aidl_files "$b")" ]; then
        fail "$what: the sets of .aidl files differ"
        return
    fi
    for file in $(aidl_files "$a"); do
        if [ "$(aidl_canonical "$a/$file")" != "$(aidl_canonical "$b/$file")" ]; then
            fail "$what: ${file#./} differs"
        fi
    done
}

# Sets name, version and hash of the frozen interface, and checks the dumps against them.
check_interface() {
    local bp=$repo/binder_interface/Android.bp block dirs listed prev tag dir expected actual
    block=$(bp_module "$bp" aidl_interface)
    if [ -z "$block" ]; then
        fail "no aidl_interface module in binder_interface/Android.bp"
        return 1
    fi
    iface_name=$(bp_prop name <<<"$block")
    local api=$repo/binder_interface/aidl_api/$iface_name

    dirs=$(find "$api" -mindepth 1 -maxdepth 1 -type d -regex '.*/[0-9]+' -printf '%f\n' \
        2>/dev/null | sort -n)
    listed=$(sed -n 's/^ *version: "\([0-9]*\)",$/\1/p' <<<"$block" | sort -n)
    if [ -z "$dirs" ]; then
        fail "no frozen version under binder_interface/aidl_api/$iface_name/"
        return 1
    fi
    if [ "$dirs" != "$listed" ]; then
        fail "versions_with_info lists [$(echo $listed)] but aidl_api/$iface_name/ holds" \
            "[$(echo $dirs)]"
    fi
    version=$(tail -n 1 <<<"$dirs")

    prev=
    for dir in $dirs; do
        tag=${prev:-latest-version}
        prev=$dir
        if [ ! -s "$api/$dir/.hash" ]; then
            fail "aidl_api/$iface_name/$dir/.hash is missing"
            continue
        fi
        expected=$(dump_hash "$api/$dir" "$tag")
        actual=$(tail -n 1 "$api/$dir/.hash")
        if [ "$actual" != "$expected" ]; then
            fail "aidl_api/$iface_name/$dir/.hash holds $actual, its dump hashes to $expected"
        fi
    done
    hash=$(tail -n 1 "$api/$version/.hash" 2>/dev/null)

    if [ "$(bp_prop frozen <<<"$block")" != "true" ]; then
        fail "the aidl_interface is not frozen: release builds drop an unfrozen interface"
    fi
    if [ ! -d "$api/current" ]; then
        fail "aidl_api/$iface_name/current/ is missing"
    else
        compare_aidl_trees "$api/current" "$api/$version" \
            "the current dump against frozen version $version"
    fi
    compare_aidl_trees "$repo/binder_interface" "$api/$version" \
        "the interface sources against frozen version $version (freeze a new version)"
    ok "interface $iface_name: frozen version $version, hash $hash"
}

# Sets package, interface and instance from the interface source.
read_aidl_names() {
    local files
    mapfile -t files < <(aidl_files "$repo/binder_interface")
    if [ "${#files[@]}" -ne 1 ]; then
        fail "expected one interface source in binder_interface/, found ${#files[@]}"
        return 1
    fi
    local src=$repo/binder_interface/${files[0]#./} canonical
    canonical=$(aidl_canonical "$src")
    package=$(sed -n 's/^package \([A-Za-z0-9_.]*\);.*/\1/p' <<<"$canonical")
    interface=$(sed -n 's/.*interface \([A-Za-z0-9_]*\){.*/\1/p' <<<"$canonical")
    if [ -z "$package" ] || [ -z "$interface" ]; then
        fail "no package and interface found in ${files[0]#./}"
        return 1
    fi
    [ "$package" = "$iface_name" ] ||
        fail "the aidl_interface is named $iface_name, its package is $package"
    [ "./${package//.//}/$interface.aidl" = "${files[0]}" ] ||
        fail "${files[0]#./} does not mirror its package and interface name"
    instance=$package.$interface/default
}

check_code() {
    local service=$repo/server/CommandService.cpp
    if ! grep -q "$interface::descriptor" "$service" || ! grep -qF '"/default"' "$service"; then
        fail "server/CommandService.cpp does not register $interface::descriptor + \"/default\""
    fi
}

# Headers that only the host build has: the binder stand-in's own controls, and the private
# headers of platform/host/ (every one outside an include/ directory).
host_only_headers() {
    echo android/binder_host.h
    find "$repo/platform/host" -name '*.h' -not -path '*/include/*' -printf '%f\n'
}

# The classes of the tree that derive, at any depth, from the binder library's SharedRefBase:
# the library's own templates, the generated interface classes and every class whose base list
# names one of them.
shared_ref_classes() {
    find "$repo" \( -name .git -o -name 'build*' -o -name out \) -prune -o \
         \( -name '*.cpp' -o -name '*.h' \) -print0 |
        xargs -0 perl -0777 -ne '
            while (/\b(?:class|struct)\s+(\w+)\s*(?:final\s*)?:([^{;]*)\{/g) {
                push @{$bases{$1}}, ($2 =~ /(\w+)/g);
            }
            END {
                %known = map { $_ => 1 } qw(SharedRefBase ICInterface BnCInterface BpCInterface
                                            ITavrins BnTavrins BpTavrins);
                do {
                    $grew = 0;
                    for $class (keys %bases) {
                        next if $known{$class} || !grep { $known{$_} } @{$bases{$class}};
                        $known{$class} = $grew = 1;
                    }
                } while ($grew);
                print "$_\n" for sort keys %known;
            }'
}

# The files of module |name| whose block is |block|, one "name file" pair a line, the file from
# the repository's top; each filegroup named is expanded (its globs, less its exclude_srcs).
module_sources() {
    local name=$1 block=$2 entry group excluded pattern file exclude skip
    for entry in $(bp_list srcs <<<"$block"); do
        if [[ $entry != :* ]]; then
            echo "$name server/$entry"
            continue
        fi
        group=$(bp_module "$repo/Android.bp" filegroup "${entry#:}")
        excluded=$(bp_list exclude_srcs <<<"$group")
        for pattern in $(bp_list srcs <<<"$group"); do
            for file in "$repo"/$pattern; do
                [ -f "$file" ] || continue
                file=${file#"$repo"/}
                skip=
                for exclude in $excluded; do
                    # shellcheck disable=SC2053
                    [[ $file == $exclude ]] && skip=1
                done
                [ -n "$skip" ] || echo "$name $file"
            done
        done
    done
}

# The files the device modules of server/Android.bp build: their own srcs and their defaults'.
device_sources() {
    local bp=$repo/server/Android.bp type block defaults
    for type in cc_binary cc_test cc_fuzz; do
        block=$(bp_module "$bp" "$type")
        [ -n "$block" ] || continue
        module_sources "$(bp_prop name <<<"$block")" "$block"
        for defaults in $(bp_list defaults <<<"$block"); do
            module_sources "$defaults" "$(bp_module "$bp" cc_defaults "$defaults")"
        done
    done | sort -u
}

# Every file the device modules build compiles against the genuine NDK: no host-only header,
# and no shared-reference object made with new (the genuine operator new is private). The
# headers a source includes with quotes from its own directory or server/ are checked with it.
check_device_sources() {
    local sources kind text count=0
    sources=$(device_sources)
    if [ -z "$sources" ]; then
        fail "server/Android.bp lists no sources for its device modules"
        return
    fi
    while IFS=$'\t' read -r kind text; do
        if [ "$kind" = checked ]; then count=$text; else fail "$text"; fi
    done < <(HEADERS=$(host_only_headers | sort -u | paste -sd' ') \
             CLASSES=$(shared_ref_classes | paste -sd' ') REPO=$repo perl -ne '
        BEGIN {
            $headers = join "|", map { quotemeta } split " ", $ENV{HEADERS};
            $classes = join "|", split " ", $ENV{CLASSES};
        }
        chomp;
        ($module, $source) = split " ";
        @files = ($source);
        while (defined($file = shift @files)) {
            next if $seen{$file}++;
            if (!open(F, "<", "$ENV{REPO}/$file")) { print "fail\t$file ($module) is missing\n"; next; }
            ($dir = $file) =~ s{/[^/]*$}{};
            $line = 0;
            while (<F>) {
                ++$line;
                print "fail\t$file ($module) includes $1, which only the host build has\n"
                    if /^\s*#\s*include\s*[<"]($headers)[>"]/;
                print "fail\t$file ($module) makes a SharedRefBase object with new: $line: $_"
                    if /\bnew\s+(::)?(\w+::)*($classes)\b/;
                if (/^\s*#\s*include\s*"([^"]+)"/) {
                    for $d ($dir, "server") {
                        if (-f "$ENV{REPO}/$d/$1") { push @files, "$d/$1"; last; }
                    }
                }
            }
            close F;
        }
        END { print "checked\t", scalar(keys %seen), "\n"; }' <<<"$sources")
    ok "$count files of the device modules use only the genuine platform's headers, and make()"
}

check_xml() {
    local file count=0
    while IFS= read -r -d '' file; do
        count=$((count + 1))
        xmllint --noout "$file" 2>&1 || fail "${file#"$repo"/} is not well formed"
    done < <(find "$repo" \( -name .git -o -name 'build*' -o -name out \) -prune -o \
                  -name '*.xml' -print0)
    ok "$count XML files well formed"
}

# Whether |range| ("N" or "A-B") holds |version|.
version_in() {
    local range=$1 low high
    low=${range%-*}
    high=${range#*-}
    [[ $low =~ ^[0-9]+$ && $high =~ ^[0-9]+$ ]] && [ "$low" -le "$2" ] && [ "$2" -le "$high" ]
}

xpath_count() {
    xmllint --xpath "count($2)" "$1" 2>/dev/null || echo 0
}

check_binary() {
    local bp=$repo/server/Android.bp block name subdir vendor rc xml file service_line
    block=$(bp_module "$bp" cc_binary)
    if [ -z "$block" ]; then
        fail "no cc_binary in server/Android.bp"
        return
    fi
    name=$(bp_prop name <<<"$block")
    subdir=$(bp_prop relative_install_path <<<"$block")
    vendor=$(bp_prop_or_default "$bp" "$block" vendor)
    [ "$vendor" = "true" ] || fail "the cc_binary $name is not installed on /vendor"
    install_path=/vendor/bin/${subdir:+$subdir/}$name

    rc=$(bp_list init_rc <<<"$block")
    xml=$(bp_list vintf_fragments <<<"$block")
    for file in $rc $xml; do
        [ -f "$repo/server/$file" ] || fail "server/Android.bp names server/$file, which is missing"
    done

    for file in $rc; do
        [ -f "$repo/server/$file" ] || continue
        service_line=$(grep -E '^service ' "$repo/server/$file")
        [ "$(awk '{print $3}' <<<"$service_line")" = "$install_path" ] ||
            fail "server/$file starts \"$service_line\", the binary installs as $install_path"
        if grep -qE '^ +interface aidl ' "$repo/server/$file" &&
                ! grep -qxE " +interface aidl ${instance//./\\.}" "$repo/server/$file"; then
            fail "server/$file declares another interface than $instance"
        fi
    done

    for file in $xml; do
        [ -f "$repo/server/$file" ] || continue
        [ "$(xpath_count "$repo/server/$file" "/manifest[@type='device']/hal[@format='aidl']
                [name='$package'][version='$version'][fqname='$interface/default']")" = 1 ] ||
            fail "server/$file does not declare $package version $version, $interface/default"
    done
    [ -n "$xml" ] || fail "the cc_binary $name has no vintf_fragments"
}

check_fcm() {
    local file=$repo/device/framework_compatibility_matrix.xml hal range
    hal="/compatibility-matrix[@type='framework']/hal[@format='aidl'][name='$package']
         [interface[name='$interface'][instance='default']]"
    if [ "$(xpath_count "$file" "$hal")" != 1 ]; then
        fail "device/framework_compatibility_matrix.xml has no entry for $package $interface/default"
        return
    fi
    range=$(xmllint --xpath "string($hal/version)" "$file")
    version_in "$range" "$version" ||
        fail "device/framework_compatibility_matrix.xml asks for version $range, not $version"
}

# The type of the first label in a contexts file whose key matches |test| (a shell function
# given the key).
label_type() {
    local file=$1 test=$2 key label
    while read -r key label _; do
        [[ -z $key || $key == \#* ]] && continue
        if "$test" "$key"; then
            cut -d: -f3 <<<"$label"
            return
        fi
    done <"$file"
}

is_install_path() { grep -qxE -- "$1" <<<"$install_path"; }
is_instance() { [ "$1" = "$instance" ]; }

# What the project intends of its policy, which no build can know: init starts the daemon's
# domain from the file the binary installs as, the domain adds the instance's service and sets
# its properties, and who may call it on which builds (check_callers). Whether the policy compiles
# against the platform's, passes its neverallows, and declares and labels its types as the
# platform wants, the genuine build says (tests/packaging/sepolicy_genuine.sh).
check_sepolicy() {
    local dir=$repo/sepolicy/vendor exec_type service_type domain prop_type te
    te=$(cat "$dir"/*.te 2>/dev/null)
    if [ -z "$te" ]; then
        fail "no policy in sepolicy/vendor/"
        return
    fi

    exec_type=$(label_type "$dir/file_contexts" is_install_path)
    if [ -z "$exec_type" ]; then
        fail "sepolicy/vendor/file_contexts labels no path matching $install_path"
        return
    fi
    domain=${exec_type%_exec}
    grep -qF "init_daemon_domain($domain)" <<<"$te" ||
        fail "init does not start $domain from $exec_type"

    service_type=$(label_type "$dir/service_contexts" is_instance)
    if [ -z "$service_type" ]; then
        fail "sepolicy/vendor/service_contexts does not label $instance"
    else
        grep -qF "add_service($domain, $service_type)" <<<"$te" ||
            fail "$domain may not add $service_type"
    fi

    if [ -f "$dir/property_contexts" ]; then
        while read -r _ label _; do
            [ -n "$label" ] || continue
            prop_type=$(cut -d: -f3 <<<"$label")
            grep -qF "set_prop($domain, $prop_type)" <<<"$te" ||
                fail "$domain may not set $prop_type"
        done < <(grep -vE '^\s*(#|$)' "$dir/property_contexts")
    fi
    [ -n "$service_type" ] && check_callers "$te" "$domain" "$service_type"
    ok "SELinux: $install_path runs in $domain, $instance is ${service_type:-unlabelled}"
}

# The rules that let |caller| ask |domain| for its dump, one a line. dumpstate must find the
# service itself; the platform lets the shell find almost any service on any build.
dump_rules() {
    local caller=$1 domain=$2 service_type=$3
    [ "$caller" = shell ] || echo "allow $caller $service_type:service_manager find;"
    printf '%s\n' "binder_call($caller, $domain)" "allow $domain $caller:fd use;" \
        "allow $domain $caller:fifo_file write;"
}

# Who may call: dumpstate on every build, the shell only inside userdebug_or_eng(), and no other
# domain through this policy (a client's own policy grants its calls).
check_callers() {
    local te=$1 domain=$2 service_type=$3 debuggable always rule caller
    debuggable=$(perl -0777 -ne 'print "$1\n" while /userdebug_or_eng\(`(.*?)\x27\)/gs' <<<"$te" |
        sed 's/^ *//')
    always=$(perl -0777 -pe 's/userdebug_or_eng\(`.*?\x27\)//gs' <<<"$te")
    while IFS= read -r rule; do
        grep -qxF -- "$rule" <<<"$always" || fail "dumpstate cannot dump $domain: no \"$rule\""
    done < <(dump_rules dumpstate "$domain" "$service_type")
    while IFS= read -r rule; do
        grep -qxF -- "$rule" <<<"$debuggable" ||
            fail "the shell cannot dump $domain on debuggable builds: no \"$rule\""
        ! grep -qxF -- "$rule" <<<"$always" ||
            fail "the shell may dump $domain on user builds too: \"$rule\""
    done < <(dump_rules shell "$domain" "$service_type")
    # The domains granted a call to |domain|, comments left out.
    while read -r caller; do
        case $caller in
            dumpstate | shell) ;;
            *) fail "$caller may call $domain: callers are granted in their own policy" ;;
        esac
    done < <(sed 's/#.*//' <<<"$te" | DOMAIN=$domain perl -ne '
                 $d = $ENV{DOMAIN};
                 print "$1\n" while /binder_call\(\s*(\w+)\s*,\s*$d\s*\)/g;
                 print "$1\n" while /allow\s+(\w+)\s+$d:binder\b[^;]*\bcall\b/g' | sort -u)
}

# Starts the host daemon in a scratch root and compares what it answers with the frozen
# version and hash.
check_answers() {
    if [ ! -x "$daemon" ] || [ ! -x "$ctl" ]; then
        echo "SKIP: $daemon or $ctl is not built"
        exit 77
    fi
    local answer wrapper
    # Globals: the exit trap needs them after this function has returned.
    root=$(mktemp -d)
    mkdir -p "$root/system/bin"
    for wrapper in iptables ip6tables tc ip ndc; do
        printf '#!/bin/sh\nexit 0\n' >"$root/system/bin/$wrapper-wrapper-1.0"
        chmod +x "$root/system/bin/$wrapper-wrapper-1.0"
    done
    # Wrappers that change nothing: the daemon may start outside a network namespace.
    : >"$root/inert-wrappers"
    TAVRIN_HOST_ROOT=$root "$daemon" 2>"$root/daemon.log" &
    pid=$!
    # Ends only the daemon started here.
    trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$root"' EXIT
    for _ in $(seq $((300 * f))); do
        [ -S "$root/dev/socket/$instance" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -S "$root/dev/socket/$instance" ]; then
        fail "the daemon did not register $instance; its log:"
        cat "$root/daemon.log"
        return
    fi
    answer=$(TAVRIN_HOST_ROOT=$root "$ctl" --version 2>&1)
    [ "$answer" = "$version" ] || fail "the daemon answers version \"$answer\", frozen is $version"
    answer=$(TAVRIN_HOST_ROOT=$root "$ctl" --hash 2>&1)
    [ "$answer" = "$hash" ] || fail "the daemon answers hash \"$answer\", frozen is $hash"
    ok "the daemon answers version $version and the frozen hash"
}

if [ -n "$daemon" ]; then
    check_interface && read_aidl_names && check_answers
else
    check_bp_format
    check_xml
    if check_interface && read_aidl_names; then
        check_code
        check_binary
        check_device_sources
        check_fcm
        check_sepolicy
    fi
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
