// IPC namespaces: the initial one, creation at clone and unshare, the
// last reference's teardown, setns and the /proc/<pid>/ns/ipc handle, and
// the notifier chain that keeps every namespace's msg_ctlmni in step with
// the number of namespaces.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ipc_namespace.h>
#include <tovix/notifier.h>
#include <tovix/nsproxy.h>
#include <tovix/proc_fs.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/sem.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/sched.h>

#include "util.h"

// The record's limits are set by start-up; name only what is known now.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

// The tables are made usable at once; each kind's start-up sets them up
// again with its limits.
constinit struct ipc_namespace init_ipc_ns = {
    .count = ATOMIC_INIT(1),
    .ids = {
        {0, 0, __RWSEM_INITIALIZER(init_ipc_ns.ids[0].rwsem), IDR_INIT(init_ipc_ns.ids[0].ipcs_idr), -1},
        {0, 0, __RWSEM_INITIALIZER(init_ipc_ns.ids[1].rwsem), IDR_INIT(init_ipc_ns.ids[1].ipcs_idr), -1},
        {0, 0, __RWSEM_INITIALIZER(init_ipc_ns.ids[2].rwsem), IDR_INIT(init_ipc_ns.ids[2].ipcs_idr), -1},
    },
    .user_ns = &init_user_ns,
    .proc_inum = 0xEFFFFFFFU,
};

constinit atomic_t nr_ipc_ns = ATOMIC_INIT(1);

// Guards the link from an mqueue superblock to its namespace: the last
// put of a namespace cuts it under this lock, so a lookup through the
// superblock either takes its reference first or finds no namespace.
DEFINE_SPINLOCK(mq_lock);

struct ipc_namespace *current_ipc_ns(void) { return current->nsproxy->ipc_ns; }

void *ipc_ns_field(void *init_field)
{
    char *field = static_cast<char *>(init_field);
    return field - reinterpret_cast<char *>(&init_ipc_ns) + reinterpret_cast<char *>(current_ipc_ns());
}

} // extern "C"

namespace {

BLOCKING_NOTIFIER_HEAD(ipcns_chain);

int ipcns_callback(struct notifier_block *self, unsigned long action, void *)
{
    struct ipc_namespace *ns = container_of(self, struct ipc_namespace, ipcns_nb);
    switch (action) {
    case IPCNS_MEMCHANGED:
    case IPCNS_CREATED:
    case IPCNS_REMOVED:
        // Unregistering waits for the chain's readers, so `ns` outlives
        // this call.
        recompute_msgmni(ns);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct ipc_namespace *create_ipc_ns(struct user_namespace *user_ns)
{
    auto *ns = static_cast<struct ipc_namespace *>(kzalloc(sizeof(struct ipc_namespace), GFP_KERNEL_CTX));
    if (!ns)
        return static_cast<struct ipc_namespace *>(ERR_PTR(-ENOMEM));
    int err = proc_alloc_inum(&ns->proc_inum);
    if (err) {
        kfree(ns);
        return static_cast<struct ipc_namespace *>(ERR_PTR(err));
    }
    atomic_set(&ns->count, 1);
    // The owner is known before the internal mqueue mount is made, which
    // may look at it.
    ns->user_ns = get_user_ns(user_ns);
    err = mq_init_ns(ns);
    if (err) {
        put_user_ns(ns->user_ns);
        proc_free_inum(ns->proc_inum);
        kfree(ns);
        return static_cast<struct ipc_namespace *>(ERR_PTR(err));
    }
    // Counted before the defaults, so the new msg_ctlmni already shares
    // memory with it.
    atomic_inc(&nr_ipc_ns);
    sem_init_ns(ns);
    msg_init_ns(ns);
    shm_init_ns(ns);
    // Everyone else shrinks their share first; the new one joins after,
    // with its limit already computed.
    ipcns_notify(IPCNS_CREATED);
    register_ipcns_notifier(ns);
    return ns;
}

void free_ipc_ns(struct ipc_namespace *ns)
{
    // Off the chain before the tables go: no callback can see a namespace
    // being taken apart.
    unregister_ipcns_notifier(ns);
    sem_exit_ns(ns);
    msg_exit_ns(ns);
    shm_exit_ns(ns);
    atomic_dec(&nr_ipc_ns);
    ipcns_notify(IPCNS_REMOVED);
    put_user_ns(ns->user_ns);
    proc_free_inum(ns->proc_inum);
    kfree(ns);
}

} // namespace

extern "C" {

int register_ipcns_notifier(struct ipc_namespace *ns)
{
    memset(&ns->ipcns_nb, 0, sizeof(ns->ipcns_nb));
    ns->ipcns_nb.notifier_call = ipcns_callback;
    int rc = blocking_notifier_chain_register(&ipcns_chain, &ns->ipcns_nb);
    if (!rc)
        ns->auto_msgmni = 1;
    return rc;
}

int cond_register_ipcns_notifier(struct ipc_namespace *ns)
{
    // The block may be on the chain already: its link must stay.
    ns->ipcns_nb.notifier_call = ipcns_callback;
    int rc = blocking_notifier_chain_cond_register(&ipcns_chain, &ns->ipcns_nb);
    if (!rc)
        ns->auto_msgmni = 1;
    return rc;
}

void unregister_ipcns_notifier(struct ipc_namespace *ns)
{
    blocking_notifier_chain_unregister(&ipcns_chain, &ns->ipcns_nb);
    ns->auto_msgmni = 0;
}

int ipcns_notify(unsigned long event) { return blocking_notifier_call_chain(&ipcns_chain, event, nullptr); }

struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns, struct ipc_namespace *ns)
{
    if (!(flags & CLONE_NEWIPC))
        return get_ipc_ns(ns);
    return create_ipc_ns(user_ns);
}

void put_ipc_ns(struct ipc_namespace *ns)
{
    // The count reaches 0 under mq_lock, and the superblock loses its
    // link before the lock goes: nobody can take a reference afterwards.
    if (!atomic_dec_and_lock(&ns->count, &mq_lock))
        return;
    mq_clear_sbinfo(ns);
    spin_unlock(&mq_lock);
    mq_put_mnt(ns);
    free_ipc_ns(ns);
}

void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
               void (*free)(struct ipc_namespace *, struct kern_ipc_perm *))
{
    down_write(&ids->rwsem);
    int in_use = ids->in_use;
    for (int total = 0, next_id = 0; total < in_use && next_id < IPCMNI; next_id++) {
        auto *perm = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, next_id));
        if (!perm)
            continue;
        rcu_read_lock();
        ipc_lock_object(perm);
        free(ns, perm);
        total++;
    }
    up_write(&ids->rwsem);
}

// ---- /proc/<pid>/ns/ipc and setns.

void *ipcns_get(struct task_struct *task)
{
    struct ipc_namespace *ns = nullptr;
    task_lock(task);
    struct nsproxy *nsproxy = task->nsproxy;
    if (nsproxy)
        ns = get_ipc_ns(nsproxy->ipc_ns);
    task_unlock(task);
    return ns;
}

void ipcns_put(void *ns) { put_ipc_ns(static_cast<struct ipc_namespace *>(ns)); }

int ipcns_install(struct nsproxy *nsproxy, void *new_ns)
{
    auto *ns = static_cast<struct ipc_namespace *>(new_ns);
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    // Undo adjustments belong to the namespace being left: they are
    // applied there, before the switch.
    exit_sem(current);
    put_ipc_ns(nsproxy->ipc_ns);
    nsproxy->ipc_ns = get_ipc_ns(ns);
    return 0;
}

unsigned int ipcns_inum(void *ns) { return static_cast<struct ipc_namespace *>(ns)->proc_inum; }

} // extern "C"
