// Balloon pages that compaction can move.  The list and the isolated count
// change under pages_lock (interrupts off); a page is locked while it moves
// between listed, isolated and dequeued, and its reference count tells the
// states apart (one on the list, two isolated).
#include <tovix/balloon_compaction.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/migrate.h>
#include <tovix/module.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

extern "C" {

struct balloon_dev_info *balloon_devinfo_alloc(void *balloon_dev_descriptor)
{
    struct balloon_dev_info *b_dev_info =
        (struct balloon_dev_info *)kmalloc(sizeof(*b_dev_info), GFP_KERNEL_CTX);
    if (!b_dev_info)
        return (struct balloon_dev_info *)ERR_PTR(-ENOMEM);
    b_dev_info->balloon_device = balloon_dev_descriptor;
    b_dev_info->mapping = nullptr;
    b_dev_info->isolated_pages = 0;
    spin_lock_init(&b_dev_info->pages_lock);
    INIT_LIST_HEAD(&b_dev_info->pages);
    return b_dev_info;
}

struct address_space *balloon_mapping_alloc(struct balloon_dev_info *b_dev_info,
                                             const struct address_space_operations *a_ops)
{
    struct address_space *mapping = (struct address_space *)kmalloc(sizeof(*mapping), GFP_KERNEL_CTX);
    if (!mapping)
        return (struct address_space *)ERR_PTR(-ENOMEM);
    address_space_init_once(mapping);
    mapping->host = nullptr;
    mapping->nrpages = 0;
    mapping->a_ops = a_ops;
    mapping->backing_dev_info = nullptr;
    // The allocation mask sits below the AS_* bits, which stay.
    mapping->flags = (mapping->flags & ~GFP_BITS_MASK) | GFP_HIGHUSER_MOVABLE_CTX | (1UL << AS_BALLOON_MAP);
    mapping->private_data = b_dev_info;
    b_dev_info->mapping = mapping;
    return mapping;
}

void balloon_mapping_free(struct address_space *balloon_mapping)
{
    kfree(balloon_mapping);
}

struct page *balloon_page_enqueue(struct balloon_dev_info *b_dev_info)
{
    struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE_CTX | GFP_NO_RESERVES | GFP_FAIL_FAST);
    if (!page)
        return nullptr;
    // Nobody else knows the page yet: the lock cannot be contended.
    BUG_ON(!trylock_page(page));
    unsigned long flags;
    spin_lock_irqsave(&b_dev_info->pages_lock, flags);
    page->mapping = b_dev_info->mapping;
    list_add(&page->lru, &b_dev_info->pages);
    spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
    unlock_page(page);
    return page;
}

struct page *balloon_page_dequeue(struct balloon_dev_info *b_dev_info)
{
    unsigned long flags;
    struct page *page, *tmp;
    bool dequeued = false;
    list_for_each_entry_safe(page, tmp, &b_dev_info->pages, lru)
    {
        // A page being isolated or migrated is locked: take another.
        if (!trylock_page(page))
            continue;
        spin_lock_irqsave(&b_dev_info->pages_lock, flags);
        if (balloon_page_movable(page)) {
            // The driver's reference; the list's goes when it frees it.
            get_page(page);
            page->mapping = nullptr;
            list_del(&page->lru);
            dequeued = true;
        }
        spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
        unlock_page(page);
        if (dequeued)
            return page;
    }
    // An empty balloon with no page isolated means pages were lost: the
    // driver's count and the list disagree.
    spin_lock_irqsave(&b_dev_info->pages_lock, flags);
    bool lost = list_empty(&b_dev_info->pages) && !b_dev_info->isolated_pages;
    spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
    WARN_ONCE(lost, "balloon: dequeue from an empty balloon (pages lost)\n");
    return nullptr;
}

bool balloon_page_isolate(struct page *page)
{
    if (!atomic_inc_not_zero(&page->_count))
        return false;
    if (trylock_page(page)) {
        // Listed and untouched: the list's reference and ours.
        if (balloon_page_flags_clear(page) && __is_movable_balloon_page(page) && page_count(page) == 2) {
            struct balloon_dev_info *b_dev_info = balloon_page_device(page);
            unsigned long flags;
            spin_lock_irqsave(&b_dev_info->pages_lock, flags);
            list_del(&page->lru);
            b_dev_info->isolated_pages++;
            spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
            unlock_page(page);
            return true;
        }
        unlock_page(page);
    }
    put_page(page);
    return false;
}

void balloon_page_putback(struct page *page)
{
    lock_page(page);
    if (isolated_balloon_page(page)) {
        struct balloon_dev_info *b_dev_info = balloon_page_device(page);
        unsigned long flags;
        spin_lock_irqsave(&b_dev_info->pages_lock, flags);
        list_add(&page->lru, &b_dev_info->pages);
        b_dev_info->isolated_pages--;
        spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
        put_page(page);
    } else {
        WARN_ON(1);
        dump_page(page, "not movable balloon page");
    }
    unlock_page(page);
}

int balloon_page_migrate(struct page *newpage, struct page *page, enum migrate_mode mode)
{
    int rc = -EAGAIN;
    // The target is fresh: nobody else can hold its lock.
    BUG_ON(!trylock_page(newpage));
    if (isolated_balloon_page(page)) {
        struct address_space *mapping = page->mapping;
        rc = mapping->a_ops->migratepage(mapping, newpage, page, mode);
    } else {
        WARN_ON(1);
        dump_page(page, "not movable balloon page");
    }
    unlock_page(newpage);
    return rc;
}

} // extern "C"
