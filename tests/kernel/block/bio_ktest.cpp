// Bios through stacks of remapping drivers on the test block driver.
//
// Each level of a stack is a small make-request driver ("rmp") registered
// as a disk of its own over the level below (the bottom one over tbd0): it
// claims its lower device, links itself as a holder, adds its offset to
// every bio and passes it down in one of four ways: as is, split into
// pieces chained to the original, as a clone sharing the vector (the
// clone's record lives in the front padding of the level's bio set) or as
// a deep clone.  Data written through the top must land at the sum of the
// offsets on tbd0 and read back the same, with no level ever entered while
// another level's call is active on the same task.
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
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>

#include "../fs/sysfs_mount.h"
#include "tbd/tbd.h"

namespace {

enum class pass { remap, split, fast_clone, deep_clone };

constexpr sector_t LEVEL_OFFSET = 8;
constexpr u32 CLONE_MAGIC = 0x636c6f6e;

struct rmp_dev;

// A fast clone and the level state its completion needs, in front of the
// clone inside one object of the level's bio set.
struct clone_rec {
    struct bio *orig;
    struct rmp_dev *dev;
    u32 magic;
    struct bio clone; // last: the inline vectors follow
};

struct rmp_dev {
    struct gendisk *disk;
    struct request_queue *q;
    struct block_device *lower; // claimed exclusively by this level
    pass how;
    unsigned int split_sectors; // 0: the lower queue's max_sectors
    struct bio_set *bs;
    int level; // 0 = bottom
    atomic_t calls;
};

int rmp_major;
int rmp_next_minor;

// ---- Who is inside a level's make_request, per task.

struct nest_slot {
    struct task_struct *task;
    int depth;
};
DEFINE_SPINLOCK(nest_lock);
nest_slot nests[16];
atomic_t nested_calls;   // a level entered while another's call was active
atomic_t not_iterating;  // a level called outside generic_make_request

void nest_enter()
{
    spin_lock(&nest_lock);
    nest_slot *free_slot = nullptr, *mine = nullptr;
    for (nest_slot &s : nests) {
        if (s.task == current)
            mine = &s;
        else if (!s.task && !free_slot)
            free_slot = &s;
    }
    if (!mine && free_slot) {
        mine = free_slot;
        mine->task = current;
        mine->depth = 0;
    }
    if (mine && ++mine->depth > 1)
        atomic_inc(&nested_calls);
    spin_unlock(&nest_lock);
    if (!current->bio_list)
        atomic_inc(&not_iterating);
}

void nest_leave()
{
    spin_lock(&nest_lock);
    for (nest_slot &s : nests)
        if (s.task == current) {
            if (--s.depth == 0)
                s.task = nullptr;
            break;
        }
    spin_unlock(&nest_lock);
}

// ---- What the bottom level sees (for order and rescue checks).

struct bottom_log {
    spinlock_t lock;
    bool on;
    sector_t sectors[64];
    int n;
    struct task_struct *submitter;
    atomic_t other_task; // bios the bottom level saw on another task
};
bottom_log blog;

void log_bottom(struct bio *bio)
{
    if (!READ_ONCE(blog.on))
        return;
    if (blog.submitter && current != blog.submitter)
        atomic_inc(&blog.other_task);
    spin_lock(&blog.lock);
    if (blog.n < 64)
        blog.sectors[blog.n++] = bio->bi_iter.bi_sector;
    spin_unlock(&blog.lock);
}

void send_down(struct rmp_dev *r, struct bio *bio)
{
    bio->bi_bdev = r->lower;
    bio->bi_iter.bi_sector += LEVEL_OFFSET;
    generic_make_request(bio);
}

void clone_endio(struct bio *bio, int error)
{
    struct clone_rec *rec = container_of(bio, struct clone_rec, clone);
    struct bio *orig = rec->orig;
    // A layout fault of the front padding shows as a wrong record.
    if (rec->magic != CLONE_MAGIC)
        error = -EILSEQ;
    bio_put(bio);
    bio_endio(orig, error);
}

void deep_clone_endio(struct bio *bio, int error)
{
    struct bio *orig = (struct bio *)bio->bi_private;
    bio_put(bio);
    bio_endio(orig, error);
}

void rmp_make_request(struct request_queue *q, struct bio *bio)
{
    auto *r = (struct rmp_dev *)q->queuedata;
    nest_enter();
    atomic_inc(&r->calls);
    if (r->level == 0)
        log_bottom(bio);
    switch (r->how) {
    case pass::remap:
        send_down(r, bio);
        break;
    case pass::split: {
        unsigned int n = r->split_sectors ? r->split_sectors : bdev_get_queue(r->lower)->limits.max_sectors;
        while (bio_sectors(bio) > n) {
            struct bio *piece = bio_split(bio, (int)n, GFP_NOIO_CTX, r->bs);
            bio_chain(piece, bio);
            send_down(r, piece);
        }
        send_down(r, bio);
        break;
    }
    case pass::fast_clone: {
        struct bio *c = bio_clone_fast(bio, GFP_NOIO_CTX, r->bs);
        struct clone_rec *rec = container_of(c, struct clone_rec, clone);
        rec->orig = bio;
        rec->dev = r;
        rec->magic = CLONE_MAGIC;
        c->bi_end_io = clone_endio;
        send_down(r, c);
        break;
    }
    case pass::deep_clone: {
        struct bio *c = bio_clone_bioset(bio, GFP_NOIO_CTX, r->bs);
        c->bi_private = bio;
        c->bi_end_io = deep_clone_endio;
        send_down(r, c);
        break;
    }
    }
    nest_leave();
}

const struct block_device_operations rmp_fops = {};

// The device a level sits on: a whole disk or a partition.
struct lower_dev {
    dev_t devt;
    sector_t sectors;
    struct request_queue *q;
    const char *name;
};

lower_dev lower_of(struct gendisk *disk) { return {disk_devt(disk), get_capacity(disk), disk->queue, disk->disk_name}; }

// A level over `lower`; null (reported on t) on failure.  max_hw:
// sectors the level itself takes in one bio (0: what the lower takes).
struct rmp_dev *rmp_create(ktest *t, const lower_dev &lower, int level, pass how, unsigned int split_sectors,
                           unsigned int max_hw)
{
    auto *r = (struct rmp_dev *)kzalloc(sizeof(struct rmp_dev), GFP_KERNEL_CTX);
    r->level = level;
    r->how = how;
    r->split_sectors = split_sectors;
    if (how == pass::fast_clone)
        r->bs = bioset_create(2, __builtin_offsetof(struct clone_rec, clone));
    else if (how != pass::remap)
        r->bs = bioset_create(2, 0);
    r->lower = blkdev_get_by_dev(lower.devt, FM_READ | FM_WRITE | FM_EXCL, r);
    if (IS_ERR(r->lower)) {
        ktest_fail(t, __FILE__, __LINE__, "claiming %s: %ld", lower.name, PTR_ERR(r->lower));
        if (r->bs)
            bioset_free(r->bs);
        kfree(r);
        return nullptr;
    }
    r->q = blk_alloc_queue(GFP_KERNEL_CTX);
    blk_queue_make_request(r->q, rmp_make_request);
    blk_set_stacking_limits(&r->q->limits);
    blk_queue_stack_limits(r->q, lower.q);
    if (max_hw) {
        blk_queue_max_hw_sectors(r->q, max_hw);
        r->q->limits.max_sectors = max_hw;
    }
    r->q->queuedata = r;
    r->disk = alloc_disk(1);
    r->disk->major = rmp_major;
    r->disk->first_minor = rmp_next_minor++;
    r->disk->fops = &rmp_fops;
    r->disk->private_data = r;
    r->disk->queue = r->q;
    snprintf(r->disk->disk_name, sizeof(r->disk->disk_name), "rmp%d", r->disk->first_minor);
    // As large as the level below: the top of a stack reaches past the
    // bottom's end by the sum of the offsets.
    set_capacity(r->disk, lower.sectors);
    add_disk(r->disk);
    int err = bd_link_disk_holder(r->lower, r->disk);
    if (err)
        ktest_fail(t, __FILE__, __LINE__, "bd_link_disk_holder %s: %d", r->disk->disk_name, err);
    return r;
}

void rmp_destroy(struct rmp_dev *r)
{
    bd_unlink_disk_holder(r->lower, r->disk);
    del_gendisk(r->disk);
    blk_cleanup_queue(r->q);
    put_disk(r->disk);
    blkdev_put(r->lower, FM_READ | FM_WRITE | FM_EXCL);
    if (r->bs)
        bioset_free(r->bs);
    kfree(r);
}

struct level_desc {
    pass how;
    unsigned int split_sectors;
    unsigned int max_hw = 0;
};

constexpr int MAX_LEVELS = 5;

struct stack {
    struct rmp_dev *lv[MAX_LEVELS];
    int n;
    struct block_device *top; // an open of the top disk

    struct gendisk *disk_of(int i) { return i < 0 ? tbd_get(0)->disk : lv[i]->disk; }
    // Levels listed top first; the bottom over `base` (default: tbd0).
    bool build(ktest *t, const level_desc *descs, int count, const lower_dev *base = nullptr)
    {
        n = 0;
        top = nullptr;
        for (int i = count - 1; i >= 0; i--) {
            lower_dev below = n == 0 && base ? *base : lower_of(disk_of(n - 1));
            struct rmp_dev *r = rmp_create(t, below, n, descs[i].how, descs[i].split_sectors, descs[i].max_hw);
            if (!r)
                return false;
            lv[n++] = r;
        }
        top = blkdev_get_by_dev(disk_devt(lv[n - 1]->disk), FM_READ | FM_WRITE, nullptr);
        if (IS_ERR(top)) {
            ktest_fail(t, __FILE__, __LINE__, "opening the top: %ld", PTR_ERR(top));
            top = nullptr;
            return false;
        }
        return true;
    }
    void tear_down()
    {
        if (top)
            blkdev_put(top, FM_READ | FM_WRITE);
        top = nullptr;
        while (n > 0)
            rmp_destroy(lv[--n]);
    }
    sector_t shift() const { return (sector_t)n * LEVEL_OFFSET; }
};

// ---- Bios of kernel pages.

unsigned char pattern(sector_t sector, unsigned int byte, unsigned char seed)
{
    return (unsigned char)(sector * 7 + byte / 64 + seed);
}

// A bio of npages pages at sector on bdev; for a write the pages carry
// the pattern of their sectors, for a read they start as 0xee.
struct bio *page_bio(struct block_device *bdev, sector_t sector, unsigned int npages, bool write, unsigned char seed)
{
    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, npages);
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = sector;
    for (unsigned int i = 0; i < npages; i++) {
        struct page *pg = alloc_page(GFP_KERNEL_CTX);
        auto *p = (unsigned char *)page_address(pg);
        for (unsigned int b = 0; b < PAGE_SIZE; b++)
            p[b] = write ? pattern(sector + i * 8 + b / 512, b % 512, seed) : 0xee;
        bio_add_page(bio, pg, PAGE_SIZE, 0);
    }
    return bio;
}

void free_bio(struct bio *bio)
{
    struct bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i) __free_page(bv->bv_page);
    bio_put(bio);
}

// Sectors [from, from + count) of a buffer hold the pattern of sectors
// starting at first.
bool holds_pattern(const unsigned char *buf, sector_t first, unsigned int count, unsigned char seed)
{
    for (unsigned int s = 0; s < count; s++)
        for (unsigned int b = 0; b < 512; b++)
            if (buf[s * 512 + b] != pattern(first + s, b, seed))
                return false;
    return true;
}

bool bio_holds_pattern(struct bio *bio, sector_t first, unsigned char seed)
{
    struct bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i) {
        if (!holds_pattern((const unsigned char *)page_address(bv->bv_page) + bv->bv_offset, first, bv->bv_len / 512,
                           seed))
            return false;
        first += bv->bv_len / 512;
    }
    return true;
}

// Writes npages at sector through bdev and checks tbd0 at sector + shift,
// then reads them back through bdev.  Counts faults in *bad.
int write_read_check(struct block_device *bdev, sector_t sector, unsigned int npages, sector_t shift,
                     unsigned char seed, int *bad)
{
    struct bio *w = page_bio(bdev, sector, npages, true, seed);
    int err = submit_bio_wait(WRITE, w);
    free_bio(w);
    if (err)
        return err;
    size_t len = (size_t)npages * PAGE_SIZE;
    auto *buf = (unsigned char *)vmalloc(len);
    tbd_copy_out(tbd_get(0), (sector + shift) * 512, buf, len);
    if (!holds_pattern(buf, sector, npages * 8, seed))
        ++*bad;
    vfree(buf);
    struct bio *r = page_bio(bdev, sector, npages, false, 0);
    err = submit_bio_wait(READ, r);
    if (!err && !bio_holds_pattern(r, sector, seed))
        ++*bad;
    free_bio(r);
    return err;
}

void reset_counters()
{
    atomic_set(&nested_calls, 0);
    atomic_set(&not_iterating, 0);
}

bool ensure_major(ktest *t)
{
    if (!tbd_get(0)) {
        ktest_fail(t, __FILE__, __LINE__, "no tbd0: the suite boots with a disk of the test block driver");
        return false;
    }
    if (rmp_major > 0)
        return true;
    rmp_major = register_blkdev(0, "rmp");
    if (rmp_major <= 0) {
        ktest_fail(t, __FILE__, __LINE__, "register_blkdev: %d", rmp_major);
        return false;
    }
    spin_lock_init(&blog.lock);
    return true;
}

// ---- Cases.

// Stacks of every kind of level: data lands at the sum of the offsets and
// reads back; each level is called once per bio it is given, never nested.
void stacks_move_data(ktest *t)
{
    if (!ensure_major(t))
        return;
    static const struct {
        const char *name;
        level_desc levels[MAX_LEVELS];
        int count;
        unsigned int npages;
        int top_calls;
    } cases[] = {
        {"four plain levels", {{pass::remap, 0}, {pass::remap, 0}, {pass::remap, 0}, {pass::remap, 0}}, 4, 4, 1},
        {"split over clones", {{pass::split, 8}, {pass::fast_clone, 0}, {pass::deep_clone, 0}, {pass::remap, 0}}, 4, 8, 1},
        {"clones over splits", {{pass::deep_clone, 0}, {pass::split, 16}, {pass::fast_clone, 0}, {pass::split, 8}, {pass::remap, 0}}, 5, 16, 1},
        {"one split level", {{pass::split, 1}}, 1, 2, 1},
        // Odd piece sizes: deep clones start inside a vector entry.
        {"odd splits over deep clones", {{pass::split, 3}, {pass::deep_clone, 0}, {pass::split, 5}, {pass::deep_clone, 0}}, 4, 3, 1},
    };
    for (const auto &c : cases) {
        reset_counters();
        stack s{};
        if (!s.build(t, c.levels, c.count)) {
            s.tear_down();
            continue;
        }
        int bad = 0;
        int err = write_read_check(s.top, 64, c.npages, s.shift(), (unsigned char)c.count, &bad);
        if (err || bad)
            ktest_fail(t, __FILE__, __LINE__, "%s: error %d, %d mismatches", c.name, err, bad);
        // One write and one read reached the top.
        KT_EXPECT_EQ(t, atomic_read(&s.lv[s.n - 1]->calls), 2 * c.top_calls);
        if (atomic_read(&nested_calls) || atomic_read(&not_iterating))
            ktest_fail(t, __FILE__, __LINE__, "%s: %d nested calls, %d outside the submission loop", c.name,
                       atomic_read(&nested_calls), atomic_read(&not_iterating));
        s.tear_down();
    }
    KT_EXPECT(t, current->bio_list == nullptr);
}

// Pieces split off at the top reach the bottom in submission order.
void split_pieces_keep_their_order(ktest *t)
{
    if (!ensure_major(t))
        return;
    static const level_desc levels[] = {{pass::split, 8}, {pass::remap, 0}, {pass::fast_clone, 0}, {pass::remap, 0}};
    stack s{};
    if (s.build(t, levels, 4)) {
        blog.n = 0;
        blog.submitter = nullptr;
        WRITE_ONCE(blog.on, true);
        struct bio *w = page_bio(s.top, 128, 8, true, 3); // 64 sectors: 8 pieces
        KT_EXPECT_EQ(t, submit_bio_wait(WRITE, w), 0);
        WRITE_ONCE(blog.on, false);
        free_bio(w);
        KT_EXPECT_EQ(t, blog.n, 8);
        // The bottom is level 0: three offsets were added above it.
        for (int i = 0; i < blog.n; i++)
            if (blog.sectors[i] != 128 + 3 * LEVEL_OFFSET + (sector_t)i * 8)
                ktest_fail(t, __FILE__, __LINE__, "piece %d at %llu", i, (unsigned long long)blog.sectors[i]);
    }
    s.tear_down();
}

// A level that takes bios larger than the one below it must split them
// to the lower queue's limit; one that does not sees them refused below.
void splits_follow_the_lower_limits(ktest *t)
{
    if (!ensure_major(t))
        return;
    static const struct {
        const char *name;
        level_desc levels[2];
        int err;
    } cases[] = {
        {"split to the lower limit", {{pass::split, 0, 1024}, {pass::remap, 0, 0}}, 0},
        {"passed on whole", {{pass::remap, 0, 1024}, {pass::remap, 0, 0}}, -EIO},
    };
    for (const auto &c : cases) {
        stack s{};
        if (s.build(t, c.levels, 2)) {
            // The premise: 64 pages are more than the bottom level takes.
            KT_EXPECT(t, s.lv[0]->q->limits.max_hw_sectors < 512);
            struct bio *probe = page_bio(s.top, 2048, 64, true, 0);
            KT_EXPECT_EQ(t, probe->bi_iter.bi_size, 64 * PAGE_SIZE);
            free_bio(probe);
            int bad = 0;
            int err = write_read_check(s.top, 2048, 64, s.shift(), 17, &bad);
            if (err != c.err || (!err && bad))
                ktest_fail(t, __FILE__, __LINE__, "%s: error %d (want %d), %d mismatches", c.name, err, c.err, bad);
        }
        s.tear_down();
    }
}

// A chain thousands of bios deep (each chained to the one before it)
// completes from its deepest bio up to the first one's callback without
// the stack growing per level; the deepest bio's error reaches the top.
struct chain_top {
    int calls;
    int error;
};

void chain_top_endio(struct bio *bio, int error)
{
    auto *c = (chain_top *)bio->bi_private;
    c->calls++;
    c->error = error;
}

void long_chains_end_iteratively(ktest *t)
{
    constexpr int DEPTH = 4000;
    static const int errors[] = {0, -EIO};
    for (int err : errors) {
        chain_top top{};
        struct bio *first = bio_kmalloc(GFP_KERNEL_CTX, 0);
        first->bi_private = &top;
        first->bi_end_io = chain_top_endio;
        struct bio *prev = first;
        struct bio **all = (struct bio **)vmalloc(DEPTH * sizeof(struct bio *));
        for (int i = 0; i < DEPTH; i++) {
            struct bio *b = bio_kmalloc(GFP_KERNEL_CTX, 0);
            bio_chain(b, prev);
            all[i] = b;
            prev = b;
        }
        // Every bio's own completion but the deepest's: nothing ends yet.
        bio_endio(first, 0);
        for (int i = 0; i < DEPTH - 1; i++)
            bio_endio(all[i], 0);
        KT_EXPECT_EQ(t, top.calls, 0);
        bio_endio(all[DEPTH - 1], err);
        KT_EXPECT_EQ(t, top.calls, 1);
        KT_EXPECT_EQ(t, top.error, err);
        // The chained bios were put on the way up; the first is ours.
        bio_put(first);
        vfree(all);
    }
}

// A write straddling the bottom disk's end: the pieces inside are written,
// those past it fail, and the parent reports the failure.
void chained_error_reaches_the_parent(ktest *t)
{
    if (!ensure_major(t))
        return;
    static const level_desc levels[] = {{pass::split, 8}, {pass::remap, 0}};
    stack s{};
    if (s.build(t, levels, 2)) {
        sector_t cap = get_capacity(tbd_get(0)->disk);
        // 32 sectors whose last 16 map past the end of tbd0.
        sector_t start = cap - s.shift() - 16;
        struct bio *w = page_bio(s.top, start, 4, true, 9);
        KT_EXPECT_EQ(t, submit_bio_wait(WRITE, w), -EIO);
        free_bio(w);
        auto *buf = (unsigned char *)kmalloc(16 * 512, GFP_KERNEL_CTX);
        tbd_copy_out(tbd_get(0), (start + s.shift()) * 512, buf, 16 * 512);
        KT_EXPECT(t, holds_pattern(buf, start, 16, 9));
        kfree(buf);
        // Two pieces of which only the second fails.
        struct bio *w2 = page_bio(s.top, cap - s.shift() - 8, 2, true, 9);
        KT_EXPECT_EQ(t, submit_bio_wait(WRITE, w2), -EIO);
        free_bio(w2);
    }
    s.tear_down();
}

// A split level whose set can only give its reserve of two: the pieces it
// holds parked must reach the rescuer, or the third allocation never returns.
void *failing_alloc(gfp_t, void *) { return nullptr; }

void exhausted_set_is_rescued(ktest *t)
{
    if (!ensure_major(t))
        return;
    static const level_desc levels[] = {{pass::split, 8}, {pass::remap, 0}};
    stack s{};
    if (s.build(t, levels, 2)) {
        struct bio_set *bs = s.lv[1]->bs;
        mempool_alloc_t *saved = bs->bio_pool->alloc;
        bs->bio_pool->alloc = failing_alloc;
        blog.n = 0;
        blog.submitter = current;
        atomic_set(&blog.other_task, 0);
        WRITE_ONCE(blog.on, true);
        int bad = 0;
        // 128 sectors: 16 pieces from a set of two.
        int err = write_read_check(s.top, 256, 16, s.shift(), 5, &bad);
        WRITE_ONCE(blog.on, false);
        KT_EXPECT_EQ(t, err, 0);
        KT_EXPECT_EQ(t, bad, 0);
        KT_EXPECT(t, atomic_read(&blog.other_task) > 0);
        bs->bio_pool->alloc = saved;
        blog.submitter = nullptr;
    }
    s.tear_down();
}

// ---- Holder links in sysfs.

// Whether the sysfs path made of fmt, a and b exists (a link is not followed).
bool sys_exists(sysfs_mount &sys, const char *fmt, const char *a, const char *b)
{
    char name[128];
    snprintf(name, sizeof(name), fmt, a, b);
    struct path path;
    if (vfs_path_lookup(sys.mnt->mnt_root, sys.mnt, name, 0, &path))
        return false;
    path_put(&path);
    return true;
}

void holder_links_come_and_go(ktest *t)
{
    if (!ensure_major(t))
        return;
    sysfs_mount sys;
    if (!sys.mnt) {
        ktest_fail(t, __FILE__, __LINE__, "no sysfs");
        return;
    }
    static const level_desc levels[] = {{pass::remap, 0}, {pass::remap, 0}, {pass::remap, 0}};
    stack s{};
    char names[4][DISK_NAME_LEN];
    if (s.build(t, levels, 3)) {
        for (int i = -1; i < s.n; i++)
            strcpy(names[i + 1], s.disk_of(i)->disk_name);
        for (int i = 0; i < s.n; i++) {
            const char *lower = names[i], *upper = names[i + 1];
            if (!sys_exists(sys, "block/%s/holders/%s", lower, upper))
                ktest_fail(t, __FILE__, __LINE__, "%s/holders/%s missing", lower, upper);
            if (!sys_exists(sys, "block/%s/slaves/%s", upper, lower))
                ktest_fail(t, __FILE__, __LINE__, "%s/slaves/%s missing", upper, lower);
        }
        // The top holds nothing; the bottom is a slave of nothing.
        KT_EXPECT(t, !sys_exists(sys, "block/%s/holders/%s", names[s.n], names[0]));
        // A second link of the same pair is counted, not duplicated: one
        // unlink leaves it.
        KT_EXPECT_EQ(t, bd_link_disk_holder(s.lv[0]->lower, s.lv[0]->disk), 0);
        bd_unlink_disk_holder(s.lv[0]->lower, s.lv[0]->disk);
        KT_EXPECT(t, sys_exists(sys, "block/%s/holders/%s", names[0], names[1]));
        // Taking the middle level's link down removes both of its ends.
        bd_unlink_disk_holder(s.lv[1]->lower, s.lv[1]->disk);
        KT_EXPECT(t, !sys_exists(sys, "block/%s/holders/%s", names[1], names[2]));
        KT_EXPECT(t, !sys_exists(sys, "block/%s/slaves/%s", names[2], names[1]));
        KT_EXPECT_EQ(t, bd_link_disk_holder(s.lv[1]->lower, s.lv[1]->disk), 0);
        KT_EXPECT(t, sys_exists(sys, "block/%s/holders/%s", names[1], names[2]));
    }
    s.tear_down();
    // Nothing is left under the bottom disk.
    KT_EXPECT(t, !sys_exists(sys, "block/%s/holders/%s", names[0], names[1]));
    KT_EXPECT(t, !sys_exists(sys, "block/%s%s", names[1], ""));
}

// Stacks on two partitions of tbd0: each level's bios are remapped by the
// partition's start on the way down; the holder links sit under the
// partitions; the claims on the partitions keep a third holder off the
// whole disk.
void stacks_on_partitions(ktest *t)
{
    if (!ensure_major(t))
        return;
    struct gendisk *disk = tbd_get(0)->disk;
    struct hd_struct *parts[2] = {disk_get_part(disk, 1), disk_get_part(disk, 2)};
    if (!parts[0] || !parts[1]) {
        ktest_fail(t, __FILE__, __LINE__, "tbd0 has no p1 and p2: the suite boots with the MBR image");
        for (struct hd_struct *p : parts)
            if (p)
                put_device(part_to_dev(p));
        return;
    }
    static const level_desc levels[] = {{pass::split, 8}, {pass::fast_clone, 0}};
    sysfs_mount sys;
    stack s[2] = {};
    char pname[2][DISK_NAME_LEN];
    for (int i = 0; i < 2; i++) {
        disk_name(disk, parts[i]->partno, pname[i]);
        lower_dev base = {part_devt(parts[i]), parts[i]->nr_sects, disk->queue, pname[i]};
        if (!s[i].build(t, levels, 2, &base))
            continue;
        int bad = 0;
        // The last 2 pages of the partition's reach: the top is as large as
        // the partition, less what the offsets eat.
        sector_t at = parts[i]->nr_sects - s[i].shift() - 16;
        int err = write_read_check(s[i].top, at, 2, parts[i]->start_sect + s[i].shift(), (unsigned char)(20 + i), &bad);
        if (err || bad)
            ktest_fail(t, __FILE__, __LINE__, "%s: error %d, %d mismatches", pname[i], err, bad);
        // One sector further reaches past the partition: refused there.
        struct bio *w = page_bio(s[i].top, at + 8, 2, true, 1);
        KT_EXPECT_EQ(t, submit_bio_wait(WRITE, w), -EIO);
        free_bio(w);
        if (sys.mnt) {
            const char *upper = s[i].lv[0]->disk->disk_name;
            char path[64];
            snprintf(path, sizeof(path), "tbd0/%s", pname[i]);
            if (!sys_exists(sys, "block/%s/holders/%s", path, upper))
                ktest_fail(t, __FILE__, __LINE__, "%s/holders/%s missing", path, upper);
            if (!sys_exists(sys, "block/%s/slaves/%s", upper, pname[i]))
                ktest_fail(t, __FILE__, __LINE__, "%s/slaves/%s missing", upper, pname[i]);
        }
    }
    // Both partitions are claimed by other holders: the whole disk is not free.
    static int third_holder;
    struct block_device *whole = blkdev_get_by_dev(disk_devt(disk), FM_READ | FM_EXCL, &third_holder);
    KT_EXPECT_EQ(t, IS_ERR(whole) ? PTR_ERR(whole) : 0, -EBUSY);
    if (!IS_ERR(whole))
        blkdev_put(whole, FM_READ | FM_EXCL);
    for (stack &st : s)
        st.tear_down();
    // With the claims gone it is.
    whole = blkdev_get_by_dev(disk_devt(disk), FM_READ | FM_EXCL, &third_holder);
    KT_EXPECT_EQ(t, IS_ERR(whole) ? PTR_ERR(whole) : 0, 0);
    if (!IS_ERR(whole))
        blkdev_put(whole, FM_READ | FM_EXCL);
    for (struct hd_struct *p : parts)
        put_device(part_to_dev(p));
}

// ---- Several submitters at once through one stack.

struct smp_ctx {
    struct block_device *top;
    sector_t shift;
    atomic_t done;
    atomic_t errors;
    struct completion all;
    int nthreads;
    int next_id;
};

int smp_submitter(void *data)
{
    auto *c = (smp_ctx *)data;
    int id = __atomic_fetch_add(&c->next_id, 1, __ATOMIC_RELAXED);
    for (int round = 0; round < 12; round++) {
        int bad = 0;
        sector_t sector = 1024 + (sector_t)id * 256 + (sector_t)(round % 4) * 64;
        int err = write_read_check(c->top, sector, 1 + round % 3, c->shift, (unsigned char)(id * 16 + round), &bad);
        if (err || bad)
            atomic_inc(&c->errors);
    }
    if (atomic_add_return(1, &c->done) == c->nthreads)
        complete(&c->all);
    return 0;
}

void concurrent_submitters(ktest *t)
{
    if (!ensure_major(t))
        return;
    static const level_desc levels[] = {{pass::split, 8}, {pass::deep_clone, 0}, {pass::fast_clone, 0}, {pass::remap, 0}};
    reset_counters();
    stack s{};
    if (s.build(t, levels, 4)) {
        smp_ctx c{};
        c.top = s.top;
        c.shift = s.shift();
        init_completion(&c.all);
        c.nthreads = 4;
        for (int i = 0; i < c.nthreads; i++) {
            struct task_struct *k = kthread_create(smp_submitter, &c, "bio_smp/%d", i);
            kthread_bind(k, (unsigned int)i % num_online_cpus());
            wake_up_process(k);
        }
        wait_for_completion(&c.all);
        KT_EXPECT_EQ(t, atomic_read(&c.errors), 0);
        KT_EXPECT_EQ(t, atomic_read(&nested_calls), 0);
    }
    s.tear_down();
}

} // namespace

KTEST_SUITE(bio, KTEST_CASE(stacks_move_data), KTEST_CASE(split_pieces_keep_their_order),
            KTEST_CASE(splits_follow_the_lower_limits), KTEST_CASE(long_chains_end_iteratively), KTEST_CASE(chained_error_reaches_the_parent), KTEST_CASE(exhausted_set_is_rescued),
            KTEST_CASE(holder_links_come_and_go), KTEST_CASE(stacks_on_partitions), KTEST_CASE(concurrent_submitters));
