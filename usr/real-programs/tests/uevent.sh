# busybox's uevent applet listens on the kernel-object netlink socket
# (protocol 15, group 1) and runs a program for every event, with the
# event's variables as its environment: a device asked for an "add" event
# reaches it.
. /real/lib.sh

mounted_sys=
if [ ! -e /sys/class ]; then
    mount -t sysfs sysfs /sys && mounted_sys=1
fi

rm -f /tmp/uevents
busybox uevent /bin/sh -c 'echo "$ACTION@$DEVPATH $SUBSYSTEM $SEQNUM" >> /tmp/uevents' &
listener=$!

# The listener binds once it runs; an event before that reaches nobody,
# so the device is asked again until one arrives.
i=0
while [ $i -lt 1000 ] && ! grep -q '^add@/devices/virtual/mem/null mem [0-9]' /tmp/uevents 2>/dev/null; do
    echo add > /sys/class/mem/null/uevent
    sleep 0.05
    i=$((i + 1))
done
check "uevent ran its program for add@/devices/virtual/mem/null" "add@/devices/virtual/mem/null mem" \
    "$(grep -m 1 '^add@/devices/virtual/mem/null' /tmp/uevents | cut -d ' ' -f 1,2)"

# Events arrive in sequence-number order.
echo change > /sys/class/mem/null/uevent
echo change > /sys/class/mem/zero/uevent
i=0
while [ $i -lt 1000 ] && ! grep -q '^change@/devices/virtual/mem/zero' /tmp/uevents; do
    sleep 0.05
    i=$((i + 1))
done
first=$(grep '^change@/devices/virtual/mem/null' /tmp/uevents | tail -n 1 | cut -d ' ' -f 3)
second=$(grep '^change@/devices/virtual/mem/zero' /tmp/uevents | tail -n 1 | cut -d ' ' -f 3)
check "consecutive sequence numbers" "$((first + 1))" "$second"

kill $listener
wait $listener 2>/dev/null
[ -n "$mounted_sys" ] && umount /sys
finish
