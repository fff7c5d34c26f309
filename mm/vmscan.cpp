// Reclaim's removal of a clean page from its mapping.  (The scanning of
// the LRU lists that calls it comes with page reclaim.)
#include <tovix/bug.h>
#include <tovix/fs.h>
#include <tovix/memcontrol.h>
#include <tovix/not_built.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>

namespace {

// Takes the page out of its mapping if nobody but the cache and the
// caller holds it and it is clean; the count is frozen at 0 while we
// decide, so a lockless lookup cannot take a new reference meanwhile.
int __remove_mapping(struct address_space *mapping, struct page *page)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(mapping != page_mapping(page));
    spin_lock_irq(&mapping->tree_lock);
    // The caller's reference and the cache's: nobody else may hold one.
    if (atomic_cmpxchg(&page->_count, 2, 0) != 2)
        goto cannot_free;
    if (PageDirty(page)) { // dirtied through a mapping meanwhile
        atomic_set(&page->_count, 2);
        goto cannot_free;
    }
    if (PageSwapCache(page)) {
        atomic_set(&page->_count, 2);
        NOT_BUILT("__remove_mapping of a swap-cache page (swap)");
        goto cannot_free;
    }
    {
        void (*freepage)(struct page *) = mapping->a_ops->freepage;
        __delete_from_page_cache(page, nullptr);
        spin_unlock_irq(&mapping->tree_lock);
        mem_cgroup_uncharge_cache_page(page);
        if (freepage)
            freepage(page);
    }
    return 1;

cannot_free:
    spin_unlock_irq(&mapping->tree_lock);
    return 0;
}

} // namespace

extern "C" int remove_mapping(struct address_space *mapping, struct page *page)
{
    if (__remove_mapping(mapping, page)) {
        // The cache's reference is gone with the entry; the caller keeps
        // its own.
        atomic_set(&page->_count, 1);
        return 1;
    }
    return 0;
}
