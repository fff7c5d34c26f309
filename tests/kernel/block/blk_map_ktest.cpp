// Bouncing, buffers mapped onto requests, range operations, integrity
// payloads, SCSI pass-through and bsg, against a small "SCSI disk" of the
// test block driver in request_fn mode, which serves file-system requests
// and understands a handful of command blocks in block-PC requests; the
// suite keeps an integrity record per sector beside the data.
#include <initializer_list>

#include <tovix/bio.h>
#include <tovix/blk_integrity.h>
#include <tovix/blkdev.h>
#include <tovix/bsg.h>
#include <tovix/capability.h>
#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/percpu-alloc.h>
#include <tovix/poll.h>
#include <tovix/scatterlist.h>
#include <tovix/scsi_ioctl.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/vmstat.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/bsg.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sg.h>

#include "../mm/vm_fixture.h"
#include "tbd/tbd.h"
#include "tbd/tbd_ktest_util.h"

namespace {

// Bounce pages in use, exactly, once the case's own bounces are over.  A
// CPU's vmstat work takes that CPU's delta out before it adds it to the
// zone, and may be preempted in between: a sum read meanwhile misses the
// delta for as long as the host or the scheduler keeps it there.  A work
// item of each CPU's own pool runs only once such a fold there has ended;
// folding from it leaves every delta at 0, where nothing but the case's
// bounces would move it, so the zones then hold the count.
void fold_this_cpu(struct work_struct *) { refresh_cpu_vm_stats(); }

unsigned long bounce_pages()
{
    schedule_on_each_cpu(fold_this_cpu);
    unsigned long sum = 0;
    struct zone *zone;
    for_each_populated_zone(zone)
        sum += zone_page_state_snapshot(zone, NR_BOUNCE);
    return sum;
}

constexpr unsigned int SD_SECTORS = 4096; // 2 MiB
constexpr unsigned int SD_BYTES = SD_SECTORS * 512;
constexpr unsigned int TUPLE = 8;
constexpr unsigned int MAX_SEEN = 64;

struct seen_bio {
    sector_t sector;
    unsigned int sectors;
    u64 flags;
    unsigned int vcnt;
    bool integrity;
};

// A 2 MiB disk of the test block driver in request_fn mode, which also
// takes the pass-through commands used here (TEST UNIT READY, INQUIRY,
// READ CAPACITY(10), READ(10), WRITE(10), SYNCHRONIZE CACHE(10)).  The
// suite watches what reaches the device through the driver's observers
// and keeps the protection records of its own integrity profile beside
// the disk, moved with each protected bio as a device would.
struct scsi_ramdisk {
    struct tbd_device *dev;
    struct block_device *bdev;
    struct gendisk *disk;
    struct request_queue *q;
    u8 *records; // TUPLE bytes per sector
    unsigned long max_pfn_seen;
    bool fail_fs; // file-system requests fail with -EIO (a fault rule)
    unsigned int last_pc_timeout;
    struct seen_bio seen[MAX_SEEN];
    unsigned int nseen;
};

u32 sector_sum(const u8 *p)
{
    u32 s = 0;
    for (unsigned int i = 0; i < 512; i++)
        s = s * 31 + p[i];
    return s;
}

// ---- The integrity profile: sector number and a checksum per sector.
void sum_generate(struct blk_integrity_exchg *bix)
{
    auto *prot = (u32 *)bix->prot_buf;
    auto *data = (const u8 *)bix->data_buf;
    for (unsigned int off = 0; off < bix->data_size; off += bix->sector_size) {
        *prot++ = (u32)bix->sector++;
        *prot++ = sector_sum(data + off);
    }
}

int sum_verify(struct blk_integrity_exchg *bix)
{
    auto *prot = (const u32 *)bix->prot_buf;
    auto *data = (const u8 *)bix->data_buf;
    for (unsigned int off = 0; off < bix->data_size; off += bix->sector_size) {
        if (prot[0] != (u32)bix->sector || prot[1] != sector_sum(data + off))
            return -EIO;
        prot += 2;
        bix->sector++;
    }
    return 0;
}

struct blk_integrity sum_profile = {
    .generate_fn = sum_generate,
    .verify_fn = sum_verify,
    .set_tag_fn = nullptr,
    .get_tag_fn = nullptr,
    .flags = 0,
    .tuple_size = TUPLE,
    .sector_size = 0,
    .tag_size = 0,
    .name = "tovix-sum",
    .kobj = {},
};

// Moves a protected bio's payload to or from the disk's records.
void sd_move_records(struct scsi_ramdisk *sd, struct bio *bio)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    u8 *rec = sd->records + bio->bi_iter.bi_sector * TUPLE;
    bool write = bio_data_dir(bio) == WRITE;
    struct bvec_iter it = bip->bip_iter;
    while (it.bi_size) {
        struct bio_vec iv = bvec_iter_bvec(bip->bip_vec, it);
        u8 *p = (u8 *)page_address(iv.bv_page) + iv.bv_offset;
        if (write)
            memcpy(rec, p, iv.bv_len);
        else
            memcpy(p, rec, iv.bv_len);
        rec += iv.bv_len;
        bvec_iter_advance(bip->bip_vec, &it, iv.bv_len);
    }
}

// Each bio of a file-system request, before its data moves (queue lock
// held).
void sd_saw_bio(void *data, struct bio *bio)
{
    auto *sd = (struct scsi_ramdisk *)data;
    if (sd->nseen < MAX_SEEN)
        sd->seen[sd->nseen++] = {bio->bi_iter.bi_sector, bio_sectors(bio), bio->bi_rw, bio->bi_vcnt,
                                 bio->bi_integrity != nullptr};
    if (sd->fail_fs || (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)))
        return;
    struct bvec_iter iter;
    struct bio_vec bv;
    bio_for_each_segment(bv, bio, iter) {
        if (page_to_pfn(bv.bv_page) > sd->max_pfn_seen)
            sd->max_pfn_seen = page_to_pfn(bv.bv_page);
    }
    if (bio->bi_integrity)
        sd_move_records(sd, bio);
}

void sd_saw_command(void *data, struct request *rq) { ((struct scsi_ramdisk *)data)->last_pc_timeout = rq->timeout; }

// File-system requests fail from now on, or succeed again.
void sd_fail(struct scsi_ramdisk *sd, bool on)
{
    sd->fail_fs = on;
    if (!on) {
        tbd_fault_clear(sd->dev);
        return;
    }
    struct tbd_fault f;
    BUG_ON(tbd_fault_parse("*:a", &f));
    tbd_fault_add(sd->dev, &f);
}

struct scsi_ramdisk *sd_create(void)
{
    struct tbd_params p = tbdkt::small_params(tbd_mode::sq);
    p.size_mb = SD_SECTORS / 2048;
    p.flags = GENHD_FL_NO_PART_SCAN;
    auto *sd = (struct scsi_ramdisk *)vzalloc(sizeof(struct scsi_ramdisk));
    sd->records = (u8 *)vzalloc(SD_SECTORS * TUPLE);
    sd->dev = tbdkt::create_opened(p, &sd->bdev);
    sd->disk = sd->dev->disk;
    sd->q = sd->dev->q;
    // Neither range operations nor a second protection scheme until a
    // case asks: the suite sets its own limits and profile.
    queue_flag_clear_unlocked(QF_DISCARD, sd->q);
    sd->q->limits.discard_zeroes_data = 0;
    blk_queue_max_write_same_sectors(sd->q, 0);
    char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    for (unsigned int at = 0; at < SD_BYTES; at += PAGE_SIZE) {
        for (unsigned int j = 0; j < PAGE_SIZE; j++) {
            unsigned int i = at + j;
            buf[j] = (char)(i * 7 + (i >> 9));
        }
        tbd_copy_in(sd->dev, at, buf, PAGE_SIZE);
    }
    kfree(buf);
    tbd_set_observers(sd->dev, sd_saw_bio, sd_saw_command, sd);
    return sd;
}

void sd_destroy(struct scsi_ramdisk *sd)
{
    blk_integrity_unregister(sd->disk);
    tbd_set_observers(sd->dev, nullptr, nullptr, nullptr);
    blkdev_put(sd->bdev, FM_READ | FM_WRITE);
    tbd_destroy(sd->dev);
    vfree(sd->records);
    vfree(sd);
}

bool disk_matches(struct scsi_ramdisk *sd, sector_t sector, const void *buf, unsigned int len)
{
    char *back = (char *)vmalloc(len);
    tbd_copy_out(sd->dev, (u64)sector << 9, back, len);
    bool eq = memcmp(back, buf, len) == 0;
    vfree(back);
    return eq;
}

// Sets len bytes of the disk at the sector to byte.
void disk_set(struct scsi_ramdisk *sd, sector_t sector, int byte, unsigned int len)
{
    char *buf = (char *)vmalloc(len);
    memset(buf, byte, len);
    tbd_copy_in(sd->dev, (u64)sector << 9, buf, len);
    vfree(buf);
}

// The disk's byte at off.
u8 disk_byte(struct scsi_ramdisk *sd, u64 off)
{
    u8 b = 0;
    tbd_copy_out(sd->dev, off, &b, 1);
    return b;
}

void put_be32(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}
u32 get_be32(const u8 *p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

// ---- Helpers: bios of chosen pages and block-PC requests.
int bio_of_pages(struct scsi_ramdisk *sd, int rw, sector_t sector, struct page **pages, unsigned int n)
{
    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, n);
    bio->bi_bdev = sd->bdev;
    bio->bi_iter.bi_sector = sector;
    for (unsigned int i = 0; i < n; i++)
        bio_add_page(bio, pages[i], PAGE_SIZE, 0);
    int err = submit_bio_wait(rw, bio);
    bio_put(bio);
    return err;
}

struct request *pc_request(struct request_queue *q, int rw, const u8 *cdb, unsigned int cdb_len)
{
    struct request *rq = blk_get_request(q, rw, GFP_KERNEL_CTX);
    blk_rq_set_block_pc(rq);
    memcpy(rq->cmd, cdb, cdb_len);
    rq->cmd_len = (unsigned short)cdb_len;
    rq->timeout = 60 * HZ;
    return rq;
}

void rw10_cdb(u8 *cdb, bool write, u32 lba, u16 n)
{
    memset(cdb, 0, 10);
    cdb[0] = write ? 0x2a : 0x28;
    put_be32(cdb + 2, lba);
    cdb[7] = (u8)(n >> 8);
    cdb[8] = (u8)n;
}

void fill_page(struct page *pg, u8 seed)
{
    char *p = (char *)kmap(pg);
    for (unsigned int i = 0; i < PAGE_SIZE; i++)
        p[i] = (char)(seed + i * 13);
    kunmap(pg);
}

bool page_equals(struct page *pg, const void *buf)
{
    char *p = (char *)kmap(pg);
    bool eq = memcmp(p, buf, PAGE_SIZE) == 0;
    kunmap(pg);
    return eq;
}

int bios_in(struct request *rq)
{
    int n = 0;
    struct bio *bio;
    __rq_for_each_bio(bio, rq) n++;
    return n;
}

// A user area of `pages` pages in the test address space.
unsigned long user_area(unsigned int pages)
{
    return vm_mmap(nullptr, 0, pages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
}

// Runs with sys_rawio dropped from the effective set.
struct rawio_dropped {
    const struct cred *old;
    struct cred *cred;
    rawio_dropped()
    {
        cred = prepare_creds();
        cap_lower(cred->cap_effective, CAP_SYS_RAWIO);
        old = override_creds(cred);
    }
    ~rawio_dropped()
    {
        revert_creds(old);
        put_cred(cred);
    }
};

// ---- Bouncing.

// A page above pfn `limit`.  The zones' fair allocation batches may give
// a request a lower zone's page (a high-memory one a normal page, a normal
// one a DMA page), so pages below are taken until one above comes, then
// given back.
struct page *page_above(gfp_t gfp, unsigned long limit)
{
    LIST_HEAD(below);
    struct page *page = nullptr;
    for (int i = 0; i < 65536; i++) {
        page = alloc_page(gfp);
        if (!page || page_to_pfn(page) > limit)
            break;
        list_add(&page->lru, &below);
        page = nullptr;
    }
    struct page *p, *n;
    list_for_each_entry_safe(p, n, &below, lru) {
        list_del(&p->lru);
        __free_page(p);
    }
    return page;
}

// One write and reads of a page above the queue's limit beside one below it.
void bounce_round(ktest *t, struct scsi_ramdisk *sd, gfp_t above_gfp, gfp_t below_gfp)
{
    sd->max_pfn_seen = 0;
    struct page *pages[2] = {page_above(above_gfp, sd->q->limits.bounce_pfn), alloc_page(below_gfp)};
    if (!pages[0]) {
        KT_EXPECT(t, pages[0]);
        if (pages[1])
            __free_page(pages[1]);
        return;
    }
    KT_EXPECT(t, page_to_pfn(pages[1]) <= sd->q->limits.bounce_pfn);
    KT_EXPECT(t, page_to_pfn(pages[0]) > sd->q->limits.bounce_pfn);
    fill_page(pages[0], 1);
    fill_page(pages[1], 2);
    char *expect = (char *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL_CTX);
    memcpy(expect, kmap(pages[0]), PAGE_SIZE);
    kunmap(pages[0]);
    memcpy(expect + PAGE_SIZE, kmap(pages[1]), PAGE_SIZE);
    kunmap(pages[1]);

    const unsigned long bounced_before = bounce_pages();
    KT_EXPECT_EQ(t, bio_of_pages(sd, WRITE, 64, pages, 2), 0);
    KT_EXPECT(t, sd->max_pfn_seen <= sd->q->limits.bounce_pfn);
    KT_EXPECT(t, disk_matches(sd, 64, expect, 2 * PAGE_SIZE));
    KT_EXPECT_EQ(t, bounce_pages(), bounced_before);

    // A read lands in the high page through a bounce page.
    fill_page(pages[0], 99);
    fill_page(pages[1], 98);
    KT_EXPECT_EQ(t, bio_of_pages(sd, READ, 64, pages, 2), 0);
    KT_EXPECT(t, page_equals(pages[0], expect));
    KT_EXPECT(t, page_equals(pages[1], expect + PAGE_SIZE));
    KT_EXPECT_EQ(t, bounce_pages(), bounced_before);

    // A failed read copies nothing back.
    fill_page(pages[0], 77);
    char *before = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    memcpy(before, kmap(pages[0]), PAGE_SIZE);
    kunmap(pages[0]);
    sd_fail(sd, true);
    KT_EXPECT_EQ(t, bio_of_pages(sd, READ, 64, pages, 1), -EIO);
    sd_fail(sd, false);
    KT_EXPECT(t, page_equals(pages[0], before));
    KT_EXPECT_EQ(t, bounce_pages(), bounced_before);

    kfree(before);
    kfree(expect);
    __free_page(pages[0]);
    __free_page(pages[1]);
}

void bounce_pages_above_limit(ktest *t)
{
    struct scsi_ramdisk *sd = sd_create();
    // The suite's machine has high memory: a default queue bounces it.
    KT_EXPECT(t, blk_max_pfn > blk_max_low_pfn);
    bounce_round(t, sd, GFP_HIGHUSER_CTX, GFP_KERNEL_CTX);
    // A device limited to the ISA range bounces through the DMA-zone pool.
    blk_queue_bounce_limit(sd->q, 16ull << 20);
    KT_EXPECT(t, (sd->q->bounce_gfp & GFP_ZONE_DMA) != 0);
    bounce_round(t, sd, GFP_KERNEL_CTX, GFP_KERNEL_CTX | GFP_ZONE_DMA);
    sd_destroy(sd);
}

// ---- Mapping buffers onto requests.

struct map_case {
    const char *name;
    unsigned long offset; // into the user area
    unsigned int len;
    bool zero_copy;
};

void map_user_zero_copy_or_copied(ktest *t)
{
    struct vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct scsi_ramdisk *sd = sd_create();
    const unsigned long area = user_area(8);
    char *kbuf = (char *)kmalloc(4 * PAGE_SIZE, GFP_KERNEL_CTX);

    const map_case cases[] = {
        {"aligned", 0, 3 * PAGE_SIZE, true},
        {"odd address", 100, 2 * PAGE_SIZE, false},
        {"sector-aligned address", 512, 1024, true},
    };
    // First with every page reachable, then with high user pages bounced
    // under the zero-copy mapping: the data must arrive either way.
    for (const bool reach_all : {true, false}) {
        blk_queue_bounce_limit(sd->q, reach_all ? ~0ull : (u64)blk_max_low_pfn << PAGE_SHIFT);
        for (const auto &c : cases) {
            void *ubuf = (void *)(area + c.offset);
            const u16 sectors = (u16)(c.len / 512);
            // Write the user bytes to sector 200 through a mapped request.
            for (unsigned int i = 0; i < c.len; i++)
                kbuf[i] = (char)(c.len + i * 3 + reach_all);
            KT_EXPECT_EQ(t, copy_to_user(ubuf, kbuf, c.len), 0ul);
            u8 cdb[10];
            rw10_cdb(cdb, true, 200, sectors);
            struct request *rq = pc_request(sd->q, WRITE, cdb, 10);
            KT_EXPECT_EQ(t, blk_rq_map_user(sd->q, rq, nullptr, ubuf, c.len, GFP_KERNEL_CTX), 0);
            if (reach_all) {
                KT_EXPECT_EQ(t, bio_flagged(rq->bio, BIO_F_USER_MAPPED), c.zero_copy);
                KT_EXPECT_EQ(t, (rq->cmd_flags & REQ_COPY_USER) != 0, !c.zero_copy);
            }
            struct bio *bio = rq->bio;
            blk_execute_rq(sd->q, sd->disk, rq, 0);
            KT_EXPECT_EQ(t, rq->errors, 0);
            KT_EXPECT_EQ(t, blk_rq_unmap_user(bio), 0);
            blk_put_request(rq);
            if (!disk_matches(sd, 200, kbuf, c.len))
                ktest_fail(t, __FILE__, __LINE__, "%s: write did not reach the disk", c.name);

            // Read the disk back into zeroed user memory: copies go back.
            disk_set(sd, 300, 0x5c + reach_all, c.len);
            memset(kbuf, 0, c.len);
            KT_EXPECT_EQ(t, copy_to_user(ubuf, kbuf, c.len), 0ul);
            rw10_cdb(cdb, false, 300, sectors);
            rq = pc_request(sd->q, READ, cdb, 10);
            KT_EXPECT_EQ(t, blk_rq_map_user(sd->q, rq, nullptr, ubuf, c.len, GFP_KERNEL_CTX), 0);
            if (reach_all)
                KT_EXPECT_EQ(t, bio_flagged(rq->bio, BIO_F_USER_MAPPED), c.zero_copy);
            bio = rq->bio;
            blk_execute_rq(sd->q, sd->disk, rq, 0);
            KT_EXPECT_EQ(t, rq->errors, 0);
            KT_EXPECT_EQ(t, blk_rq_unmap_user(bio), 0);
            blk_put_request(rq);
            KT_EXPECT_EQ(t, copy_from_user(kbuf, ubuf, c.len), 0ul);
            if (!disk_matches(sd, 300, kbuf, c.len))
                ktest_fail(t, __FILE__, __LINE__, "%s: read did not reach user memory", c.name);
        }
    }

    // Refusals: no length, more than the queue takes, no buffer.
    struct request *rq = pc_request(sd->q, READ, (const u8 *)"\x28", 1);
    KT_EXPECT_EQ(t, blk_rq_map_user(sd->q, rq, nullptr, (void *)area, 0, GFP_KERNEL_CTX), -EINVAL);
    KT_EXPECT_EQ(t,
                 blk_rq_map_user(sd->q, rq, nullptr, (void *)area,
                                 (sd->q->limits.max_hw_sectors << 9) + 512, GFP_KERNEL_CTX),
                 -EINVAL);
    KT_EXPECT_EQ(t, blk_rq_map_user(sd->q, rq, nullptr, nullptr, 512, GFP_KERNEL_CTX), -EINVAL);
    // A vector whose bytes differ from the length asked, or with an empty segment.
    struct sg_iovec iov[2] = {{(void *)area, 1024}, {(void *)(area + PAGE_SIZE), 0}};
    KT_EXPECT_EQ(t, blk_rq_map_user_iov(sd->q, rq, nullptr, iov, 1, 512, GFP_KERNEL_CTX), -EINVAL);
    KT_EXPECT_EQ(t, blk_rq_map_user_iov(sd->q, rq, nullptr, iov, 2, 1024, GFP_KERNEL_CTX), -EINVAL);
    KT_EXPECT(t, rq->bio == nullptr);
    // An unmapped user address fails and leaves the request empty.
    KT_EXPECT_EQ(t, blk_rq_map_user(sd->q, rq, nullptr, (void *)(area + 16 * PAGE_SIZE), PAGE_SIZE, GFP_KERNEL_CTX),
                 -EFAULT);
    KT_EXPECT(t, rq->bio == nullptr);
    blk_put_request(rq);

    kfree(kbuf);
    sd_destroy(sd);
    vm_space_end(&s);
}

// Large buffers are mapped in steps of at most 1 MiB and 256 pages.
void map_user_steps(ktest *t)
{
    struct vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct scsi_ramdisk *sd = sd_create();
    blk_queue_max_hw_sectors(sd->q, 16384);
    blk_queue_max_segments(sd->q, 1024);
    blk_queue_bounce_limit(sd->q, ~0ull);
    const unsigned long area = user_area(800);
    struct { unsigned long offset; int bios; } cases[] = {{0, 3}, {512, 4}};
    for (auto &c : cases) {
        struct request *rq = pc_request(sd->q, READ, (const u8 *)"\x28", 1);
        int err = blk_rq_map_user(sd->q, rq, nullptr, (void *)(area + c.offset), 3u << 20, GFP_KERNEL_CTX);
        KT_EXPECT_EQ(t, err, 0);
        if (!err) {
            KT_EXPECT_EQ(t, bios_in(rq), c.bios);
            KT_EXPECT_EQ(t, blk_rq_bytes(rq), 3u << 20);
            KT_EXPECT_EQ(t, blk_rq_unmap_user(rq->bio), 0);
            rq->bio = nullptr;
        }
        blk_put_request(rq);
    }
    sd_destroy(sd);
    vm_space_end(&s);
}

void map_kern_buffers(ktest *t)
{
    struct scsi_ramdisk *sd = sd_create();
    char stack_buf[1024];
    char *vbuf = (char *)vmalloc(2 * PAGE_SIZE);
    char *pbuf = (char *)page_address(alloc_pages(GFP_KERNEL_CTX, 1));
    struct { const char *name; char *buf; unsigned int len; bool copied; } cases[] = {
        {"stack", stack_buf, sizeof(stack_buf), true},
        {"vmalloc", vbuf, 2 * PAGE_SIZE, true},
        {"direct", pbuf, 2 * PAGE_SIZE, false},
    };
    for (auto &c : cases) {
        for (unsigned int i = 0; i < c.len; i++)
            c.buf[i] = (char)(i ^ c.len);
        u8 cdb[10];
        rw10_cdb(cdb, true, 500, (u16)(c.len / 512));
        struct request *rq = pc_request(sd->q, WRITE, cdb, 10);
        KT_EXPECT_EQ(t, blk_rq_map_kern(sd->q, rq, c.buf, c.len, GFP_KERNEL_CTX), 0);
        KT_EXPECT_EQ(t, (rq->cmd_flags & REQ_COPY_USER) != 0, c.copied);
        KT_EXPECT_EQ(t, blk_execute_rq(sd->q, sd->disk, rq, 0), 0);
        blk_put_request(rq);
        if (!disk_matches(sd, 500, c.buf, c.len))
            ktest_fail(t, __FILE__, __LINE__, "%s: written data differs", c.name);

        memset(c.buf, 0, c.len);
        rw10_cdb(cdb, false, 500, (u16)(c.len / 512));
        rq = pc_request(sd->q, READ, cdb, 10);
        KT_EXPECT_EQ(t, blk_rq_map_kern(sd->q, rq, c.buf, c.len, GFP_KERNEL_CTX), 0);
        KT_EXPECT_EQ(t, blk_execute_rq(sd->q, sd->disk, rq, 0), 0);
        blk_put_request(rq);
        if (!disk_matches(sd, 500, c.buf, c.len))
            ktest_fail(t, __FILE__, __LINE__, "%s: data read differs", c.name);
    }
    struct request *rq = pc_request(sd->q, READ, (const u8 *)"\x28", 1);
    KT_EXPECT_EQ(t, blk_rq_map_kern(sd->q, rq, nullptr, 512, GFP_KERNEL_CTX), -EINVAL);
    KT_EXPECT_EQ(t, blk_rq_map_kern(sd->q, rq, pbuf, 0, GFP_KERNEL_CTX), -EINVAL);
    blk_put_request(rq);
    free_pages((unsigned long)pbuf, 1);
    vfree(vbuf);
    sd_destroy(sd);
}

// After a device read into user pages: pages still dirty are released at
// once, pages the VM cleaned meanwhile are dirtied again by the work item.
void read_pages_dirtied_again(ktest *t)
{
    struct page *dirty = alloc_page(GFP_KERNEL_CTX), *clean = alloc_page(GFP_KERNEL_CTX);
    SetPageDirty(dirty);
    ClearPageDirty(clean);
    struct bio *bio = bio_kmalloc(GFP_KERNEL_CTX, 2);
    for (struct page *pg : {dirty, clean}) {
        get_page(pg); // the bio's pin, as a direct read holds it
        bio->bi_io_vec[bio->bi_vcnt++] = {pg, PAGE_SIZE, 0};
    }
    bio_check_pages_dirty(bio);
    KT_EXPECT_EQ(t, page_count(dirty), 1);
    flush_scheduled_work();
    KT_EXPECT(t, PageDirty(clean));
    KT_EXPECT_EQ(t, page_count(clean), 1);
    ClearPageDirty(dirty);
    ClearPageDirty(clean);
    __free_page(dirty);
    __free_page(clean);
}

// ---- Range operations.

void range_operations_split_by_limits(ktest *t)
{
    struct scsi_ramdisk *sd = sd_create();
    struct request_queue *q = sd->q;

    KT_EXPECT_EQ(t, blkdev_issue_discard(sd->bdev, 0, 8, GFP_KERNEL_CTX, 0), -EOPNOTSUPP);
    queue_flag_set_unlocked(QF_DISCARD, q);
    q->limits.discard_granularity = 8 * 512;
    q->limits.discard_alignment = 0;
    blk_queue_max_discard_sectors(q, 100);
    sd->nseen = 0;
    KT_EXPECT_EQ(t, blkdev_issue_discard(sd->bdev, 0, 1000, GFP_KERNEL_CTX, 0), 0);
    KT_EXPECT_EQ(t, sd->nseen, 11u);
    sector_t next = 0;
    for (unsigned int i = 0; i < sd->nseen; i++) {
        KT_EXPECT_EQ(t, sd->seen[i].sectors, i < 10 ? 96u : 40u);
        KT_EXPECT_EQ(t, sd->seen[i].sector, next);
        KT_EXPECT(t, (sd->seen[i].flags & REQ_DISCARD) && (sd->seen[i].flags & REQ_WRITE));
        next += sd->seen[i].sectors;
    }
    // Secure discard needs the queue's own flag.
    KT_EXPECT_EQ(t, blkdev_issue_discard(sd->bdev, 0, 8, GFP_KERNEL_CTX, BLKDEV_DISCARD_SECURE), -EOPNOTSUPP);
    // A maximum below the granularity leaves nothing to issue.
    blk_queue_max_discard_sectors(q, 7);
    KT_EXPECT_EQ(t, blkdev_issue_discard(sd->bdev, 0, 100, GFP_KERNEL_CTX, 0), -EOPNOTSUPP);

    // Write-same repeats one logical block over the range, in steps.
    struct page *pat = alloc_page(GFP_KERNEL_CTX);
    memset(page_address(pat), 0xa7, PAGE_SIZE);
    KT_EXPECT_EQ(t, blkdev_issue_write_same(sd->bdev, 1000, 40, GFP_KERNEL_CTX, pat), -EOPNOTSUPP);
    blk_queue_max_write_same_sectors(q, 16);
    sd->nseen = 0;
    KT_EXPECT_EQ(t, blkdev_issue_write_same(sd->bdev, 1000, 40, GFP_KERNEL_CTX, pat), 0);
    KT_EXPECT_EQ(t, sd->nseen, 3u);
    if (sd->nseen == 3) {
        KT_EXPECT_EQ(t, sd->seen[0].sectors, 16u);
        KT_EXPECT_EQ(t, sd->seen[2].sectors, 8u);
    }
    bool same = true;
    for (unsigned int i = 0; i < 40 * 512; i++)
        same = same && disk_byte(sd, 1000 * 512 + i) == 0xa7;
    KT_EXPECT(t, same);

    // Zero-out through write-same, then by hand: one bio of zero pages.
    KT_EXPECT_EQ(t, blkdev_issue_zeroout(sd->bdev, 1000, 20, GFP_KERNEL_CTX), 0);
    blk_queue_max_write_same_sectors(q, 0);
    sd->nseen = 0;
    KT_EXPECT_EQ(t, blkdev_issue_zeroout(sd->bdev, 1020, 17, GFP_KERNEL_CTX), 0);
    KT_EXPECT_EQ(t, sd->nseen, 1u);
    KT_EXPECT_EQ(t, sd->seen[0].vcnt, 3u);
    KT_EXPECT_EQ(t, sd->seen[0].sectors, 17u);
    bool zero = true;
    for (unsigned int i = 0; i < 37 * 512; i++)
        zero = zero && disk_byte(sd, 1000 * 512 + i) == 0;
    KT_EXPECT(t, zero);
    KT_EXPECT_EQ(t, disk_byte(sd, 1037 * 512), 0xa7);
    // A failing device reports the summary error.
    sd_fail(sd, true);
    KT_EXPECT_EQ(t, blkdev_issue_zeroout(sd->bdev, 0, 8, GFP_KERNEL_CTX), -EIO);
    sd_fail(sd, false);
    __free_page(pat);
    sd_destroy(sd);
}

// ---- Integrity.

ssize_t integrity_attr(struct blk_integrity *bi, const char *name, char *buf, const char *store)
{
    for (struct attribute **a = integrity_ktype.default_attrs; *a; a++) {
        if (strcmp((*a)->name, name))
            continue;
        if (store)
            return integrity_ktype.sysfs_ops->store(&bi->kobj, *a, store, strlen(store));
        return integrity_ktype.sysfs_ops->show(&bi->kobj, *a, buf);
    }
    return -ENOENT;
}

void integrity_generate_and_verify(ktest *t)
{
    struct scsi_ramdisk *sd = sd_create();
    KT_EXPECT_EQ(t, blk_integrity_register(sd->disk, &sum_profile), 0);
    struct blk_integrity *bi = sd->disk->integrity;
    KT_EXPECT(t, bi && blk_integrity_is_initialized(sd->disk));
    if (!bi) {
        sd_destroy(sd);
        return;
    }
    char buf[32];
    KT_EXPECT_EQ(t, integrity_attr(bi, "format", buf, nullptr), 10);
    KT_EXPECT_STREQ(t, buf, "tovix-sum\n");
    integrity_attr(bi, "read_verify", buf, nullptr);
    KT_EXPECT_STREQ(t, buf, "1\n");
    KT_EXPECT_EQ(t, integrity_attr(bi, "format", buf, "x"), 0);

    struct page *pg = alloc_page(GFP_KERNEL_CTX);
    fill_page(pg, 5);
    sd->nseen = 0;
    KT_EXPECT_EQ(t, bio_of_pages(sd, WRITE, 40, &pg, 1), 0);
    KT_EXPECT(t, sd->nseen == 1 && sd->seen[0].integrity);
    // The records the disk received describe the data it holds.
    for (unsigned int i = 0; i < 8; i++) {
        const u32 *rec = (const u32 *)(sd->records + (40 + i) * TUPLE);
        KT_EXPECT_EQ(t, rec[0], 40 + i);
        u8 sector[512];
        tbd_copy_out(sd->dev, (40ull + i) * 512, sector, sizeof(sector));
        KT_EXPECT_EQ(t, rec[1], sector_sum(sector));
    }
    fill_page(pg, 0);
    KT_EXPECT_EQ(t, bio_of_pages(sd, READ, 40, &pg, 1), 0);
    {
        char *p = (char *)kmap(pg);
        KT_EXPECT(t, disk_matches(sd, 40, p, PAGE_SIZE));
        kunmap(pg);
    }

    // A corrupted record fails the read.
    sd->records[(43) * TUPLE + 4] ^= 0xff;
    KT_EXPECT_EQ(t, bio_of_pages(sd, READ, 40, &pg, 1), -EIO);
    // With verification switched off the read goes without a payload.
    KT_EXPECT_EQ(t, integrity_attr(bi, "read_verify", buf, "0"), 1);
    sd->nseen = 0;
    KT_EXPECT_EQ(t, bio_of_pages(sd, READ, 40, &pg, 1), 0);
    KT_EXPECT(t, sd->nseen == 1 && !sd->seen[0].integrity);
    integrity_attr(bi, "read_verify", buf, "1");
    // A failed read skips verification and reports the device's error.
    sd_fail(sd, true);
    KT_EXPECT_EQ(t, bio_of_pages(sd, READ, 0, &pg, 1), -EIO);
    sd_fail(sd, false);

    // Payload shapes: a bio without a set gets exactly the entries it asked for.
    struct bio *bio = bio_kmalloc(GFP_KERNEL_CTX, 1);
    bio->bi_bdev = sd->bdev;
    struct bio_integrity_payload *bip = bio_integrity_alloc(bio, GFP_KERNEL_CTX, 1);
    KT_EXPECT(t, bip != nullptr);
    if (bip) {
        KT_EXPECT_EQ(t, bio_integrity_add_page(bio, pg, 64, 0), 64);
        KT_EXPECT_EQ(t, bio_integrity_add_page(bio, pg, 64, 64), 0);
    }
    bio_put(bio);
    // Profile comparison.
    struct scsi_ramdisk *other = sd_create();
    KT_EXPECT_EQ(t, blk_integrity_compare(sd->disk, other->disk), -1);
    blk_integrity_register(other->disk, &sum_profile);
    KT_EXPECT_EQ(t, blk_integrity_compare(sd->disk, other->disk), 0);
    sd_destroy(other);

    __free_page(pg);
    sd_destroy(sd);
}

// A protected bio split at 8 sectors: the split's payload covers its own
// records and the source's moves past them.  A bio without a set whose
// protection buffer spans more pages than a set's inline vector still gets
// every page of it described.
void integrity_payload_follows_the_bio(ktest *t)
{
    struct scsi_ramdisk *sd = sd_create();
    blk_integrity_register(sd->disk, &sum_profile);

    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, 2);
    bio->bi_bdev = sd->bdev;
    bio->bi_iter.bi_sector = 100;
    bio->bi_rw |= REQ_WRITE;
    struct page *pages[2] = {alloc_page(GFP_KERNEL_CTX), alloc_page(GFP_KERNEL_CTX)};
    for (struct page *pg : pages)
        bio_add_page(bio, pg, PAGE_SIZE, 0);
    KT_EXPECT(t, bio_integrity_enabled(bio));
    KT_EXPECT_EQ(t, bio_integrity_prep(bio), 0);
    KT_EXPECT_EQ(t, bio->bi_integrity->bip_iter.bi_size, 16 * TUPLE);
    struct bio *split = bio_split(bio, 8, GFP_KERNEL_CTX, fs_bio_set);
    KT_EXPECT(t, split && split->bi_integrity);
    if (split && split->bi_integrity) {
        KT_EXPECT_EQ(t, split->bi_integrity->bip_iter.bi_size, 8 * TUPLE);
        KT_EXPECT_EQ(t, bio->bi_integrity->bip_iter.bi_size, 8 * TUPLE);
        struct bio_vec first = bvec_iter_bvec(bio->bi_integrity->bip_vec, bio->bi_integrity->bip_iter);
        const u32 *rec = (const u32 *)((char *)page_address(first.bv_page) + first.bv_offset);
        KT_EXPECT_EQ(t, rec[0], 108u);
        bio_put(split);
    }
    bio_put(bio);

    // 2560 sectors of data: 20 KiB of records, more than four pages.
    const unsigned int npages = 320;
    struct bio *big = bio_kmalloc(GFP_KERNEL_CTX, npages);
    big->bi_bdev = sd->bdev;
    big->bi_rw |= REQ_WRITE;
    for (unsigned int i = 0; i < npages; i++)
        big->bi_io_vec[i] = {pages[i & 1], PAGE_SIZE, 0};
    big->bi_vcnt = (unsigned short)npages;
    big->bi_iter.bi_size = npages * PAGE_SIZE;
    KT_EXPECT_EQ(t, bio_integrity_prep(big), 0);
    struct bio_integrity_payload *bip = big->bi_integrity;
    KT_EXPECT(t, bip != nullptr);
    if (bip) {
        unsigned int described = 0;
        for (unsigned int i = 0; i < bip->bip_vcnt; i++)
            described += bip->bip_vec[i].bv_len;
        KT_EXPECT_EQ(t, described, npages * 8 * TUPLE);
        KT_EXPECT(t, bip->bip_vcnt > BIP_INLINE_VECS);
        const u32 *last = (const u32 *)((char *)bip->bip_buf + (npages * 8 - 1) * TUPLE);
        KT_EXPECT_EQ(t, last[0], npages * 8 - 1);
    }
    bio_put(big);
    __free_page(pages[0]);
    __free_page(pages[1]);
    sd_destroy(sd);
}

// ---- SCSI pass-through.

struct user_sg {
    struct sg_io_hdr *hdr;
    u8 *cdb;
    u8 *sense;
    u8 *data;
};

user_sg user_sg_layout(unsigned long area)
{
    return {(struct sg_io_hdr *)area, (u8 *)area + 128, (u8 *)area + 256, (u8 *)area + PAGE_SIZE};
}

int run_sg_io(struct scsi_ramdisk *sd, const user_sg &u, fmode_t mode, const u8 *cdb, unsigned int cdb_len,
              int dir, unsigned int len, struct sg_io_hdr *out)
{
    struct sg_io_hdr hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.interface_id = 'S';
    hdr.dxfer_direction = dir;
    hdr.cmd_len = (unsigned char)cdb_len;
    hdr.mx_sb_len = 32;
    hdr.dxfer_len = len;
    hdr.dxferp = u.data;
    hdr.cmdp = u.cdb;
    hdr.sbp = u.sense;
    if (copy_to_user(u.cdb, cdb, cdb_len) || copy_to_user(u.hdr, &hdr, sizeof(hdr)))
        return -EFAULT;
    int ret = scsi_cmd_ioctl(sd->q, sd->disk, mode, SG_IO, u.hdr);
    if (copy_from_user(out, u.hdr, sizeof(*out)))
        return -EFAULT;
    return ret;
}

void sg_io_commands(ktest *t)
{
    struct vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct scsi_ramdisk *sd = sd_create();
    const user_sg u = user_sg_layout(user_area(8));
    char *kbuf = (char *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL_CTX);
    struct sg_io_hdr out;
    u8 cdb[16];

    // WRITE(10) of two sectors from user memory, then READ(10) back.
    for (unsigned int i = 0; i < 1024; i++)
        kbuf[i] = (char)(i * 5 + 1);
    KT_EXPECT_EQ(t, copy_to_user(u.data, kbuf, 1024), 0ul);
    rw10_cdb(cdb, true, 700, 2);
    KT_EXPECT_EQ(t, run_sg_io(sd, u, FM_READ | FM_WRITE, cdb, 10, SG_DXFER_TO_DEV, 1024, &out), 0);
    KT_EXPECT_EQ(t, out.status, 0);
    KT_EXPECT_EQ(t, out.info, 0u);
    KT_EXPECT(t, disk_matches(sd, 700, kbuf, 1024));
    disk_set(sd, 710, 0x3e, 1024);
    rw10_cdb(cdb, false, 710, 2);
    KT_EXPECT_EQ(t, run_sg_io(sd, u, FM_READ, cdb, 10, SG_DXFER_FROM_DEV, 1024, &out), 0);
    KT_EXPECT_EQ(t, out.resid, 0);
    KT_EXPECT_EQ(t, copy_from_user(kbuf, u.data, 1024), 0ul);
    KT_EXPECT(t, disk_matches(sd, 710, kbuf, 1024));

    // READ CAPACITY and INQUIRY answer through the data buffer.
    memset(cdb, 0, sizeof(cdb));
    cdb[0] = 0x25;
    KT_EXPECT_EQ(t, run_sg_io(sd, u, FM_READ, cdb, 10, SG_DXFER_FROM_DEV, 8, &out), 0);
    KT_EXPECT_EQ(t, copy_from_user(kbuf, u.data, 8), 0ul);
    KT_EXPECT_EQ(t, get_be32((u8 *)kbuf), SD_SECTORS - 1);
    KT_EXPECT_EQ(t, get_be32((u8 *)kbuf + 4), 512u);

    // A vector of user segments, trimmed to the transfer length: the
    // third segment is never touched.
    {
        struct sg_iovec vec[3] = {{u.data + 3000, 512}, {u.data + 2048, 512}, {u.data + 1024, 512}};
        auto *uvec = (struct sg_iovec *)(u.data + 3600);
        KT_EXPECT_EQ(t, copy_to_user(uvec, vec, sizeof(vec)), 0ul);
        memset(kbuf, 0x11, 4096);
        KT_EXPECT_EQ(t, copy_to_user(u.data, kbuf, 3600), 0ul);
        disk_set(sd, 720, 0x4b, 1024);
        rw10_cdb(cdb, false, 720, 2);
        struct sg_io_hdr hdr;
        memset(&hdr, 0, sizeof(hdr));
        hdr.interface_id = 'S';
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        hdr.cmd_len = 10;
        hdr.iovec_count = 3;
        hdr.dxfer_len = 1024;
        hdr.dxferp = uvec;
        hdr.cmdp = u.cdb;
        KT_EXPECT_EQ(t, copy_to_user(u.cdb, cdb, 10), 0ul);
        KT_EXPECT_EQ(t, copy_to_user(u.hdr, &hdr, sizeof(hdr)), 0ul);
        KT_EXPECT_EQ(t, scsi_cmd_ioctl(sd->q, sd->disk, FM_READ, SG_IO, u.hdr), 0);
        KT_EXPECT_EQ(t, copy_from_user(&hdr, u.hdr, sizeof(hdr)), 0ul);
        KT_EXPECT_EQ(t, hdr.iovec_count, 2);
        KT_EXPECT_EQ(t, hdr.status, 0);
        KT_EXPECT_EQ(t, copy_from_user(kbuf, u.data, 3600), 0ul);
        KT_EXPECT(t, (u8)kbuf[3000] == 0x4b && (u8)kbuf[3511] == 0x4b);
        KT_EXPECT(t, (u8)kbuf[2048] == 0x4b && (u8)kbuf[2559] == 0x4b);
        KT_EXPECT(t, (u8)kbuf[1024] == 0x11 && (u8)kbuf[1535] == 0x11);
    }

    // A command the device does not know: CHECK CONDITION and its sense.
    memset(cdb, 0, sizeof(cdb));
    cdb[0] = 0x1a; // MODE SENSE(6): allowed by the filter, unknown here
    cdb[4] = 64;
    KT_EXPECT_EQ(t, run_sg_io(sd, u, FM_READ, cdb, 6, SG_DXFER_FROM_DEV, 64, &out), 0);
    KT_EXPECT_EQ(t, out.status, 2);
    KT_EXPECT_EQ(t, out.masked_status, 1);
    KT_EXPECT_EQ(t, out.info & SG_INFO_CHECK, 1u);
    KT_EXPECT_EQ(t, out.sb_len_wr, 18);
    u8 sense[18];
    KT_EXPECT_EQ(t, copy_from_user(sense, u.sense, sizeof(sense)), 0ul);
    KT_EXPECT_EQ(t, sense[2] & 0xf, 0x05);
    KT_EXPECT_EQ(t, sense[12], 0x20);

    // Time-outs: milliseconds, raised to the minimum; none given: the default.
    struct { unsigned int ms; unsigned int jiffies; } timeouts[] = {{1000, 1750}, {0, 15000}, {100000, 25000}};
    memset(cdb, 0, sizeof(cdb));
    for (auto &tc : timeouts) {
        struct sg_io_hdr hdr;
        memset(&hdr, 0, sizeof(hdr));
        hdr.interface_id = 'S';
        hdr.dxfer_direction = SG_DXFER_NONE;
        hdr.cmd_len = 6;
        hdr.cmdp = u.cdb;
        hdr.timeout = tc.ms;
        KT_EXPECT_EQ(t, copy_to_user(u.cdb, cdb, 6), 0ul);
        KT_EXPECT_EQ(t, copy_to_user(u.hdr, &hdr, sizeof(hdr)), 0ul);
        KT_EXPECT_EQ(t, scsi_cmd_ioctl(sd->q, sd->disk, FM_READ, SG_IO, u.hdr), 0);
        KT_EXPECT_EQ(t, sd->last_pc_timeout, tc.jiffies);
    }

    // The CD packet request: READ(10) through the packet block.
    {
        auto *ucgc = (struct cdrom_generic_command *)(u.data + 3072);
        struct cdrom_generic_command cgc;
        memset(&cgc, 0, sizeof(cgc));
        rw10_cdb(cgc.cmd, false, 730, 1);
        cgc.buffer = (unsigned char *)u.data;
        cgc.buflen = 512;
        cgc.data_direction = CGC_DATA_READ;
        disk_set(sd, 730, 0x27, 512);
        KT_EXPECT_EQ(t, copy_to_user(ucgc, &cgc, sizeof(cgc)), 0ul);
        KT_EXPECT_EQ(t, scsi_cmd_ioctl(sd->q, sd->disk, FM_READ, CDROM_SEND_PACKET, ucgc), 0);
        KT_EXPECT_EQ(t, copy_from_user(&cgc, ucgc, sizeof(cgc)), 0ul);
        KT_EXPECT_EQ(t, cgc.stat, 0);
        KT_EXPECT_EQ(t, cgc.buflen, 0u);
        KT_EXPECT_EQ(t, copy_from_user(kbuf, u.data, 512), 0ul);
        KT_EXPECT(t, disk_matches(sd, 730, kbuf, 512));
        // A command the device refuses is an I/O error here.
        cgc.cmd[0] = 0x1a;
        cgc.data_direction = CGC_DATA_NONE;
        cgc.buflen = 0;
        KT_EXPECT_EQ(t, copy_to_user(ucgc, &cgc, sizeof(cgc)), 0ul);
        KT_EXPECT_EQ(t, scsi_cmd_ioctl(sd->q, sd->disk, FM_READ, CDROM_SEND_PACKET, ucgc), -EIO);
        cgc.data_direction = 7;
        KT_EXPECT_EQ(t, copy_to_user(ucgc, &cgc, sizeof(cgc)), 0ul);
        KT_EXPECT_EQ(t, scsi_cmd_ioctl(sd->q, sd->disk, FM_READ, CDROM_SEND_PACKET, ucgc), -EINVAL);
    }

    // Header checks.
    KT_EXPECT_EQ(t, run_sg_io(sd, u, FM_READ, cdb, 6, SG_DXFER_NONE, 64, &out), -EINVAL);
    KT_EXPECT_EQ(t, run_sg_io(sd, u, FM_READ, cdb, 17, SG_DXFER_FROM_DEV, 64, &out), -EINVAL);

    // The other small requests.
    int *ival = (int *)(u.data + 2048);
    KT_EXPECT_EQ(t, scsi_cmd_ioctl(sd->q, sd->disk, FM_READ, SG_GET_VERSION_NUM, ival), 0);
    int v = 0;
    get_user(v, ival);
    KT_EXPECT_EQ(t, v, SG_VERSION_NUM);
    put_user(1 << 30, ival);
    KT_EXPECT_EQ(t, scsi_cmd_ioctl(sd->q, sd->disk, FM_READ, SG_SET_RESERVED_SIZE, ival), 0);
    KT_EXPECT_EQ(t, scsi_cmd_ioctl(sd->q, sd->disk, FM_READ, SG_GET_RESERVED_SIZE, ival), 0);
    get_user(v, ival);
    KT_EXPECT_EQ(t, v, (int)(sd->q->limits.max_sectors << 9));
    KT_EXPECT_EQ(t, scsi_cmd_ioctl(sd->q, sd->disk, FM_READ, 0x1234, ival), -ENOTTY);

    kfree(kbuf);
    sd_destroy(sd);
    vm_space_end(&s);
}

void command_filter_and_send_command(ktest *t)
{
    struct vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct scsi_ramdisk *sd = sd_create();
    const user_sg u = user_sg_layout(user_area(8));
    struct sg_io_hdr out;
    u8 cdb[10];
    rw10_cdb(cdb, true, 800, 1);
    {
        rawio_dropped unprivileged;
        const u8 write10 = 0x2a, inquiry = 0x12, vendor = 0xc0;
        KT_EXPECT_EQ(t, blk_verify_command(&write10, 0), -EPERM);
        KT_EXPECT_EQ(t, blk_verify_command(&write10, FM_WRITE), 0);
        KT_EXPECT_EQ(t, blk_verify_command(&inquiry, 0), 0);
        KT_EXPECT_EQ(t, blk_verify_command(&vendor, FM_WRITE), -EPERM);
        // SG_IO reports any failure to build the command as a fault.
        disk_set(sd, 800, 0, 512);
        KT_EXPECT_EQ(t, run_sg_io(sd, u, FM_READ, cdb, 10, SG_DXFER_TO_DEV, 512, &out), -EFAULT);
        KT_EXPECT_EQ(t, run_sg_io(sd, u, FM_READ | FM_WRITE, cdb, 10, SG_DXFER_TO_DEV, 512, &out), 0);
    }
    const u8 vendor = 0xc0;
    KT_EXPECT_EQ(t, blk_verify_command(&vendor, 0), 0);

    // The older send-command request: INQUIRY answered in place.
    u8 *sic = u.data;
    u8 block[8 + 6] = {};
    put_user(0u, (unsigned int *)sic);
    put_user(36u, (unsigned int *)(sic + 4));
    block[0] = 0x12;
    block[4] = 36;
    KT_EXPECT_EQ(t, copy_to_user(sic + 8, block, 6), 0ul);
    KT_EXPECT_EQ(t, sg_scsi_ioctl(sd->q, sd->disk, FM_READ, sic), 0);
    u8 inq[36];
    KT_EXPECT_EQ(t, copy_from_user(inq, sic + 8, sizeof(inq)), 0ul);
    KT_EXPECT_EQ(t, memcmp(inq + 8, "TOVIX", 5), 0);
    // Too long, and a buffer the queue cannot take: the call says so.
    put_user(4097u, (unsigned int *)sic);
    KT_EXPECT_EQ(t, sg_scsi_ioctl(sd->q, sd->disk, FM_READ, sic), -EINVAL);
    put_user(0u, (unsigned int *)sic);
    put_user(4096u, (unsigned int *)(sic + 4));
    KT_EXPECT_EQ(t, copy_to_user(sic + 8, block, 6), 0ul);
    sd->q->limits.max_hw_sectors = 4;
    KT_EXPECT_EQ(t, sg_scsi_ioctl(sd->q, sd->disk, FM_READ, sic), -EINVAL);

    // Requests through a partition: harmless ones pass, others need sys_rawio.
    struct block_device part = *sd->bdev;
    part.bd_contains = sd->bdev;
    KT_EXPECT_EQ(t, scsi_verify_blk_ioctl(sd->bdev, CDROMEJECT), 0);
    KT_EXPECT_EQ(t, scsi_verify_blk_ioctl(&part, SG_GET_VERSION_NUM), 0);
    KT_EXPECT_EQ(t, scsi_verify_blk_ioctl(&part, CDROM_GET_CAPABILITY), -ENOIOCTLCMD);
    KT_EXPECT_EQ(t, scsi_verify_blk_ioctl(&part, CDROMEJECT), 0);
    {
        rawio_dropped unprivileged;
        KT_EXPECT_EQ(t, scsi_verify_blk_ioctl(&part, CDROMEJECT), -ENOIOCTLCMD);
        KT_EXPECT_EQ(t, scsi_cmd_blk_ioctl(&part, FM_READ, SG_IO, u.hdr), -ENOIOCTLCMD);
    }

    sd_destroy(sd);
    vm_space_end(&s);
}

// ---- bsg.

struct bsg_fixture {
    struct device *parent;
    struct inode inode;
    struct file file;
};

int bsg_open_file(struct bsg_fixture *f, struct scsi_ramdisk *sd, unsigned int flags)
{
    memset(&f->inode, 0, sizeof(f->inode));
    memset(&f->file, 0, sizeof(f->file));
    f->inode.i_rdev = sd->q->bsg_dev->devt;
    f->file.f_flags = flags;
    f->file.f_mode = FM_READ | FM_WRITE;
    return bsg_fops.open(&f->inode, &f->file);
}

void v4_header(struct sg_io_v4 *h, const u8 *ucdb, unsigned int cdb_len, bool write, void *ubuf, unsigned int len,
               void *usense)
{
    memset(h, 0, sizeof(*h));
    h->guard = 'Q';
    h->request_len = cdb_len;
    h->request = (u64)(unsigned long)ucdb;
    h->max_response_len = 32;
    h->response = (u64)(unsigned long)usense;
    if (write) {
        h->dout_xfer_len = len;
        h->dout_xferp = (u64)(unsigned long)ubuf;
    } else {
        h->din_xfer_len = len;
        h->din_xferp = (u64)(unsigned long)ubuf;
    }
}

void bsg_sync_and_async(ktest *t)
{
    struct vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct scsi_ramdisk *sd = sd_create();
    struct bsg_fixture f;
    f.parent = __root_device_register("blk_map_host", nullptr);
    KT_EXPECT(t, !IS_ERR_OR_NULL(f.parent));
    // In place of the one the driver registered.
    bsg_unregister_queue(sd->q);
    KT_EXPECT_EQ(t, bsg_register_queue(sd->q, f.parent, "blkmap0", nullptr), 0);
    KT_EXPECT(t, sd->q->bsg_dev != nullptr);
    if (!sd->q->bsg_dev) {
        sd_destroy(sd);
        vm_space_end(&s);
        return;
    }
    KT_EXPECT_STREQ(t, dev_name(sd->q->bsg_dev), "blkmap0");
    KT_EXPECT_EQ(t, bsg_open_file(&f, sd, O_NONBLOCK), 0);

    const unsigned long area = user_area(8);
    auto *uhdr = (struct sg_io_v4 *)area;
    u8 *ucdb = (u8 *)area + 1024;
    u8 *usense = (u8 *)area + 2048;
    char *udata = (char *)area + PAGE_SIZE;
    struct sg_io_v4 h;
    u8 cdb[10];
    char *kbuf = (char *)kmalloc(1024, GFP_KERNEL_CTX);

    // Synchronous WRITE(10) then READ(10).
    for (unsigned int i = 0; i < 1024; i++)
        kbuf[i] = (char)(i * 11 + 3);
    copy_to_user(udata, kbuf, 1024);
    rw10_cdb(cdb, true, 900, 2);
    copy_to_user(ucdb, cdb, 10);
    v4_header(&h, ucdb, 10, true, udata, 1024, usense);
    copy_to_user(uhdr, &h, sizeof(h));
    KT_EXPECT_EQ(t, bsg_fops.unlocked_ioctl(&f.file, SG_IO, area), 0);
    copy_from_user(&h, uhdr, sizeof(h));
    KT_EXPECT_EQ(t, h.device_status, 0u);
    KT_EXPECT_EQ(t, h.dout_resid, 0);
    KT_EXPECT(t, disk_matches(sd, 900, kbuf, 1024));

    // Asynchronous: two headers written, both read back completed.
    disk_set(sd, 910, 0x6d, 512);
    rw10_cdb(cdb, false, 910, 1);
    copy_to_user(ucdb, cdb, 10);
    v4_header(&h, ucdb, 10, false, udata, 512, usense);
    h.usr_ptr = 1;
    copy_to_user(uhdr, &h, sizeof(h));
    h.usr_ptr = 2;
    h.din_xferp = (u64)(unsigned long)(udata + 512);
    copy_to_user(uhdr + 1, &h, sizeof(h));
    loff_t pos = 0;
    KT_EXPECT_EQ(t, bsg_fops.write(&f.file, (const char *)uhdr, 2 * sizeof(h), &pos), (ssize_t)(2 * sizeof(h)));
    // Completion is asynchronous; wait for both (generously) before reading.
    struct poll_table_struct pt = {nullptr, 0};
    for (int i = 0; i < 5000 && !(bsg_fops.poll(&f.file, &pt) & POLLIN); i++)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, bsg_fops.poll(&f.file, &pt) & (POLLIN | POLLRDNORM));
    KT_EXPECT(t, bsg_fops.poll(&f.file, &pt) & POLLOUT);
    unsigned int got = 0;
    for (int tries = 0; tries < 5000 && got < 2; tries++) {
        pos = 0;
        ssize_t r = bsg_fops.read(&f.file, (char *)uhdr + got * sizeof(h), sizeof(h), &pos);
        if (r == -EAGAIN) {
            schedule_timeout_uninterruptible(1);
            continue;
        }
        KT_EXPECT_EQ(t, r, (ssize_t)sizeof(h));
        if (r != (ssize_t)sizeof(h))
            break;
        got++;
    }
    KT_EXPECT_EQ(t, got, 2u);
    u64 seen = 0;
    for (unsigned int i = 0; i < got; i++) {
        copy_from_user(&h, uhdr + i, sizeof(h));
        KT_EXPECT_EQ(t, h.device_status, 0u);
        seen |= 1ull << h.usr_ptr;
    }
    KT_EXPECT_EQ(t, seen, 6ull);
    copy_from_user(kbuf, udata, 1024);
    KT_EXPECT(t, disk_matches(sd, 910, kbuf, 512) && disk_matches(sd, 910, kbuf + 512, 512));

    // Nothing completed: a non-blocking read says so.
    pos = 0;
    KT_EXPECT_EQ(t, bsg_fops.read(&f.file, (char *)uhdr, sizeof(h), &pos), -EAGAIN);
    // Writes of partial headers, bad headers and a full queue.
    KT_EXPECT_EQ(t, bsg_fops.write(&f.file, (const char *)uhdr, sizeof(h) + 1, &pos), -EINVAL);
    h.guard = 'X';
    copy_to_user(uhdr, &h, sizeof(h));
    KT_EXPECT_EQ(t, bsg_fops.write(&f.file, (const char *)uhdr, sizeof(h), &pos), -EINVAL);
    int *uint_arg = (int *)(area + 3072);
    put_user(0, uint_arg);
    KT_EXPECT_EQ(t, bsg_fops.unlocked_ioctl(&f.file, SG_SET_COMMAND_Q, (unsigned long)uint_arg), -EINVAL);
    KT_EXPECT_EQ(t, bsg_fops.unlocked_ioctl(&f.file, SG_GET_COMMAND_Q, (unsigned long)uint_arg), 0);
    int depth = 0;
    get_user(depth, uint_arg);
    KT_EXPECT_EQ(t, depth, BSG_DEFAULT_CMDS);
    // A full command queue refuses more until completed ones are read.
    put_user(1, uint_arg);
    KT_EXPECT_EQ(t, bsg_fops.unlocked_ioctl(&f.file, SG_SET_COMMAND_Q, (unsigned long)uint_arg), 0);
    rw10_cdb(cdb, false, 910, 1);
    copy_to_user(ucdb, cdb, 10);
    v4_header(&h, ucdb, 10, false, udata, 512, usense);
    copy_to_user(uhdr, &h, sizeof(h));
    KT_EXPECT_EQ(t, bsg_fops.write(&f.file, (const char *)uhdr, sizeof(h), &pos), (ssize_t)sizeof(h));
    KT_EXPECT_EQ(t, bsg_fops.write(&f.file, (const char *)uhdr, sizeof(h), &pos), -EINVAL);
    KT_EXPECT_EQ(t, bsg_fops.poll(&f.file, &pt) & POLLOUT, 0u);
    for (int tries = 0; tries < 5000; tries++) {
        pos = 0;
        if (bsg_fops.read(&f.file, (char *)uhdr, sizeof(h), &pos) != -EAGAIN)
            break;
        schedule_timeout_uninterruptible(1);
    }
    KT_EXPECT(t, bsg_fops.poll(&f.file, &pt) & POLLOUT);
    put_user(BSG_DEFAULT_CMDS, uint_arg);
    bsg_fops.unlocked_ioctl(&f.file, SG_SET_COMMAND_Q, (unsigned long)uint_arg);

    // A bidirectional header on a queue without the flag.
    v4_header(&h, ucdb, 10, true, udata, 512, usense);
    h.din_xfer_len = 512;
    h.din_xferp = (u64)(unsigned long)(udata + 1024);
    copy_to_user(uhdr, &h, sizeof(h));
    KT_EXPECT_EQ(t, bsg_fops.unlocked_ioctl(&f.file, SG_IO, area), -EOPNOTSUPP);

    // A second opener shares the command queue.
    struct bsg_fixture f2;
    KT_EXPECT_EQ(t, bsg_open_file(&f2, sd, 0), 0);
    KT_EXPECT(t, f2.file.private_data == f.file.private_data);
    KT_EXPECT_EQ(t, bsg_fops.release(&f2.inode, &f2.file), 0);
    KT_EXPECT_EQ(t, bsg_fops.release(&f.inode, &f.file), 0);

    bsg_unregister_queue(sd->q);
    KT_EXPECT(t, sd->q->bsg_dev == nullptr);
    root_device_unregister(f.parent);
    kfree(kbuf);
    sd_destroy(sd);
    vm_space_end(&s);
}

// A job queue: each command reaches the transport's job function, which
// answers through the scatter list of the data and reports the result.
int jobs_seen;
int inquiry_job(struct bsg_job *job)
{
    jobs_seen++;
    const u8 *cdb = (const u8 *)job->request;
    if (cdb[0] != 0x12 || !job->request_payload.sg_cnt) {
        bsg_job_done(job, -EIO, 0);
        return 0;
    }
    struct scatterlist *sg = job->request_payload.sg_list;
    char *p = (char *)kmap_atomic(sg_page(sg));
    memset(p + sg->offset, 0, sg->length);
    memcpy(p + sg->offset + 8, "TOVIXJOB", 8);
    kunmap_atomic(p);
    bsg_job_done(job, 0, 0);
    return 0;
}

void bsg_job_queue(ktest *t)
{
    struct vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    spinlock_t lock;
    spin_lock_init(&lock);
    struct request_queue *q = blk_init_queue(bsg_request_fn, &lock);
    struct device *host = __root_device_register("blk_map_jobs", nullptr);
    char name[] = "blkmapjob";
    KT_EXPECT_EQ(t, bsg_setup_queue(host, q, name, inquiry_job, 16), 0);
    KT_EXPECT(t, queue_flag_test(q, QF_BIDI));
    struct bsg_fixture f;
    memset(&f.inode, 0, sizeof(f.inode));
    memset(&f.file, 0, sizeof(f.file));
    f.inode.i_rdev = q->bsg_dev->devt;
    f.file.f_mode = FM_READ | FM_WRITE;
    KT_EXPECT_EQ(t, bsg_fops.open(&f.inode, &f.file), 0);

    const unsigned long area = user_area(4);
    auto *uhdr = (struct sg_io_v4 *)area;
    u8 *ucdb = (u8 *)area + 1024;
    char *udata = (char *)area + PAGE_SIZE;
    u8 cdb[6] = {0x12, 0, 0, 0, 36, 0};
    copy_to_user(ucdb, cdb, 6);
    struct sg_io_v4 h;
    v4_header(&h, ucdb, 6, false, udata, 36, nullptr);
    copy_to_user(uhdr, &h, sizeof(h));
    jobs_seen = 0;
    KT_EXPECT_EQ(t, bsg_fops.unlocked_ioctl(&f.file, SG_IO, area), 0);
    char inq[36];
    copy_from_user(inq, udata, sizeof(inq));
    KT_EXPECT_EQ(t, memcmp(inq + 8, "TOVIXJOB", 8), 0);
    // A job the transport fails: the header's call reports the error.
    cdb[0] = 0x00;
    copy_to_user(ucdb, cdb, 6);
    v4_header(&h, ucdb, 6, false, udata, 0, nullptr);
    copy_to_user(uhdr, &h, sizeof(h));
    KT_EXPECT_EQ(t, bsg_fops.unlocked_ioctl(&f.file, SG_IO, area), -EIO);
    KT_EXPECT_EQ(t, jobs_seen, 2);

    KT_EXPECT_EQ(t, bsg_fops.release(&f.inode, &f.file), 0);
    bsg_unregister_queue(q);
    blk_cleanup_queue(q);
    root_device_unregister(host);
    vm_space_end(&s);
}

// Several CPUs at once: pass-through writes through copied kernel buffers
// and bounced reads into high pages, on one queue and one bounce pool.
struct smp_ctx {
    struct scsi_ramdisk *sd;
    atomic_t ids;
    atomic_t done;
    atomic_t errors;
    struct completion all;
    int nthreads;
};

int smp_worker(void *data)
{
    auto *c = (smp_ctx *)data;
    const int id = atomic_add_return(1, &c->ids);
    char *raw = (char *)kmalloc(PAGE_SIZE + 64, GFP_KERNEL_CTX);
    char *buf = raw + 8; // misaligned: copied through pages of its own
    struct page *high = alloc_page(GFP_HIGHUSER_CTX);
    for (int round = 0; round < 16; round++) {
        const u32 lba = 1200 + (u32)id * 64 + (u32)(round % 4) * 8;
        for (unsigned int i = 0; i < PAGE_SIZE; i++)
            buf[i] = (char)(id * 37 + round + i);
        u8 cdb[10];
        rw10_cdb(cdb, true, lba, 8);
        struct request *rq = pc_request(c->sd->q, WRITE, cdb, 10);
        if (blk_rq_map_kern(c->sd->q, rq, buf, PAGE_SIZE, GFP_KERNEL_CTX) ||
            blk_execute_rq(c->sd->q, c->sd->disk, rq, 0))
            atomic_inc(&c->errors);
        blk_put_request(rq);
        if (bio_of_pages(c->sd, READ, lba, &high, 1) || !page_equals(high, buf))
            atomic_inc(&c->errors);
    }
    __free_page(high);
    kfree(raw);
    if (atomic_add_return(1, &c->done) == c->nthreads)
        complete(&c->all);
    return 0;
}

void concurrent_mapping_and_bouncing(ktest *t)
{
    smp_ctx c{};
    c.sd = sd_create();
    init_completion(&c.all);
    c.nthreads = 4;
    const unsigned long bounced_before = bounce_pages();
    for (int i = 0; i < c.nthreads; i++) {
        struct task_struct *k = kthread_create(smp_worker, &c, "blk_map_smp/%d", i);
        kthread_bind(k, (unsigned int)i % num_online_cpus());
        wake_up_process(k);
    }
    wait_for_completion(&c.all);
    KT_EXPECT_EQ(t, atomic_read(&c.errors), 0);
    KT_EXPECT_EQ(t, c.sd->q->nr_rqs[0] + c.sd->q->nr_rqs[1], 0);
    KT_EXPECT_EQ(t, bounce_pages(), bounced_before);
    sd_destroy(c.sd);
}

} // namespace

KTEST_SUITE(blk_map, KTEST_CASE(bounce_pages_above_limit), KTEST_CASE(map_user_zero_copy_or_copied),
            KTEST_CASE(map_user_steps), KTEST_CASE(map_kern_buffers), KTEST_CASE(read_pages_dirtied_again), KTEST_CASE(range_operations_split_by_limits),
            KTEST_CASE(integrity_generate_and_verify), KTEST_CASE(integrity_payload_follows_the_bio), KTEST_CASE(sg_io_commands),
            KTEST_CASE(command_filter_and_send_command), KTEST_CASE(bsg_sync_and_async), KTEST_CASE(bsg_job_queue), KTEST_CASE(concurrent_mapping_and_bouncing));
