# stress-ng's file stressors in a tbfs mount on p1: files written, read,
# truncated and removed (hdd), readahead(2) and fadvise over a file
# (readahead), mixed buffered, direct and synced I/O (iomix), and raw
# reads of the device under the mount (rawdev).  --verify checks the data
# each saw.  Afterwards the file system holds nothing and, mounted again,
# counts as many free blocks and inodes as before: nothing leaked.
. /real/lib.sh

[ -e /dev/tbd0 ] || mount -t devtmpfs devtmpfs /dev

# df's free blocks and df -i's free inodes of /mnt.
free_blocks() { df -k /mnt | awk 'NR == 2 { print $4 }'; }
free_inodes() { df -i /mnt | awk 'NR == 2 { print $4 }'; }

check "mount p1" 0 "$(mount -t tbfs /dev/tbd0p1 /mnt; echo $?)"
df -k /mnt
blocks=$(free_blocks)
inodes=$(free_inodes)

cd /mnt
stress-ng --hdd 2 --hdd-ops 2000 --readahead 2 --readahead-ops 2000 --iomix 1 --iomix-ops 2000 \
    --rawdev 1 --rawdev-ops 200 --verify --metrics-brief > /tmp/stress-ng.out 2>&1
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
