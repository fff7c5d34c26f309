// Stand-ins for services that other parts of the tasks work provide:
// credentials (capable), task creation and exit (kernel_thread, do_exit),
// and the task lookup by PID.  Each reports that it is missing and answers
// "nothing"; the real definitions replace these weak ones at link time.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/sched.h>

extern "C" {

__attribute__((weak)) bool capable(int)
{
    NOT_BUILT("capable (credentials)");
    return false;
}

__attribute__((weak)) int kernel_thread(int (*)(void *), void *, unsigned long)
{
    NOT_BUILT("kernel_thread (task creation)");
    return -ENOSYS;
}

__attribute__((weak)) __noreturn void do_exit(long)
{
    NOT_BUILT_HALT("do_exit (task exit)");
}

__attribute__((weak)) struct task_struct *find_task_by_pid_ns(int, struct pid_namespace *)
{
    NOT_BUILT("find_task_by_pid_ns (PIDs)");
    return nullptr;
}

} // extern "C"

extern "C" __attribute__((weak)) void ignore_signals(struct task_struct *)
{
    NOT_BUILT("ignore_signals (signal dispositions)");
}

extern "C" __attribute__((weak)) int do_execve(const char *, const char *const *, const char *const *)
{
    // No file exists before the filesystems.
    NOT_BUILT("do_execve (program loading)");
    return -ENOENT;
}

// The initial PID namespace belongs to the PID code; only its address is
// used here.
struct pid_namespace {
    int unused;
};
extern "C" {
__attribute__((weak)) struct pid_namespace init_pid_ns;
}
