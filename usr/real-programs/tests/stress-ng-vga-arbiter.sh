# stress-ng's device stressor on /dev/vga_arbiter alone, on a machine with
# two VGA cards: opens, reads of the status line, polls, seeks and the
# ioctls the arbiter does not know, from its worker and helper threads.
# Afterwards no file holds a lock (every count back to 0) and the log has
# no warning.
#
# It runs in a boot of its own with the second card
# (real_only=stress-ng-vga-arbiter.sh, see cmake/fb_vgaarb_tests.cmake);
# among the other scripts it is skipped.
. /real/lib.sh

if ! grep -q 'real_only=stress-ng-vga-arbiter.sh' /proc/cmdline; then
    echo "skipped: runs alone, on two VGA cards"
    finish
fi

mkdir -p /sys
[ -d /sys/devices ] || mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
check "the arbiter's node" 1 "$([ -c /dev/vga_arbiter ] && echo 1)"

warnings() { dmesg | grep -c -e 'WARNING:' -e 'BUG:'; }
before=$(warnings)

# As in stress-ng-devices.sh: the helpers end only with the run's time.
stress_ng --dev 1 --dev-ops 200 --dev-file /dev/vga_arbiter --timeout 30s --verify --metrics-brief
check "device operations done" 1 "$(grep -cE 'metrc: .* dev +([1-9][0-9]+) ' /tmp/stress-ng.out)"

# A fresh file reads the boot card unlocked, and locks it at once (one
# read each: every read gives the whole line again).
status() { dd bs=200 count=1 <&3 2>/dev/null; }
exec 3<>/dev/vga_arbiter
check "status after the run" "locks=none(0:0)" "$(status | sed 's/.*,//')"
printf 'trylock io+mem' >&3
check "the boot card is free" "count:2,PCI:0000:00:02.0,decodes=io+mem,owns=io+mem,locks=io+mem(1:1)" "$(status)"
exec 3>&-
check "no warning in the log" "$before" "$(warnings)"

umount /dev
finish
