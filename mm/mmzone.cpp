// Walks over the node and its zones, the zone-list iterator, the empty
// LRU vector, and the page-block flags.  Nothing here takes a lock: the
// walks read records that change only at start-up, and the page-block
// words are changed with compare-and-swap.
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/pageblock-flags.h>
#include <tovix/string.h>

#include "internal.h"

extern "C" {

struct pglist_data *first_online_pgdat(void) { return NODE_DATA(0); }

struct pglist_data *next_online_pgdat(struct pglist_data *) { return nullptr; }

// Every zone of the node, populated or not; null after the last.
struct zone *next_zone(struct zone *zone)
{
    pg_data_t *pgdat = zone->zone_pgdat ? zone->zone_pgdat : NODE_DATA(0);
    if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
        return zone + 1;
    pgdat = next_online_pgdat(pgdat);
    return pgdat ? pgdat->node_zones : nullptr;
}

// The node mask does not matter with one node.
struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, nodemask_t *,
                                    struct zone **zone)
{
    while (zonelist_zone(z) && zonelist_zone_idx(z) > highest_zoneidx)
        z++;
    *zone = zonelist_zone(z);
    return z;
}

void lruvec_init(struct lruvec *lruvec)
{
    memset(lruvec, 0, sizeof(*lruvec));
    for (int lru = 0; lru < NR_LRU_LISTS; lru++)
        INIT_LIST_HEAD(&lruvec->lists[lru]);
}

} // extern "C"

// ---- Page-block flags (the layout is in internal.h, where the page
// allocator's hot paths read it inline).

extern "C" {

unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask)
{
    block_bits b = pageblock_bits_of(page_zone(page), pfn, end_bitidx);
    u32 word = __atomic_load_n(b.word, __ATOMIC_RELAXED);
    return (word >> b.shift) & mask;
}

void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
                             unsigned long end_bitidx, unsigned long mask)
{
    block_bits b = pageblock_bits_of(page_zone(page), pfn, end_bitidx);
    u32 clear = (u32)(mask << b.shift);
    u32 set = (u32)((flags & mask) << b.shift);
    u32 old = __atomic_load_n(b.word, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(b.word, &old, (old & ~clear) | set, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED))
        ;
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
    if (page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES)
        migratetype = MIGRATE_UNMOVABLE;
    set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), PB_migrate_end,
                            MIGRATETYPE_MASK);
}

int get_pageblock_migratetype(struct page *page)
{
    return (int)get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_end, MIGRATETYPE_MASK);
}

} // extern "C"
