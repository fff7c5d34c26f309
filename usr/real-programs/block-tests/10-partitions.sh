# The disks and partitions as busybox sees them: /proc/partitions, the
# kernel's scan line, blockdev's size and re-read, fdisk's table.
. /real/lib.sh
. /real/tbfs-lib.sh

cat /proc/partitions
# major minor #blocks name: sizes in KiB.
check "tbd0 in /proc/partitions" 65536 "$(awk '$4 == "tbd0" { print $3 }' /proc/partitions)"
check "tbd0p1 in /proc/partitions" 57344 "$(awk '$4 == "tbd0p1" { print $3 }' /proc/partitions)"
check "tbd0p2 in /proc/partitions" 7168 "$(awk '$4 == "tbd0p2" { print $3 }' /proc/partitions)"
check "tbd1, blank, has no partitions" "tbd1" "$(awk '$4 ~ /^tbd1/ { print $4 }' /proc/partitions)"
check "the scan's line in the log" 1 "$(dmesg | grep -c ' tbd0: p1 p2$')"
ls -l /dev/tbd*
for n in tbd0 tbd0p1 tbd0p2 tbd1; do
    check "/dev/$n is a block device" 0 "$(test -b /dev/$n; echo $?)"
done

# busybox's blockdev takes one option a call.
check "blockdev --getsize64" 67108864 "$(blockdev --getsize64 /dev/tbd0)"
check_status "blockdev --rereadpt" 0 blockdev --rereadpt /dev/tbd0
check_status "blockdev --flushbufs" 0 blockdev --flushbufs /dev/tbd0
check "p2's size" 7340032 "$(blockdev --getsize64 /dev/tbd0p2)"
check "sector size" 512 "$(blockdev --getss /dev/tbd0)"
check "the partitions are back after the re-read" 3 "$(grep -c ' tbd0p\?[12]\?$' /proc/partitions)"
# A partition is no disk: re-reading its table is refused.
check "no table re-read on a partition" 1 "$(blockdev --rereadpt /dev/tbd0p1 2>/dev/null; echo $?)"

out=$(fdisk -l /dev/tbd0)
echo "$out"
check "fdisk: the disk's size" 1 "$(echo "$out" | grep -c '67108864 bytes')"
check "fdisk: p1" 1 "$(echo "$out" | grep -cE '^/dev/tbd0p1 .* 2048 +116735 +114688 ')"
check "fdisk: p2" 1 "$(echo "$out" | grep -cE '^/dev/tbd0p2 .* 116736 +131071 +14336 ')"
finish
