// Weak stand-ins for the address-space services the fork, protection,
// remapping and locking code calls before their own files land.  Each
// reports itself and answers what its interface gives when there is
// nothing to act on; the real definitions replace them at link time.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/mmu_context.h>
#include <tovix/not_built.h>
#include <tovix/rmap.h>
#include <tovix/swap.h>

#define STANDIN __attribute__((weak))

extern "C" {

STANDIN long total_swap_pages;
STANDIN int anon_vma_fork(struct vm_area_struct *, struct vm_area_struct *)
{
    NOT_BUILT("anon_vma_fork");
    return -ENOMEM;
}
STANDIN int anon_vma_clone(struct vm_area_struct *, struct vm_area_struct *)
{
    NOT_BUILT("anon_vma_clone");
    return -ENOMEM;
}
STANDIN int try_to_munlock(struct page *)
{
    NOT_BUILT("try_to_munlock");
    return RMAP_WALK_AGAIN;
}
STANDIN int init_new_context(struct task_struct *, struct mm_struct *)
{
    NOT_BUILT("init_new_context");
    return -ENOMEM;
}
STANDIN void destroy_context(struct mm_struct *) { NOT_BUILT("destroy_context"); }
STANDIN void enter_lazy_tlb(struct mm_struct *, struct task_struct *) { NOT_BUILT("enter_lazy_tlb"); }
STANDIN struct page *follow_page_mask(struct vm_area_struct *, unsigned long, unsigned int, unsigned int *)
{
    NOT_BUILT("follow_page_mask");
    return nullptr;
}
STANDIN long __get_user_pages(struct task_struct *, struct mm_struct *, unsigned long, unsigned long, unsigned int,
                              struct page **, struct vm_area_struct **, int *)
{
    NOT_BUILT("__get_user_pages");
    return -EFAULT;
}
STANDIN int access_process_vm(struct task_struct *, unsigned long, void *, int, int)
{
    NOT_BUILT("access_process_vm");
    return 0;
}
STANDIN int isolate_lru_page(struct page *)
{
    NOT_BUILT("isolate_lru_page");
    return -EBUSY;
}
STANDIN void putback_lru_page(struct page *) { NOT_BUILT("putback_lru_page"); }

} // extern "C"
