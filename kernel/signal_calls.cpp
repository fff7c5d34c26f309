// The signal system calls: sending (kill and its thread-directed and
// record-carrying relatives), actions, masks, pending sets, waiting for
// signals, the alternate stack and the restart of an interrupted call.
//
// Each call validates and copies its arguments here and leaves queueing,
// taking and the blocked-mask rules to kernel/signal.cpp.  Every user
// record is the i386 layout; a bad pointer is -EFAULT, a wrong set size
// -EINVAL, and nothing a caller passes is trusted beyond that.
#include <climits>

#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/pid.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/rwlock.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/signal.h>

namespace {

// The sender as the record of a user-sent signal names it.  kill's record
// (SI_USER) is only ever read as a kernel record; tkill's negative code
// makes it a user record, copied out whole, so it is cleared whole.
void user_record(struct siginfo *info, int sig, int code)
{
    if (code < 0)
        memset(info, 0, sizeof(*info));
    else
        for (unsigned int i = 0; i < SIGINFO_KERNEL_BYTES / sizeof(u32); i++)
            reinterpret_cast<u32 *>(info)[i] = 0; // eight stores, no call
    info->si_signo = sig;
    info->si_errno = 0;
    info->si_code = code;
    info->si_pid = task_tgid_vnr(current);
    info->si_uid = from_kuid_munged(current_user_ns(), current_uid());
}

bool sig_handler_ignored(__sighandler_t handler, int sig)
{
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// kill(-1, ...): every process but init and the caller's own group.  A
// refusal does not count as a failure: only when every send was refused
// (or there was nobody) does the caller hear of it.
int kill_every_process(int sig, struct siginfo *info)
{
    int retval = 0, count = 0;
    struct task_struct *p;
    for_each_process(p) {
        if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
            int err = group_send_sig_info(sig, info, p);
            ++count;
            if (err != -EPERM)
                retval = err;
        }
    }
    return count ? retval : -ESRCH;
}

int kill_something_info(int sig, struct siginfo *info, int pid)
{
    if (pid > 0) {
        rcu_read_lock();
        int ret = kill_pid_info(sig, info, find_vpid(pid));
        rcu_read_unlock();
        return ret;
    }
    // -INT_MIN has no value: no process group can carry that number.
    if (pid == INT_MIN)
        return -ESRCH;

    read_lock(&tasklist_lock);
    int ret;
    if (pid != -1)
        ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
    else
        ret = kill_every_process(sig, info);
    read_unlock(&tasklist_lock);
    return ret;
}

// One thread, named by its id and (when tgid > 0) its group.
int do_send_specific(int tgid, int pid, int sig, struct siginfo *info)
{
    int error = -ESRCH;
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
        error = check_kill_permission(sig, info, p);
        if (!error && sig) {
            error = do_send_sig_info(sig, info, p, false);
            // It died between the lookup and the send: it was signalled.
            if (unlikely(error == -ESRCH))
                error = 0;
        }
    }
    rcu_read_unlock();
    return error;
}

int do_tkill(int tgid, int pid, int sig)
{
    struct siginfo info;
    user_record(&info, sig, SICODE_TKILL);
    return do_send_specific(tgid, pid, sig, &info);
}

// A record claiming to come from the kernel or from tkill may only be sent
// to oneself: others must be able to trust such records.
int may_queue_record(int pid, const struct siginfo *info)
{
    if ((info->si_code >= 0 || info->si_code == SICODE_TKILL) && task_pid_vnr(current) != pid) {
        static bool warned;
        if (info->si_code < 0 && !warned) {
            warned = true;
            pr_warn("%s[%d]: refused a thread-kill record queued to another thread\n", current->comm,
                    current->pid);
        }
        return -EPERM;
    }
    return 0;
}

int copy_user_record(struct siginfo *info, const struct siginfo __user *uinfo)
{
    return copy_from_user(info, uinfo, sizeof(*info)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

int kill_proc_info(int sig, struct siginfo *info, int pid)
{
    rcu_read_lock();
    int error = kill_pid_info(sig, info, find_vpid(pid));
    rcu_read_unlock();
    return error;
}

// ---------------------------------------------------------------- actions and masks

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
    struct task_struct *p = current;
    if (sig < 1 || sig > _NSIG || (act && sig_kernel_only(sig)))
        return -EINVAL;

    struct k_sigaction *k = &p->sighand->action[sig - 1];
    spin_lock_irq(&p->sighand->siglock);
    if (oact)
        *oact = *k;
    if (act) {
        sigdelsetmask(&act->sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
        *k = *act;
        // An ignored signal is dropped now, even where it is blocked: it
        // would only be dropped when taken.
        if (sig_handler_ignored(k->sa.sa_handler, sig)) {
            sigset_t mask;
            sigemptyset(&mask);
            sigaddset(&mask, sig);
            flush_sigqueue_mask(&mask, &p->signal->shared_pending);
            struct task_struct *t;
            for_each_thread(p->signal, t)
                flush_sigqueue_mask(&mask, &t->pending);
        }
    }
    spin_unlock_irq(&p->sighand->siglock);
    return 0;
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
    struct task_struct *tsk = current;
    sigset_t newset;
    if (oldset)
        *oldset = tsk->blocked;
    switch (how) {
    case SIG_BLOCK:
        sigorsets(&newset, &tsk->blocked, set);
        break;
    case SIG_UNBLOCK:
        sigandnsets(&newset, &tsk->blocked, set);
        break;
    case SIG_SETMASK:
        newset = *set;
        break;
    default:
        return -EINVAL;
    }
    __set_current_blocked(&newset);
    return 0;
}

int do_sigpending(void __user *set, unsigned long sigsetsize)
{
    if (sigsetsize > sizeof(sigset_t))
        return -EINVAL;
    sigset_t pending;
    spin_lock_irq(&current->sighand->siglock);
    sigorsets(&pending, &current->pending.signal, &current->signal->shared_pending.signal);
    spin_unlock_irq(&current->sighand->siglock);
    // Only what waits because it is blocked: the rest is on its way.
    sigandsets(&pending, &current->blocked, &pending);
    return copy_to_user(set, &pending, sigsetsize) ? -EFAULT : 0;
}

// ---------------------------------------------------------------- waiting

// Sleeps with the given mask until a signal is pending.  The saved mask
// comes back on the way to user mode, after the handler's frame took it.
// Only a signal ends the wait: a stray wake-up must not hand -ERESTARTNOHAND
// to a program that has no handler to run.
int sigsuspend(sigset_t *set)
{
    current->saved_sigmask = current->blocked;
    set_current_blocked(set);
    while (!signal_pending(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
    set_restore_sigmask();
    return -ERESTARTNOHAND;
}

int do_sigtimedwait(const sigset_t *which, struct siginfo *info, const struct timespec *ts)
{
    struct task_struct *tsk = current;
    long timeout = MAX_SCHEDULE_TIMEOUT;

    if (ts) {
        if (!timespec_valid(ts))
            return -EINVAL;
        timeout = (long)timespec_to_jiffies(ts);
        // At least the time asked for: the current tick is partly gone.
        if (ts->tv_sec || ts->tv_nsec)
            timeout++;
    }

    // Waiting for SIGKILL or SIGSTOP would take them from their action.
    sigset_t mask = *which;
    sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    signotset(&mask);

    spin_lock_irq(&tsk->sighand->siglock);
    int sig = dequeue_signal(tsk, &mask, info);
    if (!sig && timeout) {
        // Unblock what is waited for, so that its arrival wakes the task;
        // real_blocked keeps it from being ignored meanwhile.
        tsk->real_blocked = tsk->blocked;
        sigandsets(&tsk->blocked, &tsk->blocked, &mask);
        recalc_sigpending();
        spin_unlock_irq(&tsk->sighand->siglock);

        __set_current_state(TASK_INTERRUPTIBLE);
        timeout = freezable_schedule_timeout(timeout);

        spin_lock_irq(&tsk->sighand->siglock);
        __set_task_blocked(tsk, &tsk->real_blocked);
        sigemptyset(&tsk->real_blocked);
        sig = dequeue_signal(tsk, &mask, info);
    }
    spin_unlock_irq(&tsk->sighand->siglock);

    if (sig)
        return sig;
    return timeout ? -EINTR : -EAGAIN;
}

// ---------------------------------------------------------------- the alternate stack

int do_sigaltstack(const stack_t __user *uss, stack_t __user *uoss, unsigned long sp)
{
    struct task_struct *tsk = current;
    unsigned long old_sp = tsk->sas_ss_sp;
    size_t old_size = tsk->sas_ss_size;
    int old_flags = sas_ss_flags(sp);

    if (uss) {
        void __user *ss_sp;
        size_t ss_size;
        int ss_flags;
        if (!access_ok(uss, sizeof(*uss)) || __get_user(ss_sp, &uss->ss_sp) ||
            __get_user(ss_flags, &uss->ss_flags) || __get_user(ss_size, &uss->ss_size))
            return -EFAULT;
        // The stack in use cannot be moved under the running handler.
        if (on_sig_stack(sp))
            return -EPERM;
        if (ss_flags != SS_DISABLE && ss_flags != SS_ONSTACK && ss_flags != 0)
            return -EINVAL;
        if (ss_flags == SS_DISABLE) {
            ss_size = 0;
            ss_sp = nullptr;
        } else if (ss_size < MINSIGSTKSZ) {
            return -ENOMEM;
        }
        tsk->sas_ss_sp = (unsigned long)ss_sp;
        tsk->sas_ss_size = ss_size;
    }

    if (uoss) {
        if (!access_ok(uoss, sizeof(*uoss)) || __put_user((void __user *)old_sp, &uoss->ss_sp) ||
            __put_user(old_size, &uoss->ss_size) || __put_user(old_flags, &uoss->ss_flags))
            return -EFAULT;
    }
    return 0;
}

int restore_altstack(const stack_t __user *uss)
{
    // A return mostly hands back the settings the frame was given.  When
    // the address and size match the current ones, the full call could
    // only refuse (which changes nothing here) or store the same values;
    // disabling is that too only when nothing is set.
    struct task_struct *tsk = current;
    void __user *ss_sp;
    size_t ss_size;
    int ss_flags;
    if (access_ok(uss, sizeof(*uss)) && !__get_user(ss_sp, &uss->ss_sp) && !__get_user(ss_flags, &uss->ss_flags) &&
        !__get_user(ss_size, &uss->ss_size) && (unsigned long)ss_sp == tsk->sas_ss_sp &&
        ss_size == tsk->sas_ss_size && (ss_flags != SS_DISABLE || (!ss_sp && !ss_size)))
        return 0;

    int err = do_sigaltstack(uss, nullptr, current_pt_regs()->sp);
    // The other refusals (running on the stack, a bad size) leave the
    // settings as they are; only an unreadable frame is an error.
    return err == -EFAULT ? err : 0;
}

int __save_altstack(stack_t __user *uss, unsigned long sp)
{
    struct task_struct *t = current;
    int err = __put_user((void __user *)t->sas_ss_sp, &uss->ss_sp);
    err |= __put_user(sas_ss_flags(sp), &uss->ss_flags);
    err |= __put_user(t->sas_ss_size, &uss->ss_size);
    return err ? -EFAULT : 0;
}

// ---------------------------------------------------------------- system calls

long sys_restart_syscall(void)
{
    struct restart_block *restart = &task_thread_info(current)->restart_block;
    return restart->fn(restart);
}

long sys_pause(void)
{
    while (!signal_pending(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
    return -ERESTARTNOHAND;
}

long sys_kill(int pid, int sig)
{
    struct siginfo info;
    user_record(&info, sig, SI_USER);
    return kill_something_info(sig, &info, pid);
}

long sys_tkill(int pid, int sig)
{
    if (pid <= 0)
        return -EINVAL;
    return do_tkill(0, pid, sig);
}

long sys_tgkill(int tgid, int pid, int sig)
{
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    return do_tkill(tgid, pid, sig);
}

long sys_rt_sigqueueinfo(int pid, int sig, siginfo_t __user *uinfo)
{
    struct siginfo info;
    if (copy_user_record(&info, uinfo))
        return -EFAULT;
    int err = may_queue_record(pid, &info);
    if (err)
        return err;
    info.si_signo = sig;
    return kill_proc_info(sig, &info, pid);
}

long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo_t __user *uinfo)
{
    struct siginfo info;
    if (copy_user_record(&info, uinfo))
        return -EFAULT;
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    int err = may_queue_record(pid, &info);
    if (err)
        return err;
    info.si_signo = sig;
    return do_send_specific(tgid, pid, sig, &info);
}

long sys_signal(int sig, __sighandler_t handler)
{
    struct k_sigaction new_sa, old_sa;
    new_sa.sa.sa_handler = handler;
    new_sa.sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    new_sa.sa.sa_restorer = nullptr;
    sigemptyset(&new_sa.sa.sa_mask);
    int ret = do_sigaction(sig, &new_sa, &old_sa);
    return ret ? ret : (long)(unsigned long)old_sa.sa.sa_handler;
}

long sys_sigaction(int sig, const struct old_sigaction __user *act, struct old_sigaction __user *oact)
{
    struct k_sigaction new_ka, old_ka;
    if (act) {
        old_sigset_t mask;
        if (!access_ok(act, sizeof(*act)) || __get_user(new_ka.sa.sa_handler, &act->sa_handler) ||
            __get_user(new_ka.sa.sa_restorer, &act->sa_restorer) ||
            __get_user(new_ka.sa.sa_flags, &act->sa_flags) || __get_user(mask, &act->sa_mask))
            return -EFAULT;
        siginitset(&new_ka.sa.sa_mask, mask);
    }
    int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (!ret && oact) {
        if (!access_ok(oact, sizeof(*oact)) || __put_user(old_ka.sa.sa_handler, &oact->sa_handler) ||
            __put_user(old_ka.sa.sa_restorer, &oact->sa_restorer) ||
            __put_user(old_ka.sa.sa_flags, &oact->sa_flags) ||
            __put_user(old_ka.sa.sa_mask.sig[0], &oact->sa_mask))
            return -EFAULT;
    }
    return ret;
}

long sys_rt_sigaction(int sig, const struct sigaction __user *act, struct sigaction __user *oact,
                      size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    struct k_sigaction new_sa, old_sa;
    if (act && copy_from_user(&new_sa.sa, act, sizeof(new_sa.sa)))
        return -EFAULT;
    int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
    if (!ret && oact && copy_to_user(oact, &old_sa.sa, sizeof(old_sa.sa)))
        return -EFAULT;
    return ret;
}

long sys_sgetmask(void) { return (long)current->blocked.sig[0]; }

long sys_ssetmask(int newmask)
{
    long old = (long)current->blocked.sig[0];
    // The old mask covers the standard signals only: the real-time ones
    // come out unblocked.
    sigset_t newset;
    siginitset(&newset, (unsigned int)newmask);
    set_current_blocked(&newset);
    return old;
}

long sys_sigprocmask(int how, old_sigset_t __user *nset, old_sigset_t __user *oset)
{
    old_sigset_t old_set = current->blocked.sig[0];
    if (nset) {
        old_sigset_t new_set;
        if (get_user(new_set, nset))
            return -EFAULT;
        sigset_t new_blocked = current->blocked;
        switch (how) {
        case SIG_BLOCK:
            sigaddsetmask(&new_blocked, new_set);
            break;
        case SIG_UNBLOCK:
            sigdelsetmask(&new_blocked, new_set);
            break;
        case SIG_SETMASK:
            new_blocked.sig[0] = new_set;
            break;
        default:
            return -EINVAL;
        }
        set_current_blocked(&new_blocked);
    }
    if (oset && put_user(old_set, oset))
        return -EFAULT;
    return 0;
}

long sys_rt_sigprocmask(int how, sigset_t __user *nset, sigset_t __user *oset, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t old_set = current->blocked;
    if (nset) {
        sigset_t new_set;
        if (copy_from_user(&new_set, nset, sizeof(new_set)))
            return -EFAULT;
        sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
        int error = sigprocmask(how, &new_set, nullptr);
        if (error)
            return error;
    }
    if (oset && copy_to_user(oset, &old_set, sizeof(old_set)))
        return -EFAULT;
    return 0;
}

long sys_sigpending(old_sigset_t __user *set) { return do_sigpending(set, sizeof(*set)); }

long sys_rt_sigpending(sigset_t __user *set, size_t sigsetsize) { return do_sigpending(set, sigsetsize); }

long sys_sigsuspend(int, int, old_sigset_t mask)
{
    sigset_t blocked;
    siginitset(&blocked, mask);
    return sigsuspend(&blocked);
}

long sys_rt_sigsuspend(sigset_t __user *unewset, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t newset;
    if (copy_from_user(&newset, unewset, sizeof(newset)))
        return -EFAULT;
    return sigsuspend(&newset);
}

long sys_rt_sigtimedwait(const sigset_t __user *uthese, siginfo_t __user *uinfo, const struct timespec __user *uts,
                         size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t these;
    if (copy_from_user(&these, uthese, sizeof(these)))
        return -EFAULT;
    struct timespec ts;
    if (uts && copy_from_user(&ts, uts, sizeof(ts)))
        return -EFAULT;

    struct siginfo info;
    int ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
    if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
        ret = -EFAULT;
    return ret;
}

long sys_sigaltstack(const stack_t __user *uss, stack_t __user *uoss)
{
    return do_sigaltstack(uss, uoss, current_pt_regs()->sp);
}

} // extern "C"
