# stress-ng's af-alg stressor: this system gives user space no socket
# family for its crypto API, so the stressor's socket() must fail with
# EAFNOSUPPORT and the stressor must skip itself; the run still succeeds,
# and the kernel says nothing about it.  Without sysfs stress-ng reports
# an error about finding no CPUs, so it is mounted for the run.
. /real/lib.sh

mounted_sys=
if [ ! -e /sys/devices ]; then
    mount -t sysfs sysfs /sys && mounted_sys=1
fi
echo "<7>stress-ng-af-alg.sh: the run starts" > /dev/kmsg
cd /tmp
strace -f -o /tmp/af-alg.trace -e trace=socket stress-ng --af-alg 1 --af-alg-ops 10 --timeout 60s --metrics-brief -v \
    > /tmp/stress-ng.out 2>&1
status=$?
cat /tmp/stress-ng.out
check "stress-ng's exit status" 0 $status
check "no stressor failed" "" "$(grep -i -e 'fail' -e 'segfault' -e 'unexpected' /tmp/stress-ng.out)"
check "the run completed" 1 "$(grep -c '[] ]successful run completed' /tmp/stress-ng.out)"
check "no error reported" "" "$(grep "error:" /tmp/stress-ng.out)"
# Skipping leaves no metrics row (a stressor that ran has one, with its
# count); -v shows the worker's exit.
check "the stressor exited" 1 "$(grep -c 'af-alg: exited' /tmp/stress-ng.out)"
check "the stressor skipped itself" 0 "$(grep -c 'metrc: .* af-alg ' /tmp/stress-ng.out)"
check "a crypto socket was asked for and refused" 1 \
    "$(grep -qE 'socket\((AF_ALG|38),.*EAFNOSUPPORT' /tmp/af-alg.trace && echo 1)"
check "no crypto socket was had" "" "$(grep -E 'socket\((AF_ALG|38),' /tmp/af-alg.trace | grep -v EAFNOSUPPORT)"
check "no kernel report in the log" 0 \
    "$(dmesg | sed -n '/stress-ng-af-alg.sh: the run starts/,$p' | grep -c -e 'WARNING:' -e 'BUG' -e 'Oops')"
[ -n "$mounted_sys" ] && umount /sys
finish
