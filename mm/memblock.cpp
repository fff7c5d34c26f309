// The boot memory map (memblock.h): the two range lists, their queries
// and walks, and allocation by a top-down search of the memory that is
// not reserved.  Only the boot CPU runs here, before other CPUs exist (or
// the late paths after the hand-over, still on one CPU): nothing is
// locked.  Nothing here knows the firmware's table or the architecture's
// layout; setup_arch fills the map and sets the limits.
//
// Portable: no hardware access, so the host tests drive the same code.
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/panic.h>
#include <tovix/pfn.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/page.h>

namespace {

constexpr phys_addr_t PHYS_ADDR_MAX = ~(phys_addr_t)0;
// The alignment of an allocation that names none: one cache line.
constexpr phys_addr_t DEFAULT_ALIGN = 64;

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max_of(T a, T b) { return a > b ? a : b; }

// align is a power of two, or 0 for none.
constexpr phys_addr_t round_down_to(phys_addr_t x, phys_addr_t align) { return align ? x & ~(align - 1) : x; }
constexpr phys_addr_t round_up_to(phys_addr_t x, phys_addr_t align)
{
    return align ? (x + align - 1) & ~(align - 1) : x;
}

#define memblock_dbg(fmt, ...)                     \
    do {                                           \
        if (memblock_debug)                        \
            pr_info(fmt, ##__VA_ARGS__);           \
    } while (0)

// The part of [base, base + size) below the top of the address space.
phys_addr_t cap_size(phys_addr_t base, phys_addr_t size) { return min_of(size, PHYS_ADDR_MAX - base); }

phys_addr_t region_end(const memblock_region &r) { return r.base + r.size; }

const char *type_name(const memblock_type *type)
{
    if (type == &memblock.memory)
        return "memory";
    if (type == &memblock.reserved)
        return "reserved";
    return "unknown";
}

// The deprecated way of asking for any node still works, once with a
// warning.
int any_node_if_max(int nid)
{
    static bool warned;
    if (nid != MAX_NUMNODES)
        return nid;
    if (!warned) {
        warned = true;
        pr_warn("Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n");
    }
    return NUMA_NO_NODE;
}

void insert_region(memblock_type *type, unsigned long idx, phys_addr_t base, phys_addr_t size, int nid,
                   unsigned long flags)
{
    BUG_ON(type->cnt >= type->max);
    memmove(&type->regions[idx + 1], &type->regions[idx], (type->cnt - idx) * sizeof(memblock_region));
    type->regions[idx] = memblock_region{base, size, flags, nid};
    type->cnt++;
    type->total_size += size;
}

void remove_region(memblock_type *type, unsigned long idx)
{
    type->total_size -= type->regions[idx].size;
    memmove(&type->regions[idx], &type->regions[idx + 1], (type->cnt - idx - 1) * sizeof(memblock_region));
    type->cnt--;
    // A list is never without a region: the empty one stands for none.
    if (type->cnt == 0) {
        type->cnt = 1;
        type->regions[0] = memblock_region{0, 0, 0, MAX_NUMNODES};
    }
}

// Joins each pair of touching neighbours of the same node and flags.
void merge_regions(memblock_type *type)
{
    unsigned long i = 0;
    while (i + 1 < type->cnt) {
        memblock_region &a = type->regions[i];
        const memblock_region &b = type->regions[i + 1];
        if (region_end(a) != b.base || a.nid != b.nid || a.flags != b.flags) {
            i++;
            continue;
        }
        a.size += b.size;
        memmove(&type->regions[i + 1], &type->regions[i + 2], (type->cnt - i - 2) * sizeof(memblock_region));
        type->cnt--;
    }
}

// A free area of size bytes for a new array, searched the usual top-down
// way below the current limit.  For the reserved list the range being
// added is avoided: it is not recorded yet.
phys_addr_t find_area_for_array(memblock_type *type, phys_addr_t size, phys_addr_t adding_base,
                                phys_addr_t adding_size)
{
    if (type != &memblock.reserved)
        adding_base = adding_size = 0;
    phys_addr_t addr = memblock_find_in_range(adding_base + adding_size, memblock.current_limit, size, PAGE_SIZE);
    if (!addr && adding_size)
        addr = memblock_find_in_range(0, min_of(adding_base, memblock.current_limit), size, PAGE_SIZE);
    return addr;
}

// Doubles type's array; the range being added is passed so that a new
// array taken from boot memory does not land on it.  0, or -1.
int double_array(memblock_type *type, phys_addr_t adding_base, phys_addr_t adding_size)
{
    if (!memblock_can_resize)
        return -1;

    const phys_addr_t old_size = type->max * sizeof(memblock_region);
    const phys_addr_t new_size = old_size * 2;
    const phys_addr_t old_alloc_size = round_up_to(old_size, PAGE_SIZE);
    const phys_addr_t new_alloc_size = round_up_to(new_size, PAGE_SIZE);
    int *in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;
    const bool use_slab = slab_is_available();

    memblock_region *new_array;
    phys_addr_t addr;
    if (use_slab) {
        new_array = static_cast<memblock_region *>(kmalloc((size_t)new_size, GFP_KERNEL_CTX));
        addr = new_array ? __pa(new_array) : 0;
    } else {
        addr = find_area_for_array(type, new_alloc_size, adding_base, adding_size);
        new_array = addr ? static_cast<memblock_region *>(__va(addr)) : nullptr;
    }
    if (!new_array) {
        pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type_name(type),
               (long)type->max, (long)type->max * 2);
        return -1;
    }
    memblock_dbg("memblock: %s is doubled to %ld at [%#010llx-%#010llx]", type_name(type), (long)type->max * 2,
                 (unsigned long long)addr, (unsigned long long)(addr + new_size - 1));

    memcpy(new_array, type->regions, (size_t)old_size);
    memset(new_array + type->max, 0, (size_t)old_size);
    memblock_region *old_array = type->regions;
    type->regions = new_array;
    type->max *= 2;

    if (*in_slab)
        kfree(old_array);
    else if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
        memblock_free(__pa(old_array), old_alloc_size);

    // Recorded only now: the reserved list may have been the one full.
    if (!use_slab)
        BUG_ON(memblock_reserve(addr, new_alloc_size));
    *in_slab = use_slab;
    return 0;
}

// Adds [base, base + size) to type: only the holes are filled, existing
// regions keep their node and flags.
int add_range(memblock_type *type, phys_addr_t base, phys_addr_t size, int nid, unsigned long flags)
{
    size = cap_size(base, size);
    if (!size)
        return 0;
    const phys_addr_t end = base + size;

    if (type->regions[0].size == 0) {
        WARN_ON(type->cnt != 1 || type->total_size);
        type->regions[0] = memblock_region{base, size, flags, nid};
        type->total_size = size;
        return 0;
    }

    // The first pass counts the new regions, the second inserts them once
    // the array has room for all of them.
    for (bool insert = false;; insert = true) {
        unsigned long nr_new = 0;
        phys_addr_t cur = base;
        unsigned long i;
        for (i = 0; i < type->cnt; i++) {
            const phys_addr_t rbase = type->regions[i].base;
            const phys_addr_t rend = region_end(type->regions[i]);
            if (rbase >= end)
                break;
            if (rend <= cur)
                continue;
            if (rbase > cur) {
                nr_new++;
                if (insert)
                    insert_region(type, i++, cur, rbase - cur, nid, flags);
            }
            cur = min_of(rend, end);
        }
        if (cur < end) {
            nr_new++;
            if (insert)
                insert_region(type, i, cur, end - cur, nid, flags);
        }
        if (insert) {
            merge_regions(type);
            return 0;
        }
        while (type->cnt + nr_new > type->max)
            if (double_array(type, base, size) < 0)
                return -ENOMEM;
    }
}

// Splits the regions of type at base and base + size so that the range is
// covered by whole regions [*start_rgn, *end_rgn).
int isolate_range(memblock_type *type, phys_addr_t base, phys_addr_t size, unsigned long *start_rgn,
                  unsigned long *end_rgn)
{
    *start_rgn = *end_rgn = 0;
    size = cap_size(base, size);
    if (!size)
        return 0;
    const phys_addr_t end = base + size;

    // At most two splits.
    while (type->cnt + 2 > type->max)
        if (double_array(type, base, size) < 0)
            return -ENOMEM;

    for (unsigned long i = 0; i < type->cnt; i++) {
        memblock_region *r = &type->regions[i];
        const phys_addr_t rbase = r->base;
        const phys_addr_t rend = region_end(*r);
        if (rbase >= end)
            break;
        if (rend <= base)
            continue;
        if (rbase < base) {
            // Straddles the start: the part below becomes its own region,
            // and the rest is looked at again as the next one.
            r->base = base;
            r->size -= base - rbase;
            type->total_size -= base - rbase;
            insert_region(type, i, rbase, base - rbase, r->nid, r->flags);
        } else if (rend > end) {
            // Straddles the end: split off the part inside and look at it
            // again.
            r->base = end;
            r->size -= end - rbase;
            type->total_size -= end - rbase;
            insert_region(type, i, rbase, end - rbase, r->nid, r->flags);
            i--;
        } else {
            if (!*end_rgn)
                *start_rgn = i;
            *end_rgn = i + 1;
        }
    }
    return 0;
}

int remove_range(memblock_type *type, phys_addr_t base, phys_addr_t size)
{
    unsigned long start_rgn, end_rgn;
    int ret = isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (unsigned long i = end_rgn; i > start_rgn; i--)
        remove_region(type, i - 1);
    return 0;
}

int set_memory_flag(phys_addr_t base, phys_addr_t size, unsigned long flag, bool on)
{
    memblock_type *type = &memblock.memory;
    unsigned long start_rgn, end_rgn;
    int ret = isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (unsigned long i = start_rgn; i < end_rgn; i++) {
        if (on)
            type->regions[i].flags |= flag;
        else
            type->regions[i].flags &= ~flag;
    }
    merge_regions(type);
    return 0;
}

// The region of type holding addr, or -1.
long search(const memblock_type *type, phys_addr_t addr)
{
    unsigned long lo = 0, hi = type->cnt;
    while (lo < hi) {
        unsigned long mid = lo + (hi - lo) / 2;
        const memblock_region &r = type->regions[mid];
        if (addr < r.base)
            hi = mid;
        else if (addr >= region_end(r))
            lo = mid + 1;
        else
            return (long)mid;
    }
    return -1;
}

// The walks over "type_a minus type_b" take type_b as its gaps: gap j
// (0 .. cnt) runs from the end of region j - 1 (or 0) to the start of
// region j (or the top).  The index packs the region of type_a in its low
// and the gap of type_b in its high 32 bits.
struct gap {
    phys_addr_t start, end;
};

gap gap_of(const memblock_type *type_b, unsigned long j)
{
    gap g;
    g.start = j ? region_end(type_b->regions[j - 1]) : 0;
    g.end = j < type_b->cnt ? type_b->regions[j].base : PHYS_ADDR_MAX;
    return g;
}

bool node_matches(int nid, const memblock_region &r) { return nid == NUMA_NO_NODE || nid == r.nid; }

void output_range(phys_addr_t start, phys_addr_t end, int nid, phys_addr_t *out_start, phys_addr_t *out_end,
                  int *out_nid)
{
    if (out_start)
        *out_start = start;
    if (out_end)
        *out_end = end;
    if (out_nid)
        *out_nid = nid;
}

u64 pack_index(unsigned long a, unsigned long b) { return (u64)(u32)a | ((u64)(u32)b << 32); }

// Allocates for the zeroed-allocation family: the node, then any node,
// and again from address 0 when the minimum was the obstacle.
void *virt_alloc(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
    nid = any_node_if_max(nid);

    if (slab_is_available()) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("memblock: boot allocation of %llu bytes after the slab allocator is up\n",
                    (unsigned long long)size);
        }
        return kzalloc((size_t)size, GFP_NOWAIT_CTX);
    }

    if (!align)
        align = DEFAULT_ALIGN;
    if (max_addr > memblock.current_limit)
        max_addr = memblock.current_limit;

    for (;;) {
        phys_addr_t found = memblock_find_in_range_node(size, align, min_addr, max_addr, nid);
        if (!found && nid != NUMA_NO_NODE)
            found = memblock_find_in_range_node(size, align, min_addr, max_addr, NUMA_NO_NODE);
        if (found) {
            memblock_reserve(found, size);
            void *ptr = __va(found);
            memset(ptr, 0, (size_t)size);
            return ptr;
        }
        if (!min_addr)
            return nullptr;
        min_addr = 0;
    }
}

int early_memblock(char *p)
{
    if (p && strstr(p, "debug"))
        memblock_debug = 1;
    return 0;
}

void dump_type(const memblock_type *type)
{
    const char *name = type_name(type);
    pr_info(" %s.cnt  = 0x%lx\n", name, type->cnt);
    for (unsigned long i = 0; i < type->cnt; i++) {
        const memblock_region &r = type->regions[i];
        char nid_buf[32] = "";
        if (r.nid != MAX_NUMNODES)
            snprintf(nid_buf, sizeof(nid_buf), " on node %d", r.nid);
        pr_info(" %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s flags: %#lx\n", name, (unsigned)i,
                (unsigned long long)r.base, (unsigned long long)(region_end(r) - 1), (unsigned long long)r.size,
                nid_buf, r.flags);
    }
}

phys_addr_t allocated_array_info(const memblock_type *type, const memblock_region *static_array, int in_slab,
                                 phys_addr_t *addr)
{
    // Neither the static array nor one from the slab allocator is boot
    // memory to be released.
    if (type->regions == static_array || in_slab)
        return 0;
    *addr = __pa(type->regions);
    return round_up_to(sizeof(memblock_region) * type->max, PAGE_SIZE);
}

} // namespace

early_param("memblock", early_memblock);

extern "C" {

struct memblock memblock = {
    .bottom_up = false,
    .current_limit = MEMBLOCK_ALLOC_ANYWHERE,
    .memory = {.cnt = 1, .max = INIT_MEMBLOCK_REGIONS, .total_size = 0, .regions = memblock_memory_init_regions},
    .reserved = {.cnt = 1, .max = INIT_MEMBLOCK_REGIONS, .total_size = 0,
                 .regions = memblock_reserved_init_regions},
};

int memblock_debug;

memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS] = {{0, 0, 0, MAX_NUMNODES}};
memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS] = {{0, 0, 0, MAX_NUMNODES}};
// Whether the arrays may grow, and whether each one's current array came
// from the slab allocator (it then goes back there when replaced).
int memblock_can_resize;
int memblock_memory_in_slab;
int memblock_reserved_in_slab;

// ---------------------------------------------------------------- building

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid)
{
    return add_range(&memblock.memory, base, size, nid, 0);
}

int memblock_add(phys_addr_t base, phys_addr_t size) { return add_range(&memblock.memory, base, size, MAX_NUMNODES, 0); }

int memblock_remove(phys_addr_t base, phys_addr_t size) { return remove_range(&memblock.memory, base, size); }

int memblock_free(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("   memblock_free: [%#016llx-%#016llx] %pF\n", (unsigned long long)base,
                 (unsigned long long)(base + size - 1), __builtin_return_address(0));
    return remove_range(&memblock.reserved, base, size);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n", (unsigned long long)base,
                 (unsigned long long)(base + size - 1), 0ul, __builtin_return_address(0));
    return add_range(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid)
{
    unsigned long start_rgn, end_rgn;
    int ret = isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (unsigned long i = start_rgn; i < end_rgn; i++)
        type->regions[i].nid = nid;
    merge_regions(type);
    return 0;
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
    return set_memory_flag(base, size, MEMBLOCK_HOTPLUG, true);
}

int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
    return set_memory_flag(base, size, MEMBLOCK_HOTPLUG, false);
}

void memblock_trim_memory(phys_addr_t align)
{
    memblock_type *type = &memblock.memory;
    unsigned long i = 0;
    while (i < type->cnt) {
        memblock_region &r = type->regions[i];
        if (!r.size) {
            i++;
            continue;
        }
        const phys_addr_t start = round_up_to(r.base, align);
        const phys_addr_t end = round_down_to(region_end(r), align);
        if (start < end) {
            type->total_size -= r.size - (end - start);
            r.base = start;
            r.size = end - start;
            i++;
        } else {
            remove_region(type, i);
        }
    }
}

void memblock_enforce_memory_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    // The address at which limit bytes of memory are reached.
    phys_addr_t max_addr = PHYS_ADDR_MAX;
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const memblock_region &r = memblock.memory.regions[i];
        if (limit <= r.size) {
            max_addr = r.base + limit;
            break;
        }
        limit -= r.size;
    }
    remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
    remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

void memblock_allow_resize(void) { memblock_can_resize = 1; }

void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }

phys_addr_t memblock_get_current_limit(void) { return memblock.current_limit; }

// ---------------------------------------------------------------- queries

phys_addr_t memblock_phys_mem_size(void) { return memblock.memory.total_size; }

phys_addr_t memblock_mem_size(unsigned long limit_pfn)
{
    unsigned long pages = 0;
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const memblock_region &r = memblock.memory.regions[i];
        unsigned long start_pfn = PFN_UP(r.base);
        unsigned long end_pfn = min_of(PFN_DOWN(region_end(r)), limit_pfn);
        if (start_pfn < end_pfn)
            pages += end_pfn - start_pfn;
    }
    return PFN_PHYS(pages);
}

phys_addr_t memblock_start_of_DRAM(void) { return memblock.memory.regions[0].base; }

phys_addr_t memblock_end_of_DRAM(void) { return region_end(memblock.memory.regions[memblock.memory.cnt - 1]); }

bool memblock_is_memory(phys_addr_t addr) { return search(&memblock.memory, addr) != -1; }

bool memblock_is_reserved(phys_addr_t addr) { return search(&memblock.reserved, addr) != -1; }

bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
    long idx = search(&memblock.memory, base);
    if (idx == -1)
        return false;
    const memblock_region &r = memblock.memory.regions[idx];
    return base + cap_size(base, size) <= region_end(r);
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
    const phys_addr_t end = base + cap_size(base, size);
    for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
        const memblock_region &r = memblock.reserved.regions[i];
        if (r.size && r.base < end && base < region_end(r))
            return true;
    }
    return false;
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
    long idx = search(&memblock.memory, PFN_PHYS(pfn));
    if (idx == -1)
        return -1;
    const memblock_region &r = memblock.memory.regions[idx];
    *start_pfn = PFN_DOWN(r.base);
    *end_pfn = PFN_DOWN(region_end(r));
    return r.nid;
}

// ---------------------------------------------------------------- walks

void __next_mem_range(u64 *idx, int nid, struct memblock_type *type_a, struct memblock_type *type_b,
                      phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
    nid = any_node_if_max(nid);
    unsigned long a = (u32)*idx;
    unsigned long b = (u32)(*idx >> 32);

    for (; a < type_a->cnt; a++) {
        const memblock_region &m = type_a->regions[a];
        if (!node_matches(nid, m))
            continue;
        if (!type_b) {
            output_range(m.base, region_end(m), m.nid, out_start, out_end, out_nid);
            *idx = pack_index(a + 1, b);
            return;
        }
        for (; b <= type_b->cnt; b++) {
            const gap g = gap_of(type_b, b);
            if (g.start >= region_end(m))
                break; // this gap and the later ones lie above m
            if (m.base < g.end) {
                output_range(max_of(m.base, g.start), min_of(region_end(m), g.end), m.nid, out_start, out_end,
                             out_nid);
                // Whichever ends first moves on.
                if (region_end(m) <= g.end)
                    a++;
                else
                    b++;
                *idx = pack_index(a, b);
                return;
            }
        }
    }
    *idx = ~(u64)0;
}

void __next_mem_range_rev(u64 *idx, int nid, struct memblock_type *type_a, struct memblock_type *type_b,
                          phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
    nid = any_node_if_max(nid);
    long a, b;
    if (*idx == ~(u64)0) {
        a = (long)type_a->cnt - 1;
        b = type_b ? (long)type_b->cnt : 0;
    } else {
        // A region index of -1 (all ones in its half) means none is left.
        a = (long)(s32)(u32)*idx;
        b = (long)(s32)(u32)(*idx >> 32);
    }

    for (; a >= 0; a--) {
        const memblock_region &m = type_a->regions[a];
        if (!node_matches(nid, m))
            continue;
        if (!type_b) {
            output_range(m.base, region_end(m), m.nid, out_start, out_end, out_nid);
            *idx = pack_index((unsigned long)(a - 1), (unsigned long)b);
            return;
        }
        for (; b >= 0; b--) {
            const gap g = gap_of(type_b, (unsigned long)b);
            if (g.end <= m.base)
                break; // this gap and the earlier ones lie below m
            if (g.start < region_end(m)) {
                output_range(max_of(m.base, g.start), min_of(region_end(m), g.end), m.nid, out_start, out_end,
                             out_nid);
                // Whichever starts last moves on.
                if (m.base >= g.start)
                    a--;
                else
                    b--;
                *idx = pack_index((unsigned long)a, (unsigned long)b);
                return;
            }
        }
    }
    *idx = ~(u64)0;
}

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn, int *out_nid)
{
    const memblock_type *type = &memblock.memory;
    while (++*idx < (int)type->cnt) {
        const memblock_region &r = type->regions[*idx];
        if (PFN_UP(r.base) >= PFN_DOWN(region_end(r)))
            continue;
        if (nid != MAX_NUMNODES && nid != r.nid)
            continue;
        if (out_start_pfn)
            *out_start_pfn = PFN_UP(r.base);
        if (out_end_pfn)
            *out_end_pfn = PFN_DOWN(region_end(r));
        if (out_nid)
            *out_nid = r.nid;
        return;
    }
    *idx = -1;
}

// ---------------------------------------------------------------- allocation

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                        int nid)
{
    if (end == MEMBLOCK_ALLOC_ACCESSIBLE)
        end = memblock.current_limit;
    // The first page is never handed out.
    start = max_of(start, (phys_addr_t)PAGE_SIZE);
    end = max_of(start, end);

    u64 i;
    phys_addr_t this_start, this_end;
    for_each_free_mem_range_reverse(i, nid, &this_start, &this_end, nullptr)
    {
        this_start = min_of(max_of(this_start, start), end);
        this_end = min_of(max_of(this_end, start), end);
        // A range smaller than the request cannot hold it; subtracting
        // would wrap below its start.
        if (this_end - this_start < size)
            continue;
        phys_addr_t cand = round_down_to(this_end - size, align);
        if (cand >= this_start)
            return cand;
    }
    return 0;
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
    return memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE);
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid)
{
    if (!align)
        align = DEFAULT_ALIGN;
    phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid);
    if (found && !memblock_reserve(found, size))
        return found;
    return 0;
}

phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
    return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE);
}

phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
    return memblock_alloc_range_nid(size, align, 0, max_addr, NUMA_NO_NODE);
}

phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
    phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);
    if (!alloc)
        panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", (unsigned long long)size,
              (unsigned long long)max_addr);
    return alloc;
}

phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    phys_addr_t res = memblock_alloc_nid(size, align, nid);
    if (res)
        return res;
    return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
                 (unsigned long long)size, (unsigned long long)align, nid, (unsigned long long)min_addr,
                 (unsigned long long)max_addr, __builtin_return_address(0));
    return virt_alloc(size, align, min_addr, max_addr, nid);
}

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                                  int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
                 (unsigned long long)size, (unsigned long long)align, nid, (unsigned long long)min_addr,
                 (unsigned long long)max_addr, __builtin_return_address(0));
    void *ptr = virt_alloc(size, align, min_addr, max_addr, nid);
    if (ptr)
        return ptr;
    panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n", __func__,
          (unsigned long long)size, (unsigned long long)align, nid, (unsigned long long)min_addr,
          (unsigned long long)max_addr);
}

void __memblock_free_early(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, (unsigned long long)base,
                 (unsigned long long)(base + size - 1), __builtin_return_address(0));
    remove_range(&memblock.reserved, base, size);
}

void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, (unsigned long long)base,
                 (unsigned long long)(base + size - 1), __builtin_return_address(0));
    for (unsigned long pfn = PFN_UP(base); pfn < PFN_DOWN(base + size); pfn++) {
        __free_pages_bootmem(pfn_to_page(pfn), 0);
        totalram_pages++;
    }
}

// ---------------------------------------------------------------- report

void __memblock_dump_all(void)
{
    pr_info("MEMBLOCK configuration:\n");
    pr_info(" memory size = %#llx reserved size = %#llx\n", (unsigned long long)memblock.memory.total_size,
            (unsigned long long)memblock.reserved.total_size);
    dump_type(&memblock.memory);
    dump_type(&memblock.reserved);
}

phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr)
{
    return allocated_array_info(&memblock.reserved, memblock_reserved_init_regions, memblock_reserved_in_slab, addr);
}

phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr)
{
    return allocated_array_info(&memblock.memory, memblock_memory_init_regions, memblock_memory_in_slab, addr);
}

} // extern "C"
