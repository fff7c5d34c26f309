// Page frames: from frame numbers and kernel addresses to `page` records
// and back, reference counts, zones of pages, and the start-up of the
// page allocator (zones laid out, boot memory handed over).
//
// Frame n's record is mem_map[n].  Low memory (below `high_memory`) is
// mapped at 0xC0000000 plus its physical address; a high-memory page has
// no permanent kernel address (highmem.h maps it when needed).
#pragma once

#include <tovix/gfp.h>
#include <tovix/kernel.h>
#include <tovix/mm_types.h>
#include <tovix/mmzone.h>
#include <tovix/page-flags.h>
#include <tovix/pfn.h>
#include <tovix/x86/page.h>

#define PAGE_ALIGN(addr) ALIGN(addr, PAGE_SIZE)

struct sysinfo;

extern "C" {

extern struct page *mem_map;
extern unsigned long max_mapnr;
// The kernel address just past directly mapped low memory.
extern void *high_memory;
// Pages handed to the page allocator, all zones.
extern unsigned long totalram_pages;

// ---- Records of pages

// A low-memory page's permanent address; a high page's current kmap, or
// null.  Never takes a lock for a low page.
void *page_address(const struct page *page);

// Drops a reference; the last one frees the page (a compound page through
// its destructor).
void put_page(struct page *page);
// Gives each page of a non-compound order-n block its own reference.
void split_page(struct page *page, unsigned int order);
// Takes a free block out of the buddy lists as single pages; 0 when that
// would take the zone below its low watermark, else 2^order.
int split_free_page(struct page *page);

typedef void compound_page_dtor(struct page *page);
void prep_compound_page(struct page *page, unsigned long order);
void free_compound_page(struct page *page);

// The bad-page report and the page dump.
void dump_page(struct page *page, const char *reason);
void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags);

// ---- Start-up: zones, page records and the hand-over of boot memory

// Zone limits in frames {DMA, Normal, HighMem, Movable}.
void free_area_init_nodes(unsigned long *max_zone_pfn);
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                         unsigned long *zholes_size);
enum memmap_context {
    MEMMAP_EARLY,
    MEMMAP_HOTPLUG,
};
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                      enum memmap_context context);
int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size,
                              enum memmap_context context);
unsigned long find_min_pfn_with_active_regions(void);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
void set_dma_reserve(unsigned long new_dma_reserve);
// Registers the page allocator's CPU notifier.
void page_alloc_init(void);
// The architecture's hand-over: high pages one by one, then the boot
// allocator's free low memory, then the summary line.
void mem_init(void);
void mem_init_print_info(const char *str);

// Releases [start, end) of reserved memory to the allocator, filled with
// poison when it is 0-255; logs "Freeing %s memory" when s is given.
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
// One high page, counted once in every total.
void free_highmem_page(struct page *page);
// Adds count to the page's zone's managed pages and the totals.
void adjust_managed_page_count(struct page *page, long count);

// ---- Totals and reports

unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
void si_meminfo(struct sysinfo *val);
void show_free_areas(unsigned int filter);
__printf(3, 4) void warn_alloc_failed(gfp_t gfp_mask, unsigned int order, const char *fmt, ...);

} // extern "C"

// ---- Frames, records and addresses

static inline unsigned long page_to_pfn(const struct page *page) { return (unsigned long)(page - mem_map); }
static inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }
static inline phys_addr_t page_to_phys(const struct page *page) { return PFN_PHYS(page_to_pfn(page)); }

// Only for directly mapped (low-memory) kernel addresses.
static inline struct page *virt_to_page(const void *kaddr) { return pfn_to_page(__pa(kaddr) >> PAGE_SHIFT); }
static inline void *lowmem_page_address(const struct page *page) { return __va(PFN_PHYS(page_to_pfn(page))); }
static inline bool virt_addr_valid(const void *kaddr)
{
    unsigned long a = (unsigned long)kaddr;
    return a >= PAGE_OFFSET && a < (unsigned long)high_memory && pfn_valid(__pa(a) >> PAGE_SHIFT);
}

// ---- Zones of pages

static inline enum zone_type page_zonenum(const struct page *page)
{
    return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline struct zone *page_zone(const struct page *page)
{
    return &NODE_DATA(0)->node_zones[page_zonenum(page)];
}
static inline void set_page_zone(struct page *page, enum zone_type zone)
{
    page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
    page->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
}
// In HighMem, or in a Movable zone carved from it.
static inline bool PageHighMem(const struct page *page) { return is_highmem_idx(page_zonenum(page)); }

// ---- References and mappings

static inline int page_count(const struct page *page) { return atomic_read(&page->_count); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_count, v); }
static inline void init_page_count(struct page *page) { atomic_set(&page->_count, 1); }
static inline void get_page(struct page *page) { atomic_inc(&page->_count); }
static inline bool put_page_testzero(struct page *page) { return atomic_dec_and_test(&page->_count); }
static inline int page_mapcount(const struct page *page) { return atomic_read(&page->_mapcount) + 1; }
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

// ---- Compound pages: the head has PG_head; the second page's lru holds
// the destructor and the order; every tail has PG_tail and first_page.

static inline struct page *compound_head(struct page *page)
{
    return PageTail(page) ? page->first_page : page;
}
static inline unsigned int compound_order(struct page *page)
{
    return PageHead(page) ? (unsigned int)(unsigned long)page[1].lru.prev : 0;
}
static inline void set_compound_order(struct page *page, unsigned long order)
{
    page[1].lru.prev = (struct list_head *)order;
}
static inline compound_page_dtor *get_compound_page_dtor(struct page *page)
{
    return (compound_page_dtor *)page[1].lru.next;
}
static inline void set_compound_page_dtor(struct page *page, compound_page_dtor *dtor)
{
    page[1].lru.next = (struct list_head *)dtor;
}
