// Weak stand-ins for what the mapping code calls in the reverse map and
// the LRU batches until they land.  Each answers "nothing there"; the real
// definitions override them at link time, and the file goes once they are
// all in.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/rmap.h>
#include <tovix/swap.h>

#define WEAK __attribute__((weak))

extern "C" {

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

} // extern "C"
