// The per-CPU allocator: the first chunk laid out at boot from boot
// memory, and chunks made later in the vmalloc area, each with one unit per
// possible CPU.  An allocation takes the same offset in every unit.
//
// pcpu_alloc_mutex serialises allocation, population and reclaim;
// pcpu_lock (interrupts off) guards maps and slot lists and is all that
// free_percpu takes, so freeing works from atomic context.  Everything that
// may sleep (map growth, chunk creation, population) runs with pcpu_lock
// dropped, and the scan starts again afterwards.
#include "percpu-internal.h"
#include <tovix/bitmap.h>
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/pfn.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/workqueue.h>
#include <tovix/x86/tlbflush.h>
#include <tovix/export.h>

extern "C" {
int pcpu_unit_pages;
int pcpu_nr_units;
int pcpu_atom_size;
size_t pcpu_chunk_struct_size;
unsigned int pcpu_low_unit_cpu, pcpu_high_unit_cpu;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
struct pcpu_chunk *pcpu_first_chunk;
struct pcpu_chunk *pcpu_reserved_chunk;
int pcpu_reserved_chunk_limit;
struct list_head *pcpu_slot;
void *pcpu_base_addr;
enum pcpu_fc pcpu_chosen_fc = PCPU_FC_AUTO;
const char *const pcpu_fc_names[PCPU_FC_NR] = {"auto", "embed", "page"};
}

namespace {

DEFINE_SPINLOCK(pcpu_lock);
DEFINE_MUTEX(pcpu_alloc_mutex);

// The first chunk's maps until percpu_init_late moves them to the slab
// allocator: one for the static chunk, one for the dynamic chunk that a
// reserved part would need.  Start-up memory: nothing may use them once
// it is freed.
__initdata int smap[PCPU_STATIC_MAP_ALLOC];
__initdata int dmap[PCPU_STATIC_MAP_ALLOC];

int warn_limit = 10;

// The scratch buffers of population, kept from first use on; guarded by
// pcpu_alloc_mutex.
struct page **scratch_pages;
bitmap_word *scratch_populated;

inline size_t zmax(size_t a, size_t b) { return a > b ? a : b; }

// ------------------------------------------------------------ addresses

void *pcpu_ptr_to_addr(void *ptr)
{
    return (char *)ptr + ((unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start);
}
void *pcpu_addr_to_ptr(void *addr)
{
    return (char *)addr - ((unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start);
}

unsigned long pcpu_unit_page_offset(unsigned int cpu, int page_idx)
{
    return pcpu_unit_offsets[cpu] + ((unsigned long)page_idx << PAGE_SHIFT);
}
unsigned long pcpu_chunk_addr(struct pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
    return (unsigned long)chunk->base_addr + pcpu_unit_page_offset(cpu, page_idx);
}

// ------------------------------------------------------- memory of maps

// Zeroed memory for maps and chunk records: the slab allocator up to a
// page, vmalloc above.  Before the slab allocator works there is none.
void *pcpu_mem_zalloc(size_t size)
{
    if (WARN_ON_ONCE(!slab_is_available()))
        return nullptr;
    if (size <= PAGE_SIZE)
        return kzalloc(size, GFP_KERNEL_CTX);
    return vzalloc(size);
}

void pcpu_mem_free(void *ptr, size_t size)
{
    if (size <= PAGE_SIZE)
        kfree(ptr);
    else
        vfree(ptr);
}

// ---------------------------------------------------------------- slots

// Moves the chunk to the slot its free space now gives: to the head when
// it moved up, so the emptiest chunks are tried first.
void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
    int nslot = pcpu_chunk_slot(chunk);
    if (chunk != pcpu_reserved_chunk && oslot != nslot) {
        if (oslot < nslot)
            list_move(&chunk->list, &pcpu_slot[nslot]);
        else
            list_move_tail(&chunk->list, &pcpu_slot[nslot]);
    }
}

int pcpu_alloc_area(struct pcpu_chunk *chunk, int size, int align)
{
    int oslot = pcpu_chunk_slot(chunk);
    int off = pcpu_map_alloc_area(chunk, size, align);
    pcpu_chunk_relocate(chunk, oslot);
    return off;
}

void pcpu_free_area(struct pcpu_chunk *chunk, int offset)
{
    int oslot = pcpu_chunk_slot(chunk);
    pcpu_map_free_area(chunk, offset);
    pcpu_chunk_relocate(chunk, oslot);
}

// Grows the map to new_alloc entries; called without pcpu_lock.
int pcpu_extend_area_map(struct pcpu_chunk *chunk, int new_alloc)
{
    size_t new_size = (size_t)new_alloc * sizeof(int);
    int *new_map = (int *)pcpu_mem_zalloc(new_size);
    if (!new_map)
        return -ENOMEM;

    int *old = nullptr;
    size_t old_size = 0;
    unsigned long flags;
    spin_lock_irqsave(&pcpu_lock, flags);
    if (new_alloc <= chunk->map_alloc) {
        // Somebody grew it meanwhile.
        old = new_map;
        old_size = new_size;
    } else {
        old_size = (size_t)chunk->map_alloc * sizeof(int);
        old = chunk->map;
        memcpy(new_map, old, old_size);
        chunk->map_alloc = new_alloc;
        chunk->map = new_map;
        // The first chunk's static maps are never freed.
        if (old == smap || old == dmap)
            old = nullptr;
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);

    if (old)
        pcpu_mem_free(old, old_size);
    return 0;
}

// ------------------------------------------------------------- chunks

struct pcpu_chunk *pcpu_alloc_chunk()
{
    auto *chunk = (struct pcpu_chunk *)pcpu_mem_zalloc(pcpu_chunk_struct_size);
    if (!chunk)
        return nullptr;
    chunk->map = (int *)pcpu_mem_zalloc(PCPU_DFL_MAP_ALLOC * sizeof(int));
    if (!chunk->map) {
        pcpu_mem_free(chunk, pcpu_chunk_struct_size);
        return nullptr;
    }
    chunk->map_alloc = PCPU_DFL_MAP_ALLOC;
    chunk->map[0] = 0;
    chunk->map[1] = pcpu_unit_size | 1;
    chunk->map_used = 1;
    INIT_LIST_HEAD(&chunk->list);
    chunk->free_size = pcpu_unit_size;
    chunk->contig_hint = pcpu_unit_size;
    return chunk;
}

void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
    if (!chunk)
        return;
    pcpu_mem_free(chunk->map, (size_t)chunk->map_alloc * sizeof(int));
    pcpu_mem_free(chunk, pcpu_chunk_struct_size);
}

struct page *pcpu_chunk_page(struct pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
    // Only chunks made at run time are mapped page by page.
    WARN_ON(chunk->immutable);
    return vmalloc_to_page((void *)pcpu_chunk_addr(chunk, cpu, page_idx));
}

struct pcpu_chunk *pcpu_get_page_chunk(struct page *page) { return (struct pcpu_chunk *)page->index; }

void pcpu_set_page_chunk(struct page *page, struct pcpu_chunk *chunk) { page->index = (pgoff_t)chunk; }

// The chunk an address of this CPU's unit belongs to.
struct pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
    unsigned long first_start = (unsigned long)pcpu_base_addr;
    unsigned long a = (unsigned long)addr;
    if (a >= first_start && a < first_start + (unsigned long)pcpu_unit_size) {
        if (a < first_start + (unsigned long)pcpu_reserved_chunk_limit)
            return pcpu_reserved_chunk;
        return pcpu_first_chunk;
    }
    // Translate to this CPU's unit: the first chunk's base describes the
    // boot CPU's layout and the address may be another CPU's.
    a += pcpu_unit_offsets[raw_smp_processor_id()];
    return pcpu_get_page_chunk(vmalloc_to_page((void *)a));
}

// -------------------------------------------------------- population

// Runs of set or clear bits in [start, end) of a bitmap.
void next_unpop(const bitmap_word *bitmap, int *rs, int *re, int end)
{
    *rs = (int)find_next_zero_bit(bitmap, (unsigned long)end, (unsigned long)*rs);
    *re = (int)find_next_bit(bitmap, (unsigned long)end, (unsigned long)(*rs + 1));
}
void next_pop(const bitmap_word *bitmap, int *rs, int *re, int end)
{
    *rs = (int)find_next_bit(bitmap, (unsigned long)end, (unsigned long)*rs);
    *re = (int)find_next_zero_bit(bitmap, (unsigned long)end, (unsigned long)(*rs + 1));
}
#define pcpu_for_each_unpop_region(bitmap, rs, re, start, end) \
    for ((rs) = (start), next_unpop((bitmap), &(rs), &(re), (end)); (rs) < (re); \
         (rs) = (re) + 1, next_unpop((bitmap), &(rs), &(re), (end)))
#define pcpu_for_each_pop_region(bitmap, rs, re, start, end) \
    for ((rs) = (start), next_pop((bitmap), &(rs), &(re), (end)); (rs) < (re); \
         (rs) = (re) + 1, next_pop((bitmap), &(rs), &(re), (end)))

size_t populated_bytes() { return BITS_TO_LONGS(pcpu_unit_pages) * sizeof(bitmap_word); }

// The shared scratch page array (one slot per page of every unit) and
// bitmap, loaded with the chunk's populated bits.
int pcpu_get_pages_and_bitmap(struct pcpu_chunk *chunk, struct page ***pagesp, bitmap_word **bitmapp)
{
    if (!scratch_pages || !scratch_populated) {
        size_t pages_size = (size_t)pcpu_nr_units * pcpu_unit_pages * sizeof(scratch_pages[0]);
        if (!scratch_pages)
            scratch_pages = (struct page **)pcpu_mem_zalloc(pages_size);
        if (!scratch_populated)
            scratch_populated = (bitmap_word *)pcpu_mem_zalloc(populated_bytes());
        if (!scratch_pages || !scratch_populated)
            return -ENOMEM;
    }
    memcpy(scratch_populated, chunk->populated, populated_bytes());
    *pagesp = scratch_pages;
    *bitmapp = scratch_populated;
    return 0;
}

struct page *&scratch_slot(struct page **pages, unsigned int cpu, int i)
{
    return pages[pcpu_unit_map[cpu] * pcpu_unit_pages + i];
}

void pcpu_free_pages(struct page **pages, int page_start, int page_end)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++) {
            struct page *&page = scratch_slot(pages, cpu, i);
            if (page)
                __free_page(page);
            page = nullptr;
        }
    }
}

// One page per index of the run on every possible CPU.  On failure the
// pages of this call go back; the scratch slots of CPUs not reached may
// still name pages of earlier calls, which are not ours to free.
int pcpu_alloc_pages(struct page **pages, int page_start, int page_end)
{
    const gfp_t gfp = GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM | GFP_CACHE_COLD;
    unsigned int cpu, tcpu;
    int i;
    for_each_possible_cpu(cpu) {
        for (i = page_start; i < page_end; i++) {
            struct page *&page = scratch_slot(pages, cpu, i);
            page = alloc_page(gfp);
            if (!page)
                goto err;
        }
    }
    return 0;

err:
    while (--i >= page_start)
        __free_page(scratch_slot(pages, cpu, i));
    for_each_possible_cpu(tcpu) {
        if (tcpu == cpu)
            break;
        for (i = page_start; i < page_end; i++)
            __free_page(scratch_slot(pages, tcpu, i));
    }
    return -ENOMEM;
}

void pcpu_unmap_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start, int page_end)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++)
            scratch_slot(pages, cpu, i) = pcpu_chunk_page(chunk, cpu, i);
        unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
                                   (unsigned long)(page_end - page_start) << PAGE_SHIFT);
    }
}

void pcpu_flush_range(struct pcpu_chunk *chunk, int page_start, int page_end)
{
    flush_tlb_kernel_range(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
                           pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
}

int pcpu_map_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start, int page_end)
{
    unsigned int cpu, tcpu;
    int err = 0;
    for_each_possible_cpu(cpu) {
        err = map_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
                                       (unsigned long)(page_end - page_start) << PAGE_SHIFT, PAGE_KERNEL,
                                       &scratch_slot(pages, cpu, page_start));
        if (err < 0)
            goto err;
    }
    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++)
            pcpu_set_page_chunk(scratch_slot(pages, cpu, i), chunk);
    }
    return 0;
err:
    for_each_possible_cpu(tcpu) {
        if (tcpu == cpu)
            break;
        unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, tcpu, page_start),
                                   (unsigned long)(page_end - page_start) << PAGE_SHIFT);
    }
    pcpu_flush_range(chunk, page_start, page_end);
    return err;
}

// Makes [off, off + size) of every unit present and zeroed.
int pcpu_populate_chunk(struct pcpu_chunk *chunk, int off, int size)
{
    int page_start = off >> PAGE_SHIFT;
    int page_end = (int)(PFN_UP((unsigned long)(off + size)));
    int free_end = page_start, unmap_end = page_start;
    struct page **pages;
    bitmap_word *populated;
    unsigned int cpu;
    int rs, re, rc;

    // Already there?
    pcpu_for_each_unpop_region(chunk->populated, rs, re, page_start, page_end) goto populate;
    goto clear;

populate:
    WARN_ON(chunk->immutable);
    if (pcpu_get_pages_and_bitmap(chunk, &pages, &populated))
        return -ENOMEM;

    pcpu_for_each_unpop_region(chunk->populated, rs, re, page_start, page_end) {
        rc = pcpu_alloc_pages(pages, rs, re);
        if (rc)
            goto err_free;
        free_end = re;
    }
    pcpu_for_each_unpop_region(chunk->populated, rs, re, page_start, page_end) {
        rc = pcpu_map_pages(chunk, pages, rs, re);
        if (rc)
            goto err_unmap;
        unmap_end = re;
    }
    // The mappings are new: nothing stale can be cached for them.
    bitmap_set(populated, (unsigned int)page_start, (unsigned int)(page_end - page_start));
    memcpy(chunk->populated, populated, populated_bytes());

clear:
    for_each_possible_cpu(cpu)
        memset((void *)(pcpu_chunk_addr(chunk, cpu, 0) + (unsigned long)off), 0, (size_t)size);
    return 0;

err_unmap:
    pcpu_for_each_unpop_region(chunk->populated, rs, re, page_start, unmap_end) {
        pcpu_unmap_pages(chunk, pages, rs, re);
        pcpu_flush_range(chunk, rs, re);
    }
    // The pages of the runs mapped so far are in `pages` again.
err_free:
    pcpu_for_each_unpop_region(chunk->populated, rs, re, page_start, free_end)
        pcpu_free_pages(pages, rs, re);
    return rc;
}

// Unmaps and frees every populated page of [off, off + size); the TLB is
// left to vmalloc's lazy purge.
void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int off, int size)
{
    int page_start = off >> PAGE_SHIFT;
    int page_end = (int)PFN_UP((unsigned long)(off + size));
    struct page **pages;
    bitmap_word *populated;
    int rs, re;

    WARN_ON(chunk->immutable);
    if (pcpu_get_pages_and_bitmap(chunk, &pages, &populated))
        return;
    pcpu_for_each_pop_region(chunk->populated, rs, re, page_start, page_end) {
        pcpu_unmap_pages(chunk, pages, rs, re);
        pcpu_free_pages(pages, rs, re);
        bitmap_clear(populated, (unsigned int)rs, (unsigned int)(re - rs));
    }
    memcpy(chunk->populated, populated, populated_bytes());
}

struct pcpu_chunk *pcpu_create_chunk()
{
    struct pcpu_chunk *chunk = pcpu_alloc_chunk();
    if (!chunk)
        return nullptr;
    struct vm_struct **vms =
        pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups, (size_t)pcpu_atom_size);
    if (!vms) {
        pcpu_free_chunk(chunk);
        return nullptr;
    }
    chunk->data = vms;
    chunk->base_addr = (char *)vms[0]->addr - pcpu_group_offsets[0];
    return chunk;
}

void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
    if (chunk && chunk->data)
        pcpu_free_vm_areas((struct vm_struct **)chunk->data, pcpu_nr_groups);
    pcpu_free_chunk(chunk);
}

// ------------------------------------------------------------ allocation

void *pcpu_alloc(size_t size, size_t align, bool reserved)
{
    const char *err;
    struct pcpu_chunk *chunk;
    int slot, off, new_alloc;
    unsigned long flags;
    void *ptr;

    if (align < 2)
        align = 2;
    if (size & 1)
        size++;
    if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE)) {
        WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }

    mutex_lock(&pcpu_alloc_mutex);
    spin_lock_irqsave(&pcpu_lock, flags);

    if (reserved && pcpu_reserved_chunk) {
        chunk = pcpu_reserved_chunk;
        if (size > (size_t)chunk->contig_hint) {
            err = "alloc from reserved chunk failed";
            goto fail_unlock;
        }
        while ((new_alloc = pcpu_need_to_extend(chunk))) {
            spin_unlock_irqrestore(&pcpu_lock, flags);
            if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
                err = "failed to extend area map of reserved chunk";
                goto fail_unlock_mutex;
            }
            spin_lock_irqsave(&pcpu_lock, flags);
        }
        off = pcpu_alloc_area(chunk, (int)size, (int)align);
        if (off >= 0)
            goto area_found;
        err = "alloc from reserved chunk failed";
        goto fail_unlock;
    }

restart:
    for (slot = pcpu_size_to_slot((int)size); slot < pcpu_nr_slots; slot++) {
        list_for_each_entry(chunk, &pcpu_slot[slot], list) {
            if (size > (size_t)chunk->contig_hint)
                continue;
            new_alloc = pcpu_need_to_extend(chunk);
            if (new_alloc) {
                spin_unlock_irqrestore(&pcpu_lock, flags);
                if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
                    err = "failed to extend area map";
                    goto fail_unlock_mutex;
                }
                spin_lock_irqsave(&pcpu_lock, flags);
                // The lists may have changed meanwhile.
                goto restart;
            }
            off = pcpu_alloc_area(chunk, (int)size, (int)align);
            if (off >= 0)
                goto area_found;
        }
    }

    // Nothing fits: a new chunk.
    spin_unlock_irqrestore(&pcpu_lock, flags);
    chunk = pcpu_create_chunk();
    if (!chunk) {
        err = "failed to allocate new chunk";
        goto fail_unlock_mutex;
    }
    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_chunk_relocate(chunk, -1);
    goto restart;

area_found:
    spin_unlock_irqrestore(&pcpu_lock, flags);
    if (pcpu_populate_chunk(chunk, off, (int)size)) {
        spin_lock_irqsave(&pcpu_lock, flags);
        pcpu_free_area(chunk, off);
        err = "failed to populate";
        goto fail_unlock;
    }
    mutex_unlock(&pcpu_alloc_mutex);

    ptr = (char *)chunk->base_addr + off;
    return pcpu_addr_to_ptr(ptr);

fail_unlock:
    spin_unlock_irqrestore(&pcpu_lock, flags);
fail_unlock_mutex:
    mutex_unlock(&pcpu_alloc_mutex);
    if (warn_limit) {
        pr_warn("PERCPU: allocation failed, size=%zu align=%zu, %s\n", size, align, err);
        dump_stack();
        if (!--warn_limit)
            pr_info("PERCPU: limit reached, disable warning\n");
    }
    return nullptr;
}

bool pcpu_chunk_entirely_free(const struct pcpu_chunk *chunk) { return chunk->free_size == pcpu_unit_size; }

} // namespace

// ---------------------------------------------------------------- reclaim

// Frees every entirely free chunk but one; free_percpu hands it to the
// system workqueue, since freeing may sleep on the allocation mutex.
extern "C" void pcpu_reclaim(void)
{
    LIST_HEAD(todo);
    struct list_head *head = &pcpu_slot[pcpu_nr_slots - 1];
    struct pcpu_chunk *chunk, *next;
    unsigned long flags;

    mutex_lock(&pcpu_alloc_mutex);
    spin_lock_irqsave(&pcpu_lock, flags);
    list_for_each_entry_safe(chunk, next, head, list) {
        WARN_ON(chunk->immutable);
        // Keep one.
        if (chunk == list_first_entry(head, struct pcpu_chunk, list))
            continue;
        list_move(&chunk->list, &todo);
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);

    list_for_each_entry_safe(chunk, next, &todo, list) {
        pcpu_depopulate_chunk(chunk, 0, pcpu_unit_size);
        pcpu_destroy_chunk(chunk);
    }
    mutex_unlock(&pcpu_alloc_mutex);
}

namespace {
void pcpu_reclaim_fn(struct work_struct *) { pcpu_reclaim(); }
DECLARE_WORK(pcpu_reclaim_work, pcpu_reclaim_fn);
} // namespace

extern "C" {

void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false); }
EXPORT_SYMBOL(__alloc_percpu);

void *__alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, true); }

void free_percpu(void *ptr)
{
    if (!ptr)
        return;

    void *addr = pcpu_ptr_to_addr(ptr);
    unsigned long flags;
    spin_lock_irqsave(&pcpu_lock, flags);

    struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
    int off = (int)((char *)addr - (char *)chunk->base_addr);
    pcpu_free_area(chunk, off);

    bool reclaim = false;
    if (pcpu_chunk_entirely_free(chunk)) {
        struct pcpu_chunk *pos;
        list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], list) {
            if (pos != chunk) {
                reclaim = true;
                break;
            }
        }
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);

    // Before the workqueues exist the empty chunk simply stays until a
    // later free finds it.
    if (reclaim && system_wq)
        schedule_work(&pcpu_reclaim_work);
}
EXPORT_SYMBOL(free_percpu);

bool is_kernel_percpu_address(unsigned long addr)
{
    const size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        void *start = per_cpu_ptr((void *)__per_cpu_start, cpu);
        if ((void *)addr >= start && (void *)addr < (char *)start + static_size)
            return true;
    }
    return false;
}

phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
    void *base = pcpu_base_addr;
    char *first_low = (char *)base + pcpu_unit_page_offset(pcpu_low_unit_cpu, 0);
    char *first_high = (char *)base + pcpu_unit_page_offset(pcpu_high_unit_cpu, pcpu_unit_pages);
    bool in_first_chunk = false;

    if ((char *)addr >= first_low && (char *)addr < first_high) {
        unsigned int cpu;
        for_each_possible_cpu(cpu) {
            char *start = (char *)base + pcpu_unit_offsets[cpu];
            if ((char *)addr >= start && (char *)addr < start + pcpu_unit_size) {
                in_first_chunk = true;
                break;
            }
        }
    }

    unsigned long offset_in_page = (unsigned long)addr & ~PAGE_MASK;
    if (in_first_chunk && !is_vmalloc_addr(addr))
        return __pa(addr);
    return page_to_phys(vmalloc_to_page(addr)) + offset_in_page;
}

// ------------------------------------------------------------ first chunk

struct pcpu_alloc_info *__init pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
    size_t base_size = ALIGN(sizeof(struct pcpu_alloc_info) + (size_t)nr_groups * sizeof(struct pcpu_group_info),
                             __alignof__(unsigned int));
    size_t ai_size = base_size + (size_t)nr_units * sizeof(unsigned int);

    void *ptr = memblock_virt_alloc_try_nid_nopanic(PFN_ALIGN(ai_size), 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
                                                    NUMA_NO_NODE);
    if (!ptr)
        return nullptr;
    auto *ai = (struct pcpu_alloc_info *)ptr;
    ptr = (char *)ptr + base_size;

    ai->groups[0].cpu_map = (unsigned int *)ptr;
    for (int unit = 0; unit < nr_units; unit++)
        ai->groups[0].cpu_map[unit] = NR_CPUS;

    ai->nr_groups = nr_groups;
    ai->__ai_size = PFN_ALIGN(ai_size);
    return ai;
}

void __init pcpu_free_alloc_info(struct pcpu_alloc_info *ai)
{
    __memblock_free_early(__pa(ai), ai->__ai_size);
}

// One node: every possible CPU is at local distance, so one group holds
// them all, in CPU order, one unit each.
struct pcpu_alloc_info *__init pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
                                                     pcpu_fc_cpu_distance_fn_t)
{
    const size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
    // The dynamic part never falls below what the area maps need before
    // they can grow (the page allocator asks for none of its own); the
    // rounding up to a page goes to it as well.
    size_t size_sum = PFN_ALIGN(static_size + reserved_size + zmax(dyn_size, PERCPU_DYNAMIC_EARLY_SIZE));
    dyn_size = size_sum - static_size - reserved_size;

    size_t min_unit_size = zmax(size_sum, PCPU_MIN_UNIT_SIZE);
    size_t alloc_size = ALIGN(min_unit_size, atom_size);
    int nr_units = (int)num_possible_cpus();

    struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(1, nr_units);
    if (!ai)
        return (struct pcpu_alloc_info *)ERR_PTR(-ENOMEM);

    ai->static_size = static_size;
    ai->reserved_size = reserved_size;
    ai->dyn_size = dyn_size;
    ai->unit_size = alloc_size;
    ai->atom_size = atom_size;
    ai->alloc_size = alloc_size;

    struct pcpu_group_info *gi = &ai->groups[0];
    gi->base_offset = 0;
    unsigned int cpu;
    int unit = 0;
    for_each_possible_cpu(cpu)
        gi->cpu_map[unit++] = cpu;
    gi->nr_units = unit;
    return ai;
}

void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
    int group_width = 1, cpu_width = 1;
    for (int v = ai->nr_groups; v /= 10;)
        group_width++;
    for (int v = (int)num_possible_cpus(); v /= 10;)
        cpu_width++;
    char empty_str[] = "--------";
    empty_str[cpu_width < (int)sizeof(empty_str) - 1 ? cpu_width : (int)sizeof(empty_str) - 1] = '\0';

    // Whole allocations per line, a power of two of them.
    const int upa = (int)(ai->alloc_size / ai->unit_size);
    const int width = upa * (cpu_width + 1) + group_width + 3;
    int apl = 1;
    while (apl * 2 <= 60 / width)
        apl *= 2;

    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size,
           ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);

    int alloc = 0, alloc_end = 0;
    for (int group = 0; group < ai->nr_groups; group++) {
        const struct pcpu_group_info *gi = &ai->groups[group];
        int unit = 0, unit_end = 0;
        BUG_ON(gi->nr_units % upa);
        for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
            if (!(alloc % apl)) {
                printk(KERN_CONT "\n");
                printk("%spcpu-alloc: ", lvl);
            }
            printk(KERN_CONT "[%0*d] ", group_width, group);
            for (unit_end += upa; unit < unit_end; unit++) {
                if (gi->cpu_map[unit] != NR_CPUS)
                    printk(KERN_CONT "%0*d ", cpu_width, gi->cpu_map[unit]);
                else
                    printk(KERN_CONT "%s ", empty_str);
            }
        }
    }
    printk(KERN_CONT "\n");
}

int __init pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
{
    size_t dyn_size = ai->dyn_size;
    size_t size_sum = ai->static_size + ai->reserved_size + dyn_size;
    char cpus_buf[32]; // "0-7" at most

    cpulist_scnprintf(cpus_buf, sizeof(cpus_buf), cpu_possible_mask);

#define PCPU_SETUP_BUG_ON(cond)                                             \
    do {                                                                    \
        if (unlikely(cond)) {                                               \
            pr_emerg("PERCPU: failed to initialize, %s", #cond);            \
            pr_emerg("PERCPU: cpu_possible_mask=%s\n", cpus_buf);           \
            pcpu_dump_alloc_info(KERN_EMERG, ai);                           \
            BUG();                                                          \
        }                                                                   \
    } while (0)

    PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
    PCPU_SETUP_BUG_ON(!ai->static_size);
    PCPU_SETUP_BUG_ON((unsigned long)__per_cpu_start & ~PAGE_MASK);
    PCPU_SETUP_BUG_ON(!base_addr);
    PCPU_SETUP_BUG_ON((unsigned long)base_addr & ~PAGE_MASK);
    PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
    PCPU_SETUP_BUG_ON(ai->unit_size & ~PAGE_MASK);
    PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
    PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);

    auto *group_offsets = (unsigned long *)memblock_virt_alloc_try_nid(
        (size_t)ai->nr_groups * sizeof(unsigned long), 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    auto *group_sizes = (size_t *)memblock_virt_alloc_try_nid((size_t)ai->nr_groups * sizeof(size_t), 0, 0,
                                                              MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    auto *unit_map = (int *)memblock_virt_alloc_try_nid(nr_cpu_ids * sizeof(int), 0, 0,
                                                        MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    auto *unit_off = (unsigned long *)memblock_virt_alloc_try_nid(nr_cpu_ids * sizeof(unsigned long), 0, 0,
                                                                  MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    const int UINT_MAX_UNIT = -1; // "no unit yet" (UINT_MAX as an int)
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        unit_map[cpu] = UINT_MAX_UNIT;

    pcpu_low_unit_cpu = NR_CPUS;
    pcpu_high_unit_cpu = NR_CPUS;

    int group, unit, i;
    for (group = 0, unit = 0; group < ai->nr_groups; group++, unit += i) {
        const struct pcpu_group_info *gi = &ai->groups[group];
        group_offsets[group] = gi->base_offset;
        group_sizes[group] = (size_t)gi->nr_units * ai->unit_size;

        for (i = 0; i < gi->nr_units; i++) {
            unsigned int cpu = gi->cpu_map[i];
            if (cpu == NR_CPUS)
                continue;
            PCPU_SETUP_BUG_ON(cpu > nr_cpu_ids);
            PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
            PCPU_SETUP_BUG_ON(unit_map[cpu] != UINT_MAX_UNIT);

            unit_map[cpu] = unit + i;
            unit_off[cpu] = gi->base_offset + (unsigned long)i * ai->unit_size;
            if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
                pcpu_low_unit_cpu = cpu;
            if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
                pcpu_high_unit_cpu = cpu;
        }
    }
    pcpu_nr_units = unit;

    unsigned int cpu;
    for_each_possible_cpu(cpu)
        PCPU_SETUP_BUG_ON(unit_map[cpu] == UINT_MAX_UNIT);
#undef PCPU_SETUP_BUG_ON

    pcpu_dump_alloc_info(KERN_DEBUG, ai);

    pcpu_nr_groups = ai->nr_groups;
    pcpu_group_offsets = group_offsets;
    pcpu_group_sizes = group_sizes;
    pcpu_unit_map = unit_map;
    pcpu_unit_offsets = unit_off;

    pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
    pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
    pcpu_atom_size = (int)ai->atom_size;
    pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(bitmap_word);

    // The last slot holds the entirely free chunks.
    pcpu_nr_slots = pcpu_slots_for_unit_size(pcpu_unit_size);
    pcpu_slot = (struct list_head *)memblock_virt_alloc_try_nid(
        (size_t)pcpu_nr_slots * sizeof(pcpu_slot[0]), 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    for (i = 0; i < pcpu_nr_slots; i++)
        INIT_LIST_HEAD(&pcpu_slot[i]);

    // The static chunk covers the static section and, without a reserved
    // part, the dynamic part as well.
    auto *schunk = (struct pcpu_chunk *)memblock_virt_alloc_try_nid(pcpu_chunk_struct_size, 0, 0,
                                                                    MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    INIT_LIST_HEAD(&schunk->list);
    schunk->base_addr = base_addr;
    schunk->map = smap;
    schunk->map_alloc = PCPU_STATIC_MAP_ALLOC;
    schunk->immutable = true;
    bitmap_fill(schunk->populated, (unsigned int)pcpu_unit_pages);

    if (ai->reserved_size) {
        schunk->free_size = (int)ai->reserved_size;
        pcpu_reserved_chunk = schunk;
        pcpu_reserved_chunk_limit = (int)(ai->static_size + ai->reserved_size);
    } else {
        schunk->free_size = (int)dyn_size;
        dyn_size = 0;
    }
    schunk->contig_hint = schunk->free_size;

    schunk->map[0] = 1;
    schunk->map[1] = (int)ai->static_size;
    schunk->map_used = 1;
    if (schunk->free_size)
        schunk->map[++schunk->map_used] = 1 | (int)(ai->static_size + (size_t)schunk->free_size);
    else
        schunk->map[1] |= 1;

    struct pcpu_chunk *dchunk = nullptr;
    if (dyn_size) {
        dchunk = (struct pcpu_chunk *)memblock_virt_alloc_try_nid(pcpu_chunk_struct_size, 0, 0,
                                                                  MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
        INIT_LIST_HEAD(&dchunk->list);
        dchunk->base_addr = base_addr;
        dchunk->map = dmap;
        dchunk->map_alloc = PCPU_STATIC_MAP_ALLOC;
        dchunk->immutable = true;
        bitmap_fill(dchunk->populated, (unsigned int)pcpu_unit_pages);

        dchunk->contig_hint = dchunk->free_size = (int)dyn_size;
        dchunk->map[0] = 1;
        dchunk->map[1] = pcpu_reserved_chunk_limit;
        dchunk->map[2] = (pcpu_reserved_chunk_limit + dchunk->free_size) | 1;
        dchunk->map_used = 2;
    }

    pcpu_first_chunk = dchunk ? dchunk : schunk;
    pcpu_chunk_relocate(pcpu_first_chunk, -1);

    pcpu_base_addr = base_addr;
    return 0;
}

int __init pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                                  pcpu_fc_cpu_distance_fn_t cpu_distance_fn, pcpu_fc_alloc_fn_t alloc_fn,
                                  pcpu_fc_free_fn_t free_fn)
{
    void *base = (void *)~0UL;
    void **areas = nullptr;
    size_t size_sum, areas_size, max_distance;
    int group, i, rc;

    struct pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
    if (IS_ERR(ai))
        return (int)PTR_ERR(ai);

    size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    areas_size = PFN_ALIGN((size_t)ai->nr_groups * sizeof(void *));

    areas = (void **)memblock_virt_alloc_try_nid_nopanic(areas_size, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
                                                         NUMA_NO_NODE);
    if (!areas) {
        rc = -ENOMEM;
        goto out_free;
    }

    for (group = 0; group < ai->nr_groups; group++) {
        struct pcpu_group_info *gi = &ai->groups[group];
        unsigned int cpu = NR_CPUS;
        for (i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
            cpu = gi->cpu_map[i];
        BUG_ON(cpu == NR_CPUS);

        void *ptr = alloc_fn(cpu, (size_t)gi->nr_units * ai->unit_size, atom_size);
        if (!ptr) {
            rc = -ENOMEM;
            goto out_free_areas;
        }
        areas[group] = ptr;
        if (ptr < base)
            base = ptr;
    }

    // Copies and give-backs only once every group is allocated, so no two
    // groups can overlap.
    for (group = 0; group < ai->nr_groups; group++) {
        struct pcpu_group_info *gi = &ai->groups[group];
        char *ptr = (char *)areas[group];
        for (i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
            if (gi->cpu_map[i] == NR_CPUS) {
                free_fn(ptr, ai->unit_size);
                continue;
            }
            memcpy(ptr, __per_cpu_start, ai->static_size);
            free_fn(ptr + size_sum, ai->unit_size - size_sum);
        }
    }

    max_distance = 0;
    for (group = 0; group < ai->nr_groups; group++) {
        ai->groups[group].base_offset = (unsigned long)((char *)areas[group] - (char *)base);
        max_distance = zmax(max_distance, ai->groups[group].base_offset);
    }
    max_distance += ai->unit_size;

    // Chunks made later must find the same distances in the vmalloc area.
    if (max_distance > (VMALLOC_END - VMALLOC_START) / 4 * 3) {
        pr_warn("PERCPU: max_distance=0x%zx too large for vmalloc space 0x%lx\n", max_distance,
                VMALLOC_END - VMALLOC_START);
        rc = -EINVAL;
        goto out_free_areas;
    }

    pr_info("PERCPU: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n", (size_t)PFN_DOWN(size_sum), base,
            ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);

    rc = pcpu_setup_first_chunk(ai, base);
    goto out_free;

out_free_areas:
    for (group = 0; group < ai->nr_groups; group++)
        if (areas[group])
            free_fn(areas[group], (size_t)ai->groups[group].nr_units * ai->unit_size);
out_free:
    pcpu_free_alloc_info(ai);
    if (areas)
        __memblock_free_early(__pa(areas), areas_size);
    return rc;
}

int __init pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn,
                                 pcpu_fc_populate_pte_fn_t populate_pte_fn)
{
    static struct vm_struct vm;
    const char *psize_str = "4K";
    int unit, i, j, rc;

    struct pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, 0, PAGE_SIZE, nullptr);
    if (IS_ERR(ai))
        return (int)PTR_ERR(ai);
    BUG_ON(ai->nr_groups != 1);
    const int nr_units = ai->groups[0].nr_units;
    BUG_ON(nr_units != (int)num_possible_cpus());

    const int unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
    size_t pages_size = PFN_ALIGN((size_t)unit_pages * nr_units * sizeof(struct page *));
    auto **pages = (struct page **)memblock_virt_alloc_try_nid(pages_size, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
                                                               NUMA_NO_NODE);

    j = 0;
    for (unit = 0; unit < nr_units; unit++) {
        unsigned int cpu = ai->groups[0].cpu_map[unit];
        for (i = 0; i < unit_pages; i++) {
            void *ptr = alloc_fn(cpu, PAGE_SIZE, PAGE_SIZE);
            if (!ptr) {
                pr_warn("PERCPU: failed to allocate %s page for cpu%u\n", "page", cpu);
                goto enomem;
            }
            pages[j++] = virt_to_page(ptr);
        }
    }

    vm.flags = VM_AREA_ALLOC;
    vm.size = (unsigned long)nr_units * ai->unit_size;
    vm_area_register_early(&vm, PAGE_SIZE);

    for (unit = 0; unit < nr_units; unit++) {
        unsigned long unit_addr = (unsigned long)vm.addr + (unsigned long)unit * ai->unit_size;
        for (i = 0; i < unit_pages; i++)
            populate_pte_fn(unit_addr + ((unsigned long)i << PAGE_SHIFT));
        // The page tables exist now: this cannot fail for want of them.
        rc = map_kernel_range_noflush(unit_addr, (unsigned long)unit_pages << PAGE_SHIFT, PAGE_KERNEL,
                                      &pages[unit * unit_pages]);
        if (rc < 0)
            panic("failed to map percpu area, err=%d\n", rc);
        memcpy((void *)unit_addr, __per_cpu_start, ai->static_size);
    }

    pr_info("PERCPU: %d %s pages/cpu @%p s%zu r%zu d%zu\n", unit_pages, psize_str, vm.addr, ai->static_size,
            ai->reserved_size, ai->dyn_size);

    rc = pcpu_setup_first_chunk(ai, vm.addr);
    goto out_free_ar;

enomem:
    while (--j >= 0)
        free_fn(page_address(pages[j]), PAGE_SIZE);
    rc = -ENOMEM;
out_free_ar:
    __memblock_free_early(__pa(pages), pages_size);
    pcpu_free_alloc_info(ai);
    return rc;
}

// Moves the first chunk's maps off the static arrays once the slab
// allocator works.
void __init percpu_init_late(void)
{
    struct pcpu_chunk *target_chunks[] = {pcpu_first_chunk, pcpu_reserved_chunk, nullptr};
    for (int i = 0; target_chunks[i]; i++) {
        struct pcpu_chunk *chunk = target_chunks[i];
        const size_t size = PCPU_STATIC_MAP_ALLOC * sizeof(int);
        int *map = (int *)pcpu_mem_zalloc(size);
        BUG_ON(!map);

        unsigned long flags;
        spin_lock_irqsave(&pcpu_lock, flags);
        memcpy(map, chunk->map, size);
        chunk->map = map;
        spin_unlock_irqrestore(&pcpu_lock, flags);
    }
}

} // extern "C"

// "percpu_alloc=": the first-chunk allocator.
static int __init percpu_alloc_setup(char *str)
{
    if (!str)
        return -EINVAL;
    if (!strcmp(str, "embed"))
        pcpu_chosen_fc = PCPU_FC_EMBED;
    else if (!strcmp(str, "page"))
        pcpu_chosen_fc = PCPU_FC_PAGE;
    else
        pr_warn("PERCPU: unknown allocator %s specified\n", str);
    return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);
