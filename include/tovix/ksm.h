// Same-page merging: "ksmd" scans the areas processes marked mergeable
// (madvise advice 12) a few pages per wake-up and replaces pages of equal
// contents by one write-protected merged page; a write to it takes an
// ordinary copy-on-write fault.
//
// A merged page is anonymous with both mapping bits set: its `mapping` is
// its stable node | 3 (3 alone while the page has no node yet).  The VM
// reaches the merging code at a few fixed points only: advice 12 and 13,
// fork and address-space teardown, the reverse-map walk, swap-in and
// migration.  Everything else treats a merged page as anonymous.
//
// Locks: ksm_thread_mutex (a whole scan batch, and changes of "run") ->
// the scanned space's mmap_sem -> page lock -> anon_vma root ->
// page-table lock; the slot list and hash sit under a spinlock of their
// own.
#pragma once

#include <tovix/bitops.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>

struct rmap_walk_control;

// The madvise advice of the merging code.
constexpr int KSM_MADV_MERGEABLE = 12;
constexpr int KSM_MADV_UNMERGEABLE = 13;

// Areas that may never be merged: already mergeable, shared or may-share,
// raw frames, I/O, no-expand, huge pages, nonlinear, mixed map.
constexpr unsigned long KSM_REFUSED_FLAGS = VMA_MERGEABLE | VMA_SHARED | VMA_MAY_SHARE | VMA_RAW_FRAMES |
                                            VMA_DEVICE_IO | VMA_NO_EXPAND | VMA_HUGE_POOL | VMA_NONLINEAR |
                                            VMA_MIXED_FRAMES;
static_assert(KSM_REFUSED_FLAGS == 0x90c44488);

// Whether the advice changes an area with these flags: only then does it
// register the space or break merged pages (under mmap_sem for writing).
static inline bool ksm_advice_changes(unsigned long vm_flags, int advice)
{
    if (advice == KSM_MADV_MERGEABLE)
        return !(vm_flags & KSM_REFUSED_FLAGS);
    return advice == KSM_MADV_UNMERGEABLE && (vm_flags & VMA_MERGEABLE);
}

// Bit 16 of mm_struct.flags: the space has a slot on ksmd's list (fork
// keeps bits 0-8 only, so a child registers itself).
#define ASPACE_MERGEABLE 16

extern "C" {

// madvise advice 12 (register) and 13 (break merged pages, unregister) on
// [start, end) of vma; *vm_flags is the area's flags to change.  The
// caller holds mmap_sem for writing.
int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
                unsigned long *vm_flags);
int __ksm_enter(struct mm_struct *mm);
void __ksm_exit(struct mm_struct *mm);
// Swap-in of a page another space may have brought in: the page itself,
// a private copy (locked, up to date, dirty), or null without memory.
struct page *ksm_might_need_to_copy(struct page *page, struct vm_area_struct *vma, unsigned long address);
// The reverse-map walk of a merged page (locked by the caller).
int rmap_walk_ksm(struct page *page, struct rmap_walk_control *rwc);
// Migration moved a merged page's contents to newpage.
void ksm_migrate_page(struct page *newpage, struct page *oldpage);

// What the sysfs files show, for the test suites too.
extern unsigned long ksm_pages_shared;
extern unsigned long ksm_pages_sharing;
extern unsigned long ksm_pages_unshared;
extern unsigned long ksm_rmap_items;
// Test builds: one batch of ksmd's work, under its mutex (false when no
// space is registered: nothing was scanned), and the number of full scans
// completed.
bool ksm_scan_batch(unsigned int pages);
unsigned long ksm_full_scans(void);

} // extern "C"

// Both mapping bits: a merged page.
static inline bool PageKsm(const struct page *page)
{
    return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_FLAGS;
}

// The space's slot bit, read and changed atomically.
static inline bool mm_is_mergeable(struct mm_struct *mm)
{
    return test_bit(ASPACE_MERGEABLE, (volatile bitmap_word *)&mm->flags);
}

static inline int ksm_fork(struct mm_struct *mm, struct mm_struct *oldmm)
{
    if (mm_is_mergeable(oldmm))
        return __ksm_enter(mm);
    return 0;
}

static inline void ksm_exit(struct mm_struct *mm)
{
    if (mm_is_mergeable(mm))
        __ksm_exit(mm);
}
