// task_current_syscall: another task's system call, read from the frame at
// the top of its kernel stack.  The task must stay off the CPU for the
// whole read: its switch count before and after tells whether it ran in
// between, and a read it ran through is thrown away.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/sched.h>
#include <tovix/task_syscall.h>
#include <tovix/x86/ptrace.h>

namespace {

constexpr unsigned int kMaxArgs = 6;

void collect_syscall(struct task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
                     unsigned long *sp, unsigned long *pc)
{
    const struct pt_regs *regs = task_pt_regs(target);
    *sp = regs->sp;
    *pc = regs->ip;
    // Interrupts and exceptions leave a negative number there.
    long nr = (long)regs->orig_ax;
    *callno = nr < 0 ? -1 : nr;
    if (*callno < 0)
        return;
    const unsigned long in_order[kMaxArgs] = {regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp};
    for (unsigned int i = 0; i < maxargs; i++)
        args[i] = in_order[i];
}

} // namespace

extern "C" {

int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
                         unsigned long *sp, unsigned long *pc)
{
    if (unlikely(maxargs > kMaxArgs))
        return -EINVAL;
    if (target == current) {
        collect_syscall(target, callno, args, maxargs, sp, pc);
        return 0;
    }
    long state = READ_ONCE(target->state);
    if (unlikely(state == TASK_RUNNING))
        return -EAGAIN;
    unsigned long ncsw = wait_task_inactive(target, state);
    if (unlikely(!ncsw))
        return -EAGAIN;
    collect_syscall(target, callno, args, maxargs, sp, pc);
    if (unlikely(wait_task_inactive(target, state) != ncsw))
        return -EAGAIN;
    return 0;
}
EXPORT_SYMBOL(task_current_syscall);

} // extern "C"
