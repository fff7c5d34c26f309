// Stand-ins for the per-process files, not built yet: each says so through the
// not-built marker and answers what a caller can live with.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include "internal.h"

extern "C" {
#pragma GCC diagnostic ignored "-Wunused-parameter"
const struct file_operations proc_info_file_operations{};
const struct file_operations proc_single_file_operations{};
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    NOT_BUILT("proc_pid_status");
    return -ENOSYS;
}
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    NOT_BUILT("proc_tgid_stat");
    return -ENOSYS;
}
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    NOT_BUILT("proc_tid_stat");
    return -ENOSYS;
}
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    NOT_BUILT("proc_pid_statm");
    return -ENOSYS;
}
int proc_pid_personality(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    NOT_BUILT("proc_pid_personality");
    return -ENOSYS;
}
int proc_pid_auxv(struct task_struct *task, char *buffer)
{
    NOT_BUILT("proc_pid_auxv");
    return -ENOSYS;
}
int proc_pid_limits(struct task_struct *task, char *buffer)
{
    NOT_BUILT("proc_pid_limits");
    return -ENOSYS;
}
int proc_pid_syscall(struct task_struct *task, char *buffer)
{
    NOT_BUILT("proc_pid_syscall");
    return -ENOSYS;
}
int proc_pid_cmdline(struct task_struct *task, char *buffer)
{
    NOT_BUILT("proc_pid_cmdline");
    return -ENOSYS;
}
int proc_pid_wchan(struct task_struct *task, char *buffer)
{
    NOT_BUILT("proc_pid_wchan");
    return -ENOSYS;
}
int proc_oom_score(struct task_struct *task, char *buffer)
{
    NOT_BUILT("proc_oom_score");
    return -ENOSYS;
}
int proc_tgid_io_accounting(struct task_struct *task, char *buffer)
{
    NOT_BUILT("proc_tgid_io_accounting");
    return -ENOSYS;
}
int proc_tid_io_accounting(struct task_struct *task, char *buffer)
{
    NOT_BUILT("proc_tid_io_accounting");
    return -ENOSYS;
}
const struct file_operations proc_tid_children_operations{};
const struct file_operations proc_pid_maps_operations{};
const struct file_operations proc_tid_maps_operations{};
const struct file_operations proc_pid_smaps_operations{};
const struct file_operations proc_tid_smaps_operations{};
const struct file_operations proc_clear_refs_operations{};
const struct file_operations proc_pagemap_operations{};
const struct file_operations proc_environ_operations{};
const struct file_operations proc_pid_sched_operations{};
const struct file_operations proc_pid_sched_autogroup_operations{};
const struct file_operations proc_pid_set_comm_operations{};
const struct file_operations proc_mem_operations{};
const struct file_operations proc_pid_attr_operations{};
const struct file_operations proc_cpuset_operations{};
const struct file_operations proc_cgroup_operations{};
const struct file_operations proc_oom_adj_operations{};
const struct file_operations proc_oom_score_adj_operations{};
const struct file_operations proc_loginuid_operations{};
const struct file_operations proc_sessionid_operations{};
const struct file_operations proc_coredump_filter_operations{};
const struct file_operations proc_uid_map_operations{};
const struct file_operations proc_gid_map_operations{};
const struct file_operations proc_projid_map_operations{};
const struct file_operations proc_timers_operations{};
}
