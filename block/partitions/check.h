// Partition-table parsers: what every parser is given and may call.
//
// A scan hands each parser in turn one `parsed_partitions`; the parser reads
// 512-byte sectors only through read_part_sector (which refuses, and marks,
// a read at or beyond the capacity), records what it finds with
// put_partition (which ignores numbers at or above `limit`) and appends its
// markers to `pp_buf`.  A parser answers 1 (this is my format: the scan
// stops), 0 (not my format) or -1 (a read failed: the scan remembers the
// error and goes on).  Parsers never look at the block device itself: the
// disk's capacity, logical block size and name are copied into the state by
// whoever starts the scan, so the same code runs in the kernel and in the
// host tests (which provide read_dev_sector over an image in memory).
//
// Parsers run in the opening task's context and may sleep in their reads;
// they share nothing but their own state, so several disks scan at once.
#pragma once

#include <tovix/bdevname.h>
#include <tovix/types.h>

struct block_device;
struct page;

// A sector reference: the page a parser reads through, released with
// put_dev_sector.
typedef struct {
    struct page *v;
} Sector;

constexpr int PART_LINE_SIZE = 4096; // the log line: one page
constexpr int DISK_MAX_PARTS = 256;

// Partition flags as parsers set them.
constexpr int ADDPART_FLAG_RAID = 0x1;
constexpr int ADDPART_FLAG_WHOLEDISK = 0x2;

constexpr int PARTITION_META_INFO_UUIDLTH = 37;
constexpr int PARTITION_META_INFO_VOLNAMELTH = 64;

struct partition_meta_info {
    char uuid[PARTITION_META_INFO_UUIDLTH];
    u8 volname[PARTITION_META_INFO_VOLNAMELTH];
};

// One slot of the scan's result; `size` 0 means no partition.
struct parsed_partition {
    sector_t from;
    sector_t size;
    int flags;
    bool has_info;
    struct partition_meta_info info;
};

struct parsed_partitions {
    struct block_device *bdev;
    char name[BDEVNAME_SIZE]; // prefix of the listed partitions ("p" after a digit)
    struct parsed_partition *parts; // `limit` entries; entry 0 unused
    int next;
    int limit;
    bool access_beyond_eod;
    char *pp_buf; // PART_LINE_SIZE bytes
    // The disk as the scan sees it.
    sector_t capacity;               // in 512-byte sectors
    unsigned int logical_block_size; // bytes; 512 when the disk gives none
    char disk_name[BDEVNAME_SIZE];   // the whole disk's device name
};

// What the disk code tells the scan about the disk it opens.
struct part_scan_disk {
    const char *name;
    sector_t capacity;
    unsigned int logical_block_size;
    int limit; // 256 with extended device numbers, else the disk's minors
};

extern "C" {
// Provided by the block device files: sector n (512 bytes) through the
// device's page cache, or NULL with an empty reference.
unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p);
void put_dev_sector(Sector p);

// Runs the parsers over the disk in table order; returns the filled state,
// NULL when no parser recognised the disk, or an error pointer (-ENOSPC
// when a parser read beyond the end, else the last read error).
struct parsed_partitions *check_partition_table(const struct part_scan_disk *disk, struct block_device *bdev);
void free_partitions(struct parsed_partitions *state);

// The "gpt" boot option: trust a GPT without its protective MBR and look
// for the alternate header at the last LBA.
extern int force_gpt;

int adfspart_check_ICS(struct parsed_partitions *state);
int efi_partition(struct parsed_partitions *state);
int sgi_partition(struct parsed_partitions *state);
int ldm_partition(struct parsed_partitions *state);
int msdos_partition(struct parsed_partitions *state);
int osf_partition(struct parsed_partitions *state);
int sun_partition(struct parsed_partitions *state);
int amiga_partition(struct parsed_partitions *state);
int atari_partition(struct parsed_partitions *state);
int mac_partition(struct parsed_partitions *state);
int ultrix_partition(struct parsed_partitions *state);
int karma_partition(struct parsed_partitions *state);
}

// Sector n of the scanned disk, or NULL: a read at or beyond the capacity
// is refused and remembered in `access_beyond_eod`.
static inline unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p)
{
    if (n >= state->capacity) {
        state->access_beyond_eod = true;
        p->v = nullptr;
        return nullptr;
    }
    return read_dev_sector(state->bdev, n, p);
}

// 512-byte sectors per logical block: what on-disk block numbers of the
// MBR and GPT are multiplied by.
static inline sector_t part_sector_factor(const struct parsed_partitions *state)
{
    unsigned f = state->logical_block_size / 512;
    return f ? f : 1;
}

// Records partition n (ignored at or above `limit`) and lists it in the
// log line.
void put_partition(struct parsed_partitions *state, int n, sector_t from, sector_t size);
// Appends text to the log line, never past its page.
void part_log(struct parsed_partitions *state, const char *text);
// Appends formatted text (at most 64 characters per call) to the log line.
__attribute__((format(printf, 2, 3))) void part_logf(struct parsed_partitions *state, const char *fmt, ...);

// On-disk integers, read from byte positions: tables are packed and of
// either byte order, so fields are never read through casts.
static inline u16 get_le16(const unsigned char *p) { return (u16)(p[0] | p[1] << 8); }
static inline u32 get_le32(const unsigned char *p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}
static inline u64 get_le64(const unsigned char *p) { return (u64)get_le32(p) | (u64)get_le32(p + 4) << 32; }
static inline u16 get_be16(const unsigned char *p) { return (u16)(p[0] << 8 | p[1]); }
static inline u32 get_be32(const unsigned char *p)
{
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3];
}
static inline u64 get_be64(const unsigned char *p) { return (u64)get_be32(p) << 32 | (u64)get_be32(p + 4); }
