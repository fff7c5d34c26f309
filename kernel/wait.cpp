// Waiting for children: wait4, waitpid and waitid.  A wait scans the
// children and tracees of its group's threads under the task-list read
// lock, consumes one reportable event (an exit, a stop, a continue),
// releases the lock and only then copies the report out, holding a
// reference on the task it is about.  Nothing to report yet: it sleeps on
// the group's `wait_chldexit`, which exit and the stop/continue reports
// wake with the child as key.
#include <tovix/wait_opts.h>

#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/pid_namespace.h>
#include <tovix/rcupdate.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/signal.h>
#include <tovix/sys_task.h>
#include <tovix/ptrace.h>
#include <tovix/task_args.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/wait.h>

namespace {

// A zombie whose tracer (outside its real parent's group) still has to
// collect it before the real parent hears of the death.
constexpr int EXIT_TRACE = EXIT_ZOMBIE | EXIT_DEAD;

// Traced, by a task that is not of its real parent's group.
bool ptrace_reparented(struct task_struct *p) { return !same_thread_group(p->real_parent, p->parent); }

bool task_is_stopped_or_traced(const struct task_struct *p)
{
    return (p->state & (__TASK_STOPPED | __TASK_TRACED)) != 0;
}

// A report leaves the scan: the copy-out may fault and sleep, so the
// waiter is running again from here on.
void report_unlock(void)
{
    read_unlock(&tasklist_lock);
    __set_current_state(TASK_RUNNING);
}

struct pid *task_pid_of_type(struct task_struct *p, enum pid_type type)
{
    if (type != PIDTYPE_PID)
        p = p->group_leader;
    return p->pids[type].pid;
}

bool eligible_pid(const struct wait_opts *wo, struct task_struct *p)
{
    return wo->wo_type == PIDTYPE_MAX || task_pid_of_type(p, wo->wo_type) == wo->wo_pid;
}

bool eligible_child(const struct wait_opts *wo, struct task_struct *p)
{
    if (!eligible_pid(wo, p))
        return false;
    if (wo->wo_flags & __WALL)
        return true;
    // A "clone" child is one that does not announce its death with SIGCHLD.
    bool clone_child = p->exit_signal != SIGCHLD;
    return clone_child == ((wo->wo_flags & __WCLONE) != 0);
}

uid_t uid_seen_by_current(struct task_struct *p)
{
    rcu_read_lock();
    uid_t uid = from_kuid_munged(current_user_ns(), __task_cred(p)->uid);
    rcu_read_unlock();
    return uid;
}

// Each siginfo field is a store of its own: the first fault ends the copy.
int put_siginfo(struct siginfo __user *infop, int why, int pid, uid_t uid, int status)
{
    int ret = put_user(SIGCHLD, &infop->si_signo);
    if (!ret)
        ret = put_user(0, &infop->si_errno);
    if (!ret)
        ret = put_user((int)(short)why, &infop->si_code);
    if (!ret)
        ret = put_user(pid, &infop->si_pid);
    if (!ret)
        ret = put_user(uid, &infop->si_uid);
    if (!ret)
        ret = put_user(status, &infop->si_status);
    return ret;
}

// A report that leaves the event in place (WNOWAIT), or a continue
// reported through waitid.  Drops the caller's reference on p.
long wait_noreap_copyout(struct wait_opts *wo, struct task_struct *p, int pid, uid_t uid, int why, int status)
{
    long ret = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
    put_task_struct(p);
    if (!ret && wo->wo_info)
        ret = put_siginfo(wo->wo_info, why, pid, uid, status);
    return ret ? ret : pid;
}

// Folds a reaped group leader's usage, and what its own reaped children
// used, into the waiter's group's children totals.
void account_reaped(struct task_struct *p)
{
    unsigned long tgutime = p->signal->utime, tgstime = p->signal->stime;
    // The leader is the group's last task: its own times are all that
    // remain besides the totals of the threads that went before it.
    tgutime += p->utime;
    tgstime += p->stime;

    spin_lock_irq(&current->sighand->siglock);
    struct signal_struct *psig = current->signal;
    struct signal_struct *sig = p->signal;
    psig->cutime += tgutime + sig->cutime;
    psig->cstime += tgstime + sig->cstime;
    psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
    psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
    psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
    psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
    psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
    // The task record carries no I/O accounting yet: only the group's
    // block counts exist.
    psig->cinblock += sig->inblock + sig->cinblock;
    psig->coublock += sig->oublock + sig->coublock;
    unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
    if (psig->cmaxrss < maxrss)
        psig->cmaxrss = maxrss;
    spin_unlock_irq(&current->sighand->siglock);
}

// p is a zombie the waiter may reap.  Called with tasklist_lock read-held;
// a non-zero return means the lock was released.
long wait_task_zombie(struct wait_opts *wo, struct task_struct *p)
{
    int pid = pid_vnr(task_pid(p));
    uid_t uid = uid_seen_by_current(p);

    if (!(wo->wo_flags & WEXITED))
        return 0;

    if (wo->wo_flags & WNOWAIT) {
        int exit_code = p->exit_code;
        get_task_struct(p);
        report_unlock();
        int why, status;
        wait_exit_reason(exit_code, &why, &status);
        return wait_noreap_copyout(wo, p, pid, uid, why, status);
    }

    // Only one waiter moves the zombie on; another that got here first
    // has it, and this one looks further.
    int state = (ptrace_reparented(p) && thread_group_leader(p)) ? EXIT_TRACE : EXIT_DEAD;
    if (__sync_val_compare_and_swap(&p->exit_state, EXIT_ZOMBIE, state) != EXIT_ZOMBIE)
        return 0;

    if (state == EXIT_DEAD && thread_group_leader(p))
        account_reaped(p);

    // The record stays: release_task below is ours to call, nobody
    // else's now that the state moved on.
    report_unlock();

    long ret = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
    int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    if (!ret && wo->wo_stat)
        ret = put_user(status, wo->wo_stat);
    if (!ret && wo->wo_info) {
        int why, code;
        wait_exit_reason(status, &why, &code);
        ret = put_siginfo(wo->wo_info, why, pid, uid, code);
    }
    if (!ret)
        ret = pid;

    if (state == EXIT_TRACE) {
        write_lock_irq(&tasklist_lock);
        __ptrace_unlink(p);
        // The real parent now hears of the death; if it will never
        // collect it, it goes at once.
        state = EXIT_ZOMBIE;
        if (do_notify_parent(p, p->exit_signal))
            state = EXIT_DEAD;
        p->exit_state = state;
        write_unlock_irq(&tasklist_lock);
    }
    if (state == EXIT_DEAD)
        release_task(p);
    return ret;
}

// Where the stop code of p lives for this kind of waiter, or NULL when p
// is not stopped that way.  Under siglock, or as a hint without it.
int *task_stopped_code(struct task_struct *p, bool ptrace)
{
    if (ptrace) {
        if (task_is_stopped_or_traced(p) && !(p->jobctl & JOBCTL_LISTENING))
            return &p->exit_code;
    } else if (p->signal->flags & SIGNAL_STOP_STOPPED) {
        return &p->signal->group_exit_code;
    }
    return nullptr;
}

// tasklist_lock read-held on entry; released when the result is non-zero.
long wait_task_stopped(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
    if (!ptrace && !(wo->wo_flags & WUNTRACED))
        return 0;
    if (!task_stopped_code(p, ptrace))
        return 0;

    int exit_code = 0;
    uid_t uid = 0;
    spin_lock_irq(&p->sighand->siglock);
    int *p_code = task_stopped_code(p, ptrace);
    if (p_code) {
        exit_code = *p_code;
        if (exit_code) {
            if (!(wo->wo_flags & WNOWAIT))
                *p_code = 0;
            uid = uid_seen_by_current(p);
        }
    }
    spin_unlock_irq(&p->sighand->siglock);
    if (!exit_code)
        return 0;

    get_task_struct(p);
    int pid = pid_vnr(task_pid(p));
    int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
    report_unlock();

    if (wo->wo_flags & WNOWAIT)
        return wait_noreap_copyout(wo, p, pid, uid, why, exit_code);

    long ret = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
    if (!ret && wo->wo_stat)
        ret = put_user(wait_stop_word(exit_code), wo->wo_stat);
    if (!ret && wo->wo_info)
        ret = put_siginfo(wo->wo_info, why, pid, uid, exit_code);
    if (!ret)
        ret = pid;
    put_task_struct(p);
    return ret;
}

// tasklist_lock read-held on entry; released when the result is non-zero.
long wait_task_continued(struct wait_opts *wo, struct task_struct *p)
{
    if (!(wo->wo_flags & WCONTINUED))
        return 0;
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
        return 0;

    spin_lock_irq(&p->sighand->siglock);
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
        spin_unlock_irq(&p->sighand->siglock);
        return 0;
    }
    if (!(wo->wo_flags & WNOWAIT))
        p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
    uid_t uid = uid_seen_by_current(p);
    spin_unlock_irq(&p->sighand->siglock);

    int pid = pid_vnr(task_pid(p));
    get_task_struct(p);
    report_unlock();

    if (wo->wo_info)
        return wait_noreap_copyout(wo, p, pid, uid, CLD_CONTINUED, SIGCONT);

    long ret = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
    put_task_struct(p);
    if (!ret && wo->wo_stat)
        ret = put_user(WAIT_CONTINUED_WORD, wo->wo_stat);
    return ret ? ret : pid;
}

// Looks at one child (ptrace false) or tracee (ptrace true).  0 to go on
// scanning, with tasklist_lock still read-held; anything else ends the
// wait with the lock released.
long wait_consider_task(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
    int exit_state = READ_ONCE(p->exit_state);
    if (exit_state == EXIT_DEAD)
        return 0;
    if (!eligible_child(wo, p))
        return 0;

    int err = security_task_wait(p);
    if (err < 0) {
        // Refusals count only when nothing else keeps the wait alive.
        if (wo->notask_error)
            wo->notask_error = err;
        return 0;
    }

    if (exit_state == EXIT_TRACE) {
        // The tracer passes the death on: the real parent waits for that.
        if (!ptrace)
            wo->notask_error = 0;
        return 0;
    }

    // Traced by a task of its real parent's own group: report it as that
    // tracer, so one stop is not reported twice, as a group stop and as
    // a trace stop.
    if (!ptrace && p->ptrace && !ptrace_reparented(p))
        ptrace = true;

    if (exit_state == EXIT_ZOMBIE) {
        // A leader whose threads still run waits for them; a zombie tracee
        // is its tracer's to collect first.
        if (!delay_group_leader(p) && (ptrace || !p->ptrace))
            return wait_task_zombie(wo, p);
        // Its stop or continue state may still be reported.
        if (!ptrace || (wo->wo_flags & (WCONTINUED | WEXITED)))
            wo->notask_error = 0;
    } else {
        // Alive: something may still happen to it.
        wo->notask_error = 0;
    }

    long ret = wait_task_stopped(wo, ptrace, p);
    if (ret)
        return ret;
    return wait_task_continued(wo, p);
}

long do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
    struct task_struct *p;
    list_for_each_entry(p, &tsk->children, sibling) {
        long ret = wait_consider_task(wo, false, p);
        if (ret)
            return ret;
    }
    return 0;
}

long ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk)
{
    struct task_struct *p;
    list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
        long ret = wait_consider_task(wo, true, p);
        if (ret)
            return ret;
    }
    return 0;
}

// The waker passes the child whose state changed: a waiter that could
// not report it sleeps on.
int child_wait_callback(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
    struct task_struct *p = static_cast<struct task_struct *>(key);
    if (!eligible_pid(wo, p))
        return 0;
    if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent)
        return 0;
    return default_wake_function(wait, mode, sync, key);
}

} // namespace

extern "C" {

long do_wait(struct wait_opts *wo)
{
    wo->child_wait.flags = 0;
    wo->child_wait.private_ = current;
    wo->child_wait.func = child_wait_callback;
    add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);

    long ret;
    for (;;) {
        wo->notask_error = -ECHILD;
        if (wo->wo_type < PIDTYPE_MAX &&
            (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type]))) {
            ret = -ECHILD;
            break;
        }

        set_current_state(TASK_INTERRUPTIBLE);
        read_lock(&tasklist_lock);
        struct task_struct *tsk = current;
        ret = 0;
        do {
            ret = do_wait_thread(wo, tsk);
            if (ret)
                break;
            ret = ptrace_do_wait(wo, tsk);
            if (ret)
                break;
            if (wo->wo_flags & __WNOTHREAD)
                break;
            tsk = next_thread(tsk);
        } while (tsk != current);
        if (ret)
            break; // the consideration released tasklist_lock
        read_unlock(&tasklist_lock);

        ret = wo->notask_error;
        if (ret || (wo->wo_flags & WNOHANG))
            break;
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }

    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    return ret;
}

long sys_wait4(int upid, int __user *stat_addr, int options, struct rusage __user *ru)
{
    struct wait_select sel;
    int err = wait4_select(upid, &options, &sel);
    if (err)
        return err;

    struct pid *pid = nullptr;
    if (sel.own_pgrp)
        pid = get_task_pid(current, PIDTYPE_PGID);
    else if (sel.type != PIDTYPE_MAX)
        pid = find_get_pid(sel.nr);

    struct wait_opts wo = {};
    wo.wo_type = (enum pid_type)sel.type;
    wo.wo_pid = pid;
    wo.wo_flags = options;
    wo.wo_info = nullptr;
    wo.wo_stat = stat_addr;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);
    put_pid(pid);
    return ret;
}

long sys_waitpid(int upid, int __user *stat_addr, int options)
{
    return sys_wait4(upid, stat_addr, options, nullptr);
}

long sys_waitid(int which, int upid, struct siginfo __user *infop, int options, struct rusage __user *ru)
{
    struct wait_select sel;
    int err = waitid_select(which, upid, options, &sel);
    if (err)
        return err;

    struct pid *pid = sel.type != PIDTYPE_MAX ? find_get_pid(sel.nr) : nullptr;

    struct wait_opts wo = {};
    wo.wo_type = (enum pid_type)sel.type;
    wo.wo_pid = pid;
    wo.wo_flags = options;
    wo.wo_info = infop;
    wo.wo_stat = nullptr;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);
    if (ret > 0) {
        ret = 0;
    } else if (ret == 0 && infop) {
        // Nothing ready under WNOHANG: every field a report would set
        // reads 0, so the caller can tell this from a report.
        ret = put_user(0, &infop->si_signo);
        if (!ret)
            ret = put_user(0, &infop->si_errno);
        if (!ret)
            ret = put_user(0, &infop->si_code);
        if (!ret)
            ret = put_user(0, &infop->si_pid);
        if (!ret)
            ret = put_user(0, &infop->si_uid);
        if (!ret)
            ret = put_user(0, &infop->si_status);
    }
    put_pid(pid);
    return ret;
}

} // extern "C"
