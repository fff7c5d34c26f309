# stress-ng's vm stressor (its pages advised mergeable) and madvise
# stressor inside a memory cgroup of 48 MiB memory and 68 MiB memory plus
# swap, swap on p2: the two vm workers touch and verify 64 MiB each, so
# the group reclaims and swaps its own pages and, when both are at their
# peak, kills inside itself (either worker alone fits).  --vm-keep keeps
# each worker's mapping for its whole run, so that both are at their peak
# together whatever the emulator's pace: without it each worker maps and
# unmaps its area every round, and in some runs their peaks never met and
# the group never reached its limit.  Its operations are small steps
# over the area (60 of them touched a few pages, in a fifth of a second):
# 20,000 take both workers over their areas for some seconds.  Each kill is
# logged with the group's report and stress-ng restarts the worker.  The
# shell outside the group lives on, and no global OOM kill happens.  The
# stressors run as nobody (see 10-swap-stress.sh: as root the madvise
# stressor poisons its own pages).
. /real/lib.sh
. /real/tbfs-lib.sh

check_status "mkswap p2" 0 mkswap /dev/tbd0p2
check_status "swapon p2" 0 swapon /dev/tbd0p2
mkdir -p /tmp/memcg
check_status "mount the memory controller" 0 mount -t cgroup -o memory cgroup /tmp/memcg
mkdir /tmp/memcg/stress
echo 48M > /tmp/memcg/stress/memory.limit_in_bytes
echo 68M > /tmp/memcg/stress/memory.memsw.limit_in_bytes
check "the group's limit" 50331648 "$(cat /tmp/memcg/stress/memory.limit_in_bytes)"

mount_p1
mkdir /mnt/memcg
chown 65534:65534 /mnt/memcg
dmesg -c > /dev/null
sh -c 'echo $$ > /tmp/memcg/stress/tasks && exec busybox su -s /bin/sh -c "cd /mnt/memcg && exec stress-ng --vm 2 --vm-bytes 64M --vm-keep --vm-madvise mergeable --vm-ops 20000 --madvise 1 --madvise-ops 20 --verify --metrics-brief" nobody' \
    > /tmp/stress-ng.out 2>&1
status=$?
cat /tmp/stress-ng.out
check "stress-ng's exit status" 0 $status
check "no stressor failed" "" "$(grep -i -e 'fail' -e 'segfault' -e 'unexpected' /tmp/stress-ng.out)"
check "the run completed" 1 "$(grep -c '[] ]successful run completed' /tmp/stress-ng.out)"
check_counted vm madvise
grep -E '^(rss|swap|pgpgin|pgpgout) ' /tmp/memcg/stress/memory.stat
echo "failcnt $(cat /tmp/memcg/stress/memory.failcnt) memsw.failcnt $(cat /tmp/memcg/stress/memory.memsw.failcnt)"
echo "max usage $(cat /tmp/memcg/stress/memory.max_usage_in_bytes) memsw $(cat /tmp/memcg/stress/memory.memsw.max_usage_in_bytes)"
check "the group hit its limit" 1 "$([ "$(cat /tmp/memcg/stress/memory.failcnt)" -gt 0 ] && echo 1)"
check "usage kept under the limit" 1 "$([ "$(cat /tmp/memcg/stress/memory.max_usage_in_bytes)" -le 50331648 ] && echo 1)"

# Each kill inside the group is logged whole; its report (rate-limited
# like the killer's header) names the group and gives both counters.
kills=$(dmesg | grep -c 'Memory cgroup out of memory: Kill process')
echo "kills inside the group: $kills"
check "each kill names its victim" "$kills" "$(dmesg | grep -c 'Killed process [0-9]* (.*) total-vm:')"
reports=$(dmesg | grep -c 'Task in /stress killed as a result of limit of /stress')
check "a report for a kill" 1 "$([ "$kills" -eq 0 ] || [ "$reports" -ge 1 ] && echo 1)"
check "the memory line of each report" 1 "$([ "$(dmesg | grep -c 'memory: usage [0-9]*kB, limit 49152kB')" -ge "$reports" ] && echo 1)"
check "the memory+swap line of each report" 1 "$([ "$(dmesg | grep -c 'memory+swap: usage [0-9]*kB')" -ge "$reports" ] && echo 1)"
check "no global OOM kill" 0 "$(dmesg | grep -c 'Out of memory: Kill process')"
check "the shell is still in the root group" 1 "$(grep -cx $$ /tmp/memcg/tasks)"

# Emptied, the group goes; its charges move to the root.
check_status "remove the group" 0 rmdir /tmp/memcg/stress
umount /tmp/memcg
rm -rf /mnt/* 2>/dev/null
unmount_p1
check_status "swapoff p2" 0 swapoff /dev/tbd0p2
finish
