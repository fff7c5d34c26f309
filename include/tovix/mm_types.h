// The page-frame record and the address-space record.
//
// `page`: one per physical page frame, in the array `mem_map` indexed by
// frame number, 32 bytes each.  Most words are unions: the same storage
// means different things to the page cache, the buddy allocator, the slab
// allocator and page tables, according to who owns the page at the time.
//
// `mm_struct`: an address space.  The kernel's own is `init_mm`; its page
// directory `swapper_pg_dir` maps the kernel, whose middle-level table
// every other page directory shares.
#pragma once

#include <tovix/atomic.h>
#include <tovix/cpumask.h>
#include <tovix/list.h>
#include <tovix/rbtree.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <tovix/x86/pgtable_types.h>
#include <tovix/x86/mmu.h>
#include <uapi/tovix/auxvec.h>

struct address_space;
struct anon_vma;
struct kmem_cache;
struct slab;
struct file;
struct mmu_notifier_mm;
struct vm_operations_struct;
struct task_struct;
struct vm_area_struct;
struct core_state;
struct tovix_binfmt;

extern "C" {

struct page {
    // Bits 0-23: page flags (page-flags.h); bits 30-31: the zone's index.
    unsigned long flags;
    union {
        // Page cache: the owner; bit 0 set: an anonymous mapping
        // descriptor instead (bits 0 and 1: a merged same page).
        struct address_space *mapping;
        void *s_mem; // slab: object 0
    };
    union {
        pgoff_t index;   // offset in the mapping, in pages; on a free list: the migrate type
        void *freelist;  // slab: the free-index array
        bool pfmemalloc; // taken from the emergency reserves
    };
    union {
        unsigned long counters;
        struct {
            union {
                // Page-table mappings minus one (-1: unmapped);
                // PAGE_BUDDY_MAPCOUNT_VALUE marks a free buddy block head.
                atomic_t _mapcount;
                struct {
                    unsigned inuse : 16;
                    unsigned objects : 15;
                    unsigned frozen : 1;
                };
                int units;
            };
            atomic_t _count; // references; 0 = free
        };
        unsigned int active; // slab: objects in use
    };
    union {
        // On an LRU list, a buddy free list or a per-CPU list.
        struct list_head lru;
        struct {
            struct page *next;
            u16 pages;
            u16 pobjects;
        };
        struct slab *slab_page;
        struct callback_head callback_head; // deferred freeing
    };
    union {
        // Owner-private; for a free buddy block head its order.
        unsigned long private_;
        spinlock_t ptl;
        struct kmem_cache *slab_cache; // slab: the owning cache
        struct page *first_page;       // compound tail: the head
    };
};

#ifndef TOVIX_HOST
static_assert(sizeof(struct page) == 32);
static_assert(offsetof(struct page, mapping) == 4 && offsetof(struct page, index) == 8);
static_assert(offsetof(struct page, _mapcount) == 12 && offsetof(struct page, active) == 12);
static_assert(offsetof(struct page, _count) == 16 && offsetof(struct page, lru) == 20);
static_assert(offsetof(struct page, private_) == 28);
#endif

// Resident-page counters of an address space.
enum {
    MM_FILEPAGES = 0,
    MM_ANONPAGES = 1,
    MM_SWAPENTS = 2,
    NR_MM_COUNTERS = 3,
};

struct mm_rss_stat {
    atomic_long_t count[NR_MM_COUNTERS];
};

// Bit 31 of mm_struct.flags: the co-kernel has pinned the space's mappings.
#define ASPACE_OFLUX_PINNED 31

// One memory area: a page-aligned range of an address space with one
// protection, one set of VM flags (mm.h) and one backing.
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end; // first address after the area
    struct vm_area_struct *vm_next, *vm_prev;
    struct rb_node vm_rb;
    // Largest free gap below any area of this subtree of mm_rb.
    unsigned long rb_subtree_gap;
    struct mm_struct *vm_mm;
    pgprot_t vm_page_prot;
    unsigned long vm_flags;
    union {
        // A file area in its mapping's i_mmap interval tree ...
        struct {
            struct rb_node rb;
            unsigned long rb_subtree_last;
        } linear;
        // ... or, VMA_NONLINEAR, on its i_mmap_nonlinear list.
        struct list_head nonlinear;
    } shared;
    struct list_head anon_vma_chain; // this area's chains, newest first
    struct anon_vma *anon_vma;       // own reverse-map root, or null
    const struct vm_operations_struct *vm_ops;
    unsigned long vm_pgoff; // offset of vm_start in the backing, in pages
    struct file *vm_file;   // holds a reference
    struct file *vm_prfile; // what a stacking filesystem shows instead
    void *vm_private_data;
};

// A task's own view of its address space's resident counters: deltas
// folded in by sync_mm_rss (every 64 faults, and at exit).
struct task_rss_stat {
    int events;
    int count[NR_MM_COUNTERS];
};

#define VMACACHE_BITS 2
#define VMACACHE_SIZE (1U << VMACACHE_BITS)
#define VMACACHE_MASK (VMACACHE_SIZE - 1)

struct mm_struct {
    struct vm_area_struct *mmap; // areas in address order
    struct rb_root mm_rb;
    u32 vmacache_seqnum;
    unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    unsigned long mmap_base;
    unsigned long mmap_legacy_base;
    unsigned long task_size;
    unsigned long highest_vm_end;
    pgd_t *pgd;
    atomic_t mm_users;
    atomic_t mm_count;
    atomic_long_t nr_ptes;
    int map_count;
    // For init_mm: serialises the installation of kernel page tables.
    spinlock_t page_table_lock;
    struct rw_semaphore mmap_sem;
    struct list_head mmlist;
    unsigned long hiwater_rss;
    unsigned long hiwater_vm;
    unsigned long total_vm;
    unsigned long locked_vm;
    unsigned long pinned_vm;
    unsigned long shared_vm;
    unsigned long exec_vm;
    unsigned long stack_vm;
    unsigned long def_flags;
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long start_brk, brk;
    unsigned long start_stack, arg_start, arg_end, env_start, env_end;
    // The auxiliary vector as the program's loader placed it on the stack,
    // zero-filled behind its end.
    unsigned long saved_auxv[AT_VECTOR_SIZE];
    struct mm_rss_stat rss_stat;
    // CPUs that have this space loaded: the targets of TLB shoot-downs.
    cpumask_t cpu_vm_mask_var;
    unsigned long flags;
    struct task_struct *owner;
    struct file *exe_file;
    struct mmu_notifier_mm *mmu_notifier_mm;
    bool tlb_flush_pending;
    // Asynchronous I/O contexts: their table (read under RCU) and its lock.
    spinlock_t ioctx_lock;
    void *ioctx_table;
    // The LDT and the vDSO base.
    mm_context_t context;
    // Set while a core dump of this space runs: exiting users park on it.
    struct core_state *core_state;
    // The program format that loaded the image; it writes the core dump.
    struct tovix_binfmt *binfmt;
};

// The kernel's address space.
extern struct mm_struct init_mm;

} // extern "C"

static inline cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_vm_mask_var; }
