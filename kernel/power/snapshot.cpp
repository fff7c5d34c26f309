// The hibernation image in memory: which frames are saved, the frames
// reserved for their copies, the copy itself, the page stream handed to
// the writer or the snapshot device, and the loader that takes a stream
// back and places every page so that the final switch needs no memory.
//
// Two basic bitmaps classify frames (forbidden, free; see power.h); every
// frame this file takes for itself is marked in both, so `swsusp_free`
// can give everything back with one walk, whatever state a failed
// hibernation or restore left behind.
//
// All of it runs under the system sleep lock, in one task; `swsusp_save`
// runs with interrupts off on one processor and allocates atomically.

#include "power.h"

#include <tovix/bitops.h>
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/kernel.h>
#include <tovix/list.h>
#include <tovix/math64.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/page-flags.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/utsname.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>

namespace {

// Frames kept free for the I/O that writes the image.
constexpr unsigned long PAGES_FOR_IO = 1024;
// Sleeping allocations for the preallocation: no failure report, and no
// OOM killer -- running out is the expected end of the walk.
constexpr gfp_t GFP_IMAGE = GFP_KERNEL_CTX | GFP_QUIET | GFP_FAIL_FAST;
constexpr unsigned int LINKED_PAGE_DATA_SIZE = PAGE_SIZE - sizeof(void *);
constexpr unsigned int PBES_PER_LINKED_PAGE = LINKED_PAGE_DATA_SIZE / sizeof(struct pbe);
constexpr unsigned int PFNS_PER_PAGE = PAGE_SIZE / sizeof(u32);

#ifdef __i386__
static_assert(sizeof(struct bm_block) == 20, "the metadata estimate counts 20-byte blocks");
static_assert(PBES_PER_LINKED_PAGE == 341);
#endif

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }

// The one page that carries the header, the pfn lists and high-memory
// data through the stream.
void *buffer;
// Restore side.
struct memory_bitmap *safe_highmem_bm;
struct page *last_highmem_page;
struct chain_allocator restore_ca;

unsigned long physpages(void)
{
    unsigned long n = 0;
    pg_data_t *pgdat;
    for_each_online_pgdat(pgdat) n += pgdat->node_present_pages;
    return n;
}

// Word by word, so a copy never calls out while interrupts are off.
void do_copy_page(void *dst, const void *src)
{
    u32 *d = (u32 *)dst;
    const u32 *s = (const u32 *)src;
    for (unsigned int n = PAGE_SIZE / sizeof(u32); n; n--)
        *d++ = *s++;
}

// ---- Frames for the image's own use.

void *get_image_page(gfp_t gfp_mask, int safe_needed)
{
    void *res = (void *)get_zeroed_page(gfp_mask);
    if (safe_needed) {
        // A frame under the image is set aside, not given back: the
        // allocator would hand it out again at once.
        while (res && swsusp_page_is_free(virt_to_page(res))) {
            swsusp_set_page_forbidden(virt_to_page(res));
            allocated_unsafe_pages++;
            res = (void *)get_zeroed_page(gfp_mask);
        }
    }
    if (res) {
        swsusp_set_page_forbidden(virt_to_page(res));
        swsusp_set_page_free(virt_to_page(res));
    }
    return res;
}

struct page *alloc_image_page(gfp_t gfp_mask)
{
    struct page *page = alloc_page(gfp_mask);
    if (page) {
        swsusp_set_page_forbidden(page);
        swsusp_set_page_free(page);
    }
    return page;
}

void free_image_page(void *addr, int clear_nosave_free)
{
    if (!addr)
        return;
    struct page *page = virt_to_page(addr);
    swsusp_unset_page_forbidden(page);
    if (clear_nosave_free)
        swsusp_unset_page_free(page);
    __free_page(page);
}

void free_list_of_pages(struct linked_page *list, int clear_page_nosave)
{
    while (list) {
        struct linked_page *lp = list->next;
        free_image_page(list, clear_page_nosave);
        list = lp;
    }
}

void chain_init(struct chain_allocator *ca, gfp_t gfp_mask, int safe_needed)
{
    ca->chain = nullptr;
    ca->used_space = LINKED_PAGE_DATA_SIZE;
    ca->gfp_mask = gfp_mask;
    ca->safe_needed = safe_needed;
}

void *chain_alloc(struct chain_allocator *ca, unsigned int size)
{
    if (LINKED_PAGE_DATA_SIZE - ca->used_space < size) {
        struct linked_page *lp = (struct linked_page *)get_image_page(ca->gfp_mask, ca->safe_needed);
        if (!lp)
            return nullptr;
        lp->next = ca->chain;
        ca->chain = lp;
        ca->used_space = 0;
    }
    void *ret = ca->chain->data + ca->used_space;
    ca->used_space += size;
    return ret;
}

// ---- Bitmap construction.

void free_mem_extents(struct list_head *list)
{
    while (!list_empty(list)) {
        struct mem_extent *ext = list_first_entry(list, struct mem_extent, hook);
        list_del(&ext->hook);
        kfree(ext);
    }
}

// The runs of frames the populated zones cover, zones that touch or
// overlap folded into one run.
int create_mem_extents(struct list_head *list, gfp_t gfp_mask)
{
    struct zone *zone;
    INIT_LIST_HEAD(list);
    for_each_populated_zone(zone) {
        const unsigned long zone_start = zone->zone_start_pfn;
        const unsigned long zone_end = zone_end_pfn(zone);
        struct list_head *pos = list->next;
        for (; pos != list; pos = pos->next)
            if (zone_start <= list_entry(pos, struct mem_extent, hook)->end)
                break;
        struct mem_extent *ext = pos == list ? nullptr : list_entry(pos, struct mem_extent, hook);
        if (!ext || zone_end < ext->start) {
            struct mem_extent *new_ext = (struct mem_extent *)kzalloc(sizeof(*new_ext), gfp_mask);
            if (!new_ext) {
                free_mem_extents(list);
                return -ENOMEM;
            }
            new_ext->start = zone_start;
            new_ext->end = zone_end;
            list_add_tail(&new_ext->hook, pos);
            continue;
        }
        if (zone_start < ext->start)
            ext->start = zone_start;
        if (zone_end > ext->end)
            ext->end = zone_end;
        while (ext->hook.next != list) {
            struct mem_extent *cur = list_entry(ext->hook.next, struct mem_extent, hook);
            if (zone_end < cur->start)
                break;
            if (cur->end > ext->end)
                ext->end = cur->end;
            list_del(&cur->hook);
            kfree(cur);
        }
    }
    return 0;
}

unsigned int bm_block_bits(const struct bm_block *bb) { return bb->end_pfn - bb->start_pfn; }

// Finds the block and bit of pfn, from the cursor's block; moves the
// cursor there.
int memory_bm_find_bit(struct memory_bitmap *bm, unsigned long pfn, bitmap_word **addr, unsigned int *bit_nr)
{
    if (list_empty(&bm->blocks))
        return -EFAULT;
    struct bm_block *bb = bm->cur.block;
    if (!bb)
        bb = list_first_entry(&bm->blocks, struct bm_block, hook);
    struct list_head *pos = &bb->hook;
    if (pfn < bb->start_pfn) {
        for (pos = pos->prev; pos != &bm->blocks; pos = pos->prev)
            if (pfn >= list_entry(pos, struct bm_block, hook)->start_pfn)
                break;
        if (pos == &bm->blocks)
            return -EFAULT;
        bb = list_entry(pos, struct bm_block, hook);
    }
    if (pfn >= bb->end_pfn) {
        for (pos = pos->next; pos != &bm->blocks; pos = pos->next) {
            struct bm_block *b = list_entry(pos, struct bm_block, hook);
            if (pfn >= b->start_pfn && pfn < b->end_pfn)
                break;
        }
        if (pos == &bm->blocks)
            return -EFAULT;
        bb = list_entry(pos, struct bm_block, hook);
    }
    if (pfn < bb->start_pfn)
        return -EFAULT; // a hole between blocks
    bm->cur.block = bb;
    pfn -= bb->start_pfn;
    bm->cur.bit = (int)pfn + 1;
    *addr = bb->data;
    *bit_nr = (unsigned int)pfn;
    return 0;
}

// Both frame classes live in bitmaps that exist only while an image is
// being made; outside that window no frame is in either class.
void class_set(struct memory_bitmap *bm, struct page *page)
{
    if (bm)
        memory_bm_set_bit(bm, page_to_pfn(page));
}

void class_clear(struct memory_bitmap *bm, struct page *page)
{
    if (bm)
        memory_bm_clear_bit(bm, page_to_pfn(page));
}

int class_test(struct memory_bitmap *bm, struct page *page) { return bm ? memory_bm_test_bit(bm, page_to_pfn(page)) : 0; }

} // namespace

extern "C" {

unsigned long image_size;
unsigned long reserved_size = 1048576;
struct memory_bitmap *forbidden_pages_map;
struct memory_bitmap *free_pages_map;
struct memory_bitmap orig_bm = {LIST_HEAD_INIT(orig_bm.blocks), nullptr, {nullptr, 0}};
struct memory_bitmap copy_bm = {LIST_HEAD_INIT(copy_bm.blocks), nullptr, {nullptr, 0}};
unsigned int nr_copy_pages;
unsigned int nr_meta_pages;
unsigned long alloc_normal;
unsigned long alloc_highmem;
unsigned int allocated_unsafe_pages;
struct pbe *restore_pblist;
struct highmem_pbe *highmem_pblist;
struct linked_page *safe_pages_list;
unsigned int safe_highmem_pages;

void hibernate_image_size_init(void) { image_size = ((totalram_pages * 2) / 5) * PAGE_SIZE; }
void hibernate_reserved_size_init(void) { reserved_size = 1048576; }

void memory_bm_position_reset(struct memory_bitmap *bm)
{
    bm->cur.block = list_empty(&bm->blocks) ? nullptr : list_first_entry(&bm->blocks, struct bm_block, hook);
    bm->cur.bit = 0;
}

void memory_bm_free(struct memory_bitmap *bm, int clear_nosave_free)
{
    struct bm_block *bb;
    list_for_each_entry(bb, &bm->blocks, hook) free_image_page(bb->data, clear_nosave_free);
    free_list_of_pages(bm->p_list, clear_nosave_free);
    bm->p_list = nullptr;
    INIT_LIST_HEAD(&bm->blocks);
    bm->cur.block = nullptr;
    bm->cur.bit = 0;
}

int memory_bm_create(struct memory_bitmap *bm, gfp_t gfp_mask, int safe_needed)
{
    struct chain_allocator ca;
    struct list_head mem_extents;
    chain_init(&ca, gfp_mask, safe_needed);
    INIT_LIST_HEAD(&bm->blocks);
    bm->p_list = nullptr;
    int error = create_mem_extents(&mem_extents, gfp_mask);
    if (error)
        return error;
    struct mem_extent *ext;
    list_for_each_entry(ext, &mem_extents, hook) {
        unsigned long pfn = ext->start;
        unsigned long pages = ext->end - ext->start;
        const unsigned long nr_blocks = DIV_ROUND_UP(pages, BM_BITS_PER_BLOCK);
        for (unsigned long i = 0; i < nr_blocks; i++) {
            struct bm_block *bb = (struct bm_block *)chain_alloc(&ca, sizeof(struct bm_block));
            if (!bb)
                goto error;
            bb->data = nullptr;
            list_add_tail(&bb->hook, &bm->blocks);
            bb->data = (bitmap_word *)get_image_page(gfp_mask, safe_needed);
            if (!bb->data)
                goto error;
            bb->start_pfn = pfn;
            if (pages >= BM_BITS_PER_BLOCK) {
                pfn += BM_BITS_PER_BLOCK;
                pages -= BM_BITS_PER_BLOCK;
            } else {
                pfn += pages;
            }
            bb->end_pfn = pfn;
        }
    }
    bm->p_list = ca.chain;
    memory_bm_position_reset(bm);
    free_mem_extents(&mem_extents);
    return 0;
error:
    bm->p_list = ca.chain;
    memory_bm_free(bm, PG_UNSAFE_CLEAR);
    free_mem_extents(&mem_extents);
    return -ENOMEM;
}

void memory_bm_set_bit(struct memory_bitmap *bm, unsigned long pfn)
{
    bitmap_word *addr;
    unsigned int bit;
    if (WARN_ON_ONCE(memory_bm_find_bit(bm, pfn, &addr, &bit)))
        return;
    set_bit(bit, addr);
}

int memory_bm_set_bit_check(struct memory_bitmap *bm, unsigned long pfn)
{
    bitmap_word *addr;
    unsigned int bit;
    int error = memory_bm_find_bit(bm, pfn, &addr, &bit);
    if (!error)
        set_bit(bit, addr);
    return error;
}

void memory_bm_clear_bit(struct memory_bitmap *bm, unsigned long pfn)
{
    bitmap_word *addr;
    unsigned int bit;
    if (WARN_ON_ONCE(memory_bm_find_bit(bm, pfn, &addr, &bit)))
        return;
    clear_bit(bit, addr);
}

int memory_bm_test_bit(struct memory_bitmap *bm, unsigned long pfn)
{
    bitmap_word *addr;
    unsigned int bit;
    if (WARN_ON_ONCE(memory_bm_find_bit(bm, pfn, &addr, &bit)))
        return 0;
    return test_bit(bit, addr);
}

bool memory_bm_pfn_present(struct memory_bitmap *bm, unsigned long pfn)
{
    bitmap_word *addr;
    unsigned int bit;
    return memory_bm_find_bit(bm, pfn, &addr, &bit) == 0;
}

unsigned long memory_bm_next_pfn(struct memory_bitmap *bm)
{
    struct bm_block *bb = bm->cur.block;
    while (bb) {
        const unsigned int bits = bm_block_bits(bb);
        const unsigned long bit = find_next_bit(bb->data, bits, (unsigned long)bm->cur.bit);
        if (bit < bits) {
            bm->cur.bit = (int)bit + 1;
            return bb->start_pfn + bit;
        }
        bb = list_is_last(&bb->hook, &bm->blocks) ? nullptr : list_next_entry(bb, hook);
        bm->cur.block = bb;
        bm->cur.bit = 0;
    }
    memory_bm_position_reset(bm);
    return BM_END_OF_MAP;
}

void duplicate_memory_bitmap(struct memory_bitmap *dst, struct memory_bitmap *src)
{
    memory_bm_position_reset(src);
    for (unsigned long pfn = memory_bm_next_pfn(src); pfn != BM_END_OF_MAP; pfn = memory_bm_next_pfn(src))
        memory_bm_set_bit(dst, pfn);
}

// ---- Frame classes.

void swsusp_set_page_forbidden(struct page *page) { class_set(forbidden_pages_map, page); }

void swsusp_unset_page_forbidden(struct page *page) { class_clear(forbidden_pages_map, page); }

int swsusp_page_is_forbidden(struct page *page) { return class_test(forbidden_pages_map, page); }

void swsusp_set_page_free(struct page *page) { class_set(free_pages_map, page); }

void swsusp_unset_page_free(struct page *page) { class_clear(free_pages_map, page); }

int swsusp_page_is_free(struct page *page) { return class_test(free_pages_map, page); }

} // extern "C"

namespace {

void mark_nosave_pages(struct memory_bitmap *bm)
{
    struct nosave_region *region;
    list_for_each_entry(region, &nosave_regions, list) {
        printk(KERN_DEBUG "PM: Marking nosave pages: [mem %#010llx-%#010llx]\n",
               (unsigned long long)region->start_pfn << PAGE_SHIFT,
               ((unsigned long long)region->end_pfn << PAGE_SHIFT) - 1);
        for (unsigned long pfn = region->start_pfn; pfn < region->end_pfn; pfn++)
            if (pfn_valid(pfn))
                memory_bm_set_bit_check(bm, pfn); // frames outside every zone need no mark
    }
}

// ---- Which frames are saved.

struct page *saveable_highmem_page(struct zone *zone, unsigned long pfn)
{
    if (!pfn_valid(pfn))
        return nullptr;
    struct page *page = pfn_to_page(pfn);
    if (page_zone(page) != zone)
        return nullptr;
    if (swsusp_page_is_forbidden(page) || swsusp_page_is_free(page) || PageReserved(page))
        return nullptr;
    return page;
}

struct page *saveable_page(struct zone *zone, unsigned long pfn)
{
    if (!pfn_valid(pfn))
        return nullptr;
    struct page *page = pfn_to_page(pfn);
    if (page_zone(page) != zone)
        return nullptr;
    if (swsusp_page_is_forbidden(page) || swsusp_page_is_free(page))
        return nullptr;
    if (PageReserved(page) && pfn_is_nosave(pfn))
        return nullptr;
    return page;
}

struct page *page_is_saveable(struct zone *zone, unsigned long pfn)
{
    return is_highmem(zone) ? saveable_highmem_page(zone, pfn) : saveable_page(zone, pfn);
}

unsigned int count_free_highmem_pages(void)
{
    struct zone *zone;
    unsigned int cnt = 0;
    for_each_populated_zone(zone) if (is_highmem(zone)) cnt += zone_page_state(zone, NR_FREE_PAGES);
    return cnt;
}

unsigned int count_pages(bool highmem)
{
    struct zone *zone;
    unsigned int n = 0;
    for_each_populated_zone(zone) {
        if (is_highmem(zone) != highmem)
            continue;
        mark_free_pages(zone);
        const unsigned long end = zone_end_pfn(zone);
        for (unsigned long pfn = zone->zone_start_pfn; pfn < end; pfn++)
            if (page_is_saveable(zone, pfn))
                n++;
    }
    return n;
}

} // namespace

extern "C" {

unsigned int count_highmem_pages(void) { return count_pages(true); }
unsigned int count_data_pages(void) { return count_pages(false); }

int create_basic_memory_bitmaps(void)
{
    if (forbidden_pages_map && free_pages_map)
        return 0;
    WARN_ON(forbidden_pages_map || free_pages_map);
    struct memory_bitmap *bm1 = (struct memory_bitmap *)kzalloc(sizeof(*bm1), GFP_KERNEL_CTX);
    if (!bm1)
        return -ENOMEM;
    if (memory_bm_create(bm1, GFP_KERNEL_CTX, PG_ANY)) {
        kfree(bm1);
        return -ENOMEM;
    }
    struct memory_bitmap *bm2 = (struct memory_bitmap *)kzalloc(sizeof(*bm2), GFP_KERNEL_CTX);
    if (!bm2 || memory_bm_create(bm2, GFP_KERNEL_CTX, PG_ANY)) {
        kfree(bm2);
        memory_bm_free(bm1, PG_UNSAFE_CLEAR);
        kfree(bm1);
        return -ENOMEM;
    }
    forbidden_pages_map = bm1;
    free_pages_map = bm2;
    mark_nosave_pages(forbidden_pages_map);
    printk(KERN_DEBUG "PM: Basic memory bitmaps created\n");
    return 0;
}

void free_basic_memory_bitmaps(void)
{
    if (WARN_ON(!(forbidden_pages_map && free_pages_map)))
        return;
    struct memory_bitmap *bm1 = forbidden_pages_map;
    struct memory_bitmap *bm2 = free_pages_map;
    forbidden_pages_map = nullptr;
    free_pages_map = nullptr;
    memory_bm_free(bm1, PG_UNSAFE_CLEAR);
    kfree(bm1);
    memory_bm_free(bm2, PG_UNSAFE_CLEAR);
    kfree(bm2);
    printk(KERN_DEBUG "PM: Basic memory bitmaps freed\n");
}

unsigned int snapshot_additional_pages(struct zone *zone)
{
    const unsigned int b = DIV_ROUND_UP(zone->spanned_pages, BM_BITS_PER_BLOCK);
    return 2 * (b + DIV_ROUND_UP(b * 20, LINKED_PAGE_DATA_SIZE));
}

unsigned long snapshot_get_image_size(void) { return nr_copy_pages + nr_meta_pages + 1; }

unsigned long get_safe_page(gfp_t gfp_mask) { return (unsigned long)get_image_page(gfp_mask, PG_SAFE); }

void swsusp_free(void)
{
    if (forbidden_pages_map && free_pages_map) {
        memory_bm_position_reset(free_pages_map);
        for (;;) {
            const unsigned long pfn = memory_bm_next_pfn(free_pages_map);
            if (pfn == BM_END_OF_MAP)
                break;
            if (!memory_bm_test_bit(forbidden_pages_map, pfn))
                continue;
            // Clearing the bit just found keeps the free map's cursor
            // where it is.
            memory_bm_clear_bit(forbidden_pages_map, pfn);
            memory_bm_clear_bit(free_pages_map, pfn);
            __free_page(pfn_to_page(pfn));
        }
    }
    // The bitmaps' own frames went with the walk: forget them.
    INIT_LIST_HEAD(&orig_bm.blocks);
    orig_bm.p_list = nullptr;
    memory_bm_position_reset(&orig_bm);
    INIT_LIST_HEAD(&copy_bm.blocks);
    copy_bm.p_list = nullptr;
    memory_bm_position_reset(&copy_bm);
    nr_copy_pages = 0;
    nr_meta_pages = 0;
    restore_pblist = nullptr;
    highmem_pblist = nullptr;
    safe_pages_list = nullptr;
    safe_highmem_pages = 0;
    safe_highmem_bm = nullptr;
    last_highmem_page = nullptr;
    buffer = nullptr;
    alloc_normal = 0;
    alloc_highmem = 0;
}

} // extern "C"

// ---- Preallocation.

namespace {

unsigned long preallocate_image_pages(unsigned long nr_pages, gfp_t mask)
{
    unsigned long nr_alloc = 0;
    while (nr_pages > 0) {
        struct page *page = alloc_image_page(mask);
        if (!page)
            break;
        memory_bm_set_bit(&copy_bm, page_to_pfn(page));
        if (PageHighMem(page))
            alloc_highmem++;
        else
            alloc_normal++;
        nr_pages--;
        nr_alloc++;
    }
    return nr_alloc;
}

unsigned long preallocate_image_memory(unsigned long nr_pages, unsigned long avail_normal)
{
    if (avail_normal <= alloc_normal)
        return 0;
    return preallocate_image_pages(min_of(nr_pages, avail_normal - alloc_normal), GFP_IMAGE);
}

unsigned long preallocate_image_highmem(unsigned long nr_pages)
{
    return preallocate_image_pages(nr_pages, GFP_IMAGE | GFP_ZONE_HIGHMEM);
}

unsigned long preallocate_highmem_fraction(unsigned long nr_pages, unsigned long highmem, unsigned long total)
{
    if (!total)
        return 0;
    const u64 q = div64_u64((u64)nr_pages * highmem, total);
    return preallocate_image_highmem((unsigned long)q);
}

long positive(long x) { return x < 0 ? 0 : x; }

unsigned long minimum_image_size(unsigned long saveable)
{
    const long size = (long)global_page_state(NR_SLAB_RECLAIMABLE) + (long)global_page_state(NR_ACTIVE_ANON) +
                      (long)global_page_state(NR_INACTIVE_ANON) + (long)global_page_state(NR_ACTIVE_FILE) +
                      (long)global_page_state(NR_INACTIVE_FILE) - (long)global_page_state(NR_FILE_MAPPED);
    const unsigned long reclaimable = (unsigned long)positive(size);
    return saveable <= reclaimable ? 0 : saveable - reclaimable;
}

// Gives back the preallocated frames that the image, as it now stands,
// will not need.
unsigned long free_unnecessary_pages(void)
{
    unsigned long save = count_data_pages();
    unsigned long to_free_normal, to_free_highmem;
    if (alloc_normal >= save) {
        to_free_normal = alloc_normal - save;
        save = 0;
    } else {
        to_free_normal = 0;
        save -= alloc_normal;
    }
    save += count_highmem_pages();
    if (alloc_highmem >= save) {
        to_free_highmem = alloc_highmem - save;
    } else {
        to_free_highmem = 0;
        save -= alloc_highmem;
        to_free_normal = to_free_normal > save ? to_free_normal - save : 0;
    }
    const unsigned long freed = to_free_normal + to_free_highmem;
    memory_bm_position_reset(&copy_bm);
    while (to_free_normal > 0 || to_free_highmem > 0) {
        const unsigned long pfn = memory_bm_next_pfn(&copy_bm);
        if (pfn == BM_END_OF_MAP)
            break;
        struct page *page = pfn_to_page(pfn);
        if (PageHighMem(page)) {
            if (!to_free_highmem)
                continue;
            to_free_highmem--;
            alloc_highmem--;
        } else {
            if (!to_free_normal)
                continue;
            to_free_normal--;
            alloc_normal--;
        }
        memory_bm_clear_bit(&copy_bm, pfn);
        swsusp_unset_page_forbidden(page);
        swsusp_unset_page_free(page);
        __free_page(page);
    }
    return freed;
}

} // namespace

extern "C" int hibernate_preallocate_memory(void)
{
    printk(KERN_INFO "PM: Preallocating image memory... ");
    const ktime_t start = ktime_get();
    unsigned long pages = 0;

    if (memory_bm_create(&orig_bm, GFP_IMAGE, PG_ANY) || memory_bm_create(&copy_bm, GFP_IMAGE, PG_ANY))
        goto err_out;
    alloc_normal = 0;
    alloc_highmem = 0;
    {
        const unsigned long save_highmem = count_highmem_pages();
        unsigned long saveable = count_data_pages();
        unsigned long count = saveable; // normal frames that are saveable or free
        saveable += save_highmem;
        unsigned long highmem = save_highmem;
        unsigned long meta = 0;
        struct zone *zone;
        for_each_populated_zone(zone) {
            meta += snapshot_additional_pages(zone);
            if (is_highmem(zone))
                highmem += zone_page_state(zone, NR_FREE_PAGES);
            else
                count += zone_page_state(zone, NR_FREE_PAGES);
        }
        unsigned long avail_normal = count;
        count += highmem;
        count = count > totalreserve_pages ? count - totalreserve_pages : 0;

        // Half of what is left after the metadata and the I/O reserve, so
        // that the copies fit beside the originals.
        const long room = positive((long)count - (long)(meta + PAGES_FOR_IO)) / 2 -
                          2 * (long)DIV_ROUND_UP(reserved_size, PAGE_SIZE);
        const unsigned long max_size = (unsigned long)positive(room);
        unsigned long size = min_of((unsigned long)DIV_ROUND_UP(image_size, PAGE_SIZE), max_size);

        if (size >= saveable) {
            pages = preallocate_image_highmem(save_highmem);
            pages += preallocate_image_memory(saveable - pages, avail_normal);
            goto out;
        }

        const unsigned long minimum = minimum_image_size(saveable);
        avail_normal = avail_normal > minimum ? avail_normal - minimum : 0;
        if (size < minimum)
            size = min_of(minimum, max_size);

        shrink_all_memory(saveable - size);

        // Pressure on high memory first, to spare the normal zone.
        unsigned long pages_highmem = preallocate_image_highmem(highmem / 2);
        unsigned long alloc = count > max_size ? count - max_size : 0;
        alloc = alloc > pages_highmem ? alloc - pages_highmem : 0;
        pages = preallocate_image_memory(alloc, avail_normal);
        if (pages < alloc) {
            alloc -= pages;
            pages += pages_highmem;
            pages_highmem = preallocate_image_highmem(alloc);
            if (pages_highmem < alloc)
                goto err_out;
            pages += pages_highmem;
            const long rest = (long)count - (long)pages - (long)size;
            pages += preallocate_image_highmem((unsigned long)positive(rest));
        } else {
            alloc = max_size - size;
            size = preallocate_highmem_fraction(alloc, highmem, count);
            pages_highmem += size;
            alloc -= size;
            size = preallocate_image_memory(alloc, avail_normal);
            pages_highmem += preallocate_image_highmem(alloc - size);
            pages += pages_highmem + size;
        }
        pages -= free_unnecessary_pages();
    }
out:
    printk(KERN_CONT "done (allocated %lu pages)\n", pages);
    swsusp_show_speed(start, ktime_get(), pages, "Allocated");
    return 0;
err_out:
    printk(KERN_CONT "\n");
    swsusp_free();
    return -ENOMEM;
}

// ---- The copy.

namespace {

unsigned int count_pages_for_highmem(unsigned int nr_highmem)
{
    const unsigned int free_highmem = count_free_highmem_pages() + alloc_highmem;
    return free_highmem >= nr_highmem ? 0 : nr_highmem - free_highmem;
}

bool enough_free_mem(unsigned int nr_pages, unsigned int nr_highmem)
{
    struct zone *zone;
    unsigned int free = alloc_normal;
    for_each_populated_zone(zone) if (!is_highmem(zone)) free += zone_page_state(zone, NR_FREE_PAGES);
    nr_pages += count_pages_for_highmem(nr_highmem);
    printk(KERN_DEBUG "PM: Normal pages needed: %u + %lu, available pages: %u\n", nr_pages, PAGES_FOR_IO, free);
    return free > nr_pages + PAGES_FOR_IO;
}

int get_highmem_buffer(int safe_needed)
{
    buffer = get_image_page(GFP_ATOMIC_CTX | GFP_CACHE_COLD, safe_needed);
    return buffer ? 0 : -ENOMEM;
}

// High-memory frames for copies, as many as are free; the result is the
// number still missing, or -1 when a promised frame did not come.
long alloc_highmem_pages(struct memory_bitmap *bm, unsigned int nr_highmem)
{
    const unsigned int to_alloc = min_of(count_free_highmem_pages(), nr_highmem);
    for (unsigned int i = 0; i < to_alloc; i++) {
        struct page *page = alloc_image_page(GFP_ATOMIC_CTX | GFP_ZONE_HIGHMEM | GFP_QUIET);
        if (!page)
            return -1;
        memory_bm_set_bit(bm, page_to_pfn(page));
    }
    return nr_highmem - to_alloc;
}

int swsusp_alloc(struct memory_bitmap *copy, unsigned int nr_pages, unsigned int nr_highmem)
{
    if (nr_highmem > 0) {
        if (get_highmem_buffer(PG_ANY))
            goto err_out;
        if (nr_highmem > alloc_highmem) {
            const long missing = alloc_highmem_pages(copy, nr_highmem - alloc_highmem);
            if (missing < 0)
                goto err_out;
            nr_pages += missing;
        }
    }
    if (nr_pages > alloc_normal) {
        for (unsigned long n = nr_pages - alloc_normal; n > 0; n--) {
            struct page *page = alloc_image_page(GFP_ATOMIC_CTX | GFP_CACHE_COLD | GFP_QUIET);
            if (!page)
                goto err_out;
            memory_bm_set_bit(copy, page_to_pfn(page));
        }
    }
    return 0;
err_out:
    swsusp_free();
    return -ENOMEM;
}

void copy_data_page(unsigned long dst_pfn, unsigned long src_pfn)
{
    struct page *s_page = pfn_to_page(src_pfn);
    struct page *d_page = pfn_to_page(dst_pfn);
    if (PageHighMem(s_page)) {
        void *src = kmap_atomic(s_page);
        void *dst = kmap_atomic(d_page);
        do_copy_page(dst, src);
        kunmap_atomic(dst);
        kunmap_atomic(src);
    } else if (PageHighMem(d_page)) {
        do_copy_page(buffer, page_address(s_page));
        void *dst = kmap_atomic(d_page);
        do_copy_page(dst, buffer);
        kunmap_atomic(dst);
    } else {
        do_copy_page(page_address(d_page), page_address(s_page));
    }
}

// Marks the saveable frames in orig and copies each into the next frame
// of copy; the number copied, or -1 when copy ran out of frames.
long copy_data_pages(struct memory_bitmap *copy, struct memory_bitmap *orig)
{
    struct zone *zone;
    for_each_populated_zone(zone) {
        mark_free_pages(zone);
        const unsigned long end = zone_end_pfn(zone);
        for (unsigned long pfn = zone->zone_start_pfn; pfn < end; pfn++)
            if (page_is_saveable(zone, pfn))
                memory_bm_set_bit(orig, pfn);
    }
    memory_bm_position_reset(orig);
    memory_bm_position_reset(copy);
    long copied = 0;
    for (;;) {
        const unsigned long pfn = memory_bm_next_pfn(orig);
        if (pfn == BM_END_OF_MAP)
            break;
        const unsigned long dst = memory_bm_next_pfn(copy);
        if (dst == BM_END_OF_MAP)
            return -1;
        copy_data_page(dst, pfn);
        copied++;
    }
    return copied;
}

} // namespace

extern "C" int swsusp_save(void)
{
    printk(KERN_INFO "PM: Creating hibernation image:\n");
    drain_local_pages(nullptr);
    unsigned int nr_pages = count_data_pages();
    const unsigned int nr_highmem = count_highmem_pages();
    printk(KERN_INFO "PM: Need to copy %u pages\n", nr_pages + nr_highmem);

    if (!enough_free_mem(nr_pages, nr_highmem)) {
        printk(KERN_ERR "PM: Not enough free memory\n");
        return -ENOMEM;
    }
    if (swsusp_alloc(&copy_bm, nr_pages, nr_highmem)) {
        printk(KERN_ERR "PM: Memory allocation failed\n");
        return -ENOMEM;
    }
    drain_local_pages(nullptr);
    const long copied = copy_data_pages(&copy_bm, &orig_bm);
    // Nothing may become saveable between the count and the copy; if
    // something did, the image would name frames it has no copy of.
    if (copied != (long)(nr_pages + nr_highmem)) {
        printk(KERN_ERR "PM: Memory allocation failed\n");
        swsusp_free();
        return -ENOMEM;
    }
    nr_pages += nr_highmem;
    nr_copy_pages = nr_pages;
    nr_meta_pages = DIV_ROUND_UP(nr_pages * sizeof(u32), PAGE_SIZE);
    printk(KERN_INFO "PM: Hibernation image created (%d pages copied)\n", (int)nr_pages);
    return 0;
}

// ---- The stream.

namespace {

void init_header(struct swsusp_info *info)
{
    memset(info, 0, sizeof(*info));
    info->num_physpages = physpages();
    info->image_pages = nr_copy_pages;
    info->pages = snapshot_get_image_size();
    info->size = info->pages << PAGE_SHIFT;
    memcpy(&info->uts, &init_uts_ns.name, sizeof(info->uts));
    info->version_code = SWSUSP_VERSION_CODE;
}

void pack_pfns(u32 *buf, struct memory_bitmap *bm)
{
    for (unsigned int j = 0; j < PFNS_PER_PAGE; j++) {
        buf[j] = (u32)memory_bm_next_pfn(bm);
        if (buf[j] == (u32)BM_END_OF_MAP)
            break;
    }
}

} // namespace

extern "C" int snapshot_read_next(struct snapshot_handle *handle)
{
    if (handle->cur > nr_meta_pages + nr_copy_pages)
        return 0;
    if (!buffer) {
        buffer = get_image_page(GFP_ATOMIC_CTX, PG_ANY);
        if (!buffer)
            return -ENOMEM;
    }
    if (!handle->cur) {
        init_header((struct swsusp_info *)buffer);
        handle->buffer = buffer;
        memory_bm_position_reset(&orig_bm);
        memory_bm_position_reset(&copy_bm);
    } else if (handle->cur <= nr_meta_pages) {
        memset(buffer, 0, PAGE_SIZE);
        pack_pfns((u32 *)buffer, &orig_bm);
        handle->buffer = buffer;
    } else {
        const unsigned long pfn = memory_bm_next_pfn(&copy_bm);
        if (pfn == BM_END_OF_MAP)
            return -EFAULT;
        struct page *page = pfn_to_page(pfn);
        if (PageHighMem(page)) {
            // The caller may sleep before it comes back: no mapping may
            // stay open, so the data travels in buffer.
            void *kaddr = kmap_atomic(page);
            do_copy_page(buffer, kaddr);
            kunmap_atomic(kaddr);
            handle->buffer = buffer;
        } else {
            handle->buffer = page_address(page);
        }
    }
    handle->cur++;
    return PAGE_SIZE;
}

// ---- Loading.

namespace {

const char *check_image_kernel(const struct swsusp_info *info)
{
    const struct new_utsname &u = init_uts_ns.name;
    if (info->version_code != SWSUSP_VERSION_CODE)
        return "kernel version";
    if (strncmp(info->uts.sysname, u.sysname, sizeof(u.sysname)))
        return "system type";
    if (strncmp(info->uts.release, u.release, sizeof(u.release)))
        return "kernel release";
    if (strncmp(info->uts.version, u.version, sizeof(u.version)))
        return "version";
    if (strncmp(info->uts.machine, u.machine, sizeof(u.machine)))
        return "machine";
    return nullptr;
}

int load_header(const struct swsusp_info *info)
{
    restore_pblist = nullptr;
    const char *reason = check_image_kernel(info);
    if (!reason && info->num_physpages != physpages())
        reason = "memory size";
    if (reason) {
        printk(KERN_ERR "PM: Image mismatch: %s\n", reason);
        return -EPERM;
    }
    // A geometry the writer cannot have produced would make the loader
    // take pfn lists for data or run past the image.
    if (!info->image_pages || info->pages != info->image_pages + DIV_ROUND_UP(info->image_pages, PFNS_PER_PAGE) + 1)
        return -EINVAL;
    nr_copy_pages = info->image_pages;
    nr_meta_pages = info->pages - info->image_pages - 1;
    return 0;
}

int unpack_orig_pfns(const u32 *buf, struct memory_bitmap *bm)
{
    for (unsigned int j = 0; j < PFNS_PER_PAGE; j++) {
        if (buf[j] == (u32)BM_END_OF_MAP)
            break;
        if (!memory_bm_pfn_present(bm, buf[j]))
            return -EFAULT;
        memory_bm_set_bit(bm, buf[j]);
    }
    return 0;
}

unsigned int count_highmem_image_pages(struct memory_bitmap *bm)
{
    unsigned int cnt = 0;
    memory_bm_position_reset(bm);
    for (unsigned long pfn = memory_bm_next_pfn(bm); pfn != BM_END_OF_MAP; pfn = memory_bm_next_pfn(bm))
        if (pfn_valid(pfn) && PageHighMem(pfn_to_page(pfn)))
            cnt++;
    return cnt;
}

int mark_unsafe_pages(struct memory_bitmap *bm)
{
    struct zone *zone;
    for_each_populated_zone(zone) {
        const unsigned long end = zone_end_pfn(zone);
        for (unsigned long pfn = zone->zone_start_pfn; pfn < end; pfn++)
            if (pfn_valid(pfn))
                swsusp_unset_page_free(pfn_to_page(pfn));
    }
    memory_bm_position_reset(bm);
    for (unsigned long pfn = memory_bm_next_pfn(bm); pfn != BM_END_OF_MAP; pfn = memory_bm_next_pfn(bm)) {
        if (!pfn_valid(pfn))
            return -EFAULT;
        swsusp_set_page_free(pfn_to_page(pfn));
    }
    allocated_unsafe_pages = 0;
    return 0;
}

int prepare_highmem_image(struct memory_bitmap *bm, unsigned int *nr_highmem_p)
{
    if (memory_bm_create(bm, GFP_ATOMIC_CTX, PG_SAFE))
        return -ENOMEM;
    if (get_highmem_buffer(PG_SAFE))
        return -ENOMEM;
    unsigned int to_alloc = count_free_highmem_pages();
    if (to_alloc > *nr_highmem_p)
        to_alloc = *nr_highmem_p;
    else
        *nr_highmem_p = to_alloc;
    safe_highmem_pages = 0;
    while (to_alloc-- > 0) {
        struct page *page = alloc_page(GFP_ZONE_HIGHMEM | GFP_QUIET);
        if (!page)
            return -ENOMEM;
        if (!swsusp_page_is_free(page)) {
            memory_bm_set_bit(bm, page_to_pfn(page));
            safe_highmem_pages++;
        }
        swsusp_set_page_forbidden(page);
        swsusp_set_page_free(page);
    }
    memory_bm_position_reset(bm);
    safe_highmem_bm = bm;
    return 0;
}

long pages_left_for(unsigned int nr_highmem)
{
    return positive((long)nr_copy_pages - (long)nr_highmem - (long)allocated_unsafe_pages);
}

int prepare_image(struct memory_bitmap *new_bm, struct memory_bitmap *bm)
{
    struct linked_page *sp_list = nullptr;
    int error;
    long nr_pages;

    free_image_page(buffer, PG_UNSAFE_CLEAR);
    buffer = nullptr;

    unsigned int nr_highmem = count_highmem_image_pages(bm);
    error = mark_unsafe_pages(bm);
    if (error)
        goto free;
    error = memory_bm_create(new_bm, GFP_ATOMIC_CTX, PG_SAFE);
    if (error)
        goto free;
    duplicate_memory_bitmap(new_bm, bm);
    memory_bm_free(bm, PG_UNSAFE_KEEP);
    if (nr_highmem > 0) {
        error = prepare_highmem_image(bm, &nr_highmem);
        if (error)
            goto free;
    }
    // Frames for the backup entries first, so that the chain allocator
    // finds safe frames when the data pages come.
    error = -ENOMEM;
    for (nr_pages = DIV_ROUND_UP(pages_left_for(nr_highmem), PBES_PER_LINKED_PAGE); nr_pages > 0; nr_pages--) {
        struct linked_page *lp = (struct linked_page *)get_image_page(GFP_ATOMIC_CTX, PG_SAFE);
        if (!lp)
            goto free;
        lp->next = sp_list;
        sp_list = lp;
    }
    safe_pages_list = nullptr;
    for (nr_pages = pages_left_for(nr_highmem); nr_pages > 0; nr_pages--) {
        struct linked_page *lp = (struct linked_page *)get_zeroed_page(GFP_ATOMIC_CTX);
        if (!lp)
            goto free;
        struct page *page = virt_to_page(lp);
        // An unsafe frame taken here is one the image needs: its page
        // will be loaded straight into it.
        if (!swsusp_page_is_free(page)) {
            lp->next = safe_pages_list;
            safe_pages_list = lp;
        }
        swsusp_set_page_forbidden(page);
        swsusp_set_page_free(page);
    }
    while (sp_list) {
        struct linked_page *lp = sp_list->next;
        free_image_page(sp_list, PG_UNSAFE_CLEAR);
        sp_list = lp;
    }
    return 0;
free:
    swsusp_free();
    return error;
}

void *take_safe_page(void)
{
    struct linked_page *lp = safe_pages_list;
    if (lp)
        safe_pages_list = lp->next;
    return lp;
}

void *get_highmem_page_buffer(struct page *page, struct chain_allocator *ca)
{
    if (swsusp_page_is_forbidden(page) && swsusp_page_is_free(page)) {
        last_highmem_page = page;
        return buffer;
    }
    struct highmem_pbe *pbe = (struct highmem_pbe *)chain_alloc(ca, sizeof(struct highmem_pbe));
    if (!pbe)
        goto nomem;
    pbe->orig_page = page;
    void *kaddr;
    if (safe_highmem_pages > 0) {
        const unsigned long pfn = memory_bm_next_pfn(safe_highmem_bm);
        if (pfn == BM_END_OF_MAP)
            goto nomem;
        struct page *tmp = pfn_to_page(pfn);
        safe_highmem_pages--;
        last_highmem_page = tmp;
        pbe->copy_page = tmp;
        kaddr = buffer;
    } else {
        kaddr = take_safe_page();
        if (!kaddr)
            goto nomem;
        pbe->copy_page = virt_to_page(kaddr);
    }
    pbe->next = highmem_pblist;
    highmem_pblist = pbe;
    return kaddr;
nomem:
    swsusp_free();
    return ERR_PTR(-ENOMEM);
}

void *get_buffer(struct memory_bitmap *bm, struct chain_allocator *ca)
{
    const unsigned long pfn = memory_bm_next_pfn(bm);
    if (pfn == BM_END_OF_MAP)
        return ERR_PTR(-EFAULT);
    struct page *page = pfn_to_page(pfn);
    if (PageHighMem(page))
        return get_highmem_page_buffer(page, ca);
    if (swsusp_page_is_forbidden(page) && swsusp_page_is_free(page))
        return page_address(page);
    struct pbe *pbe = (struct pbe *)chain_alloc(ca, sizeof(struct pbe));
    void *addr = pbe ? take_safe_page() : nullptr;
    if (!addr) {
        swsusp_free();
        return ERR_PTR(-ENOMEM);
    }
    pbe->orig_address = page_address(page);
    pbe->address = addr;
    pbe->next = restore_pblist;
    restore_pblist = pbe;
    return addr;
}

void copy_last_highmem_page(void)
{
    if (last_highmem_page) {
        void *dst = kmap_atomic(last_highmem_page);
        do_copy_page(dst, buffer);
        kunmap_atomic(dst);
        last_highmem_page = nullptr;
    }
}

void swap_two_pages_data(struct page *p1, struct page *p2, void *buf)
{
    void *kaddr1 = kmap_atomic(p1);
    do_copy_page(buf, kaddr1);
    void *kaddr2 = kmap_atomic(p2);
    do_copy_page(kaddr1, kaddr2);
    do_copy_page(kaddr2, buf);
    kunmap_atomic(kaddr2);
    kunmap_atomic(kaddr1);
}

} // namespace

extern "C" {

int snapshot_write_next(struct snapshot_handle *handle)
{
    if (handle->cur > 1 && handle->cur > nr_meta_pages + nr_copy_pages)
        return 0;
    handle->sync_read = 1;
    if (!handle->cur) {
        if (!buffer)
            buffer = get_image_page(GFP_ATOMIC_CTX, PG_ANY);
        if (!buffer)
            return -ENOMEM;
        handle->buffer = buffer;
    } else if (handle->cur == 1) {
        int error = load_header((const struct swsusp_info *)buffer);
        if (error)
            return error;
        safe_pages_list = nullptr;
        error = memory_bm_create(&copy_bm, GFP_ATOMIC_CTX, PG_ANY);
        if (error)
            return error;
    } else if (handle->cur <= nr_meta_pages + 1) {
        int error = unpack_orig_pfns((const u32 *)buffer, &copy_bm);
        if (error)
            return error;
        if (handle->cur == nr_meta_pages + 1) {
            error = prepare_image(&orig_bm, &copy_bm);
            if (error)
                return error;
            chain_init(&restore_ca, GFP_ATOMIC_CTX, PG_SAFE);
            memory_bm_position_reset(&orig_bm);
            restore_pblist = nullptr;
            void *place = get_buffer(&orig_bm, &restore_ca);
            if (IS_ERR(place))
                return (int)PTR_ERR(place);
            handle->buffer = place;
            handle->sync_read = place == buffer;
        }
    } else {
        copy_last_highmem_page();
        void *place = get_buffer(&orig_bm, &restore_ca);
        if (IS_ERR(place))
            return (int)PTR_ERR(place);
        handle->buffer = place;
        if (place != buffer)
            handle->sync_read = 0;
    }
    handle->cur++;
    return PAGE_SIZE;
}

void snapshot_write_finalize(struct snapshot_handle *handle)
{
    copy_last_highmem_page();
    if (handle->cur > 1 && handle->cur > nr_meta_pages + nr_copy_pages) {
        memory_bm_free(&orig_bm, PG_UNSAFE_CLEAR);
        if (safe_highmem_bm) {
            memory_bm_free(safe_highmem_bm, PG_UNSAFE_CLEAR);
            safe_highmem_bm = nullptr;
        }
        free_image_page(buffer, PG_UNSAFE_CLEAR);
        buffer = nullptr;
    }
}

int snapshot_image_loaded(struct snapshot_handle *handle)
{
    return nr_copy_pages && !last_highmem_page && handle->cur > nr_meta_pages + nr_copy_pages;
}

int restore_highmem(void)
{
    struct highmem_pbe *pbe = highmem_pblist;
    if (!pbe)
        return 0;
    void *buf = get_image_page(GFP_ATOMIC_CTX, PG_SAFE);
    if (!buf)
        return -ENOMEM;
    for (; pbe; pbe = pbe->next)
        swap_two_pages_data(pbe->copy_page, pbe->orig_page, buf);
    free_image_page(buf, PG_UNSAFE_CLEAR);
    return 0;
}

} // extern "C"
