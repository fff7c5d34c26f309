// OSF disk labels at byte 64 of sector 0.
#include "check.h"

namespace {
constexpr u32 DISKLABELMAGIC = 0x82564557;
constexpr unsigned OSF_LABEL_OFFSET = 64;
constexpr unsigned OSF_MAGIC2 = OSF_LABEL_OFFSET + 132;
constexpr unsigned OSF_NPARTITIONS = OSF_LABEL_OFFSET + 138;
constexpr unsigned OSF_PARTITIONS = OSF_LABEL_OFFSET + 148;
constexpr unsigned OSF_PART_SIZE = 16;
constexpr int MAX_OSF_PARTITIONS = 18;
static_assert(OSF_PARTITIONS + MAX_OSF_PARTITIONS * OSF_PART_SIZE <= 512);
} // namespace

extern "C" int osf_partition(struct parsed_partitions *state)
{
    Sector sect;
    const unsigned char *data = read_part_sector(state, 0, &sect);
    if (!data)
        return -1;
    if (get_le32(data + OSF_LABEL_OFFSET) != DISKLABELMAGIC || get_le32(data + OSF_MAGIC2) != DISKLABELMAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    int npartitions = get_le16(data + OSF_NPARTITIONS);
    if (npartitions > MAX_OSF_PARTITIONS) {
        put_dev_sector(sect);
        return 0;
    }
    for (int i = 0; i < npartitions && i + 1 < state->limit; i++) {
        const unsigned char *p = data + OSF_PARTITIONS + (unsigned)i * OSF_PART_SIZE;
        u32 size = get_le32(p);
        if (size)
            put_partition(state, i + 1, get_le32(p + 4), size);
    }
    put_dev_sector(sect);
    part_log(state, "\n");
    return 1;
}
