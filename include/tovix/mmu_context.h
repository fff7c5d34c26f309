// Which address space a CPU runs on: the context switch's page-directory
// change, and kernel threads borrowing a user address space.
#pragma once

struct mm_struct;
struct task_struct;
struct mm_context_t;

extern "C" {
// Loads next's page directory on this CPU (hardware interrupts masked
// across the change), moving the CPU from prev's mask to next's.
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
void activate_mm(struct mm_struct *prev, struct mm_struct *next);
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);
// Per-space architecture state (the LDT): 0 or -ENOMEM.
int init_new_context(struct task_struct *tsk, struct mm_struct *mm);
void destroy_context(struct mm_struct *mm);
// Loads the space's LDT (or the null one) on this CPU; the _nolock form
// for callers that already keep preemption disabled.
void load_LDT(struct mm_context_t *pc);
void load_LDT_nolock(struct mm_context_t *pc);
// A kernel thread's use of a user address space (exported for modules).
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
}
