// Shared fixture of the page-cache suites: a file with a cache of its own,
// on a backing device of its own, with no file system around it.  Its
// "device" is a pattern: readpage fills page p with pc_byte(p, offset);
// write_begin/write_end are the plain in-memory pair (a partial write to
// a new page zeroes the rest), so what the generic paths do shows alone.
//
// Use:
//     pc_file *f = pc_file_new(t, BDI caps, size in bytes);   // null: reported on t
//     ... f->mapping, f->inode, f->file, f->bdi ...
//     pc_file_free(f);   // drops every cached page, destroys the device
//
// The file is opened with O_LARGEFILE | O_NOATIME (no path: no access
// times) and holds one reference of its own, so mappings of it never
// free it.  Counters: readpages (readpage calls), dirty_inodes (the
// superblock's dirty_inode calls, with the last flags), write_inodes (its
// write_inode calls).  Set
// readpage_fail to make readpage leave pages not up to date (an I/O
// error), or readpage_ret to make it return that error at once.
#pragma once

#include <initializer_list>

#include <tovix/atomic.h>
#include <tovix/backing-dev.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>

// The largest file size on this machine: page indices stay below 2^31.
constexpr loff_t PC_MAX_BYTES = ((loff_t)PAGE_SIZE << 31) - 1;

struct pc_file {
    struct super_block sb;
    struct super_operations sops;
    struct inode inode;
    struct file file;
    struct file_operations fops;
    struct backing_dev_info bdi;
    struct address_space_operations aops;
    struct address_space *mapping;
    atomic_t readpages;
    atomic_t dirty_inodes;
    atomic_t write_inodes;
    int last_dirty_flags;
    bool readpage_fail;
    int readpage_ret;
    // direct_IO (installed by pc_file_direct): calls, and what each
    // returns (-1: the whole request; it moves no data).
    atomic_t direct_calls;
    ssize_t direct_ret;
};

// The byte at `offset` of page `index` as the pattern device holds it.
static inline unsigned char pc_byte(unsigned long index, unsigned long offset)
{
    return (unsigned char)(index * 31 + offset * 7 + 1);
}

// A regular file of `size` bytes on a device with capabilities `caps`:
// its mapping counts dirty pages unless caps has BDICAP_NO_DIRTY_ACCOUNT.
// set_page_dirty is __set_page_dirty_nobuffers.
pc_file *pc_file_new(ktest *t, unsigned int caps, loff_t size);
void pc_file_free(pc_file *f);
// Gives the file a direct_IO slot (see direct_calls / direct_ret).
void pc_file_direct(pc_file *f);

// A page of the cache by index, read through the cache (with a
// reference), or null.
struct page *pc_read_page(pc_file *f, unsigned long index);
// Whether bytes [from, to) of a page hold b / the pattern.
bool pc_page_holds(struct page *page, unsigned int from, unsigned int to, unsigned char b);
bool pc_page_is_pattern(struct page *page, unsigned int from, unsigned int to);
// Writes / reads through the generic paths with a kernel buffer: bytes
// done or a negative error.
ssize_t pc_write(pc_file *f, const void *buf, size_t len, loff_t pos);
ssize_t pc_read(pc_file *f, void *buf, size_t len, loff_t pos);
// The same from / into a user buffer of the current (borrowed) space.
ssize_t pc_write_user(pc_file *f, unsigned long ubuf, size_t len, loff_t pos);
ssize_t pc_read_user(pc_file *f, unsigned long ubuf, size_t len, loff_t pos);
// A page of the file's own, added to the cache at `index` (locked is
// false: unlocked again), or null.
struct page *pc_add_page(pc_file *f, unsigned long index, bool uptodate);
// Stores a shadow entry (as reclaim would) at an empty index.
void pc_store_shadow(pc_file *f, unsigned long index, void *shadow);
// An exceptional entry for pc_store_shadow.
static inline void *pc_shadow(unsigned long n) { return (void *)((n << 2) | 2); }
