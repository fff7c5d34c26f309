# CPUs 1, 2 and 3 go offline and come back, again and again, while a load
# of busy loops, fork/exec/pipe chains and file work runs on every CPU.
# Afterwards every CPU is online and ticking, each load task is still
# alive and still making progress, and the log holds no complaint.
#
# The full loop runs in a boot of its own (real_only=hotplug-load.sh, see
# cmake/hotplug_load_tests.cmake); "hotplug_cycles=N" changes its length.
# Among the other scripts it is skipped: it would only slow their run.
. /real/lib.sh

n=$(nproc)
if [ "$n" -lt 2 ] || ! grep -q 'real_only=hotplug-load.sh' /proc/cmdline; then
    echo "skipped: runs alone, on more than one CPU"
    finish
fi
cycles=100
for word in $(cat /proc/cmdline); do
    case $word in
    hotplug_cycles=*) cycles=${word#hotplug_cycles=} ;;
    esac
done

mounted_sys=
if [ ! -e /sys/devices ]; then
    mount -t sysfs sysfs /sys && mounted_sys=1
fi
cpu=/sys/devices/system/cpu
last=$((n - 1))

# The load.  Each worker counts its rounds in a file of its own, so that
# "still alive" can be told from "still working".
mkdir -p /tmp/load
yes > /dev/null &
yes_pids="$!"
yes > /dev/null &
yes_pids="$yes_pids $!"
sh -c 'i=0; while :; do echo "$i hello world" | sort | wc -c > /dev/null; i=$((i + 1)); echo $i > /tmp/load/pipe; done' &
workers="$!"
sh -c 'i=0; while :; do seq 1 300 > /tmp/load/f; [ "$(tail -n 1 /tmp/load/f)" = 300 ] || exit 7;
       cp /tmp/load/f /tmp/load/g; rm /tmp/load/f /tmp/load/g; i=$((i + 1)); echo $i > /tmp/load/file; done' &
workers="$workers $!"
sh -c 'i=0; while :; do /bin/true; sh -c "exit 3"; [ $? = 3 ] || exit 7; i=$((i + 1)); echo $i > /tmp/load/exec; done' &
workers="$workers $!"

# progress: the workers' counts, one line.
progress() { cat /tmp/load/pipe /tmp/load/file /tmp/load/exec 2>/dev/null | tr '\n' ' '; }
# advanced BEFORE: waits (up to 30 s: a busy host may hold a virtual CPU
# back) until every worker counted past its count in BEFORE; prints how
# many did.
advanced() {
    _t=0
    while :; do
        _r=$(echo "$1|$(progress)" | awk -F'|' '{ split($1, a, " "); split($2, b, " "); r = 0;
            for (i = 1; i <= 3; i++) if (b[i] + 0 > a[i] + 0) r++; print r }')
        [ "$_r" -eq 3 ] || [ $_t -ge 60 ] && break
        sleep 0.5
        _t=$((_t + 1))
    done
    echo "$_r"
}
sleep 1

start=$(progress)
bad_writes=0
bad_state=0
c=0
while [ $c -lt "$cycles" ]; do
    # Down in rising order, up in an order that turns with the cycle, so
    # that each CPU is sometimes the first back and sometimes the last.
    i=1
    while [ $i -le $last ]; do
        echo 0 > $cpu/cpu$i/online || bad_writes=$((bad_writes + 1))
        [ "$(cat $cpu/cpu$i/online)" = 0 ] || bad_state=$((bad_state + 1))
        i=$((i + 1))
    done
    [ "$(cat $cpu/online)" = 0 ] || bad_state=$((bad_state + 1))
    k=0
    while [ $k -lt $last ]; do
        i=$(( (c + k) % last + 1 ))
        echo 1 > $cpu/cpu$i/online || bad_writes=$((bad_writes + 1))
        [ "$(cat $cpu/cpu$i/online)" = 1 ] || bad_state=$((bad_state + 1))
        k=$((k + 1))
    done
    c=$((c + 1))
    [ $((c % 10)) -eq 0 ] && echo "cycle $c: online $(cat $cpu/online), counts $(progress)"
done
check "every offline and online write succeeded" 0 "$bad_writes"
check "every CPU was in the state just written" 0 "$bad_state"

check "the online CPUs" "0-$last" "$(cat $cpu/online)"
check "one /proc/interrupts column per CPU" "$n" "$(head -n 1 /proc/interrupts | wc -w)"
check "nproc" "$n" "$(nproc)"

alive=0
for p in $yes_pids $workers; do
    kill -0 "$p" 2>/dev/null && alive=$((alive + 1))
done
check "every load task is alive" 5 "$alive"
check "every worker made progress during the cycles" 3 "$(advanced "$start")"
check "every worker still makes progress" 3 "$(advanced "$(progress)")"

# Each CPU's local timer ticks again (LOC, one column per CPU).
loc() { grep '^ *LOC:' /proc/interrupts | awk -v n="$n" '{ for (i = 2; i <= n + 1; i++) printf "%s ", $i }'; }
first=$(loc)
risen=0
tries=0
while [ $tries -lt 40 ]; do
    sleep 0.5
    risen=$(echo "$first|$(loc)" | awk -F'|' '{ split($1, a, " "); split($2, b, " "); r = 0;
        for (i in a) if (b[i] + 0 > a[i] + 0) r++; print r }')
    [ "$risen" -eq "$n" ] && break
    tries=$((tries + 1))
done
check "every CPU's local timer ticks" "$n" "$risen"

kill $yes_pids $workers
wait 2>/dev/null

log=$(dmesg)
check "no CPU failed to die" 0 "$(echo "$log" | grep -c "didn't die")"
check "no CPU failed to start" 0 "$(echo "$log" | grep -c -e 'Not responding' -e 'Stuck ??' -e 'failed to wakeup')"
check "no warning or bug" 0 "$(echo "$log" | grep -c -e 'WARNING:' -e 'BUG' -e 'IPI on offline CPU')"
check "CPU $last's last offline line" 1 \
    "$([ "$cycles" -gt 0 ] && echo "$log" | grep -q "smpboot: CPU $last is now offline" && echo 1)"
[ -n "$mounted_sys" ] && umount /sys
finish
