// Weak stand-ins for what the mapping code calls in the other parts of
// the address-space work (page tables and their teardown, the reverse
// map, the LRU batches, per-CPU counters, memory locking, the area cache
// and list helpers).  Each answers "nothing there"; the real definitions
// override them at link time, and the file goes once they are all in.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/not_built.h>
#include <tovix/percpu_counter.h>
#include <tovix/rmap.h>
#include <tovix/swap.h>
#include <tovix/tlb.h>

#define WEAK __attribute__((weak))

extern "C" {

WEAK struct kmem_cache *vm_area_cachep;

WEAK void __vma_link_list(struct mm_struct *, struct vm_area_struct *, struct vm_area_struct *, struct rb_node *)
{
    NOT_BUILT("__vma_link_list");
}

WEAK int anon_vma_prepare(struct vm_area_struct *)
{
    NOT_BUILT("anon_vma_prepare");
    return -ENOMEM;
}

WEAK int anon_vma_clone(struct vm_area_struct *, struct vm_area_struct *src)
{
    if (list_empty(&src->anon_vma_chain))
        return 0;
    NOT_BUILT("anon_vma_clone");
    return -ENOMEM;
}

WEAK void unlink_anon_vmas(struct vm_area_struct *vma)
{
    if (!list_empty(&vma->anon_vma_chain))
        NOT_BUILT("unlink_anon_vmas");
}

WEAK void lru_add_drain(void) { NOT_BUILT("lru_add_drain"); }

WEAK long nr_swap_pages;

WEAK void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end)
{
    NOT_BUILT("tlb_gather_mmu");
    tlb->mm = mm;
    tlb->start = start;
    tlb->end = end;
}

WEAK void tlb_finish_mmu(struct mmu_gather *, unsigned long, unsigned long) { NOT_BUILT("tlb_finish_mmu"); }

WEAK void unmap_vmas(struct mmu_gather *, struct vm_area_struct *, unsigned long, unsigned long)
{
    NOT_BUILT("unmap_vmas");
}

WEAK void free_pgtables(struct mmu_gather *, struct vm_area_struct *, unsigned long, unsigned long)
{
    NOT_BUILT("free_pgtables");
}

WEAK int percpu_counter_batch = 32;

WEAK int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, struct lock_class_key *)
{
    NOT_BUILT("percpu_counter");
    fbc->count = amount;
    return -ENOMEM;
}

WEAK void __percpu_counter_add(struct percpu_counter *, s64, s32) { NOT_BUILT("percpu_counter"); }

WEAK s64 __percpu_counter_sum(struct percpu_counter *fbc) { return fbc->count; }

WEAK unsigned long vm_commit_limit(void)
{
    NOT_BUILT("vm_commit_limit");
    return 0;
}

WEAK unsigned long vm_mmap_pgoff(struct file *, unsigned long, unsigned long, unsigned long, unsigned long,
                                 unsigned long)
{
    NOT_BUILT("vm_mmap_pgoff");
    return -ENOSYS;
}

WEAK bool can_do_mlock(void) { return false; }

WEAK int __mm_populate(unsigned long, unsigned long, int)
{
    NOT_BUILT("__mm_populate");
    return -ENOSYS;
}

WEAK long __mlock_vma_pages_range(struct vm_area_struct *, unsigned long, unsigned long, int *)
{
    NOT_BUILT("__mlock_vma_pages_range");
    return -ENOSYS;
}

WEAK void munlock_vma_pages_range(struct vm_area_struct *, unsigned long, unsigned long)
{
    NOT_BUILT("munlock_vma_pages_range");
}

} // extern "C"
