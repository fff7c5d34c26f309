// Reverse mapping: from one physical page to every user mapping of it.
//
// File pages are found through their file's interval tree of areas.
// Anonymous pages through anon_vmas: every area that may hold anonymous
// pages is linked by anon_vma_chain records to its own anon_vma and to
// those of the areas it was forked from; a page records the anon_vma it
// was first mapped under (`mapping` | PAGE_MAPPING_ANON) and its linear
// offset (`index`).  One rwsem per fork tree, the root's, guards the links.
#pragma once

#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/rbtree.h>
#include <tovix/rwsem.h>

struct mem_cgroup;

extern "C" {

struct anon_vma {
    struct anon_vma *root; // of this fork tree
    struct rw_semaphore rwsem; // used in the root only
    atomic_t refcount;
    // Chains by their area's page-offset range; bit 0 of the root pointer
    // marks the tree as locked by mm_take_all_locks.
    struct rb_root rb_root;
};

struct anon_vma_chain {
    struct vm_area_struct *vma;
    struct anon_vma *anon_vma;
    struct list_head same_vma; // in vma->anon_vma_chain, newest first
    struct rb_node rb;
    unsigned long rb_subtree_last;
};

enum ttu_flags {
    TTU_UNMAP = 1,
    TTU_MIGRATION = 2,
    TTU_MUNLOCK = 4,
    TTU_IGNORE_MLOCK = 256,
    TTU_IGNORE_ACCESS = 512,
    TTU_IGNORE_HWPOISON = 1024,
};

// Walk results.
constexpr int RMAP_WALK_DONE = 0;
constexpr int RMAP_WALK_AGAIN = 1;
constexpr int RMAP_WALK_FAIL = 2;
constexpr int RMAP_WALK_LOCKED = 3;

struct rmap_walk_control {
    void *arg;
    int (*rmap_one)(struct page *page, struct vm_area_struct *vma, unsigned long addr, void *arg);
    int (*done)(struct page *page);
    int (*file_nonlinear)(struct page *page, struct address_space *mapping, void *arg);
    struct anon_vma *(*anon_lock)(struct page *page);
    bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};

struct page_referenced_arg {
    int mapcount;
    int referenced;
    unsigned long vm_flags;
    struct mem_cgroup *memcg;
};

void anon_vma_init(void);
int anon_vma_prepare(struct vm_area_struct *vma);
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *anon_vma);
static inline void get_anon_vma(struct anon_vma *anon_vma) { atomic_inc(&anon_vma->refcount); }
static inline void put_anon_vma(struct anon_vma *anon_vma)
{
    if (atomic_dec_and_test(&anon_vma->refcount))
        __put_anon_vma(anon_vma);
}
static inline void anon_vma_lock_write(struct anon_vma *anon_vma) { down_write(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_write(struct anon_vma *anon_vma) { up_write(&anon_vma->root->rwsem); }
static inline void anon_vma_lock_read(struct anon_vma *anon_vma) { down_read(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_read(struct anon_vma *anon_vma) { up_read(&anon_vma->root->rwsem); }
struct anon_vma *page_get_anon_vma(struct page *page);
struct anon_vma *page_lock_anon_vma_read(struct page *page);
void page_unlock_anon_vma_read(struct anon_vma *anon_vma);

// Chains in an anon_vma's interval tree, keyed by their area's range.
void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long start,
                                                         unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
                                                        unsigned long last);

// Map counts and the page's owner.
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int exclusive);
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void page_add_file_rmap(struct page *page);
void page_remove_rmap(struct page *page);
void hugepage_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void hugepage_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
// A mapping more (fork's copy of an entry).
static inline void page_dup_rmap(struct page *page) { atomic_inc(&page->_mapcount); }

unsigned long vma_address(struct page *page, struct vm_area_struct *vma);
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma);
pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);
pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp,
                            int sync);

int rmap_walk(struct page *page, struct rmap_walk_control *rwc);
int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags);
int page_mkclean(struct page *page);
int try_to_unmap(struct page *page, enum ttu_flags flags);
int try_to_munlock(struct page *page);
bool is_vma_temporary_stack(struct vm_area_struct *vma);

} // extern "C"
