// Fixture of the tmpfs data-path suites: a tmpfs instance of its own, with
// a block limit the case chooses, whose nameless files go through tmpfs's
// read/write/seek/fallocate/fault paths and counts, and helpers that look
// at a file's cache without changing it.
//
// Use:
//     spf_instance fs;
//     if (spf_mount(t, &fs, 8)) return;            // 8 pages at most (0: no limit)
//     struct file *f = spf_file(t, &fs, 3 * PAGE_SIZE);   // open read-write, nameless
//     spf_write(f, buf, len, pos); spf_read_user(f, ubuf, len, pos); ...
//     spf_close(f);
//     spf_unmount(&fs);                            // after every file is closed
//
// The instance is never attached to a namespace; its files are nameless
// and unlinked, as tmpfs's internal files are, so the last close frees the
// inode and its pages.
#pragma once

#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/shmem_fs.h>
#include <tovix/types.h>

struct vfsmount;

struct spf_instance {
    struct vfsmount *mnt;
    struct super_block *sb;
    struct shmem_sb_info *sbinfo;
};

// A tmpfs instance mounted as a user mounts it (flags 0) or with `flags`,
// with the option text `opts` (copied: the parser writes into it; null for
// none): the mount or an error pointer.
struct vfsmount *tmpfs_mount(const char *opts, int flags = 0);

// A fresh instance with a limit of max_blocks pages (0: unlimited): 0, or
// the error (reported on t) with nothing held.
int spf_mount(ktest *t, struct spf_instance *fs, unsigned long max_blocks);
// Runs the deferred closes, then unmounts.
void spf_unmount(struct spf_instance *fs);

// A new regular file of `size` bytes, open for reading and writing with
// O_LARGEFILE; its pages are accounted one by one (VMA_NO_CHARGE).  Null
// on failure (reported on t).
struct file *spf_file(ktest *t, struct spf_instance *fs, loff_t size);
void spf_close(struct file *file);

// Through the file's operations, from/into kernel buffers (the kernel's
// address limit) or a user buffer of the borrowed address space.
ssize_t spf_write(struct file *file, const void *buf, size_t len, loff_t pos);
ssize_t spf_read(struct file *file, void *buf, size_t len, loff_t pos);
ssize_t spf_read_user(struct file *file, unsigned long ubuf, size_t len, loff_t pos);
// A size change as setattr makes it (under i_mutex): 0 or the error.
int spf_truncate(struct file *file, loff_t size);
long spf_fallocate(struct file *file, int mode, loff_t offset, loff_t len);

// What the file holds now, read without recalculating anything.
struct spf_counts {
    unsigned long nrpages; // pages in the cache
    unsigned long alloced; // pages tmpfs counts for the file
    unsigned long long blocks; // i_blocks
    long long used;        // the instance's used blocks (exact sum)
};
struct spf_counts spf_count(struct file *file);

// The byte at `offset` of the cached page `index`, or -1 when the index
// holds no page; with `uptodate` (if not null) set to the page's state.
int spf_byte(struct file *file, unsigned long index, unsigned int offset, bool *uptodate = nullptr);
// Whether the cached page `index` holds byte b over [from, to).
bool spf_page_holds(struct file *file, unsigned long index, unsigned int from, unsigned int to, unsigned char b);
