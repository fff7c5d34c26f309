// Stand-ins for select, poll and cache dropping, not built yet: each says so through the
// not-built marker and answers what a caller can live with.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/poll.h>
#include <tovix/sysctl.h>

extern "C" {
#pragma GCC diagnostic ignored "-Wunused-parameter"
void poll_initwait(struct poll_wqueues *pwq)
{
    NOT_BUILT("poll_initwait");
}
void poll_freewait(struct poll_wqueues *pwq)
{
    NOT_BUILT("poll_freewait");
}
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack)
{
    NOT_BUILT("poll_schedule_timeout");
    return -ENOSYS;
}
long select_estimate_accuracy(struct timespec *tv)
{
    NOT_BUILT("select_estimate_accuracy");
    return -ENOSYS;
}
int poll_select_set_timeout(struct timespec *to, long sec, long nsec)
{
    NOT_BUILT("poll_select_set_timeout");
    return -ENOSYS;
}
int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec *end_time)
{
    NOT_BUILT("core_sys_select");
    return -ENOSYS;
}
int sysctl_drop_caches{};
int drop_caches_sysctl_handler(struct ctl_table *, int, void __user *, size_t *, loff_t *)
{
    NOT_BUILT("drop_caches_sysctl_handler");
    return -ENOSYS;
}
}
