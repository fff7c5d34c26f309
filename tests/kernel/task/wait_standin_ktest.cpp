// Until the wait calls exist: the reaping the fork and exit suites need,
// done by hand (a zombie child of the caller, made dead and released).
// Weak, so the real wait4 takes its place when it is built.
#include <tovix/errno.h>
#include <tovix/sched_task.h>
#include <uapi/tovix/wait.h>

extern "C" __attribute__((weak)) long sys_wait4(int upid, int *stat_addr, int options, void *)
{
    for (;;) {
        write_lock_irq(&tasklist_lock);
        task_struct *p = find_task_by_vpid(upid);
        if (!p || p->real_parent->signal != current->signal || !thread_group_leader(p)) {
            write_unlock_irq(&tasklist_lock);
            return -ECHILD;
        }
        if (p->exit_state == EXIT_ZOMBIE && !delay_group_leader(p)) {
            p->exit_state = EXIT_DEAD;
            int code = p->exit_code;
            write_unlock_irq(&tasklist_lock);
            if (stat_addr)
                *stat_addr = code;
            release_task(p);
            return upid;
        }
        write_unlock_irq(&tasklist_lock);
        if (options & WNOHANG)
            return 0;
        schedule(); // still runnable: behind the tasks that ran less
    }
}
