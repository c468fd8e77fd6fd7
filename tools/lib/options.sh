# The option conventions every tools/ entry point shares; source it after setting PROG, the
# name the user typed (tools/try, tools/sandbox, ...).

# A usage error: the message, where to read more, exit status 2.
usage_error() {
    echo "$PROG: $* ($PROG --help)" >&2
    exit 2
}

# An option's value: $1 is the option, $2 what follows it (when anything does).
need_value() {
    (($# >= 2)) || usage_error "$1 needs a value"
}

# An option's value that must be a whole number: $1 is the option, $2 the value.
need_number() {
    [[ $2 =~ ^[0-9]+$ ]] || usage_error "$1 needs a whole number, not '$2'"
}

# The build directory when no --build-dir is given: $1 is the checkout, $2 the --sanitize value.
# A sanitizer build has a folder of its own, so that it never turns build/ into one.
default_build_dir() {
    case $2 in
        address) echo "$1/build-asan" ;;
        thread) echo "$1/build-tsan" ;;
        *) echo "$1/build" ;;
    esac
}
