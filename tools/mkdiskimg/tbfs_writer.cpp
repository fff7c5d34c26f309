// Writes an empty tbfs: superblock, block bitmap, inode table and the
// root directory, over a partition's bytes.
#include "disk_images.h"

#include <cstring>

#include "../../tests/kernel/block/tbfs/tbfs_format.h"

namespace mkdiskimg {

namespace {

template <typename T> void put(uint8_t *at, const T &v) { std::memcpy(at, &v, sizeof v); }

} // namespace

bool write_tbfs(uint8_t *data, uint64_t bytes, uint32_t bs)
{
    if (bs != 1024 && bs != 4096)
        return false;
    uint64_t nblocks = bytes / bs;
    if (nblocks < 16 || nblocks > 0xffffffffu)
        return false;
    uint32_t blocks = (uint32_t)nblocks;
    tbfs::super sb = tbfs::empty_super(blocks, bs);
    if (sb.data_start + 4 > blocks)
        return false;

    std::memset(data, 0, (size_t)sb.data_start * bs);
    put(data, sb);

    uint8_t *bitmap = data + (size_t)sb.bitmap_start * bs;
    for (uint32_t b = 0; b < sb.data_start; b++)
        bitmap[b / 8] |= (uint8_t)(1u << (b % 8));
    // Bits past the last block stay set: they are never free.
    for (uint64_t b = blocks; b < (uint64_t)sb.bitmap_blocks * bs * 8; b++)
        bitmap[b / 8] |= (uint8_t)(1u << (b % 8));

    tbfs::inode root = {};
    root.mode = 0040755;
    root.nlink = 2;
    put(data + (size_t)sb.itable_start * bs + tbfs::ROOT_INO * tbfs::INODE_SIZE, root);
    return true;
}

} // namespace mkdiskimg
