// The architecture part of an address space: its local descriptor table.
//
// Only modify_ldt creates an LDT, and it is not offered yet: every address
// space is without one, so a new space starts empty and a dying one has
// nothing to free.  The vDSO base is left as it is: fork's copy keeps the
// parent's mapping, a fresh space for exec starts zeroed.
#include <tovix/mm_types.h>
#include <tovix/mmu_context.h>
#include <tovix/mutex.h>

extern "C" {

int init_new_context(struct task_struct *, struct mm_struct *mm)
{
    mutex_init(&mm->context.lock);
    // A byte copy of the parent's record must not share its table.
    mm->context.ldt = nullptr;
    mm->context.size = 0;
    return 0;
}

void destroy_context(struct mm_struct *mm)
{
    mm->context.ldt = nullptr;
    mm->context.size = 0;
}

} // extern "C"
