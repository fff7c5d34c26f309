// Page frames: from frame numbers and kernel addresses to `page` records
// and back, reference counts, zones of pages, and the start-up of the
// page allocator (zones laid out, boot memory handed over).
//
// Frame n's record is mem_map[n].  Low memory (below `high_memory`) is
// mapped at 0xC0000000 plus its physical address; a high-memory page has
// no permanent kernel address (highmem.h maps it when needed).
#pragma once

#include <tovix/gfp.h>
#include <tovix/kernel.h>
#include <tovix/mm_types.h>
#include <tovix/mmzone.h>
#include <tovix/page-flags.h>
#include <tovix/pfn.h>
#include <tovix/x86/page.h>

#define PAGE_ALIGN(addr) ALIGN(addr, PAGE_SIZE)

struct sysinfo;

extern "C" {

extern struct page *mem_map;
extern unsigned long max_mapnr;
// The kernel address just past directly mapped low memory.
extern void *high_memory;
// Pages handed to the page allocator, all zones.
extern unsigned long totalram_pages;

// ---- Records of pages

// A low-memory page's permanent address; a high page's current kmap, or
// null.  Never takes a lock for a low page.
void *page_address(const struct page *page);

// Drops a reference; the last one frees the page (a compound page through
// its destructor).
void put_page(struct page *page);
// Gives each page of a non-compound order-n block its own reference.
void split_page(struct page *page, unsigned int order);
// Takes a free block out of the buddy lists as single pages; 0 when that
// would take the zone below its low watermark, else 2^order.
int split_free_page(struct page *page);

typedef void compound_page_dtor(struct page *page);
void prep_compound_page(struct page *page, unsigned long order);
void free_compound_page(struct page *page);

// The bad-page report and the page dump.
void dump_page(struct page *page, const char *reason);
void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags);

// ---- Start-up: zones, page records and the hand-over of boot memory

// Zone limits in frames {DMA, Normal, HighMem, Movable}.
void free_area_init_nodes(unsigned long *max_zone_pfn);
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                         unsigned long *zholes_size);
enum memmap_context {
    MEMMAP_EARLY,
    MEMMAP_HOTPLUG,
};
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                      enum memmap_context context);
int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size,
                              enum memmap_context context);
unsigned long find_min_pfn_with_active_regions(void);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
void set_dma_reserve(unsigned long new_dma_reserve);
// Registers the page allocator's CPU notifier.
void page_alloc_init(void);
// The architecture's hand-over: high pages one by one, then the boot
// allocator's free low memory, then the summary line.
void mem_init(void);
void mem_init_print_info(const char *str);

// Releases [start, end) of reserved memory to the allocator, filled with
// poison when it is 0-255; logs "Freeing %s memory" when s is given.
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
// One high page, counted once in every total.
void free_highmem_page(struct page *page);
// Adds count to the page's zone's managed pages and the totals.
void adjust_managed_page_count(struct page *page, long count);

// ---- Totals and reports

unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
void si_meminfo(struct sysinfo *val);
void show_free_areas(unsigned int filter);
__printf(3, 4) void warn_alloc_failed(gfp_t gfp_mask, unsigned int order, const char *fmt, ...);

} // extern "C"

// ---- Frames, records and addresses

static inline unsigned long page_to_pfn(const struct page *page) { return (unsigned long)(page - mem_map); }
static inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
static inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }
static inline phys_addr_t page_to_phys(const struct page *page) { return PFN_PHYS(page_to_pfn(page)); }

// Only for directly mapped (low-memory) kernel addresses.
static inline struct page *virt_to_page(const void *kaddr) { return pfn_to_page(__pa(kaddr) >> PAGE_SHIFT); }
static inline void *lowmem_page_address(const struct page *page) { return __va(PFN_PHYS(page_to_pfn(page))); }
static inline bool virt_addr_valid(const void *kaddr)
{
    unsigned long a = (unsigned long)kaddr;
    return a >= PAGE_OFFSET && a < (unsigned long)high_memory && pfn_valid(__pa(a) >> PAGE_SHIFT);
}

// ---- Zones of pages

static inline enum zone_type page_zonenum(const struct page *page)
{
    return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline struct zone *page_zone(const struct page *page)
{
    return &NODE_DATA(0)->node_zones[page_zonenum(page)];
}
static inline void set_page_zone(struct page *page, enum zone_type zone)
{
    page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
    page->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
}
// In HighMem, or in a Movable zone carved from it.
static inline bool PageHighMem(const struct page *page) { return is_highmem_idx(page_zonenum(page)); }

// ---- References and mappings

static inline int page_count(const struct page *page) { return atomic_read(&page->_count); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_count, v); }
static inline void init_page_count(struct page *page) { atomic_set(&page->_count, 1); }
static inline void get_page(struct page *page) { atomic_inc(&page->_count); }
static inline bool put_page_testzero(struct page *page) { return atomic_dec_and_test(&page->_count); }
static inline int page_mapcount(const struct page *page) { return atomic_read(&page->_mapcount) + 1; }
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

// ---- Compound pages: the head has PG_head; the second page's lru holds
// the destructor and the order; every tail has PG_tail and first_page.

static inline struct page *compound_head(struct page *page)
{
    return PageTail(page) ? page->first_page : page;
}
static inline unsigned int compound_order(struct page *page)
{
    return PageHead(page) ? (unsigned int)(unsigned long)page[1].lru.prev : 0;
}
static inline void set_compound_order(struct page *page, unsigned long order)
{
    page[1].lru.prev = (struct list_head *)order;
}
static inline compound_page_dtor *get_compound_page_dtor(struct page *page)
{
    return (compound_page_dtor *)page[1].lru.next;
}
static inline void set_compound_page_dtor(struct page *page, compound_page_dtor *dtor)
{
    page[1].lru.next = (struct list_head *)dtor;
}

// ===========================================================================
// Address spaces and memory areas.
//
// An mm_struct is a set of non-overlapping vm_area_structs (mm_types.h),
// each with one protection, one set of VM flags and one backing: a file
// at a page offset, anonymous memory, or a driver's special pages.  Lock
// order: mmap_sem -> a file mapping's i_mmap_mutex -> the anon_vma root's
// rwsem -> page-table locks.  All area calls expect mmap_sem held (read
// for lookups and faults, write for changes) unless stated.
// ===========================================================================

#include <tovix/x86/pgtable.h>

struct file;
struct user_struct;
struct anon_vma;
struct mmu_gather;
struct iov_iter;

// VM flags (vm_area_struct.vm_flags).
constexpr unsigned long VMA_NONE = 0x0;
constexpr unsigned long VMA_READ = 0x1;
constexpr unsigned long VMA_WRITE = 0x2;
constexpr unsigned long VMA_EXEC = 0x4;
constexpr unsigned long VMA_SHARED = 0x8;
constexpr unsigned long VMA_MAY_READ = 0x10;
constexpr unsigned long VMA_MAY_WRITE = 0x20;
constexpr unsigned long VMA_MAY_EXEC = 0x40;
constexpr unsigned long VMA_MAY_SHARE = 0x80;
constexpr unsigned long VMA_GROWS_DOWN = 0x100;
constexpr unsigned long VMA_RAW_FRAMES = 0x400;
constexpr unsigned long VMA_DENY_WRITE = 0x800;
constexpr unsigned long VMA_LOCKED = 0x2000;
constexpr unsigned long VMA_DEVICE_IO = 0x4000;
constexpr unsigned long VMA_SEQ_HINT = 0x8000;
constexpr unsigned long VMA_RANDOM_HINT = 0x10000;
constexpr unsigned long VMA_NO_FORK = 0x20000;
constexpr unsigned long VMA_NO_EXPAND = 0x40000;
constexpr unsigned long VMA_CHARGED = 0x100000;
constexpr unsigned long VMA_NO_CHARGE = 0x200000;
constexpr unsigned long VMA_HUGE_POOL = 0x400000;
constexpr unsigned long VMA_NONLINEAR = 0x800000;
constexpr unsigned long VMA_MEMTYPE = 0x1000000;
constexpr unsigned long VMA_NO_DUMP = 0x4000000;
constexpr unsigned long VMA_MIXED_FRAMES = 0x10000000;
constexpr unsigned long VMA_HUGE_ADVISED = 0x20000000;
constexpr unsigned long VMA_NOHUGE_ADVISED = 0x40000000;
constexpr unsigned long VMA_MERGEABLE = 0x80000000;
// Never merged, grown by mremap, locked or pinned page by page.
constexpr unsigned long VMA_SPECIAL_MASK = VMA_DEVICE_IO | VMA_NO_EXPAND | VMA_RAW_FRAMES | VMA_MIXED_FRAMES;
static_assert(VMA_SPECIAL_MASK == 0x10044400);

static inline bool is_cow_mapping(unsigned long flags)
{
    return (flags & (VMA_SHARED | VMA_MAY_WRITE)) == VMA_MAY_WRITE;
}

// A fault request handed to an area's fault, page_mkwrite and map_pages.
struct vm_fault {
    unsigned int flags; // FLT_*
    unsigned long pgoff;
    void *virtual_address; // the faulting address, rounded down to a page
    struct page *page;     // out: the page fault supplies
    unsigned long max_pgoff; // map_pages: last offset it may map
    pte_t *pte;              // map_pages: the entry of pgoff
};

// Fault flags.
constexpr unsigned int FLT_WRITE = 0x01;
constexpr unsigned int FLT_NONLINEAR = 0x02;
constexpr unsigned int FLT_MKWRITE = 0x04;
constexpr unsigned int FLT_ALLOW_RETRY = 0x08;
constexpr unsigned int FLT_RETRY_NOWAIT = 0x10;
constexpr unsigned int FLT_KILLABLE = 0x20;
constexpr unsigned int FLT_TRIED = 0x40;
constexpr unsigned int FLT_USER = 0x80;

// Fault results.
constexpr int FAULT_RES_OOM = 0x0001;
constexpr int FAULT_RES_SIGBUS = 0x0002;
constexpr int FAULT_RES_MAJOR = 0x0004;
constexpr int FAULT_RES_WRITE = 0x0008;
constexpr int FAULT_RES_POISON = 0x0010;
constexpr int FAULT_RES_POISON_HUGE = 0x0020;
constexpr int FAULT_RES_NOPAGE = 0x0100;
constexpr int FAULT_RES_LOCKED = 0x0200;
constexpr int FAULT_RES_RETRY = 0x0400;
constexpr int FAULT_RES_FALLBACK = 0x0800;
constexpr int FAULT_RES_ERROR = 0x0833;
// What stops a fault path: an error, no page, or a retry.
constexpr int FAULT_RES_STOP = 0x0D33;

// An area's operations; every slot may be null.
struct vm_operations_struct {
    void (*open)(struct vm_area_struct *area);
    void (*close)(struct vm_area_struct *area);
    int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
    void (*map_pages)(struct vm_area_struct *vma, struct vm_fault *vmf);
    int (*page_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
    int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
    const char *(*name)(struct vm_area_struct *vma);
    int (*remap_pages)(struct vm_area_struct *vma, unsigned long addr, unsigned long size, unsigned long pgoff);
};

// get_user_pages flags.
constexpr unsigned int GUP_WRITE = 0x01;
constexpr unsigned int GUP_TOUCH = 0x02;
constexpr unsigned int GUP_GET = 0x04;
constexpr unsigned int GUP_DUMP = 0x08;
constexpr unsigned int GUP_FORCE = 0x10;
constexpr unsigned int GUP_NOWAIT = 0x20;
constexpr unsigned int GUP_MLOCK = 0x40;
constexpr unsigned int GUP_POISON = 0x100;
constexpr unsigned int GUP_NUMA = 0x200;
constexpr unsigned int GUP_MIGRATION = 0x400;
// Internal: a fault of this lookup broke copy-on-write in an area without
// VMA_WRITE, so the non-writable, dirty anonymous entry it left is the
// private copy a forced write may use.
constexpr unsigned int GUP_COW = 0x4000;

// Restricts a teardown to one file's pages (private copies and swap
// entries stay), or to a nonlinear area's offsets.
struct zap_details {
    struct vm_area_struct *nonlinear_vma;
    struct address_space *check_mapping;
    unsigned long first_index, last_index;
};

// A kernel-provided mapping with fixed pages (the vDSO).
struct vm_special_mapping {
    const char *name;
    struct page **pages; // null-terminated
};

// A free-range request: the lowest (bottom-up) or highest (flags bit 0,
// top-down) address a with low_limit <= a, a + length <= high_limit and
// a == align_offset modulo align_mask + 1.
struct vm_unmapped_area_info {
    unsigned long flags;
    unsigned long length;
    unsigned long low_limit;
    unsigned long high_limit;
    unsigned long align_mask;
    unsigned long align_offset;
};
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;

// Where bottom-up mappings start.
constexpr unsigned long LEGACY_MMAP_BASE = 0x40000000;

// ---- The table walk's helpers

static inline struct page *pte_page(pte_t pte) { return pfn_to_page(pte_pfn(pte)); }
static inline struct page *pmd_page(pmd_t pmd) { return pfn_to_page(pmd_pfn(pmd)); }
static inline pgd_t *pgd_offset(struct mm_struct *mm, unsigned long addr) { return mm->pgd + pgd_index(addr); }
// The folded upper level: the top-level entry serves as both.
typedef pgd_t pud_t;
static inline pud_t *pud_offset(pgd_t *pgd, unsigned long) { return pgd; }
static inline spinlock_t *pte_lockptr(struct mm_struct *, pmd_t *pmd) { return &pmd_page(*pmd)->ptl; }
static inline bool ptlock_init(struct page *page)
{
    spin_lock_init(&page->ptl);
    return true;
}
static inline pte_t mk_pte(struct page *page, pgprot_t prot) { return pfn_pte(page_to_pfn(page), prot); }
// A page table mapped and locked for a short walk; released together.
static inline pte_t *pte_offset_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp)
{
    spinlock_t *ptl = pte_lockptr(mm, pmd);
    pte_t *pte = pte_offset_map(pmd, addr);
    *ptlp = ptl;
    spin_lock(ptl);
    return pte;
}
static inline void pte_unmap_unlock(pte_t *pte, spinlock_t *ptl)
{
    spin_unlock(ptl);
    pte_unmap(pte);
}

extern "C" {

// ---- Resident counters (MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS)

static inline unsigned long get_mm_counter(struct mm_struct *mm, int member)
{
    long v = atomic_long_read(&mm->rss_stat.count[member]);
    return v < 0 ? 0 : (unsigned long)v; // deltas may lag behind
}
static inline void add_mm_counter(struct mm_struct *mm, int member, long value)
{
    atomic_long_add(value, &mm->rss_stat.count[member]);
}
static inline void inc_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, 1); }
static inline void dec_mm_counter(struct mm_struct *mm, int member) { add_mm_counter(mm, member, -1); }
static inline unsigned long get_mm_rss(struct mm_struct *mm)
{
    return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES);
}
// The current task's private delta when mm is its own, else the atomic.
void add_mm_counter_fast(struct mm_struct *mm, int member, int value);
void sync_mm_rss(struct mm_struct *mm);

// ---- Areas: lookup, linking, merging, splitting (mm/mmap.cpp)

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev);
// The area containing [start, end) exactly intersecting, or null.
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end);
struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, struct vm_area_struct *newvma);
void vmacache_flush_all(struct mm_struct *mm);
void vmacache_invalidate(struct mm_struct *mm);
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end, struct vm_area_struct **pprev,
                   struct rb_node ***rb_link, struct rb_node **rb_parent);
void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
              struct rb_node **rb_link, struct rb_node *rb_parent);
void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
                   struct rb_node *rb_parent);
void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                     struct rb_node *rb_parent);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
                                 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
                                 struct file *file, unsigned long pgoff, void *policy);
int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
               struct vm_area_struct *insert);
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
void vma_gap_update(struct vm_area_struct *vma);
pgprot_t vm_get_page_prot(unsigned long vm_flags);
extern pgprot_t protection_map[16];
int vma_wants_writenotify(struct vm_area_struct *vma);
void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages);
struct vm_area_struct *remove_vma(struct vm_area_struct *vma);
void unlink_file_vma(struct vm_area_struct *vma);
// The area slab cache (created by the fork code).
extern struct kmem_cache *vm_area_cachep;

// The per-file interval tree of areas, keyed by page-offset range.
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev, struct rb_root *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long start, unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
                                                   unsigned long last);

// File references aware of vm_prfile; func and line name the caller.
void vma_do_get_file(struct vm_area_struct *vma, const char *func, int line);
void vma_do_fput(struct vm_area_struct *vma, const char *func, int line);
struct file *vma_do_pr_or_file(struct vm_area_struct *vma, const char *func, int line);
void vma_do_file_update_time(struct vm_area_struct *vma, const char *func, int line);
#define vma_get_file(vma) vma_do_get_file(vma, __func__, __LINE__)
#define vma_fput(vma) vma_do_fput(vma, __func__, __LINE__)
#define vma_pr_or_file(vma) vma_do_pr_or_file(vma, __func__, __LINE__)
#define vma_file_update_time(vma) vma_do_file_update_time(vma, __func__, __LINE__)

static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
    return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

// ---- Mapping and unmapping (mm/mmap.cpp)

unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff, unsigned long *populate);
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags);
unsigned long unmapped_area(struct vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len);
int vm_munmap(unsigned long start, size_t len);
void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                  unsigned long start, unsigned long end);
void exit_mmap(struct mm_struct *mm);
struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                 unsigned long vm_flags, const struct vm_operations_struct *ops,
                                                 void *priv);
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                unsigned long vm_flags, const struct vm_special_mapping *spec);
int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            struct page **pages);
int mm_take_all_locks(struct mm_struct *mm);
void mm_drop_all_locks(struct mm_struct *mm);
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
long sys_old_mmap(unsigned long arg);
long sys_munmap(unsigned long addr, size_t len);

// The lowest address a mapping may use ("vm.mmap_min_addr").
extern unsigned long mmap_min_addr;
extern unsigned long dac_mmap_min_addr;
extern int randomize_va_space;

// ---- Commit charge, heap and stack (mm/mmap.cpp)

extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern int sysctl_max_map_count;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern int sysctl_legacy_va_layout;
// The two settings that exclude each other: a successful write of one
// zeroes the other (handlers of the vm sysctl table).
struct ctl_table;
int overcommit_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int overcommit_kbytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
constexpr int OVERCOMMIT_GUESS = 0;
constexpr int OVERCOMMIT_ALWAYS = 1;
constexpr int OVERCOMMIT_NEVER = 2;
void vm_unacct_memory(long pages);
unsigned long vm_memory_committed(void);
unsigned long vm_commit_limit(void);
bool may_expand_vm(struct mm_struct *mm, unsigned long npages);
long sys_brk(unsigned long brk);
unsigned long do_brk(unsigned long addr, unsigned long len);
unsigned long vm_brk(unsigned long addr, unsigned long len);
int expand_stack(struct vm_area_struct *vma, unsigned long address);
int expand_downwards(struct vm_area_struct *vma, unsigned long address);
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);

// ---- Memory utilities for mappings (mm/util.cpp)

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flag, unsigned long offset);
int vm_is_stack(struct task_struct *task, struct vm_area_struct *vma, int in_group);
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
struct address_space *page_mapping(struct page *page);

// ---- Faults (mm/memory.cpp)

int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, unsigned int flags);
int do_page_mkwrite(struct vm_area_struct *vma, struct page *page, unsigned long address);
void do_set_pte(struct vm_area_struct *vma, unsigned long address, struct page *page, pte_t *pte, bool write,
                bool anon);
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page);
void print_vma_addr(const char *prefix, unsigned long ip);
// The zero page's frame: read faults on anonymous memory map it.
extern unsigned long zero_pfn;
extern unsigned long fault_around_bytes;
static inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }
// The rule of writes to the fault-around window: 0, or -EINVAL above 512
// pages; small values give one page, others round down to a power of two.
int fault_around_bytes_set(unsigned long long val);
int handle_pte_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *pte,
                     pmd_t *pmd, unsigned int flags);
// Page-table allocation on the way down a walk: null when out of memory.
pmd_t *pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address);
pte_t *pte_alloc_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long address, spinlock_t **ptlp);

// ---- Dirty pages (mm/page-writeback.cpp; the file-system side is not built)

int set_page_dirty(struct page *page);
void balance_dirty_pages_ratelimited(struct address_space *mapping);

// ---- Page-table copy and teardown (mm/memory.cpp)

int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma);
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *start_vma, unsigned long start_addr,
                unsigned long end_addr);
void zap_page_range(struct vm_area_struct *vma, unsigned long address, unsigned long size,
                    struct zap_details *details);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
                           struct zap_details *details);
int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);

// ---- Raw frames in user areas (mm/memory.cpp)

// Maps the frames from pfn at [addr, addr + size) with prot, after the
// memory type of the range is registered; 0, -EINVAL or -ENOMEM.
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    pgprot_t prot);
// The frame (or physical address and protection) behind a raw-frame
// mapping; 0 or -EINVAL.
int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);
int follow_phys(struct vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned long *prot,
                resource_size_t *phys);
// The access operation of device mappings (debuggers reading them).
int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
void unmap_mapping_range(struct address_space *mapping, long long holebegin, long long holelen, int even_cows);
void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *start_vma, unsigned long floor,
                   unsigned long ceiling);
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);
int __pte_alloc(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd, unsigned long address);
// Gives a kernel pmd that has no page table a zeroed one, under
// init_mm's page-table lock; when another CPU got there first its table
// stays and ours is freed.  Callers test pmd_none first.  0 or -ENOMEM.
int __pte_alloc_kernel(pmd_t *pmd, unsigned long address);
int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address);
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pud_t *pud);
void pmd_clear_bad(pmd_t *pmd);
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
// The same, the flush of other CPUs put off into a reclaimer's batch.
struct tlb_batch;
pte_t ptep_clear_batched(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, struct tlb_batch *batch);

// ---- Protection change and remapping (mm/mprotect.cpp, mm/mremap.cpp)

long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
                   unsigned long end, unsigned long newflags);
unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                                pgprot_t newprot, int dirty_accountable, int prot_numa);
unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                         unsigned long new_addr);
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
                                unsigned long pgoff, bool *need_rmap_locks);
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
                               struct vm_area_struct *new_vma, unsigned long new_addr, unsigned long len,
                               bool need_rmap_locks);

// ---- Memory locking (mm/mlock.cpp)

bool can_do_mlock(void);
int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start, unsigned long end,
                unsigned long newflags);
int do_mlock(unsigned long start, size_t len, int on);
int do_mlockall(int flags);
long __mlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
static inline void mm_populate(unsigned long addr, unsigned long len) { (void)__mm_populate(addr, len, 1); }
void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void mlock_vma_page(struct page *page);
unsigned int munlock_vma_page(struct page *page);
void clear_page_mlock(struct page *page);
long sys_mlock(unsigned long start, size_t len);
long sys_munlock(unsigned long start, size_t len);
long sys_mlockall(int flags);
long sys_munlockall(void);

// ---- Pinning for the co-kernel (mm/oflux_pin.cpp)

// For a task the co-kernel takes over: every private writable area is
// faulted in with copy-on-write broken, and the space is marked
// ASPACE_OFLUX_PINNED (once; a second call returns 0 at once).  0, the
// error of a failed pin (the space stays unmarked), or -1 for a task
// without an address space of its own.
int __oflux_disable_ondemand_mappings(struct task_struct *tsk);
// Faults one area in for the co-kernel; the caller holds mmap_sem.  0 or
// a negative error.
int __oflux_pin_vma(struct mm_struct *mm, struct vm_area_struct *vma);

// ---- Advice, residency, sync and nonlinear remapping (mm/madvise.cpp,
// mm/mincore.cpp, mm/msync.cpp, mm/fremap.cpp)

long sys_madvise(unsigned long start, size_t len_in, int behavior);
long sys_mincore(unsigned long start, size_t len, unsigned char *vec);
long sys_msync(unsigned long start, size_t len, int flags);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags);

// ---- Access to user pages from the kernel (mm/gup.cpp and friends)

long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                      struct vm_area_struct **vmas, int *nonblocking);
long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                    int write, int force, struct page **pages, struct vm_area_struct **vmas);
struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                              unsigned int *page_mask);
int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
                     unsigned int fault_flags);
struct page *get_dump_page(unsigned long addr);
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write);
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, int write);
int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf, int len,
                       int write);
long sys_process_vm_readv(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                          unsigned long riovcnt, unsigned long flags);
long process_vm_rw(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                   unsigned long riovcnt, unsigned long flags, int vm_write);
long sys_process_vm_writev(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                           unsigned long riovcnt, unsigned long flags);
// Test builds: called by __get_user_pages after each successful fault and
// before the lookup that follows it (a test may zap the page there).
extern void (*gup_after_fault_hook)(struct vm_area_struct *vma, unsigned long address);
// The x86 walk without mmap_sem: pages pinned, or a negative error.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);

// ---- Address spaces of tasks (kernel/fork.cpp)

struct mm_struct *mm_alloc(void);
struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p);
void mmput(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
static inline void mmdrop(struct mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_count))
        __mmdrop(mm);
}
struct mm_struct *get_task_mm(struct task_struct *task);
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
struct file *get_mm_exe_file(struct mm_struct *mm);
void mm_update_next_owner(struct mm_struct *mm);
struct mm_struct *dup_mm(struct task_struct *tsk);
// The global list of spaces that may hold swap entries (head: init_mm.mmlist).
extern spinlock_t mmlist_lock;

// ---- The layout (arch/x86/mm/mmap.cpp)

void arch_pick_mmap_layout(struct mm_struct *mm);

} // extern "C"

// Anonymous pages carry their anon_vma in `mapping` with bit 0 set.
#define PAGE_MAPPING_ANON 1
#define PAGE_MAPPING_KSM 2
#define PAGE_MAPPING_FLAGS (PAGE_MAPPING_ANON | PAGE_MAPPING_KSM)
static inline bool PageAnon(const struct page *page)
{
    return ((unsigned long)page->mapping & PAGE_MAPPING_ANON) != 0;
}
static inline bool page_mapped(const struct page *page) { return atomic_read(&page->_mapcount) >= 0; }
