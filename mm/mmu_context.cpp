// A kernel thread working on a user address space: it borrows the space
// as its own (user-copy routines and faults then act on it) and gives it
// back, staying lazily on it until the next switch.
#include <tovix/irqflags.h>
#include <tovix/mm.h>
#include <tovix/mmu_context.h>
#include <tovix/sched.h>

extern "C" {

void use_mm(struct mm_struct *mm)
{
    struct task_struct *tsk = current;
    task_lock(tsk);
    unsigned long flags = hard_local_irq_save();
    struct mm_struct *active_mm = tsk->active_mm;
    if (active_mm != mm) {
        atomic_inc(&mm->mm_count);
        tsk->active_mm = mm;
    }
    tsk->mm = mm;
    switch_mm(active_mm, mm, tsk);
    hard_local_irq_restore(flags);
    task_unlock(tsk);
    if (active_mm != mm)
        mmdrop(active_mm);
}

void unuse_mm(struct mm_struct *mm)
{
    struct task_struct *tsk = current;
    task_lock(tsk);
    sync_mm_rss(mm);
    tsk->mm = nullptr;
    // The space stays loaded (lazily) until the next switch.
    enter_lazy_tlb(mm, tsk);
    task_unlock(tsk);
}

} // extern "C"
