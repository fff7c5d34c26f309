# Every CPU the machine has is online and seen the same way everywhere:
# nproc, /proc/cpuinfo, the online list in sysfs and the columns of
# /proc/interrupts; each CPU takes its own local timer ticks.
. /real/lib.sh

# sysfs for this script only: the others mount it themselves.
mounted_sys=
if [ ! -e /sys/devices ]; then
    mount -t sysfs sysfs /sys && mounted_sys=1
fi

n=$(nproc)
check "/proc/cpuinfo lists every CPU" "$n" "$(grep -c '^processor' /proc/cpuinfo)"
if [ "$n" -eq 1 ]; then
    want=0
else
    want="0-$((n - 1))"
fi
check "the online CPUs" "$want" "$(cat /sys/devices/system/cpu/online)"
check "one /proc/interrupts column per CPU" "$n" "$(head -n 1 /proc/interrupts | wc -w)"

# LOC: the local APIC timer's count, one column per CPU.  A busy host may
# hold a virtual CPU back for a while: wait for every column to move, up
# to 20 s.
loc() { grep '^ *LOC:' /proc/interrupts | awk -v n="$n" '{ for (i = 2; i <= n + 1; i++) printf "%s ", $i }'; }
first=$(loc)
risen=0
tries=0
while [ $tries -lt 40 ]; do
    sleep 0.5
    now=$(loc)
    risen=$(echo "$first|$now" | awk -F'|' '{ split($1, a, " "); split($2, b, " "); r = 0;
        for (i in a) if (b[i] + 0 > a[i] + 0) r++; print r }')
    [ "$risen" -eq "$n" ] && break
    tries=$((tries + 1))
done
check "every CPU's local timer ticks" "$n" "$risen"

check "the boot CPU has no online file" "absent" \
    "$([ -e /sys/devices/system/cpu/cpu0/online ] && echo present || echo absent)"
if [ "$n" -gt 1 ]; then
    check "CPU 1 can be taken offline" 1 "$(cat /sys/devices/system/cpu/cpu1/online)"
    check "the SMP configuration line" 1 "$(dmesg | grep -c 'x86: Booting SMP configuration:')"
fi
check "the bring-up summary" 1 "$(dmesg | grep -c "x86: Booted up 1 node, $n CPUs")"
[ -n "$mounted_sys" ] && umount /sys
finish
