// Disk images with partition tables, for the partition scan's tests and
// for booting with a disk attached.  Each image is built from a name; the
// layouts are small (a few MiB at most) and fixed, so a test can state the
// partitions each one must yield.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mkdiskimg {

struct disk_image {
    std::vector<uint8_t> bytes;          // a whole number of 512-byte sectors
    unsigned logical_block_size = 512;   // what the disk reports
};

// Writes a file system into a partition's bytes; false when it cannot.
using partition_formatter = std::function<bool(uint8_t *data, uint64_t bytes)>;

// The formatter for a file-system name, or an empty function when this
// tool cannot write that file system (yet).
partition_formatter formatter_for(const std::string &fs);

// Every image name, in a stable order.
const std::vector<std::string> &image_names();

// Builds image `name`; false for an unknown name.  `fs`, when not empty,
// formats the first data partition of the MBR images with that file system.
bool build_image(const std::string &name, disk_image *out, const std::string &fs = "");

// Writes an empty tbfs with blocks of bs bytes (1024 or 4096) over
// `bytes` bytes; false when the space or the block size does not do.
bool write_tbfs(uint8_t *data, uint64_t bytes, uint32_t bs);

// The standard CRC-32 (UEFI, zlib), for tables the tests build by hand.
uint32_t crc32_std(const uint8_t *p, size_t n);

} // namespace mkdiskimg
