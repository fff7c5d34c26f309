// The swap cache: one page cache per swap type, keyed by the entry value,
// in which a page sits while it is written to its slot or after it was
// read back, so that every user of the slot finds the same page; and swap
// readahead, which reads an aligned block of slots around a fault.
#include <tovix/backing-dev.h>
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/pagevec.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/radix-tree.h>
#include <tovix/sched.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/vmstat.h>
#include <tovix/writeback.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const struct address_space_operations swap_aops = {
    .writepage = swap_writepage,
    .set_page_dirty = swap_set_page_dirty,
};

struct backing_dev_info swap_backing_dev_info = {
    // Never written back by the flushers; dirty pages are not file pages.
    .capabilities = BDICAP_NO_ACCT_AND_WRITEBACK | BDICAP_SWAP_BACKED,
    .name = "swap",
};

// Private to the readahead heuristic.
atomic_t last_readahead_pages;
unsigned long prev_offset;

} // namespace

extern "C" {

struct address_space swapper_spaces[SWAP_CACHE_TYPES];
struct swap_cache_stats swap_cache_info;
atomic_t swapin_readahead_hits = ATOMIC_INIT(4);

struct address_space *swap_address_space(swp_entry_t entry) { return &swapper_spaces[entry.val >> 25]; }

unsigned long total_swapcache_pages(void)
{
    unsigned long ret = 0;
    for (unsigned i = 0; i < SWAP_CACHE_TYPES; i++)
        ret += swapper_spaces[i].nrpages;
    return ret;
}

void show_swap_cache_info(void)
{
    pr_info("%lu pages in swap cache\n", total_swapcache_pages());
    pr_info("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
            swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
    pr_info("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
    pr_info("Total swap = %lukB\n", (unsigned long)total_swap_pages << (PAGE_SHIFT - 10));
}

int __add_to_swap_cache(struct page *page, swp_entry_t entry)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(PageSwapCache(page));
    BUG_ON(!PageSwapBacked(page));

    get_page(page);
    SetPageSwapCache(page);
    set_page_private(page, entry.val);

    struct address_space *address_space = swap_address_space(entry);
    spin_lock_irq(&address_space->tree_lock);
    int error = radix_tree_insert(&address_space->page_tree, (u32)entry.val, page);
    if (likely(!error)) {
        address_space->nrpages++;
        __inc_zone_page_state(page, NR_FILE_PAGES);
        swap_cache_info.add_total++;
    }
    spin_unlock_irq(&address_space->tree_lock);

    if (unlikely(error)) {
        // Callers hold the slot's cache flag: only -ENOMEM can happen.
        WARN_ON(error == -EEXIST);
        set_page_private(page, 0UL);
        ClearPageSwapCache(page);
        put_page(page);
    }
    return error;
}

int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask)
{
    int error = radix_tree_maybe_preload(gfp_mask);
    if (!error) {
        error = __add_to_swap_cache(page, entry);
        radix_tree_preload_end();
    }
    return error;
}

void __delete_from_swap_cache(struct page *page)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(!PageSwapCache(page));
    BUG_ON(PageWriteback(page));

    swp_entry_t entry{page_private(page)};
    struct address_space *address_space = swap_address_space(entry);
    radix_tree_delete(&address_space->page_tree, (u32)page_private(page));
    set_page_private(page, 0);
    ClearPageSwapCache(page);
    address_space->nrpages--;
    __dec_zone_page_state(page, NR_FILE_PAGES);
    swap_cache_info.del_total++;
}

int add_to_swap(struct page *page, struct list_head *)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(!PageUptodate(page));

    swp_entry_t entry = get_swap_page();
    if (!entry.val)
        return 0;
    // Reclaim's tree nodes must not drain the reserves.
    int err = add_to_swap_cache(page, entry, GFP_HIGH_PRIO | GFP_NO_RESERVES | GFP_QUIET);
    if (!err) {
        // It must be written before it can be dropped.
        SetPageDirty(page);
        return 1;
    }
    swapcache_free(entry, nullptr);
    return 0;
}

void delete_from_swap_cache(struct page *page)
{
    swp_entry_t entry{page_private(page)};
    struct address_space *address_space = swap_address_space(entry);

    spin_lock_irq(&address_space->tree_lock);
    __delete_from_swap_cache(page);
    spin_unlock_irq(&address_space->tree_lock);

    swapcache_free(entry, page);
    put_page(page);
}

// A page leaving a mapping for good takes its swap-cache copy along when
// nobody else can want it.
static inline void free_swap_cache(struct page *page)
{
    if (PageSwapCache(page) && !page_mapped(page) && trylock_page(page)) {
        try_to_free_swap(page);
        unlock_page(page);
    }
}

void free_page_and_swap_cache(struct page *page)
{
    free_swap_cache(page);
    put_page(page);
}

// Unmapping hands over batches of pages: one lru drain, then the release
// in groups of a batch's size so a zone lock is taken once per group.
void free_pages_and_swap_cache(struct page **pages, int nr)
{
    lru_add_drain();
    while (nr) {
        int todo = nr < PAGEVEC_SIZE ? nr : PAGEVEC_SIZE;
        for (int i = 0; i < todo; i++)
            free_swap_cache(pages[i]);
        release_pages(pages, todo, false);
        pages += todo;
        nr -= todo;
    }
}

struct page *lookup_swap_cache(swp_entry_t entry)
{
    struct page *page = find_get_page(swap_address_space(entry), entry.val);
    if (page) {
        __atomic_add_fetch(&swap_cache_info.find_success, 1, __ATOMIC_RELAXED);
        if (PageReadahead(page)) {
            ClearPageReadahead(page);
            atomic_add_return(1, &swapin_readahead_hits);
        }
    }
    __atomic_add_fetch(&swap_cache_info.find_total, 1, __ATOMIC_RELAXED);
    return page;
}

struct page *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, bool *new_page_allocated)
{
    struct page *found_page, *new_page = nullptr;
    int err;

    *new_page_allocated = false;
    do {
        found_page = find_get_page(swap_address_space(entry), entry.val);
        if (found_page)
            break;

        if (!new_page) {
            new_page = alloc_page(gfp_mask);
            if (!new_page)
                break;
        }

        err = radix_tree_maybe_preload(gfp_mask & GFP_KERNEL_CTX);
        if (err)
            break;

        // Only the task that claims the cache flag inserts a page.
        err = swapcache_prepare(entry);
        if (err == -EEXIST) {
            radix_tree_preload_end();
            cond_resched();
            continue;
        }
        if (err) { // the slot was freed
            radix_tree_preload_end();
            break;
        }

        // Private so far: a plain flag update is enough.
        __SetPageLocked(new_page);
        __SetPageSwapBacked(new_page);
        err = __add_to_swap_cache(new_page, entry);
        if (likely(!err)) {
            radix_tree_preload_end();
            lru_cache_add_anon(new_page);
            *new_page_allocated = true;
            return new_page;
        }
        radix_tree_preload_end();
        __ClearPageSwapBacked(new_page);
        __ClearPageLocked(new_page);
        swapcache_free(entry, nullptr);
    } while (err != -ENOMEM);

    if (new_page)
        put_page(new_page);
    return found_page;
}

struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *, unsigned long)
{
    bool new_page;
    struct page *page = __read_swap_cache_async(entry, gfp_mask, &new_page);
    if (new_page)
        swap_readpage(page);
    return page;
}

unsigned long swapin_nr_pages(unsigned long offset)
{
    unsigned int pages, max_pages, last_ra;

    max_pages = 1u << READ_ONCE(page_cluster);
    if (max_pages <= 1)
        return 1;

    int seen = atomic_read(&swapin_readahead_hits);
    while (atomic_cmpxchg(&swapin_readahead_hits, seen, 0) != seen)
        seen = atomic_read(&swapin_readahead_hits);
    unsigned int hits = (unsigned int)seen;
    if (hits) {
        pages = hits + 2;
        unsigned int p = 1;
        while (p < pages)
            p <<= 1;
        pages = p < 4 ? 4 : p;
    } else {
        pages = (offset == prev_offset + 1 || offset + 1 == prev_offset) ? 2 : 1;
        prev_offset = offset;
    }
    if (pages > max_pages)
        pages = max_pages;

    // Shrink by at most half at a time.
    last_ra = (unsigned int)atomic_read(&last_readahead_pages) / 2;
    if (pages < last_ra)
        pages = last_ra;
    atomic_set(&last_readahead_pages, (int)pages);
    return pages;
}

struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma, unsigned long addr)
{
    unsigned long entry_offset = swp_offset(entry);
    unsigned long offset = entry_offset;
    unsigned long mask = swapin_nr_pages(offset) - 1;
    if (!mask)
        goto skip;

    {
        unsigned long start_offset = offset & ~mask;
        unsigned long end_offset = offset | mask;
        if (!start_offset) // the header
            start_offset++;
        struct blk_plug plug;
        blk_start_plug(&plug);
        for (offset = start_offset; offset <= end_offset; offset++) {
            struct page *page = read_swap_cache_async(swp_entry(swp_type(entry), offset), gfp_mask, vma, addr);
            if (!page)
                continue;
            if (offset != entry_offset)
                SetPageReadahead(page);
            put_page(page);
        }
        blk_finish_plug(&plug);
        lru_add_drain();
    }
skip:
    return read_swap_cache_async(entry, gfp_mask, vma, addr);
}

void swap_setup(void)
{
    for (unsigned i = 0; i < SWAP_CACHE_TYPES; i++) {
        struct address_space *space = &swapper_spaces[i];
        INIT_RADIX_TREE(&space->page_tree, GFP_ATOMIC_CTX | GFP_QUIET);
        spin_lock_init(&space->tree_lock);
        atomic_set(&space->i_mmap_writable, 0);
        space->i_mmap = RB_ROOT;
        INIT_LIST_HEAD(&space->i_mmap_nonlinear);
        mutex_init(&space->i_mmap_mutex);
        spin_lock_init(&space->private_lock);
        INIT_LIST_HEAD(&space->private_list);
        space->a_ops = &swap_aops;
        space->backing_dev_info = &swap_backing_dev_info;
    }
    if (bdi_init(&swap_backing_dev_info))
        panic("Failed to init swap bdi");
    // Up to 2^page_cluster pages per readahead.
    page_cluster = totalram_pages < (16UL << (20 - PAGE_SHIFT)) ? 2 : 3;
}

} // extern "C"

namespace {
int __init swap_setup_init(void)
{
    swap_setup();
    return 0;
}
} // namespace
subsys_initcall(swap_setup_init);
