# The statistical profiler through the distribution's readprofile.  Booted
# with "profile=2" (/sys/kernel/profiling reads 1): /proc/profile's size
# and sample step, a zero-filling routine among the top lines after four
# dd runs from /dev/zero, the reset, the refused multiplier and the
# refused second switch-on, and a CPU taken offline and back that keeps
# counting.  Booted without it (reads 0): switched on once at run time for
# the scheduler, charging the scheduler's callers.
. /real/lib.sh

mounted_sys=
if [ ! -e /sys/devices ]; then
    mount -t sysfs sysfs /sys && mounted_sys=1
fi

# readprofile reads its map a line at a time into a buffer shorter than
# some of the text's longer names (C++ names with their namespaces and
# argument lists): the map is /proc/kallsyms cut to a name's first word,
# in the same "address type name" form.
awk '{ print $1, $2, $3 }' /proc/kallsyms > /tmp/profile.map
profile() { readprofile -m /tmp/profile.map "$@"; }

# hits NAME [CPU]: NAME's count in readprofile's listing (0 when not
# listed), read on CPU when given.
hits() {
    if [ -n "$2" ]; then taskset -c "$2" readprofile -m /tmp/profile.map; else profile; fi |
        awk -v n="$1" '$2 == n { print $1; found = 1 } END { if (!found) print 0 }'
}

# The write's error text, from busybox dd (empty when it succeeded).
write_error() {
    printf '%s' "$2" | dd of="$1" 2>&1 | grep -o 'File exists\|Invalid argument'
}

zero_runs() {
    for _i in $(seq "$1"); do
        dd if=/dev/zero of=/dev/null bs=64k count=400 2>/dev/null &
    done
    wait
}

mode=$(cat /sys/kernel/profiling)
if [ "$mode" = 1 ]; then
    bytes=$(wc -c < /proc/profile)
    check "/proc/profile's size is what a read gives" "$bytes" "$(stat -c %s /proc/profile)"
    check "the sample step of shift 2" 4 "$(od -An -tu4 -N4 /proc/profile | tr -d ' ')"
    # (prof_len + 1) words, prof_len covering the text 4 bytes a counter.
    stext=$(awk '$3 == "_stext" { print $1 }' /proc/kallsyms)
    etext=$(awk '$3 == "_etext" { print $1 }' /proc/kallsyms)
    check "the counters span the text" $(( ((0x$etext - 0x$stext) / 4 + 1) * 4 )) "$bytes"

    zero_runs 4
    profile | sort -nr | head -n 12 > /tmp/profile.top
    cat /tmp/profile.top
    clearing=$(grep -c -E ' (__clear_user|clear_user|memset|clear_page[a-z_]*) ' /tmp/profile.top)
    check "a clearing routine is among the top lines" 1 "$([ "$clearing" -ge 1 ] && echo 1)"
    before=$(hits __clear_user)
    check_status "readprofile -r" 0 readprofile -r
    after=$(hits __clear_user)
    check "the reset cleared the clearing routine's count" 1 "$([ "$after" -lt "$before" ] && echo 1)"
    readprofile -M 2 > /tmp/profile.M 2>&1
    check "readprofile -M 2 fails" 1 "$([ $? -ne 0 ] && echo 1)"
    check "with EINVAL" 1 "$(grep -c 'Invalid argument' /tmp/profile.M)"
    check "a second switch-on is refused" "File exists" "$(write_error /sys/kernel/profiling 2)"

    n=$(nproc)
    if [ "$n" -gt 1 ]; then
        last=$((n - 1))
        echo 0 > /sys/devices/system/cpu/cpu$last/online
        check "CPU $last went offline" 0 "$(cat /sys/devices/system/cpu/cpu$last/online)"
        echo 1 > /sys/devices/system/cpu/cpu$last/online
        check "CPU $last came back" 1 "$(cat /sys/devices/system/cpu/cpu$last/online)"
        # The reader runs on CPU 0: the CPU brought back starts at its first
        # hit table whatever the others' count of flips, and a reader on
        # that CPU itself would drain the right table even when the others
        # are drained by the reader's index.
        taskset -c 0 readprofile -r
        taskset -c "$last" dd if=/dev/zero of=/dev/null bs=64k count=400 2>/dev/null
        check "CPU $last keeps counting" 1 "$([ "$(hits __clear_user 0)" -gt 0 ] && echo 1)"
    fi
else
    check "profiling is off" 0 "$mode"
    check "no /proc/profile" absent "$([ -e /proc/profile ] && echo present || echo absent)"
    check "switched on for the scheduler" "" "$(write_error /sys/kernel/profiling schedule)"
    check "the scheduler's kind" 2 "$(cat /sys/kernel/profiling)"
    check "/proc/profile appeared" present "$([ -e /proc/profile ] && echo present || echo absent)"
    check "the sample step of shift 0" 1 "$(od -An -tu4 -N4 /proc/profile | tr -d ' ')"
    for _i in 1 2 3 4 5; do sleep 0.01; done
    zero_runs 2
    profile | sort -nr | head -n 12 > /tmp/profile.top
    cat /tmp/profile.top
    # Charged to the callers of schedule and its kin, never to those.
    check "the scheduler's callers are charged" 1 \
        "$([ "$(awk '$2 != "total" { s += $1 } END { print s + 0 }' /tmp/profile.top)" -gt 0 ] && echo 1)"
    check "not the scheduler's own entry points" 0 \
        "$(grep -c -E ' (schedule|__schedule|preempt_schedule|preempt_schedule_irq) ' /tmp/profile.top)"
    check "a second switch-on is refused" "File exists" "$(write_error /sys/kernel/profiling schedule)"
fi
[ -n "$mounted_sys" ] && umount /sys
finish
