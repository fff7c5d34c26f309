// Process tracing: the access check that decides whether the caller may
// look into another task (its /proc files, its memory, its descriptors) or
// become its tracer; the tracer-tracee link, attach and detach, the
// generic requests and the cleanup when a tracer exits.
#include <tovix/auditsc.h>
#include <tovix/binfmts.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/mm_types.h>
#include <tovix/ptrace.h>
#include <tovix/rcupdate.h>
#include <tovix/regset.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/pid.h>
#include <tovix/sched_signal.h>
#include <tovix/signal.h>
#include <tovix/siginfo_user.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>
#include <uapi/tovix/signal.h>
#include <uapi/tovix/uio.h>

namespace {

// The caller's tracing capability in the target's user namespace; the
// no-audit mode asks without leaving a trace of a refusal.
bool ptrace_has_cap(struct user_namespace *ns, unsigned int mode)
{
    if (mode & PTRACE_MODE_NOAUDIT)
        return has_ns_capability_noaudit(current, ns, CAP_SYS_PTRACE);
    return has_ns_capability(current, ns, CAP_SYS_PTRACE);
}

} // namespace

extern "C" {

int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    // A thread may always look at its own process: its files under /proc
    // must stay readable even after it made itself undumpable.
    if (same_thread_group(task, current))
        return 0;

    rcu_read_lock();
    const struct cred *cred = current_cred();
    const struct cred *tcred = __task_cred(task);
    bool allowed = (uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
                    uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
                    gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid)) ||
                   ptrace_has_cap(tcred->user_ns, mode);
    if (!allowed) {
        rcu_read_unlock();
        return -EPERM;
    }
    rcu_read_unlock();

    // The dumpable setting is read after the credentials: exec changes the
    // credentials first and the setting after them.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    int dumpable = 0;
    if (task->mm)
        dumpable = get_dumpable(task->mm);
    if (dumpable != SUID_DUMP_USER) {
        rcu_read_lock();
        bool cap = ptrace_has_cap(__task_cred(task)->user_ns, mode);
        rcu_read_unlock();
        if (!cap)
            return -EPERM;
    }
    return security_ptrace_access_check(task, mode);
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}

} // extern "C"

// ------------------------------------------------------------ the link

extern "C" {

void __ptrace_link(struct task_struct *child, struct task_struct *tracer)
{
    BUG_ON(!list_empty(&child->ptrace_entry));
    list_add(&child->ptrace_entry, &tracer->ptraced);
    child->parent = tracer;
}

void __ptrace_unlink(struct task_struct *child)
{
    BUG_ON(!child->ptrace);
    child->ptrace = 0;
    child->parent = child->real_parent;
    list_del_init(&child->ptrace_entry);

    spin_lock(&child->sighand->siglock);
    task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
    task_clear_jobctl_trapping(child);
    // A group stop the tracer kept the task out of takes it back.
    if (!(child->flags & PF_EXITING) &&
        (child->signal->flags & SIGNAL_STOP_STOPPED || child->signal->group_stop_count)) {
        child->jobctl |= JOBCTL_STOP_PENDING;
        if (!(child->jobctl & JOBCTL_STOP_SIGMASK))
            child->jobctl |= SIGSTOP;
    }
    if (child->jobctl & JOBCTL_STOP_PENDING || (child->state & __TASK_TRACED))
        signal_wake_up_state(child, __TASK_TRACED);
    spin_unlock(&child->sighand->siglock);
}

} // extern "C"

namespace {

// Whether the tracer's SIGCHLD disposition asks for its children to be
// reaped at once.
bool ignoring_children(struct sighand_struct *sigh)
{
    spin_lock(&sigh->siglock);
    bool ret = sigh->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
               (sigh->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT);
    spin_unlock(&sigh->siglock);
    return ret;
}

// Unlinks one tracee (task-list write lock held); true when it is dead and
// the caller must release it.
bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p)
{
    __ptrace_unlink(p);
    if (p->exit_state != EXIT_ZOMBIE)
        return false;
    bool dead = !thread_group_leader(p);
    if (!dead && thread_group_empty(p)) {
        if (!same_thread_group(p->real_parent, tracer))
            dead = do_notify_parent(p, p->exit_signal);
        else if (ignoring_children(tracer->sighand)) {
            __wake_up_parent(p, tracer);
            dead = true;
        }
    }
    if (dead)
        p->exit_state = EXIT_DEAD;
    return dead;
}

int ptrace_traceme(void)
{
    int ret = -EPERM;
    write_lock_irq(&tasklist_lock);
    if (!current->ptrace) {
        ret = security_ptrace_traceme(current->parent);
        // A parent already on its way out cannot trace: the call still
        // succeeds, as if it had and then left at once.
        if (!ret && !(current->real_parent->flags & PF_EXITING)) {
            current->ptrace = PTF_PTRACED;
            __ptrace_link(current, current->real_parent);
        }
    }
    write_unlock_irq(&tasklist_lock);
    return ret;
}

int trapping_wait(void *)
{
    schedule();
    return 0;
}

int ptrace_attach(struct task_struct *task, long request, unsigned long addr, unsigned long flags)
{
    bool seize = request == PTRACE_SEIZE;
    unsigned int word;
    if (seize) {
        if (addr != 0 || (flags & ~(unsigned long)PTRACE_O_MASK))
            return -EIO;
        word = PTF_PTRACED | PTF_SEIZED | (unsigned int)(flags << PTF_OPT_SHIFT);
    } else {
        word = PTF_PTRACED;
    }

    audit_ptrace(task);
    if (unlikely(task->flags & PF_KTHREAD) || same_thread_group(task, current))
        return -EPERM;

    // An exec computing the target's new credentials must not see a
    // tracer appear half-way.
    if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
        return -ERESTARTNOINTR;

    task_lock(task);
    int retval = __ptrace_may_access(task, PTRACE_MODE_ATTACH);
    task_unlock(task);
    if (retval)
        goto unlock_creds;

    write_lock_irq(&tasklist_lock);
    retval = -EPERM;
    if (unlikely(task->exit_state) || unlikely(task->ptrace))
        goto unlock_tasklist;
    {
        rcu_read_lock();
        if (has_ns_capability_noaudit(current, __task_cred(task)->user_ns, CAP_SYS_PTRACE))
            word |= PTF_PTRACE_CAP;
        rcu_read_unlock();
    }
    task->ptrace = word;
    __ptrace_link(task, current);
    if (!seize)
        send_sig_info(SIGSTOP, SIGINFO_FORCED, task);

    spin_lock(&task->sighand->siglock);
    // A stopped task moves to the traced stop; the tracer waits for that
    // below so that its first wait sees the task traced.
    if ((task->state & __TASK_STOPPED) && task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
        signal_wake_up_state(task, __TASK_STOPPED);
    spin_unlock(&task->sighand->siglock);
    retval = 0;
unlock_tasklist:
    write_unlock_irq(&tasklist_lock);
unlock_creds:
    mutex_unlock(&task->signal->cred_guard_mutex);
    if (!retval)
        out_of_line_wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, trapping_wait, TASK_UNINTERRUPTIBLE);
    return retval;
}

// The child must be traced by the caller and, unless the request works on
// a running tracee, sit in its traced stop: it is frozen there (SIGKILL no
// longer wakes it) for the request.
int ptrace_check_attach(struct task_struct *child, bool ignore_state)
{
    int ret = -ESRCH;
    read_lock(&tasklist_lock);
    if (child->ptrace && child->parent == current) {
        WARN_ON(child->state == __TASK_TRACED);
        if (ignore_state) {
            ret = 0;
        } else {
            spin_lock_irq(&child->sighand->siglock);
            if (!(child->jobctl & JOBCTL_LISTENING) && child->state == TASK_TRACED &&
                !fatal_signal_pending(child)) {
                child->state = __TASK_TRACED;
                ret = 0;
            }
            spin_unlock_irq(&child->sighand->siglock);
        }
    }
    read_unlock(&tasklist_lock);

    if (!ret && !ignore_state) {
        if (!wait_task_inactive(child, __TASK_TRACED)) {
            WARN_ON(child->state == __TASK_TRACED);
            ret = -ESRCH;
        }
    }
    return ret;
}

void ptrace_unfreeze_traced(struct task_struct *task)
{
    if (task->state != __TASK_TRACED)
        return;
    WARN_ON(!task->ptrace || task->parent != current);
    unsigned long flags;
    if (lock_task_sighand(task, &flags)) {
        if (task->state == __TASK_TRACED) {
            if (fatal_signal_pending(task))
                wake_up_state(task, __TASK_TRACED);
            else
                task->state = TASK_TRACED;
        }
        unlock_task_sighand(task, &flags);
    }
}

bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

int ptrace_resume(struct task_struct *child, long request, unsigned long data)
{
    if (!valid_signal(data))
        return -EIO;

    if (request == PTRACE_SYSCALL)
        set_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
    else
        clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
    if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
        set_tsk_thread_flag(child, TIF_SYSCALL_EMU);
    else
        clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);

    if (request == PTRACE_SINGLEBLOCK)
        user_enable_block_step(child);
    else if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
        user_enable_single_step(child);
    else
        user_disable_single_step(child);

    child->exit_code = (int)data;
    wake_up_state(child, __TASK_TRACED);
    return 0;
}

int ptrace_detach(struct task_struct *child, unsigned long data)
{
    if (!valid_signal(data))
        return -EIO;
    ptrace_disable(child);
    clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);

    bool dead = false;
    write_lock_irq(&tasklist_lock);
    if (child->ptrace) {
        child->exit_code = (int)data;
        dead = __ptrace_detach(current, child);
    }
    write_unlock_irq(&tasklist_lock);
    // The attach and detach reports of the process-events connector have
    // no listener in this system.
    if (unlikely(dead))
        release_task(child);
    return 0;
}

int ptrace_setoptions(struct task_struct *child, unsigned long data)
{
    if (data & ~(unsigned long)PTRACE_O_MASK)
        return -EINVAL;
    unsigned int flags = child->ptrace;
    flags &= ~((unsigned int)PTRACE_O_MASK << PTF_OPT_SHIFT);
    flags |= (unsigned int)(data << PTF_OPT_SHIFT);
    child->ptrace = flags;
    return 0;
}

int ptrace_getsiginfo(struct task_struct *child, siginfo_t *info)
{
    unsigned long flags;
    int error = -ESRCH;
    if (lock_task_sighand(child, &flags)) {
        error = -EINVAL;
        if (likely(child->last_siginfo)) {
            *info = *child->last_siginfo;
            error = 0;
        }
        unlock_task_sighand(child, &flags);
    }
    return error;
}

int ptrace_setsiginfo(struct task_struct *child, const siginfo_t *info)
{
    unsigned long flags;
    int error = -ESRCH;
    if (lock_task_sighand(child, &flags)) {
        error = -EINVAL;
        if (likely(child->last_siginfo)) {
            *child->last_siginfo = *info;
            error = 0;
        }
        unlock_task_sighand(child, &flags);
    }
    return error;
}

int ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data)
{
    struct ptrace_peeksiginfo_args arg;
    if (copy_from_user(&arg, reinterpret_cast<void __user *>(addr), sizeof(arg)))
        return -EFAULT;
    if (arg.flags & ~(unsigned int)PTRACE_PEEKSIGINFO_SHARED)
        return -EINVAL;
    if (arg.nr < 0)
        return -EINVAL;

    struct sigpending *pending = (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending
                                                                         : &child->pending;
    int i;
    int ret = 0;
    for (i = 0; i < arg.nr;) {
        siginfo_t info;
        int off = (int)(arg.off + (unsigned long long)i);
        bool found = false;
        spin_lock_irq(&child->sighand->siglock);
        struct sigqueue *q;
        list_for_each_entry(q, &pending->list, list) {
            if (!off--) {
                info = q->info;
                found = true;
                break;
            }
        }
        spin_unlock_irq(&child->sighand->siglock);
        if (!found)
            break;

        auto *uinfo = reinterpret_cast<siginfo_t __user *>(data);
        if (copy_siginfo_to_user(uinfo, &info) ||
            put_user(info.si_code, reinterpret_cast<int __user *>(&uinfo->si_code))) {
            ret = -EFAULT;
            break;
        }
        data += sizeof(siginfo_t);
        i++;
        if (signal_pending(current))
            break;
        cond_resched();
    }
    return i > 0 ? i : ret;
}

} // namespace

// ------------------------------------------------------------ requests

extern "C" {

int ptrace_readdata(struct task_struct *tsk, unsigned long src, char *dst, int len)
{
    int copied = 0;
    while (len > 0) {
        char buf[128];
        int want = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
        int retval = access_process_vm(tsk, src, buf, want, 0);
        if (!retval) {
            if (copied)
                break;
            return -EIO;
        }
        if (copy_to_user(reinterpret_cast<void __user *>(dst), buf, (unsigned long)retval))
            return -EFAULT;
        copied += retval;
        src += (unsigned long)retval;
        dst += retval;
        len -= retval;
    }
    return copied;
}

int ptrace_writedata(struct task_struct *tsk, char *src, unsigned long dst, int len)
{
    int copied = 0;
    while (len > 0) {
        char buf[128];
        int want = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
        if (copy_from_user(buf, reinterpret_cast<const void __user *>(src), (unsigned long)want))
            return -EFAULT;
        int retval = access_process_vm(tsk, dst, buf, want, 1);
        if (!retval) {
            if (copied)
                break;
            return -EIO;
        }
        copied += retval;
        src += retval;
        dst += (unsigned long)retval;
        len -= retval;
    }
    return copied;
}

bool ptrace_event_enabled(struct task_struct *task, int event)
{
    return task->ptrace & PTF_EVENT(event);
}

void ptrace_event(int event, unsigned long message)
{
    if (unlikely(ptrace_event_enabled(current, event))) {
        current->ptrace_message = message;
        ptrace_notify((event << 8) | SIGTRAP);
    } else if (event == PTRACE_EVENT_EXEC) {
        // A tracer of the old kind, without the exec option, still hears
        // of the new program through a plain SIGTRAP.
        if ((current->ptrace & (PTF_PTRACED | PTF_SEIZED)) == PTF_PTRACED)
            send_sig(SIGTRAP, current, 0);
    }
}

} // extern "C"

namespace {

// A register set by its core-note type, through the caller's iovec: the
// length is cut to the set and told back.
long ptrace_regset_request(struct task_struct *child, long request, unsigned long type, unsigned long data)
{
    struct iovec __user *uiov = reinterpret_cast<struct iovec __user *>(data);
    struct iovec kiov;
    if (!access_ok(uiov, sizeof(*uiov)) || __copy_from_user(&kiov, uiov, sizeof(kiov)))
        return -EFAULT;

    const struct user_regset_view *view = task_user_regset_view(child);
    unsigned int set = 0;
    while (set < view->n && view->regsets[set].core_note_type != type)
        set++;
    if (set == view->n || kiov.iov_len % view->regsets[set].size)
        return -EINVAL;
    unsigned long whole = (unsigned long)view->regsets[set].n * view->regsets[set].size;
    unsigned int len = (unsigned int)(kiov.iov_len < whole ? kiov.iov_len : whole);
    int ret = request == PTRACE_GETREGSET ? copy_regset_to_user(child, view, set, 0, len, kiov.iov_base)
                                          : copy_regset_from_user(child, view, set, 0, len, kiov.iov_base);
    if (!ret && put_user((__SIZE_TYPE__)len, &uiov->iov_len))
        ret = -EFAULT;
    return ret;
}

} // namespace

extern "C" {

long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
    bool seized = child->ptrace & PTF_SEIZED;
    siginfo_t siginfo;
    unsigned long flags;
    int ret = -EIO;

    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA: {
        unsigned long word;
        if (access_process_vm(child, addr, &word, sizeof(word), 0) != sizeof(word))
            return -EIO;
        return put_user(word, reinterpret_cast<unsigned long __user *>(data));
    }
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        if (access_process_vm(child, addr, &data, sizeof(data), 1) == sizeof(data))
            return 0;
        return -EIO;
    case PTRACE_OLDSETOPTIONS:
    case PTRACE_SETOPTIONS:
        return ptrace_setoptions(child, data);
    case PTRACE_GETEVENTMSG:
        return put_user(child->ptrace_message, reinterpret_cast<unsigned long __user *>(data));
    case PTRACE_PEEKSIGINFO:
        return ptrace_peek_siginfo(child, addr, data);
    case PTRACE_GETSIGINFO:
        ret = ptrace_getsiginfo(child, &siginfo);
        if (!ret)
            ret = copy_siginfo_to_user(reinterpret_cast<siginfo_t __user *>(data), &siginfo);
        return ret;
    case PTRACE_SETSIGINFO:
        if (copy_from_user(&siginfo, reinterpret_cast<const void __user *>(data), sizeof(siginfo)))
            return -EFAULT;
        return ptrace_setsiginfo(child, &siginfo);
    case PTRACE_GETSIGMASK:
        if (addr != sizeof(sigset_t))
            return -EINVAL;
        return copy_to_user(reinterpret_cast<void __user *>(data), &child->blocked, sizeof(sigset_t)) ? -EFAULT : 0;
    case PTRACE_SETSIGMASK: {
        if (addr != sizeof(sigset_t))
            return -EINVAL;
        sigset_t newset;
        if (copy_from_user(&newset, reinterpret_cast<const void __user *>(data), sizeof(newset)))
            return -EFAULT;
        sigdelset(&newset, SIGKILL);
        sigdelset(&newset, SIGSTOP);
        // The tracee is stopped: it recalculates what is pending for it
        // when it runs again.
        spin_lock_irq(&child->sighand->siglock);
        child->blocked = newset;
        spin_unlock_irq(&child->sighand->siglock);
        return 0;
    }
    case PTRACE_INTERRUPT:
        if (unlikely(!seized || !lock_task_sighand(child, &flags)))
            return -EIO;
        // Listening, it sleeps traced; otherwise any wake makes it trap.
        if (likely(task_set_jobctl_pending(child, JOBCTL_TRAP_STOP)))
            signal_wake_up_state(child, (child->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
        unlock_task_sighand(child, &flags);
        return 0;
    case PTRACE_LISTEN:
        if (unlikely(!seized || !lock_task_sighand(child, &flags)))
            return -EIO;
        ret = -EIO;
        if (likely(child->last_siginfo && (child->last_siginfo->si_code >> 8) == PTRACE_EVENT_STOP)) {
            child->jobctl |= JOBCTL_LISTENING;
            // A notification already due must not wait for the next one.
            if (child->jobctl & JOBCTL_TRAP_NOTIFY)
                signal_wake_up_state(child, __TASK_TRACED);
            ret = 0;
        }
        unlock_task_sighand(child, &flags);
        return ret;
    case PTRACE_DETACH:
        return ptrace_detach(child, data);
    case PTRACE_SINGLESTEP:
    case PTRACE_SINGLEBLOCK:
    case PTRACE_SYSEMU:
    case PTRACE_SYSEMU_SINGLESTEP:
    case PTRACE_SYSCALL:
    case PTRACE_CONT:
        return ptrace_resume(child, request, data);
    case PTRACE_KILL:
        if (child->exit_state)
            return 0;
        return ptrace_resume(child, request, SIGKILL);
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET:
        return ptrace_regset_request(child, request, addr, data);
    default:
        return -EIO;
    }
}

long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
    if (request == PTRACE_TRACEME)
        return ptrace_traceme();

    rcu_read_lock();
    struct task_struct *child = find_task_by_vpid((int)pid);
    if (child)
        get_task_struct(child);
    rcu_read_unlock();
    if (!child)
        return -ESRCH;

    long ret;
    if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
        ret = ptrace_attach(child, request, addr, data);
    } else {
        ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
        if (!ret) {
            ret = arch_ptrace(child, request, addr, data);
            if (ret || request != PTRACE_DETACH)
                ptrace_unfreeze_traced(child);
        }
    }
    put_task_struct(child);
    return ret;
}

void exit_ptrace(struct task_struct *tracer)
{
    LIST_HEAD(ptrace_dead);
    struct task_struct *p, *n;
    list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
        if (unlikely(p->ptrace & PTF_EXITKILL))
            send_sig_info(SIGKILL, SIGINFO_FORCED, p);
        if (__ptrace_detach(tracer, p))
            list_add(&p->ptrace_entry, &ptrace_dead);
    }
    write_unlock_irq(&tasklist_lock);
    BUG_ON(!list_empty(&tracer->ptraced));
    list_for_each_entry_safe(p, n, &ptrace_dead, ptrace_entry) {
        list_del_init(&p->ptrace_entry);
        release_task(p);
    }
    write_lock_irq(&tasklist_lock);
}

} // extern "C"
