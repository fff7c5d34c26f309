// fs.mqueue.*: the POSIX message-queue limits of the caller's IPC
// namespace, registered by the mqueue start-up.  As for the kernel.*
// files, the entries point into the initial namespace and each access
// moves the pointer to the accessing task's namespace.
#include <tovix/ipc_namespace.h>
#include <tovix/sysctl.h>

namespace {

int proc_mq_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table mq_table = *table;
    mq_table.data = ipc_ns_field(table->data);
    return proc_dointvec(&mq_table, write, buffer, lenp, ppos);
}

int proc_mq_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                            loff_t *ppos)
{
    struct ctl_table mq_table = *table;
    mq_table.data = ipc_ns_field(table->data);
    return proc_dointvec_minmax(&mq_table, write, buffer, lenp, ppos);
}

int msg_max_limit_min = 1;
int msg_max_limit_max = 65536;
int msg_maxsize_limit_min = 128;
int msg_maxsize_limit_max = 16 * 1024 * 1024;

#define MQ_ENTRY(name, field, handler, lo, hi)                                                             \
    {.procname = name, .data = &init_ipc_ns.field, .maxlen = sizeof(init_ipc_ns.field), .mode = 0644,    \
     .proc_handler = handler, .extra1 = lo, .extra2 = hi}

struct ctl_table mq_sysctls[] = {
    MQ_ENTRY("queues_max", mq_queues_max, proc_mq_dointvec, nullptr, nullptr),
    MQ_ENTRY("msg_max", mq_msg_max, proc_mq_dointvec_minmax, &msg_max_limit_min, &msg_max_limit_max),
    MQ_ENTRY("msgsize_max", mq_msgsize_max, proc_mq_dointvec_minmax, &msg_maxsize_limit_min,
             &msg_maxsize_limit_max),
    MQ_ENTRY("msg_default", mq_msg_default, proc_mq_dointvec_minmax, &msg_max_limit_min, &msg_max_limit_max),
    MQ_ENTRY("msgsize_default", mq_msgsize_default, proc_mq_dointvec_minmax, &msg_maxsize_limit_min,
             &msg_maxsize_limit_max),
    {},
};

struct ctl_table mq_sysctl_dir[] = {
    {.procname = "mqueue", .mode = 0555, .child = mq_sysctls},
    {},
};

struct ctl_table mq_sysctl_root[] = {
    {.procname = "fs", .mode = 0555, .child = mq_sysctl_dir},
    {},
};

} // namespace

extern "C" struct ctl_table_header *mq_register_sysctl_table(void) { return register_sysctl_table(mq_sysctl_root); }
