# Two stressors whose tasks wake each other across CPUs all the time, on a
# machine with several: hrtimers (timer signals that wake sleepers through
# the reschedule interrupt, which may push a woken real-time task on to
# another CPU at once) and pipeherd (a hundred processes passing one token
# through one pipe).  Each must pass --verify and count operations, and
# the kernel log must gain no warning meanwhile.
#
# pipeherd counts only the token its first process reads after the run's
# time is up, with one second's retry.  A writer that goes straight back
# to reading mostly takes its own token again, so the token reaches that
# one process among a hundred seldom; on a slow machine (a loaded host, on
# one CPU as well) it may not within the second: 0 operations with nothing
# wrong.  --pipeherd-yield makes each writer give the token away.
. /real/lib.sh

if [ "$(nproc)" -lt 2 ]; then
    echo "one CPU: nothing to wake across"
    finish
fi

warnings() { dmesg | grep -c -e 'WARNING:' -e 'BUG:'; }
before=$(warnings)

for s in hrtimers pipeherd; do
    extra=
    [ $s = pipeherd ] && extra=--pipeherd-yield
    stress_ng --$s 1 $extra --timeout 4s --metrics-brief --verify
    ops=$(awk -v s=$s '$2 == "metrc:" && $4 == s && $5 ~ /^[0-9]+$/ { print $5; exit }' /tmp/stress-ng.out)
    check "$s counted operations" yes "$([ "${ops:-0}" -gt 0 ] && echo yes || echo "no ('${ops}')")"
done

check "warnings in the kernel log" "$before" "$(warnings)"
[ "$before" = "$(warnings)" ] || dmesg | grep -A 20 -e 'WARNING:' -e 'BUG:' | head -60
finish
