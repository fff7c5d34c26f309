// MMU notifiers: a secondary translator of user addresses (a device or a
// hypervisor module) registers on an address space and hears of every
// change, clearing, ageing and teardown of its entries, so it can drop its
// own copies.  Nothing inside the system registers one; the page-table
// code calls the mmu_notifier_* points below, which cost one test of
// mm->mmu_notifier_mm when nobody listens.
//
// Readers walk the list under one global sleepable-RCU domain, so the
// methods may sleep; list changes take the space's spinlock; registration
// excludes every page-table change with mm_take_all_locks.
#pragma once

#include <tovix/list.h>
#include <tovix/mm_types.h>
#include <tovix/spinlock.h>
#include <tovix/x86/pgtable.h>

struct mmu_notifier;

struct mmu_notifier_ops {
    void (*release)(struct mmu_notifier *mn, struct mm_struct *mm);
    int (*clear_flush_young)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address);
    int (*test_young)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address);
    void (*change_pte)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address, pte_t pte);
    void (*invalidate_page)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address);
    void (*invalidate_range_start)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
                                   unsigned long end);
    void (*invalidate_range_end)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
                                 unsigned long end);
};

// Supplied by the module.
struct mmu_notifier {
    struct hlist_node hlist;
    const struct mmu_notifier_ops *ops;
};

// Per address space, allocated on the first registration.
struct mmu_notifier_mm {
    struct hlist_head list;
    spinlock_t lock;
};

extern "C" {

// The caller holds a user reference on mm.  0, -ENOMEM or -EINTR.
int mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm);
// The same with mmap_sem already held for writing.
int __mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm);
void mmu_notifier_unregister(struct mmu_notifier *mn, struct mm_struct *mm);

void __mmu_notifier_release(struct mm_struct *mm);
int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long address);
int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address);
void __mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte);
void __mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address);
void __mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start, unsigned long end);
void __mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start, unsigned long end);
// From the final drop of mm_count: the list must be empty.
void __mmu_notifier_mm_destroy(struct mm_struct *mm);

} // extern "C"

// ---- The notification points

static inline bool mm_has_notifiers(struct mm_struct *mm) { return mm->mmu_notifier_mm != nullptr; }

static inline void mmu_notifier_release(struct mm_struct *mm)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_release(mm);
}
static inline int mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long address)
{
    return mm_has_notifiers(mm) ? __mmu_notifier_clear_flush_young(mm, address) : 0;
}
static inline int mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
    return mm_has_notifiers(mm) ? __mmu_notifier_test_young(mm, address) : 0;
}
static inline void mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_change_pte(mm, address, pte);
}
static inline void mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_invalidate_page(mm, address);
}
static inline void mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start,
                                                       unsigned long end)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_invalidate_range_start(mm, start, end);
}
static inline void mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_invalidate_range_end(mm, start, end);
}
static inline void mmu_notifier_mm_destroy(struct mm_struct *mm)
{
    if (mm_has_notifiers(mm))
        __mmu_notifier_mm_destroy(mm);
}
