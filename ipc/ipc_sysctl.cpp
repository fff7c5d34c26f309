// kernel.sem, msg*, shm*, auto_msgmni and the *_next_id files: the System V
// limits of the caller's IPC namespace.  The entries point into the
// initial namespace; each handler moves that pointer to the same field of
// the namespace of the task that accesses the file.
#include <climits>

#include <tovix/init.h>
#include <tovix/ipc_namespace.h>
#include <tovix/mutex.h>
#include <tovix/sysctl.h>

namespace {

int proc_ipc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table ipc_table = *table;
    ipc_table.data = ipc_ns_field(table->data);
    return proc_dointvec(&ipc_table, write, buffer, lenp, ppos);
}

int proc_ipc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                             loff_t *ppos)
{
    struct ctl_table ipc_table = *table;
    ipc_table.data = ipc_ns_field(table->data);
    return proc_dointvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

int proc_ipc_doulongvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                               loff_t *ppos)
{
    struct ctl_table ipc_table = *table;
    ipc_table.data = ipc_ns_field(table->data);
    return proc_doulongvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

int proc_ipc_dointvec_minmax_orphans(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                     loff_t *ppos)
{
    struct ipc_namespace *ns = current_ipc_ns();
    int err = proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    // Every access sweeps while the setting is on, reads included.
    if (ns->shm_rmid_forced)
        shm_destroy_orphaned(ns);
    return err;
}

// Serialises the writers that move a namespace on or off the notifier
// chain, so that auto_msgmni always says whether it is on it.
DEFINE_MUTEX(ipc_auto_mutex);

// kernel.msgmni: a value set by hand is no longer recomputed.
int proc_ipc_callback_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos)
{
    if (!write)
        return proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);
    struct ipc_namespace *ns = current_ipc_ns();
    size_t lenp_bef = *lenp;
    mutex_lock(&ipc_auto_mutex);
    int rc = proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Only a write that took the whole input counts.
    if (!rc && lenp_bef == *lenp)
        unregister_ipcns_notifier(ns);
    mutex_unlock(&ipc_auto_mutex);
    return rc;
}

// kernel.auto_msgmni: 0 stops the recomputation, 1 recomputes at once and
// follows memory and the namespace count again.
int proc_ipcauto_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                 loff_t *ppos)
{
    if (!write)
        return proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);
    struct ipc_namespace *ns = current_ipc_ns();
    struct ctl_table ipc_table = *table;
    ipc_table.data = ipc_ns_field(table->data);
    size_t lenp_bef = *lenp;
    mutex_lock(&ipc_auto_mutex);
    int oldval = *static_cast<int *>(ipc_table.data);
    int rc = proc_dointvec_minmax(&ipc_table, write, buffer, lenp, ppos);
    if (!rc && lenp_bef == *lenp) {
        int newval = *static_cast<int *>(ipc_table.data);
        if (newval != oldval) {
            if (!newval) {
                unregister_ipcns_notifier(ns);
            } else {
                recompute_msgmni(ns);
                cond_register_ipcns_notifier(ns);
            }
        }
    }
    mutex_unlock(&ipc_auto_mutex);
    return rc;
}

int zero = 0;
int one = 1;
int int_max = INT_MAX;

#define IPC_ENTRY(name, field, handler)                                                                    \
    {.procname = name, .data = &init_ipc_ns.field, .maxlen = sizeof(init_ipc_ns.field), .mode = 0644,    \
     .proc_handler = handler}
#define IPC_MINMAX(name, field, handler, lo, hi)                                                           \
    {.procname = name, .data = &init_ipc_ns.field, .maxlen = sizeof(init_ipc_ns.field), .mode = 0644,    \
     .proc_handler = handler, .extra1 = lo, .extra2 = hi}

struct ctl_table ipc_kern_table[] = {
    IPC_ENTRY("shmmax", shm_ctlmax, proc_ipc_doulongvec_minmax),
    IPC_ENTRY("shmall", shm_ctlall, proc_ipc_doulongvec_minmax),
    IPC_ENTRY("shmmni", shm_ctlmni, proc_ipc_dointvec),
    IPC_MINMAX("shm_rmid_forced", shm_rmid_forced, proc_ipc_dointvec_minmax_orphans, &zero, &one),
    IPC_MINMAX("msgmax", msg_ctlmax, proc_ipc_dointvec_minmax, &zero, &int_max),
    IPC_MINMAX("msgmni", msg_ctlmni, proc_ipc_callback_dointvec_minmax, &zero, &int_max),
    IPC_MINMAX("msgmnb", msg_ctlmnb, proc_ipc_dointvec_minmax, &zero, &int_max),
    IPC_ENTRY("sem", sem_ctls, proc_ipc_dointvec),
    IPC_MINMAX("auto_msgmni", auto_msgmni, proc_ipcauto_dointvec_minmax, &zero, &one),
    IPC_MINMAX("sem_next_id", ids[IPC_SEM_IDS].next_id, proc_ipc_dointvec_minmax, &zero, &int_max),
    IPC_MINMAX("msg_next_id", ids[IPC_MSG_IDS].next_id, proc_ipc_dointvec_minmax, &zero, &int_max),
    IPC_MINMAX("shm_next_id", ids[IPC_SHM_IDS].next_id, proc_ipc_dointvec_minmax, &zero, &int_max),
    {},
};

struct ctl_table ipc_root_table[] = {
    {.procname = "kernel", .mode = 0555, .child = ipc_kern_table},
    {},
};

// After ipc_init in this level, before the mqueue start-up.
int __init ipc_sysctl_init(void)
{
    register_sysctl_table(ipc_root_table);
    return 0;
}

} // namespace

device_initcall(ipc_sysctl_init);
