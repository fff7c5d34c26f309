// Acorn ICS partition lists.  The list is read only inside the checksummed
// part of sector 0, so a list without its terminating empty entry cannot
// lead the walk past the sector.
#include "check.h"

#include <tovix/string.h>

namespace {

constexpr u32 ICS_CHECKSUM_SEED = 0x50617274;
constexpr unsigned ICS_CHECKSUM_OFFSET = 508;
constexpr unsigned ICS_ENTRY_SIZE = 8;
constexpr unsigned ICS_MAX_ENTRIES = ICS_CHECKSUM_OFFSET / ICS_ENTRY_SIZE;

bool valid_ics_sector(const unsigned char *data)
{
    u32 sum = ICS_CHECKSUM_SEED;
    for (unsigned i = 0; i < ICS_CHECKSUM_OFFSET; i++)
        sum += data[i];
    return sum == get_le32(data + ICS_CHECKSUM_OFFSET);
}

// A partition hidden from the originating system may start with a marker
// sector that is not part of its contents.
bool ics_marker_present(struct parsed_partitions *state, sector_t block)
{
    Sector sect;
    const unsigned char *data = read_part_sector(state, block, &sect);
    if (!data)
        return false;
    bool found = memcmp(data, "TovixPart", 9) == 0;
    put_dev_sector(sect);
    return found;
}

} // namespace

extern "C" int adfspart_check_ICS(struct parsed_partitions *state)
{
    Sector sect;
    const unsigned char *data = read_part_sector(state, 0, &sect);
    if (!data)
        return -1;
    if (!valid_ics_sector(data)) {
        put_dev_sector(sect);
        return 0;
    }
    part_log(state, " [ICS]");
    int slot = 1;
    for (unsigned i = 0; i < ICS_MAX_ENTRIES; i++) {
        const unsigned char *p = data + i * ICS_ENTRY_SIZE;
        sector_t start = get_le32(p);
        s64 size = (s32)get_le32(p + 4);
        if (size == 0)
            break;
        if (slot >= state->limit)
            break;
        if (size < 0) {
            size = -size;
            if (size > 1 && ics_marker_present(state, start)) {
                start += 1;
                size -= 1;
            }
        }
        if (size)
            put_partition(state, slot++, start, (sector_t)size);
    }
    put_dev_sector(sect);
    part_log(state, "\n");
    return 1;
}
