// Ultrix labels: the last 72 bytes of sector 31.
#include "check.h"

namespace {
constexpr sector_t ULTRIX_LABEL_SECTOR = 31;
constexpr unsigned ULTRIX_LABEL_OFFSET = 512 - 72;
constexpr s32 PT_MAGIC = 0x032957;
constexpr s32 PT_VALID = 1;
constexpr int ULTRIX_NPARTS = 8;
static_assert(ULTRIX_LABEL_OFFSET + 8 + ULTRIX_NPARTS * 8 == 512);
} // namespace

extern "C" int ultrix_partition(struct parsed_partitions *state)
{
    Sector sect;
    const unsigned char *data = read_part_sector(state, ULTRIX_LABEL_SECTOR, &sect);
    if (!data)
        return -1;
    const unsigned char *label = data + ULTRIX_LABEL_OFFSET;
    // Native byte order: little-endian on this processor.
    if ((s32)get_le32(label) != PT_MAGIC || (s32)get_le32(label + 4) != PT_VALID) {
        put_dev_sector(sect);
        return 0;
    }
    for (int i = 0; i < ULTRIX_NPARTS; i++) {
        const unsigned char *p = label + 8 + (unsigned)i * 8;
        s32 nblocks = (s32)get_le32(p);
        if (nblocks)
            put_partition(state, i + 1, get_le32(p + 4), (sector_t)(s64)nblocks);
    }
    put_dev_sector(sect);
    part_log(state, "\n");
    return 1;
}
