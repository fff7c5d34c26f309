# Files on tbfs outlive their mount: a tree of files of every map depth
# (inode slots only, one map block, two levels of map blocks), hard links,
# a rename, a file cut at an odd size and one grown with a hole, checked
# after an unmount, a drop of the device's cache and a new mount.  Then
# every file goes and the free counts are what they were.
. /real/lib.sh
. /real/tbfs-lib.sh

mount_p1

# 40 KiB, 3 MiB and 6 MiB: past the inode's slots, past one map block.
dd if=/dev/urandom of=/tmp/small bs=4k count=10 2>/dev/null
dd if=/dev/urandom of=/tmp/mid bs=64k count=48 2>/dev/null
dd if=/dev/urandom of=/tmp/big bs=64k count=96 2>/dev/null
mkdir -p /mnt/a/b/c
for f in small mid big; do
    cp /tmp/$f /mnt/a/b/c/$f
done
cp /tmp/big /mnt/a/cut
# Cut at an odd size, then grown past a hole with one byte at its end.
dd if=/dev/null of=/mnt/a/cut bs=1 seek=1234567 count=0 2>/dev/null
printf x | dd of=/mnt/a/cut bs=1 seek=9000000 conv=notrunc 2>/dev/null
ln /mnt/a/b/c/mid /mnt/a/mid-link
mv /mnt/a/b/c/small /mnt/a/small-moved
for i in $(seq 1 100); do echo $i > /mnt/a/b/n$i; done
# The blocks held, map blocks included, as counted while allocating.
held=$(stat -c %b /mnt/a/b/c/big /mnt/a/b/c/mid /mnt/a/cut /mnt/a)
check "umount" 0 "$(umount /mnt; echo $?)"

check_status "the device's cache dropped" 0 blockdev --flushbufs /dev/tbd0p1
check "mount again" 0 "$(mount -t tbfs /dev/tbd0p1 /mnt; echo $?)"
check "the blocks held, counted again by the mount" "$held" \
    "$(stat -c %b /mnt/a/b/c/big /mnt/a/b/c/mid /mnt/a/cut /mnt/a)"
check "small, moved" "$(sum < /tmp/small)" "$(sum < /mnt/a/small-moved)"
check "small's old name is gone" 1 "$(test -e /mnt/a/b/c/small; echo $?)"
check "mid" "$(sum < /tmp/mid)" "$(sum < /mnt/a/b/c/mid)"
check "mid's links" "2 2" "$(stat -c %h /mnt/a/b/c/mid) $(stat -c %h /mnt/a/mid-link)"
check "mid through its link" "$(sum < /tmp/mid)" "$(sum < /mnt/a/mid-link)"
check "big" "$(sum < /tmp/big)" "$(sum < /mnt/a/b/c/big)"
check "cut's size" 9000001 "$(stat -c %s /mnt/a/cut)"
check "cut's head" "$(head -c 1234567 /tmp/big | sum)" "$(head -c 1234567 /mnt/a/cut | sum)"
check "cut's hole reads as zeros" "$(head -c 7765433 /dev/zero | sum)" \
    "$(tail -c +1234568 /mnt/a/cut | head -c 7765433 | sum)"
check "cut's last byte" x "$(tail -c 1 /mnt/a/cut)"
check "the hundred small files" "$(seq 1 100 | sum)" \
    "$(for i in $(seq 1 100); do cat /mnt/a/b/n$i; done | sum)"
check "the links of a, b, c and big" "3 3 2 1" \
    "$(stat -c %h /mnt/a) $(stat -c %h /mnt/a/b) $(stat -c %h /mnt/a/b/c) $(stat -c %h /mnt/a/b/c/big)"

rm -r /mnt/a
unmount_p1
rm -f /tmp/small /tmp/mid /tmp/big
finish
