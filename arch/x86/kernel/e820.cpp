// The BIOS memory map (e820.h): reading the loader's map, sanitising,
// changing ranges, the "mem=" and "memmap=" options, and handing the
// result to the boot memory map, the resource tree, hibernation and PCI.
// Everything here runs on the boot CPU during start-up, before other
// CPUs exist: nothing is locked.
//
// Portable: the loader's page, the early mappings and the platform table
// are reached through their names only, so the host tests supply them.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/kstrtox.h>
#include <tovix/memblock.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/pfn.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/firmware-map.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/setup.h>
#include <tovix/x86/x86_init.h>
#include "../../../kernel/power/power.h"

extern "C" {
// The ACPI sleep code keeps the firmware's non-volatile ranges.
int acpi_nvs_register(u64 start, u64 size);
}

extern "C" {
struct e820map e820;
struct e820map e820_saved;
int userdef;
unsigned long saved_max_pfn;
unsigned long pci_mem_start;
}

namespace {

constexpr u64 U64_MAX = ~(u64)0;
// The legacy map: conventional memory below the EBDA, then extended
// memory from 1 MiB.
constexpr u64 LOWMEMSIZE = 0x9f000;
constexpr u64 HIGH_MEMORY = 0x100000;
// The highest frame the processor can address with PAE (64 GiB).
constexpr unsigned long MAX_ARCH_PFN = 1ul << (36 - PAGE_SHIFT);
constexpr u64 MAX_GAP_END = 0x100000000ull;

// One resource record per map entry, made by e820_reserve_resources.
struct resource *e820_res;

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max_of(T a, T b) { return a > b ? a : b; }

void print_type(u32 type)
{
    switch (type) {
    case E820_RAM:
    case E820_RESERVED_KERN:
        printk(KERN_CONT "usable");
        break;
    case E820_RESERVED:
        printk(KERN_CONT "reserved");
        break;
    case E820_ACPI:
        printk(KERN_CONT "ACPI data");
        break;
    case E820_NVS:
        printk(KERN_CONT "ACPI NVS");
        break;
    case E820_UNUSABLE:
        printk(KERN_CONT "unusable");
        break;
    default:
        printk(KERN_CONT "type %u", type);
        break;
    }
}

// The name of an entry's resource.
const char *type_to_string(u32 type)
{
    switch (type) {
    case E820_RAM:
    case E820_RESERVED_KERN:
        return "System RAM";
    case E820_ACPI:
        return "ACPI Tables";
    case E820_NVS:
        return "ACPI Non-volatile Storage";
    case E820_UNUSABLE:
        return "Unusable memory";
    default:
        return "reserved";
    }
}

void add_region(struct e820map *map, u64 start, u64 size, u32 type)
{
    if (map->nr_map >= ARRAY_SIZE(map->map)) {
        printk(KERN_ERR "e820: too many entries; ignoring [mem %#010llx-%#010llx]\n", (unsigned long long)start,
               (unsigned long long)(start + size - 1));
        return;
    }
    map->map[map->nr_map++] = e820entry{start, size, type};
}

// Appends the entries; -1 (part may be appended) when one's end wraps.
int append_entries(const struct e820entry *biosmap, u32 nr_map)
{
    for (u32 i = 0; i < nr_map; i++) {
        const u64 start = biosmap[i].addr, size = biosmap[i].size;
        if (start + size < start)
            return -1;
        add_region(&e820, start, size, biosmap[i].type);
    }
    return 0;
}

int append_e820_map(const struct e820entry *biosmap, u32 nr_map)
{
    // A single entry is no map: the legacy sizes are more trustworthy.
    if (nr_map < 2)
        return -1;
    return append_entries(biosmap, nr_map);
}

// Cuts off an entry the part that [start, end) covers at one of its ends;
// returns the bytes cut (0 when they do not meet) and where they began.
u64 cut_overlap(struct e820entry *ei, u64 start, u64 end, u64 *lo_out)
{
    const u64 lo = max_of(start, ei->addr), hi = min_of(end, ei->addr + ei->size);
    if (lo >= hi)
        return 0;
    ei->size -= hi - lo;
    if (ei->addr >= lo)
        ei->addr = hi;
    *lo_out = lo;
    return hi - lo;
}

u64 update_range(struct e820map *map, u64 start, u64 size, unsigned old_type, unsigned new_type)
{
    BUG_ON(old_type == new_type);
    size = min_of(size, U64_MAX - start);
    const u64 end = start + size;
    printk(KERN_DEBUG "e820: update [mem %#010llx-%#010llx] ", (unsigned long long)start,
           (unsigned long long)(end - 1));
    print_type(old_type);
    printk(KERN_CONT " ==> ");
    print_type(new_type);
    printk(KERN_CONT "\n");

    u64 changed = 0;
    // Entries appended below lie outside the range or have the new type:
    // walking on over them changes nothing.
    for (u32 i = 0; i < map->nr_map; i++) {
        struct e820entry *ei = &map->map[i];
        if (ei->type != old_type)
            continue;
        const u64 ei_end = ei->addr + ei->size;
        if (ei->addr >= start && ei_end <= end) {
            ei->type = new_type;
            changed += ei->size;
            continue;
        }
        if (ei->addr < start && ei_end > end) {
            // The range lies strictly inside: three pieces.
            add_region(map, start, size, new_type);
            add_region(map, end, ei_end - end, ei->type);
            ei->size = start - ei->addr;
            changed += size;
            continue;
        }
        u64 lo = 0;
        const u64 cut = cut_overlap(ei, start, end, &lo);
        if (!cut)
            continue;
        add_region(map, lo, cut, new_type);
        changed += cut;
    }
    return changed;
}

void update_e820_saved(void)
{
    e820_sanitize(&e820_saved);
}

// The change points of sanitize_e820_map, and its output: static, as
// nothing can be allocated this early.
struct change_point {
    u64 addr;
    u32 entry;  // index into the map being sanitised
    bool start; // the entry's start, else its end
};
change_point change_points[2 * E820_X_MAX];
struct e820entry sanitized[E820_X_MAX];

// Address order; at one address, starts before ends.
// The entries covering the sweep's current address.
u32 overlap[E820_X_MAX];

bool point_before(const change_point &a, const change_point &b)
{
    if (a.addr != b.addr)
        return a.addr < b.addr;
    return a.start && !b.start;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- queries

int e820_any_mapped(u64 start, u64 end, unsigned type)
{
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry &ei = e820.map[i];
        if (type && ei.type != type)
            continue;
        if (ei.addr >= end || ei.addr + ei.size <= start)
            continue;
        return 1;
    }
    return 0;
}

int e820_all_mapped(u64 start, u64 end, unsigned type)
{
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry &ei = e820.map[i];
        if (type && ei.type != type)
            continue;
        if (ei.addr >= end || ei.addr + ei.size <= start)
            continue;
        // Covered up to this entry's end: go on from there.
        if (ei.addr <= start)
            start = ei.addr + ei.size;
        if (start >= end)
            return 1;
    }
    return 0;
}

unsigned long e820_end_of_ram_pfn(void)
{
    unsigned long last_pfn = 0;
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry &ei = e820.map[i];
        if (ei.type != E820_RAM)
            continue;
        const unsigned long start_pfn = (unsigned long)(ei.addr >> PAGE_SHIFT);
        const unsigned long end_pfn = (unsigned long)min_of((ei.addr + ei.size) >> PAGE_SHIFT, (u64)MAX_ARCH_PFN);
        if (start_pfn >= MAX_ARCH_PFN)
            continue;
        last_pfn = max_of(last_pfn, end_pfn);
    }
    printk(KERN_INFO "e820: last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, MAX_ARCH_PFN);
    return last_pfn;
}

// ---------------------------------------------------------------- changing the map

void e820_add_region(u64 start, u64 size, int type) { add_region(&e820, start, size, (u32)type); }

void e820_print_map(const char *who)
{
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry &ei = e820.map[i];
        printk(KERN_INFO "%s: [mem %#018llx-%#018llx] ", who, (unsigned long long)ei.addr,
               (unsigned long long)(ei.addr + ei.size - 1));
        print_type(ei.type);
        printk(KERN_CONT "\n");
    }
}

int sanitize_e820_map(struct e820entry *biosmap, int max_nr_map, u32 *pnr_map)
{
    const u32 n = *pnr_map;
    if (n < 2)
        return -1;
    BUG_ON(n > (u32)max_nr_map || n > E820_X_MAX);
    for (u32 i = 0; i < n; i++)
        if (biosmap[i].addr + biosmap[i].size < biosmap[i].addr)
            return -1;

    // Every entry of nonzero size starts and ends somewhere.
    u32 npoints = 0;
    for (u32 i = 0; i < n; i++) {
        if (!biosmap[i].size)
            continue;
        change_points[npoints++] = change_point{biosmap[i].addr, i, true};
        change_points[npoints++] = change_point{biosmap[i].addr + biosmap[i].size, i, false};
    }
    // Insertion sort: at most a few hundred points, and stable.
    for (u32 i = 1; i < npoints; i++) {
        const change_point p = change_points[i];
        u32 j = i;
        for (; j > 0 && point_before(p, change_points[j - 1]); j--)
            change_points[j] = change_points[j - 1];
        change_points[j] = p;
    }

    // Sweep, keeping the entries covering the current address; the
    // highest type among them is in force.
    u32 noverlap = 0;
    u32 current_type = 0;
    u32 nout = 0;
    const u32 max_out = min_of((u32)max_nr_map, (u32)E820_X_MAX);
    bool open = false;
    for (u32 i = 0; i < npoints; i++) {
        const change_point &p = change_points[i];
        if (p.start) {
            overlap[noverlap++] = p.entry;
        } else {
            for (u32 k = 0; k < noverlap; k++) {
                if (overlap[k] == p.entry) {
                    overlap[k] = overlap[--noverlap];
                    break;
                }
            }
        }
        u32 type = 0;
        for (u32 k = 0; k < noverlap; k++)
            type = max_of(type, biosmap[overlap[k]].type);
        if (type == current_type)
            continue;
        if (open) {
            sanitized[nout].size = p.addr - sanitized[nout].addr;
            open = false;
            // An entry of size zero is dropped: its slot is reused.
            if (sanitized[nout].size && ++nout >= max_out)
                break;
        }
        if (type) {
            sanitized[nout] = e820entry{p.addr, 0, type};
            open = true;
        }
        current_type = type;
    }

    memcpy(biosmap, sanitized, nout * sizeof(struct e820entry));
    *pnr_map = nout;
    return 0;
}

int e820_sanitize(struct e820map *map)
{
    u32 nr = map->nr_map;
    int ret = sanitize_e820_map(map->map, ARRAY_SIZE(map->map), &nr);
    map->nr_map = nr;
    return ret;
}

u64 e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type)
{
    return update_range(&e820, start, size, old_type, new_type);
}

u64 e820_remove_range(u64 start, u64 size, unsigned old_type, int checktype)
{
    size = min_of(size, U64_MAX - start);
    const u64 end = start + size;
    if (checktype) {
        printk(KERN_DEBUG "e820: remove [mem %#010llx-%#010llx] ", (unsigned long long)start,
               (unsigned long long)(end - 1));
        print_type(old_type);
        printk(KERN_CONT "\n");
    }

    u64 removed = 0;
    for (u32 i = 0; i < e820.nr_map; i++) {
        struct e820entry *ei = &e820.map[i];
        if (checktype && ei->type != old_type)
            continue;
        const u64 ei_end = ei->addr + ei->size;
        if (ei->addr >= start && ei_end <= end) {
            // Gone: an empty entry, dropped by the next sanitising.
            removed += ei->size;
            *ei = e820entry{0, 0, 0};
            continue;
        }
        if (ei->addr < start && ei_end > end) {
            e820_add_region(end, ei_end - end, (int)ei->type);
            ei->size = start - ei->addr;
            removed += size;
            continue;
        }
        u64 lo = 0;
        removed += cut_overlap(ei, start, end, &lo);
    }
    return removed;
}

void update_e820(void)
{
    if (e820_sanitize(&e820))
        return;
    printk(KERN_INFO "e820: modified physical RAM map:\n");
    e820_print_map("modified");
}

u64 early_reserve_e820(u64 size, u64 align)
{
    u64 addr = __memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
    if (addr) {
        update_range(&e820_saved, addr, size, E820_RAM, E820_RESERVED);
        printk(KERN_INFO "e820: update e820_saved for early_reserve_e820\n");
        update_e820_saved();
    }
    return addr;
}

// ---------------------------------------------------------------- building the map

const char *default_machine_specific_memory_setup(void)
{
    const char *who = "BIOS-e820";
    // The loader's byte can count further than its table holds.
    u32 new_nr = boot_params.e820_entries;
    if (new_nr > E820MAX) {
        printk(KERN_WARNING "e820: the boot loader passed %u entries; using the first %d\n", new_nr, E820MAX);
        new_nr = E820MAX;
    }
    sanitize_e820_map(boot_params.e820_map, ARRAY_SIZE(boot_params.e820_map), &new_nr);
    boot_params.e820_entries = (u8)new_nr;

    if (append_e820_map(boot_params.e820_map, new_nr) < 0) {
        // No usable map: the two legacy sizes of extended memory.
        u64 mem_size;
        if (boot_params.alt_mem_k < boot_params.screen_info.ext_mem_k) {
            mem_size = boot_params.screen_info.ext_mem_k;
            who = "BIOS-88";
        } else {
            mem_size = boot_params.alt_mem_k;
            who = "BIOS-e801";
        }
        e820.nr_map = 0;
        e820_add_region(0, LOWMEMSIZE, E820_RAM);
        e820_add_region(HIGH_MEMORY, mem_size << 10, E820_RAM);
    }
    return who;
}

void setup_memory_map(void)
{
    const char *who = x86_init.resources.memory_setup();
    memcpy(&e820_saved, &e820, sizeof(struct e820map));
    printk(KERN_INFO "e820: BIOS-provided physical RAM map:\n");
    e820_print_map(who);
}

void parse_e820_ext(u64 phys_addr, u32 data_len)
{
    struct setup_data *sdata = static_cast<struct setup_data *>(early_memremap(phys_addr, data_len));
    if (!sdata)
        return;
    append_entries(reinterpret_cast<const struct e820entry *>(sdata->data),
                   (u32)(sdata->len / sizeof(struct e820entry)));
    e820_sanitize(&e820);
    early_iounmap(sdata, data_len);
    printk(KERN_INFO "e820: extended physical RAM map:\n");
    e820_print_map("extended");
}

void finish_e820_parsing(void)
{
    if (!userdef)
        return;
    // A user map of one entry is already sorted and free of overlaps;
    // sanitising refuses maps that short.
    const bool single = e820.nr_map == 1 && e820.map[0].size &&
                        e820.map[0].addr + e820.map[0].size > e820.map[0].addr;
    if (!single && e820_sanitize(&e820) < 0) {
        early_printk("Invalid user supplied memory map\n");
        panic("Invalid user supplied memory map");
    }
    printk(KERN_INFO "e820: user-defined physical RAM map:\n");
    e820_print_map("user");
}

// ---------------------------------------------------------------- handing the map on

void memblock_x86_fill(void)
{
    // The map may hold more entries than the static arrays.
    memblock_allow_resize();
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry &ei = e820.map[i];
        if (ei.type != E820_RAM && ei.type != E820_RESERVED_KERN)
            continue;
        memblock_add(ei.addr, ei.size);
    }
    memblock_trim_memory(PAGE_SIZE);
    memblock_dump_all();
}

void e820_reserve_resources(void)
{
    e820_res = static_cast<struct resource *>(memblock_virt_alloc_try_nid(
        sizeof(struct resource) * e820.nr_map, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry &ei = e820.map[i];
        struct resource *res = &e820_res[i];
        res->name = type_to_string(ei.type);
        res->start = ei.addr;
        res->end = ei.addr + ei.size - 1;
        res->flags = IORESOURCE_MEM;
        // Reserved ranges from 1 MiB up may be claimed by devices' windows;
        // the late pass inserts them around those.
        if (ei.type == E820_RESERVED && res->start >= HIGH_MEMORY)
            continue;
        // RAM is busy as well: the walks that tell RAM from device memory
        // (page_is_ram, walk_system_ram_range) look for busy "System RAM".
        if (ei.type == E820_RESERVED || ei.type == E820_RAM || ei.type == E820_RESERVED_KERN)
            res->flags |= IORESOURCE_BUSY;
        insert_resource(&iomem_resource, res);
    }
    // The map as the firmware gave it, before any trimming, for
    // /sys/firmware/memmap.
    for (u32 i = 0; i < e820_saved.nr_map; i++) {
        const struct e820entry &ei = e820_saved.map[i];
        firmware_map_add_early(ei.addr, ei.addr + ei.size, type_to_string(ei.type));
    }
}

void e820_reserve_resources_late(void)
{
    if (e820_res) {
        for (u32 i = 0; i < e820.nr_map; i++) {
            struct resource *res = &e820_res[i];
            if (!res->parent && res->end)
                insert_resource_expand_to_fit(&iomem_resource, res);
        }
    }
    // Pad the end of RAM, so that no device gets addresses right after it.
    for (u32 i = 0; i < e820.nr_map; i++) {
        const struct e820entry &ei = e820.map[i];
        if (ei.type != E820_RAM)
            continue;
        const u64 start = ei.addr + ei.size;
        const u64 align = start < 0x100000 ? 0x10000 : start < 0x1000000 ? 0x100000 : 0x4000000;
        const u64 aligned = (start + align - 1) & ~(align - 1);
        if (aligned == start)
            continue;
        const u64 end = aligned - 1;
        printk(KERN_DEBUG "e820: reserve RAM buffer [mem %#010llx-%#010llx]\n", (unsigned long long)start,
               (unsigned long long)end);
        reserve_region_with_split(&iomem_resource, start, end, "RAM buffer");
    }
}

void e820_mark_nosave_regions(unsigned long limit_pfn)
{
    if (!e820.nr_map)
        return;
    // Holes between entries and entries that are not RAM need no saving.
    unsigned long pfn = PFN_DOWN(e820.map[0].addr + e820.map[0].size);
    for (u32 i = 1; i < e820.nr_map; i++) {
        const struct e820entry &ei = e820.map[i];
        if (pfn < PFN_UP(ei.addr))
            register_nosave_region(pfn, PFN_UP(ei.addr));
        pfn = PFN_DOWN(ei.addr + ei.size);
        if (ei.type != E820_RAM && ei.type != E820_RESERVED_KERN)
            register_nosave_region(PFN_UP(ei.addr), pfn);
        if (pfn >= limit_pfn)
            break;
    }
}

void e820_setup_gap(void)
{
    u64 gapstart = 0x10000000, gapsize = 0x400000;
    // From the top down: the gap below the last entry's start (or 4 GiB)
    // down to each entry's end.
    u64 last = MAX_GAP_END;
    for (u32 i = e820.nr_map; i-- > 0;) {
        const u64 start = e820.map[i].addr;
        const u64 end = start + e820.map[i].size;
        if (last > end && last - end >= gapsize) {
            gapsize = last - end;
            gapstart = end;
        }
        if (start < last)
            last = start;
    }
    pci_mem_start = (unsigned long)gapstart;
    printk(KERN_INFO "e820: [mem %#010lx-%#010lx] available for PCI devices\n", (unsigned long)gapstart,
           (unsigned long)(gapstart + gapsize - 1));
}

int e820_mark_nvs_memory(void)
{
    for (u32 i = 0; i < e820.nr_map; i++)
        if (e820.map[i].type == E820_NVS)
            acpi_nvs_register(e820.map[i].addr, e820.map[i].size);
    return 0;
}

} // extern "C"

// ---------------------------------------------------------------- boot options

namespace {

int parse_memmap_one(char *p)
{
    if (!strncmp(p, "exactmap", 8)) {
        saved_max_pfn = e820_end_of_ram_pfn();
        e820.nr_map = 0;
        userdef = 1;
        return 0;
    }
    char *oldp = p;
    const u64 mem_size = memparse(p, &p);
    if (p == oldp)
        return -EINVAL;
    userdef = 1;
    if (*p == '@' || *p == '#' || *p == '$') {
        const u32 type = *p == '@' ? E820_RAM : *p == '#' ? E820_ACPI : E820_RESERVED;
        const u64 start = memparse(p + 1, &p);
        e820_add_region(start, mem_size, (int)type);
    } else {
        e820_remove_range(mem_size, U64_MAX - mem_size, E820_RAM, 1);
    }
    return *p == '\0' ? 0 : -EINVAL;
}

} // namespace

extern "C" {

int parse_memopt(char *p)
{
    if (!p)
        return -EINVAL;
    if (!strcmp(p, "nopentium")) {
        setup_clear_cpu_cap(X86_FEATURE_PSE);
        return 0;
    }
    userdef = 1;
    const u64 mem_size = memparse(p, &p);
    if (mem_size == 0)
        return -EINVAL;
    e820_remove_range(mem_size, U64_MAX - mem_size, E820_RAM, 1);
    return 0;
}

int parse_memmap_opt(char *str)
{
    if (!str)
        return -EINVAL;
    while (str) {
        char *k = strchr(str, ',');
        if (k)
            *k++ = '\0';
        parse_memmap_one(str);
        str = k;
    }
    return 0;
}

} // extern "C"

early_param("mem", parse_memopt);
early_param("memmap", parse_memmap_opt);
