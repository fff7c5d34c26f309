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

# asleep PID: waits until PID sleeps interruptibly (state S in its
# /proc/PID/stat), so that a signal sent next finds it in the call it went
# to sleep in, whatever the emulator's pace: a fixed delay is not enough
# when the machine stalls.
asleep() {
    while :; do
        read -r _pid _comm _state _rest < /proc/$1/stat || return 1
        [ "$_state" = S ] && return 0
        sleep 0.05
    done
}

finish() {
    exit $failed
}
