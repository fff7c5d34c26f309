// Flush and FUA sequencing on the test block driver, request queues of
// both kinds: what the device is sent (its operation log) and what
// survives a power cut of its volatile write cache.
#include <tovix/bio.h>
#include <tovix/blk-mq.h>
#include <tovix/blkdev.h>
#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "../fs/fs_fixture.h"
#include "tbd/tbd.h"

namespace {

constexpr tbd_mode kModes[] = {tbd_mode::sq, tbd_mode::mq};
constexpr int kFlushErrors[] = {0, -EIO};
constexpr bool kFua[] = {true, false};
const char *mode_name(tbd_mode m) { return m == tbd_mode::sq ? "sq" : "mq"; }

struct disk {
    struct tbd_device *dev = nullptr;
    struct block_device *bdev = nullptr;
    disk(tbd_mode mode, bool wcache, bool fua, unsigned int depth = 0)
    {
        struct tbd_params p = tbd_default_params();
        p.size_mb = 1;
        p.mode = mode;
        p.wcache = wcache;
        p.fua = fua;
        p.completion = tbd_completion::inline_done;
        p.slow_us = 0;
        if (depth)
            p.queue_depth = depth;
        dev = tbd_create(&p);
        if (!dev)
            return;
        bdev = blkdev_get_by_dev(disk_devt(dev->disk), FM_READ | FM_WRITE, nullptr);
        if (IS_ERR(bdev))
            bdev = nullptr;
    }
    ~disk()
    {
        if (bdev)
            blkdev_put(bdev, FM_READ | FM_WRITE);
        if (dev)
            tbd_destroy(dev);
    }
    bool ok() const { return dev && bdev; }
};

struct bio_wait {
    struct completion done;
    int err;
    int calls;
};

void wait_end_io(struct bio *bio, int err)
{
    auto *w = (struct bio_wait *)bio->bi_private;
    w->err = err;
    __atomic_fetch_add(&w->calls, 1, __ATOMIC_SEQ_CST);
    complete(&w->done);
}

// A bio of one page filled with fill (none for an empty flush).
struct bio *make_bio(struct block_device *bdev, sector_t sector, int fill, struct bio_wait *w)
{
    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, 1);
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = sector;
    bio->bi_end_io = wait_end_io;
    bio->bi_private = w;
    init_completion(&w->done);
    w->err = 1;
    w->calls = 0;
    if (fill >= 0) {
        struct page *pg = alloc_page(GFP_KERNEL_CTX);
        memset(page_address(pg), fill, PAGE_SIZE);
        bio_add_page(bio, pg, PAGE_SIZE, 0);
    }
    return bio;
}

void free_bio(struct bio *bio)
{
    if (bio->bi_vcnt)
        __free_page(bio->bi_io_vec[0].bv_page);
    bio_put(bio);
}

// Generous: a slow emulator must not fail a test.
constexpr unsigned long kWait = 30 * 250;

bool wait_done(struct bio_wait *w) { return wait_for_completion_timeout(&w->done, kWait) != 0; }

// The log in short: "F" a flush, "W" a write, "W+" a FUA write, "R" a read.
void log_text(struct tbd_device *dev, char *out, size_t size)
{
    static struct tbd_log_entry log[64];
    int n = tbd_log_get(dev, log, 64);
    size_t len = 0;
    out[0] = 0;
    for (int i = 0; i < n && len + 4 < size; i++) {
        const char *op = log[i].op == TBD_OP_FLUSH ? "F" : log[i].op == TBD_OP_WRITE ? "W" : "R";
        len += (size_t)snprintf(out + len, size - len, "%s%s%s", len ? " " : "", op,
                                log[i].op == TBD_OP_WRITE && (log[i].flags & REQ_FUA) ? "+" : "");
    }
}

bool wait_held(struct tbd_device *dev, int n)
{
    for (unsigned long i = 0; i < kWait / 2 && tbd_held_count(dev) < n; i++)
        msleep(4);
    return tbd_held_count(dev) == n;
}

// ---- What the device is sent, and what a power cut leaves.

struct seq_case {
    bool wcache, fua;
    u64 flags;         // on top of WRITE
    bool data;         // a page of data (else an empty flush)
    const char *sent;  // the operation log
    bool durable;      // the data survives a power cut
};

const seq_case kSequences[] = {
    // No volatile cache: nothing to flush, FUA means nothing.
    {false, false, 0, true, "W", true},
    {false, false, REQ_FLUSH | REQ_FUA, true, "W", true},
    {false, false, REQ_FLUSH, false, "", true},
    // A cache and native FUA.
    {true, true, 0, true, "W", false},
    {true, true, REQ_FUA, true, "W+", true},
    {true, true, REQ_FLUSH, true, "F W", false},
    {true, true, REQ_FLUSH | REQ_FUA, true, "F W+", true},
    {true, true, REQ_FLUSH, false, "F", true},
    // A cache without FUA: a flush after the data stands in for it.
    {true, false, 0, true, "W", false},
    {true, false, REQ_FUA, true, "W F", true},
    {true, false, REQ_FLUSH, true, "F W", false},
    {true, false, REQ_FLUSH | REQ_FUA, true, "F W F", true},
    {true, false, REQ_FLUSH, false, "F", true},
};

constexpr tbd_completion kCompletions[] = {tbd_completion::inline_done, tbd_completion::softirq,
                                           tbd_completion::timer};

void sequences(ktest *t)
{
    char text[64];
    char *back = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    for (tbd_mode mode : kModes)
        for (int cache = 0; cache < 3; cache++) {
            bool wcache = cache > 0, fua = cache == 1;
            disk d(mode, wcache, fua);
            KT_EXPECT(t, d.ok());
            if (!d.ok())
                continue;
            int row = 0;
            for (const seq_case &c : kSequences) {
                if (c.wcache != wcache || c.fua != fua)
                    continue;
                for (tbd_completion how : kCompletions) {
                    row++;
                    tbd_set_completion(d.dev, how, how == tbd_completion::timer ? 2000 : 0);
                    sector_t sector = (sector_t)row * 8;
                    int fill = c.data ? 0x10 + row : -1;
                    // The page starts durable with other contents.
                    memset(back, 0xee, PAGE_SIZE);
                    tbd_copy_in(d.dev, (u64)sector << 9, back, PAGE_SIZE);
                    tbd_log_clear(d.dev);
                    struct bio_wait w;
                    struct bio *bio = make_bio(d.bdev, sector, fill, &w);
                    submit_bio((int)(WRITE_SYNC | c.flags), bio);
                    bool done = wait_done(&w);
                    KT_EXPECT(t, done);
                    if (!done)
                        return; // the bio is still in flight: leave it be
                    KT_EXPECT_EQ(t, w.err, 0);
                    KT_EXPECT_EQ(t, w.calls, 1);
                    free_bio(bio);
                    log_text(d.dev, text, sizeof(text));
                    if (strcmp(text, c.sent))
                        ktest_fail(t, __FILE__, __LINE__, "%s cache %d fua %d flags %llx completion %d: sent \"%s\", want \"%s\"",
                                   mode_name(mode), wcache, fua, (unsigned long long)c.flags, (int)how, text, c.sent);
                    if (!c.data)
                        continue;
                    tbd_power_cut(d.dev);
                    tbd_copy_out(d.dev, (u64)sector << 9, back, PAGE_SIZE);
                    int want = c.durable ? fill : 0xee;
                    if ((unsigned char)back[0] != want || (unsigned char)back[PAGE_SIZE - 1] != want)
                        ktest_fail(t, __FILE__, __LINE__, "%s cache %d fua %d flags %llx: after a power cut %02x, want %02x",
                                   mode_name(mode), wcache, fua, (unsigned long long)c.flags, (unsigned char)back[0], want);
                }
            }
        }
    kfree(back);
}

// ---- One flush serves every request that waits for it; its error
// reaches all of them.

void shared_flush(ktest *t)
{
    for (tbd_mode mode : kModes)
        for (int err : kFlushErrors) {
            // Tags for all four requests: the flush itself borrows one.
            disk d(mode, true, true, 8);
            KT_EXPECT(t, d.ok());
            if (!d.ok())
                continue;
            tbd_set_completion(d.dev, tbd_completion::hold, 0);
            tbd_log_clear(d.dev);
            struct bio_wait first;
            struct bio *a = make_bio(d.bdev, 0, -1, &first);
            submit_bio((int)(WRITE_SYNC | REQ_FLUSH), a);
            KT_EXPECT(t, wait_held(d.dev, 1));
            // Three more arrive while that flush is at the device: they
            // wait for the next one.
            struct bio_wait w[3];
            struct bio *b[3];
            for (int i = 0; i < 3; i++) {
                b[i] = make_bio(d.bdev, 0, -1, &w[i]);
                submit_bio((int)(WRITE_SYNC | REQ_FLUSH), b[i]);
            }
            KT_EXPECT_EQ(t, tbd_held_count(d.dev), 1);
            KT_EXPECT(t, tbd_release_one(d.dev, 0, 0));
            KT_EXPECT(t, wait_done(&first));
            KT_EXPECT_EQ(t, first.err, 0);
            KT_EXPECT(t, wait_held(d.dev, 1));
            for (int i = 0; i < 3; i++)
                KT_EXPECT_EQ(t, w[i].calls, 0);
            KT_EXPECT(t, tbd_release_one(d.dev, err, 0));
            for (int i = 0; i < 3; i++) {
                bool done = wait_done(&w[i]);
                KT_EXPECT(t, done);
                if (!done)
                    return;
                KT_EXPECT_EQ(t, w[i].err, err);
                KT_EXPECT_EQ(t, w[i].calls, 1);
                free_bio(b[i]);
            }
            free_bio(a);
            char text[64];
            log_text(d.dev, text, sizeof(text));
            KT_EXPECT_STREQ(t, text, "F F");
            KT_EXPECT_EQ(t, tbd_held_count(d.dev), 0);
        }
}

// ---- A write whose data step fails ends without its post-flush.

void failed_data_step(ktest *t)
{
    for (tbd_mode mode : kModes) {
        disk d(mode, true, false);
        KT_EXPECT(t, d.ok());
        if (!d.ok())
            continue;
        struct tbd_fault f;
        KT_EXPECT_EQ(t, tbd_fault_parse("16-16:w:1", &f), 0);
        KT_EXPECT_EQ(t, tbd_fault_add(d.dev, &f), 0);
        tbd_log_clear(d.dev);
        struct bio_wait w;
        struct bio *bio = make_bio(d.bdev, 16, 0x42, &w);
        submit_bio((int)(WRITE_SYNC | REQ_FLUSH | REQ_FUA), bio);
        KT_EXPECT(t, wait_done(&w));
        KT_EXPECT_EQ(t, w.err, -EIO);
        KT_EXPECT_EQ(t, w.calls, 1);
        free_bio(bio);
        char text[64];
        log_text(d.dev, text, sizeof(text));
        KT_EXPECT_STREQ(t, text, "F W");
    }
}

// ---- Data that fsync reported written survives a power cut; data only
// written back does not.

void power_cut_after_fsync(ktest *t)
{
    for (tbd_mode mode : kModes)
        for (bool fua : kFua) {
            disk d(mode, true, fua);
            struct fs_fixture f;
            KT_EXPECT(t, d.ok());
            if (!d.ok() || fsfix_mount_ramfs(t, &f))
                continue;
            struct dentry *node = fsfix_mknod(f.root, "cached", S_IFBLK | 0600, disk_devt(d.dev->disk));
            struct file *file = IS_ERR_OR_NULL(node) ? (struct file *)ERR_PTR(-ENOENT) : fsfix_open(&f, node, O_RDWR);
            KT_EXPECT(t, !IS_ERR(file));
            if (IS_ERR(file)) {
                if (!IS_ERR_OR_NULL(node))
                    dput(node);
                fsfix_unmount(&f);
                continue;
            }
            char *buf = (char *)kmalloc(8192, GFP_KERNEL_CTX);
            char *back = (char *)kmalloc(8192, GFP_KERNEL_CTX);
            memset(buf, 0x61, 8192);
            loff_t pos = 4096;
            KT_EXPECT_EQ(t, fsfix_write(file, buf, 8192, &pos), 8192);
            KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
            // Written to the device but never flushed.
            memset(buf, 0x62, 8192);
            pos = 65536;
            KT_EXPECT_EQ(t, fsfix_write(file, buf, 8192, &pos), 8192);
            KT_EXPECT_EQ(t, filemap_write_and_wait(file->f_mapping), 0);
            tbd_copy_out(d.dev, 65536, back, 8192);
            KT_EXPECT_EQ(t, (unsigned char)back[0], 0x62);
            tbd_power_cut(d.dev);
            invalidate_bdev(I_BDEV(file->f_mapping->host));
            pos = 4096;
            KT_EXPECT_EQ(t, fsfix_read(file, back, 8192, &pos), 8192);
            memset(buf, 0x61, 8192);
            KT_EXPECT(t, memcmp(back, buf, 8192) == 0);
            pos = 65536;
            KT_EXPECT_EQ(t, fsfix_read(file, back, 8192, &pos), 8192);
            KT_EXPECT(t, back[0] == 0 && back[8191] == 0);
            kfree(buf);
            kfree(back);
            fsfix_close(file);
            dput(node);
            fsfix_unmount(&f);
        }
}

} // namespace

KTEST_SUITE(flush, KTEST_CASE(sequences), KTEST_CASE(shared_flush), KTEST_CASE(failed_data_step),
            KTEST_CASE(power_cut_after_fsync));
