# stress-ng's process-event stressor: as root it subscribes on the
# connector (protocol 11, group 1), forks, execs, renames and ends
# children, and reads their events back; an operation count bounds the
# run.  sysfs tells stress-ng the CPUs.
. /real/lib.sh

mounted_sys=
if [ ! -e /sys/devices/system/cpu ]; then
    mount -t sysfs sysfs /sys && mounted_sys=1
fi

stress_ng --netlink-proc 1 --netlink-proc-ops 200 --verify --metrics-brief
check_counted netlink-proc

[ -n "$mounted_sys" ] && umount /sys
finish
