// Weak stand-ins for the address-space calls the fault, table and test
// code makes into services built alongside it; each answers what "nothing
// there" means and is overridden by the real definition at link time.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/mmu_context.h>
#include <tovix/not_built.h>

extern "C" {

__attribute__((weak)) struct mm_struct *mm_alloc(void)
{
    NOT_BUILT("mm_alloc");
    return nullptr;
}

__attribute__((weak)) void mmput(struct mm_struct *)
{
    NOT_BUILT_HALT("mmput");
}

__attribute__((weak)) void arch_pick_mmap_layout(struct mm_struct *)
{
    NOT_BUILT("arch_pick_mmap_layout");
}

__attribute__((weak)) void use_mm(struct mm_struct *)
{
    NOT_BUILT_HALT("use_mm");
}

__attribute__((weak)) void unuse_mm(struct mm_struct *)
{
    NOT_BUILT_HALT("unuse_mm");
}

__attribute__((weak)) unsigned long vm_mmap(struct file *, unsigned long, unsigned long, unsigned long,
                                            unsigned long, unsigned long)
{
    NOT_BUILT("vm_mmap");
    return (unsigned long)-ENOSYS;
}

} // extern "C"
