// A swap file on tbfs, written with write() and switched on at once, with
// no fsync in between (as stress-ng's swap stressor makes its files).
// Swap I/O goes to the file's blocks behind its page cache, so the pages
// the cache still owes the disk must reach it before the first slot is
// written: written back later, by the flusher or a sync, they would land
// on slots that hold swapped pages, and those pages would come back as
// the file's old bytes.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/vmalloc.h>
#include <tovix/writeback.h>
#include <uapi/tovix/fcntl.h>

#include "swap_ktest_util.h"
#include "../block/tbfs_fixture.h"

namespace {

constexpr unsigned int BS = 1024;
constexpr unsigned PAGES = 16;
constexpr unsigned char FILE_SEED = 3, SWAPPED_SEED = 9;

// The file: PAGES pages of FILE_SEED's data behind a swap header, all of
// it still dirty in the page cache.
struct file *unsynced_swap_file(ktest *t, struct tbfs_fix *f)
{
    auto *buf = static_cast<unsigned char *>(vmalloc(PAGES * PAGE_SIZE));
    struct file *file = tbfs_fix_create(f, "swapfile", O_RDWR | O_LARGEFILE);
    if (!buf || IS_ERR(file)) {
        ktest_fail(t, __FILE__, __LINE__, "buffer or file");
        vfree(buf);
        return IS_ERR(file) ? nullptr : file;
    }
    tbfs_fix_fill(buf, PAGES * PAGE_SIZE, FILE_SEED);
    auto *h = reinterpret_cast<union swap_header *>(buf);
    memset(h, 0, PAGE_SIZE);
    memcpy(h->magic.magic, "SWAPSPACE2", 10);
    h->info.version = 1;
    h->info.last_page = PAGES - 1;
    ssize_t n = tbfs_fix_rw(file, WRITE, 0, buf, PAGES * PAGE_SIZE);
    if (n != (ssize_t)(PAGES * PAGE_SIZE))
        ktest_fail(t, __FILE__, __LINE__, "write: %ld", (long)n);
    vfree(buf);
    return file;
}

// A page of SWAPPED_SEED's data written to a fresh slot and dropped from
// the swap cache, as reclaim leaves it: its entry, or 0.
swp_entry_t swap_a_page_out(ktest *t)
{
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    if (!page)
        return swp_entry_t{0};
    tbfs_fix_fill(static_cast<unsigned char *>(kmap(page)), PAGE_SIZE, SWAPPED_SEED);
    kunmap(page);
    __SetPageLocked(page);
    __SetPageSwapBacked(page);
    SetPageUptodate(page);
    swp_entry_t e{0};
    if (add_to_swap(page, nullptr) == 1) {
        e.val = page_private(page);
        // The owner's reference: the slot stays worth keeping.
        KT_EXPECT_EQ(t, swap_duplicate(e), 0);
        KT_EXPECT_EQ(t, swap_write_and_wait(page), 0);
        lock_page(page);
        delete_from_swap_cache(page);
    } else {
        ktest_fail(t, __FILE__, __LINE__, "no slot");
    }
    unlock_page(page);
    __ClearPageSwapBacked(page);
    put_page(page);
    return e;
}

void later_writeback_spares_swapped_pages(ktest *t)
{
    tbfs_fix f;
    if (tbfs_fix_mount(t, &f, BS, 512, 4))
        return;
    struct file *file = unsynced_swap_file(t, &f);
    if (file && !t->failures) {
        long err = swapon_file(file, "swapfile_tbfs", SWAP_FLAG_PREFER | SWAP_FLAG_PRIO_MASK);
        KT_EXPECT_EQ(t, err, 0);
        if (!err) {
            swp_entry_t e = swap_a_page_out(t);
            // What the flusher does with whatever the file's cache still
            // holds dirty.
            KT_EXPECT_EQ(t, filemap_write_and_wait(file->f_mapping), 0);
            struct page *in = e.val ? read_swap_cache_async(e, GFP_KERNEL_CTX, nullptr, 0) : nullptr;
            KT_EXPECT(t, in != nullptr);
            if (in) {
                wait_on_page_locked(in);
                KT_EXPECT(t, PageUptodate(in));
                long bad = tbfs_fix_mismatch(static_cast<unsigned char *>(kmap(in)), PAGE_SIZE, SWAPPED_SEED);
                kunmap(in);
                if (bad >= 0)
                    ktest_fail(t, __FILE__, __LINE__, "slot %lu came back as the file's bytes (first at %ld)",
                               swp_offset(e), bad);
                lock_page(in);
                delete_from_swap_cache(in);
                unlock_page(in);
                put_page(in);
            }
            if (e.val)
                swap_free(e);
            KT_EXPECT_EQ(t, swapoff_file(file), 0);
        }
    }
    if (file)
        fsfix_close(file);
    tbfs_fix_unmount(&f);
}

} // namespace

KTEST_SUITE(swapfile_tbfs, KTEST_CASE(later_writeback_spares_swapped_pages));
