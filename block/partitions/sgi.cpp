// SGI disk labels: 16 fixed entries in a checksummed sector 0.
#include "check.h"

#include <tovix/printk.h>

namespace {
constexpr u32 SGI_LABEL_MAGIC = 0x0BE5A941;
constexpr unsigned SGI_PARTITIONS_OFFSET = 312;
constexpr unsigned SGI_PART_SIZE = 12;
constexpr int SGI_NPARTITIONS = 16;
constexpr u32 SGI_TYPE_RAID = 0xFD;
static_assert(SGI_PARTITIONS_OFFSET + SGI_NPARTITIONS * SGI_PART_SIZE == 504); // `csum` follows
} // namespace

extern "C" int sgi_partition(struct parsed_partitions *state)
{
    Sector sect;
    const unsigned char *label = read_part_sector(state, 0, &sect);
    if (!label)
        return -1;
    if (get_be32(label) != SGI_LABEL_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    u32 csum = 0;
    for (unsigned i = 0; i < 512; i += 4)
        csum += get_be32(label + i);
    if (csum) {
        printk(KERN_WARNING "Dev %s SGI disklabel: csum bad, label corrupted\n", state->disk_name);
        put_dev_sector(sect);
        return 0;
    }
    for (int i = 0; i < SGI_NPARTITIONS; i++) {
        const unsigned char *p = label + SGI_PARTITIONS_OFFSET + (unsigned)i * SGI_PART_SIZE;
        u32 blocks = get_be32(p);
        u32 start = get_be32(p + 4);
        int slot = i + 1;
        if (!blocks)
            continue;
        put_partition(state, slot, start, blocks);
        if (get_be32(p + 8) == SGI_TYPE_RAID && slot < state->limit)
            state->parts[slot].flags = ADDPART_FLAG_RAID;
    }
    put_dev_sector(sect);
    part_log(state, "\n");
    return 1;
}
