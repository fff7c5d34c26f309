// Stand-ins for the sysctl tree and the log readers, not built yet: each says so through the
// not-built marker and answers what a caller can live with.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include "../fs/proc/internal.h"
#include <tovix/sysctl.h>
#include <tovix/syslog.h>

extern "C" {
#pragma GCC diagnostic ignored "-Wunused-parameter"
int proc_sys_init(void)
{
    NOT_BUILT("proc_sys_init");
    return -ENOSYS;
}
void sysctl_head_put(struct ctl_table_header *head)
{
    NOT_BUILT("sysctl_head_put");
}
void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head)
{
    NOT_BUILT("proc_sys_evict_inode");
}
struct ctl_table_header * register_sysctl_table(struct ctl_table *table)
{
    NOT_BUILT("register_sysctl_table");
    return nullptr;
}
struct ctl_table_header * register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table)
{
    NOT_BUILT("register_sysctl_paths");
    return nullptr;
}
struct ctl_table_header * register_sysctl(const char *path, struct ctl_table *table)
{
    NOT_BUILT("register_sysctl");
    return nullptr;
}
void unregister_sysctl_table(struct ctl_table_header *header)
{
    NOT_BUILT("unregister_sysctl_table");
}
int proc_dostring(struct ctl_table *, int, void __user *, size_t *, loff_t *)
{
    NOT_BUILT("proc_dostring");
    return -ENOSYS;
}
int proc_dointvec(struct ctl_table *, int, void __user *, size_t *, loff_t *)
{
    NOT_BUILT("proc_dointvec");
    return -ENOSYS;
}
int proc_dointvec_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *)
{
    NOT_BUILT("proc_dointvec_minmax");
    return -ENOSYS;
}
int proc_dointvec_jiffies(struct ctl_table *, int, void __user *, size_t *, loff_t *)
{
    NOT_BUILT("proc_dointvec_jiffies");
    return -ENOSYS;
}
int proc_dointvec_userhz_jiffies(struct ctl_table *, int, void __user *, size_t *, loff_t *)
{
    NOT_BUILT("proc_dointvec_userhz_jiffies");
    return -ENOSYS;
}
int proc_dointvec_ms_jiffies(struct ctl_table *, int, void __user *, size_t *, loff_t *)
{
    NOT_BUILT("proc_dointvec_ms_jiffies");
    return -ENOSYS;
}
int proc_doulongvec_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *)
{
    NOT_BUILT("proc_doulongvec_minmax");
    return -ENOSYS;
}
int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *)
{
    NOT_BUILT("proc_doulongvec_ms_jiffies_minmax");
    return -ENOSYS;
}
int proc_do_large_bitmap(struct ctl_table *, int, void __user *, size_t *, loff_t *)
{
    NOT_BUILT("proc_do_large_bitmap");
    return -ENOSYS;
}
int do_syslog(int type, char __user *buf, int count, bool from_file)
{
    NOT_BUILT("do_syslog");
    return -ENOSYS;
}
}
