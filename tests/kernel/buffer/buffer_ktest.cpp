// Buffer heads, page I/O through buffers, multi-page bios and extent maps
// against a RAM disk served by a make-request queue.  The device is set up
// by hand around an anonymous inode whose page cache is the buffer cache;
// a tiny "filesystem" maps file blocks of another anonymous inode to device
// blocks through a table, allocating on create.
#include <tovix/anon_inodes.h>
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/buffer_head.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/highmem.h>
#include <tovix/completion.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/mpage.h>
#include <tovix/pagemap.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/ratelimit.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/writeback.h>
#include <uapi/tovix/fiemap.h>

// printk's own rate limit (kernel/printk/printk.cpp).
extern struct ratelimit_state printk_ratelimit_state;

namespace {

// The I/O error reports are rate-limited: a case that checks one gets a
// window of its own, whatever earlier suites printed.
class ratelimit_window {
public:
    ratelimit_window() : saved_(printk_ratelimit_state)
    {
        printk_ratelimit_state.begin = 0;
        printk_ratelimit_state.printed = 0;
        printk_ratelimit_state.missed = 0;
    }
    ~ratelimit_window() { printk_ratelimit_state = saved_; }
    ratelimit_window(const ratelimit_window &) = delete;
    ratelimit_window &operator=(const ratelimit_window &) = delete;

private:
    struct ratelimit_state saved_;
};

constexpr unsigned int TD_SECTORS = 2048; // 1 MiB
constexpr unsigned int TD_BYTES = TD_SECTORS * 512;

struct tdisk {
    struct gendisk disk;
    struct block_device bdev;
    struct inode *inode;
    struct request_queue *q;
    char *data;
    // Sectors [fail_lo, fail_hi) fail reads (fail_read) or writes.
    sector_t fail_lo, fail_hi;
    bool fail_read, fail_write;
    int bios[2];
    unsigned int max_bio_bytes;
};

bool td_fails(struct tdisk *td, struct bio *bio)
{
    bool write = bio_data_dir(bio) == WRITE;
    if (write ? !td->fail_write : !td->fail_read)
        return false;
    return bio->bi_iter.bi_sector < td->fail_hi && bio_end_sector(bio) > td->fail_lo;
}

void td_make_request(struct request_queue *q, struct bio *bio)
{
    auto *td = (struct tdisk *)q->queuedata;
    int dir = bio_data_dir(bio);
    td->bios[dir]++;
    if (bio->bi_iter.bi_size > td->max_bio_bytes)
        td->max_bio_bytes = bio->bi_iter.bi_size;
    if (td_fails(td, bio)) {
        bio_endio(bio, -EIO);
        return;
    }
    struct bvec_iter iter;
    struct bio_vec bv;
    sector_t sector = bio->bi_iter.bi_sector;
    bio_for_each_segment(bv, bio, iter) {
        char *p = (char *)kmap_atomic(bv.bv_page);
        char *d = td->data + sector * 512;
        if (dir == WRITE)
            memcpy(d, p + bv.bv_offset, bv.bv_len);
        else
            memcpy(p + bv.bv_offset, d, bv.bv_len);
        kunmap_atomic(p);
        sector += bv.bv_len >> 9;
    }
    bio_endio(bio, 0);
}

struct inode *anon_test_inode(loff_t size, unsigned blkbits)
{
    struct inode *inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
    inode->i_size = size;
    inode->i_blkbits = blkbits;
    return inode;
}

struct tdisk *td_create(unsigned blocksize)
{
    auto *td = (struct tdisk *)kzalloc(sizeof(struct tdisk), GFP_KERNEL_CTX);
    td->data = (char *)vzalloc(TD_BYTES);
    for (unsigned i = 0; i < TD_BYTES; i++)
        td->data[i] = (char)(i * 7 + i / 512);
    td->q = blk_alloc_queue(GFP_KERNEL_CTX);
    blk_queue_make_request(td->q, td_make_request);
    td->q->queuedata = td;
    strcpy(td->disk.disk_name, "bhd");
    // No driver operations: page I/O goes through bios.
    static const struct block_device_operations no_ops = {};
    td->disk.fops = &no_ops;
    td->disk.queue = td->q;
    td->disk.part0.dkstats = alloc_percpu(struct disk_stats);
    atomic_set(&td->disk.part0.ref, 1);
    td->disk.part0.nr_sects = TD_SECTORS;
    td->inode = anon_test_inode(TD_BYTES, (unsigned)__builtin_ctz(blocksize));
    td->bdev.bd_disk = &td->disk;
    td->bdev.bd_contains = &td->bdev;
    td->bdev.bd_part = &td->disk.part0;
    td->bdev.bd_inode = td->inode;
    td->bdev.bd_queue = td->q;
    td->bdev.bd_block_size = blocksize;
    return td;
}

void td_destroy(struct tdisk *td)
{
    invalidate_bh_lrus();
    iput(td->inode);
    blk_cleanup_queue(td->q);
    free_percpu(td->disk.part0.dkstats);
    vfree(td->data);
    kfree(td);
}

void td_reset_counts(struct tdisk *td)
{
    td->bios[0] = td->bios[1] = 0;
    td->max_bio_bytes = 0;
}

// Copies out a buffer's bytes whatever zone its page is in.
void bh_read_bytes(struct buffer_head *bh, void *out)
{
    char *p = (char *)kmap_atomic(bh->b_page);
    memcpy(out, p + bh_offset(bh), bh->b_size);
    kunmap_atomic(p);
}

void bh_fill(struct buffer_head *bh, char c)
{
    char *p = (char *)kmap_atomic(bh->b_page);
    memset(p + bh_offset(bh), c, bh->b_size);
    kunmap_atomic(p);
}

bool disk_is(struct tdisk *td, unsigned long off, unsigned long len, char c)
{
    for (unsigned long i = 0; i < len; i++)
        if (td->data[off + i] != c)
            return false;
    return true;
}

// ---- The tiny filesystem: file block -> device block, 0 for a hole.

constexpr unsigned int TF_BLOCKS = 64;

struct tfs {
    struct tdisk *td;
    struct inode *inode;
    sector_t map[TF_BLOCKS];
    sector_t next_free; // bump allocator on the device
    int get_block_calls;
    struct address_space_operations aops;
};

struct tfs *the_tfs; // get_block has only the inode to go by

int tfs_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    struct tfs *fs = the_tfs;
    (void)inode;
    fs->get_block_calls++;
    unsigned blkbits = fs->inode->i_blkbits;
    if (iblock >= TF_BLOCKS)
        return -EIO;
    bool is_new = false;
    if (!fs->map[iblock]) {
        if (!create) {
            clear_buffer_mapped(bh);
            return 0;
        }
        fs->map[iblock] = fs->next_free++;
        is_new = true;
    }
    // Map as many contiguous blocks as asked for.
    size_t want = bh->b_size >> blkbits;
    size_t n = 1;
    while (n < want && iblock + n < TF_BLOCKS && fs->map[iblock + n] == fs->map[iblock] + n)
        n++;
    bh->b_bdev = &fs->td->bdev;
    bh->b_blocknr = fs->map[iblock];
    bh->b_size = n << blkbits;
    set_buffer_mapped(bh);
    if (is_new)
        set_buffer_new(bh);
    return 0;
}

int tfs_readpage(struct file *, struct page *page) { return block_read_full_page(page, tfs_get_block); }
int tfs_writepage(struct page *page, struct writeback_control *wbc)
{
    return block_write_full_page(page, tfs_get_block, wbc);
}
int tfs_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                    struct page **pagep, void **)
{
    return block_write_begin(mapping, pos, len, flags, pagep, tfs_get_block);
}
sector_t tfs_bmap(struct address_space *mapping, sector_t block)
{
    return generic_block_bmap(mapping, block, tfs_get_block);
}

struct tfs *tfs_create(unsigned blocksize, loff_t size)
{
    auto *fs = (struct tfs *)kzalloc(sizeof(struct tfs), GFP_KERNEL_CTX);
    fs->td = td_create(blocksize);
    fs->inode = anon_test_inode(size, (unsigned)__builtin_ctz(blocksize));
    fs->next_free = 100;
    fs->aops = *fs->inode->i_mapping->a_ops;
    fs->aops.readpage = tfs_readpage;
    fs->aops.writepage = tfs_writepage;
    fs->aops.write_begin = tfs_write_begin;
    fs->aops.write_end = generic_write_end;
    fs->aops.bmap = tfs_bmap;
    fs->aops.set_page_dirty = __set_page_dirty_buffers;
    fs->aops.invalidatepage = block_invalidatepage;
    fs->aops.releasepage = nullptr;
    fs->inode->i_mapping->a_ops = &fs->aops;
    the_tfs = fs;
    return fs;
}

void tfs_destroy(struct tfs *fs)
{
    filemap_write_and_wait(fs->inode->i_mapping);
    invalidate_inode_buffers(fs->inode);
    iput(fs->inode);
    td_destroy(fs->td);
    the_tfs = nullptr;
    kfree(fs);
}

// A locked page of the file, created if absent.
struct page *tfs_page(struct tfs *fs, pgoff_t index)
{
    return find_or_create_page(fs->inode->i_mapping, index, GFP_KERNEL_CTX);
}

bool page_is(struct page *page, unsigned off, unsigned len, char c)
{
    char *p = (char *)kmap_atomic(page);
    bool ok = true;
    for (unsigned i = 0; i < len && ok; i++)
        ok = p[off + i] == c;
    kunmap_atomic(p);
    return ok;
}

bool page_matches_disk(struct page *page, unsigned off, unsigned len, struct tdisk *td, unsigned long disk_off)
{
    char *p = (char *)kmap_atomic(page);
    bool ok = memcmp(p + off, td->data + disk_off, len) == 0;
    kunmap_atomic(p);
    return ok;
}

void page_fill(struct page *page, unsigned off, unsigned len, char c)
{
    char *p = (char *)kmap_atomic(page);
    memset(p + off, c, len);
    kunmap_atomic(p);
}

// Writes a locked, dirty page of the file through its writepage and waits.
int write_page_sync(struct page *page)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;
    wbc.range_end = (loff_t)0x7fffffffffffffffLL;
    clear_page_dirty_for_io(page);
    int err = page->mapping->a_ops->writepage(page, &wbc);
    wait_on_page_writeback(page);
    return err;
}

// ---- Device buffers by block number.

// Block sizes sharing a 4 KiB page: each block reads the device's bytes,
// the blocks of one page form one ring, and a write goes back to the disk.
void bread_by_block_size(ktest *t)
{
    static const unsigned sizes[] = {512, 1024, 4096};
    for (unsigned size : sizes) {
        struct tdisk *td = td_create(size);
        unsigned per_page = PAGE_SIZE / size;
        sector_t blk = per_page + 1; // second page, second block
        struct buffer_head *bh = __bread(&td->bdev, blk, size);
        KT_EXPECT(t, bh != nullptr);
        if (!bh) {
            td_destroy(td);
            continue;
        }
        KT_EXPECT(t, buffer_uptodate(bh) && buffer_mapped(bh));
        KT_EXPECT_EQ(t, bh->b_blocknr, blk);
        KT_EXPECT_EQ(t, bh->b_size, size);
        auto *buf = (char *)kmalloc(size, GFP_KERNEL_CTX);
        bh_read_bytes(bh, buf);
        KT_EXPECT(t, memcmp(buf, td->data + blk * size, size) == 0);

        // The ring: per_page buffers of consecutive blocks on one page.
        unsigned n = 0;
        struct buffer_head *p = bh;
        do {
            KT_EXPECT(t, p->b_page == bh->b_page);
            n++;
            p = p->b_this_page;
        } while (p != bh && n <= per_page);
        KT_EXPECT_EQ(t, n, per_page);
        sector_t first = blk / per_page * per_page;
        KT_EXPECT(t, page_buffers(bh->b_page)->b_blocknr == first);

        // A neighbour on the same page is found without another read.
        int reads = td->bios[READ];
        struct buffer_head *nb = __getblk(&td->bdev, first, size);
        KT_EXPECT(t, nb && nb->b_page == bh->b_page);
        KT_EXPECT_EQ(t, td->bios[READ], reads);
        brelse(nb);

        // Written back through sync_dirty_buffer.
        bh_fill(bh, 'W');
        mark_buffer_dirty(bh);
        KT_EXPECT(t, buffer_dirty(bh) && PageDirty(bh->b_page));
        KT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
        KT_EXPECT(t, !buffer_dirty(bh));
        KT_EXPECT(t, disk_is(td, blk * size, size, 'W'));
        // A clean buffer is not written again.
        int writes = td->bios[WRITE];
        KT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
        KT_EXPECT_EQ(t, td->bios[WRITE], writes);

        kfree(buf);
        brelse(bh);
        td_destroy(td);
    }
}

// The end of the device and sizes the device cannot take.
void getblk_limits(ktest *t)
{
    struct tdisk *td = td_create(1024);
    sector_t nblocks = TD_BYTES / 1024;
    KT_EXPECT(t, __getblk(&td->bdev, nblocks, 1024) == nullptr);
    struct buffer_head *last = __getblk(&td->bdev, nblocks - 1, 1024);
    KT_EXPECT(t, last && buffer_mapped(last));
    brelse(last);

    ktest_capture_begin();
    struct buffer_head *big = __getblk(&td->bdev, 0, 8192);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, big == nullptr);
    KT_EXPECT(t, strstr(out, "getblk(): invalid block size 8192 requested") != nullptr);
    KT_EXPECT(t, strstr(out, "logical block size: 512") != nullptr);

    blk_queue_logical_block_size(td->q, 4096);
    ktest_capture_begin();
    struct buffer_head *small = __getblk(&td->bdev, 0, 1024);
    out = ktest_capture_end();
    KT_EXPECT(t, small == nullptr);
    KT_EXPECT(t, strstr(out, "getblk(): invalid block size 1024 requested") != nullptr);
    KT_EXPECT(t, strstr(out, "logical block size: 4096") != nullptr);
    td_destroy(td);
}

// A read cut at the device end: the part past the end reads as zeros.
void read_cut_at_device_end(ktest *t)
{
    struct tdisk *td = td_create(4096);
    // The device's inode says it ends 1 KiB into its last 4 KiB block.
    i_size_write(td->inode, TD_BYTES - 3072);
    sector_t blk = TD_BYTES / 4096 - 1;
    memset(td->data + blk * 4096 + 1024, 'Z', 3072);
    struct buffer_head *bh = __getblk(&td->bdev, blk, 4096);
    // Mapped only while the block starts inside the device.
    KT_EXPECT(t, bh == nullptr);
    i_size_write(td->inode, TD_BYTES);
    bh = __getblk(&td->bdev, blk, 4096);
    KT_EXPECT(t, bh != nullptr);
    if (bh) {
        i_size_write(td->inode, TD_BYTES - 3072);
        lock_buffer(bh);
        KT_EXPECT_EQ(t, bh_submit_read(bh), 0);
        char buf[4096];
        bh_read_bytes(bh, buf);
        KT_EXPECT(t, memcmp(buf, td->data + blk * 4096, 1024) == 0);
        bool zeros = true;
        for (unsigned i = 1024; i < 4096; i++)
            zeros = zeros && buf[i] == 0;
        KT_EXPECT(t, zeros);
        brelse(bh);
    }
    td_destroy(td);
}

// The per-CPU cache holds one reference per slot, moves a hit to the
// front and releases what falls off its end.
void lookup_cache_order(ktest *t)
{
    struct tdisk *td = td_create(4096);
    struct buffer_head *bhs[10];
    for (int i = 0; i < 10; i++)
        bhs[i] = __getblk(&td->bdev, (sector_t)i, 4096);
    invalidate_bh_lrus();
    for (int i = 0; i < 10; i++)
        KT_EXPECT_EQ(t, atomic_read(&bhs[i]->b_count), 1);

    // Lookups that cannot sleep, all on this CPU.
    preempt_disable();
    for (int i = 0; i < 8; i++)
        brelse(__find_get_block(&td->bdev, (sector_t)i, 4096));
    int cached[10];
    for (int i = 0; i < 10; i++)
        cached[i] = atomic_read(&bhs[i]->b_count) - 1;
    // Block 2 moves to the front; block 8 then pushes out the oldest,
    // block 0, and block 9 pushes out block 1 - not block 2.
    brelse(__find_get_block(&td->bdev, 2, 4096));
    brelse(__find_get_block(&td->bdev, 8, 4096));
    brelse(__find_get_block(&td->bdev, 9, 4096));
    int after[10];
    for (int i = 0; i < 10; i++)
        after[i] = atomic_read(&bhs[i]->b_count) - 1;
    preempt_enable();

    for (int i = 0; i < 8; i++)
        KT_EXPECT_EQ(t, cached[i], 1);
    KT_EXPECT_EQ(t, cached[8], 0);
    KT_EXPECT_EQ(t, after[0], 0);
    KT_EXPECT_EQ(t, after[1], 0);
    for (int i = 2; i < 10; i++)
        KT_EXPECT_EQ(t, after[i], 1);

    invalidate_bh_lrus();
    for (int i = 0; i < 10; i++) {
        KT_EXPECT_EQ(t, atomic_read(&bhs[i]->b_count), 1);
        brelse(bhs[i]);
    }
    // Releasing a free buffer warns and leaves the count at 0.
    ktest_capture_begin();
    __brelse(bhs[0]);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "VFS: brelse: Trying to free free buffer") != nullptr);
    KT_EXPECT_EQ(t, atomic_read(&bhs[0]->b_count), 0);
    td_destroy(td);
}

// ll_rw_block skips what needs nothing and what someone else holds.
void ll_rw_block_skips(ktest *t)
{
    struct tdisk *td = td_create(1024);
    struct buffer_head *bh = __bread(&td->bdev, 3, 1024);
    td_reset_counts(td);
    ll_rw_block(WRITE, 1, &bh); // clean
    ll_rw_block(READ, 1, &bh);  // up to date
    KT_EXPECT_EQ(t, td->bios[READ] + td->bios[WRITE], 0);
    KT_EXPECT(t, !buffer_locked(bh));
    bh_fill(bh, 'L');
    mark_buffer_dirty(bh);
    lock_buffer(bh);
    ll_rw_block(WRITE, 1, &bh); // locked by us: skipped
    KT_EXPECT_EQ(t, td->bios[WRITE], 0);
    KT_EXPECT(t, buffer_dirty(bh));
    unlock_buffer(bh);
    ll_rw_block(WRITE, 1, &bh);
    wait_on_buffer(bh);
    KT_EXPECT_EQ(t, td->bios[WRITE], 1);
    KT_EXPECT(t, disk_is(td, 3 * 1024, 1024, 'L'));
    brelse(bh);
    td_destroy(td);
}

// Failed reads leave the buffer stale; failed writes log, mark the buffer
// and reach the mapping of the inode the buffer was associated with.
void io_errors(ktest *t)
{
    struct tfs *fs = tfs_create(1024, 8192);
    struct tdisk *td = fs->td;
    td->fail_lo = 10 * 2;
    td->fail_hi = 12 * 2;
    td->fail_read = true;
    KT_EXPECT(t, __bread(&td->bdev, 10, 1024) == nullptr);
    struct buffer_head *bh = __getblk(&td->bdev, 10, 1024);
    KT_EXPECT(t, bh && !buffer_uptodate(bh));
    td->fail_read = false;

    // Now readable; then the write fails.
    lock_buffer(bh);
    KT_EXPECT_EQ(t, bh_submit_read(bh), 0);
    td->fail_write = true;
    bh_fill(bh, 'E');
    mark_buffer_dirty_inode(bh, fs->inode);
    KT_EXPECT(t, inode_has_buffers(fs->inode));
    ratelimit_window window;
    ktest_capture_begin();
    int err = sync_mapping_buffers(fs->inode->i_mapping);
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, err, -EIO);
    KT_EXPECT(t, strstr(out, "Buffer I/O error on device bhd, logical block 10") != nullptr);
    KT_EXPECT(t, strstr(out, "lost page write due to I/O error on bhd") != nullptr);
    KT_EXPECT(t, buffer_write_io_error(bh) && !buffer_uptodate(bh));
    KT_EXPECT(t, !inode_has_buffers(fs->inode));
    KT_EXPECT(t, test_bit(AS_EIO, (volatile bitmap_word *)&fs->inode->i_mapping->flags));
    KT_EXPECT_EQ(t, filemap_check_errors(fs->inode->i_mapping), -EIO);

    // The lost write makes freeing the page's buffers flag the device mapping.
    td->fail_write = false;
    brelse(bh);
    invalidate_bh_lrus();
    struct page *page = find_lock_page(td->inode->i_mapping, 10 * 1024 / PAGE_SIZE);
    KT_EXPECT(t, page != nullptr);
    if (page) {
        KT_EXPECT_EQ(t, try_to_free_buffers(page), 1);
        KT_EXPECT(t, !page_has_buffers(page));
        KT_EXPECT(t, test_bit(AS_EIO, (volatile bitmap_word *)&td->inode->i_mapping->flags));
        unlock_page(page);
        put_page(page);
    }
    tfs_destroy(fs);
}

// Associated buffers: written and waited for by the sync, removed up to the
// first dirty one, and busy buffers keep their page's ring.
void associated_buffers(ktest *t)
{
    struct tfs *fs = tfs_create(1024, 8192);
    struct tdisk *td = fs->td;
    struct buffer_head *bhs[3];
    for (int i = 0; i < 3; i++) {
        bhs[i] = __bread(&td->bdev, (sector_t)(20 + i * 5), 1024);
        bh_fill(bhs[i], (char)('a' + i));
        mark_buffer_dirty_inode(bhs[i], fs->inode);
    }
    KT_EXPECT(t, fs->inode->i_mapping->private_data == td->inode->i_mapping);
    KT_EXPECT_EQ(t, sync_mapping_buffers(fs->inode->i_mapping), 0);
    for (int i = 0; i < 3; i++) {
        KT_EXPECT(t, !buffer_dirty(bhs[i]));
        KT_EXPECT(t, disk_is(td, (20 + i * 5) * 1024, 1024, (char)('a' + i)));
    }
    KT_EXPECT(t, !inode_has_buffers(fs->inode));

    // Three listed again, the third dirty: two removed, result 0.
    for (int i = 0; i < 3; i++)
        mark_buffer_dirty_inode(bhs[i], fs->inode);
    clear_buffer_dirty(bhs[0]);
    clear_buffer_dirty(bhs[1]);
    KT_EXPECT_EQ(t, remove_inode_buffers(fs->inode), 0);
    KT_EXPECT(t, bhs[0]->b_assoc_map == nullptr && bhs[1]->b_assoc_map == nullptr);
    KT_EXPECT(t, bhs[2]->b_assoc_map == fs->inode->i_mapping);
    invalidate_inode_buffers(fs->inode);
    KT_EXPECT(t, !inode_has_buffers(fs->inode));
    KT_EXPECT(t, buffer_dirty(bhs[2]));
    KT_EXPECT_EQ(t, sync_dirty_buffer(bhs[2]), 0);

    // A referenced buffer keeps the ring; released, it can go.
    invalidate_bh_lrus();
    struct page *page = bhs[0]->b_page;
    get_page(page);
    lock_page(page);
    KT_EXPECT_EQ(t, try_to_free_buffers(page), 0);
    KT_EXPECT(t, page_has_buffers(page));
    unlock_page(page);
    for (int i = 0; i < 3; i++)
        brelse(bhs[i]);
    lock_page(page);
    KT_EXPECT_EQ(t, try_to_free_buffers(page), 1);
    KT_EXPECT(t, !page_has_buffers(page));
    unlock_page(page);
    put_page(page);
    tfs_destroy(fs);
}

// Threads on every CPU share the pages of a device: each owns every fourth
// 512-byte block, rewrites it many times and looks at the others' blocks.
// No reference is leaked and every block ends with its owner's last data.
struct share_ctx {
    struct tdisk *td;
    atomic_t done;
    atomic_t errors;
    struct completion all;
};

constexpr int SHARE_THREADS = 4;
constexpr int SHARE_BLOCKS = 32; // four pages
constexpr int SHARE_ROUNDS = 20;

char share_value(int owner, int round) { return (char)(0x40 + owner * SHARE_ROUNDS + round); }

int share_worker(void *data)
{
    auto *c = (share_ctx *)data;
    static atomic_t ids;
    int me = atomic_add_return(1, &ids) - 1;
    int owner = me % SHARE_THREADS;
    for (int round = 0; round < SHARE_ROUNDS; round++) {
        for (int b = owner; b < SHARE_BLOCKS; b += SHARE_THREADS) {
            struct buffer_head *bh = __bread(&c->td->bdev, (sector_t)b, 512);
            if (!bh) {
                atomic_inc(&c->errors);
                continue;
            }
            lock_buffer(bh);
            bh_fill(bh, share_value(owner, round));
            unlock_buffer(bh);
            mark_buffer_dirty(bh);
            if (round & 1) {
                if (sync_dirty_buffer(bh))
                    atomic_inc(&c->errors);
            } else {
                ll_rw_block(WRITE, 1, &bh);
                wait_on_buffer(bh);
            }
            brelse(bh);
            // Someone else's block, through the lookup cache.
            brelse(__find_get_block(&c->td->bdev, (sector_t)((b + 1) % SHARE_BLOCKS), 512));
        }
    }
    if (atomic_add_return(1, &c->done) == SHARE_THREADS)
        complete(&c->all);
    return 0;
}

void shared_pages_on_all_cpus(ktest *t)
{
    share_ctx c{};
    c.td = td_create(512);
    init_completion(&c.all);
    for (int i = 0; i < SHARE_THREADS; i++) {
        struct task_struct *k = kthread_create(share_worker, &c, "bh_share/%d", i);
        kthread_bind(k, (unsigned int)i % num_online_cpus());
        wake_up_process(k);
    }
    wait_for_completion(&c.all);
    KT_EXPECT_EQ(t, atomic_read(&c.errors), 0);
    for (int b = 0; b < SHARE_BLOCKS; b++)
        KT_EXPECT(t, disk_is(c.td, (unsigned long)b * 512, 512, share_value(b % SHARE_THREADS, SHARE_ROUNDS - 1)));
    // With the caches emptied, every page's buffers are free to go.
    invalidate_bh_lrus();
    for (pgoff_t index = 0; index < SHARE_BLOCKS * 512 / PAGE_SIZE; index++) {
        struct page *page = find_lock_page(c.td->inode->i_mapping, index);
        KT_EXPECT(t, page != nullptr);
        if (!page)
            continue;
        KT_EXPECT_EQ(t, try_to_free_buffers(page), 1);
        unlock_page(page);
        put_page(page);
    }
    td_destroy(c.td);
}

// The obsolete bdflush call answers an administrator with 0 and warns for
// its first five calls only.
void bdflush_warns_five_times(ktest *t)
{
    for (int call = 1; call <= 7; call++) {
        ktest_capture_begin();
        long ret = sys_bdflush(2, 0);
        const char *out = ktest_capture_end();
        KT_EXPECT_EQ(t, ret, 0);
        bool warned = strstr(out, "used the obsolete bdflush system call") != nullptr &&
                      strstr(out, "Fix your initscripts?") != nullptr;
        KT_EXPECT_EQ(t, warned, call <= 5);
    }
}

// ---- Page I/O of the tiny filesystem.

// A page read block by block: holes read as zeros, mapped blocks as the
// disk, and a page of holes needs no I/O.
void read_full_page_with_holes(ktest *t)
{
    struct tfs *fs = tfs_create(1024, 3 * PAGE_SIZE);
    struct tdisk *td = fs->td;
    fs->map[0] = 5;
    fs->map[2] = 7;
    fs->map[3] = 8;
    struct page *page = tfs_page(fs, 0);
    page_fill(page, 0, PAGE_SIZE, 'x');
    td_reset_counts(td);
    block_read_full_page(page, tfs_get_block);
    wait_on_page_locked(page);
    KT_EXPECT(t, PageUptodate(page) && !PageError(page));
    KT_EXPECT(t, !PageMappedToDisk(page));
    KT_EXPECT_EQ(t, td->bios[READ], 3);
    KT_EXPECT(t, page_matches_disk(page, 0, 1024, td, 5 * 1024));
    KT_EXPECT(t, page_is(page, 1024, 1024, 0));
    KT_EXPECT(t, page_matches_disk(page, 2048, 2048, td, 7 * 1024));
    put_page(page);

    // All holes: zeroed at once.
    page = tfs_page(fs, 1);
    page_fill(page, 0, PAGE_SIZE, 'x');
    td_reset_counts(td);
    block_read_full_page(page, tfs_get_block);
    KT_EXPECT(t, !PageLocked(page) && PageUptodate(page));
    KT_EXPECT_EQ(t, td->bios[READ], 0);
    KT_EXPECT(t, page_is(page, 0, PAGE_SIZE, 0));
    put_page(page);

    // A failing block: the error message, the page stays stale.
    fs->map[8] = 30;
    td->fail_lo = 30 * 2;
    td->fail_hi = 31 * 2;
    td->fail_read = true;
    page = tfs_page(fs, 2);
    ratelimit_window window;
    ktest_capture_begin();
    block_read_full_page(page, tfs_get_block);
    wait_on_page_locked(page);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "Buffer I/O error on device bhd, logical block 30") != nullptr);
    KT_EXPECT(t, !PageUptodate(page) && PageError(page));
    td->fail_read = false;
    lock_page(page);
    ClearPageError(page);
    truncate_inode_page(fs->inode->i_mapping, page);
    unlock_page(page);
    put_page(page);
    tfs_destroy(fs);
}

// write_begin/write_end around a partial write into a new block of a page
// that is not up to date, then writeback of the page.
void partial_write_and_writeback(ktest *t)
{
    struct tfs *fs = tfs_create(1024, 0);
    struct tdisk *td = fs->td;
    struct address_space *mapping = fs->inode->i_mapping;
    struct page *page;
    td_reset_counts(td);
    KT_EXPECT_EQ(t, block_write_begin(mapping, 1500, 100, 0, &page, tfs_get_block), 0);
    KT_EXPECT_EQ(t, td->bios[READ], 0); // a new block is not read
    KT_EXPECT(t, fs->map[1] != 0);
    struct buffer_head *b1 = page_buffers(page)->b_this_page;
    KT_EXPECT(t, buffer_new(b1) && buffer_mapped(b1));
    KT_EXPECT(t, page_is(page, 1024, 476, 0));
    KT_EXPECT(t, page_is(page, 1600, 448, 0));
    page_fill(page, 1500, 100, 'P');
    KT_EXPECT_EQ(t, generic_write_end(nullptr, mapping, 1500, 100, 100, page, nullptr), 100);
    KT_EXPECT_EQ(t, i_size_read(fs->inode), 1600);
    KT_EXPECT(t, buffer_dirty(b1) && buffer_uptodate(b1) && !buffer_new(b1));
    KT_EXPECT(t, !PageUptodate(page)); // the other blocks were never read
    KT_EXPECT(t, PageDirty(page));

    lock_page(page);
    KT_EXPECT_EQ(t, write_page_sync(page), 0);
    sector_t dblk = fs->map[1];
    KT_EXPECT(t, disk_is(td, dblk * 1024, 476, 0));
    KT_EXPECT(t, disk_is(td, dblk * 1024 + 476, 100, 'P'));
    // The part past end of file is zeroed on the way out.
    KT_EXPECT(t, disk_is(td, dblk * 1024 + 576, 448, 0));
    KT_EXPECT(t, !buffer_dirty(b1));
    put_page(page);

    // A short copy into a page that is not up to date commits nothing.
    KT_EXPECT_EQ(t, block_write_begin(mapping, 4096 + 100, 200, 0, &page, tfs_get_block), 0);
    struct buffer_head *b0 = page_buffers(page);
    KT_EXPECT_EQ(t, generic_write_end(nullptr, mapping, 4096 + 100, 200, 50, page, nullptr), 0);
    KT_EXPECT(t, !buffer_new(b0) && buffer_dirty(b0) && buffer_uptodate(b0));
    KT_EXPECT(t, page_is(page, 100, 200, 0));
    put_page(page);

    // A write error on writeback reaches the mapping and logs the loss.
    i_size_write(fs->inode, 8192);
    page = tfs_page(fs, 1);
    sector_t blk = fs->map[4];
    td->fail_lo = blk * 2;
    td->fail_hi = blk * 2 + 2;
    td->fail_write = true;
    page_fill(page, 0, 1024, 'q');
    set_page_dirty(page);
    ratelimit_window window;
    ktest_capture_begin();
    write_page_sync(page);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "lost page write due to I/O error on bhd") != nullptr);
    KT_EXPECT(t, PageError(page));
    KT_EXPECT(t, buffer_write_io_error(page_buffers(page)));
    KT_EXPECT_EQ(t, filemap_check_errors(mapping), -EIO);
    td->fail_write = false;
    put_page(page);
    tfs_destroy(fs);
}

// Truncation zeroes the tail of the block holding the new end; blocks of
// an invalidated range lose their mapping.
void truncate_and_invalidate(ktest *t)
{
    struct tfs *fs = tfs_create(1024, PAGE_SIZE);
    struct tdisk *td = fs->td;
    struct address_space *mapping = fs->inode->i_mapping;
    for (int i = 0; i < 4; i++)
        fs->map[i] = (sector_t)(40 + i);
    memset(td->data + 42 * 1024, 'T', 1024);
    KT_EXPECT_EQ(t, block_truncate_page(mapping, 2048, tfs_get_block), 0); // block boundary
    KT_EXPECT(t, find_get_page(mapping, 0) == nullptr);
    KT_EXPECT_EQ(t, block_truncate_page(mapping, 2500, tfs_get_block), 0);
    struct page *page = find_lock_page(mapping, 0);
    KT_EXPECT(t, page != nullptr);
    if (!page) {
        tfs_destroy(fs);
        return;
    }
    KT_EXPECT(t, page_is(page, 2048, 452, 'T'));
    KT_EXPECT(t, page_is(page, 2500, 572, 0));
    struct buffer_head *b2 = page_buffers(page)->b_this_page->b_this_page;
    KT_EXPECT(t, buffer_dirty(b2) && buffer_uptodate(b2));

    // In a hole: nothing to zero.
    fs->map[5] = 0;
    KT_EXPECT_EQ(t, block_truncate_page(mapping, 4096 + 1024 + 10, tfs_get_block), 0);

    // Invalidate the first half: the mapped third block keeps its state.
    KT_EXPECT(t, buffer_mapped(b2));
    block_invalidatepage(page, 0, 2048);
    KT_EXPECT(t, buffer_mapped(b2) && buffer_dirty(b2));
    // Then the second half: it loses its mapping and its dirty bit.
    block_invalidatepage(page, 2048, 2048);
    KT_EXPECT(t, !buffer_mapped(b2) && !buffer_dirty(b2));
    KT_EXPECT(t, page_has_buffers(page));
    // The whole page: the buffers go with it.
    block_invalidatepage(page, 0, PAGE_SIZE);
    KT_EXPECT(t, !page_has_buffers(page));
    ClearPageDirty(page);
    unlock_page(page);
    put_page(page);
    tfs_destroy(fs);
}

// Which parts of a page its buffers say are valid, dirty or under I/O.
void page_buffer_states(ktest *t)
{
    struct tfs *fs = tfs_create(1024, PAGE_SIZE);
    struct page *page = tfs_page(fs, 0);
    KT_EXPECT_EQ(t, block_is_partially_uptodate(page, 0, 10), 0); // no buffers
    bool dirty, writeback;
    buffer_check_dirty_writeback(page, &dirty, &writeback);
    KT_EXPECT(t, !dirty && !writeback);
    struct buffer_head *b0 = create_page_buffers(page, fs->inode, 0);
    struct buffer_head *b1 = b0->b_this_page, *b3 = b1->b_this_page->b_this_page;
    set_buffer_uptodate(b0);
    set_buffer_uptodate(b1);
    static const struct {
        unsigned long from, count;
        int want;
    } cases[] = {
        {0, 1024, 1},     // block 0 alone
        {100, 1800, 1},   // blocks 0 and 1
        {1000, 1100, 0},  // reaches block 2
        {2048, 10, 0},    // block 2
        {0, 4096, 0},     // first to last block: never partial
        {1024, 99999, 0}, // clipped at the page end, reaches block 2
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(t, block_is_partially_uptodate(page, c.from, c.count), c.want);
    buffer_check_dirty_writeback(page, &dirty, &writeback);
    KT_EXPECT(t, !dirty && !writeback);
    lock_buffer(b1);
    set_buffer_dirty(b3);
    buffer_check_dirty_writeback(page, &dirty, &writeback);
    KT_EXPECT(t, dirty && writeback);
    unlock_buffer(b1);
    clear_buffer_dirty(b3);
    unlock_page(page);
    put_page(page);
    tfs_destroy(fs);
}

// cont_write_begin zeroes everything between the initialised bytes and
// the write, raising the count to block boundaries.
void cont_write_zeroes_the_gap(ktest *t)
{
    struct tfs *fs = tfs_create(512, 1000);
    struct address_space *mapping = fs->inode->i_mapping;
    struct page *page = tfs_page(fs, 0);
    page_fill(page, 0, PAGE_SIZE, 'g');
    SetPageUptodate(page);
    unlock_page(page);
    put_page(page);
    loff_t bytes = 1000;
    void *fsdata;
    KT_EXPECT_EQ(t, cont_write_begin(nullptr, mapping, 2 * PAGE_SIZE + 100, 10, 0, &page, &fsdata, tfs_get_block,
                                     &bytes), 0);
    KT_EXPECT(t, bytes >= (loff_t)(2 * PAGE_SIZE));
    generic_write_end(nullptr, mapping, 2 * PAGE_SIZE + 100, 10, 10, page, fsdata);
    struct page *p0 = find_get_page(mapping, 0);
    struct page *p1 = find_get_page(mapping, 1);
    KT_EXPECT(t, p0 && p1);
    if (p0 && p1) {
        KT_EXPECT(t, page_is(p0, 0, 1000, 'g'));
        KT_EXPECT(t, page_is(p0, 1000, PAGE_SIZE - 1000, 0));
        KT_EXPECT(t, page_is(p1, 0, PAGE_SIZE, 0));
    }
    if (p0)
        put_page(p0);
    if (p1)
        put_page(p1);
    tfs_destroy(fs);
}

// ---- Multi-page bios.

void readpages_list(struct tfs *fs, pgoff_t first, unsigned nr, struct page **pages)
{
    LIST_HEAD(list);
    for (unsigned i = 0; i < nr; i++) {
        pages[i] = alloc_page(GFP_KERNEL_CTX);
        pages[i]->index = first + i;
        list_add(&pages[i]->lru, &list); // taken from the tail: first page first
        get_page(pages[i]);              // ours, beyond the list's
    }
    mpage_readpages(fs->inode->i_mapping, &list, nr, tfs_get_block);
    for (unsigned i = 0; i < nr; i++)
        wait_on_page_locked(pages[i]);
}

// Eight pages contiguous on disk come in one bio; a page with a hole before
// data falls back to buffers; a page past end of file needs no I/O.
void mpage_reads(ktest *t)
{
    struct tfs *fs = tfs_create(1024, 9 * PAGE_SIZE + 100);
    struct tdisk *td = fs->td;
    for (int i = 0; i < 32; i++)
        fs->map[i] = (sector_t)(200 + i);
    fs->map[33] = 0; // page 8: hole then data
    fs->map[34] = 300;
    fs->map[32] = 0;
    fs->map[35] = 301;
    struct page *pages[10];
    td_reset_counts(td);
    fs->get_block_calls = 0;
    readpages_list(fs, 0, 8, pages);
    KT_EXPECT_EQ(t, td->bios[READ], 1);
    KT_EXPECT_EQ(t, td->max_bio_bytes, 8 * PAGE_SIZE);
    KT_EXPECT(t, fs->get_block_calls <= 2);
    for (int i = 0; i < 8; i++) {
        KT_EXPECT(t, PageUptodate(pages[i]) && !page_has_buffers(pages[i]));
        KT_EXPECT(t, page_matches_disk(pages[i], 0, PAGE_SIZE, td, (200 + 4 * i) * 1024));
        put_page(pages[i]);
    }

    td_reset_counts(td);
    readpages_list(fs, 8, 2, pages);
    // Page 8: a hole before mapped blocks goes through buffers.
    KT_EXPECT(t, PageUptodate(pages[0]) && page_has_buffers(pages[0]));
    KT_EXPECT(t, page_is(pages[0], 0, 1024, 0) && page_is(pages[0], 1024, 1024, 0));
    KT_EXPECT(t, page_matches_disk(pages[0], 2048, 1024, td, 300 * 1024));
    // Page 9 holds 100 bytes of file, all holes here: zeros, no I/O of its own.
    KT_EXPECT(t, PageUptodate(pages[1]) && page_is(pages[1], 0, PAGE_SIZE, 0));
    KT_EXPECT_EQ(t, td->bios[READ], 2);
    put_page(pages[0]);
    put_page(pages[1]);
    tfs_destroy(fs);
}

void dirty_file_page(struct tfs *fs, pgoff_t index, char c)
{
    struct page *page = tfs_page(fs, index);
    page_fill(page, 0, PAGE_SIZE, c);
    SetPageUptodate(page);
    set_page_dirty(page);
    unlock_page(page);
    put_page(page);
}

// A page of contiguous blocks is written as one bio without buffers; a
// page straddling end of file has its tail zeroed; a page whose blocks are
// not contiguous is left to the caller and goes through buffers.
void mpage_writes(ktest *t)
{
    struct tfs *fs = tfs_create(1024, 5 * PAGE_SIZE + 100);
    struct tdisk *td = fs->td;
    for (int i = 0; i < 4; i++)
        dirty_file_page(fs, (pgoff_t)i, (char)('A' + i));
    dirty_file_page(fs, 5, 'S');
    // Page 4: blocks allocated out of order.
    fs->map[16] = 500;
    fs->map[17] = 400;
    fs->map[18] = 501;
    fs->map[19] = 502;
    dirty_file_page(fs, 4, 'N');
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 100;
    wbc.range_end = (loff_t)0x7fffffffffffffffLL;
    td_reset_counts(td);
    static const pgoff_t simple[] = {0, 1, 2, 3, 5};
    for (pgoff_t index : simple) {
        struct page *page = tfs_page(fs, index);
        clear_page_dirty_for_io(page);
        KT_EXPECT_EQ(t, mpage_writepage(page, tfs_get_block, &wbc), 0);
        wait_on_page_writeback(page);
        KT_EXPECT(t, !PageLocked(page) && !page_has_buffers(page));
        put_page(page);
    }
    KT_EXPECT_EQ(t, td->bios[WRITE], 5);
    KT_EXPECT_EQ(t, td->max_bio_bytes, PAGE_SIZE);
    for (int i = 0; i < 4; i++)
        KT_EXPECT(t, disk_is(td, fs->map[4 * i] * 1024, PAGE_SIZE, (char)('A' + i)));
    KT_EXPECT(t, disk_is(td, fs->map[20] * 1024, 100, 'S'));
    KT_EXPECT(t, disk_is(td, fs->map[20] * 1024 + 100, 924, 0));
    KT_EXPECT(t, fs->map[21] == 0); // nothing past end of file is allocated

    struct page *page = tfs_page(fs, 4);
    clear_page_dirty_for_io(page);
    KT_EXPECT_EQ(t, mpage_writepage(page, tfs_get_block, &wbc), -EAGAIN);
    KT_EXPECT(t, PageLocked(page) && !PageWriteback(page));
    KT_EXPECT_EQ(t, block_write_full_page(page, tfs_get_block, &wbc), 0);
    wait_on_page_writeback(page);
    KT_EXPECT(t, disk_is(td, 500 * 1024, 1024, 'N'));
    KT_EXPECT(t, disk_is(td, 400 * 1024, 1024, 'N'));
    KT_EXPECT(t, disk_is(td, 501 * 1024, 2048, 'N'));
    KT_EXPECT(t, page_has_buffers(page) && !PageDirty(page));

    // With buffers that are mapped but clean the page is confused too.
    lock_page(page);
    KT_EXPECT_EQ(t, mpage_writepage(page, tfs_get_block, &wbc), -EAGAIN);
    unlock_page(page);
    put_page(page);
    tfs_destroy(fs);
}

// The nobh pair writes a page without leaving buffers on it; a short copy
// leaves the buffers attached so the new blocks are not lost track of.
void nobh_write_paths(ktest *t)
{
    struct tfs *fs = tfs_create(1024, 0);
    struct tdisk *td = fs->td;
    struct address_space *mapping = fs->inode->i_mapping;
    struct page *page;
    void *fsdata;
    KT_EXPECT_EQ(t, nobh_write_begin(mapping, 1024, 2048, 0, &page, &fsdata, tfs_get_block), 0);
    KT_EXPECT(t, fsdata != nullptr && !page_has_buffers(page));
    KT_EXPECT(t, fs->map[1] && fs->map[2] && !fs->map[3]);
    KT_EXPECT(t, page_is(page, 0, 1024, 0));
    page_fill(page, 1024, 2048, 'h');
    KT_EXPECT_EQ(t, nobh_write_end(nullptr, mapping, 1024, 2048, 2048, page, fsdata), 2048);
    KT_EXPECT_EQ(t, i_size_read(fs->inode), 3072);
    page = tfs_page(fs, 0);
    KT_EXPECT(t, PageDirty(page) && PageUptodate(page) && !page_has_buffers(page));
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;
    clear_page_dirty_for_io(page);
    KT_EXPECT_EQ(t, nobh_writepage(page, tfs_get_block, &wbc), 0);
    wait_on_page_writeback(page);
    KT_EXPECT(t, disk_is(td, fs->map[1] * 1024, 2048, 'h'));
    KT_EXPECT(t, disk_is(td, fs->map[0] * 1024, 1024, 0));
    put_page(page);

    // Short copy into a new page: the list is attached as the page's ring.
    KT_EXPECT_EQ(t, nobh_write_begin(mapping, PAGE_SIZE + 10, 100, 0, &page, &fsdata, tfs_get_block), 0);
    KT_EXPECT_EQ(t, nobh_write_end(nullptr, mapping, PAGE_SIZE + 10, 100, 20, page, fsdata), 0);
    page = find_lock_page(mapping, 1);
    KT_EXPECT(t, page && page_has_buffers(page));
    if (page) {
        KT_EXPECT(t, buffer_dirty(page_buffers(page)) && !buffer_new(page_buffers(page)));
        unlock_page(page);
        put_page(page);
    }
    tfs_destroy(fs);
}

// ---- Extent maps and block numbers.

void extent_maps_and_bmap(ktest *t)
{
    struct tfs *fs = tfs_create(1024, 7 * 1024);
    // Extents: blocks 0-2 at 60, hole at 3, blocks 4-5 at 80, 6 at 90 (the
    // last block of the file).
    fs->map[0] = 60;
    fs->map[1] = 61;
    fs->map[2] = 62;
    fs->map[4] = 80;
    fs->map[5] = 81;
    fs->map[6] = 90;
    struct fiemap_extent ext[8];
    memset(ext, 0xff, sizeof(ext));
    struct fiemap_extent_info info = {};
    info.fi_extents_max = 8;
    info.fi_extents_start = ext;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int ret = generic_block_fiemap(fs->inode, &info, 0, 10 * 1024, tfs_get_block);
    set_fs(old);
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT_EQ(t, info.fi_extents_mapped, 3);
    static const struct {
        u64 logical, physical, length;
        u32 flags;
    } want[] = {
        {0, 60 * 1024, 3 * 1024, FIEMAP_EXTENT_MERGED},
        {4 * 1024, 80 * 1024, 2 * 1024, FIEMAP_EXTENT_MERGED},
        {6 * 1024, 90 * 1024, 1024, FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST},
    };
    for (unsigned i = 0; i < 3 && i < info.fi_extents_mapped; i++) {
        KT_EXPECT_EQ(t, ext[i].fe_logical, want[i].logical);
        KT_EXPECT_EQ(t, ext[i].fe_physical, want[i].physical);
        KT_EXPECT_EQ(t, ext[i].fe_length, want[i].length);
        KT_EXPECT_EQ(t, ext[i].fe_flags, want[i].flags);
        KT_EXPECT_EQ(t, ext[i].fe_reserved64[0], 0);
    }

    // Counting only.
    struct fiemap_extent_info count = {};
    KT_EXPECT_EQ(t, __generic_block_fiemap(fs->inode, &count, 0, 10 * 1024, tfs_get_block), 0);
    KT_EXPECT_EQ(t, count.fi_extents_mapped, 3);
    // A range in the middle: only the extents it touches.
    struct fiemap_extent_info mid = {};
    KT_EXPECT_EQ(t, __generic_block_fiemap(fs->inode, &mid, 4 * 1024, 1024, tfs_get_block), 0);
    KT_EXPECT_EQ(t, mid.fi_extents_mapped, 1);
    // Unsupported request flags are refused and handed back.
    struct fiemap_extent_info bad = {};
    bad.fi_flags = FIEMAP_FLAG_XATTR;
    KT_EXPECT_EQ(t, __generic_block_fiemap(fs->inode, &bad, 0, 1024, tfs_get_block), -EBADR);
    KT_EXPECT_EQ(t, bad.fi_flags, FIEMAP_FLAG_XATTR);

    // Block numbers as FIBMAP answers them: the device block, 0 for a hole.
    struct address_space *mapping = fs->inode->i_mapping;
    KT_EXPECT_EQ(t, bmap(fs->inode, 1), 61);
    KT_EXPECT_EQ(t, mapping->a_ops->bmap(mapping, 6), 90);
    KT_EXPECT_EQ(t, bmap(fs->inode, 3), 0);
    KT_EXPECT(t, fs->map[3] == 0); // asking never allocates
    tfs_destroy(fs);
}

} // namespace

KTEST_SUITE(buffer, KTEST_CASE(bread_by_block_size), KTEST_CASE(getblk_limits), KTEST_CASE(read_cut_at_device_end),
            KTEST_CASE(lookup_cache_order), KTEST_CASE(ll_rw_block_skips), KTEST_CASE(io_errors),
            KTEST_CASE(associated_buffers), KTEST_CASE(shared_pages_on_all_cpus), KTEST_CASE(bdflush_warns_five_times), KTEST_CASE(read_full_page_with_holes),
            KTEST_CASE(partial_write_and_writeback), KTEST_CASE(truncate_and_invalidate), KTEST_CASE(page_buffer_states),
            KTEST_CASE(cont_write_zeroes_the_gap), KTEST_CASE(mpage_reads), KTEST_CASE(mpage_writes), KTEST_CASE(nobh_write_paths),
            KTEST_CASE(extent_maps_and_bmap));
