// The hibernation image on a swap area: the signature page that marks the
// area, the map-page chain that lists the image's device pages, the page
// I/O underneath, and the compressed form of the stream.
//
// Everything here runs in the one task that holds the system sleep lock
// (other tasks frozen); the compression workers only touch their own
// records.  Chained requests complete in interrupt context and are waited
// for by that task alone.
#pragma once

#include <tovix/types.h>

struct bio;
struct block_device;
struct snapshot_handle;
typedef unsigned int fmode_t;

// ---- Image flags, stored in the signature page.
constexpr unsigned int HIB_F_PLATFORM = 1;   // restore through the platform hooks
constexpr unsigned int HIB_F_NOCOMPRESS = 2; // the stream is stored page for page
constexpr unsigned int HIB_F_CRC32 = 4;      // crc32 below is valid

// ---- On-disk records, laid out to the byte: the next boot reads them.
constexpr unsigned int HIB_SIG_LEN = 10;

// The header page of the swap area, with the image's location at its end.
struct swsusp_header {
    char reserved[4096 - sizeof(u32) - sizeof(u64) - sizeof(u32) - 2 * HIB_SIG_LEN];
    u32 crc32;
    u64 image;
    u32 flags;
    char orig_sig[HIB_SIG_LEN];
    char sig[HIB_SIG_LEN];
} __attribute__((packed));
static_assert(sizeof(struct swsusp_header) == 4096);
static_assert(__builtin_offsetof(struct swsusp_header, crc32) == 4060);
static_assert(__builtin_offsetof(struct swsusp_header, image) == 4064);
static_assert(__builtin_offsetof(struct swsusp_header, flags) == 4072);
static_assert(__builtin_offsetof(struct swsusp_header, orig_sig) == 4076);
static_assert(__builtin_offsetof(struct swsusp_header, sig) == 4086);

// The signature of a marked area (with its trailing NUL, 10 bytes).
#define HIBERNATE_SIG "S1SUSPEND"

constexpr unsigned int MAP_PAGE_ENTRIES = 4096 / sizeof(u64) - 1; // 511

struct swap_map_page {
    u64 entries[MAP_PAGE_ENTRIES];
    u64 next_swap;
};
static_assert(sizeof(struct swap_map_page) == 4096);

// ---- Compressed blocks.
constexpr unsigned int LZO_HEADER = sizeof(u32);       // little-endian length prefix
constexpr unsigned int LZO_UNC_PAGES = 32;
constexpr unsigned int LZO_UNC_SIZE = LZO_UNC_PAGES * 4096;
constexpr unsigned int lzo_worst(unsigned int n) { return n + n / 16 + 67; }
constexpr unsigned int LZO_CMP_PAGES = (lzo_worst(LZO_UNC_SIZE) + LZO_HEADER + 4095) / 4096; // 35
constexpr unsigned int LZO_CMP_SIZE = LZO_CMP_PAGES * 4096;
constexpr unsigned int LZO_THREADS = 3;
constexpr unsigned int LZO_MIN_RD_PAGES = 1024;
constexpr unsigned int LZO_MAX_RD_PAGES = 8192;
static_assert(LZO_CMP_PAGES == 35);
static_assert(lzo_worst(LZO_UNC_SIZE) == 139331);

// ---- In-memory records.
struct swap_map_page_list {
    struct swap_map_page *map;
    struct swap_map_page_list *next;
};

struct swap_map_handle {
    struct swap_map_page *cur;          // being filled (writer) or read
    struct swap_map_page_list *maps;    // reader: every map page of the chain
    u64 cur_swap;                       // writer: where cur will be stored
    u64 first_sector;                   // writer: the first map page
    unsigned int k;                     // next entry of cur
    unsigned long reqd_free_pages;      // writer: drain below this
    u32 crc32;                          // running CRC of the compressed form
};

// One writer's slots of the resume area, as disjoint inclusive ranges.
struct swsusp_extent;

// The page source and sink of the image.  The hibernation image comes
// from the snapshot; the kernel's own tests plug in a stream of their own
// so the on-disk format can be checked without making a real image.
struct swsusp_stream_ops {
    unsigned long (*image_size)(void);
    int (*read_next)(struct snapshot_handle *handle);
    int (*write_next)(struct snapshot_handle *handle);
    void (*write_finalize)(struct snapshot_handle *handle);
    int (*image_loaded)(struct snapshot_handle *handle);
};

extern "C" {

// ---- The resume device, set from the boot options and /sys/power/resume.
extern dev_t swsusp_resume_device;
extern u64 swsusp_resume_block;
// The image is stored page for page ("hibernate=nocompress").
extern bool nocompress;

// ---- Hibernation control's entry points.
int swsusp_write(unsigned int flags);
int swsusp_check(void);
int swsusp_read(unsigned int *flags_p);
void swsusp_close(fmode_t mode);
int swsusp_unmark(void);
// Boot-time allocation of the signature page buffer.
int swsusp_header_init(void);

// ---- Slots of the resume area (also used by the snapshot device).
sector_t alloc_swapdev_block(int swap);
void free_all_swap_pages(int swap);
int swsusp_swap_in_use(void);

// ---- The page I/O layer.  A chain is a list of in-flight requests linked
// through their private pointer, newest first.
extern struct block_device *hib_resume_bdev;
int hib_bio_read_page(pgoff_t page_off, void *addr, struct bio **bio_chain);
int hib_bio_write_page(pgoff_t page_off, void *addr, struct bio **bio_chain);
int hib_wait_on_bio_chain(struct bio **bio_chain);

// ---- The image pages through a map handle.
int swap_write_page(struct swap_map_handle *handle, void *buf, struct bio **bio_chain);
int swap_read_page(struct swap_map_handle *handle, void *buf, struct bio **bio_chain);
// Free pages that are not high memory.
unsigned long low_free_pages(void);

// ---- The compressed form (swap_compress.cpp).
int save_image_lzo(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_write);
int load_image_lzo(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_read);
// Worker count for either direction: online processors - 1, within 1..3.
unsigned int hib_lzo_threads(void);

// ---- The stream and the in-memory signature page (for the tests).
extern const struct swsusp_stream_ops *swsusp_stream;
extern const struct swsusp_stream_ops swsusp_snapshot_stream;
extern struct swsusp_header *swsusp_header;
// The swap type of the last writer set-up; 0xFFFF until one is found.
extern unsigned short root_swap;

} // extern "C"
