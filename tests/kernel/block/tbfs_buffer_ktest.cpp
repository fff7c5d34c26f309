// Buffer heads under a real filesystem: tbfs on a disk of the test block
// driver, with 1 KiB blocks (four buffers to a page) and 4 KiB blocks.
// Unallocated disk blocks hold a marker byte, so a block given to a file
// without its unwritten parts zeroed shows on the disk.
#include <tovix/buffer_head.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/pagemap.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/fiemap.h>

#include "tbd/tbd.h"
#include "tbfs_fixture.h"

namespace {

constexpr unsigned int BUF_ORDER = 6; // 256 KiB
constexpr size_t BUF_SIZE = PAGE_SIZE << BUF_ORDER;

#define EXPECT_BYTES(t, what, b, len, seed, from)                                                             \
    do {                                                                                                       \
        long m_ = tbfs_fix_mismatch(b, len, seed, from);                                                                \
        if (m_ >= 0)                                                                                           \
            ktest_fail(t, __FILE__, __LINE__, "%s: byte %ld is 0x%x", what, m_, (b)[m_]);                      \
    } while (0)

struct buffer {
    unsigned char *p = (unsigned char *)vmalloc(BUF_SIZE);
    ~buffer() { vfree(p); }
};

loff_t size_of(struct file *file) { return i_size_read(file_inode(file)); }

// Reads `len` bytes at pos and checks them against zeros or a pattern.
void expect_file(ktest *t, const char *what, struct file *file, loff_t pos, size_t len, unsigned char seed,
                 size_t from, unsigned char *scratch)
{
    memset(scratch, 0xee, len);
    ssize_t n = tbfs_fix_rw(file, READ, pos, scratch, len);
    if (n != (ssize_t)len) {
        ktest_fail(t, __FILE__, __LINE__, "%s: read %ld of %lu", what, (long)n, (unsigned long)len);
        return;
    }
    EXPECT_BYTES(t, what, scratch, len, seed, from);
}

// ---- Cases.

// Small writes into new blocks of a page: only the blocks written are
// allocated, each zeroed around the bytes written, on disk too.
void partial_page_writes(ktest *t)
{
    static const struct {
        unsigned int bs;
        unsigned int pos1, len1; // first write
        unsigned int pos2, len2; // second write, into another block
    } cases[] = {
        {1024, 1500, 100, 100, 10},
        {1024, 3072, 1024, 2000, 48},
        {4096, 1500, 100, 4200, 30},
    };
    buffer buf;
    for (const auto &c : cases) {
        tbfs_fix f;
        if (tbfs_fix_mount(t, &f, c.bs, 512, 4))
            continue;
        struct file *file = tbfs_fix_create(&f, "part", O_RDWR);
        tbfs_fix_fill(buf.p, c.len1, 1);
        KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, c.pos1, buf.p, c.len1), (ssize_t)c.len1);
        struct inode *inode = file_inode(file);
        unsigned int blk1 = c.pos1 / c.bs;
        if (c.bs < PAGE_SIZE) {
            // The page's buffers: the written block mapped, dirty and up to
            // date; a block below it not even mapped.
            struct page *page = find_get_page(inode->i_mapping, 0);
            KT_EXPECT(t, page && page_has_buffers(page));
            if (page && page_has_buffers(page)) {
                struct buffer_head *bh = page_buffers(page);
                for (unsigned int i = 0; i < PAGE_SIZE / c.bs; i++, bh = bh->b_this_page) {
                    if (i == blk1)
                        KT_EXPECT(t, buffer_mapped(bh) && buffer_dirty(bh) && buffer_uptodate(bh));
                    else if (i < blk1)
                        KT_EXPECT(t, !buffer_mapped(bh) && !buffer_dirty(bh));
                }
            }
            if (page)
                put_page(page);
        }
        KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
        for (unsigned int b = 0; b < blk1; b++)
            KT_EXPECT_EQ(t, bmap(inode, b), 0);
        sector_t where = bmap(inode, blk1);
        KT_EXPECT(t, where != 0);
        if (where) {
            unsigned int in = c.pos1 % c.bs;
            tbfs_fix_disk(&f, where, 0, buf.p, c.bs);
            EXPECT_BYTES(t, "block head on disk", buf.p, in, 0, 0);
            EXPECT_BYTES(t, "written bytes on disk", buf.p + in, c.len1, 1, 0);
            EXPECT_BYTES(t, "block tail on disk", buf.p + in + c.len1, c.bs - in - c.len1, 0, 0);
        }
        tbfs_fix_fill(buf.p, c.len2, 2);
        KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, c.pos2, buf.p, c.len2), (ssize_t)c.len2);
        fsfix_close(file);

        if (tbfs_fix_remount(t, &f) == 0) {
            file = tbfs_fix_open(&f, "part", O_RDONLY);
            unsigned int lo = c.pos1 < c.pos2 ? c.pos1 : c.pos2;
            unsigned int end1 = c.pos1 + c.len1, end2 = c.pos2 + c.len2;
            unsigned int end = end1 > end2 ? end1 : end2;
            KT_EXPECT_EQ(t, size_of(file), end);
            unsigned char *scratch = buf.p + BUF_SIZE / 2;
            expect_file(t, "before the first write", file, 0, lo, 0, 0, scratch);
            expect_file(t, "first write", file, c.pos1, c.len1, 1, 0, scratch);
            expect_file(t, "second write", file, c.pos2, c.len2, 2, 0, scratch);
            unsigned int gap_lo = c.pos1 < c.pos2 ? end1 : end2, gap_hi = c.pos1 < c.pos2 ? c.pos2 : c.pos1;
            expect_file(t, "between the writes", file, gap_lo, gap_hi - gap_lo, 0, 0, scratch);
            fsfix_close(file);
        }
        tbfs_fix_unmount(&f);
    }
}

// Truncation to the middle of a block zeroes the rest of that block, so
// growing the file again shows zeros, in the cache and on disk; at a block
// boundary and in a hole there is nothing to zero and nothing allocated.
void truncate_zeroes_the_partial_block(ktest *t)
{
    static const struct {
        unsigned int bs;
        unsigned int size, cut;
        bool hole; // block of the cut left a hole
    } cases[] = {
        {1024, 3000, 1500, false},
        {1024, 3000, 2048, false},
        {4096, 10000, 5000, false},
        {4096, 4096 * 3 + 100, 4096 + 300, true},
        {1024, 4000, 1100, true},
    };
    buffer buf;
    unsigned char *scratch = buf.p + BUF_SIZE / 2;
    for (const auto &c : cases) {
        tbfs_fix f;
        if (tbfs_fix_mount(t, &f, c.bs, 512, 4))
            continue;
        struct file *file = tbfs_fix_create(&f, "trunc", O_RDWR);
        unsigned int cut_blk = c.cut / c.bs;
        tbfs_fix_fill(buf.p, c.size, 3);
        if (c.hole) {
            // All but the cut's block.
            KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, 0, buf.p, cut_blk * c.bs), (ssize_t)(cut_blk * c.bs));
            unsigned int from = (cut_blk + 1) * c.bs;
            KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, from, buf.p + from, c.size - from), (ssize_t)(c.size - from));
        } else {
            KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, 0, buf.p, c.size), (ssize_t)c.size);
        }
        KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
        KT_EXPECT_EQ(t, tbfs_fix_truncate(file, c.cut), 0);
        KT_EXPECT_EQ(t, size_of(file), c.cut);
        if (c.hole)
            KT_EXPECT_EQ(t, bmap(file_inode(file), cut_blk), 0);
        KT_EXPECT_EQ(t, tbfs_fix_truncate(file, c.size), 0);
        unsigned int keep = c.hole ? cut_blk * c.bs : c.cut;
        expect_file(t, "kept bytes", file, 0, keep, 3, 0, scratch);
        expect_file(t, "grown again", file, c.cut, c.size - c.cut, 0, 0, scratch);
        KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
        fsfix_close(file);
        if (tbfs_fix_remount(t, &f) == 0) {
            file = tbfs_fix_open(&f, "trunc", O_RDONLY);
            KT_EXPECT_EQ(t, size_of(file), c.size);
            expect_file(t, "kept bytes after a remount", file, 0, keep, 3, 0, scratch);
            expect_file(t, "grown again after a remount", file, c.cut, c.size - c.cut, 0, 0, scratch);
            fsfix_close(file);
        }
        tbfs_fix_unmount(&f);
    }
}

// fsync writes the map blocks the file's growth dirtied (queued on the
// inode with mark_buffer_dirty_inode): a copy of the disk taken right
// after it has the whole file.
void fsync_writes_associated_buffers(ktest *t)
{
    static const unsigned int sizes[] = {1024, 4096};
    buffer buf;
    unsigned char *scratch = buf.p + BUF_SIZE / 2;
    for (unsigned int bs : sizes) {
        tbfs_fix f;
        if (tbfs_fix_mount(t, &f, bs, 512, 4))
            continue;
        // Past the 20 blocks the inode maps itself.
        unsigned int len = 24 * bs;
        if (len > BUF_SIZE / 2)
            len = BUF_SIZE / 2;
        unsigned int blocks = len / bs;
        struct file *file = tbfs_fix_create(&f, "deep", O_RDWR);
        tbfs_fix_fill(buf.p, len, 4);
        KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, 0, buf.p, len), (ssize_t)len);
        struct address_space *mapping = file_inode(file)->i_mapping;
        if (blocks > 20)
            KT_EXPECT(t, !list_empty(&mapping->private_list));
        KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
        KT_EXPECT(t, list_empty(&mapping->private_list));
        // The name is the directory's to make durable.
        struct file *dir = fsfix_open(&f.fs, f.fs.root, O_RDONLY);
        KT_EXPECT_EQ(t, vfs_fsync(dir, 0), 0);
        fsfix_close(dir);
        tbfs_fix copy;
        if (tbfs_fix_mount_copy(t, &copy, &f) == 0) {
            struct file *c = tbfs_fix_open(&copy, "deep", O_RDONLY);
            if (IS_ERR(c))
                ktest_fail(t, __FILE__, __LINE__, "%u-byte blocks: the copy has no file: %ld", bs, PTR_ERR(c));
            if (!IS_ERR(c)) {
                KT_EXPECT_EQ(t, size_of(c), len);
                expect_file(t, "the copy", c, 0, len, 4, 0, scratch);
                fsfix_close(c);
            }
        }
        tbfs_fix_unmount(&copy);
        fsfix_close(file);
        tbfs_fix_unmount(&f);
    }
}

// Writes that fail (the disk shrinks under the filesystem, so that the
// blocks written lie past its end) make fsync report -EIO: for data pages,
// which are marked with the error, and for a map block queued on the
// inode, whose buffer keeps the write error and is no longer dirty.
void write_errors_reach_fsync(ktest *t)
{
    buffer buf;
    for (int map_case = 0; map_case < 2; map_case++) {
        tbfs_fix f;
        // 4 MiB of 1 KiB blocks: new files start at block 3072 or later.
        if (tbfs_fix_mount(t, &f, 1024, 512, 4, 3072))
            continue;
        struct file *file = tbfs_fix_create(&f, "doomed", O_RDWR);
        unsigned int len = (map_case ? 22 : 3) * 1024;
        tbfs_fix_fill(buf.p, len, 5);
        KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, 0, buf.p, len), (ssize_t)len);
        struct inode *inode = file_inode(file);
        struct inode *bd_inode = f.fs.sb->s_bdev->bd_inode;
        loff_t full = i_size_read(bd_inode);
        sector_t first = bmap(inode, 0);
        sector_t map = map_case ? bmap(inode, 20) - 1 : 0; // allocated just before file block 20
        if (first < 3000) {
            ktest_fail(t, __FILE__, __LINE__, "block 0 at %llu", (unsigned long long)first);
        } else if (!map_case) {
            i_size_write(bd_inode, (loff_t)first * 1024);
            KT_EXPECT_EQ(t, vfs_fsync(file, 0), -EIO);
            i_size_write(bd_inode, full);
            struct page *page = find_get_page(inode->i_mapping, 0);
            KT_EXPECT(t, page && PageError(page));
            if (page)
                put_page(page);
        } else {
            // Everything on disk; then dropping the last block dirties
            // only the map block (and the bitmap, which stays writable).
            KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
            KT_EXPECT_EQ(t, tbfs_fix_truncate(file, 21 * 1024), 0);
            KT_EXPECT(t, !list_empty(&inode->i_mapping->private_list));
            i_size_write(bd_inode, (loff_t)map * 1024);
            KT_EXPECT_EQ(t, vfs_fsync(file, 0), -EIO);
            i_size_write(bd_inode, full);
            struct buffer_head *bh = __find_get_block(f.fs.sb->s_bdev, map, 1024);
            KT_EXPECT(t, bh && buffer_write_io_error(bh) && !buffer_dirty(bh));
            if (bh)
                brelse(bh);
        }
        fsfix_close(file);
        tbfs_fix_unmount(&f);
    }
}

// A dirty page across the end of the file, scribbled on past the end (as
// a writer through a mapping may): writeback zeroes the tail before it
// goes out, writes no block wholly past the end and allocates none.
void straddling_page_tail_zeroed(ktest *t)
{
    static const unsigned int sizes[] = {1024, 4096};
    buffer buf;
    for (unsigned int bs : sizes) {
        tbfs_fix f;
        if (tbfs_fix_mount(t, &f, bs, 512, 4))
            continue;
        struct file *file = tbfs_fix_create(&f, "edge", O_RDWR);
        constexpr unsigned int SIZE = 1500;
        tbfs_fix_fill(buf.p, SIZE, 8);
        KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, 0, buf.p, SIZE), (ssize_t)SIZE);
        struct inode *inode = file_inode(file);
        struct page *page = find_get_page(inode->i_mapping, 0);
        KT_EXPECT(t, page != nullptr);
        if (page) {
            lock_page(page);
            KT_EXPECT(t, PageDirty(page));
            memset((char *)page_address(page) + SIZE, 0x3c, PAGE_SIZE - SIZE);
            unlock_page(page);
        }
        KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
        unsigned int last = (SIZE - 1) / bs;
        for (unsigned int b = last + 1; b < PAGE_SIZE / bs; b++)
            KT_EXPECT_EQ(t, bmap(inode, b), 0);
        sector_t where = bmap(inode, last);
        KT_EXPECT(t, where != 0);
        if (where) {
            tbfs_fix_disk(&f, where, 0, buf.p, bs);
            unsigned int in = SIZE - last * bs;
            EXPECT_BYTES(t, "last block's data on disk", buf.p, in, 8, (size_t)last * bs);
            EXPECT_BYTES(t, "last block's tail on disk", buf.p + in, bs - in, 0, 0);
        }
        if (page) {
            EXPECT_BYTES(t, "page past the end", (unsigned char *)page_address(page) + SIZE, PAGE_SIZE - SIZE, 0, 0);
            put_page(page);
        }
        fsfix_close(file);
        tbfs_fix_unmount(&f);
    }
}

// A page whose buffers are all up to date is read without I/O; with one
// buffer not up to date only that block comes from the disk.
void read_of_uptodate_buffers(ktest *t)
{
    buffer buf;
    tbfs_fix f;
    if (tbfs_fix_mount(t, &f, 1024, 512, 4))
        return;
    struct file *file = tbfs_fix_create(&f, "page", O_RDWR);
    tbfs_fix_fill(buf.p, PAGE_SIZE, 6);
    // Four writes of one block each.
    for (unsigned int b = 0; b < 4; b++)
        KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, b * 1024, buf.p + b * 1024, 1024), 1024);
    KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
    struct inode *inode = file_inode(file);
    sector_t blk[4];
    for (unsigned int b = 0; b < 4; b++)
        blk[b] = bmap(inode, b);
    // The disk changes under the cache.
    unsigned char other[1024];
    memset(other, 0x77, sizeof(other));
    for (sector_t b : blk)
        if (b)
            tbd_copy_in(f.dev, (u64)b * 1024, other, sizeof(other));

    struct page *page = find_get_page(inode->i_mapping, 0);
    KT_EXPECT(t, page && page_has_buffers(page));
    if (page && page_has_buffers(page)) {
        for (int round = 0; round < 2; round++) {
            lock_page(page);
            ClearPageUptodate(page);
            if (round == 1)
                clear_buffer_uptodate(page_buffers(page)->b_this_page->b_this_page);
            KT_EXPECT_EQ(t, inode->i_mapping->a_ops->readpage(nullptr, page), 0);
            wait_on_page_locked(page);
            KT_EXPECT(t, PageUptodate(page));
            auto *p = (unsigned char *)page_address(page);
            if (round == 0) {
                EXPECT_BYTES(t, "page kept", p, PAGE_SIZE, 6, 0);
            } else {
                EXPECT_BYTES(t, "blocks 0-1 kept", p, 2048, 6, 0);
                KT_EXPECT(t, p[2048] == 0x77 && p[3071] == 0x77);
                EXPECT_BYTES(t, "block 3 kept", p + 3072, 1024, 6, 3072);
            }
        }
    }
    if (page)
        put_page(page);
    fsfix_close(file);
    tbfs_fix_unmount(&f);
}

// bmap and fiemap of a file with a hole agree with each other and with
// where the data is on the disk.
void bmap_and_fiemap_agree(ktest *t)
{
    static const unsigned int sizes[] = {1024, 4096};
    buffer buf;
    for (unsigned int bs : sizes) {
        tbfs_fix f;
        if (tbfs_fix_mount(t, &f, bs, 512, 4))
            continue;
        struct file *file = tbfs_fix_create(&f, "map", O_RDWR);
        tbfs_fix_fill(buf.p, 5 * bs, 7);
        // Blocks 0-1 and 4; 2-3 a hole.
        KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, 0, buf.p, 2 * bs), (ssize_t)(2 * bs));
        KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, 4 * bs, buf.p + 4 * bs, bs), (ssize_t)bs);
        KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
        struct inode *inode = file_inode(file);
        sector_t b[6];
        for (unsigned int i = 0; i < 6; i++)
            b[i] = bmap(inode, i);
        KT_EXPECT(t, b[0] != 0 && b[1] == b[0] + 1 && b[2] == 0 && b[3] == 0 && b[4] != 0 && b[5] == 0);
        static const unsigned int written[] = {0, 1, 4};
        for (unsigned int i : written) {
            if (!b[i])
                continue;
            unsigned char *scratch = buf.p + BUF_SIZE / 2;
            tbfs_fix_disk(&f, b[i], 0, scratch, bs);
            EXPECT_BYTES(t, "block on disk", scratch, bs, 7, (size_t)i * bs);
        }

        struct fiemap_extent ext[4];
        memset(ext, 0, sizeof(ext));
        struct fiemap_extent_info info = {};
        info.fi_extents_max = 4;
        info.fi_extents_start = ext;
        mm_segment_t old = get_fs();
        set_fs(KERNEL_DS);
        int err = inode->i_op->fiemap(inode, &info, 0, 8 * bs);
        set_fs(old);
        KT_EXPECT_EQ(t, err, 0);
        // One extent per block the filesystem maps: block by block here.
        static const unsigned int want[] = {0, 1, 4};
        KT_EXPECT_EQ(t, info.fi_extents_mapped, 3);
        for (unsigned int i = 0; i < 3 && i < info.fi_extents_mapped; i++) {
            KT_EXPECT_EQ(t, ext[i].fe_logical, (u64)want[i] * bs);
            KT_EXPECT_EQ(t, ext[i].fe_physical, (u64)b[want[i]] * bs);
            KT_EXPECT_EQ(t, ext[i].fe_length, bs);
            KT_EXPECT_EQ(t, !!(ext[i].fe_flags & FIEMAP_EXTENT_LAST), i == 2);
        }
        fsfix_close(file);
        tbfs_fix_unmount(&f);
    }
}

} // namespace

// Every freeze of a mounted device, however deep, is undone by the
// emergency thaw; the filesystem takes writes again afterwards.
void emergency_thaw_undoes_every_freeze(ktest *t)
{
    tbfs_fix f;
    if (tbfs_fix_mount(t, &f, 4096, 512, 4))
        return;
    struct super_block *sb = f.fs.sb;
    struct block_device *bdev = sb->s_bdev;
    KT_EXPECT(t, freeze_bdev(bdev) == sb);
    KT_EXPECT(t, freeze_bdev(bdev) == sb);
    KT_EXPECT_EQ(t, bdev->bd_fsfreeze_count, 2);
    KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    emergency_thaw_all();
    flush_scheduled_work();
    KT_EXPECT_EQ(t, bdev->bd_fsfreeze_count, 0);
    KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_UNFROZEN);
    buffer buf;
    struct file *file = tbfs_fix_create(&f, "thawed", O_RDWR);
    KT_EXPECT(t, !IS_ERR(file));
    if (!IS_ERR(file)) {
        tbfs_fix_fill(buf.p, 4096, 9);
        KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, 0, buf.p, 4096), (ssize_t)4096);
        KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
        fsfix_close(file);
    }
    tbfs_fix_unmount(&f);
}

KTEST_SUITE(tbfs_buffer, KTEST_CASE(partial_page_writes), KTEST_CASE(truncate_zeroes_the_partial_block),
            KTEST_CASE(fsync_writes_associated_buffers), KTEST_CASE(write_errors_reach_fsync),
            KTEST_CASE(straddling_page_tail_zeroed), KTEST_CASE(read_of_uptodate_buffers), KTEST_CASE(bmap_and_fiemap_agree),
            KTEST_CASE(emergency_thaw_undoes_every_freeze));
