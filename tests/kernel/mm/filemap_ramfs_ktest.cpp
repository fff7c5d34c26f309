// The page cache under a real file system: ramfs files written and read
// through the file calls, shortened, kept alive by an open file after
// their last name is gone, and mapped into an address space where
// faults go through filemap_fault.
#include "../fs/fs_fixture.h"
#include "vm_fixture.h"

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>

namespace {

struct ramfs_file {
    fs_fixture fs;
    struct dentry *dentry;
    struct file *file;
};

// A new file "f" on a private ramfs, open for reading and writing.
int ramfs_file_open(ktest *t, ramfs_file *rf)
{
    if (fsfix_mount_ramfs(t, &rf->fs))
        return -1;
    rf->dentry = fsfix_create(rf->fs.root, "f", 0644);
    if (IS_ERR(rf->dentry)) {
        ktest_fail(t, __FILE__, __LINE__, "create: %ld", PTR_ERR(rf->dentry));
        fsfix_unmount(&rf->fs);
        return -1;
    }
    rf->file = fsfix_open(&rf->fs, rf->dentry, O_RDWR | O_LARGEFILE);
    if (IS_ERR(rf->file)) {
        ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(rf->file));
        dput(rf->dentry);
        fsfix_unmount(&rf->fs);
        return -1;
    }
    return 0;
}

void ramfs_file_close(ramfs_file *rf)
{
    if (rf->file)
        fsfix_close(rf->file);
    if (rf->dentry)
        dput(rf->dentry);
    fsfix_settle();
    fsfix_unmount(&rf->fs);
}

unsigned char byte_at(loff_t pos) { return (unsigned char)(pos * 7 + pos / 4096 + 3); }

void fill(unsigned char *buf, size_t len, loff_t pos)
{
    for (size_t i = 0; i < len; i++)
        buf[i] = byte_at(pos + (loff_t)i);
}

// Writes that start and end inside pages, in several calls, read back
// whole; the bytes before the first write read as zeros.
void ramfs_writes_across_pages_read_back(ktest *t)
{
    ramfs_file rf = {};
    if (ramfs_file_open(t, &rf))
        return;
    const size_t total = 3 * PAGE_SIZE + 700;
    const loff_t start = 300;
    unsigned char *buf = (unsigned char *)kmalloc(total + start, GFP_KERNEL_CTX);
    if (!buf) {
        KT_EXPECT(t, false);
        ramfs_file_close(&rf);
        return;
    }
    // Three writes: 1000 bytes, then 2 pages + 17, then the rest.
    const size_t parts[] = {1000, 2 * PAGE_SIZE + 17, total - 1000 - (2 * PAGE_SIZE + 17)};
    loff_t pos = start;
    for (size_t part : parts) {
        fill(buf, part, pos);
        loff_t at = pos;
        KT_EXPECT_EQ(t, fsfix_write(rf.file, buf, part, &at), (ssize_t)part);
        pos += (loff_t)part;
    }
    struct inode *inode = rf.dentry->d_inode;
    KT_EXPECT_EQ(t, i_size_read(inode), start + (loff_t)total);
    KT_EXPECT_EQ(t, inode->i_mapping->nrpages, 4);
    // Read back in odd chunks.
    memset(buf, 0xee, total + start);
    KT_EXPECT_EQ(t, fsfix_read_all(rf.file, (char *)buf, total + start, 777), (ssize_t)(total + start));
    bool ok = true;
    for (loff_t i = 0; i < start; i++)
        ok &= buf[i] == 0;
    for (size_t i = 0; i < total; i++)
        ok &= buf[start + i] == byte_at(start + (loff_t)i);
    KT_EXPECT(t, ok);
    kfree(buf);
    ramfs_file_close(&rf);
}

// Shortening inside a page zeroes the rest of that page: growing the file
// again shows zeros there, while what lies before the new end stays.
// A hole punched inside one page zeroes only that span.
void ramfs_truncate_inside_a_page(ktest *t)
{
    ramfs_file rf = {};
    if (ramfs_file_open(t, &rf))
        return;
    struct inode *inode = rf.dentry->d_inode;
    unsigned char *buf = (unsigned char *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL_CTX);
    if (!buf) {
        KT_EXPECT(t, false);
        ramfs_file_close(&rf);
        return;
    }
    memset(buf, 0xaa, 2 * PAGE_SIZE);
    loff_t pos = 0;
    KT_EXPECT_EQ(t, fsfix_write(rf.file, buf, 2 * PAGE_SIZE, &pos), (ssize_t)(2 * PAGE_SIZE));

    // A span inside page 1.
    truncate_pagecache_range(inode, PAGE_SIZE + 100, PAGE_SIZE + 199);
    KT_EXPECT_EQ(t, inode->i_mapping->nrpages, 2);
    pos = PAGE_SIZE + 90;
    KT_EXPECT_EQ(t, fsfix_read(rf.file, buf, 120, &pos), 120);
    for (int i = 0; i < 120; i++) {
        unsigned char want = (i >= 10 && i < 110) ? 0 : 0xaa;
        if (buf[i] != want) {
            ktest_fail(t, __FILE__, __LINE__, "byte %d after the punch: %#x", 90 + i, buf[i]);
            break;
        }
    }

    // Shorten to 5000 and grow back to two pages.
    KT_EXPECT_EQ(t, do_truncate(rf.dentry, 5000, 0, rf.file), 0);
    KT_EXPECT_EQ(t, i_size_read(inode), 5000);
    KT_EXPECT_EQ(t, inode->i_mapping->nrpages, 2);
    KT_EXPECT_EQ(t, do_truncate(rf.dentry, 2 * PAGE_SIZE, 0, rf.file), 0);
    pos = 4990;
    KT_EXPECT_EQ(t, fsfix_read(rf.file, buf, 20, &pos), 20);
    bool ok = true;
    for (int i = 0; i < 20; i++)
        ok &= buf[i] == (i < 10 ? 0xaa : 0);
    KT_EXPECT(t, ok);
    // From a page boundary: the page goes, nothing is zeroed before it.
    KT_EXPECT_EQ(t, do_truncate(rf.dentry, PAGE_SIZE, 0, rf.file), 0);
    KT_EXPECT_EQ(t, inode->i_mapping->nrpages, 1);
    pos = PAGE_SIZE - 1;
    KT_EXPECT_EQ(t, fsfix_read(rf.file, buf, 10, &pos), 1);
    KT_EXPECT_EQ(t, buf[0], 0xaa);
    kfree(buf);
    ramfs_file_close(&rf);
}

// The last name goes while the file is open: it stays readable; at the
// last close the inode is evicted and its pages leave the cache.
void ramfs_unlinked_file_lives_until_last_close(ktest *t)
{
    ramfs_file rf = {};
    if (ramfs_file_open(t, &rf))
        return;
    struct fsfix_counts before = fsfix_count();
    const char text[] = "still here after unlink";
    loff_t pos = PAGE_SIZE - 5; // across a page end
    KT_EXPECT_EQ(t, fsfix_write(rf.file, text, sizeof(text), &pos), (ssize_t)sizeof(text));
    struct inode *inode = rf.dentry->d_inode;
    struct page *page = find_get_page(inode->i_mapping, 1);
    KT_EXPECT(t, page != nullptr);

    KT_EXPECT_EQ(t, fsfix_unlink(rf.fs.root, rf.dentry), 0);
    dput(rf.dentry);
    rf.dentry = nullptr;
    KT_EXPECT_EQ(t, inode->i_nlink, 0);
    fsfix_settle();
    char back[sizeof(text)] = {};
    pos = PAGE_SIZE - 5;
    KT_EXPECT_EQ(t, fsfix_read(rf.file, back, sizeof(back), &pos), (ssize_t)sizeof(back));
    KT_EXPECT(t, memcmp(back, text, sizeof(text)) == 0);
    if (page)
        KT_EXPECT(t, page->mapping == inode->i_mapping);

    fsfix_close(rf.file);
    rf.file = nullptr;
    fsfix_settle();
    // Evicted: its pages were truncated away with it.
    if (page) {
        KT_EXPECT(t, page->mapping == nullptr);
        put_page(page);
    }
    struct fsfix_counts after = fsfix_count();
    KT_EXPECT_EQ(t, after.inodes, before.inodes - 1);
    ramfs_file_close(&rf);
}

// A mapped ramfs file: its areas fault through filemap_fault; pages up to
// the size read back, the page past the rounded-up size is SIGBUS, and a
// write through a shared mapping reaches the file.
void ramfs_mapped_file_faults(ktest *t)
{
    ramfs_file rf = {};
    if (ramfs_file_open(t, &rf))
        return;
    unsigned char *buf = (unsigned char *)kmalloc(PAGE_SIZE + 100, GFP_KERNEL_CTX);
    vm_test_space s;
    if (!buf || vm_space_begin_case(t, &s)) {
        kfree(buf);
        ramfs_file_close(&rf);
        return;
    }
    fill(buf, PAGE_SIZE + 100, 0);
    loff_t pos = 0;
    KT_EXPECT_EQ(t, fsfix_write(rf.file, buf, PAGE_SIZE + 100, &pos), (ssize_t)(PAGE_SIZE + 100));

    unsigned long a = vm_mmap(rf.file, 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_EXPECT(t, !IS_ERR((void *)a));
    if (!IS_ERR((void *)a)) {
        struct vm_area_struct *vma = find_vma(s.mm, a);
        KT_EXPECT(t, vma && vma->vm_ops && vma->vm_ops->fault == filemap_fault);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 10), byte_at(10));
        KT_EXPECT_EQ(t, vm_read_user_byte(a + PAGE_SIZE + 99), byte_at(PAGE_SIZE + 99));
        // Past the data but inside the last page: zeros.
        KT_EXPECT_EQ(t, vm_read_user_byte(a + PAGE_SIZE + 100), 0);
        // Past the size rounded up to a page: SIGBUS, the access fails.
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 2 * PAGE_SIZE), -1);
        KT_EXPECT(t, !vm_write_user_byte(a + 2 * PAGE_SIZE + 5, 1));
        // A write through the mapping is the file's.
        KT_EXPECT(t, vm_write_user_byte(a + 20, 0x5a));
        unsigned char b = 0;
        pos = 20;
        KT_EXPECT_EQ(t, fsfix_read(rf.file, &b, 1, &pos), 1);
        KT_EXPECT_EQ(t, b, 0x5a);
        struct page *page = find_get_page(rf.dentry->d_inode->i_mapping, 0);
        KT_EXPECT(t, page && PageDirty(page));
        if (page)
            put_page(page);
    }
    vm_space_end(&s);
    kfree(buf);
    ramfs_file_close(&rf);
}

} // namespace

KTEST_SUITE(filemap_ramfs, KTEST_CASE(ramfs_writes_across_pages_read_back), KTEST_CASE(ramfs_truncate_inside_a_page),
            KTEST_CASE(ramfs_unlinked_file_lives_until_last_close), KTEST_CASE(ramfs_mapped_file_faults));
