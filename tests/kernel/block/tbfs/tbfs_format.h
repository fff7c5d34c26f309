// tbfs on disk: the test file system's layout, shared by the kernel's
// driver and the host tool that formats images.  Little-endian.
//
//   block 0                      superblock (the first 64 bytes)
//   bitmap_start ..              one bit per block, set = in use
//   itable_start ..              inodes of 128 bytes; number n at byte n * 128
//   data_start ..                file and directory blocks
//
// Inode 0 is never used; the root directory is inode 1.  An inode is free
// while its mode is 0.  A block pointer of 0 is a hole (block 0 is the
// superblock's).  Directories hold entries of 64 bytes; an entry is free
// while its inode number is 0.
#pragma once

#include <cstdint>

namespace tbfs {

constexpr uint32_t MAGIC = 0x53464254; // "TBFS"
constexpr uint32_t VERSION = 1;
constexpr uint32_t ROOT_INO = 1;
constexpr uint32_t INODE_SIZE = 128;
constexpr uint32_t NDIRECT = 20;
constexpr uint32_t DIRENT_SIZE = 64;
constexpr uint32_t NAME_MAX = 56;

struct super {
    uint32_t magic;
    uint32_t version;
    uint32_t block_size; // 1024 or 4096
    uint32_t blocks;     // in the file system
    uint32_t inodes;     // table entries, inode 0 included
    uint32_t bitmap_start;
    uint32_t bitmap_blocks;
    uint32_t itable_start;
    uint32_t itable_blocks;
    uint32_t data_start;
    uint32_t root_ino;
    uint32_t reserved[5];
};
static_assert(sizeof(super) == 64);

struct inode {
    uint32_t mode; // 0: free
    uint32_t uid;
    uint32_t gid;
    uint32_t nlink;
    uint64_t size;
    uint32_t atime;
    uint32_t mtime;
    uint32_t ctime;
    uint32_t rdev;
    uint32_t direct[NDIRECT];
    uint32_t indirect;  // a block of block numbers
    uint32_t dindirect; // a block of indirect blocks
};
static_assert(sizeof(inode) == INODE_SIZE);

struct dirent {
    uint32_t ino; // 0: free
    uint16_t name_len;
    uint8_t type; // the d_type of the entry
    uint8_t pad;
    char name[NAME_MAX];
};
static_assert(sizeof(dirent) == DIRENT_SIZE);

// Blocks of the bitmap and of the inode table for a file system of
// `blocks` blocks of `bs` bytes with `inodes` table entries.
constexpr uint32_t bitmap_blocks(uint32_t blocks, uint32_t bs) { return (blocks + bs * 8 - 1) / (bs * 8); }
constexpr uint32_t itable_blocks(uint32_t inodes, uint32_t bs) { return (inodes * INODE_SIZE + bs - 1) / bs; }

// The superblock of an empty file system of `blocks` blocks of `bs` bytes:
// one inode for every four blocks (16 to 8192); block 0 holds the
// superblock even with 1 KiB blocks, the bitmap and the inode table follow.
constexpr super empty_super(uint32_t blocks, uint32_t bs)
{
    uint32_t inodes = blocks / 4;
    if (inodes > 8192)
        inodes = 8192;
    if (inodes < 16)
        inodes = 16;
    super sb = {};
    sb.magic = MAGIC;
    sb.version = VERSION;
    sb.block_size = bs;
    sb.blocks = blocks;
    sb.inodes = inodes;
    sb.bitmap_start = 1;
    sb.bitmap_blocks = bitmap_blocks(blocks, bs);
    sb.itable_start = sb.bitmap_start + sb.bitmap_blocks;
    sb.itable_blocks = itable_blocks(inodes, bs);
    sb.data_start = sb.itable_start + sb.itable_blocks;
    sb.root_ino = ROOT_INO;
    return sb;
}

} // namespace tbfs
