// Amiga rigid disk blocks: an RDSK block in the first 16 blocks and a
// chain of at most 16 partition blocks.  Sizes are worked out in 32 bits,
// as the format's own software does.
#include "check.h"

#include <tovix/printk.h>
#include <tovix/string.h>

namespace {
constexpr int RDB_ALLOCATION_LIMIT = 16;
constexpr int RDB_MAX_PARTITION_BLOCKS = 16;
constexpr unsigned RDB_BLOCKBYTES = 16;
constexpr unsigned RDB_PARTITIONLIST = 28;
constexpr unsigned RDB_TRASHED_WORD = 0xDC;
constexpr unsigned PB_NEXT = 16;
constexpr unsigned PB_ENVIRONMENT = 128;
enum { DE_SURFACES = 3, DE_SECSPERBLK = 4, DE_BLKSPERTRACK = 5, DE_RESERVEDBLKS = 6, DE_LOWCYL = 9,
       DE_UPPERCYL = 10, DE_DOSTYPE = 16 };
static_assert(PB_ENVIRONMENT + (DE_DOSTYPE + 1) * 4 <= 512);

// The be32 sum of a block's first (SummedLongs & 0x7F) words.
u32 checksum_block(const unsigned char *block)
{
    u32 n = get_be32(block + 4) & 0x7F;
    u32 sum = 0;
    for (u32 i = 0; i < n; i++)
        sum += get_be32(block + i * 4);
    return sum;
}

u32 env(const unsigned char *pb, int word) { return get_be32(pb + PB_ENVIRONMENT + (unsigned)word * 4); }
} // namespace

extern "C" int amiga_partition(struct parsed_partitions *state)
{
    Sector sect;
    const unsigned char *data = nullptr;
    int blk;
    for (blk = 0;; blk++, put_dev_sector(sect)) {
        if (blk == RDB_ALLOCATION_LIMIT)
            return 0;
        data = read_part_sector(state, (sector_t)blk, &sect);
        if (!data) {
            printk("Dev %s: unable to read RDB block %d\n", state->disk_name, blk);
            return -1;
        }
        if (memcmp(data, "RDSK", 4) != 0)
            continue;
        if (checksum_block(data) == 0)
            break;
        // Some writers trash one word; give the block a second chance
        // without it (on a copy: the sector is shared).
        unsigned char copy[512];
        memcpy(copy, data, sizeof(copy));
        memset(copy + RDB_TRASHED_WORD, 0, 4);
        if (checksum_block(copy) == 0) {
            printk("Warning: Trashed word at 0xd0 in block %d ignored in checksum calculation\n", blk);
            break;
        }
        printk("Dev %s: RDB in block %d has bad checksum\n", state->disk_name, blk);
    }

    u32 blksize = get_be32(data + RDB_BLOCKBYTES) / 512;
    part_logf(state, " RDSK (%d)", (int)(blksize * 512));
    int res = 0;
    int slot = 1;
    blk = (s32)get_be32(data + RDB_PARTITIONLIST);
    put_dev_sector(sect);
    for (int part = 1; blk > 0 && part <= RDB_MAX_PARTITION_BLOCKS; part++, put_dev_sector(sect)) {
        blk = (int)((u32)blk * blksize);
        data = read_part_sector(state, (sector_t)(u32)blk, &sect);
        if (!data) {
            printk("Dev %s: unable to read partition block %d\n", state->disk_name, blk);
            return -1;
        }
        const unsigned char *pb = data;
        blk = (s32)get_be32(pb + PB_NEXT);
        if (memcmp(pb, "PART", 4) != 0)
            continue;
        if (checksum_block(pb) != 0)
            continue;
        u32 cyl_sects = env(pb, DE_SURFACES) * env(pb, DE_BLKSPERTRACK);
        u32 nr_sects = (env(pb, DE_UPPERCYL) + 1 - env(pb, DE_LOWCYL)) * cyl_sects * blksize;
        if (!nr_sects)
            continue;
        u32 start_sect = env(pb, DE_LOWCYL) * cyl_sects * blksize;
        put_partition(state, slot++, start_sect, nr_sects);
        u32 dostype = env(pb, DE_DOSTYPE);
        char d[4] = {(char)(dostype >> 24), (char)(dostype >> 16), (char)(dostype >> 8), (char)dostype};
        if ((signed char)d[3] < ' ')
            part_logf(state, " (%c%c%c^%c)", d[0], d[1], d[2], (char)(d[3] + '@'));
        else
            part_logf(state, " (%c%c%c%c)", d[0], d[1], d[2], d[3]);
        part_logf(state, "(res %d spb %d)", (int)env(pb, DE_RESERVEDBLKS), (int)env(pb, DE_SECSPERBLK));
        res = 1;
    }
    part_log(state, "\n");
    return res;
}
