// Page flags: bits 0-23 of page.flags, and the tests and changes of them.
//
// For each flag X: PageX(page) tests it; SetPageX / ClearPageX change it
// atomically (other CPUs may change other bits of the word at the same
// time); __SetPageX / __ClearPageX are plain read-modify-writes for pages
// nobody else can see yet (or under the owner's lock); TestSetPageX /
// TestClearPageX return the old value.
#pragma once

#include <tovix/bitops.h>
#include <tovix/mm_types.h>

enum pageflags {
    PG_locked = 0,
    PG_error = 1,
    PG_referenced = 2,
    PG_uptodate = 3,
    PG_dirty = 4,
    PG_lru = 5,
    PG_active = 6,
    PG_slab = 7,
    PG_owner_priv_1 = 8,
    PG_arch_1 = 9,
    PG_reserved = 10,
    PG_private = 11,
    PG_private_2 = 12,
    PG_writeback = 13,
    PG_head = 14,
    PG_tail = 15,
    PG_swapcache = 16,
    PG_mappedtodisk = 17,
    PG_reclaim = 18,
    PG_swapbacked = 19,
    PG_unevictable = 20,
    PG_mlocked = 21,
    PG_uncached = 22,
    PG_hwpoison = 23,
    __NR_PAGEFLAGS = 24,

    // Other owners' names for the same bits.
    PG_checked = PG_owner_priv_1,
    PG_pinned = PG_owner_priv_1,
    PG_savepinned = PG_dirty,
    PG_fscache = PG_private_2,
    PG_slob_free = PG_private,
};

// The zone index in the top two bits of page.flags.
#define ZONES_PGSHIFT 30
#define ZONES_WIDTH 2
#define ZONES_MASK ((1UL << ZONES_WIDTH) - 1)
// Every page flag.
#define PAGE_FLAGS_MASK ((1UL << __NR_PAGEFLAGS) - 1)

// Flags that must be clear when a page is freed, and when it is handed out.
#define PAGE_FLAGS_CHECK_AT_FREE                                                                  \
    (1UL << PG_locked | 1UL << PG_lru | 1UL << PG_active | 1UL << PG_slab | 1UL << PG_reserved |  \
     1UL << PG_private | 1UL << PG_private_2 | 1UL << PG_writeback | 1UL << PG_swapcache |         \
     1UL << PG_unevictable | 1UL << PG_mlocked | 1UL << PG_hwpoison)
#define PAGE_FLAGS_CHECK_AT_PREP PAGE_FLAGS_MASK
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0xb13ce1 && PAGE_FLAGS_CHECK_AT_PREP == 0xffffff);

// The _mapcount of a free buddy block's head page.
#define PAGE_BUDDY_MAPCOUNT_VALUE (-128)

extern "C" {
// The printable names of the flags, by bit, for page dumps.
extern const char *const pageflag_names[__NR_PAGEFLAGS];
}

// The flags word as the bit operations address it (the low 32 bits).
static inline volatile bitmap_word *__page_flags_word(const struct page *page)
{
    return (volatile bitmap_word *)&const_cast<struct page *>(page)->flags;
}

#define __PAGEFLAG_TEST(uname, lname)                                                             \
    static inline bool Page##uname(const struct page *page) { return test_bit(PG_##lname, __page_flags_word(page)); }
#define __PAGEFLAG_SET(uname, lname)                                                              \
    static inline void SetPage##uname(struct page *page) { set_bit(PG_##lname, __page_flags_word(page)); }     \
    static inline void ClearPage##uname(struct page *page) { clear_bit(PG_##lname, __page_flags_word(page)); }
#define __PAGEFLAG_NONATOMIC(uname, lname)                                                        \
    static inline void __SetPage##uname(struct page *page) { __set_bit(PG_##lname, __page_flags_word(page)); } \
    static inline void __ClearPage##uname(struct page *page)                                      \
    {                                                                                             \
        __clear_bit(PG_##lname, __page_flags_word(page));                                         \
    }
#define __PAGEFLAG_TESTSET(uname, lname)                                                          \
    static inline bool TestSetPage##uname(struct page *page)                                      \
    {                                                                                             \
        return test_and_set_bit(PG_##lname, __page_flags_word(page));                             \
    }                                                                                             \
    static inline bool TestClearPage##uname(struct page *page)                                    \
    {                                                                                             \
        return test_and_clear_bit(PG_##lname, __page_flags_word(page));                           \
    }
#define PAGEFLAG(uname, lname)                                                                    \
    __PAGEFLAG_TEST(uname, lname)                                                                 \
    __PAGEFLAG_SET(uname, lname)                                                                  \
    __PAGEFLAG_NONATOMIC(uname, lname)                                                            \
    __PAGEFLAG_TESTSET(uname, lname)

PAGEFLAG(Locked, locked)
PAGEFLAG(Error, error)
PAGEFLAG(Referenced, referenced)
PAGEFLAG(Uptodate, uptodate)
PAGEFLAG(Dirty, dirty)
PAGEFLAG(LRU, lru)
PAGEFLAG(Active, active)
PAGEFLAG(Slab, slab)
PAGEFLAG(Checked, checked)
PAGEFLAG(Pinned, pinned)
PAGEFLAG(SavePinned, savepinned)
PAGEFLAG(Reserved, reserved)
PAGEFLAG(Private, private)
PAGEFLAG(Private2, private_2)
PAGEFLAG(Writeback, writeback)
PAGEFLAG(Head, head)
PAGEFLAG(Tail, tail)
PAGEFLAG(SwapCache, swapcache)
PAGEFLAG(MappedToDisk, mappedtodisk)
PAGEFLAG(Reclaim, reclaim)
PAGEFLAG(SwapBacked, swapbacked)
PAGEFLAG(Unevictable, unevictable)
PAGEFLAG(Mlocked, mlocked)
PAGEFLAG(Uncached, uncached)
PAGEFLAG(HWPoison, hwpoison)

#undef PAGEFLAG
#undef __PAGEFLAG_TEST
#undef __PAGEFLAG_SET
#undef __PAGEFLAG_NONATOMIC
#undef __PAGEFLAG_TESTSET

// Part of a compound page: its head or one of its tails.
static inline bool PageCompound(const struct page *page)
{
    return (page->flags & (1UL << PG_head | 1UL << PG_tail)) != 0;
}

// A free buddy block's head (marked in _mapcount, not in the flags).
static inline bool PageBuddy(const struct page *page)
{
    return atomic_read(&page->_mapcount) == PAGE_BUDDY_MAPCOUNT_VALUE;
}
static inline void __SetPageBuddy(struct page *page) { atomic_set(&page->_mapcount, PAGE_BUDDY_MAPCOUNT_VALUE); }
static inline void __ClearPageBuddy(struct page *page) { atomic_set(&page->_mapcount, -1); }

// A slab page taken from the emergency reserves: PG_active on a slab page.
static inline bool PageSlabPfmemalloc(const struct page *page) { return PageSlab(page) && PageActive(page); }
static inline void SetPageSlabPfmemalloc(struct page *page) { SetPageActive(page); }
static inline void __ClearPageSlabPfmemalloc(struct page *page) { __ClearPageActive(page); }
static inline void ClearPageSlabPfmemalloc(struct page *page) { ClearPageActive(page); }
