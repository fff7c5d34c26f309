// The test block driver beyond plain reads and writes, each on disks of
// its own: protection records through the block layer's generation and
// verification ("integrity"); range operations, synchronous page I/O,
// media and capacity changes and the SCSI commands of pass-through
// requests ("tbd_ops"); storage in a reserved physical range ("tbd_phys",
// booted with the range set aside).
#include <tovix/bio.h>
#include <tovix/blk_integrity.h>
#include <tovix/blkdev.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/io.h>
#include <tovix/kthread.h>
#include <tovix/completion.h>
#include <tovix/smp.h>
#include <tovix/ktest.h>
#include <tovix/kobject.h>
#include <tovix/pagemap.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/writeback.h>

#include "tbd/tbd.h"
#include "tbd/tbd_ktest_util.h"

namespace {

// A disk of its own with the boot's parameters but this mode and block
// size, opened for reading and writing, gone at scope end.
struct test_disk : tbdkt::disk {
    static struct tbd_params params(tbd_mode mode, unsigned int lbs, unsigned long size_mb)
    {
        struct tbd_params p = tbd_default_params();
        p.mode = mode;
        p.lbs = p.pbs = lbs;
        p.size_mb = size_mb;
        return p;
    }
    test_disk(tbd_mode mode, unsigned int lbs = 512, unsigned long size_mb = 1)
        : tbdkt::disk(params(mode, lbs, size_mb))
    {
    }
};

// A page that frees itself.
struct test_page {
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    ~test_page()
    {
        if (page)
            __free_page(page);
    }
    char *addr() const { return (char *)page_address(page); }
};

// One bio of len bytes of the page at sector; its completion result.
int bio_io(struct block_device *bdev, int rw, sector_t sector, struct page *page, unsigned int len)
{
    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, 1);
    if (!bio)
        return -ENOMEM;
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = sector;
    if (bio_add_page(bio, page, len, 0) != (int)len) {
        bio_put(bio);
        return -EINVAL;
    }
    int err = submit_bio_wait(rw, bio);
    bio_put(bio);
    return err;
}

// Bytes that tell every 512-byte block of a page apart, by seed.
void fill_pattern(char *p, size_t len, unsigned int seed)
{
    for (size_t i = 0; i < len; i++)
        p[i] = (char)((i * 7 + seed * 31 + (i >> 9) * 13) & 0xff);
}

bool storage_is(struct tbd_device *dev, u64 off, const char *expect, size_t len)
{
    char *buf = (char *)kmalloc(len, GFP_KERNEL_CTX);
    if (!buf)
        return false;
    tbd_copy_out(dev, off, buf, len);
    bool same = memcmp(buf, expect, len) == 0;
    kfree(buf);
    return same;
}

bool storage_zero(struct tbd_device *dev, u64 off, size_t len)
{
    char *zero = (char *)kzalloc(len, GFP_KERNEL_CTX);
    bool same = zero && storage_is(dev, off, zero, len);
    kfree(zero);
    return same;
}

// ---------------------------------------------------------------- integrity

// Written data carries records; the disk keeps them and hands them back;
// a record damaged on the medium fails exactly the reads that meet it.
void records_verified_on_read_in(ktest *t, tbd_mode mode)
{
    test_disk d(mode);
    test_page w, r;
    KT_EXPECT(t, d.ok() && w.page && r.page);
    if (!d.ok() || !w.page || !r.page)
        return;
    KT_EXPECT_EQ(t, tbd_integrity_register(d.dev), 0);
    struct blk_integrity *bi = d.dev->disk->integrity;
    KT_EXPECT(t, bi && blk_integrity_is_initialized(d.dev->disk));
    // The record shows under the disk in sysfs.
    KT_EXPECT(t, bi && bi->kobj.state_in_sysfs && !strcmp(kobject_name(&bi->kobj), "integrity"));

    // Sectors 16-31 written through the block layer (records generated).
    fill_pattern(w.addr(), PAGE_SIZE, 1);
    KT_EXPECT_EQ(t, bio_io(d.bdev, WRITE, 16, w.page, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, bio_io(d.bdev, WRITE, 24, w.page, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, bio_io(d.bdev, READ, 16, r.page, PAGE_SIZE), 0);
    KT_EXPECT(t, !memcmp(r.addr(), w.addr(), PAGE_SIZE));

    tbd_integrity_corrupt(d.dev, 19);
    struct {
        const char *what;
        sector_t sector;
        unsigned int len;
        int result;
    } const reads[] = {
        {"page holding the damaged record", 16, PAGE_SIZE, -EIO},
        {"the damaged sector alone", 19, 512, -EIO},
        {"the sector before it", 18, 512, 0},
        {"the sector after it", 20, 512, 0},
        {"the next page", 24, PAGE_SIZE, 0},
        {"never-written sectors", 100, PAGE_SIZE, 0},
    };
    for (const auto &c : reads) {
        int err = bio_io(d.bdev, READ, c.sector, r.page, c.len);
        if (err != c.result)
            ktest_fail(t, __FILE__, __LINE__, "%s (%s): %d, expected %d", c.what,
                       mode == tbd_mode::mq ? "mq" : "sq", err, c.result);
    }
    // Rewriting the sector gives it a good record again.
    KT_EXPECT_EQ(t, bio_io(d.bdev, WRITE, 16, w.page, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, bio_io(d.bdev, READ, 16, r.page, PAGE_SIZE), 0);
    KT_EXPECT(t, !memcmp(r.addr(), w.addr(), PAGE_SIZE));
}

void records_verified_on_read(ktest *t)
{
    records_verified_on_read_in(t, tbd_mode::sq);
    records_verified_on_read_in(t, tbd_mode::mq);
}

// Reads without verification go through a damaged record; writes made
// without records (generation off) still leave good ones behind.
void verification_switched_off(ktest *t)
{
    test_disk d(tbd_mode::sq);
    test_page w, r;
    if (!d.ok() || !w.page || !r.page || tbd_integrity_register(d.dev)) {
        KT_EXPECT(t, false);
        return;
    }
    struct blk_integrity *bi = d.dev->disk->integrity;
    fill_pattern(w.addr(), PAGE_SIZE, 2);
    bi->flags &= (unsigned short)~INTEGRITY_FLAG_WRITE;
    KT_EXPECT_EQ(t, bio_io(d.bdev, WRITE, 40, w.page, PAGE_SIZE), 0);
    bi->flags |= INTEGRITY_FLAG_WRITE;
    KT_EXPECT_EQ(t, bio_io(d.bdev, READ, 40, r.page, PAGE_SIZE), 0);
    KT_EXPECT(t, !memcmp(r.addr(), w.addr(), PAGE_SIZE));

    tbd_integrity_corrupt(d.dev, 41);
    bi->flags &= (unsigned short)~INTEGRITY_FLAG_READ;
    KT_EXPECT_EQ(t, bio_io(d.bdev, READ, 40, r.page, PAGE_SIZE), 0);
    bi->flags |= INTEGRITY_FLAG_READ;
    KT_EXPECT_EQ(t, bio_io(d.bdev, READ, 40, r.page, PAGE_SIZE), -EIO);

    // A disk of 4096-byte blocks is not offered the profile.
    test_disk big(tbd_mode::sq, 4096);
    KT_EXPECT(t, big.ok());
    if (big.ok())
        KT_EXPECT_EQ(t, tbd_integrity_register(big.dev), -EINVAL);
}

// A profile that writes each hardware sector's number as its record.
void number_records(struct blk_integrity_exchg *bix)
{
    auto *rec = (u64 *)bix->prot_buf;
    for (unsigned int i = 0; i < bix->data_size / bix->sector_size; i++)
        rec[i] = bix->sector + i;
}

// On a disk of 4096-byte sectors the records a write gets are numbered in
// those sectors from the first on, not from the bio's 512-byte address.
void records_numbered_in_hardware_sectors(ktest *t)
{
    test_disk d(tbd_mode::sq, 4096);
    test_page a, b;
    if (!d.ok() || !a.page || !b.page) {
        KT_EXPECT(t, false);
        return;
    }
    struct blk_integrity profile = {};
    profile.generate_fn = number_records;
    profile.verify_fn = [](struct blk_integrity_exchg *) { return 0; };
    profile.tuple_size = sizeof(u64);
    profile.name = "T10-numbers";
    KT_EXPECT_EQ(t, blk_integrity_register(d.dev->disk, &profile), 0);
    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, 2);
    bio->bi_bdev = d.bdev;
    bio->bi_iter.bi_sector = 24; // hardware sector 3
    bio->bi_rw = WRITE;
    KT_EXPECT_EQ(t, bio_add_page(bio, a.page, PAGE_SIZE, 0), (int)PAGE_SIZE);
    KT_EXPECT_EQ(t, bio_add_page(bio, b.page, PAGE_SIZE, 0), (int)PAGE_SIZE);
    KT_EXPECT(t, bio_integrity_enabled(bio));
    KT_EXPECT_EQ(t, bio_integrity_prep(bio), 0);
    if (bio->bi_integrity) {
        auto *rec = (const u64 *)bio->bi_integrity->bip_buf;
        KT_EXPECT_EQ(t, rec[0], 3ull);
        KT_EXPECT_EQ(t, rec[1], 4ull);
    }
    bio_put(bio);
    blk_integrity_unregister(d.dev->disk);
}

// Data the disk changes itself (discard, pass-through write) is given
// records that match, so ordinary reads of it pass verification.
void disk_made_records(ktest *t)
{
    test_disk d(tbd_mode::sq);
    test_page w, r;
    if (!d.ok() || !w.page || !r.page || tbd_integrity_register(d.dev)) {
        KT_EXPECT(t, false);
        return;
    }
    fill_pattern(w.addr(), PAGE_SIZE, 3);
    KT_EXPECT_EQ(t, bio_io(d.bdev, WRITE, 64, w.page, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, blkdev_issue_discard(d.bdev, 64, 8, GFP_KERNEL_CTX, 0), 0);
    KT_EXPECT_EQ(t, bio_io(d.bdev, READ, 64, r.page, PAGE_SIZE), 0);
    KT_EXPECT(t, storage_zero(d.dev, 64 * 512, PAGE_SIZE));

    // WRITE(10) of blocks 72-79 through a pass-through request.
    struct request *rq = blk_get_request(d.dev->q, WRITE, GFP_KERNEL_CTX);
    KT_EXPECT(t, rq != nullptr);
    if (!rq)
        return;
    blk_rq_set_block_pc(rq);
    const unsigned char cdb[10] = {0x2a, 0, 0, 0, 0, 72, 0, 0, 8, 0};
    memcpy(rq->cmd, cdb, sizeof(cdb));
    rq->cmd_len = sizeof(cdb);
    KT_EXPECT_EQ(t, blk_rq_map_kern(d.dev->q, rq, w.addr(), PAGE_SIZE, GFP_KERNEL_CTX), 0);
    KT_EXPECT_EQ(t, blk_execute_rq(d.dev->q, d.dev->disk, rq, 0), 0);
    blk_put_request(rq);
    KT_EXPECT_EQ(t, bio_io(d.bdev, READ, 72, r.page, PAGE_SIZE), 0);
    KT_EXPECT(t, !memcmp(r.addr(), w.addr(), PAGE_SIZE));
}

// Several CPUs write and read their own ranges at once, pairs of writes
// merged under a plug: every read passes verification and returns what
// was written.
struct smp_records {
    struct block_device *bdev;
    atomic_t errors;
    atomic_t running;
    struct completion all;
};

struct pair_wait {
    atomic_t left;
    atomic_t errors;
    struct completion done;
};

void pair_end_io(struct bio *bio, int err)
{
    auto *w = (pair_wait *)bio->bi_private;
    if (err)
        atomic_inc(&w->errors);
    if (atomic_sub_and_test(1, &w->left))
        complete(&w->done);
}

int smp_records_worker(void *data)
{
    auto *c = (smp_records *)data;
    static atomic_t ids;
    int id = atomic_add_return(1, &ids) % 4;
    struct page *w[2] = {alloc_page(GFP_KERNEL_CTX), alloc_page(GFP_KERNEL_CTX)};
    struct page *r[2] = {alloc_page(GFP_KERNEL_CTX), alloc_page(GFP_KERNEL_CTX)};
    for (int round = 0; round < 24 && w[0] && w[1] && r[0] && r[1]; round++) {
        sector_t sector = (sector_t)(256 + id * 128 + (round % 4) * 16);
        pair_wait pw;
        atomic_set(&pw.left, 2);
        atomic_set(&pw.errors, 0);
        init_completion(&pw.done);
        struct blk_plug plug;
        blk_start_plug(&plug);
        for (int i = 0; i < 2; i++) {
            fill_pattern((char *)page_address(w[i]), PAGE_SIZE, (unsigned)(id * 100 + round * 2 + i));
            struct bio *bio = bio_alloc(GFP_KERNEL_CTX, 1);
            bio->bi_bdev = c->bdev;
            bio->bi_iter.bi_sector = sector + (sector_t)i * 8;
            bio_add_page(bio, w[i], PAGE_SIZE, 0);
            bio->bi_end_io = pair_end_io;
            bio->bi_private = &pw;
            submit_bio(WRITE, bio);
        }
        blk_finish_plug(&plug);
        wait_for_completion(&pw.done);
        struct bio *bio = bio_alloc(GFP_KERNEL_CTX, 2);
        bio->bi_bdev = c->bdev;
        bio->bi_iter.bi_sector = sector;
        bio_add_page(bio, r[0], PAGE_SIZE, 0);
        bio_add_page(bio, r[1], PAGE_SIZE, 0);
        int err = submit_bio_wait(READ, bio);
        bio_put(bio);
        if (atomic_read(&pw.errors) || err ||
            memcmp(page_address(r[0]), page_address(w[0]), PAGE_SIZE) ||
            memcmp(page_address(r[1]), page_address(w[1]), PAGE_SIZE))
            atomic_inc(&c->errors);
    }
    struct page *const all[] = {w[0], w[1], r[0], r[1]};
    for (struct page *pg : all)
        if (pg)
            __free_page(pg);
        else
            atomic_inc(&c->errors);
    if (atomic_sub_and_test(1, &c->running))
        complete(&c->all);
    return 0;
}

void records_on_several_cpus(ktest *t)
{
    test_disk d(tbd_mode::sq);
    if (!d.ok() || tbd_integrity_register(d.dev)) {
        KT_EXPECT(t, false);
        return;
    }
    smp_records c;
    c.bdev = d.bdev;
    atomic_set(&c.errors, 0);
    atomic_set(&c.running, 4);
    init_completion(&c.all);
    for (int i = 0; i < 4; i++) {
        struct task_struct *k = kthread_create(smp_records_worker, &c, "tbd_records/%d", i);
        kthread_bind(k, (unsigned int)i % num_online_cpus());
        wake_up_process(k);
    }
    wait_for_completion(&c.all);
    KT_EXPECT_EQ(t, atomic_read(&c.errors), 0);
}

// ---------------------------------------------------------------- tbd_ops

// Discard zeroes, write-same repeats one block, zero-out zeroes; all stay
// inside their range, on both kinds of queue and both block sizes.
void range_operations(ktest *t)
{
    struct {
        tbd_mode mode;
        unsigned int lbs;
    } const disks[] = {{tbd_mode::bio, 512}, {tbd_mode::sq, 512},   {tbd_mode::mq, 512},
                       {tbd_mode::bio, 4096}, {tbd_mode::sq, 4096}, {tbd_mode::mq, 4096}};
    for (const auto &c : disks) {
        test_disk d(c.mode, c.lbs);
        test_page same;
        char *pattern = (char *)kmalloc(64 * 512, GFP_KERNEL_CTX);
        if (!d.ok() || !same.page || !pattern) {
            KT_EXPECT(t, false);
            kfree(pattern);
            return;
        }
        const char *mode = c.mode == tbd_mode::sq ? "sq" : c.mode == tbd_mode::mq ? "mq" : "bio";
        KT_EXPECT(t, blk_queue_discard(d.dev->q) && d.dev->q->limits.discard_zeroes_data);
        // Sectors 0-63 patterned; ranges are whole 4096-byte blocks.
        fill_pattern(pattern, 64 * 512, 4);
        tbd_copy_in(d.dev, 0, pattern, 64 * 512);

        int err = blkdev_issue_discard(d.bdev, 8, 16, GFP_KERNEL_CTX, 0);
        if (err || !storage_zero(d.dev, 8 * 512, 16 * 512) || !storage_is(d.dev, 0, pattern, 8 * 512) ||
            !storage_is(d.dev, 24 * 512, pattern + 24 * 512, 8 * 512))
            ktest_fail(t, __FILE__, __LINE__, "%s/%u: discard %d", mode, c.lbs, err);

        fill_pattern(same.addr(), PAGE_SIZE, 5);
        err = blkdev_issue_write_same(d.bdev, 32, 16, GFP_KERNEL_CTX, same.page);
        bool copies = !err;
        for (unsigned int b = 0; copies && b < 16 * 512 / c.lbs; b++)
            copies = storage_is(d.dev, 32 * 512 + (u64)b * c.lbs, same.addr(), c.lbs);
        if (!copies || !storage_is(d.dev, 48 * 512, pattern + 48 * 512, 16 * 512))
            ktest_fail(t, __FILE__, __LINE__, "%s/%u: write-same %d", mode, c.lbs, err);

        err = blkdev_issue_zeroout(d.bdev, 40, 8, GFP_KERNEL_CTX);
        if (err || !storage_zero(d.dev, 40 * 512, 8 * 512) || !storage_is(d.dev, 48 * 512, pattern + 48 * 512, 512))
            ktest_fail(t, __FILE__, __LINE__, "%s/%u: zero-out %d", mode, c.lbs, err);

        // Past the end of the disk nothing is touched.
        sector_t end = get_capacity(d.dev->disk);
        KT_EXPECT_EQ(t, blkdev_issue_discard(d.bdev, end - 8, 16, GFP_KERNEL_CTX, 0), -EIO);
        kfree(pattern);
    }
}

// rw_page moves one page synchronously when offered, and refuses (so that
// callers fall back to bios) when it is not or when records must be kept.
void page_io(ktest *t)
{
    test_disk d(tbd_mode::bio);
    test_page p;
    if (!d.ok() || !p.page) {
        KT_EXPECT(t, false);
        return;
    }
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    lock_page(p.page);
    KT_EXPECT_EQ(t, bdev_read_page(d.bdev, 8, p.page), -EOPNOTSUPP);
    KT_EXPECT(t, PageLocked(p.page));
    // A refused write leaves the page as it found it, but for the
    // write-back it set: still locked and still marked for reclaim, so
    // that the end of the bio the caller falls back to rotates it.
    SetPageReclaim(p.page);
    KT_EXPECT_EQ(t, bdev_write_page(d.bdev, 8, p.page, &wbc), -EOPNOTSUPP);
    KT_EXPECT(t, PageLocked(p.page) && !PageWriteback(p.page) && PageReclaim(p.page));
    ClearPageReclaim(p.page);

    tbd_set_rw_page(d.dev, true);
    fill_pattern(p.addr(), PAGE_SIZE, 6);
    KT_EXPECT_EQ(t, bdev_write_page(d.bdev, 8, p.page, &wbc), 0);
    KT_EXPECT(t, !PageLocked(p.page) && !PageWriteback(p.page));
    KT_EXPECT(t, storage_is(d.dev, 8 * 512, p.addr(), PAGE_SIZE));

    char *expect = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    if (expect) {
        memcpy(expect, p.addr(), PAGE_SIZE);
        memset(p.addr(), 0, PAGE_SIZE);
        lock_page(p.page);
        ClearPageUptodate(p.page);
        KT_EXPECT_EQ(t, bdev_read_page(d.bdev, 8, p.page), 0);
        KT_EXPECT(t, !PageLocked(p.page) && PageUptodate(p.page));
        KT_EXPECT(t, !memcmp(p.addr(), expect, PAGE_SIZE));
        kfree(expect);
    }
    KT_EXPECT_EQ(t, atomic_read(&d.dev->rw_pages), 2);
    // The last page of the disk still fits; one sector further does not.
    sector_t end = get_capacity(d.dev->disk);
    lock_page(p.page);
    KT_EXPECT_EQ(t, bdev_read_page(d.bdev, end - 7, p.page), -EIO);
    KT_EXPECT_EQ(t, bdev_read_page(d.bdev, end - 8, p.page), 0);
    tbd_set_rw_page(d.dev, false);
}

// A new medium is reported once, then cleared; check_disk_change sees it.
// A capacity change takes effect at revalidation, for the disk and its
// device file, and I/O past the new end fails.
void media_and_capacity(ktest *t)
{
    test_disk d(tbd_mode::sq);
    test_page p;
    if (!d.ok() || !p.page) {
        KT_EXPECT(t, false);
        return;
    }
    struct gendisk *disk = d.dev->disk;
    KT_EXPECT_EQ(t, disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE), 0u);
    tbd_change_media(d.dev);
    KT_EXPECT_EQ(t, disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE), (unsigned)DISK_EVENT_MEDIA_CHANGE);
    KT_EXPECT_EQ(t, disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE), 0u);
    tbd_change_media(d.dev);
    KT_EXPECT_EQ(t, check_disk_change(d.bdev), 1);
    KT_EXPECT_EQ(t, check_disk_change(d.bdev), 0);

    const sector_t full = get_capacity(disk);
    KT_EXPECT_EQ(t, tbd_change_capacity(d.dev, full + 8), -EINVAL);
    KT_EXPECT_EQ(t, tbd_change_capacity(d.dev, 0), -EINVAL);
    KT_EXPECT_EQ(t, tbd_change_capacity(d.dev, full / 2), 0);
    KT_EXPECT_EQ(t, get_capacity(disk), full); // not before revalidation
    KT_EXPECT_EQ(t, revalidate_disk(disk), 0);
    KT_EXPECT_EQ(t, get_capacity(disk), full / 2);
    KT_EXPECT_EQ(t, i_size_read(d.bdev->bd_inode), (loff_t)(full / 2) << 9);
    KT_EXPECT_EQ(t, bio_io(d.bdev, READ, full / 2, p.page, PAGE_SIZE), -EIO);
    KT_EXPECT_EQ(t, bio_io(d.bdev, READ, full / 2 - 8, p.page, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, tbd_change_capacity(d.dev, full), 0);
    KT_EXPECT_EQ(t, revalidate_disk(disk), 0);
    KT_EXPECT_EQ(t, get_capacity(disk), full);
    KT_EXPECT_EQ(t, bio_io(d.bdev, READ, full / 2, p.page, PAGE_SIZE), 0);
}

// A pass-through command on the request queue: status, sense, data and
// residual count as the command set gives them.
struct scsi_result {
    int call;          // blk_execute_rq
    int status;        // the request's error word
    unsigned int resid;
    unsigned char sense[18];
    unsigned int sense_len;
};

scsi_result run_cdb(struct tbd_device *dev, const unsigned char *cdb, unsigned int cdb_len, int rw, void *buf,
                    unsigned int len)
{
    scsi_result res = {};
    struct request *rq = blk_get_request(dev->q, rw, GFP_KERNEL_CTX);
    if (!rq) {
        res.call = -ENOMEM;
        return res;
    }
    blk_rq_set_block_pc(rq);
    memcpy(rq->cmd, cdb, cdb_len);
    rq->cmd_len = (unsigned short)cdb_len;
    unsigned char sense[96] = {};
    rq->sense = sense;
    rq->sense_len = 0;
    if (len && (res.call = blk_rq_map_kern(dev->q, rq, buf, len, GFP_KERNEL_CTX)) != 0) {
        blk_put_request(rq);
        return res;
    }
    res.call = blk_execute_rq(dev->q, dev->disk, rq, 0);
    res.status = rq->errors;
    res.resid = rq->resid_len;
    res.sense_len = rq->sense_len;
    memcpy(res.sense, sense, sizeof(res.sense));
    blk_put_request(rq);
    return res;
}

void scsi_commands_in(ktest *t, tbd_mode mode)
{
    test_disk d(mode);
    char *buf = (char *)kzalloc(2 * PAGE_SIZE, GFP_KERNEL_CTX);
    char *pattern = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    if (!d.ok() || !buf || !pattern) {
        KT_EXPECT(t, false);
        kfree(buf);
        kfree(pattern);
        return;
    }
    fill_pattern(pattern, PAGE_SIZE, 7);
    tbd_copy_in(d.dev, 16 * 512, pattern, PAGE_SIZE);
    const u32 last_lba = (u32)(get_capacity(d.dev->disk) - 1);
    enum check { NONE, INQUIRY_DATA, CAPACITY_DATA, READ_DATA, WROTE_DATA };
    struct {
        const char *what;
        unsigned char cdb[10];
        unsigned int cdb_len;
        int rw;
        unsigned int len;
        int status;          // 0 or CHECK CONDITION (2)
        unsigned char asc;   // additional sense code with ILLEGAL REQUEST
        unsigned int resid;
        check data;
    } const cases[] = {
        {"TEST UNIT READY", {0x00}, 6, READ, 0, 0, 0, 0, NONE},
        {"INQUIRY", {0x12, 0, 0, 0, 96, 0}, 6, READ, 96, 0, 0, 96 - 36, INQUIRY_DATA},
        {"INQUIRY, short allocation", {0x12, 0, 0, 0, 8, 0}, 6, READ, 8, 0, 0, 0, NONE},
        {"INQUIRY of a VPD page", {0x12, 1, 0x80, 0, 96, 0}, 6, READ, 96, 2, 0x24, 96, NONE},
        {"READ CAPACITY(10)", {0x25}, 10, READ, 8, 0, 0, 0, CAPACITY_DATA},
        {"READ(10) of blocks 16-23", {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0}, 10, READ, 8192, 0, 0, 4096, READ_DATA},
        {"WRITE(10) of blocks 32-39", {0x2a, 0, 0, 0, 0, 32, 0, 0, 8, 0}, 10, WRITE, 4096, 0, 0, 0, WROTE_DATA},
        {"READ(10) past the end", {0x28, 0, (unsigned char)(last_lba >> 24), (unsigned char)(last_lba >> 16),
                                   (unsigned char)(last_lba >> 8), (unsigned char)last_lba, 0, 0, 2, 0},
         10, READ, 1024, 2, 0x21, 1024, NONE},
        {"READ(10) into a short buffer", {0x28, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 10, READ, 4096, 2, 0x24, 4096, NONE},
        {"SYNCHRONIZE CACHE(10)", {0x35}, 10, WRITE, 0, 0, 0, 0, NONE},
        {"MODE SENSE(6), not in the set", {0x1a, 0, 0x3f, 0, 64, 0}, 6, READ, 64, 2, 0x20, 64, NONE},
        {"REPORT LUNS, not in the set", {0xa0}, 10, READ, 0, 2, 0x20, 0, NONE},
    };
    for (const auto &c : cases) {
        memset(buf, 0, 2 * PAGE_SIZE);
        if (c.data == WROTE_DATA)
            memcpy(buf, pattern, PAGE_SIZE);
        scsi_result r = run_cdb(d.dev, c.cdb, c.cdb_len, c.rw, buf, c.len);
        bool ok = r.status == c.status && r.resid == c.resid && r.call == (c.status ? -EIO : 0);
        if (c.status)
            ok = ok && r.sense_len == 18 && r.sense[0] == 0x70 && (r.sense[2] & 0xf) == 0x05 && r.sense[7] == 10 &&
                 r.sense[12] == c.asc && r.sense[13] == 0;
        else
            ok = ok && r.sense_len == 0;
        switch (c.data) {
        case NONE:
            break;
        case INQUIRY_DATA:
            ok = ok && buf[0] == 0 && buf[4] == 31 && !memcmp(buf + 8, "TOVIX   ", 8) && !memcmp(buf + 16, "tbd", 3);
            break;
        case CAPACITY_DATA: {
            auto *u = (unsigned char *)buf;
            u32 lba = (u32)u[0] << 24 | (u32)u[1] << 16 | (u32)u[2] << 8 | u[3];
            u32 size = (u32)u[4] << 24 | (u32)u[5] << 16 | (u32)u[6] << 8 | u[7];
            ok = ok && lba == last_lba && size == 512;
            break;
        }
        case READ_DATA:
            ok = ok && !memcmp(buf, pattern, PAGE_SIZE);
            break;
        case WROTE_DATA:
            ok = ok && storage_is(d.dev, 32 * 512, pattern, PAGE_SIZE);
            break;
        }
        if (!ok)
            ktest_fail(t, __FILE__, __LINE__, "%s (%s): call %d status %#x resid %u sense %u/%#x/%#x", c.what,
                       mode == tbd_mode::mq ? "mq" : "sq", r.call, r.status, r.resid, r.sense_len, r.sense[2],
                       r.sense[12]);
    }
    KT_EXPECT_EQ(t, atomic_read(&d.dev->scsi_commands), (int)(sizeof(cases) / sizeof(cases[0])));
    kfree(buf);
    kfree(pattern);
}

void scsi_commands(ktest *t)
{
    scsi_commands_in(t, tbd_mode::sq);
    scsi_commands_in(t, tbd_mode::mq);
}

// SYNCHRONIZE CACHE makes the writes a volatile cache holds durable.
void synchronize_cache(ktest *t)
{
    struct tbd_params p = tbd_default_params();
    p.mode = tbd_mode::sq;
    p.size_mb = 1;
    p.wcache = true;
    struct tbd_device *dev = tbd_create(&p);
    test_page w;
    KT_EXPECT(t, dev && w.page);
    if (!dev || !w.page) {
        if (dev)
            tbd_destroy(dev);
        return;
    }
    struct block_device *bdev = blkdev_get_by_dev(disk_devt(dev->disk), FM_READ | FM_WRITE, nullptr);
    KT_EXPECT(t, !IS_ERR(bdev));
    if (!IS_ERR(bdev)) {
        fill_pattern(w.addr(), PAGE_SIZE, 9);
        KT_EXPECT_EQ(t, bio_io(bdev, WRITE, 8, w.page, PAGE_SIZE), 0);
        KT_EXPECT(t, tbd_cache_dirty(dev) > 0);
        const unsigned char cdb[10] = {0x35};
        scsi_result r = run_cdb(dev, cdb, sizeof(cdb), WRITE, nullptr, 0);
        KT_EXPECT(t, r.call == 0 && r.status == 0);
        KT_EXPECT_EQ(t, tbd_cache_dirty(dev), 0ul);
        // What was flushed survives a power cut.
        tbd_power_cut(dev);
        KT_EXPECT(t, storage_is(dev, 8 * 512, w.addr(), PAGE_SIZE));
        blkdev_put(bdev, FM_READ | FM_WRITE);
    }
    tbd_destroy(dev);
}

// Request-based disks get a bsg device named after the disk; bio-based
// ones cannot take pass-through requests and get none.
void bsg_devices(ktest *t)
{
    test_disk sq(tbd_mode::sq), mq(tbd_mode::mq), bio(tbd_mode::bio);
    KT_EXPECT(t, sq.ok() && mq.ok() && bio.ok());
    if (!sq.ok() || !mq.ok() || !bio.ok())
        return;
    const test_disk *const request_based[] = {&sq, &mq};
    for (const test_disk *d : request_based) {
        struct device *dev = d->dev->q->bsg_dev;
        KT_EXPECT(t, dev != nullptr);
        if (dev)
            KT_EXPECT_STREQ(t, dev_name(dev), d->dev->disk->disk_name);
    }
    KT_EXPECT(t, bio.dev->q->bsg_dev == nullptr);
}

// ---------------------------------------------------------------- tbd_phys

// Disk 0 lives in the range the boot set aside: its size is the range's,
// and its data is at those physical addresses.
void physical_storage(ktest *t)
{
    constexpr u64 START = 0x3000000, SIZE = 16 << 20;
    struct tbd_device *dev = tbd_get(0);
    KT_EXPECT(t, dev && dev->phys_base);
    if (!dev || !dev->phys_base)
        return;
    KT_EXPECT_EQ(t, (u64)get_capacity(dev->disk), SIZE >> 9);
    struct block_device *bdev = blkdev_get_by_dev(disk_devt(dev->disk), FM_READ | FM_WRITE, nullptr);
    test_page w, r;
    KT_EXPECT(t, !IS_ERR(bdev) && w.page && r.page);
    if (IS_ERR(bdev) || !w.page || !r.page)
        return;
    fill_pattern(w.addr(), PAGE_SIZE, 8);
    const sector_t sectors[] = {0, (SIZE >> 9) - 8};
    for (sector_t s : sectors) {
        KT_EXPECT_EQ(t, bio_io(bdev, WRITE, s, w.page, PAGE_SIZE), 0);
        KT_EXPECT_EQ(t, bio_io(bdev, READ, s, r.page, PAGE_SIZE), 0);
        KT_EXPECT(t, !memcmp(r.addr(), w.addr(), PAGE_SIZE));
        // Seen through a mapping of its own.
        void *seen = (void *)ioremap_cache((resource_size_t)(START + ((u64)s << 9)), PAGE_SIZE);
        KT_EXPECT(t, seen != nullptr);
        if (seen) {
            KT_EXPECT(t, !memcmp(seen, w.addr(), PAGE_SIZE));
            iounmap(seen);
        }
    }
    KT_EXPECT_EQ(t, bio_io(bdev, READ, SIZE >> 9, r.page, PAGE_SIZE), -EIO);
    blkdev_put(bdev, FM_READ | FM_WRITE);
}

} // namespace

KTEST_SUITE(integrity, KTEST_CASE(records_verified_on_read), KTEST_CASE(verification_switched_off),
            KTEST_CASE(disk_made_records), KTEST_CASE(records_on_several_cpus),
            KTEST_CASE(records_numbered_in_hardware_sectors));
KTEST_SUITE(tbd_ops, KTEST_CASE(range_operations), KTEST_CASE(page_io), KTEST_CASE(media_and_capacity),
            KTEST_CASE(scsi_commands), KTEST_CASE(synchronize_cache), KTEST_CASE(bsg_devices));
KTEST_SUITE(tbd_phys, KTEST_CASE(physical_storage));
