# stress-ng's file stressors on the archive's root file system (a tmpfs)
# and on ramfs, each bounded by its operation count and by a time limit
# far above what the count needs.  --verify checks what each saw, and each
# must have counted operations: these stressors end "successfully" having
# done nothing when the file system refuses their set-up.
# - sync-file and iomix size their file to 1 GiB by default, which a
#   tmpfs of half of this machine's memory refuses at once (fallocate
#   fails with ENOSPC, leaving no partial file); 16 MiB fits.
# - readahead(2) needs pages that can be read into the page cache, which
#   tmpfs pages cannot (EINVAL, which this stress-ng reports as "ftruncate
#   failed"); ramfs reads its pages through the page cache.
# - The tmpfs stressor maps the whole free space of the first tmpfs that
#   /etc/mtab lists, then advises and unmaps it page by page: on the root
#   file system one operation takes seconds under emulation.  A small
#   instance listed alone keeps each operation short.
# - No file system here has inode flags (tmpfs answers FS_IOC_GETFLAGS
#   with ENOTTY), so the inode-flags stressor has nothing to count; it
#   runs until its time is up and must end well.
. /real/lib.sh

stress_ng --sync-file 1 --sync-file-bytes 16m --sync-file-ops 20 --iomix 1 --iomix-bytes 16m --iomix-ops 400 \
    --timeout 60s --verify --metrics-brief
check_counted sync-file iomix

mkdir -p /tmp/ramfs
check "mount ramfs" 0 "$(mount -t ramfs ramfs /tmp/ramfs; echo $?)"
stress_ng --readahead 1 --readahead-bytes 4m --readahead-ops 2000 --temp-path /tmp/ramfs --timeout 60s \
    --verify --metrics-brief
check_counted readahead
umount /tmp/ramfs

mkdir -p /tmp/small
check "mount a small tmpfs" 0 "$(mount -t tmpfs -o size=8m tmpfs /tmp/small; echo $?)"
echo "tmpfs /tmp/small tmpfs rw,size=8m 0 0" > /etc/mtab
stress_ng --tmpfs 1 --tmpfs-ops 4 --timeout 60s --verify --metrics-brief
check_counted tmpfs
rm -f /etc/mtab
umount /tmp/small

stress_ng --inode-flags 1 --timeout 4s --verify --metrics-brief
finish
