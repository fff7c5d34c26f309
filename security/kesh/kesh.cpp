// Kesh's ptrace scope (see kesh.h): the attach and trace-me checks, the
// declared tracers behind PR_SET_PTRACER, and the scope's sysctl.
//
// Declarations ("relations") hold no task references: a task's end calls
// kesh_task_free, which marks every relation naming it invalid before the
// task record can go, and readers (under RCU) skip invalid ones.  Only the
// cleanup work unlinks them, so marking needs no lock and may happen in any
// context that can queue work.
#include "kesh.h"
#include <tovix/init.h>
#include <tovix/security.h>

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/list.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/ptrace.h>
#include <tovix/ratelimit.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/prctl.h>

extern "C" {
int ptrace_scope = KESH_SCOPE_DISABLED;
}

namespace {

// `tracee` (a thread-group leader) lets `tracer` attach; a NULL tracer
// means any task.
struct ptrace_relation {
    struct task_struct *tracer;
    struct task_struct *tracee;
    bool invalid;
    struct list_head node;
    struct rcu_head rcu;
};

LIST_HEAD(ptracer_relations);
DEFINE_SPINLOCK(ptracer_relations_lock);

void kesh_relation_cleanup(struct work_struct *work);
DECLARE_WORK(kesh_relation_work, kesh_relation_cleanup);

// Each message has its own budget, so a flood of one kind cannot hide the other.
DEFINE_RATELIMIT_STATE(access_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
DEFINE_RATELIMIT_STATE(traceme_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Unlinks the invalid relations; readers still standing on one find their
// way on, and the record goes after a grace period.
void kesh_relation_cleanup(struct work_struct *)
{
    struct ptrace_relation *relation;
    spin_lock(&ptracer_relations_lock);
    rcu_read_lock();
    list_for_each_entry_rcu(relation, &ptracer_relations, node) {
        if (READ_ONCE(relation->invalid)) {
            list_del_rcu(&relation->node);
            kfree_rcu(relation, rcu);
        }
    }
    rcu_read_unlock();
    spin_unlock(&ptracer_relations_lock);
}

// Records that `tracee` accepts `tracer`, replacing the tracee's earlier
// declaration: at most one valid relation per tracee.
int kesh_ptracer_add(struct task_struct *tracer, struct task_struct *tracee)
{
    auto *added = static_cast<struct ptrace_relation *>(kmalloc(sizeof(struct ptrace_relation), GFP_KERNEL_CTX));
    if (!added)
        return -ENOMEM;
    added->tracer = tracer;
    added->tracee = tracee;
    added->invalid = false;

    struct ptrace_relation *relation;
    bool replaced = false;
    spin_lock(&ptracer_relations_lock);
    rcu_read_lock();
    list_for_each_entry_rcu(relation, &ptracer_relations, node) {
        if (READ_ONCE(relation->invalid) || relation->tracee != tracee)
            continue;
        list_replace_rcu(&relation->node, &added->node);
        kfree_rcu(relation, rcu);
        replaced = true;
        break;
    }
    if (!replaced)
        list_add_rcu(&added->node, &ptracer_relations);
    rcu_read_unlock();
    spin_unlock(&ptracer_relations_lock);
    return 0;
}

// Invalidates the relations of `tracee`, and those naming `tracer` when
// one is given.
void kesh_ptracer_del(struct task_struct *tracer, struct task_struct *tracee)
{
    struct ptrace_relation *relation;
    bool marked = false;
    rcu_read_lock();
    list_for_each_entry_rcu(relation, &ptracer_relations, node) {
        if (READ_ONCE(relation->invalid))
            continue;
        if (relation->tracee == tracee || (tracer && relation->tracer == tracer)) {
            WRITE_ONCE(relation->invalid, true);
            marked = true;
        }
    }
    rcu_read_unlock();
    if (marked)
        schedule_work(&kesh_relation_work);
}

// Whether `child` descends from `parent`, both taken as their thread
// groups.  A task counts as its own descendant.
bool task_is_descendant(struct task_struct *parent, struct task_struct *child)
{
    if (!parent || !child)
        return false;
    bool found = false;
    rcu_read_lock();
    parent = rcu_dereference(parent->group_leader);
    for (struct task_struct *walker = child; walker->pid > 0; walker = rcu_dereference(walker->real_parent)) {
        walker = rcu_dereference(walker->group_leader);
        if (walker == parent) {
            found = true;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

// Whether `tracee`'s process declared a tracer that `tracer` is (or
// descends from), or declared any task.
bool ptracer_exception_found(struct task_struct *tracer, struct task_struct *tracee)
{
    struct ptrace_relation *relation;
    struct task_struct *declared = nullptr;
    bool found = false;
    rcu_read_lock();
    struct task_struct *leader = rcu_dereference(tracee->group_leader);
    list_for_each_entry_rcu(relation, &ptracer_relations, node) {
        if (READ_ONCE(relation->invalid) || relation->tracee != leader)
            continue;
        declared = relation->tracer;
        found = true;
        break;
    }
    bool allowed = found && (!declared || task_is_descendant(declared, tracer));
    rcu_read_unlock();
    return allowed;
}

// Holds CAP_SYS_PTRACE over the task's user namespace.  Under RCU.
bool may_ptrace_in_ns_of(struct task_struct *task)
{
    return ns_capable(__task_cred(task)->user_ns, CAP_SYS_PTRACE);
}

int scope_min = KESH_SCOPE_DISABLED;
int scope_max = KESH_SCOPE_NO_ATTACH;

const struct ctl_path kesh_sysctl_path[] = {
    {.procname = "kernel"},
    {.procname = "kesh"},
    {.procname = nullptr},
};

struct ctl_table kesh_sysctl_table[] = {
    {
        .procname = "ptrace_scope",
        .data = &ptrace_scope,
        .maxlen = sizeof(int),
        .mode = 0644,
        .child = nullptr,
        .proc_handler = kesh_dointvec_minmax,
        .poll = nullptr,
        .extra1 = &scope_min,
        .extra2 = &scope_max,
    },
    {},
};

} // namespace

extern "C" {

int __init kesh_init(void)
{
    pr_info("Kesh: disabled by default; enable with sysctl kernel.kesh.*\n");
    if (!register_sysctl_paths(kesh_sysctl_path, kesh_sysctl_table))
        panic("Kesh: sysctl registration failed.\n");
    return 0;
}

int kesh_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
    int rc = cap_ptrace_access_check(child, mode);
    if (rc)
        return rc;
    if (mode != PTRACE_MODE_ATTACH)
        return 0;

    switch (READ_ONCE(ptrace_scope)) {
    case KESH_SCOPE_DISABLED:
        break;
    case KESH_SCOPE_RELATIONAL:
        rcu_read_lock();
        if (!task_is_descendant(current, child) && !ptracer_exception_found(current, child) &&
            !may_ptrace_in_ns_of(child))
            rc = -EPERM;
        rcu_read_unlock();
        break;
    case KESH_SCOPE_CAPABILITY:
        rcu_read_lock();
        if (!may_ptrace_in_ns_of(child))
            rc = -EPERM;
        rcu_read_unlock();
        break;
    default: // no attaching, and any value the bounds should have kept out
        rc = -EPERM;
        break;
    }

    if (rc && __ratelimit(&access_ratelimit))
        pr_notice("ptrace of pid %d was attempted by: %s (pid %d)\n", child->pid, current->comm, current->pid);
    return rc;
}

int kesh_ptrace_traceme(struct task_struct *parent)
{
    int rc = cap_ptrace_traceme(parent);
    if (rc)
        return rc;

    switch (READ_ONCE(ptrace_scope)) {
    case KESH_SCOPE_CAPABILITY:
        if (!has_ns_capability(parent, current_user_ns(), CAP_SYS_PTRACE))
            rc = -EPERM;
        break;
    case KESH_SCOPE_NO_ATTACH:
        rc = -EPERM;
        break;
    default:
        break;
    }

    if (rc && __ratelimit(&traceme_ratelimit)) {
        char comm[TASK_COMM_LEN];
        task_lock(parent);
        memcpy(comm, parent->comm, sizeof(comm));
        task_unlock(parent);
        pr_notice("ptraceme of pid %d was attempted by: %s (pid %d)\n", current->pid, comm, parent->pid);
    }
    return rc;
}

void kesh_task_free(struct task_struct *task) { kesh_ptracer_del(task, task); }

int kesh_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    int rc = cap_task_prctl(option, arg2, arg3, arg4, arg5);
    if (rc != -ENOSYS)
        return rc;
    if (option != PR_SET_PTRACER)
        return -ENOSYS;

    // The declaration is the process's: it belongs to the group leader.
    rcu_read_lock();
    struct task_struct *myself = rcu_dereference(current->group_leader);
    get_task_struct(myself);
    rcu_read_unlock();

    if (arg2 == 0) {
        kesh_ptracer_del(nullptr, myself);
        rc = 0;
    } else if (arg2 == PR_SET_PTRACER_ANY) {
        rc = kesh_ptracer_add(nullptr, myself);
    } else {
        rcu_read_lock();
        struct task_struct *tracer = find_task_by_vpid((int)arg2);
        if (tracer)
            get_task_struct(tracer);
        rcu_read_unlock();
        if (!tracer) {
            rc = -EINVAL;
        } else {
            rc = kesh_ptracer_add(tracer, myself);
            put_task_struct(tracer);
        }
    }
    put_task_struct(myself);
    return rc;
}

int kesh_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_PTRACE))
        return -EPERM;
    int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (rc)
        return rc;
    // Reaching the strictest scope locks it in: with the lower bound
    // raised to it, no later write can take a weaker value.
    if (write && *static_cast<int *>(table->data) == *static_cast<int *>(table->extra2))
        table->extra1 = table->extra2;
    return 0;
}

} // extern "C"

security_initcall(kesh_init);
