# stress-ng's device stressor on /dev/fb0: opened, read, mapped and asked
# every request it knows of, with --verify checking what it saw.  Boots
# without a frame buffer have nothing to stress: the script says so and
# passes.
. /real/lib.sh

mkdir -p /sys
check "mount sysfs" 0 "$(mount -t sysfs sysfs /sys; echo $?)"
check "mount devtmpfs" 0 "$(mount -t devtmpfs devtmpfs /dev; echo $?)"

if [ -c /dev/fb0 ]; then
    # The helper threads of the device stressor leave only when the run's
    # time is up, whatever the operation count.
    stress_ng --dev 1 --dev-file /dev/fb0 --dev-ops 200 --timeout 20s --verify --metrics-brief
    check "fb0 exercised" 1 "$(grep -c 'dev: 1 of 1 devices opened and exercised' /tmp/stress-ng.out)"
else
    echo "no frame buffer in this boot"
fi

umount /dev
umount /sys
finish
