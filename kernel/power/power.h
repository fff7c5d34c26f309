// What the hibernation files of kernel/power share: the in-memory image
// (memory bitmaps, the page stream handle, the image header), the
// preallocation and copy, the restore-side loader, and the processor
// specific save and switch that surround them.
//
// Everything here runs in one task under the system sleep lock with other
// tasks frozen; the copy (`swsusp_save`) and the switch (`restore_image`)
// run on one processor with interrupts off and must not sleep.  The
// bitmap bit operations are atomic; cursors and the globals below are not
// and belong to whoever holds the sleep lock.
#pragma once

#include <tovix/types.h>
#include <tovix/bitops.h>
#include <tovix/list.h>
#include <tovix/utsname.h>
#include <tovix/x86/page.h>

struct page;
struct zone;

// ---- The image header: page 0 of the stream.  Laid out to the byte,
// because a later boot of the same build reads it back from disk.
struct swsusp_info {
    struct new_utsname uts;
    u8 pad0[2];
    u32 version_code;
    u32 num_physpages;
    u32 cpus;
    u32 image_pages;
    u32 pages;
    u32 size;
    u8 pad1[4096 - 416];
};
static_assert(sizeof(struct swsusp_info) == 4096);
static_assert(__builtin_offsetof(struct swsusp_info, version_code) == 392);
static_assert(__builtin_offsetof(struct swsusp_info, num_physpages) == 396);
static_assert(__builtin_offsetof(struct swsusp_info, cpus) == 400);
static_assert(__builtin_offsetof(struct swsusp_info, image_pages) == 404);
static_assert(__builtin_offsetof(struct swsusp_info, pages) == 408);
static_assert(__builtin_offsetof(struct swsusp_info, size) == 412);

// The build's image version: 3 * 65536 + 16 * 256 + 7.
constexpr u32 SWSUSP_VERSION_CODE = 200711;

// ---- The page stream.  A handle walks header, pfn lists, data pages.
struct snapshot_handle {
    unsigned int cur;  // index of the next stream page, from 0
    void *buffer;      // the page just produced, or where the next goes
    int sync_read;     // the consumer must finish filling buffer first
};

static inline void *data_of(const struct snapshot_handle &handle) { return handle.buffer; }
static inline void *data_of(const struct snapshot_handle *handle) { return handle->buffer; }

// ---- Memory bitmaps: one bit per frame of every populated zone.
constexpr unsigned long BM_END_OF_MAP = ~0UL;
constexpr unsigned int BM_BITS_PER_BLOCK = PAGE_SIZE * 8; // 32768 frames per block

// Records carved from these pages are never freed one by one.
struct linked_page {
    struct linked_page *next;
    char data[PAGE_SIZE - sizeof(void *)];
};
static_assert(sizeof(struct linked_page) == PAGE_SIZE);

struct chain_allocator {
    struct linked_page *chain; // newest linked page
    unsigned int used_space;   // bytes used in it
    gfp_t gfp_mask;
    int safe_needed;
};

struct bm_block {
    struct list_head hook;
    unsigned long start_pfn;
    unsigned long end_pfn; // exclusive
    bitmap_word *data;     // one page of bits
};

struct bm_position {
    struct bm_block *block;
    int bit; // next bit to look at
};

struct memory_bitmap {
    struct list_head blocks;      // bm_block, increasing frame order
    struct linked_page *p_list;   // pages that hold the bm_block records
    struct bm_position cur;
};

struct mem_extent {
    struct list_head hook;
    unsigned long start;
    unsigned long end; // exclusive
};

struct nosave_region {
    struct list_head list;
    unsigned long start_pfn;
    unsigned long end_pfn; // exclusive
};

// Page backup entries: a loaded page that waits elsewhere for its frame.
struct pbe {
    void *address;      // where the loaded page waits
    void *orig_address; // where it belongs
    struct pbe *next;
};

struct highmem_pbe {
    struct page *copy_page;
    struct page *orig_page;
    struct highmem_pbe *next;
};

// Arguments of memory_bm_create and get_image_page.
constexpr int PG_ANY = 0;
constexpr int PG_SAFE = 1;
constexpr int PG_UNSAFE_CLEAR = 1;
constexpr int PG_UNSAFE_KEEP = 0;

extern "C" {

// ---- Tunables, set at boot and through the sysfs and device files.
extern unsigned long image_size;    // bytes, the preferred largest image
extern unsigned long reserved_size; // bytes kept free for drivers
void hibernate_image_size_init(void);
void hibernate_reserved_size_init(void);

// ---- The image's state.  Read by the snapshot device and the tests.
extern struct memory_bitmap *forbidden_pages_map;
extern struct memory_bitmap *free_pages_map;
extern struct memory_bitmap orig_bm;
extern struct memory_bitmap copy_bm;
extern unsigned int nr_copy_pages;
extern unsigned int nr_meta_pages;
extern unsigned long alloc_normal;
extern unsigned long alloc_highmem;
extern unsigned int allocated_unsafe_pages;
extern struct pbe *restore_pblist;
extern struct highmem_pbe *highmem_pblist;
extern struct linked_page *safe_pages_list;
extern unsigned int safe_highmem_pages;
extern struct list_head nosave_regions;

// ---- Bitmaps.
int memory_bm_create(struct memory_bitmap *bm, gfp_t gfp_mask, int safe_needed);
void memory_bm_free(struct memory_bitmap *bm, int clear_nosave_free);
void memory_bm_position_reset(struct memory_bitmap *bm);
void memory_bm_set_bit(struct memory_bitmap *bm, unsigned long pfn);
int memory_bm_set_bit_check(struct memory_bitmap *bm, unsigned long pfn);
void memory_bm_clear_bit(struct memory_bitmap *bm, unsigned long pfn);
int memory_bm_test_bit(struct memory_bitmap *bm, unsigned long pfn);
bool memory_bm_pfn_present(struct memory_bitmap *bm, unsigned long pfn);
unsigned long memory_bm_next_pfn(struct memory_bitmap *bm);
void duplicate_memory_bitmap(struct memory_bitmap *dst, struct memory_bitmap *src);

int create_basic_memory_bitmaps(void);
void free_basic_memory_bitmaps(void);

// Frame classes; no-ops (tests false) while the basic bitmaps are absent.
void swsusp_set_page_forbidden(struct page *page);
void swsusp_unset_page_forbidden(struct page *page);
int swsusp_page_is_forbidden(struct page *page);
void swsusp_set_page_free(struct page *page);
void swsusp_unset_page_free(struct page *page);
int swsusp_page_is_free(struct page *page);

// Frames never saved; boot only.  use_kmalloc after the early allocator.
void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc);
static inline void register_nosave_region(unsigned long b, unsigned long e) { __register_nosave_region(b, e, 0); }
static inline void register_nosave_region_late(unsigned long b, unsigned long e) { __register_nosave_region(b, e, 1); }

// The page allocator marks every free frame of the zone free.
void mark_free_pages(struct zone *zone);

// ---- Making the image.
int hibernate_preallocate_memory(void);
int swsusp_save(void);
unsigned long snapshot_get_image_size(void);
unsigned int snapshot_additional_pages(struct zone *zone);
unsigned int count_data_pages(void);
unsigned int count_highmem_pages(void);
int snapshot_read_next(struct snapshot_handle *handle);
void swsusp_free(void);
unsigned long get_safe_page(gfp_t gfp_mask);

// ---- Loading an image.
int snapshot_write_next(struct snapshot_handle *handle);
void snapshot_write_finalize(struct snapshot_handle *handle);
int snapshot_image_loaded(struct snapshot_handle *handle);
int restore_highmem(void);

// Logs "PM: <msg> <n> kbytes in <s>.<cs> seconds (<MB/s>)"; hibernation
// control owns it.
void swsusp_show_speed(ktime_t start, ktime_t stop, unsigned int nr_pages, const char *msg);

// ---- The processor's side.
// The nosave data section of the kernel image: never part of the image.
extern char __nosave_begin[], __nosave_end[];
int pfn_is_nosave(unsigned long pfn);
// Saves the callee-saved registers, makes the copy; returns again with 0
// in the image kernel at the end of a restore.
int swsusp_arch_suspend(void);
// Builds the temporary page tables and switches to the image; comes back
// only with -ENOMEM, nothing changed.
int swsusp_arch_resume(void);
// Never returns: the switch to the loaded image.
void restore_image(void);
// The temporary top-level table (4 entries of 64 bits) used by the switch.
extern u64 *resume_pg_dir;
// Fills the temporary tables' kernel half over [0, end_pfn) of low memory
// into `pgd` (4 entries) from safe frames; large pages when `use_pse`.
int resume_physical_mapping_init(u64 *pgd, unsigned long end_pfn, bool use_pse);

} // extern "C"

#define __nosavedata __attribute__((section(".data..nosave")))
