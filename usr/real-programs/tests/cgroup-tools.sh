# The distribution's control-group tools against this kernel: hierarchies
# mounted in directories of a tmpfs on /sys/fs/cgroup, as the tools expect;
# cgcreate makes a group in the cpu,cpuacct hierarchy, cgset and cgget
# write and read its cpu.shares, cgexec starts a program in it and
# cgclassify moves a running one there (both seen in /proc/PID/cgroup),
# lscgroup lists it, cgdelete removes it; lssubsys -am runs with every
# enabled controller mounted; then stress-ng --cpu 4 in a cpuset of CPUs
# 2-3 loads only those CPUs (/proc/stat) with no failed stressor.  The
# net_cls,net_prio hierarchy gets the same group steps.  The kernel log
# stays free of reports.  It runs in the four-CPU boot: on fewer CPUs the
# cpuset has no CPUs 2 and 3 to take.
. /real/lib.sh

if [ "$(nproc)" -lt 4 ]; then
    echo "skipped: needs four CPUs"
    finish
fi

# The log is left as it is for the scripts after this one: only what
# follows this line is checked.
echo "<7>cgroup-tools.sh: the run starts" > /dev/kmsg
cg=/sys/fs/cgroup
# /sys/fs/cgroup is sysfs's empty directory for this.
own_sys=
if ! grep -q '^sysfs /sys ' /proc/mounts; then
    check_status "sysfs on /sys" 0 mount -t sysfs sysfs /sys
    own_sys=1
fi
check_status "a tmpfs on $cg" 0 mount -t tmpfs -o mode=0755 cgroup_root $cg
hierarchies="cpuset cpu,cpuacct devices freezer net_cls,net_prio blkio perf_event"
for h in $hierarchies; do
    mkdir -p $cg/$h
    check_status "the $h hierarchy mounted" 0 mount -t cgroup -o $h cgroup $cg/$h
done

# One group's life in hierarchy H with control file FILE set to VALUE.
group_steps() {
    h=$1 file=$2 value=$3 first=${1%%,*}
    check_status "cgcreate -g $h:/t" 0 cgcreate -g $h:/t
    check "the group's directory" 1 "$([ -d $cg/$h/t ] && echo 1)"
    check_status "cgset -r $file=$value t" 0 cgset -r $file=$value t
    check "cgget -r $file t" "t:|$file: $value||" "$(cgget -r $file t | tr '\n' '|')"
    check "cgget -n -v -r $file t" "$value" "$(cgget -n -v -r $file t)"

    cgexec -g $first:t sleep 5 &
    pid=$!
    # cgexec moves itself into the group before it executes sleep.
    i=0
    while ! grep -q "sleep" /proc/$pid/comm 2>/dev/null && [ $i -lt 600 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    check "cgexec's sleep is in /t of $h" 1 "$(grep -c ":$h:/t\$" /proc/$pid/cgroup)"
    check "and in its tasks" 1 "$(grep -cx "$pid" $cg/$h/t/tasks)"

    sleep 5 &
    other=$!
    check "a shell child starts in the root of $h" 1 "$(grep -c ":$h:/\$" /proc/$other/cgroup)"
    check_status "cgclassify -g $first:t" 0 cgclassify -g $first:t $other
    check "cgclassify moved it to /t" 1 "$(grep -c ":$h:/t\$" /proc/$other/cgroup)"

    check "lscgroup lists $h:/t" 1 "$(lscgroup | grep -cx "$h:/t")"
    check "lscgroup $h:/ lists the root and /t" "$h:/|$h:/t|" "$(lscgroup $h:/ | tr '\n' '|')"

    kill $pid $other
    wait $pid $other 2> /dev/null
    check_status "cgdelete $h:/t" 0 cgdelete $h:/t
    check "the directory is gone" "" "$([ -d $cg/$h/t ] && echo 1)"
}

group_steps cpu,cpuacct cpu.shares 512
group_steps net_cls,net_prio net_cls.classid 1048577

# lssubsys -am: every controller, with the mount point of its hierarchy.
# This libcgroup takes a controller on hierarchy 0 for one of a cgroup2
# mount, which this kernel does not have: it names such a controller and
# ends with ECGROUPNOTEXIST (status 82) before it prints the mounted ones.
# Every enabled controller is mounted above, so only memory, disabled and
# on no hierarchy, is left for it to name.
lssubsys -am > /tmp/lssubsys.out 2>&1
echo "lssubsys -am: status $?"
cat /tmp/lssubsys.out
check "lssubsys -am names memory, on no hierarchy" 1 "$(grep -cx memory /tmp/lssubsys.out)"
check "/proc/cgroups: every enabled controller on a hierarchy" "memory" \
    "$(awk 'NR > 1 && $2 == 0 {print $1}' /proc/cgroups | tr '\n' ' ' | sed 's/ $//')"
check "/proc/cgroups: memory is off" 0 "$(awk '$1 == "memory" {print $4}' /proc/cgroups)"

# stress-ng's four CPU stressors in a cpuset of CPUs 2 and 3: only those
# two CPUs gain busy time.  Each stressor stops after its share of
# operations, however long that takes.
check_status "cgcreate -g cpuset:/s" 0 cgcreate -g cpuset:/s
check_status "cgset cpuset.cpus=2-3" 0 cgset -r cpuset.cpus=2-3 s
check_status "cgset cpuset.mems=0" 0 cgset -r cpuset.mems=0 s
check "cgget cpuset.cpus" "2-3" "$(cgget -n -v -r cpuset.cpus s)"
# A CPU's busy ticks: user, nice and system of its /proc/stat line.
busy() { awk -v c="cpu$1" '$1 == c {print $2 + $3 + $4}' /proc/stat; }
for c in 0 1 2 3; do eval "before$c=\$(busy $c)"; done
cd /tmp
cgexec -g cpuset:s stress-ng --cpu 4 --cpu-ops 400 --metrics-brief > /tmp/stress-ng.out 2>&1
check "stress-ng's exit status" 0 $?
cat /tmp/stress-ng.out
check "no stressor failed" "" "$(grep -i -e 'fail' -e 'segfault' -e 'unexpected' /tmp/stress-ng.out)"
check "the run completed" 1 "$(grep -c '[] ]successful run completed' /tmp/stress-ng.out)"
for c in 0 1 2 3; do eval "d$c=\$((\$(busy $c) - before$c))"; done
echo "busy ticks during the run: cpu0 $d0 cpu1 $d1 cpu2 $d2 cpu3 $d3"
# The stressors' time lands on CPUs 2 and 3, each kept busy; what CPUs 0
# and 1 did (this shell, the tick) is a small part of it.
check "CPUs 2 and 3 did the work" 1 "$([ "$d2" -gt 0 ] && [ "$d3" -gt 0 ] && echo 1)"
check "CPUs 0 and 1 stayed out of it" 1 "$([ $(((d0 + d1) * 10)) -lt $((d2 + d3)) ] && echo 1)"
check_status "cgdelete cpuset:/s" 0 cgdelete cpuset:/s

for h in $hierarchies; do
    check_status "umount $h" 0 umount $cg/$h
done
check_status "umount the tmpfs" 0 umount $cg
[ -n "$own_sys" ] && umount /sys
check "the kernel log" "" \
    "$(dmesg | sed -n '/cgroup-tools.sh: the run starts/,$p' | grep -e 'WARNING' -e 'BUG' -e 'Oops' -e 'not built')"
finish
