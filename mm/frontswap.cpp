// Frontswap: the thin layer between the swap code and its one optional
// backend.  It owns the per-slot "held by the backend" bits of each area
// (the area's frontswap_map, allocated by swapon), their count, the four
// statistics counters and the replay of area inits for a backend that
// registers after swapon.  It never touches the swap device itself.
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/debugfs.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/frontswap.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/plist.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>

extern "C" {

struct frontswap_ops *frontswap_ops;
bool frontswap_writethrough_enabled;
bool frontswap_tmem_exclusive_gets_enabled;
u64 frontswap_loads;
u64 frontswap_succ_stores;
u64 frontswap_failed_stores;
u64 frontswap_invalidates;

} // extern "C"

namespace {

// Areas enabled while no backend was registered: their init is replayed
// at registration.
DECLARE_BITMAP(need_init, FRONTSWAP_TYPES);

bitmap_word *map_of(struct swap_info_struct *sis) { return (bitmap_word *)sis->frontswap_map; }

struct slot {
    unsigned type;
    pgoff_t offset;
    struct swap_info_struct *sis;
};

slot slot_of(struct page *page)
{
    swp_entry_t entry{page_private(page)};
    unsigned type = swp_type(entry);
    return slot{type, swp_offset(entry), swap_info[type]};
}

} // namespace

extern "C" {

struct frontswap_ops *frontswap_register_ops(struct frontswap_ops *ops)
{
    for (unsigned type = 0; type < FRONTSWAP_TYPES; type++) {
        if (!test_and_clear_bit(type, need_init))
            continue;
        struct swap_info_struct *sis = type < nr_swapfiles ? swap_info[type] : nullptr;
        if (!sis || !sis->frontswap_map)
            return (struct frontswap_ops *)ERR_PTR(-EINVAL);
        ops->init(type);
    }
    struct frontswap_ops *old = frontswap_ops;
    WRITE_ONCE(frontswap_ops, ops);
    return old;
}
EXPORT_SYMBOL(frontswap_register_ops);

void frontswap_writethrough(bool enable) { frontswap_writethrough_enabled = enable; }
EXPORT_SYMBOL(frontswap_writethrough);

void frontswap_tmem_exclusive_gets(bool enable) { frontswap_tmem_exclusive_gets_enabled = enable; }
EXPORT_SYMBOL(frontswap_tmem_exclusive_gets);

void __frontswap_init(unsigned type, unsigned long *map)
{
    BUG_ON(type >= FRONTSWAP_TYPES || type >= nr_swapfiles);
    struct swap_info_struct *sis = swap_info[type];
    if (WARN_ON(!map))
        return;
    sis->frontswap_map = map;
    struct frontswap_ops *ops = READ_ONCE(frontswap_ops);
    if (ops)
        ops->init(type);
    else
        set_bit(type, need_init);
}
EXPORT_SYMBOL(__frontswap_init);

bool __frontswap_test(struct swap_info_struct *sis, pgoff_t offset)
{
    return READ_ONCE(frontswap_ops) && sis->frontswap_map && test_bit(offset, map_of(sis));
}
EXPORT_SYMBOL(__frontswap_test);

int __frontswap_store(struct page *page)
{
    struct frontswap_ops *ops = READ_ONCE(frontswap_ops);
    if (!ops)
        return -1;
    BUG_ON(!PageLocked(page));
    slot s = slot_of(page);
    if (!s.sis->frontswap_map)
        return -1;
    bool dup = test_bit(s.offset, map_of(s.sis));
    int ret = ops->store(s.type, s.offset, page);
    if (ret == 0) {
        set_bit(s.offset, map_of(s.sis));
        frontswap_succ_stores++;
        if (!dup)
            atomic_inc(&s.sis->frontswap_pages);
    } else {
        frontswap_failed_stores++;
        // The backend dropped its older copy when the new one failed.
        if (dup) {
            clear_bit(s.offset, map_of(s.sis));
            atomic_dec(&s.sis->frontswap_pages);
        }
    }
    if (frontswap_writethrough_enabled)
        return -1;
    return ret;
}
EXPORT_SYMBOL(__frontswap_store);

int __frontswap_load(struct page *page)
{
    BUG_ON(!PageLocked(page));
    slot s = slot_of(page);
    if (!__frontswap_test(s.sis, s.offset))
        return -1;
    int ret = READ_ONCE(frontswap_ops)->load(s.type, s.offset, page);
    if (ret == 0) {
        frontswap_loads++;
        if (frontswap_tmem_exclusive_gets_enabled) {
            // The page in memory is now the only copy.
            SetPageDirty(page);
            clear_bit(s.offset, map_of(s.sis));
            atomic_dec(&s.sis->frontswap_pages);
        }
    }
    return ret;
}
EXPORT_SYMBOL(__frontswap_load);

void __frontswap_invalidate_page(unsigned type, pgoff_t offset)
{
    BUG_ON(type >= nr_swapfiles);
    struct swap_info_struct *sis = swap_info[type];
    if (!__frontswap_test(sis, offset))
        return;
    frontswap_ops->invalidate_page(type, offset);
    clear_bit(offset, map_of(sis));
    atomic_dec(&sis->frontswap_pages);
    frontswap_invalidates++;
}
EXPORT_SYMBOL(__frontswap_invalidate_page);

void __frontswap_invalidate_area(unsigned type)
{
    BUG_ON(type >= nr_swapfiles);
    struct swap_info_struct *sis = swap_info[type];
    struct frontswap_ops *ops = READ_ONCE(frontswap_ops);
    if (ops) {
        if (!sis->frontswap_map)
            return;
        ops->invalidate_area(type);
        atomic_set(&sis->frontswap_pages, 0);
        // One bit per slot, in whole 32-bit words.
        unsigned long words = ((unsigned long)sis->max + 31) / 32;
        for (unsigned long i = 0; i < words; i++)
            ((u32 *)sis->frontswap_map)[i] = 0;
    }
    clear_bit(type, need_init);
}
EXPORT_SYMBOL(__frontswap_invalidate_area);

} // extern "C"

namespace {

// Under swap_lock.
unsigned long curr_pages_locked()
{
    unsigned long total = 0;
    struct swap_info_struct *si;
    plist_for_each_entry(si, &swap_active_head, list) total += (unsigned long)atomic_read(&si->frontswap_pages);
    return total;
}

} // namespace

extern "C" {

unsigned long frontswap_curr_pages(void)
{
    spin_lock(&swap_lock);
    unsigned long total = curr_pages_locked();
    spin_unlock(&swap_lock);
    return total;
}
EXPORT_SYMBOL(frontswap_curr_pages);

void frontswap_shrink(unsigned long target_pages)
{
    int type = -1;
    unsigned long pages_to_unuse = 0;

    spin_lock(&swap_lock);
    unsigned long total = curr_pages_locked();
    if (total <= target_pages) {
        spin_unlock(&swap_lock);
        return;
    }
    unsigned long wanted = total - target_pages;
    struct swap_info_struct *si;
    plist_for_each_entry(si, &swap_active_head, list)
    {
        unsigned long held = (unsigned long)atomic_read(&si->frontswap_pages);
        // 0 asks try_to_unuse for every page the backend holds.
        unsigned long unuse = wanted < held ? wanted : 0;
        long commit = (long)(unuse ? unuse : held);
        if (security_vm_enough_memory_mm(current->mm, commit))
            continue;
        vm_unacct_memory(commit);
        type = si->type;
        pages_to_unuse = unuse;
        break;
    }
    spin_unlock(&swap_lock);
    if (type >= 0)
        try_to_unuse((unsigned)type, true, pages_to_unuse);
}
EXPORT_SYMBOL(frontswap_shrink);

} // extern "C"

namespace {

int __init init_frontswap(void)
{
    struct dentry *root = debugfs_create_dir("frontswap", nullptr);
    if (!root)
        return -ENXIO;
    debugfs_create_u64("loads", 0444, root, &frontswap_loads);
    debugfs_create_u64("succ_stores", 0444, root, &frontswap_succ_stores);
    debugfs_create_u64("failed_stores", 0444, root, &frontswap_failed_stores);
    debugfs_create_u64("invalidates", 0444, root, &frontswap_invalidates);
    return 0;
}

} // namespace

device_initcall(init_frontswap);
