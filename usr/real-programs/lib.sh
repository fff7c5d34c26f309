# Sourced by every script in tests/: a check that reports what differs
# and goes on, so that one run lists every failure; `finish` ends the
# script with 1 when any check failed.
failed=0

# check WHAT EXPECTED ACTUAL
check() {
    if [ "$2" = "$3" ]; then
        echo "ok $1"
    else
        echo "FAIL $1: expected '$2', got '$3'"
        failed=1
    fi
}

# check_status WHAT EXPECTED COMMAND...: the command's exit status.
check_status() {
    _what=$1 _want=$2
    shift 2
    "$@"
    check "$_what" "$_want" $?
}

finish() {
    exit $failed
}
