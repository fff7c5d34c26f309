# stress-ng's procfs stressor: a worker whose threads walk /proc (and the
# CPU directories of /sys) at once, reading, seeking, polling and mapping
# every file they may open.  On four CPUs it was once seen not to end
# (SIGKILL after 60 s); the cause was not found again here, and in a 4-s
# run the walk stays in the process directories.  The run must end by its
# time limit, pass its own checks and count some operations; the wait for
# it has a bound far above the time limit, so that a thread stuck in a
# call shows as a failure, with its wait channel, and not as a hung boot.
# --verify checks what the stressor saw.
. /real/lib.sh

mounted_sys=
if [ ! -e /sys/devices ]; then
    mount -t sysfs sysfs /sys && mounted_sys=1
fi
echo "<7>stress-ng-procfs.sh: the run starts" > /dev/kmsg

cd /tmp
stress-ng --procfs 1 --timeout 4s --metrics-brief --verify > /tmp/stress-ng.out 2>&1 &
pid=$!
waited=0
while kill -0 $pid 2>/dev/null && [ $waited -lt 240 ]; do
    sleep 1
    waited=$((waited + 1))
done
ended=1
if kill -0 $pid 2>/dev/null; then
    ended=0
    for task in /proc/[0-9]*/task/*; do
        case "$(cat $task/comm 2>/dev/null)" in
        stress-ng*) echo "still there: $task $(cut -d' ' -f3 $task/stat) in $(cat $task/wchan)" ;;
        esac
    done
    # The worker too, so that it cannot spoil the scripts after this one.
    for proc in /proc/[0-9]*; do
        case "$(cat $proc/comm 2>/dev/null)" in
        stress-ng*) kill -9 ${proc#/proc/} ;;
        esac
    done
fi
wait $pid
status=$?
cat /tmp/stress-ng.out
check "the procfs stressor ended" 1 $ended
check "stress-ng's exit status" 0 $status
check "no stressor failed" "" "$(grep -i -e 'fail' -e 'segfault' -e 'unexpected' /tmp/stress-ng.out)"
check "the run completed" 1 "$(grep -c '[] ]successful run completed' /tmp/stress-ng.out)"
check "procfs operations done" 1 "$(grep -cE 'metrc: .* procfs +[1-9][0-9]* ' /tmp/stress-ng.out)"
check "no warning or bug in the log" 0 \
    "$(dmesg | sed -n '/stress-ng-procfs.sh: the run starts/,$p' | grep -c -e 'WARNING:' -e 'BUG')"
[ -n "$mounted_sys" ] && umount /sys
finish
