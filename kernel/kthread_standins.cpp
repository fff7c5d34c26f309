// Stand-ins for services that other parts of the tasks work provide:
// credentials (capable), task creation and exit (kernel_thread, do_exit),
// and the task lookup by PID.  Each reports that it is missing and answers
// "nothing"; the real definitions replace these weak ones at link time.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/sched.h>

extern "C" {

__attribute__((weak)) int kernel_thread(int (*)(void *), void *, unsigned long)
{
    NOT_BUILT("kernel_thread (task creation)");
    return -ENOSYS;
}

__attribute__((weak)) __noreturn void do_exit(long)
{
    NOT_BUILT_HALT("do_exit (task exit)");
}

} // extern "C"

extern "C" __attribute__((weak)) int do_execve(const char *, const char *const *, const char *const *)
{
    // No file exists before the filesystems.
    NOT_BUILT("do_execve (program loading)");
    return -ENOENT;
}

