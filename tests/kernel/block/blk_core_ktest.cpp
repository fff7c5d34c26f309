// The block core against two RAM disks: a make-request disk of the test
// block driver, which serves bios directly, and the suite's own request_fn
// queue, whose driver either serves requests at once or holds them for the
// test to complete, and counts its calls.
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/completion.h>
#include <tovix/delay.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/highmem.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mempool.h>
#include <tovix/percpu-alloc.h>
#include <tovix/scatterlist.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

#include "tbd/tbd.h"

namespace {

// Both kinds hold 1 MiB, the driver's smallest disk.
constexpr unsigned int RD_SECTORS = 2048;
constexpr unsigned int RD_BYTES = RD_SECTORS * 512;

enum class rd_mode { serve, hold };

// request_fn calls on every RAM disk, so that a freed disk can still be asked.
int total_request_fn_calls;

struct ramdisk {
    struct gendisk *disk;
    struct block_device *bdev;
    struct request_queue *q;
    // A make-request disk: the driver's disk and its own make-request
    // function, which tests that wrap the queue's call in the end.
    struct tbd_device *tbd;
    make_request_fn_t *tbd_make_request;
    // A request_fn disk: never registered, its bytes in data.
    struct gendisk own_disk;
    struct block_device own_bdev;
    struct inode *inode;
    spinlock_t lock;
    char *data;
    rd_mode mode;
    int request_fn_calls;
    int requests_served;
    struct list_head held; // requests fetched and kept (hold mode)
    int nheld;
};

// Copies between a bio's segments and a request_fn disk's bytes.
void rd_transfer(struct ramdisk *rd, struct bio *bio)
{
    struct bvec_iter iter;
    struct bio_vec bv;
    sector_t sector = bio->bi_iter.bi_sector;
    bio_for_each_segment(bv, bio, iter) {
        char *p = (char *)kmap_atomic(bv.bv_page) + bv.bv_offset;
        char *d = rd->data + sector * 512;
        if (bio_data_dir(bio) == WRITE)
            memcpy(d, p, bv.bv_len);
        else
            memcpy(p, d, bv.bv_len);
        kunmap_atomic(p - bv.bv_offset);
        sector += bv.bv_len >> 9;
    }
}

void rd_request_fn(struct request_queue *q)
{
    auto *rd = (struct ramdisk *)q->queuedata;
    struct request *rq;
    rd->request_fn_calls++;
    total_request_fn_calls++;
    while ((rq = blk_fetch_request(q)) != nullptr) {
        if (rd->mode == rd_mode::hold) {
            list_add_tail(&rq->queuelist, &rd->held);
            rd->nheld++;
            continue;
        }
        struct bio *bio;
        __rq_for_each_bio(bio, rq) rd_transfer(rd, bio);
        rd->requests_served++;
        __blk_end_request_all(rq, 0);
    }
}

// The driver's make-request disk (its whole device open here), or the
// suite's request_fn disk.
struct ramdisk *rd_create(bool request_based)
{
    auto *rd = (struct ramdisk *)kzalloc(sizeof(struct ramdisk), GFP_KERNEL_CTX);
    if (!request_based) {
        struct tbd_params p = tbd_default_params();
        p.size_mb = RD_BYTES >> 20;
        p.mode = tbd_mode::bio;
        rd->tbd = tbd_create(&p);
        if (!rd->tbd) {
            kfree(rd);
            return nullptr;
        }
        rd->disk = rd->tbd->disk;
        rd->q = rd->tbd->q;
        rd->tbd_make_request = rd->q->make_request_fn;
        rd->bdev = blkdev_get_by_dev(disk_devt(rd->disk), FM_READ | FM_WRITE, nullptr);
        if (IS_ERR(rd->bdev)) {
            tbd_destroy(rd->tbd);
            kfree(rd);
            return nullptr;
        }
        return rd;
    }
    rd->data = (char *)vzalloc(RD_BYTES);
    rd->inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL_CTX);
    rd->inode->i_size = RD_BYTES;
    spin_lock_init(&rd->lock);
    INIT_LIST_HEAD(&rd->held);
    rd->q = blk_init_queue(rd_request_fn, &rd->lock);
    rd->q->queuedata = rd;
    rd->disk = &rd->own_disk;
    rd->bdev = &rd->own_bdev;
    strcpy(rd->disk->disk_name, "rdq");
    rd->disk->queue = rd->q;
    rd->disk->part0.dkstats = alloc_percpu(struct disk_stats);
    atomic_set(&rd->disk->part0.ref, 1);
    rd->disk->part0.nr_sects = RD_SECTORS;
    rd->bdev->bd_disk = rd->disk;
    rd->bdev->bd_contains = rd->bdev;
    rd->bdev->bd_part = &rd->disk->part0;
    rd->bdev->bd_inode = rd->inode;
    rd->bdev->bd_block_size = 512;
    return rd;
}

void rd_destroy(struct ramdisk *rd)
{
    if (rd->tbd) {
        // A test's wrapper may refer to state gone by now.
        rd->q->make_request_fn = rd->tbd_make_request;
        blkdev_put(rd->bdev, FM_READ | FM_WRITE);
        tbd_destroy(rd->tbd);
        kfree(rd);
        return;
    }
    blk_cleanup_queue(rd->q);
    free_percpu(rd->disk->part0.dkstats);
    vfree(rd->data);
    kfree(rd->inode);
    kfree(rd);
}

// The byte at off on either kind of disk.
char rd_byte(struct ramdisk *rd, unsigned int off)
{
    char c = 0;
    if (rd->tbd)
        tbd_copy_out(rd->tbd, off, &c, 1);
    else
        c = rd->data[off];
    return c;
}

// Bios the driver of a make-request disk was handed.
int rd_make_request_calls(struct ramdisk *rd) { return atomic_read(&rd->tbd->transfers); }

struct disk_stats rd_stats(struct ramdisk *rd)
{
    struct disk_stats sum{};
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        struct disk_stats *s = per_cpu_ptr(rd->disk->part0.dkstats, cpu);
        for (int i = 0; i < 2; i++) {
            sum.sectors[i] += s->sectors[i];
            sum.ios[i] += s->ios[i];
            sum.merges[i] += s->merges[i];
        }
    }
    return sum;
}

// ---- Bios built by the tests.
struct end_record {
    int calls;
    int error;
    int order[8];
    int norder;
};

void record_endio(struct bio *bio, int error)
{
    auto *r = (struct end_record *)bio->bi_private;
    r->calls++;
    r->error = error;
}

// A bio of n pages (each filled with a byte pattern), at sector on rd.
struct bio *page_bio(struct ramdisk *rd, sector_t sector, unsigned int npages, unsigned char fill)
{
    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, npages);
    bio->bi_bdev = rd->bdev;
    bio->bi_iter.bi_sector = sector;
    for (unsigned int i = 0; i < npages; i++) {
        struct page *pg = alloc_page(GFP_KERNEL_CTX);
        memset(page_address(pg), fill + i, PAGE_SIZE);
        bio_add_page(bio, pg, PAGE_SIZE, 0);
    }
    return bio;
}

void free_bio_pages(struct bio *bio)
{
    struct bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i) __free_page(bv->bv_page);
}

int wait_bio(int rw, struct bio *bio)
{
    int err = submit_bio_wait(rw, bio);
    free_bio_pages(bio);
    bio_put(bio);
    return err;
}

// ---- Bios and bio sets.

void bio_alloc_shapes(ktest *t)
{
    struct holder {
        u32 cookie[5];
        struct bio bio; // at the end: the set's front padding holds the rest
    };
    const unsigned int pad = offsetof(struct holder, bio);
    struct bio_set *bs = bioset_create(4, pad);
    KT_EXPECT(t, bs != nullptr);

    struct { int nr; bool ok; bool inline_vecs; bool owns; unsigned long idx; } cases[] = {
        {0, true, false, false, BIO_POOL_NONE},
        {1, true, true, false, BIO_POOL_NONE},
        {4, true, true, false, BIO_POOL_NONE},
        {5, true, false, true, 2},
        {64, true, false, true, 3},
        {256, true, false, true, 5},
        {257, false, false, false, 0},
    };
    for (auto &c : cases) {
        struct bio *bio = bio_alloc_bioset(GFP_KERNEL_CTX, c.nr, bs);
        KT_EXPECT_EQ(t, bio != nullptr, c.ok);
        if (!bio)
            continue;
        KT_EXPECT_EQ(t, bio->bi_max_vecs, c.nr);
        KT_EXPECT_EQ(t, bio->bi_pool == bs, true);
        if (c.nr == 0)
            KT_EXPECT(t, bio->bi_io_vec == nullptr);
        KT_EXPECT_EQ(t, bio->bi_io_vec == bio->bi_inline_vecs, c.inline_vecs);
        KT_EXPECT_EQ(t, bio_flagged(bio, BIO_F_OWNS_VEC), c.owns);
        KT_EXPECT_EQ(t, BIO_POOL_IDX(bio), c.idx);
        KT_EXPECT(t, bio_flagged(bio, BIO_F_UPTODATE));
        KT_EXPECT_EQ(t, atomic_read(&bio->bi_cnt), 1);
        KT_EXPECT_EQ(t, atomic_read(&bio->bi_remaining), 1);
        // The caller's record sits in front of the bio and survives it.
        struct holder *h = container_of(bio, struct holder, bio);
        for (u32 &w : h->cookie)
            w = 0x5a5a5a5a;
        if (c.nr)
            bio->bi_io_vec[c.nr - 1].bv_len = 1;
        KT_EXPECT_EQ(t, h->cookie[0], 0x5a5a5a5au);
        bio_put(bio);
    }

    // Without a set: one block with the vector inline, at most 1024.
    struct bio *big = bio_kmalloc(GFP_KERNEL_CTX, 1024);
    KT_EXPECT(t, big && big->bi_io_vec == big->bi_inline_vecs && big->bi_pool == nullptr);
    KT_EXPECT_EQ(t, BIO_POOL_IDX(big), BIO_POOL_NONE);
    if (big)
        bio_put(big);
    KT_EXPECT(t, bio_kmalloc(GFP_KERNEL_CTX, 1025) == nullptr);

    // Sets of equal object size share one cache; the last user destroys it.
    struct bio_set *bs2 = bioset_create(2, pad);
    KT_EXPECT(t, bs2 && bs2->bio_slab == bs->bio_slab);
    struct bio_set *other = bioset_create(2, pad + 64);
    KT_EXPECT(t, other && other->bio_slab != bs->bio_slab);
    bioset_free(bs);
    bioset_free(bs2);
    bioset_free(other);
    // A reset keeps the capacity, the owned vector and the reference.
    struct bio *b = bio_alloc(GFP_KERNEL_CTX, 8);
    bio_get(b);
    b->bi_iter.bi_size = 4096;
    bio_clear_flag(b, BIO_F_UPTODATE);
    bio_reset(b);
    KT_EXPECT_EQ(t, b->bi_iter.bi_size, 0);
    KT_EXPECT(t, bio_flagged(b, BIO_F_UPTODATE) && bio_flagged(b, BIO_F_OWNS_VEC));
    KT_EXPECT_EQ(t, b->bi_max_vecs, 8);
    KT_EXPECT_EQ(t, atomic_read(&b->bi_cnt), 2);
    bio_put(b);
    bio_put(b);
}

void chain_endio_parent(struct bio *bio, int error)
{
    auto *r = (struct end_record *)bio->bi_private;
    r->calls++;
    r->error = error;
}

void bio_clone_split_chain(ktest *t)
{
    struct ramdisk *rd = rd_create(false);
    struct bio *bio = page_bio(rd, 16, 4, 1); // 32 sectors over 4 entries
    struct bio_vec *vec = bio->bi_io_vec;

    struct bio *split = bio_split(bio, 8, GFP_KERNEL_CTX, fs_bio_set);
    KT_EXPECT(t, split && split->bi_io_vec == vec && bio_flagged(split, BIO_F_CLONED));
    KT_EXPECT_EQ(t, split->bi_iter.bi_sector, 16);
    KT_EXPECT_EQ(t, bio_sectors(split), 8);
    KT_EXPECT_EQ(t, bio->bi_iter.bi_sector, 24);
    KT_EXPECT_EQ(t, bio_sectors(bio), 24);
    KT_EXPECT_EQ(t, bio->bi_iter.bi_idx, 1);
    // A clone refuses every page.
    KT_EXPECT_EQ(t, bio_add_page(split, vec[0].bv_page, 512, 0), 0);
    bio_put(split);

    // Mid-entry position: a deep clone trims its first entry.
    bio_advance(bio, 1024);
    KT_EXPECT_EQ(t, bio->bi_iter.bi_bvec_done, 1024);
    struct bio *deep = bio_clone(bio, GFP_KERNEL_CTX);
    KT_EXPECT(t, deep && deep->bi_io_vec != vec);
    KT_EXPECT_EQ(t, deep->bi_vcnt, 3);
    KT_EXPECT_EQ(t, deep->bi_io_vec[0].bv_offset, 1024);
    KT_EXPECT_EQ(t, deep->bi_io_vec[0].bv_len, 3072);
    KT_EXPECT_EQ(t, deep->bi_io_vec[0].bv_page, vec[1].bv_page);
    KT_EXPECT_EQ(t, deep->bi_iter.bi_size, bio->bi_iter.bi_size);
    bio_put(deep);

    // Trimming to the whole size changes nothing; a real trim invalidates counts.
    bio_set_flag(bio, BIO_F_SEG_VALID);
    bio_trim(bio, 0, (int)bio_sectors(bio));
    KT_EXPECT(t, bio_flagged(bio, BIO_F_SEG_VALID));
    bio_trim(bio, 2, 4);
    KT_EXPECT(t, !bio_flagged(bio, BIO_F_SEG_VALID));
    KT_EXPECT_EQ(t, bio_sectors(bio), 4);
    KT_EXPECT_EQ(t, bio->bi_iter.bi_sector, 28);

    // Three children chained to a parent: one callback after everything, -EIO if any failed.
    struct end_record rec{};
    struct bio *parent = bio_alloc(GFP_KERNEL_CTX, 0);
    parent->bi_private = &rec;
    parent->bi_end_io = chain_endio_parent;
    struct bio *kids[3];
    for (auto &k : kids) {
        k = bio_alloc(GFP_KERNEL_CTX, 0);
        bio_chain(k, parent);
    }
    KT_EXPECT_EQ(t, atomic_read(&parent->bi_remaining), 4);
    bio_endio(kids[0], 0);
    bio_endio(kids[1], -EIO);
    bio_endio(parent, 0);
    KT_EXPECT_EQ(t, rec.calls, 0);
    bio_endio(kids[2], 0);
    KT_EXPECT_EQ(t, rec.calls, 1);
    KT_EXPECT_EQ(t, rec.error, -EIO);
    bio_put(parent);

    // A zero error after an earlier failure is still reported as -EIO.
    struct end_record rec2{};
    struct bio *b = bio_alloc(GFP_KERNEL_CTX, 0);
    b->bi_private = &rec2;
    b->bi_end_io = record_endio;
    bio_inc_remaining(b);
    bio_endio(b, -ENOSPC);
    bio_endio(b, 0);
    KT_EXPECT_EQ(t, rec2.calls, 1);
    KT_EXPECT_EQ(t, rec2.error, -EIO);
    bio_put(b);

    // Copy and zero fill follow each chain's own position.
    struct bio *src = page_bio(rd, 0, 2, 0x40), *dst = page_bio(rd, 0, 2, 0);
    bio_advance(src, 512);
    bio_copy_data(dst, src);
    char *d = (char *)page_address(dst->bi_io_vec[0].bv_page);
    KT_EXPECT_EQ(t, d[0], 0x40);
    KT_EXPECT_EQ(t, d[PAGE_SIZE - 512], 0x41);
    KT_EXPECT_EQ(t, ((char *)page_address(dst->bi_io_vec[1].bv_page))[PAGE_SIZE - 512], 1); // not reached
    zero_fill_bio(dst);
    KT_EXPECT_EQ(t, d[100], 0);
    free_bio_pages(src);
    free_bio_pages(dst);
    bio_put(src);
    bio_put(dst);

    free_bio_pages(bio);
    bio_put(bio);
    rd_destroy(rd);
}

// bio_add_page within the queue's limits.
void bio_add_page_limits(ktest *t)
{
    struct ramdisk *rd = rd_create(false);
    struct request_queue *q = rd->q;
    struct page *pages = alloc_pages(GFP_KERNEL_CTX, 2);

    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, 8);
    bio->bi_bdev = rd->bdev;
    KT_EXPECT_EQ(t, bio_add_page(bio, pages, 1024, 0), 1024);
    KT_EXPECT_EQ(t, bio_add_page(bio, pages, 1024, 1024), 1024); // extends the entry
    KT_EXPECT_EQ(t, bio->bi_vcnt, 1);
    KT_EXPECT_EQ(t, bio->bi_io_vec[0].bv_len, 2048);
    KT_EXPECT_EQ(t, bio_add_page(bio, pages + 2, 512, 0), 512); // a new entry
    KT_EXPECT_EQ(t, bio->bi_vcnt, 2);
    bio_put(bio);

    // max_sectors bounds the size, but one oversized page may start a bio.
    blk_queue_max_hw_sectors(q, 8);
    q->limits.max_sectors = 4;
    bio = bio_alloc(GFP_KERNEL_CTX, 8);
    bio->bi_bdev = rd->bdev;
    KT_EXPECT_EQ(t, bio_add_page(bio, pages, 4096, 0), 4096);
    KT_EXPECT_EQ(t, bio_add_page(bio, pages + 1, 512, 0), 0);
    bio_put(bio);

    // A segment limit stops a bio of separate pages.
    blk_set_default_limits(&q->limits);
    blk_queue_max_segments(q, 2);
    bio = bio_alloc(GFP_KERNEL_CTX, 8);
    bio->bi_bdev = rd->bdev;
    KT_EXPECT_EQ(t, bio_add_page(bio, pages, 512, 0), 512);
    KT_EXPECT_EQ(t, bio_add_page(bio, pages + 2, 512, 0), 512);
    KT_EXPECT_EQ(t, bio_add_page(bio, pages + 1, 512, 512), 0);
    bio_put(bio);

    // Chunk boundaries cap a bio at the end of its chunk.
    blk_set_default_limits(&q->limits);
    blk_queue_chunk_sectors(q, 8);
    bio = bio_alloc(GFP_KERNEL_CTX, 8);
    bio->bi_bdev = rd->bdev;
    bio->bi_iter.bi_sector = 6;
    KT_EXPECT_EQ(t, bio_add_page(bio, pages, 1024, 0), 1024);
    KT_EXPECT_EQ(t, bio_add_page(bio, pages, 512, 1024), 0);
    bio_put(bio);

    // No gaps: each new page must start at 0 after a page-aligned end.
    blk_set_default_limits(&q->limits);
    queue_flag_set_unlocked(QF_SG_GAPS, q);
    bio = bio_alloc(GFP_KERNEL_CTX, 8);
    bio->bi_bdev = rd->bdev;
    KT_EXPECT_EQ(t, bio_add_page(bio, pages, 512, 0), 512);
    KT_EXPECT_EQ(t, bio_add_page(bio, pages + 2, 512, 0), 0);
    bio_put(bio);

    __free_pages(pages, 2);
    rd_destroy(rd);
}

// ---- Submission through a make-request queue.

void make_request_rw_and_checks(ktest *t)
{
    struct ramdisk *rd = rd_create(false);

    KT_EXPECT_EQ(t, wait_bio(WRITE, page_bio(rd, 8, 2, 0x11)), 0);
    struct bio *rb = page_bio(rd, 8, 2, 0);
    KT_EXPECT_EQ(t, submit_bio_wait(READ, rb), 0);
    KT_EXPECT_EQ(t, ((char *)page_address(rb->bi_io_vec[1].bv_page))[7], 0x12);
    free_bio_pages(rb);
    bio_put(rb);

    // The last sector passes; one further fails with the end mark.
    KT_EXPECT_EQ(t, wait_bio(WRITE, page_bio(rd, RD_SECTORS - 8, 1, 0)), 0);
    struct bio *eod = page_bio(rd, RD_SECTORS - 7, 1, 0);
    KT_EXPECT_EQ(t, submit_bio_wait(WRITE, eod), -EIO);
    KT_EXPECT(t, bio_flagged(eod, BIO_F_EOF));
    free_bio_pages(eod);
    bio_put(eod);

    // Discard without support (the driver's own is turned off), and an
    // empty flush that never reaches the driver.
    bool discards = blk_queue_discard(rd->q);
    queue_flag_clear_unlocked(QF_DISCARD, rd->q);
    int calls = rd_make_request_calls(rd);
    struct bio *disc = bio_alloc(GFP_KERNEL_CTX, 0);
    disc->bi_bdev = rd->bdev;
    disc->bi_iter.bi_size = 4096;
    KT_EXPECT_EQ(t, submit_bio_wait((int)REQ_DISCARD | WRITE, disc), -EOPNOTSUPP);
    bio_put(disc);
    struct bio *flush = bio_alloc(GFP_KERNEL_CTX, 0);
    flush->bi_bdev = rd->bdev;
    KT_EXPECT_EQ(t, submit_bio_wait(WRITE_SYNC | (int)REQ_FLUSH, flush), 0);
    bio_put(flush);
    KT_EXPECT_EQ(t, rd_make_request_calls(rd), calls);
    if (discards)
        queue_flag_set_unlocked(QF_DISCARD, rd->q);

    // A pass-through request has no pool to come from on a bio-based queue.
    KT_EXPECT(t, blk_get_request(rd->q, READ, GFP_KERNEL_CTX) == nullptr);

    // Larger than the hardware allows.
    struct bio *big = page_bio(rd, 0, 2, 0);
    blk_queue_max_hw_sectors(rd->q, 8);
    KT_EXPECT_EQ(t, wait_bio(WRITE, big), -EIO);
    rd_destroy(rd);
}

// A partition's bio is remapped onto the whole disk before the queue sees it.
void partition_remap(ktest *t)
{
    struct ramdisk *rd = rd_create(false);
    struct hd_struct part{};
    part.start_sect = 64;
    part.nr_sects = 64;
    part.partno = 1;
    struct block_device pbdev{};
    pbdev.bd_disk = rd->disk;
    pbdev.bd_contains = rd->bdev;
    pbdev.bd_part = &part;

    struct bio *bio = page_bio(rd, 0, 1, 0x77);
    bio->bi_bdev = &pbdev;
    KT_EXPECT_EQ(t, submit_bio_wait(WRITE, bio), 0);
    KT_EXPECT(t, bio->bi_bdev == rd->bdev);
    KT_EXPECT_EQ(t, rd_byte(rd, 64 * 512), 0x77);
    free_bio_pages(bio);
    bio_put(bio);
    rd_destroy(rd);
}

// A remapping queue stacked on the RAM disk: recursion becomes iteration.
struct remap_dev {
    struct ramdisk *lower;
    struct gendisk disk;
    struct block_device bdev;
    struct request_queue *q;
    int depth_seen;   // lower calls made while the top's call was active
    bool in_top;
    int submitted_in_order;
};
remap_dev *the_remap;

void remap_lower_make_request(struct request_queue *q, struct bio *bio)
{
    if (the_remap && the_remap->in_top)
        the_remap->depth_seen++;
    the_remap->lower->tbd_make_request(q, bio);
}

void remap_make_request(struct request_queue *, struct bio *bio)
{
    remap_dev *r = the_remap;
    r->in_top = true;
    // Split in two halves: both are parked and run in order after we return.
    if (bio_sectors(bio) > 8) {
        struct bio *first = bio_split(bio, 8, GFP_NOIO_CTX, fs_bio_set);
        bio_chain(first, bio);
        first->bi_bdev = r->lower->bdev;
        generic_make_request(first);
        r->submitted_in_order = current->bio_list && current->bio_list->head == first;
    }
    bio->bi_bdev = r->lower->bdev;
    generic_make_request(bio);
    r->in_top = false;
}

void stacked_remap_iterates(ktest *t)
{
    remap_dev r{};
    r.lower = rd_create(false);
    r.lower->q->make_request_fn = remap_lower_make_request;
    r.q = blk_alloc_queue(GFP_KERNEL_CTX);
    blk_queue_make_request(r.q, remap_make_request);
    blk_set_stacking_limits(&r.q->limits);
    blk_queue_stack_limits(r.q, r.lower->q);
    KT_EXPECT_EQ(t, r.q->limits.max_hw_sectors, 255);
    r.disk.queue = r.q;
    strcpy(r.disk.disk_name, "remap");
    r.bdev.bd_disk = &r.disk;
    r.bdev.bd_contains = &r.bdev;
    the_remap = &r;

    struct bio *bio = page_bio(r.lower, 32, 2, 0x30);
    bio->bi_bdev = &r.bdev;
    int calls = rd_make_request_calls(r.lower);
    KT_EXPECT_EQ(t, submit_bio_wait(WRITE, bio), 0);
    KT_EXPECT_EQ(t, r.depth_seen, 0);
    KT_EXPECT(t, r.submitted_in_order);
    KT_EXPECT_EQ(t, rd_make_request_calls(r.lower) - calls, 2);
    KT_EXPECT_EQ(t, rd_byte(r.lower, 32 * 512), 0x30);
    KT_EXPECT_EQ(t, rd_byte(r.lower, 40 * 512), 0x31);
    KT_EXPECT(t, current->bio_list == nullptr);
    free_bio_pages(bio);
    bio_put(bio);

    the_remap = nullptr;
    blk_cleanup_queue(r.q);
    rd_destroy(r.lower);
}

// ---- The rescuer: a make-request function allocating from an exhausted set.
struct rescue_ctx {
    struct bio_set *set;
    struct bio_set *other;
    struct ramdisk *rd;
    struct task_struct *submitter;
    atomic_t rescued; // set bios ended on another task
    atomic_t ended;
    bool other_still_parked;
    struct bio *third;
};
rescue_ctx *the_rescue;

void *failing_alloc(gfp_t, void *) { return nullptr; }

void rescue_endio(struct bio *bio, int)
{
    if (current != the_rescue->submitter)
        atomic_inc(&the_rescue->rescued);
    atomic_inc(&the_rescue->ended);
    bio_put(bio);
}

void rescue_make_request(struct request_queue *q, struct bio *bio)
{
    rescue_ctx *c = the_rescue;
    if (bio->bi_pool == c->set || bio->bi_pool == c->other) {
        c->rd->tbd_make_request(q, bio);
        return;
    }
    // The top-level bio: park two set bios and one of another set, then
    // ask the exhausted set for a third.
    struct bio *mine[2];
    for (auto &m : mine) {
        m = bio_alloc_bioset(GFP_NOIO_CTX, 0, c->set);
        m->bi_bdev = c->rd->bdev;
        m->bi_end_io = rescue_endio;
        generic_make_request(m);
    }
    struct bio *o = bio_alloc_bioset(GFP_NOIO_CTX, 0, c->other);
    o->bi_bdev = c->rd->bdev;
    o->bi_end_io = rescue_endio;
    generic_make_request(o);

    c->third = bio_alloc_bioset(GFP_NOIO_CTX, 0, c->set);
    c->other_still_parked = current->bio_list && current->bio_list->head == o && current->bio_list->tail == o;
    bio_endio(bio, 0);
}

// Start-up has widened the allocation mask by the time the suites run: a
// sleeping allocation may wait for a pool's reserve.
void expect_sleeping_allowed(ktest *t) { KT_EXPECT_EQ(t, gfp_allowed_mask, GFP_BITS_MASK); }

void rescuer_moves_parked_bios(ktest *t)
{
    expect_sleeping_allowed(t);
    rescue_ctx c{};
    c.rd = rd_create(false);
    c.rd->q->make_request_fn = rescue_make_request;
    c.set = bioset_create(2, 0);
    c.other = bioset_create(2, 0);
    c.submitter = current;
    the_rescue = &c;
    // Memory "fails": only the reserve of two serves this set.
    mempool_alloc_t *saved = c.set->bio_pool->alloc;
    c.set->bio_pool->alloc = failing_alloc;

    struct bio *top = bio_alloc(GFP_KERNEL_CTX, 0);
    top->bi_bdev = c.rd->bdev;
    KT_EXPECT_EQ(t, submit_bio_wait(WRITE, top), 0);
    bio_put(top);

    KT_EXPECT(t, c.third != nullptr);
    KT_EXPECT(t, c.other_still_parked);
    // The rescuer may still be ending the second parked bio.
    for (int i = 0; i < 3000 && atomic_read(&c.ended) < 3; i++)
        msleep(10);
    KT_EXPECT_EQ(t, atomic_read(&c.ended), 3);
    KT_EXPECT_EQ(t, atomic_read(&c.rescued), 2);
    if (c.third)
        bio_put(c.third);
    c.set->bio_pool->alloc = saved;
    the_rescue = nullptr;
    bioset_free(c.set);
    bioset_free(c.other);
    rd_destroy(c.rd);
}

// ---- The request path.

struct request *held_pop(struct ramdisk *rd)
{
    if (list_empty(&rd->held))
        return nullptr;
    struct request *rq = rq_entry(rd->held.next);
    list_del_init(&rq->queuelist);
    rd->nheld--;
    return rq;
}

void plug_merges_back_and_front(ktest *t)
{
    struct ramdisk *rd = rd_create(true);
    rd->mode = rd_mode::hold;
    struct end_record recs[3]{};
    struct bio *bios[3];
    const sector_t at[3] = {8, 0, 16}; // front merge, then back merge

    struct blk_plug plug;
    blk_start_plug(&plug);
    for (int i = 0; i < 3; i++) {
        bios[i] = page_bio(rd, at[i], 1, (unsigned char)(0x10 * (i + 1)));
        bios[i]->bi_private = &recs[i];
        bios[i]->bi_end_io = record_endio;
        submit_bio(WRITE, bios[i]);
    }
    KT_EXPECT_EQ(t, rd->request_fn_calls, 0);
    blk_finish_plug(&plug);
    KT_EXPECT(t, current->plug == nullptr);

    KT_EXPECT_EQ(t, rd->nheld, 1);
    struct request *rq = held_pop(rd);
    KT_EXPECT(t, rq != nullptr);
    if (!rq)
        return;
    KT_EXPECT_EQ(t, blk_rq_pos(rq), 0);
    KT_EXPECT_EQ(t, blk_rq_bytes(rq), 3 * 4096);
    KT_EXPECT(t, rq->bio == bios[1] && rq->biotail == bios[2]);
    KT_EXPECT_EQ(t, rd_stats(rd).merges[WRITE], 2);

    // Byte by byte: the first bio ends when its last byte completes, and
    // the bios end in their order in the request.
    KT_EXPECT(t, blk_update_request(rq, 0, 4096));
    KT_EXPECT_EQ(t, recs[1].calls, 1);
    KT_EXPECT_EQ(t, blk_rq_pos(rq), 8);
    for (unsigned int done = 0; done < 4095; done++)
        blk_update_request(rq, 0, 1);
    KT_EXPECT_EQ(t, recs[0].calls, 0);
    KT_EXPECT(t, blk_update_request(rq, 0, 1));
    KT_EXPECT_EQ(t, recs[0].calls, 1);
    KT_EXPECT_EQ(t, recs[2].calls, 0);
    KT_EXPECT_EQ(t, blk_rq_bytes(rq), 4096);
    // More than remains: everything ends, nothing is left.
    KT_EXPECT(t, !blk_end_request(rq, 0, 8192));
    KT_EXPECT_EQ(t, recs[2].calls, 1);
    KT_EXPECT_EQ(t, recs[2].error, 0);

    struct disk_stats st = rd_stats(rd);
    KT_EXPECT_EQ(t, st.ios[WRITE], 1);
    KT_EXPECT_EQ(t, st.sectors[WRITE], 24);
    KT_EXPECT_EQ(t, atomic_read(&rd->disk->part0.in_flight[WRITE]), 0);
    KT_EXPECT_EQ(t, atomic_read(&rd->disk->part0.ref), 1);
    KT_EXPECT_EQ(t, rd->q->in_flight[0] + rd->q->in_flight[1], 0);
    KT_EXPECT_EQ(t, rd->q->nr_rqs[0] + rd->q->nr_rqs[1], 0);

    for (auto *b : bios) {
        free_bio_pages(b);
        bio_put(b);
    }
    rd_destroy(rd);
}

// Without a plug each bio becomes a request of its own, served in order;
// a failed request reaches every bio.
void unplugged_requests_and_errors(ktest *t)
{
    struct ramdisk *rd = rd_create(true);
    KT_EXPECT_EQ(t, wait_bio(WRITE, page_bio(rd, 0, 2, 0x21)), 0);
    KT_EXPECT_EQ(t, rd->requests_served, 1);
    KT_EXPECT_EQ(t, rd_byte(rd, 4096), 0x22);

    rd->mode = rd_mode::hold;
    struct end_record rec{};
    struct bio *bio = page_bio(rd, 0, 2, 0);
    bio->bi_private = &rec;
    bio->bi_end_io = record_endio;
    submit_bio(READ, bio);
    struct request *rq = held_pop(rd);
    KT_EXPECT(t, rq != nullptr);
    if (rq) {
        rq->cmd_flags |= REQ_QUIET;
        blk_end_request_all(rq, -EIO);
    }
    KT_EXPECT_EQ(t, rec.calls, 1);
    KT_EXPECT_EQ(t, rec.error, -EIO);
    KT_EXPECT(t, bio_flagged(bio, BIO_F_QUIET));
    free_bio_pages(bio);
    bio_put(bio);
    rd_destroy(rd);
}

void requeue_stop_start(ktest *t)
{
    struct ramdisk *rd = rd_create(true);
    struct request_queue *q = rd->q;
    rd->mode = rd_mode::hold;
    struct end_record rec{};
    struct bio *bio = page_bio(rd, 0, 1, 0x61);
    bio->bi_private = &rec;
    bio->bi_end_io = record_endio;
    submit_bio(WRITE, bio);
    struct request *rq = held_pop(rd);
    KT_EXPECT(t, rq != nullptr);
    if (!rq)
        return;
    KT_EXPECT_EQ(t, q->in_flight[BLK_RW_ASYNC], 1);

    // Requeued: back at the head of the dispatch list, no longer in flight.
    spin_lock_irq(q->queue_lock);
    blk_requeue_request(q, rq);
    KT_EXPECT_EQ(t, q->in_flight[BLK_RW_ASYNC], 0);
    KT_EXPECT(t, blk_peek_request(q) == rq);
    // A stopped queue is not run, but peeking still finds requests.
    blk_stop_queue(q);
    int calls = rd->request_fn_calls;
    __blk_run_queue(q);
    KT_EXPECT_EQ(t, rd->request_fn_calls, calls);
    KT_EXPECT(t, blk_peek_request(q) == rq);
    rd->mode = rd_mode::serve;
    blk_start_queue(q);
    spin_unlock_irq(q->queue_lock);
    KT_EXPECT_EQ(t, rd->request_fn_calls, calls + 1);
    KT_EXPECT_EQ(t, rec.calls, 1);
    KT_EXPECT_EQ(t, rd_byte(rd, 0), 0x61);
    free_bio_pages(bio);
    bio_put(bio);
    rd_destroy(rd);
}

int kill_prep(struct request_queue *, struct request *) { return BLKPREP_KILL; }

void prep_kill_and_cleanup(ktest *t)
{
    struct ramdisk *rd = rd_create(true);
    blk_queue_prep_rq(rd->q, kill_prep);
    ktest_capture_begin();
    KT_EXPECT_EQ(t, wait_bio(WRITE, page_bio(rd, 0, 1, 0)), -EIO);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, !log || !strstr(log, "end_request"));
    KT_EXPECT_EQ(t, rd->requests_served, 0);

    // Thresholds follow nr_requests.
    blk_update_nr_requests(rd->q, 4);
    KT_EXPECT_EQ(t, rd->q->nr_congestion_on, 4);
    KT_EXPECT_EQ(t, rd->q->nr_congestion_off, 3);
    blk_update_nr_requests(rd->q, 128);
    KT_EXPECT_EQ(t, rd->q->nr_congestion_on, 113);
    KT_EXPECT_EQ(t, rd->q->nr_congestion_off, 103);

    // After clean-up the queue takes no references and runs no driver.
    struct request_queue *q = rd->q;
    kobject_get(&q->kobj);
    rd_destroy(rd);
    int calls = total_request_fn_calls;
    KT_EXPECT(t, !blk_get_queue(q));
    KT_EXPECT(t, blk_queue_dead(q));
    spin_lock_irq(q->queue_lock);
    __blk_run_queue(q);
    spin_unlock_irq(q->queue_lock);
    KT_EXPECT_EQ(t, total_request_fn_calls, calls);
    blk_put_queue(q);
}

// ---- Segments under small limits, for 512, 1024 and 4096-byte blocks.
void segments_under_limits(ktest *t)
{
    struct ramdisk *rd = rd_create(true);
    struct request_queue *q = rd->q;
    struct page *pages = alloc_pages(GFP_KERNEL_CTX, 2); // 16 KiB, physically contiguous
    struct scatterlist sg[64];

    struct seg_case {
        unsigned short bs;
        unsigned int max_seg_size;
        unsigned long boundary;
        bool cluster;
        bool no_sg_merge;
        unsigned int want;
        int want_sg; // the scatter-gather list always joins what may join
    };
    const seg_case cases[] = {
        {512, 65536, 0xffffffff, true, false, 1, 1},
        {1024, 65536, 0xffffffff, true, false, 1, 1},
        {4096, 65536, 0xffffffff, true, false, 1, 1},
        {512, 4096, 0xffffffff, true, false, 4, 4},
        {1024, 8192, 0xffffffff, true, false, 2, 2},
        {4096, 65536, 0xfff, true, false, 4, 4},
        {512, 65536, 0xffffffff, false, false, 32, 32},
        {1024, 65536, 0xffffffff, false, false, 16, 16},
        {4096, 65536, 0xffffffff, true, true, 4, 1},
    };
    for (const seg_case &c : cases) {
        blk_set_default_limits(&q->limits);
        blk_queue_logical_block_size(q, c.bs);
        blk_queue_max_segment_size(q, c.max_seg_size);
        blk_queue_segment_boundary(q, c.boundary);
        q->limits.cluster = c.cluster;
        if (c.no_sg_merge)
            queue_flag_set_unlocked(QF_NO_SG_MERGE, q);
        else
            queue_flag_clear_unlocked(QF_NO_SG_MERGE, q);

        unsigned int n = 4 * PAGE_SIZE / c.bs;
        struct bio *bio = bio_kmalloc(GFP_KERNEL_CTX, n);
        bio->bi_bdev = rd->bdev;
        for (unsigned int i = 0; i < n; i++) {
            unsigned int off = i * c.bs;
            // Separate entries even within one page: a fresh add each time.
            struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt++];
            bv->bv_page = pages + off / PAGE_SIZE;
            bv->bv_offset = off % PAGE_SIZE;
            bv->bv_len = c.bs;
            bio->bi_iter.bi_size += c.bs;
        }
        blk_recount_segments(q, bio);
        KT_EXPECT_EQ(t, bio->bi_phys_segments, c.want);
        KT_EXPECT(t, bio_flagged(bio, BIO_F_SEG_VALID));

        struct request rq;
        blk_rq_init(q, &rq);
        rq.cmd_type = REQ_TYPE_FS;
        rq.bio = rq.biotail = bio;
        rq.__data_len = bio->bi_iter.bi_size;
        sg_init_table(sg, 64);
        int mapped = blk_rq_map_sg(q, &rq, sg);
        KT_EXPECT_EQ(t, mapped, c.want_sg);
        KT_EXPECT(t, sg_is_last(&sg[mapped - 1]));
        unsigned int total = 0;
        for (int i = 0; i < mapped; i++)
            total += sg[i].length;
        KT_EXPECT_EQ(t, total, 4 * PAGE_SIZE);
        bio_put(bio);
    }
    // A copy-user request of 510 bytes on a pad mask of 3 gets 2 bytes of pad.
    blk_set_default_limits(&q->limits);
    blk_queue_dma_pad(q, 3);
    struct bio *small = bio_kmalloc(GFP_KERNEL_CTX, 1);
    small->bi_bdev = rd->bdev;
    small->bi_io_vec[0] = bio_vec{pages, 510, 0};
    small->bi_vcnt = 1;
    small->bi_iter.bi_size = 510;
    struct request rq;
    blk_rq_init(q, &rq);
    rq.cmd_type = REQ_TYPE_BLOCK_PC;
    rq.cmd_flags = REQ_COPY_USER;
    rq.bio = rq.biotail = small;
    rq.__data_len = 510;
    sg_init_table(sg, 4);
    KT_EXPECT_EQ(t, blk_rq_map_sg(q, &rq, sg), 1);
    KT_EXPECT_EQ(t, sg[0].length, 512);
    KT_EXPECT_EQ(t, rq.extra_len, 2);
    bio_put(small);
    // The drain buffer needs room for one more entry.
    blk_queue_max_segments(q, 1);
    KT_EXPECT_EQ(t, blk_queue_dma_drain(q, nullptr, nullptr, 0), -EINVAL);
    KT_EXPECT_EQ(t, q->limits.max_segments, 1);

    __free_pages(pages, 2);
    rd_destroy(rd);
}

// A request at max_sectors refuses one more sector and is then left alone.
void merge_limits(ktest *t)
{
    struct ramdisk *rd = rd_create(true);
    struct request_queue *q = rd->q;
    rd->mode = rd_mode::hold;
    q->limits.max_sectors = 16;

    struct blk_plug plug;
    struct bio *bios[3];
    blk_start_plug(&plug);
    for (int i = 0; i < 3; i++) {
        bios[i] = page_bio(rd, (sector_t)i * 8, 1, 0);
        submit_bio(WRITE, bios[i]);
    }
    blk_finish_plug(&plug);
    KT_EXPECT_EQ(t, rd->nheld, 2);
    struct request *a = held_pop(rd), *b = held_pop(rd);
    KT_EXPECT(t, a && b);
    if (!a || !b)
        return;
    KT_EXPECT_EQ(t, blk_rq_sectors(a), 16);
    KT_EXPECT(t, a->cmd_flags & REQ_NOMERGE);
    KT_EXPECT_EQ(t, blk_rq_sectors(b), 8);
    // The merge checks: direction and geometry.
    struct bio *rb = page_bio(rd, 24, 1, 0);
    rb->bi_rw = WRITE;
    KT_EXPECT(t, !blk_rq_merge_ok(b, rb)); // started: handed to the driver
    // Inserted at the back of the dispatch list, it is also a soft barrier.
    KT_EXPECT(t, b->cmd_flags & REQ_SOFTBARRIER);
    b->cmd_flags &= ~(REQ_STARTED | REQ_SOFTBARRIER);
    KT_EXPECT(t, blk_rq_merge_ok(b, rb));
    rb->bi_rw = READ;
    KT_EXPECT(t, !blk_rq_merge_ok(b, rb));
    b->cmd_flags |= REQ_STARTED;
    rb->bi_rw = WRITE;
    KT_EXPECT_EQ(t, blk_try_merge(b, rb), ELV_BACK_MERGE);
    rb->bi_iter.bi_sector = 8;
    KT_EXPECT_EQ(t, blk_try_merge(b, rb), ELV_FRONT_MERGE);
    free_bio_pages(rb);
    bio_put(rb);
    blk_end_request_all(a, 0);
    blk_end_request_all(b, 0);
    for (auto *bio : bios) {
        free_bio_pages(bio);
        bio_put(bio);
    }
    rd_destroy(rd);
}

// Several CPUs submit to one request queue at once; every byte lands.
struct smp_ctx {
    struct ramdisk *rd;
    atomic_t done;
    atomic_t errors;
    struct completion all;
    int nthreads;
};

int smp_submitter(void *data)
{
    auto *c = (smp_ctx *)data;
    int me = raw_smp_processor_id();
    static atomic_t ids;
    int id = atomic_add_return(1, &ids) % 8;
    for (int round = 0; round < 16; round++) {
        sector_t sector = (sector_t)(id * 64 + (round % 8) * 8);
        struct blk_plug plug;
        blk_start_plug(&plug);
        struct bio *bio = page_bio(c->rd, sector, 1, (unsigned char)(id * 16 + round));
        if (submit_bio_wait(WRITE, bio))
            atomic_inc(&c->errors);
        blk_finish_plug(&plug);
        if (rd_byte(c->rd, (unsigned int)sector * 512) != (char)(id * 16 + round))
            atomic_inc(&c->errors);
        free_bio_pages(bio);
        bio_put(bio);
    }
    (void)me;
    if (atomic_add_return(1, &c->done) == c->nthreads)
        complete(&c->all);
    return 0;
}

void concurrent_submitters(ktest *t)
{
    smp_ctx c{};
    c.rd = rd_create(true);
    init_completion(&c.all);
    c.nthreads = 4;
    for (int i = 0; i < c.nthreads; i++) {
        struct task_struct *k = kthread_create(smp_submitter, &c, "blk_smp/%d", i);
        kthread_bind(k, (unsigned int)i % num_online_cpus());
        wake_up_process(k);
    }
    wait_for_completion(&c.all);
    KT_EXPECT_EQ(t, atomic_read(&c.errors), 0);
    KT_EXPECT_EQ(t, c.rd->q->nr_rqs[0] + c.rd->q->nr_rqs[1], 0);
    KT_EXPECT_EQ(t, rd_stats(c.rd).ios[WRITE], 64);
    rd_destroy(c.rd);
}

} // namespace

KTEST_SUITE(blk_core, KTEST_CASE(bio_alloc_shapes), KTEST_CASE(bio_clone_split_chain),
            KTEST_CASE(bio_add_page_limits), KTEST_CASE(make_request_rw_and_checks), KTEST_CASE(partition_remap),
            KTEST_CASE(stacked_remap_iterates), KTEST_CASE(rescuer_moves_parked_bios),
            KTEST_CASE(plug_merges_back_and_front), KTEST_CASE(unplugged_requests_and_errors),
            KTEST_CASE(requeue_stop_start), KTEST_CASE(prep_kill_and_cleanup), KTEST_CASE(segments_under_limits),
            KTEST_CASE(merge_limits), KTEST_CASE(concurrent_submitters));
