// The firmware's memory map as the boot protocol's e820 table.  Shared by
// the EFI entry and the host tests: no firmware calls, no kernel calls.
#pragma once
#include <tovix/x86/bootparam.h>

namespace efistub {

// EFI memory types the kernel may treat as RAM once boot services are
// gone; the kernel itself keeps boot-services memory until its start-up has
// read what the firmware left there.
inline u32 efi_e820_type(u32 efi_type)
{
    switch (efi_type) {
    case 1: // loader code
    case 2: // loader data
    case 3: // boot-services code
    case 4: // boot-services data
    case 7: // conventional
        return E820_RAM;
    case 8:
        return E820_UNUSABLE;
    case 9:
        return E820_ACPI;
    case 10:
        return E820_NVS;
    default: // reserved, runtime services, MMIO, port space, PAL code, persistent
        return E820_RESERVED;
    }
}

struct e820_conversion {
    u32 nr_table;  // entries in the boot page's table
    u32 nr_ext;    // entries past it, for a type-1 setup_data node
    u32 nr_dropped; // entries that fitted in neither
};

// Walks `map_size` bytes of descriptors `desc_size` apart (the firmware's
// stride, larger than the record we read), merging a range into the one
// before it when it continues it with the same type.  The first
// `table_max` ranges fill `table`, the rest `ext`.
inline e820_conversion efi_memmap_to_e820(const void *map, u32 map_size, u32 desc_size, e820entry *table,
                                          u32 table_max, e820entry *ext, u32 ext_max)
{
    e820_conversion r{0, 0, 0};
    e820entry *last = nullptr;
    if (desc_size < 40)
        return r;
    const u8 *p = static_cast<const u8 *>(map);
    for (u32 off = 0; off + desc_size <= map_size; off += desc_size) {
        u32 type;
        u64 start, pages;
        __builtin_memcpy(&type, p + off, 4);
        __builtin_memcpy(&start, p + off + 8, 8);
        __builtin_memcpy(&pages, p + off + 24, 8);
        if (!pages)
            continue;
        const u32 t = efi_e820_type(type);
        const u64 size = pages << 12;
        if (last && last->type == t && last->addr + last->size == start) {
            last->size += size;
            continue;
        }
        e820entry *e;
        if (r.nr_table < table_max)
            e = &table[r.nr_table++];
        else if (r.nr_ext < ext_max)
            e = &ext[r.nr_ext++];
        else {
            r.nr_dropped++;
            last = nullptr;
            continue;
        }
        e->addr = start;
        e->size = size;
        e->type = t;
        last = e;
    }
    return r;
}

} // namespace efistub
