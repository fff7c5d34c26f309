// Apple partition maps: a driver descriptor in block 0 and one map entry
// per block after it.  An entry must lie whole inside the sector read for
// it: an odd block size cannot push the fields past the sector.
#include "check.h"

#include <tovix/string.h>

namespace {
constexpr u16 APPLE_DRVR_MAGIC = 0x4552;
constexpr u16 MAC_PARTITION_MAGIC = 0x504D;
constexpr unsigned MAC_ENTRY_BYTES = 136; // through `processor`
constexpr unsigned ME_MAP_COUNT = 4;
constexpr unsigned ME_START_BLOCK = 8;
constexpr unsigned ME_BLOCK_COUNT = 12;
constexpr unsigned ME_TYPE = 48;
constexpr u32 MAC_MAX_MAP = 255;

// The map entry at byte `pos`, or NULL when it does not fit its sector.
const unsigned char *read_entry(struct parsed_partitions *state, u32 pos, Sector *sect, bool *read_failed)
{
    *read_failed = false;
    if (pos % 512 + MAC_ENTRY_BYTES > 512) {
        sect->v = nullptr;
        return nullptr;
    }
    const unsigned char *data = read_part_sector(state, pos / 512, sect);
    if (!data) {
        *read_failed = true;
        return nullptr;
    }
    return data + pos % 512;
}
} // namespace

extern "C" int mac_partition(struct parsed_partitions *state)
{
    Sector sect;
    const unsigned char *md = read_part_sector(state, 0, &sect);
    if (!md)
        return -1;
    if (get_be16(md) != APPLE_DRVR_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    u32 secsize = get_be16(md + 2);
    put_dev_sector(sect);

    bool failed;
    const unsigned char *part = read_entry(state, secsize, &sect, &failed);
    if (!part)
        return failed ? -1 : 0;
    if (get_be16(part) != MAC_PARTITION_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    u32 blocks_in_map = get_be32(part + ME_MAP_COUNT);
    put_dev_sector(sect);
    if (blocks_in_map > MAC_MAX_MAP)
        return 0;
    if (blocks_in_map >= (u32)state->limit)
        blocks_in_map = (u32)state->limit - 1;

    part_log(state, " [mac]");
    sector_t factor = secsize / 512;
    for (u32 slot = 1; slot <= blocks_in_map; slot++) {
        part = read_entry(state, slot * secsize, &sect, &failed);
        if (!part) {
            if (failed)
                return -1;
            break;
        }
        if (get_be16(part) != MAC_PARTITION_MAGIC) {
            put_dev_sector(sect);
            break;
        }
        put_partition(state, (int)slot, get_be32(part + ME_START_BLOCK) * factor,
                      get_be32(part + ME_BLOCK_COUNT) * factor);
        if (strncasecmp(reinterpret_cast<const char *>(part + ME_TYPE), "Tovix_RAID", 10) == 0)
            state->parts[slot].flags = ADDPART_FLAG_RAID;
        put_dev_sector(sect);
    }
    part_log(state, "\n");
    return 1;
}
