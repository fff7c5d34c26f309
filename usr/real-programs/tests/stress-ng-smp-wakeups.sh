# Two stressors whose tasks wake each other across CPUs all the time, on a
# machine with several: hrtimers (timer signals that wake sleepers through
# the reschedule interrupt, which may push a woken real-time task on to
# another CPU at once) and pipeherd (a hundred processes passing one token
# through one pipe).  Each must pass --verify, the kernel log must gain no
# warning meanwhile, and hrtimers must count operations.
#
# pipeherd reports as its count the token its own process reads after the
# run's time is up, within one second, as one reader among a hundred and
# one.  It is a reader of the herd all along; the alarm that ends the run
# interrupts its read before it took anything, and the children are killed
# in their reads after its last one, so the token is never lost.  On one
# CPU the holder keeps the token for its whole slice: the others are all
# runnable then, not asleep, so its writes wake nobody and its next read
# takes its own token back (a thousand times in a tick).  The token changes
# hands only after the tick that ends the slice, some 230 times a second,
# and each time only once every other process has run, found the pipe
# empty or its lock held, and gone back to sleep (0.2 to 5 ms a hand-over).
# Which reader gets it then follows the order of the wake-ups and of the
# run queue, not the time waited: in 4 s runs of a hundred-process herd
# one reader in five waited more than a second between two turns, the
# longest near six seconds, and a few never had the token though they ran
# a hundred times a second, their virtual run time level with the
# holders'.  Whether the stressor's last read comes in that second is
# luck, on one CPU as on four (0 operations in 5 of 8 plain runs on one
# CPU, 1 in 5 on four, with the token passed 100000 times a second all
# along).  The yielding herd on one CPU hands the token round in turn and
# counted in every run on a quiet host, but on a busy one its stressor's
# turn too missed the second.  So neither herd's count is judged: both
# must pass --verify and complete.
. /real/lib.sh

if [ "$(nproc)" -lt 2 ]; then
    echo "one CPU: nothing to wake across"
    finish
fi

# stress-ng learns the CPUs from sysfs.
mounted_sys=
mkdir -p /sys
if [ ! -d /sys/devices ]; then
    mount -t sysfs sysfs /sys && mounted_sys=1
fi

warnings() { dmesg | grep -c -e 'WARNING:' -e 'BUG:'; }
before=$(warnings)

# counted NAME: whether the last run counted operations of stressor NAME.
counted() {
    ops=$(awk -v s=$1 '$2 == "metrc:" && $4 == s && $5 ~ /^[0-9]+$/ { print $5; exit }' /tmp/stress-ng.out)
    check "$1 counted operations" yes "$([ "${ops:-0}" -gt 0 ] && echo yes || echo "no ('${ops}')")"
}

stress_ng --hrtimers 1 --timeout 4s --metrics-brief --verify
counted hrtimers
stress_ng --pipeherd 1 --timeout 4s --metrics-brief --verify
stress_ng --pipeherd 1 --pipeherd-yield --taskset 0 --timeout 4s --metrics-brief --verify

check "warnings in the kernel log" "$before" "$(warnings)"
[ "$before" = "$(warnings)" ] || dmesg | grep -A 20 -e 'WARNING:' -e 'BUG:' | head -60
[ -z "$mounted_sys" ] || umount /sys
finish
