// Huge pages: 2 MiB compound pages from a pool per page size, reserved
// when a hugetlbfs file or a huge-page segment is mapped, and mapped by a
// single middle-level page-table entry.
//
// Contract: `hugetlb_lock` guards every pool counter and list and is
// never held across a call into the page allocator; a reservation map has
// its own spinlock; a subpool has its own spinlock.  Lock order: the
// fault mutex of a huge page -> page lock -> the address space's
// page_table_lock (which guards huge entries).
#pragma once

#include <tovix/fs.h>
#include <tovix/kref.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/spinlock.h>

struct seq_file;
struct mmu_gather;
struct ctl_table;
struct user_struct;

extern "C" {

constexpr int HUGE_MAX_HSTATE = 2;
constexpr int HSTATE_NODES = 1;
// Pools of this order and above would have to come from boot memory.
constexpr unsigned int HUGETLB_GIGANTIC_ORDER = 11;

struct hstate {
    int next_nid_to_alloc;
    int next_nid_to_free;
    unsigned int order;
    unsigned long mask;
    unsigned long max_huge_pages;
    unsigned long nr_huge_pages;
    unsigned long free_huge_pages;
    unsigned long resv_huge_pages;
    unsigned long surplus_huge_pages;
    unsigned long nr_overcommit_huge_pages;
    struct list_head hugepage_activelist;
    struct list_head hugepage_freelists[HSTATE_NODES];
    unsigned int nr_huge_pages_node[HSTATE_NODES];
    unsigned int free_huge_pages_node[HSTATE_NODES];
    unsigned int surplus_huge_pages_node[HSTATE_NODES];
    char name[32];
};

struct huge_bootmem_page {
    struct list_head list;
    struct hstate *hstate;
    u64 phys;
};

struct hugepage_subpool {
    spinlock_t lock;
    long count;
    long max_hpages;
    long used_hpages;
};

struct resv_map {
    struct kref refs;
    spinlock_t lock;
    struct list_head regions;
};

struct file_region {
    struct list_head link;
    long from;
    long to;
};

extern struct hstate hstates[HUGE_MAX_HSTATE];
extern unsigned int hugetlb_max_hstate;
extern unsigned int default_hstate_idx;
extern spinlock_t hugetlb_lock;
extern int hugepages_treat_as_movable;
extern int sysctl_hugetlb_shm_group;
extern const struct vm_operations_struct hugetlb_vm_ops;

// Private-mapping reservation flags kept in the low bits of vm_private_data.
constexpr unsigned long HUGE_RESV_OWNER = 1;
constexpr unsigned long HUGE_RESV_UNMAPPED = 2;
constexpr unsigned long HUGE_RESV_MASK = HUGE_RESV_OWNER | HUGE_RESV_UNMAPPED;

// ---- Pools
int PageHuge(struct page *page);
int PageHeadHuge(struct page *page);
pgoff_t __basepage_index(struct page *page);
struct hstate *size_to_hstate(unsigned long size);
unsigned long hugetlb_total_pages(void);
int alloc_fresh_huge_page(struct hstate *h, const nodemask_t *nodes);
struct page *alloc_buddy_huge_page(struct hstate *h, int nid);
struct page *dequeue_huge_page_node(struct hstate *h, int nid);
void free_huge_page(struct page *page);
int free_pool_huge_page(struct hstate *h, const nodemask_t *nodes, bool acct_surplus);
unsigned long set_max_huge_pages(struct hstate *h, unsigned long count, const nodemask_t *nodes);
// The migration target for a huge page: this one-node system never has one.
struct page *alloc_huge_page_node(struct hstate *h, int nid);
void dissolve_free_huge_pages(unsigned long start_pfn, unsigned long end_pfn);
bool isolate_huge_page(struct page *page, struct list_head *list);
void putback_active_hugepage(struct page *page);
bool is_hugepage_active(struct page *page);
int dequeue_hwpoisoned_huge_page(struct page *page);
void hugetlb_report_meminfo(struct seq_file *m);
int hugetlb_report_node_meminfo(int nid, char *buf);
void hugetlb_show_meminfo(void);
int hugetlb_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length, loff_t *ppos);
int hugetlb_overcommit_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
                               loff_t *ppos);

// ---- Reservations and subpools
struct resv_map *resv_map_alloc(void);
void resv_map_release(struct kref *ref);
long region_chg(struct resv_map *resv, long f, long t);
long region_add(struct resv_map *resv, long f, long t);
long region_truncate(struct resv_map *resv, long end);
long region_count(struct resv_map *resv, long f, long t);
struct hugepage_subpool *hugepage_new_subpool(long nr_blocks);
void hugepage_put_subpool(struct hugepage_subpool *spool);
int hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta);
void hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta);
int hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
                          unsigned long vm_flags);
void hugetlb_unreserve_pages(struct inode *inode, long offset, long freed);
long vma_needs_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr);
int vma_has_reserves(struct vm_area_struct *vma, long chg);
struct page *alloc_huge_page(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve);
struct page *alloc_huge_page_noerr(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve);
void reset_vma_resv_huge_pages(struct vm_area_struct *vma);
unsigned long vma_kernel_pagesize(struct vm_area_struct *vma);
unsigned long vma_mmu_pagesize(struct vm_area_struct *vma);
pgoff_t linear_hugepage_index(struct vm_area_struct *vma, unsigned long address);

// ---- Mappings and faults
int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, unsigned int flags);
int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma);
void __unmap_hugepage_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
                            unsigned long end, struct page *ref_page);
void __unmap_hugepage_range_final(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
                                  unsigned long end, struct page *ref_page);
void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                          struct page *ref_page);
unsigned long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address, unsigned long end,
                                        pgprot_t newprot);
long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
                         struct vm_area_struct **vmas, unsigned long *position, unsigned long *nr_pages, long i,
                         unsigned int flags);
struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int write);
pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long sz);
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr);
int huge_pmd_unshare(struct mm_struct *mm, unsigned long *addr, pte_t *ptep);
bool is_hugetlb_entry_migration(pte_t pte);
bool is_hugetlb_entry_hwpoisoned(pte_t pte);
unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                        unsigned long pgoff, unsigned long flags);

// ---- hugetlbfs
constexpr int HUGETLB_SHMFS_INODE = 1;
constexpr int HUGETLB_ANONHUGE_INODE = 2;
extern const struct file_operations hugetlbfs_file_operations;
struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag, struct user_struct **user,
                                int creat_flags, int page_size_log);
bool is_file_hugetlbfs(struct file *file);
// The pool and the subpool of a hugetlbfs inode.
struct hstate *hstate_inode(struct inode *inode);
struct hugepage_subpool *subpool_inode(struct inode *inode);

} // extern "C"

static inline bool is_vm_hugetlb_page(const struct vm_area_struct *vma)
{
    return (vma->vm_flags & VMA_HUGE_POOL) != 0;
}
static inline struct hstate *default_hstate() { return &hstates[default_hstate_idx]; }
static inline unsigned long huge_page_size(const struct hstate *h) { return PAGE_SIZE << h->order; }
static inline unsigned long huge_page_mask(const struct hstate *h) { return h->mask; }
static inline unsigned int huge_page_order(const struct hstate *h) { return h->order; }
static inline unsigned int huge_page_shift(const struct hstate *h) { return h->order + PAGE_SHIFT; }
static inline unsigned long pages_per_huge_page(const struct hstate *h) { return 1UL << h->order; }
static inline unsigned long blocks_per_huge_page(const struct hstate *h) { return huge_page_size(h) / 512; }
static inline unsigned int hstate_index(const struct hstate *h) { return (unsigned int)(h - hstates); }
static inline bool hstate_is_gigantic(const struct hstate *h) { return h->order >= HUGETLB_GIGANTIC_ORDER; }
static inline struct hstate *hstate_file(struct file *f) { return hstate_inode(file_inode(f)); }
static inline struct hstate *hstate_vma(struct vm_area_struct *vma) { return hstate_file(vma->vm_file); }
static inline struct hstate *page_hstate(struct page *page) { return size_to_hstate(PAGE_SIZE << compound_order(page)); }
static inline bool is_file_hugepages_fops(const struct file_operations *f) { return f == &hugetlbfs_file_operations; }
