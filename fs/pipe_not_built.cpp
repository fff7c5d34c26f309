// Stand-ins for pipes, not built yet: each says so through the
// not-built marker and answers what a caller can live with.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/pipe_fs_i.h>

extern "C" {
#pragma GCC diagnostic ignored "-Wunused-parameter"
unsigned int pipe_max_size{};
unsigned int pipe_min_size{};
int pipe_proc_fn(struct ctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos)
{
    NOT_BUILT("pipe_proc_fn");
    return -ENOSYS;
}
}
