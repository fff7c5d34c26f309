// The gap-augmented area tree and the searches and merge decisions that
// read it.  Every node of mm_rb keeps in rb_subtree_gap the largest free
// gap that lies directly below one of the areas of its subtree, so a
// search for `length` free bytes skips any subtree whose summary is
// smaller.  The gap below an area is measured to its predecessor on the
// address list, so an area is always on the list before it enters the tree
// and leaves the tree before the list.  No locks here: the callers hold
// mmap_sem (mmap.cpp), or are the host tests.
#include "mmap_tree.h"

#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/rbtree_augmented.h>

namespace {

vm_area_struct *rb_vma(rb_node *rb) { return rb_entry(rb, vm_area_struct, vm_rb); }

struct gap_traits {
    using node_type = vm_area_struct;
    static node_type *entry(rb_node *rb) { return rb_vma(rb); }
    static unsigned long &summary(node_type *vma) { return vma->rb_subtree_gap; }
    static unsigned long compute(node_type *vma) { return vma_compute_subtree_gap(vma); }
};

using gap_augment = rb_augment_ops<gap_traits>;

unsigned long gap_below(const vm_area_struct *vma)
{
    return vma->vm_prev ? vma->vm_start - vma->vm_prev->vm_end : vma->vm_start;
}

} // namespace

extern "C" {

unsigned long vma_compute_subtree_gap(struct vm_area_struct *vma)
{
    unsigned long max = gap_below(vma);
    if (vma->vm_rb.rb_left) {
        unsigned long sub = rb_vma(vma->vm_rb.rb_left)->rb_subtree_gap;
        if (sub > max)
            max = sub;
    }
    if (vma->vm_rb.rb_right) {
        unsigned long sub = rb_vma(vma->vm_rb.rb_right)->rb_subtree_gap;
        if (sub > max)
            max = sub;
    }
    return max;
}

void vma_gap_update(struct vm_area_struct *vma)
{
    gap_augment::propagate(&vma->vm_rb, nullptr);
}

void vma_rb_insert(struct vm_area_struct *vma, struct rb_root *root)
{
    rb_insert_augmented(&vma->vm_rb, root, &gap_augment::callbacks);
}

void vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root)
{
    rb_erase_augmented(&vma->vm_rb, root, gap_augment{});
}

void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
                   struct rb_node *parent)
{
    vm_area_struct *next = vma->vm_next;
    if (!next)
        mm->highest_vm_end = vma->vm_end;

    // The summaries before the rotations, which then keep them: one walk
    // up from the new leaf.  The successor's own gap shrank to end at this
    // area, and the successor is an ancestor of the leaf (a new node hangs
    // below its successor, or below its predecessor, which is in the
    // successor's left subtree), so the walk recomputes every node up to
    // it, and above it only while a summary changes.
    rb_link_node(&vma->vm_rb, parent, rb_link);
    vma->rb_subtree_gap = gap_below(vma);
    for (rb_node *rb = parent; rb; rb = rb_parent(rb)) {
        vm_area_struct *n = rb_vma(rb);
        unsigned long gap = vma_compute_subtree_gap(n);
        if (!next && n->rb_subtree_gap == gap)
            break;
        n->rb_subtree_gap = gap;
        if (n == next)
            next = nullptr;
    }
    vma_rb_insert(vma, &mm->mm_rb);
}

int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end, struct vm_area_struct **pprev,
                   struct rb_node ***rb_link, struct rb_node **rb_parent)
{
    rb_node **link = &mm->mm_rb.rb_node, *parent = nullptr, *rb_prev = nullptr;

    while (*link) {
        parent = *link;
        vm_area_struct *tmp = rb_vma(parent);
        if (tmp->vm_end > addr) {
            if (tmp->vm_start < end) // [addr, end) is not free
                return -ENOMEM;
            link = &parent->rb_left;
        } else {
            rb_prev = parent;
            link = &parent->rb_right;
        }
    }

    *pprev = rb_prev ? rb_vma(rb_prev) : nullptr;
    *rb_link = link;
    *rb_parent = parent;
    return 0;
}

// Lowest fit.  `length` carries the alignment slack, so any gap of that
// size holds an aligned range; low_limit and high_limit below are the
// bounds for a gap's end and start.  The descent visits gaps in address
// order, so the first gap starting above high_limit ends the search.
unsigned long mm_unmapped_area(struct mm_struct *mm, const struct vm_unmapped_area_info *info)
{
    unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return -ENOMEM;
    if (info->high_limit < length)
        return -ENOMEM;
    unsigned long high_limit = info->high_limit - length;
    if (info->low_limit > high_limit)
        return -ENOMEM;
    unsigned long low_limit = info->low_limit + length;
    unsigned long gap_start, gap_end;

    if (RB_EMPTY_ROOT(&mm->mm_rb))
        goto check_highest;
    {
        vm_area_struct *vma = rb_vma(mm->mm_rb.rb_node);
        if (vma->rb_subtree_gap < length)
            goto check_highest;

        for (;;) {
            gap_end = vma->vm_start;
            if (gap_end >= low_limit && vma->vm_rb.rb_left) {
                vm_area_struct *left = rb_vma(vma->vm_rb.rb_left);
                if (left->rb_subtree_gap >= length) {
                    vma = left;
                    continue;
                }
            }
            gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
        check_current:
            if (gap_start > high_limit)
                return -ENOMEM;
            if (gap_end >= low_limit && gap_end - gap_start >= length)
                goto found;
            if (vma->vm_rb.rb_right) {
                vm_area_struct *right = rb_vma(vma->vm_rb.rb_right);
                if (right->rb_subtree_gap >= length) {
                    vma = right;
                    continue;
                }
            }
            // Nothing in or below this subtree: climb to the first
            // ancestor reached from its left and try its own gap.
            for (;;) {
                rb_node *prev = &vma->vm_rb;
                if (!rb_parent(prev))
                    goto check_highest;
                vma = rb_vma(rb_parent(prev));
                if (prev == vma->vm_rb.rb_left) {
                    gap_start = vma->vm_prev->vm_end;
                    gap_end = vma->vm_start;
                    goto check_current;
                }
            }
        }
    }

check_highest:
    gap_start = mm->highest_vm_end;
    if (gap_start > high_limit)
        return -ENOMEM;

found:
    if (gap_start < info->low_limit)
        gap_start = info->low_limit;
    gap_start += (info->align_offset - gap_start) & info->align_mask;
    return gap_start;
}

// Highest fit: the mirror image, descending right first.
unsigned long mm_unmapped_area_topdown(struct mm_struct *mm, const struct vm_unmapped_area_info *info)
{
    unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return -ENOMEM;
    if (info->high_limit < length)
        return -ENOMEM;
    unsigned long high_limit = info->high_limit - length;
    if (info->low_limit > high_limit)
        return -ENOMEM;
    unsigned long low_limit = info->low_limit + length;
    unsigned long gap_start, gap_end;

    gap_start = mm->highest_vm_end;
    if (gap_start <= high_limit) {
        gap_end = info->high_limit;
        goto found_highest;
    }
    if (RB_EMPTY_ROOT(&mm->mm_rb))
        return -ENOMEM;
    {
        vm_area_struct *vma = rb_vma(mm->mm_rb.rb_node);
        if (vma->rb_subtree_gap < length)
            return -ENOMEM;

        for (;;) {
            gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
            if (gap_start <= high_limit && vma->vm_rb.rb_right) {
                vm_area_struct *right = rb_vma(vma->vm_rb.rb_right);
                if (right->rb_subtree_gap >= length) {
                    vma = right;
                    continue;
                }
            }
        check_current:
            gap_end = vma->vm_start;
            if (gap_end < low_limit)
                return -ENOMEM;
            if (gap_start <= high_limit && gap_end - gap_start >= length)
                goto found;
            if (vma->vm_rb.rb_left) {
                vm_area_struct *left = rb_vma(vma->vm_rb.rb_left);
                if (left->rb_subtree_gap >= length) {
                    vma = left;
                    continue;
                }
            }
            for (;;) {
                rb_node *prev = &vma->vm_rb;
                if (!rb_parent(prev))
                    return -ENOMEM;
                vma = rb_vma(rb_parent(prev));
                if (prev == vma->vm_rb.rb_right) {
                    gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
                    goto check_current;
                }
            }
        }
    }

found:
    if (gap_end > info->high_limit)
        gap_end = info->high_limit;
found_highest:
    gap_end -= info->length;
    gap_end -= (gap_end - info->align_offset) & info->align_mask;
    return gap_end;
}

} // extern "C"

// ---- The merge decision

namespace {

// Same flags, same file, and no close operation that would have to run
// for the area that disappears.
bool is_mergeable_vma(vm_area_struct *vma, file *f, unsigned long vm_flags)
{
    if (vma->vm_flags != vm_flags)
        return false;
    if (vma->vm_file != f)
        return false;
    if (vma->vm_ops && vma->vm_ops->close)
        return false;
    return true;
}

// A null anon_vma may join a non-null one only while the area that has it
// holds exactly its own chain: one inherited through fork would bring in
// the parent's pages' reverse mapping.
bool is_mergeable_anon_vma(anon_vma *a1, anon_vma *a2, vm_area_struct *vma)
{
    if ((!a1 || !a2) && (!vma || list_is_singular(&vma->anon_vma_chain)))
        return true;
    return a1 == a2;
}

// The request may become the start of vma.
bool can_vma_merge_before(vm_area_struct *vma, unsigned long vm_flags, anon_vma *av, file *f,
                          unsigned long vm_pgoff)
{
    return is_mergeable_vma(vma, f, vm_flags) && is_mergeable_anon_vma(av, vma->anon_vma, vma) &&
           vma->vm_pgoff == vm_pgoff;
}

// The request may become the end of vma (vm_pgoff is the request's).
bool can_vma_merge_after(vm_area_struct *vma, unsigned long vm_flags, anon_vma *av, file *f,
                         unsigned long vm_pgoff)
{
    return is_mergeable_vma(vma, f, vm_flags) && is_mergeable_anon_vma(av, vma->anon_vma, vma) &&
           vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

} // namespace

struct vma_merge_plan vma_merge_decide(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
                                       unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
                                       struct file *file, unsigned long pgoff)
{
    vma_merge_plan plan{};
    plan.kind = vma_merge_plan::NONE;

    if (vm_flags & VMA_SPECIAL_MASK)
        return plan;

    unsigned long pglen = (end - addr) >> PAGE_SHIFT;
    vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
    vm_area_struct *area = next;
    // The request overlays next exactly (a protection change of the whole
    // area): the neighbour to look at is the one after it.
    if (next && next->vm_end == end)
        next = next->vm_next;

    if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, anon_vma, file, pgoff)) {
        plan.vma = prev;
        plan.start = prev->vm_start;
        plan.pgoff = prev->vm_pgoff;
        plan.result = prev;
        if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen) &&
            is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr)) {
            plan.kind = vma_merge_plan::JOIN_PREV_NEXT;
            plan.end = next->vm_end;
        } else {
            plan.kind = vma_merge_plan::EXTEND_PREV;
            plan.end = end;
        }
        return plan;
    }

    if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen)) {
        if (prev && addr < prev->vm_end) {
            plan.kind = vma_merge_plan::SHRINK_PREV;
            plan.vma = prev;
            plan.start = prev->vm_start;
            plan.end = addr;
            plan.pgoff = prev->vm_pgoff;
        } else {
            plan.kind = vma_merge_plan::EXTEND_NEXT_DOWN;
            plan.vma = area;
            plan.start = addr;
            plan.end = next->vm_end;
            plan.pgoff = next->vm_pgoff - pglen;
        }
        plan.result = area;
        return plan;
    }

    return plan;
}
