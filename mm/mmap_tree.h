// The address-ordered tree of an address space's areas and the decisions
// made on it alone: the free-gap summary, the two free-range searches and
// whether a new range merges with its neighbours.  mmap_tree.cpp takes no
// lock and touches nothing but the areas and the mm_struct handed to it,
// so the host tests build it as it is; mmap.cpp holds mmap_sem around it.
#pragma once

#include <tovix/mm.h>

struct anon_vma;

extern "C" {
// The largest free gap below any area of vma's subtree, its own included.
unsigned long vma_compute_subtree_gap(struct vm_area_struct *vma);
void vma_rb_insert(struct vm_area_struct *vma, struct rb_root *root);
void vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root);
// The searches of unmapped_area and unmapped_area_topdown over `mm`.
unsigned long mm_unmapped_area(struct mm_struct *mm, const struct vm_unmapped_area_info *info);
unsigned long mm_unmapped_area_topdown(struct mm_struct *mm, const struct vm_unmapped_area_info *info);
}

// What vma_merge does for a request: one vma_adjust(vma, start, end,
// pgoff, no insert), after which `result` is the merged area.  kind NONE:
// nothing merges.
struct vma_merge_plan {
    enum kind_t {
        NONE,
        EXTEND_PREV,      // prev grows to cover the request (and may take from next)
        JOIN_PREV_NEXT,   // prev swallows the request and next
        SHRINK_PREV,      // the request leaves prev for next's side
        EXTEND_NEXT_DOWN, // next (or the overlaid area) grows down over the request
    } kind;
    struct vm_area_struct *vma;
    unsigned long start, end, pgoff;
    struct vm_area_struct *result;
};

struct vma_merge_plan vma_merge_decide(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
                                       unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
                                       struct file *file, unsigned long pgoff);
