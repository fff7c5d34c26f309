// Allocation flags and the page allocator's entry points.
//
// Every allocating call takes a `gfp_t`: 25 bits that say which zones may
// serve the request (the low four, read by gfp_zone()), how hard the
// allocator may try (sleep, start I/O, call into filesystems, dip below
// the watermarks), the mobility of what is allocated (which page blocks it
// should come from) and a few requests (zeroed pages, a compound page, no
// failure report).  Callers pick one of the context masks below and add
// bits to it; code that may not sleep uses GFP_ATOMIC_CTX or
// GFP_NOWAIT_CTX.
//
// Every request is first masked with `gfp_allowed_mask`, which keeps
// sleeping, I/O and filesystem calls out until start-up has threads to
// wait for.
#pragma once

#include <tovix/types.h>
#include <tovix/mmzone.h>

// Zone modifiers.
constexpr gfp_t GFP_ZONE_DMA = 0x1;      // DMA zone only
constexpr gfp_t GFP_ZONE_HIGHMEM = 0x2;  // high memory allowed
constexpr gfp_t GFP_ZONE_DMA32 = 0x4;    // the Normal zone on this machine
constexpr gfp_t GFP_ZONE_MOVABLE = 0x8;  // movable: also a mobility class
// How hard the allocator may try.
constexpr gfp_t GFP_MAY_WAIT = 0x10;     // may sleep: compaction, reclaim, OOM
constexpr gfp_t GFP_HIGH_PRIO = 0x20;    // may go further below the min watermark
constexpr gfp_t GFP_MAY_IO = 0x40;       // reclaim may start I/O
constexpr gfp_t GFP_MAY_FS = 0x80;       // reclaim may call filesystems; OOM killer allowed
constexpr gfp_t GFP_CACHE_COLD = 0x100;  // from the cold end of a per-CPU list
constexpr gfp_t GFP_QUIET = 0x200;       // no failure report
constexpr gfp_t GFP_RETRY_HARD = 0x400;  // large orders retry while reclaim progresses
constexpr gfp_t GFP_MUST_SUCCEED = 0x800;
constexpr gfp_t GFP_FAIL_FAST = 0x1000;  // no retry after reclaim, no OOM killer
constexpr gfp_t GFP_USE_RESERVES = 0x2000;
constexpr gfp_t GFP_COMPOUND = 0x4000;   // orders above 0 become a compound page
constexpr gfp_t GFP_ZEROED = 0x8000;
constexpr gfp_t GFP_NO_RESERVES = 0x10000;
constexpr gfp_t GFP_CPUSET_STRICT = 0x20000;
constexpr gfp_t GFP_LOCAL_NODE_ONLY = 0x40000;
constexpr gfp_t GFP_MT_RECLAIMABLE = 0x80000; // mobility: reclaimable kernel object
// Carried for their owners; the page allocator does not read them.
constexpr gfp_t GFP_BIT20 = 0x100000;
constexpr gfp_t GFP_BIT21 = 0x200000;
constexpr gfp_t GFP_NO_KSWAPD_WAKE = 0x400000;
constexpr gfp_t GFP_BIT23 = 0x800000;
constexpr gfp_t GFP_FOR_WRITE = 0x1000000; // page-cache page about to be dirtied

constexpr unsigned GFP_BITS_SHIFT = 25;
constexpr gfp_t GFP_BITS_MASK = (1u << GFP_BITS_SHIFT) - 1;
constexpr gfp_t GFP_ZONEMASK = GFP_ZONE_DMA | GFP_ZONE_HIGHMEM | GFP_ZONE_DMA32 | GFP_ZONE_MOVABLE;

// What a caller's context allows.
constexpr gfp_t GFP_ATOMIC_CTX = GFP_HIGH_PRIO;
constexpr gfp_t GFP_NOWAIT_CTX = 0;
constexpr gfp_t GFP_NOIO_CTX = GFP_MAY_WAIT;
constexpr gfp_t GFP_NOFS_CTX = GFP_MAY_WAIT | GFP_MAY_IO;
constexpr gfp_t GFP_KERNEL_CTX = GFP_MAY_WAIT | GFP_MAY_IO | GFP_MAY_FS;
constexpr gfp_t GFP_USER_CTX = GFP_KERNEL_CTX | GFP_CPUSET_STRICT;
constexpr gfp_t GFP_HIGHUSER_CTX = GFP_USER_CTX | GFP_ZONE_HIGHMEM;
constexpr gfp_t GFP_HIGHUSER_MOVABLE_CTX = GFP_HIGHUSER_CTX | GFP_ZONE_MOVABLE;
static_assert(GFP_KERNEL_CTX == 0xd0 && GFP_NOFS_CTX == 0x50 && GFP_USER_CTX == 0x200d0);
static_assert(GFP_HIGHUSER_CTX == 0x200d2 && GFP_HIGHUSER_MOVABLE_CTX == 0x200da);

// The part of a request that matters to reclaim, and its placement
// constraints: what the slab and vmalloc code pass on to the allocations
// they make for themselves.
constexpr gfp_t GFP_RECLAIM_MASK = 0x13ef0;
constexpr gfp_t GFP_CONSTRAINT_MASK = GFP_CPUSET_STRICT | GFP_LOCAL_NODE_ONLY;
// `gfp_allowed_mask` until start-up ends: no sleeping, no I/O, no filesystem.
constexpr gfp_t GFP_BOOT_MASK = GFP_BITS_MASK & ~(GFP_MAY_WAIT | GFP_MAY_IO | GFP_MAY_FS);
static_assert(GFP_BOOT_MASK == 0x1ffff2f);

// The highest zone a request may use: a two-bit field of one constant,
// selected by the four zone-modifier bits.  Plain, DMA32, movable and
// DMA32|movable give Normal; DMA (with or without movable) gives DMA;
// highmem gives HighMem, highmem|movable gives Movable; every other
// combination is a caller error and gives DMA.
static constexpr enum zone_type gfp_zone(gfp_t flags)
{
    return (enum zone_type)((0x1310121u >> (2 * (flags & GFP_ZONEMASK))) & 3);
}
static_assert(gfp_zone(0) == ZONE_NORMAL && gfp_zone(GFP_ZONE_DMA) == ZONE_DMA);
static_assert(gfp_zone(GFP_ZONE_HIGHMEM) == ZONE_HIGHMEM);
static_assert(gfp_zone(GFP_ZONE_HIGHMEM | GFP_ZONE_MOVABLE) == ZONE_MOVABLE);
static_assert(gfp_zone(GFP_ZONE_DMA | GFP_ZONE_HIGHMEM) == ZONE_DMA);

struct page;
struct list_head;

extern "C" {

// Every request is ANDed with this first (see GFP_BOOT_MASK).
extern gfp_t gfp_allowed_mask;

// ---- Entry points.  A null page (or address 0) is the only failure.

// The one real allocator; `nodemask` may be null.  Any context with
// non-sleeping flags.
struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                    nodemask_t *nodemask);
// 2^order pages' low-memory address; never with GFP_ZONE_HIGHMEM.
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
// The smallest order holding size, with the pages past the end of size
// given back one by one.
void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);
// Pages for the kernel's own objects (kmalloc of large sizes).
struct page *alloc_kmem_pages(gfp_t gfp_mask, unsigned int order);
struct page *alloc_kmem_pages_node(int nid, gfp_t gfp_mask, unsigned int order);
void __free_kmem_pages(struct page *page, unsigned int order);
void free_kmem_pages(unsigned long addr, unsigned int order);

// Drops one reference; the last one frees the block.
void __free_pages(struct page *page, unsigned int order);
// The same by low-memory address; 0 is ignored.
void free_pages(unsigned long addr, unsigned int order);
// One order-0 page to this CPU's list (cold: its tail).
void free_hot_cold_page(struct page *page, bool cold);
void free_hot_cold_page_list(struct list_head *list, bool cold);

// Empty per-CPU page lists: this CPU's (the argument is ignored), one
// CPU's, or every online CPU's that holds pages (waits for them).
void drain_local_pages(void *arg);
void drain_pages(unsigned int cpu);
void drain_all_pages(void);

// Whether these flags, in the current context, may ignore the watermarks.
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);

// Suspend: no I/O or filesystem calls from allocations meanwhile.
void pm_restrict_gfp_mask(void);
void pm_restore_gfp_mask(void);
bool pm_suspended_storage(void);

} // extern "C"

// The migrate type an allocation's pages come from: movable and
// reclaimable each have theirs, everything else is unmovable.
static inline int gfpflags_to_migratetype(gfp_t gfp_flags)
{
    if (page_group_by_mobility_disabled)
        return MIGRATE_UNMOVABLE;
    return (((gfp_flags & GFP_ZONE_MOVABLE) != 0) << 1) | ((gfp_flags & GFP_MT_RECLAIMABLE) != 0);
}

// The zone list an allocation walks: with one node, always node 0's.
static inline struct zonelist *node_zonelist(int nid, gfp_t)
{
    (void)nid;
    return NODE_DATA(nid)->node_zonelists;
}

static inline struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
    return __alloc_pages_nodemask(gfp_mask, order, node_zonelist(numa_node_id(), gfp_mask), nullptr);
}
static inline struct page *alloc_page(gfp_t gfp_mask) { return alloc_pages(gfp_mask, 0); }
static inline struct page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
    return __alloc_pages_nodemask(gfp_mask, order, node_zonelist(nid, gfp_mask), nullptr);
}
static inline unsigned long __get_free_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask, 0); }
static inline void __free_page(struct page *page) { __free_pages(page, 0); }
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }
