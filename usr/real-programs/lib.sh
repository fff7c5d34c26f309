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

# stress_ng ARGS...: runs stress-ng with ARGS in /tmp, shows its output
# and checks that it exited with 0, that no stressor reported a failure
# and that the run completed.
stress_ng() {
    cd /tmp
    stress-ng "$@" > /tmp/stress-ng.out 2>&1
    _status=$?
    cat /tmp/stress-ng.out
    check "stress-ng's exit status" 0 $_status
    check "no stressor failed" "" "$(grep -i -e 'fail' -e 'segfault' -e 'unexpected' /tmp/stress-ng.out)"
    check "the run completed" 1 "$(grep -c '[] ]successful run completed' /tmp/stress-ng.out)"
}

# check_counted NAME...: the last stress_ng run's metrics line of each
# named stressor shows a bogo-operation count above 0.  A stressor that
# found nothing to work on still ends "successfully" with a count of 0.
check_counted() {
    for _name in "$@"; do
        check "$_name operations counted" 1 "$(grep -cE "metrc: .* $_name +[1-9][0-9]* " /tmp/stress-ng.out)"
    done
}

finish() {
    exit $failed
}
