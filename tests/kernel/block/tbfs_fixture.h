// A tbfs on a disk of the test block driver made for one case: the disk
// is created, an empty tbfs is written over all of it (the data area
// filled with a marker byte, so that blocks handed out without being
// zeroed show), a device node is made in the root filesystem and the
// filesystem is mounted internally.  The suites for direct I/O and for
// buffer heads on a real filesystem share it.
#pragma once

#include <tovix/ktest.h>
#include <tovix/types.h>
#include <tovix/uio.h>

#include "../fs/fs_fixture.h"

struct tbd_device;
struct file;
struct inode;
struct bio_vec;

// The byte every unallocated data block holds after formatting.
constexpr unsigned char TBFS_FIX_STALE = 0x5a;

struct tbfs_fix {
    struct tbd_device *dev;
    struct fs_fixture fs; // mnt, root, sb of the mount
    unsigned int bs;      // filesystem block size
    unsigned int data_start;
    char node[24];        // "/tbfsfixN": the device node
};

// A disk of size_mb MiB with logical blocks of lbs bytes, formatted with
// bs-byte blocks and mounted: 0, or the error (reported on t).  The data
// blocks below data_start + skip are marked used, so that new files
// start skip blocks further in.
int tbfs_fix_mount(ktest *t, struct tbfs_fix *f, unsigned int bs, unsigned int lbs, unsigned int size_mb,
                   unsigned int skip = 0);
// A second disk holding a copy of f's disk as it is now, mounted: what
// a crash at this moment would leave.  0, or the error (reported on t).
int tbfs_fix_mount_copy(ktest *t, struct tbfs_fix *copy, struct tbfs_fix *f);
// Unmounts, removes the node and destroys the disk.
void tbfs_fix_unmount(struct tbfs_fix *f);
// Unmounts and mounts the same disk again (every cache of the files gone).
int tbfs_fix_remount(ktest *t, struct tbfs_fix *f);

// A regular file `name` in the root, opened with flags (O_DIRECT allowed)
// or an error pointer; close with fsfix_close.
struct file *tbfs_fix_create(struct tbfs_fix *f, const char *name, int flags);
struct file *tbfs_fix_open(struct tbfs_fix *f, const char *name, int flags);

// Reads or writes len bytes at pos through the file's read_iter or
// write_iter, with the bytes at buf (vmalloc memory, or a kmalloc block
// inside one page) described page by page: the result of the call.  The
// pages are referenced one by one, so buf must not lie in a multi-page
// allocation that is not compound.
ssize_t tbfs_fix_rw(struct file *file, int rw, loff_t pos, void *buf, size_t len);
// The same with the memory given as a page vector of n entries.
ssize_t tbfs_fix_rw_vec(struct file *file, int rw, loff_t pos, const struct bio_vec *vec, unsigned int n, size_t len);
// Sets the file's size as truncate does: 0 or an error.
int tbfs_fix_truncate(struct file *file, loff_t size);
// The test data: byte i of a file written with seed s (s never 0).
inline unsigned char tbfs_fix_pattern(unsigned char seed, size_t i)
{
    return (unsigned char)(seed + i * 13 + (i >> 9) * 31);
}
// Fills b[0, len) with the bytes from..from+len of seed's data.
inline void tbfs_fix_fill(unsigned char *b, size_t len, unsigned char seed, size_t from = 0)
{
    for (size_t i = 0; i < len; i++)
        b[i] = tbfs_fix_pattern(seed, from + i);
}
// The first offset of b[0, len) that differs from seed's data at `from`
// (seed 0: from zeros), or -1.
inline long tbfs_fix_mismatch(const unsigned char *b, size_t len, unsigned char seed, size_t from = 0)
{
    for (size_t i = 0; i < len; i++)
        if (b[i] != (seed ? tbfs_fix_pattern(seed, from + i) : 0))
            return (long)i;
    return -1;
}

// Disk bytes at filesystem block `block` (+ off) copied out.
void tbfs_fix_disk(struct tbfs_fix *f, u64 block, unsigned int off, void *buf, size_t len);
