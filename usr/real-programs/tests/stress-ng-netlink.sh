# stress-ng's process-event stressor: as root it subscribes on the
# connector (protocol 11, group 1), forks, execs, renames and ends
# children, and reads their events back; the task-statistics stressor
# finds "TASKSTATS" through nlctrl and asks for its own records.  An
# operation count bounds each run.  sysfs tells stress-ng the CPUs.
. /real/lib.sh

mounted_sys=
if [ ! -e /sys/devices/system/cpu ]; then
    mount -t sysfs sysfs /sys && mounted_sys=1
fi

stress_ng --netlink-proc 1 --netlink-proc-ops 200 --netlink-task 1 --netlink-task-ops 200 --verify --metrics-brief
check_counted netlink-proc netlink-task

[ -n "$mounted_sys" ] && umount /sys
finish
