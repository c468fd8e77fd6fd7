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
