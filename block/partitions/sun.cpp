// Sun disk labels: eight cylinder-based entries, with the VTOC's ids when
// the VTOC can be trusted.
#include "check.h"

#include <tovix/printk.h>

namespace {
constexpr u16 SUN_LABEL_MAGIC = 0xDABE;
constexpr u32 SUN_VTOC_SANITY = 0x600DDEEE;
constexpr unsigned SUN_VTOC = 128;
constexpr unsigned SUN_VTOC_VERSION = SUN_VTOC + 0;
constexpr unsigned SUN_VTOC_NPARTS = SUN_VTOC + 12;
constexpr unsigned SUN_VTOC_INFOS = SUN_VTOC + 14;
constexpr unsigned SUN_VTOC_SANITY_OFF = SUN_VTOC + 60;
constexpr unsigned SUN_NTRKS = 436;
constexpr unsigned SUN_NSECT = 438;
constexpr unsigned SUN_PARTITIONS = 444;
constexpr unsigned SUN_MAGIC = 508;
constexpr int SUN_NPARTS = 8;
constexpr u16 SUN_WHOLE_DISK = 5;
constexpr u16 SUN_TOVIX_RAID = 0xFD;
static_assert(SUN_PARTITIONS + SUN_NPARTS * 8 == SUN_MAGIC);
} // namespace

extern "C" int sun_partition(struct parsed_partitions *state)
{
    Sector sect;
    const unsigned char *label = read_part_sector(state, 0, &sect);
    if (!label)
        return -1;
    if (get_be16(label + SUN_MAGIC) != SUN_LABEL_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    u16 csum = 0;
    for (unsigned i = 0; i < 512; i += 2)
        csum ^= get_be16(label + i);
    if (csum) {
        printk(KERN_WARNING "Dev %s Sun disklabel: Csum bad, label corrupted\n", state->disk_name);
        put_dev_sector(sect);
        return 0;
    }
    u32 sanity = get_be32(label + SUN_VTOC_SANITY_OFF);
    u32 version = get_be32(label + SUN_VTOC_VERSION);
    u16 vtoc_nparts = get_be16(label + SUN_VTOC_NPARTS);
    bool use_vtoc = sanity == SUN_VTOC_SANITY && version == 1 && vtoc_nparts <= SUN_NPARTS;
    int nparts = use_vtoc ? vtoc_nparts : SUN_NPARTS;
    // A label written before VTOCs existed leaves them all zero.
    use_vtoc = use_vtoc || !(sanity || version || vtoc_nparts);

    u64 spc = (u64)get_be16(label + SUN_NTRKS) * get_be16(label + SUN_NSECT);
    for (int i = 0; i < nparts; i++) {
        const unsigned char *p = label + SUN_PARTITIONS + (unsigned)i * 8;
        u64 st_sector = get_be32(p) * spc;
        u32 num_sectors = get_be32(p + 4);
        int slot = i + 1;
        if (!num_sectors)
            continue;
        put_partition(state, slot, st_sector, num_sectors);
        if (slot >= state->limit)
            continue;
        state->parts[slot].flags = 0;
        if (use_vtoc) {
            u16 id = get_be16(label + SUN_VTOC_INFOS + (unsigned)i * 4);
            if (id == SUN_TOVIX_RAID)
                state->parts[slot].flags |= ADDPART_FLAG_RAID;
            else if (id == SUN_WHOLE_DISK)
                state->parts[slot].flags |= ADDPART_FLAG_WHOLEDISK;
        }
    }
    put_dev_sector(sect);
    part_log(state, "\n");
    return 1;
}
