// Balloon pages: pages a paravirtual balloon driver took from the guest,
// listed under a mapping marked AS_BALLOON_MAP so that compaction can move
// them.  The driver supplies the move itself (its mapping's migratepage).
//
// A movable balloon page has no page flags, no mappings and a balloon
// mapping; listed it holds one reference, isolated for migration two.
#pragma once

#include <tovix/fs.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/spinlock.h>

struct balloon_dev_info {
    void *balloon_device;          // the driver's own record
    struct address_space *mapping; // the balloon mapping
    unsigned long isolated_pages;  // pages isolated for migration
    spinlock_t pages_lock;         // with interrupts off
    struct list_head pages;        // listed balloon pages, through lru
};

extern "C" {

// Records and mappings: ERR_PTR(-ENOMEM) on failure.
struct balloon_dev_info *balloon_devinfo_alloc(void *balloon_dev_descriptor);
struct address_space *balloon_mapping_alloc(struct balloon_dev_info *b_dev_info,
                                             const struct address_space_operations *a_ops);
void balloon_mapping_free(struct address_space *balloon_mapping);
// A new page in the balloon, or null.
struct page *balloon_page_enqueue(struct balloon_dev_info *b_dev_info);
// A page out of the balloon (with a reference for the driver), or null.
struct page *balloon_page_dequeue(struct balloon_dev_info *b_dev_info);
bool balloon_page_isolate(struct page *page);
void balloon_page_putback(struct page *page);
int balloon_page_migrate(struct page *newpage, struct page *page, enum migrate_mode mode);

} // extern "C"

static inline bool mapping_balloon(const struct address_space *mapping)
{
    return mapping && (mapping->flags & (1UL << AS_BALLOON_MAP));
}
static inline struct balloon_dev_info *balloon_page_device(struct page *page)
{
    return page->mapping ? (struct balloon_dev_info *)page->mapping->private_data : nullptr;
}
// Its mapping is a balloon mapping.
static inline bool __is_movable_balloon_page(struct page *page) { return mapping_balloon(page->mapping); }
// No page flags (the page lock aside: movers hold it while they test), not
// mapped, a balloon mapping.
static inline bool balloon_page_flags_clear(struct page *page)
{
    return (page->flags & PAGE_FLAGS_MASK & ~(1UL << PG_locked)) == 0 && !page_mapped(page);
}
// Listed, not isolated: exactly the list's reference.
static inline bool balloon_page_movable(struct page *page)
{
    return balloon_page_flags_clear(page) && page_count(page) == 1 && __is_movable_balloon_page(page);
}
// Isolated for migration: the list's and the isolation's references.
static inline bool isolated_balloon_page(struct page *page)
{
    return balloon_page_flags_clear(page) && page_count(page) >= 2 && __is_movable_balloon_page(page);
}
