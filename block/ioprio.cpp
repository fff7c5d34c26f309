// I/O priorities: the calls that set and read a task's priority, kept in
// its I/O context.  The walks over process groups and users run under the
// RCU read lock and the task-list lock, so contexts are created there
// without sleeping.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/iocontext.h>
#include <tovix/ioprio.h>
#include <tovix/pid.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/user_namespace.h>

namespace {

// Calls fn on every thread of the chosen process group until fn returns
// false.  Caller holds the RCU read lock and the task-list lock.
template <typename Fn> void each_pgrp_thread(int who, Fn fn)
{
    struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
    if (!pgrp)
        return;
    struct task_struct *leader;
    hlist_for_each_entry(leader, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
        struct task_struct *t;
        for_each_thread(leader->signal, t) {
            if (!fn(t))
                return;
        }
    }
}

template <typename Fn> void each_user_thread(kuid_t uid, Fn fn)
{
    struct task_struct *g;
    for_each_process(g) {
        struct task_struct *t;
        for_each_thread(g->signal, t) {
            if (uid_eq(__task_cred(t)->uid, uid) && !fn(t))
                return;
        }
    }
}

// Calls fn on each task the pair (which, who) names until fn returns
// false; -EINVAL for an unknown `which`, else 0.  For users, `who` 0 takes
// the caller's own record: reading then covers the caller's user ID while
// setting covers user ID 0.
template <typename Fn> int each_target(int which, int who, bool reading, Fn fn)
{
    int err = 0;
    rcu_read_lock();
    read_lock(&tasklist_lock);
    switch (which) {
    case IOPRIO_WHO_PROCESS: {
        struct task_struct *p = who ? find_task_by_vpid(who) : current;
        if (p)
            fn(p);
        break;
    }
    case IOPRIO_WHO_PGRP:
        each_pgrp_thread(who, fn);
        break;
    case IOPRIO_WHO_USER: {
        kuid_t uid = make_kuid(current_user_ns(), (uid_t)who);
        if (!reading && !uid_valid(uid))
            break;
        struct user_struct *user = who ? find_user(uid) : current_user();
        if (!user)
            break;
        each_user_thread(reading ? user->uid : uid, fn);
        if (who)
            free_uid(user);
        break;
    }
    default:
        err = -EINVAL;
    }
    read_unlock(&tasklist_lock);
    rcu_read_unlock();
    return err;
}

} // namespace

extern "C" {

int set_task_ioprio(struct task_struct *task, int ioprio)
{
    int err;
    const struct cred *cred = current_cred();
    const struct cred *tcred;

    rcu_read_lock();
    tcred = __task_cred(task);
    if (!uid_eq(tcred->uid, cred->euid) && !uid_eq(tcred->uid, cred->uid) && !capable(CAP_SYS_NICE)) {
        rcu_read_unlock();
        return -EPERM;
    }
    rcu_read_unlock();

    err = security_task_setioprio(task, ioprio);
    if (err)
        return err;

    struct io_context *ioc = get_task_io_context(task, GFP_ATOMIC_CTX);
    if (ioc) {
        ioc->ioprio = (unsigned short)ioprio;
        put_io_context(ioc);
    }
    return 0;
}

int get_task_ioprio(struct task_struct *p)
{
    int ret = security_task_getioprio(p);
    if (ret)
        return ret;
    ret = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, IOPRIO_NORM);
    task_lock(p);
    if (p->io_context)
        ret = p->io_context->ioprio;
    task_unlock(p);
    return ret;
}

long sys_ioprio_set(int which, int who, int ioprio)
{
    int ret = ioprio_check(ioprio, IOPRIO_PRIO_CLASS((unsigned int)ioprio) == IOPRIO_CLASS_RT
                                       ? capable(CAP_SYS_ADMIN)
                                       : false);
    if (ret)
        return ret;
    ret = -ESRCH;
    int err = each_target(which, who, false, [&](struct task_struct *p) {
        ret = set_task_ioprio(p, ioprio);
        return ret == 0;
    });
    return err ? err : ret;
}

long sys_ioprio_get(int which, int who)
{
    int ret = -ESRCH;
    int err = each_target(which, who, true, [&](struct task_struct *p) {
        int tmpio = get_task_ioprio(p);
        // One thread answers as it is, a refusal included; a group or a
        // user's threads skip the ones that refuse.
        if (which == IOPRIO_WHO_PROCESS)
            ret = tmpio;
        else if (tmpio >= 0)
            ret = ret == -ESRCH ? tmpio : ioprio_best((unsigned short)ret, (unsigned short)tmpio);
        return true;
    });
    return err ? err : ret;
}

} // extern "C"
