// Karma labels: two entries in sector 0.
#include "check.h"

namespace {
constexpr u16 KARMA_LABEL_MAGIC = 0xAB56;
constexpr unsigned KARMA_PARTITIONS = 270;
constexpr unsigned KARMA_PART_SIZE = 16;
constexpr int KARMA_NPARTS = 2;
constexpr u8 KARMA_FSTYPE = 0x4D;
static_assert(KARMA_PARTITIONS + KARMA_NPARTS * KARMA_PART_SIZE + 208 == 510);
} // namespace

extern "C" int karma_partition(struct parsed_partitions *state)
{
    Sector sect;
    const unsigned char *data = read_part_sector(state, 0, &sect);
    if (!data)
        return -1;
    if (get_le16(data + 510) != KARMA_LABEL_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    for (int slot = 1; slot <= KARMA_NPARTS && slot < state->limit; slot++) {
        const unsigned char *p = data + KARMA_PARTITIONS + (unsigned)(slot - 1) * KARMA_PART_SIZE;
        u32 size = get_le32(p + 12);
        if (p[4] == KARMA_FSTYPE && size)
            put_partition(state, slot, get_le32(p + 8), size);
    }
    put_dev_sector(sect);
    part_log(state, "\n");
    return 1;
}
