// Helpers of the suites that drive the test block driver with bios of
// their own: a disk made and opened for the case, bios that signal their
// end, and waits bounded generously (a slow emulator must not fail a
// test).
#pragma once

#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/gfp.h>
#include <tovix/kthread.h>
#include <tovix/sched.h>
#include <tovix/mm.h>
#include <tovix/string.h>
#include <tovix/timer.h>

#include "tbd.h"

namespace tbdkt {

// 30 seconds in ticks.
constexpr unsigned long kWait = 30 * 250;

struct disk {
    struct tbd_device *dev = nullptr;
    struct block_device *bdev = nullptr;
    explicit disk(const struct tbd_params &p)
    {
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

// A disk made and opened for a whole suite's fixture, which cannot go on
// without it; closed with blkdev_put and tbd_destroy.
inline struct tbd_device *create_opened(const struct tbd_params &p, struct block_device **bdev)
{
    struct tbd_device *dev = tbd_create(&p);
    BUG_ON(!dev);
    *bdev = blkdev_get_by_dev(disk_devt(dev->disk), FM_READ | FM_WRITE, nullptr);
    BUG_ON(IS_ERR(*bdev));
    return dev;
}

// A small disk of this mode, completing inline.
inline struct tbd_params small_params(tbd_mode mode)
{
    struct tbd_params p = tbd_default_params();
    p.size_mb = 1;
    p.mode = mode;
    p.completion = tbd_completion::inline_done;
    p.slow_us = 0;
    p.timeout_ms = 0;
    p.wcache = false;
    return p;
}

struct bio_wait {
    struct completion done;
    int err;
    int calls;
};

inline void wait_end_io(struct bio *bio, int err)
{
    auto *w = (struct bio_wait *)bio->bi_private;
    w->err = err;
    __atomic_fetch_add(&w->calls, 1, __ATOMIC_SEQ_CST);
    complete(&w->done);
}

// A bio of npages pages filled with fill (fill < 0: no data, as an empty
// flush).
inline struct bio *make_bio(struct block_device *bdev, sector_t sector, int fill, struct bio_wait *w,
                            unsigned int npages = 1)
{
    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, npages ? npages : 1);
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = sector;
    bio->bi_end_io = wait_end_io;
    bio->bi_private = w;
    init_completion(&w->done);
    w->err = 1;
    w->calls = 0;
    if (fill >= 0)
        for (unsigned int i = 0; i < npages; i++) {
            struct page *pg = alloc_page(GFP_KERNEL_CTX);
            memset(page_address(pg), fill, PAGE_SIZE);
            bio_add_page(bio, pg, PAGE_SIZE, 0);
        }
    return bio;
}

inline void free_bio(struct bio *bio)
{
    for (unsigned int i = 0; i < bio->bi_vcnt; i++)
        __free_page(bio->bi_io_vec[i].bv_page);
    bio_put(bio);
}

inline bool wait_done(struct bio_wait *w) { return wait_for_completion_timeout(&w->done, kWait) != 0; }

// Waits until the driver holds n requests.
inline bool wait_held(struct tbd_device *dev, int n)
{
    for (unsigned long i = 0; i < kWait / 2 && tbd_held_count(dev) < n; i++)
        msleep(4);
    return tbd_held_count(dev) == n;
}

// Runs fn(arg) on a kernel thread bound to cpu and waits for it.
struct on_cpu_call {
    void (*fn)(void *);
    void *arg;
    struct completion done;
};

inline int on_cpu_thread(void *data)
{
    auto *c = (struct on_cpu_call *)data;
    c->fn(c->arg);
    complete(&c->done);
    return 0;
}

inline void run_on_cpu(unsigned int cpu, void (*fn)(void *), void *arg)
{
    struct on_cpu_call c{fn, arg, {}};
    init_completion(&c.done);
    struct task_struct *k = kthread_create(on_cpu_thread, &c, "blk_test/%u", cpu);
    kthread_bind(k, cpu);
    wake_up_process(k);
    wait_for_completion(&c.done);
}

} // namespace tbdkt
