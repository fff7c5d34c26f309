// The BIOS memory map ("e820"): the firmware's list of physical ranges
// and their types, as the boot loader passed it in boot_params, turned
// into the kernel's map `e820` and a second copy `e820_saved` (for the
// firmware-map files and hibernation).  Start-up, the boot options "mem="
// and "memmap=" and set-up data change the map; sanitising turns
// overlapping entries into a sorted map without overlaps, where the higher
// type number wins.  The result fills the boot memory map and the
// resource tree.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/bootparam.h>

// The kernel's map holds a few more entries than the loader's.
#define E820_X_MAX (E820MAX + 3)
// RAM that set-up data occupies: counted as RAM, printed as usable.
#define E820_RESERVED_KERN 128

extern "C" {

struct e820map {
    u32 nr_map;
    struct e820entry map[E820_X_MAX];
} __packed;
static_assert(sizeof(e820map) == 4 + E820_X_MAX * 20);

extern struct e820map e820;
extern struct e820map e820_saved;
// A user-defined map was given ("mem=" or "memmap=").
extern int userdef;
// The end of RAM before "memmap=exactmap" emptied the map.
extern unsigned long saved_max_pfn;
// The start of the gap chosen for PCI memory.
extern unsigned long pci_mem_start;

// Fills e820 (through x86_init.resources.memory_setup), copies it to
// e820_saved and prints it.
void setup_memory_map(void);
// The loader's map, or the legacy sizes; returns the map's name.
const char *default_machine_specific_memory_setup(void);

void e820_add_region(u64 start, u64 size, int type);
// The bytes changed from old_type to new_type (not sanitised afterwards).
u64 e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type);
// checktype 0: remove every type; else only old_type.
u64 e820_remove_range(u64 start, u64 size, unsigned old_type, int checktype);
// 0, or -1 with the map unchanged (fewer than 2 entries, an end that wraps).
int sanitize_e820_map(struct e820entry *biosmap, int max_nr_map, u32 *pnr_map);
// The same for a whole map (e820 or e820_saved).
int e820_sanitize(struct e820map *map);
void e820_print_map(const char *who);
void parse_e820_ext(u64 phys_addr, u32 data_len);

// The frame after the last RAM, at most 64 GiB's worth.
unsigned long e820_end_of_ram_pfn(void);
// [start, end) wholly covered by entries of type (0: any), in map order.
int e820_all_mapped(u64 start, u64 end, unsigned type);
// Any entry of type (0: any) overlaps [start, end).
int e820_any_mapped(u64 start, u64 end, unsigned type);

// The RAM entries into the boot memory map.
void memblock_x86_fill(void);
void e820_reserve_resources(void);
void e820_reserve_resources_late(void);
void e820_mark_nosave_regions(unsigned long limit_pfn);
void e820_setup_gap(void);
int e820_mark_nvs_memory(void);
// A boot allocation also marked reserved in e820_saved; 0 on failure.
u64 early_reserve_e820(u64 size, u64 align);
void update_e820(void);
// Sanitises and prints a user-defined map, if there is one.
void finish_e820_parsing(void);

// The early options "mem=" (a size: no RAM from there up; "nopentium": no
// large pages) and "memmap=" (a comma list: "exactmap", size@start RAM,
// size#start ACPI data, size$start reserved, a bare size like "mem=").
// Each takes the option's value and returns 0 or -EINVAL.
int parse_memopt(char *p);
int parse_memmap_opt(char *str);

} // extern "C"
