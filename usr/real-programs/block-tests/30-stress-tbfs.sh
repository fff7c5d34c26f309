# stress-ng's file stressors in a tbfs mount on p1: files written, read,
# truncated and removed (hdd), readahead(2) and fadvise over a file
# (readahead), mixed buffered, direct and synced I/O (iomix), and raw
# reads of the device under the mount (rawdev).  --verify checks the data
# each saw.  Afterwards the file system holds nothing and, mounted again,
# counts as many free blocks and inodes as before: nothing leaked.
. /real/lib.sh

[ -e /dev/tbd0 ] || mount -t devtmpfs devtmpfs /dev
# stress-ng counts the processors in /sys.
mkdir -p /sys
[ -d /sys/devices ] || mount -t sysfs sysfs /sys

# Free KiB (df's), with the root directory's own blocks counted as free:
# the stressors' directories leave it a block longer.  df -i's free inodes.
free_blocks() { echo $(($(df -k /mnt | awk 'NR == 2 { print $4 }') + $(stat -c %b /mnt) / 2)); }
free_inodes() { df -i /mnt | awk 'NR == 2 { print $4 }'; }

check "mount p1" 0 "$(mount -t tbfs /dev/tbd0p1 /mnt; echo $?)"
df -k /mnt
blocks=$(free_blocks)
inodes=$(free_inodes)

# The stressors' files are of 1 GiB or 64 MiB by default; a stressor that
# finds no room gives up as out of resources.  8 MiB each, all at once,
# fit the 56 MiB partition.
cd /mnt
stress-ng --hdd 2 --hdd-ops 2000 --hdd-bytes 8M --readahead 2 --readahead-ops 2000 --readahead-bytes 8M \
    --iomix 1 --iomix-ops 2000 --iomix-bytes 8M --rawdev 1 --rawdev-ops 200 --verify --metrics-brief > /tmp/stress-ng.out 2>&1
status=$?
cd /
cat /tmp/stress-ng.out
check "stress-ng's exit status" 0 $status
check "no stressor failed" "" "$(grep -i -e 'fail' -e 'segfault' -e 'unexpected' /tmp/stress-ng.out)"
check "the run completed" 1 "$(grep -c 'successful run completed' /tmp/stress-ng.out)"
for s in hdd readahead iomix rawdev; do
    check "$s ran" 1 "$(grep -cE "metrc: .* $s +[1-9][0-9]* " /tmp/stress-ng.out)"
done

check "stress-ng left nothing" "" "$(ls -A /mnt)"
check "umount" 0 "$(umount /mnt; echo $?)"
check "mount again" 0 "$(mount -t tbfs /dev/tbd0p1 /mnt; echo $?)"
check "free blocks as before" "$blocks" "$(free_blocks)"
check "free inodes as before" "$inodes" "$(free_inodes)"
check "umount again" 0 "$(umount /mnt; echo $?)"
finish
