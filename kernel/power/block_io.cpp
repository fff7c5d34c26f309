// Single-page requests to and from the resume device, synchronous or
// chained.  A chain is the list of requests still in flight, linked
// through their private pointers, newest first; only the hibernating task
// builds and drains it.  Completion marks the page up to date or in error
// and unlocks it, so the page's state is the request's outcome.
#include "swap.h"

#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/swap.h>

namespace {

// The outcome a completed request left in its page.
int page_io_result(struct page *page) { return PageUptodate(page) && !PageError(page) ? 0 : -EIO; }

int submit(int rw, pgoff_t page_off, struct page *page, struct bio **bio_chain)
{
    const sector_t sector = (sector_t)page_off * (PAGE_SIZE >> 9);
    struct bio *bio = bio_alloc(GFP_NOIO_CTX | GFP_HIGH_PRIO, 1);
    if (!bio)
        return -ENOMEM;
    bio->bi_iter.bi_sector = sector;
    bio->bi_bdev = hib_resume_bdev;
    bio->bi_end_io = end_swap_bio_read;
    if (bio_add_page(bio, page, PAGE_SIZE, 0) < (int)PAGE_SIZE) {
        pr_err("PM: Adding page to bio failed at %llu\n", (unsigned long long)sector);
        bio_put(bio);
        return -EFAULT;
    }
    // The page's flags carry this request's outcome only: a stale error
    // or up-to-date bit from an earlier use would hide or invent one.
    lock_page(page);
    ClearPageError(page);
    ClearPageUptodate(page);
    bio_get(bio);

    if (!bio_chain) {
        submit_bio(rw | READ_SYNC, bio);
        wait_on_page_locked(page);
        if (!(rw & WRITE))
            bio_set_pages_dirty(bio);
        bio_put(bio);
        return page_io_result(page);
    }
    // A chained read's page is released by the wait: keep it until then.
    if (!(rw & WRITE))
        get_page(page);
    bio->bi_private = *bio_chain;
    *bio_chain = bio;
    submit_bio(rw | READ_SYNC, bio);
    return 0;
}

} // namespace

extern "C" {

struct block_device *hib_resume_bdev;

int hib_bio_read_page(pgoff_t page_off, void *addr, struct bio **bio_chain)
{
    return submit(READ, page_off, virt_to_page(addr), bio_chain);
}

int hib_bio_write_page(pgoff_t page_off, void *addr, struct bio **bio_chain)
{
    return submit(WRITE, page_off, virt_to_page(addr), bio_chain);
}

int hib_wait_on_bio_chain(struct bio **bio_chain)
{
    if (!bio_chain)
        return 0;
    int ret = 0;
    struct bio *bio = *bio_chain;
    while (bio) {
        struct bio *next = (struct bio *)bio->bi_private;
        struct page *page = bio->bi_io_vec[0].bv_page;
        wait_on_page_locked(page);
        if (page_io_result(page))
            ret = -EIO;
        put_page(page);
        bio_put(bio);
        bio = next;
    }
    *bio_chain = nullptr;
    return ret;
}

} // extern "C"
