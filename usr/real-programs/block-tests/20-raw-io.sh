# Raw bytes through the partition and the whole disk: 4 MiB of random
# bytes written to p2 with direct I/O, read back buffered and direct, from
# p2 and at p2's offset in the whole disk; the bytes around stay as they
# were.
. /real/lib.sh
. /real/tbfs-lib.sh

dd if=/dev/urandom of=/tmp/src bs=64k count=64 2>/dev/null
want=$(sum < /tmp/src)
zeros=$(dd if=/dev/zero bs=64k count=1 2>/dev/null | sum)

check_status "direct write to p2" 0 dd if=/tmp/src of=/dev/tbd0p2 bs=64k count=64 oflag=direct
check "buffered read of p2" "$want" "$(dd if=/dev/tbd0p2 bs=64k count=64 2>/dev/null | sum)"
check "direct read of p2" "$want" "$(dd if=/dev/tbd0p2 bs=64k count=64 iflag=direct 2>/dev/null | sum)"
check "p2 at its offset in the disk" "$want" \
    "$(dd if=/dev/tbd0 bs=512 skip=116736 count=8192 2>/dev/null | sum)"
check "p2 after the bytes written is untouched" "$zeros" \
    "$(dd if=/dev/tbd0p2 bs=64k skip=64 count=1 2>/dev/null | sum)"
check "p1's end is untouched" "$zeros" \
    "$(dd if=/dev/tbd0 bs=512 skip=116608 count=128 2>/dev/null | sum)"

# The page cache dropped: the bytes come from the disk again.
check_status "blockdev --flushbufs" 0 blockdev --flushbufs /dev/tbd0p2
check "read after the cache was dropped" "$want" "$(dd if=/dev/tbd0p2 bs=64k count=64 2>/dev/null | sum)"

# Buffered writes to the whole second disk reach it once dd has synced
# the device file: read around the cache.
check_status "buffered write to tbd1, synced" 0 dd if=/tmp/src of=/dev/tbd1 bs=4k seek=3 conv=notrunc,fsync
check "tbd1 read direct" "$want" "$(dd if=/dev/tbd1 bs=4k skip=3 count=1024 iflag=direct 2>/dev/null | sum)"
# The unaligned tail of a device: a read at its last 512 bytes, one past.
check "the last sector of tbd1" 512 "$(dd if=/dev/tbd1 bs=512 skip=131071 2>/dev/null | wc -c)"
check "nothing past the end" 0 "$(dd if=/dev/tbd1 bs=512 skip=131072 2>/dev/null | wc -c)"
rm -f /tmp/src
finish
