// Who the caller is (process, thread and parent numbers in its own PID
// namespace) and what it has used (getrusage).
#include <tovix/cn_proc.h>
#include <tovix/sys_task.h>

#include <tovix/errno.h>
#include <tovix/mm_types.h>
#include <tovix/pid_namespace.h>
#include <tovix/rcupdate.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/tty.h>
#include <tovix/uaccess.h>
#include <tovix/x86/page.h>
#include <uapi/tovix/resource.h>

namespace {

// User and system time of a thread group: what its dead threads left in
// the signal record plus every live thread's own.  The times are the tick
// counts as charged; their rescaling against the scheduler's run time
// comes with CPU-time accounting, and until then no tick is charged at all.
void group_times(struct task_struct *p, unsigned long *ut, unsigned long *st)
{
    struct signal_struct *sig = p->signal;
    unsigned long u = sig->utime, s = sig->stime;
    rcu_read_lock();
    // A reaped task is off its group's list: only the totals remain.
    if (p->pids[PIDTYPE_PID].pid) {
        struct task_struct *t;
        for_each_thread(sig, t) {
            u += t->utime;
            s += t->stime;
        }
    }
    rcu_read_unlock();
    *ut = u;
    *st = s;
}

// One thread's switch and fault counts.  Block counts come from I/O
// accounting, which the task record does not carry yet: they stay 0.
void add_thread_counts(const struct task_struct *t, struct rusage *r)
{
    r->ru_nvcsw += t->nvcsw;
    r->ru_nivcsw += t->nivcsw;
    r->ru_minflt += t->min_flt;
    r->ru_majflt += t->maj_flt;
}

// The larger of `maxrss` and the task's address space's high-water and
// current resident sizes, in pages.  Kernel threads only borrow a space.
unsigned long with_mm_rss(struct task_struct *p, unsigned long maxrss)
{
    task_lock(p);
    struct mm_struct *mm = p->mm;
    if (mm && !(p->flags & PF_KTHREAD)) {
        unsigned long rss = (unsigned long)atomic_long_read(&mm->rss_stat.count[MM_FILEPAGES]) +
                            (unsigned long)atomic_long_read(&mm->rss_stat.count[MM_ANONPAGES]);
        if (maxrss < mm->hiwater_rss)
            maxrss = mm->hiwater_rss;
        if (maxrss < rss)
            maxrss = rss;
    }
    task_unlock(p);
    return maxrss;
}

void k_getrusage(struct task_struct *p, int who, struct rusage *r)
{
    unsigned long utime = 0, stime = 0, maxrss = 0;
    memset(r, 0, sizeof(*r));

    if (who == RUSAGE_THREAD) {
        utime = current->utime;
        stime = current->stime;
        add_thread_counts(p, r);
        maxrss = p->signal->maxrss;
    } else {
        unsigned long flags;
        if (!lock_task_sighand(p, &flags))
            return;
        struct signal_struct *sig = p->signal;
        if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
            utime = sig->cutime;
            stime = sig->cstime;
            r->ru_nvcsw = sig->cnvcsw;
            r->ru_nivcsw = sig->cnivcsw;
            r->ru_minflt = sig->cmin_flt;
            r->ru_majflt = sig->cmaj_flt;
            r->ru_inblock = sig->cinblock;
            r->ru_oublock = sig->coublock;
            maxrss = sig->cmaxrss;
        }
        if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
            unsigned long gu, gs;
            group_times(p, &gu, &gs);
            utime += gu;
            stime += gs;
            r->ru_nvcsw += sig->nvcsw;
            r->ru_nivcsw += sig->nivcsw;
            r->ru_minflt += sig->min_flt;
            r->ru_majflt += sig->maj_flt;
            r->ru_inblock += sig->inblock;
            r->ru_oublock += sig->oublock;
            if (maxrss < sig->maxrss)
                maxrss = sig->maxrss;
            struct task_struct *t;
            for_each_thread(sig, t)
                add_thread_counts(t, r);
        }
        unlock_task_sighand(p, &flags);
    }

    jiffies_to_timeval(utime, &r->ru_utime);
    jiffies_to_timeval(stime, &r->ru_stime);
    if (who != RUSAGE_CHILDREN)
        maxrss = with_mm_rss(p, maxrss);
    r->ru_maxrss = (long)(maxrss * (PAGE_SIZE / 1024));
}

} // namespace

extern "C" {

int getrusage(struct task_struct *p, int who, struct rusage __user *ru)
{
    struct rusage r;
    k_getrusage(p, who, &r);
    return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

long sys_getrusage(int who, struct rusage __user *ru)
{
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
        return -EINVAL;
    return getrusage(current, who, ru);
}

long sys_getpid(void)
{
    struct task_struct *tsk = current;
    return __pid_vnr_of(task_tgid(tsk), task_pid(tsk));
}

long sys_gettid(void)
{
    struct task_struct *tsk = current;
    return __pid_vnr_of(task_pid(tsk), task_pid(tsk));
}

// The parent may exit and be reaped under us: its record stays while RCU
// is held, and a reparented task sees its new parent next time.
long sys_getppid(void)
{
    rcu_read_lock();
    long nr = task_tgid_nr_ns(rcu_dereference(current->real_parent), task_active_pid_ns(current));
    rcu_read_unlock();
    return nr;
}

// Moves a thread-group leader into another process group of the same
// session: the caller's own group leader, or a child of the caller that
// has not executed a program since its fork (a shell sets up a job's group
// from both sides, so both orders of the race end the same).
long sys_setpgid(pid_t pid, pid_t pgid)
{
    struct task_struct *group_leader = current->group_leader;
    if (!pid)
        pid = task_pid_vnr(group_leader);
    if (!pgid)
        pgid = pid;
    if (pgid < 0)
        return -EINVAL;

    long err;
    rcu_read_lock();
    write_lock_irq(&tasklist_lock);
    struct task_struct *p = find_task_by_vpid(pid);
    struct pid *pgrp;
    err = -ESRCH;
    if (!p)
        goto out;
    err = -EINVAL;
    if (!thread_group_leader(p))
        goto out;
    if (same_thread_group(p->real_parent, group_leader)) {
        err = -EPERM;
        if (task_session(p) != task_session(group_leader))
            goto out;
        err = -EACCES;
        if (!(p->flags & PF_FORKNOEXEC))
            goto out;
    } else {
        err = -ESRCH;
        if (p != group_leader)
            goto out;
    }
    err = -EPERM;
    if (p->signal->leader)
        goto out;
    pgrp = task_pid(p);
    if (pgid != pid) {
        pgrp = find_vpid(pgid);
        struct task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
        if (!g || task_session(g) != task_session(group_leader))
            goto out;
    }
    err = security_task_setpgid(p, pgid);
    if (err)
        goto out;
    if (task_pgrp(p) != pgrp)
        change_pid(p, PIDTYPE_PGID, pgrp);
    err = 0;
out:
    write_unlock_irq(&tasklist_lock);
    rcu_read_unlock();
    return err;
}

namespace {

// The group (PIDTYPE_PGID) or session (PIDTYPE_SID) of the task pid, 0
// meaning the caller, as the caller's namespace numbers it.
long get_group_id(pid_t pid, enum pid_type type)
{
    rcu_read_lock();
    struct pid *grp;
    long ret;
    if (!pid) {
        grp = type == PIDTYPE_PGID ? task_pgrp(current) : task_session(current);
    } else {
        struct task_struct *p = find_task_by_vpid(pid);
        ret = -ESRCH;
        if (!p)
            goto out;
        grp = type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p);
        if (!grp)
            goto out;
        ret = type == PIDTYPE_PGID ? security_task_getpgid(p) : security_task_getsid(p);
        if (ret)
            goto out;
    }
    ret = pid_vnr(grp);
out:
    rcu_read_unlock();
    return ret;
}

} // namespace

long sys_getpgid(pid_t pid) { return get_group_id(pid, PIDTYPE_PGID); }

long sys_getpgrp(void) { return get_group_id(0, PIDTYPE_PGID); }

long sys_getsid(pid_t pid) { return get_group_id(pid, PIDTYPE_SID); }

// Makes the caller's thread group a new session and process group, both
// named by its own pid, without a controlling terminal.  A group leader
// cannot: its group would be left in another session.
long sys_setsid(void)
{
    struct task_struct *group_leader = current->group_leader;
    struct pid *sid = task_pid(group_leader);
    pid_t session = pid_vnr(sid);
    long err = -EPERM;

    write_lock_irq(&tasklist_lock);
    if (group_leader->signal->leader)
        goto out;
    // A process group named like the new session would end up split
    // between two sessions.
    if (pid_task(sid, PIDTYPE_PGID))
        goto out;
    group_leader->signal->leader = 1;
    if (task_session(group_leader) != sid)
        change_pid(group_leader, PIDTYPE_SID, sid);
    if (task_pgrp(group_leader) != sid)
        change_pid(group_leader, PIDTYPE_PGID, sid);
    err = session;
out:
    write_unlock_irq(&tasklist_lock);
    // The new session starts without a controlling terminal.
    if (err > 0) {
        proc_clear_tty(group_leader);
        proc_sid_connector(group_leader);
        sched_autogroup_create_attach(group_leader);
    }
    return err;
}

} // extern "C"
