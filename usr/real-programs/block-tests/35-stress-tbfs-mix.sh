# Directory and file stressors at once in one tbfs mount, so that block
# and inode allocation, directory blocks, truncation and writeback of one
# stressor run beside the others': directories made and removed (dir,
# dirdeep), names looked up and renamed (dentry, rename), hard
# links (link), random-offset file I/O (hdd, seek), extents asked for
# (fiemap), asynchronous I/O (aio), file mappings (mmap), range syncs
# (sync-file).  The run's time ends it; --verify checks what each saw.
# The 4 KiB-block file system has 3584 inodes: left to their defaults, dir
# (8192 directories), dirdeep (most of the free inodes) and dentry (2048
# files) together take every one of them on four processors, and the
# others' creates then fail with ENOSPC, as they must.  Their counts are
# bounded so that the mix fits with room to spare.  A file mapping's or a
# range sync's one operation writes its whole size back: kept small, one
# completes within the run even when a busy host slows the disk's writes
# to a fraction of a megabyte a second.
. /real/lib.sh
. /real/tbfs-lib.sh

mount_p1
stress_mnt --timeout 20s --hdd 2 --hdd-bytes 4M --hdd-opts wr-rnd,rd-rnd --dir 1 --dir-dirs 512 \
    --dirdeep 1 --dirdeep-inodes 512 --dentry 1 --dentries 512 \
    --rename 1 --link 1 --seek 1 --seek-size 4M --fiemap 1 --fiemap-bytes 4M --aio 1 \
    --mmap 1 --mmap-file --mmap-bytes 256K --sync-file 1 --sync-file-bytes 1M
unmount_p1
finish
