// The LRU lists of user and page-cache pages, the per-CPU batches that
// feed them, page release, isolation and put-back; and what the VM needs
// of swap, which is not built: no swap entry can exist yet.
#pragma once

#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/pagevec.h>
#include <tovix/plist.h>
#include <tovix/workqueue.h>

struct vm_area_struct;
struct kvec;
struct ctl_table;

extern "C" {

// ---- LRU lists (mm/swap.cpp)

void lru_cache_add(struct page *page);
void __lru_cache_add(struct page *page);
void lru_cache_add_anon(struct page *page);
void lru_cache_add_file(struct page *page);
void add_page_to_unevictable_list(struct page *page);
void activate_page(struct page *page);
void mark_page_accessed(struct page *page);
void init_page_accessed(struct page *page);
void rotate_reclaimable_page(struct page *page);
void deactivate_page(struct page *page);
void lru_add_drain(void);
void lru_add_drain_cpu(int cpu);
void lru_add_drain_all(void);
void put_pages_list(struct list_head *pages);
void release_pages(struct page **pages, int nr, bool cold);
int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages);
int get_kernel_page(unsigned long start, int write, struct page **pages);
int __isolate_lru_page(struct page *page, unsigned int mode);
int isolate_lru_page(struct page *page);
void putback_lru_page(struct page *page);
int page_evictable(struct page *page);
void check_move_unevictable_pages(struct page **pages, int nr_pages);
// "vm.scan_unevictable_pages": kept for old tools, does nothing.
extern unsigned long scan_unevictable_pages;
int scan_unevictable_handler(struct ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos);
// "vm.page-cluster": swap read-ahead of 2^n pages.
extern int page_cluster;
// "vm.swappiness": how much reclaim favours swapping anonymous pages over
// dropping file pages (0-100).
extern int vm_swappiness;

// Isolation modes.
constexpr unsigned int ISOLATE_CLEAN = 1;
constexpr unsigned int ISOLATE_UNMAPPED = 2;
constexpr unsigned int ISOLATE_ASYNC_MIGRATE = 4;
constexpr unsigned int ISOLATE_UNEVICTABLE = 8;

// ---- Swap entries and the swap cache
//
// One 32-bit value: type in bits 25-31, offset in bits 0-24 (encodings
// in tovix/swapops.h).  0 is "no entry".
struct swp_entry_t {
    unsigned long val;
};
struct writeback_control;
struct list_head;

// A free slot of the highest-priority area with room; {0} when none.
swp_entry_t get_swap_page(void);
// Puts an anonymous page (locked, on no list) into the swap cache under a
// fresh slot: 1 on success, 0 when no slot or no tree node could be had.
int add_to_swap(struct page *page, struct list_head *list);
// Takes the page out of the swap cache and frees its slot when nobody
// else needs it (not under write-back, no other reference to the slot):
// 1 if it was freed.
int try_to_free_swap(struct page *page);
// Out of the swap cache: the tree entry (caller holds the swap mapping's
// tree_lock), and the whole removal with the slot's cache flag and the
// cache's reference.
void __delete_from_swap_cache(struct page *page);
void delete_from_swap_cache(struct page *page);
// Drops a slot's cache flag.
void swapcache_free(swp_entry_t entry, struct page *page);
// References to the page's slot other than the swap cache.
int page_swapcount(struct page *page);
// The swap cache's page for an entry, with a reference; null if none.
struct page *lookup_swap_cache(swp_entry_t entry);
// Writing a swap-cache page to its slot (the swap mapping's writepage).
int swap_writepage(struct page *page, struct writeback_control *wbc);
// One more reference to a slot: 0 (also for an entry that names no
// slot), -ENOMEM when a count continuation page could not be had.
int swap_duplicate(swp_entry_t entry);

// ---- Swap areas and their slots (mm/swapfile.cpp)

struct file;
struct block_device;
struct sysinfo;
struct page;

// Count byte of a slot (swap_map).
constexpr unsigned char SWAPCNT_MAX = 0x3e;       // references the byte itself holds
constexpr unsigned char SWAPCNT_BAD = 0x3f;       // header, bad page, cluster being discarded
constexpr unsigned char SWAPCNT_HAS_CACHE = 0x40; // a swap-cache page exists or is being made
constexpr unsigned char COUNT_CONTINUED = 0x80;   // the count goes on in continuation pages
constexpr unsigned char SWAPCNT_SHMEM = 0xbf;     // owned by a tmpfs file
constexpr unsigned char SWAPCNT_CONT_MAX = 0x7f;  // largest continuation digit
static inline unsigned char swap_count(unsigned char ent) { return ent & (unsigned char)~SWAPCNT_HAS_CACHE; }

// Area flags.
enum {
    SWP_USED = 0x1,
    SWP_WRITEOK = 0x2,
    SWP_DISCARDABLE = 0x4,
    SWP_SOLIDSTATE = 0x10,
    SWP_CONTINUED = 0x20,
    SWP_BLKDEV = 0x40,
    SWP_FILE = 0x80,
    SWP_AREA_DISCARD = 0x100,
    SWP_PAGE_DISCARD = 0x200,
    SWP_SCANNING = 0x400,
};

// swapon flags.
constexpr int SWAP_FLAG_PREFER = 0x8000;
constexpr int SWAP_FLAG_PRIO_MASK = 0x7fff;
constexpr int SWAP_FLAG_DISCARD = 0x10000;
constexpr int SWAP_FLAG_DISCARD_ONCE = 0x20000;
constexpr int SWAP_FLAG_DISCARD_PAGES = 0x40000;
constexpr int SWAP_FLAGS_VALID = SWAP_FLAG_PRIO_MASK | SWAP_FLAG_PREFER | SWAP_FLAG_DISCARD |
                                 SWAP_FLAG_DISCARD_ONCE | SWAP_FLAG_DISCARD_PAGES;

constexpr unsigned SWAPFILE_CLUSTER = 256;
constexpr unsigned SWAP_NR_TYPES = 29; // areas that may be active at once

// One word per 256-slot cluster: a count of used slots, or (free cluster,
// list head) the index of the next cluster.
struct swap_cluster_info {
    unsigned int data : 24;
    unsigned int flags : 8;
};
constexpr unsigned SWAPCL_FREE = 1;
constexpr unsigned SWAPCL_NEXT_NULL = 2;

struct percpu_cluster {
    struct swap_cluster_info index; // current cluster, or SWAPCL_NEXT_NULL
    unsigned int next;              // next offset to try in it
};

// A run of slots on consecutive device blocks (4096-byte units).
struct swap_extent {
    struct list_head list;
    unsigned long start_page;
    unsigned long nr_pages;
    u64 start_block;
};

// The on-disk header in the area's first page.
union swap_header {
    struct {
        char reserved[4096 - 10];
        char magic[10]; // "SWAPSPACE2"
    } magic;
    struct {
        char bootbits[1024];
        u32 version;
        u32 last_page;
        u32 nr_badpages;
        unsigned char sws_uuid[16];
        unsigned char sws_volume[16];
        u32 padding[117];
        u32 badpages[1];
    } info;
};
constexpr unsigned SWAP_MAX_BADPAGES = 637;

struct swap_info_struct {
    unsigned long flags;
    signed short prio;
    struct plist_node list;       // in swap_active_head
    struct plist_node avail_list; // in swap_avail_head
    signed char type;
    unsigned int max;
    unsigned char *swap_map;
    struct swap_cluster_info *cluster_info;
    struct swap_cluster_info free_cluster_head, free_cluster_tail;
    unsigned int lowest_bit, highest_bit;
    unsigned int pages, inuse_pages;
    unsigned int cluster_next, cluster_nr;
    struct percpu_cluster *percpu_cluster; // one per possible CPU
    struct swap_extent *curr_swap_extent;
    struct swap_extent first_swap_extent;
    struct block_device *bdev;
    struct file *swap_file;
    unsigned int old_block_size;
    unsigned long *frontswap_map;
    atomic_t frontswap_pages;
    spinlock_t lock;
    struct work_struct discard_work;
    struct swap_cluster_info discard_cluster_head, discard_cluster_tail;
    char *name; // the path given to swapon, for /proc/swaps and messages
};

extern struct swap_info_struct *swap_info[SWAP_NR_TYPES];
extern unsigned int nr_swapfiles;
extern spinlock_t swap_lock;
// The enabled areas in priority order, under swap_lock.
extern struct plist_head swap_active_head;

long sys_swapon(const char *specialfile, int swap_flags);
long sys_swapoff(const char *specialfile);
// swapon/swapoff on an open file (the system calls open the path);
// name is what /proc/swaps shows.
long swapon_file(struct file *swap_file, const char *name, int swap_flags);
long swapoff_file(struct file *victim);

swp_entry_t get_swap_page_of_type(int type);
int swapcache_prepare(swp_entry_t entry);
void swap_shmem_alloc(swp_entry_t entry);
void swap_free(swp_entry_t entry);
int free_swap_and_cache(swp_entry_t entry);
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask);
int __swap_count(swp_entry_t entry);
bool vm_swap_full(void);
int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse);
void si_swapinfo(struct sysinfo *val);
struct swap_info_struct *page_swap_info(struct page *page);
struct address_space *__page_file_mapping(struct page *page);
pgoff_t __page_file_index(struct page *page);
u64 map_swap_page(struct page *page, struct block_device **bdev);
u64 map_swap_entry(swp_entry_t entry, struct block_device **bdev);
int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
                    u64 start_block);
int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *span);
int swap_type_of(dev_t device, sector_t offset, struct block_device **bdev_p);
sector_t swapdev_block(int type, unsigned long offset);
unsigned int count_swap_pages(int type, int free);
// The continuation digit i (0 = the first continuation page) of a slot,
// or -1 when that page does not exist: for tests.
int swap_count_digit(swp_entry_t entry, int i);

// ---- The swap cache (mm/swap_state.cpp)

constexpr unsigned SWAP_CACHE_TYPES = 29;
extern struct address_space swapper_spaces[SWAP_CACHE_TYPES];
// The swap cache mapping of an entry's type.
struct address_space *swap_address_space(swp_entry_t entry);
struct swap_cache_stats {
    unsigned long add_total, del_total, find_success, find_total;
};
extern struct swap_cache_stats swap_cache_info;
extern atomic_t swapin_readahead_hits;

int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask);
int __add_to_swap_cache(struct page *page, swp_entry_t entry);
struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
                                   unsigned long addr);
// The entry's swap-cache page with a reference: one found there, or a new
// one added locked and not yet read (*new_page_allocated then); null when
// no page can be had or the slot was freed.
struct page *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, bool *new_page_allocated);
struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma, unsigned long addr);
// The readahead window for a fault at offset (updates the heuristic).
unsigned long swapin_nr_pages(unsigned long offset);
unsigned long total_swapcache_pages(void);
void show_swap_cache_info(void);
void swap_setup(void);

// ---- Swap I/O (mm/page_io.cpp)

struct bio;
int __swap_writepage(struct page *page, struct writeback_control *wbc, void (*end_write_func)(struct bio *, int));
int swap_readpage(struct page *page);
int swap_set_page_dirty(struct page *page);
void end_swap_bio_write(struct bio *bio, int err);
void end_swap_bio_read(struct bio *bio, int err);
struct bio *get_swap_bio(gfp_t gfp_flags, struct page *page, void (*end_io)(struct bio *, int));

// ---- Swap as the VM sees it

// A page nobody else maps may be written in place: with no swap, that is
// a map count of at most one.
int reuse_swap_page(struct page *page);
// Drops the pages' references (and, with swap, their swap-cache ones).
void free_pages_and_swap_cache(struct page **pages, int nr);
void free_page_and_swap_cache(struct page *page);
// Free and total swap pages: 0 without swap areas.
extern long nr_swap_pages;
extern long total_swap_pages;
static inline long get_nr_swap_pages(void) { return nr_swap_pages; }

} // extern "C"

// ---- Which list a page belongs on (the flags decide)

static inline bool page_is_file_cache(const struct page *page) { return !PageSwapBacked(page); }
static inline enum lru_list page_lru_base_type(const struct page *page)
{
    return page_is_file_cache(page) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
}
static inline enum lru_list page_lru(const struct page *page)
{
    if (PageUnevictable(page))
        return LRU_UNEVICTABLE;
    return (enum lru_list)(page_lru_base_type(page) + (PageActive(page) ? 1 : 0));
}
static inline bool is_active_lru(enum lru_list lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
static inline bool is_file_lru(enum lru_list lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }

// ---- Linking a page on a list and off it (the zone's lru_lock held):
// the zone's per-list count and the controller's follow every change.

#include <tovix/memcontrol.h>
#include <tovix/vmstat.h>

static inline void add_page_to_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
    mem_cgroup_update_lru_size(lruvec, lru, 1);
    list_add(&page->lru, &lruvec->lists[lru]);
    __mod_zone_page_state(page_zone(page), (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru), 1);
}
static inline void del_page_from_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
    mem_cgroup_update_lru_size(lruvec, lru, -1);
    list_del(&page->lru);
    __mod_zone_page_state(page_zone(page), (enum zone_stat_item)((int)NR_LRU_BASE + (int)lru), -1);
}
// The list a page leaves for good: its active or unevictable mark goes.
static inline enum lru_list page_off_lru(struct page *page)
{
    if (PageUnevictable(page)) {
        __ClearPageUnevictable(page);
        return LRU_UNEVICTABLE;
    }
    enum lru_list lru = page_lru_base_type(page);
    if (PageActive(page)) {
        __ClearPageActive(page);
        lru = (enum lru_list)(lru + 1);
    }
    return lru;
}
