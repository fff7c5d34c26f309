// Signals: the pending queues of tasks and thread groups, the send side
// (ignore test, stop/continue side effects, choice of the receiving thread,
// the group kill of an uncaught fatal signal), the entry points that lock a
// target's handlers and check the sender's permission, taking a signal off
// the queues, the blocked mask, the exit of a thread that holds shared
// signals, and the death, stop and continue reports to parents.
//
// Every routine that touches a pending set, a mask, an action or the
// job-control state holds the sighand's `siglock` with interrupts disabled.
// The task-list lock is always taken before `siglock`, never inside it.
// Queue entries come from atomic allocations: nothing here sleeps while
// holding `siglock`.
#include <tovix/auditsc.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cn_proc.h>
#include <tovix/coredump.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/oflux.h>
#include <tovix/percpu.h>
#include <tovix/pid.h>
#include <tovix/posix-timers.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/rcupdate.h>
#include <tovix/rwlock.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/security.h>
#include <tovix/freezer.h>
#include <tovix/task_work.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <tovix/ptrace.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/stacktrace.h>

extern "C" {
void kick_process(struct task_struct *p); // the scheduler's
}

int print_fatal_signals;
struct kmem_cache *sighand_cachep;
struct kmem_cache *signal_cachep;

namespace {

struct kmem_cache *sigqueue_cachep;

// One free entry kept on each CPU: a signal taken is mostly followed by the
// next one sent, and the slab round trip costs more than the entry.  The
// slot changes hands with one xchg on this CPU's copy, which an interrupt
// cannot split and which needs neither a lock nor preemption held off.
DEFINE_PER_CPU(struct sigqueue *, sigqueue_spare);

struct sigqueue *this_cpu_swap_spare(struct sigqueue *q)
{
    __asm__ __volatile__("xchgl %0, %%fs:%1" : "+r"(q), "+m"(sigqueue_spare) : : "memory");
    return q;
}

struct sigqueue *sigqueue_get(gfp_t flags)
{
    struct sigqueue *q = this_cpu_swap_spare(nullptr);
    if (likely(q))
        return q;
    return static_cast<struct sigqueue *>(kmem_cache_alloc(sigqueue_cachep, flags));
}

void sigqueue_put(struct sigqueue *q)
{
    q = this_cpu_swap_spare(q);
    if (unlikely(q))
        kmem_cache_free(sigqueue_cachep, q);
}

int task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_PID, ns);
}

// The uid rule of kill (the sender's subjective credentials against the
// target's objective ones), or the kill capability in the target's user
// namespace.
bool kill_ok_by_cred(struct task_struct *t)
{
    const struct cred *cred = current_cred();
    const struct cred *tcred = __task_cred(t);
    if (uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) ||
        uid_eq(cred->uid, tcred->suid) || uid_eq(cred->uid, tcred->uid))
        return true;
    return ns_capable(tcred->user_ns, CAP_KILL);
}

// The real uid of `sender` as `viewer`'s user namespace shows it.
uid_t task_uid_seen_by(struct task_struct *sender, struct task_struct *viewer)
{
    rcu_read_lock();
    uid_t uid = from_kuid_munged(__task_cred(viewer)->user_ns, __task_cred(sender)->uid);
    rcu_read_unlock();
    return uid;
}

// Charges one pending entry to the real user of t (under RCU): returns the
// user with a reference taken and its new count in *count.
struct user_struct *sigqueue_charge_user(struct task_struct *t, int *count)
{
    struct user_struct *user = get_uid(__task_cred(t)->user);
    *count = atomic_add_return(1, &user->sigpending);
    return user;
}

void sigqueue_uncharge_user(struct user_struct *user)
{
    atomic_dec(&user->sigpending);
    free_uid(user);
}

// ---------------------------------------------------------------- entries

struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t flags, bool override)
{
    int count = 0;
    struct sigqueue *q = nullptr;

    rcu_read_lock();
    struct user_struct *user = sigqueue_charge_user(t, &count);
    rcu_read_unlock();

    if (override || (unsigned long)count <= task_rlimit(t, RLIMIT_SIGPENDING)) {
        q = sigqueue_get(flags);
    } else if (print_fatal_signals) {
        static DEFINE_RATELIMIT_STATE(drop_rs, 5 * HZ, 10);
        if (__ratelimit(&drop_rs))
            printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
                   current->pid, sig);
    }

    if (!q) {
        if (user)
            sigqueue_uncharge_user(user);
        return nullptr;
    }
    INIT_LIST_HEAD(&q->list);
    q->flags = 0;
    q->user = user;
    return q;
}

void __sigqueue_free(struct sigqueue *q)
{
    if (q->flags & SQ_PREALLOC)
        return;
    if (q->user)
        sigqueue_uncharge_user(q->user);
    sigqueue_put(q);
}

// The part of a record the kernel's own classes use, as eight word moves:
// the compiler's inline copy checks alignment first and costs as much as
// the call.
static_assert(SIGINFO_KERNEL_BYTES == 8 * sizeof(u32));
static __always_inline void copy_kernel_record(struct siginfo *to, const struct siginfo *from)
{
    u32 *d = reinterpret_cast<u32 *>(to);
    const u32 *s = reinterpret_cast<const u32 *>(from);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        d[i] = s[i];
}

static __always_inline void clear_kernel_record(struct siginfo *info)
{
    u32 *d = reinterpret_cast<u32 *>(info);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        d[i] = 0;
}

// A kernel-made record (positive code) carries only the three ints and the
// largest fixed member; a user's record is kept whole.
void copy_siginfo(struct siginfo *to, const struct siginfo *from)
{
    if (from->si_code < 0)
        memcpy(to, from, sizeof(*to));
    else
        copy_kernel_record(to, from);
}

// ---------------------------------------------------------------- queues

// Removes the signals of mask from every thread's queue and the shared one.
void flush_group_mask(struct task_struct *p, const sigset_t *mask)
{
    struct signal_struct *sig = p->signal;
    flush_sigqueue_mask(mask, &sig->shared_pending);
    struct task_struct *t;
    for_each_thread(sig, t)
        flush_sigqueue_mask(mask, &t->pending);
}

bool sig_handler_ignored(__sighandler_t handler, int sig)
{
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

__sighandler_t sig_handler(struct task_struct *t, int sig) { return t->sighand->action[sig - 1].sa.sa_handler; }

bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
    __sighandler_t handler = sig_handler(t, sig);
    if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !force)
        return true;
    return sig_handler_ignored(handler, sig);
}

bool sig_ignored(struct task_struct *t, int sig, bool force)
{
    // A blocked signal stays: the handler may change before it is unblocked.
    if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
        return false;
    if (!sig_task_ignored(t, sig, force))
        return false;
    // A tracer sees even the ignored signals.
    return !t->ptrace;
}

void wake_stopped_thread(struct task_struct *t)
{
    if (likely(!(t->ptrace & PTF_SEIZED)))
        wake_up_state(t, __TASK_STOPPED);
    else // its tracer hears of the continue through a trap
        ptrace_trap_notify(t);
}

// The ignore test and the side effects of stop and continue signals.
// Returns whether the signal is to be queued.
bool prepare_signal(int sig, struct task_struct *p, bool force)
{
    struct signal_struct *signal = p->signal;
    struct task_struct *t;
    sigset_t flush;

    if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
        if (signal->flags & SIGNAL_GROUP_COREDUMP)
            return sig == SIGKILL;
        // A dying group: only the ignore test below.
    } else if (sig_kernel_stop(sig)) {
        siginitset(&flush, sigmask(SIGCONT));
        flush_group_mask(p, &flush);
    } else if (sig == SIGCONT) {
        siginitset(&flush, SIG_KERNEL_STOP_MASK);
        flush_sigqueue_mask(&flush, &signal->shared_pending);
        for_each_thread(signal, t) {
            flush_sigqueue_mask(&flush, &t->pending);
            task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
            wake_stopped_thread(t);
        }
        // The parent hears of it from the first thread that takes a signal.
        unsigned int why = 0;
        if (signal->flags & SIGNAL_STOP_STOPPED)
            why = SIGNAL_CLD_CONTINUED;
        else if (signal->group_stop_count)
            why = SIGNAL_CLD_STOPPED;
        if (why) {
            signal->flags = why | SIGNAL_STOP_CONTINUED;
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
    return !sig_ignored(p, sig, force);
}

// Tells the co-kernel that a task it watches is being woken by a signal.
void notify_watched(struct task_struct *t)
{
    if (task_thread_info(t)->oflux_flags & (1u << TIP_NOTIFY))
        __oflux_notify_kevent(1, t);
}

bool wants_signal(int sig, struct task_struct *p)
{
    if (sigismember(&p->blocked, sig))
        return false;
    if (p->flags & PF_EXITING)
        return false;
    if (sig == SIGKILL)
        return true;
    if (p->state & (__TASK_STOPPED | __TASK_TRACED)) {
        if (!signal_pending(p))
            notify_watched(p);
        return false;
    }
    return task_curr(p) || !signal_pending(p);
}

void kill_thread(struct task_struct *t)
{
    task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
    sigaddset(&t->pending.signal, SIGKILL);
    signal_wake_up(t, true);
}

void complete_signal(int sig, struct task_struct *p, int group)
{
    struct signal_struct *signal = p->signal;
    struct task_struct *t;

    if (wants_signal(sig, p)) {
        t = p;
    } else if (!group || thread_group_empty(p)) {
        return; // stays pending until a thread unblocks or takes it
    } else {
        // Resume where the last search stopped, to spread signals over threads.
        struct task_struct *start = signal->curr_target ? signal->curr_target : p;
        t = start;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == start)
                return;
        }
        signal->curr_target = t;
    }

    if (sig_fatal_default(sig) && !(signal->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) &&
        !sigismember(&t->real_blocked, sig) && sig_handler(p, sig) == SIG_DFL &&
        (sig == SIGKILL || !t->ptrace) && !sig_kernel_coredump(sig)) {
        // The whole group dies now: every thread gets SIGKILL.
        signal->flags = SIGNAL_GROUP_EXIT;
        signal->group_exit_code = sig;
        signal->group_stop_count = 0;
        kill_thread(p);
        for_each_thread(signal, t)
            if (t != p)
                kill_thread(t);
        return;
    }
    signal_wake_up(t, sig == SIGKILL);
}

// The sender has no pid in the target's namespace: it signals from outside.
bool from_ancestor_ns(struct siginfo *info, struct task_struct *t)
{
    // A task always has a pid in its own namespace.
    if (t == current || !si_fromuser(info))
        return false;
    return task_pid_nr_ns(current, task_active_pid_ns(t)) == 0;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- queueing

int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group, int from_ancestor)
{
    assert_spin_locked(&t->sighand->siglock);

    if (!prepare_signal(sig, t, from_ancestor || info == SIGINFO_FORCED))
        return 0;

    struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
    if (sig < SIGRTMIN && sigismember(&pending->signal, sig))
        return 0;

    if (info != SIGINFO_FORCED) {
        bool override = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
        struct sigqueue *q = __sigqueue_alloc(sig, t, GFP_ATOMIC_CTX, override);
        if (q) {
            list_add_tail(&q->list, &pending->list);
            if (info == SIGINFO_NONE) {
                clear_kernel_record(&q->info);
                q->info.si_signo = sig;
                q->info.si_code = SI_USER;
                q->info.si_pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
                q->info.si_uid = task_uid_seen_by(current, current);
            } else if (info == SIGINFO_KERNEL) {
                clear_kernel_record(&q->info);
                q->info.si_signo = sig;
                q->info.si_code = SICODE_KERNEL;
            } else {
                // Writes every byte that will ever be read back.
                copy_siginfo(&q->info, info);
                if (from_ancestor)
                    q->info.si_pid = 0;
            }
            // Remapping the uid into the target's user namespace waits for
            // user namespaces other than the initial one.
        } else if (!is_si_special(info)) {
            if (sig >= SIGRTMIN && info->si_code != SI_USER)
                return -EAGAIN; // a queued real-time signal needs its record
            // Otherwise the signal still goes through, without its record.
        }
    }

    if (waitqueue_active(&t->sighand->signalfd_wqh))
        __wake_up(&t->sighand->signalfd_wqh, TASK_NORMAL, 1, nullptr);
    sigaddset(&pending->signal, sig);
    complete_signal(sig, t, group);
    return 0;
}

int send_signal(int sig, struct siginfo *info, struct task_struct *t, int group)
{
    return __send_signal(sig, info, t, group, from_ancestor_ns(info, t));
}

int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    return send_signal(sig, info, p, 1);
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
    set_tsk_thread_flag(t, TIF_SIGPENDING);
    notify_watched(t);
    // A running sender signalling itself takes the signal on its own way
    // out: the wake-up would find it running and the kick on its own CPU.
    // Only the task itself leaves TASK_RUNNING, so the test cannot race.
    if (t == current && READ_ONCE(t->state) == TASK_RUNNING)
        return;
    if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
        kick_process(t);
}

// Whether t has a job-control task or an unblocked signal waiting.  Which
// signal comes first does not matter here, only whether any unblocked one
// waits in either queue: one OR of the masked words.
static __always_inline bool has_signal_ready(struct task_struct *t)
{
    static_assert(_NSIG_WORDS == 2);
    const sigset_t *own = &t->pending.signal, *shared = &t->signal->shared_pending.signal;
    unsigned int ready = ((own->sig[0] | shared->sig[0]) & ~t->blocked.sig[0]) |
                         ((own->sig[1] | shared->sig[1]) & ~t->blocked.sig[1]);
    return (t->jobctl & JOBCTL_PENDING_MASK) || ready;
}

int recalc_sigpending_tsk(struct task_struct *t)
{
    if (has_signal_ready(t)) {
        set_tsk_thread_flag(t, TIF_SIGPENDING);
        return 1;
    }
    // Never cleared here: the task may be in the middle of taking a signal.
    return 0;
}

void recalc_sigpending(void)
{
    // A task asked to freeze keeps the flag: it is how the request takes
    // it to signal delivery, where it freezes.
    struct task_struct *t = current;
    if (has_signal_ready(t))
        set_tsk_thread_flag(t, TIF_SIGPENDING);
    else if (!freezing(t))
        clear_tsk_thread_flag(t, TIF_SIGPENDING);
}

void recalc_sigpending_and_wake(struct task_struct *t)
{
    if (recalc_sigpending_tsk(t))
        signal_wake_up(t, false);
}

// ---------------------------------------------------------------- timers' entries

struct sigqueue *sigqueue_alloc(void)
{
    struct sigqueue *q = __sigqueue_alloc(-1, current, GFP_KERNEL_CTX, false);
    if (q)
        q->flags |= SQ_PREALLOC;
    return q;
}

void sigqueue_free(struct sigqueue *q)
{
    BUG_ON(!(q->flags & SQ_PREALLOC));
    spinlock_t *lock = &current->sighand->siglock;
    unsigned long flags;
    spin_lock_irqsave(lock, flags);
    q->flags &= ~SQ_PREALLOC;
    // Still queued: freed when taken or flushed.
    bool queued = !list_empty(&q->list);
    spin_unlock_irqrestore(lock, flags);
    if (!queued)
        __sigqueue_free(q);
}

int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group)
{
    int sig = q->info.si_signo;
    unsigned long flags;
    BUG_ON(!(q->flags & SQ_PREALLOC));
    if (!lock_task_sighand(t, &flags))
        return -1;
    int ret = 1;
    if (prepare_signal(sig, t, false)) {
        ret = 0;
        if (unlikely(!list_empty(&q->list))) {
            // The last expiry is still queued: count an overrun instead.
            BUG_ON(q->info.si_code != SICODE_TIMER);
            q->info.si_overrun++;
        } else {
            q->info.si_overrun = 0;
            if (waitqueue_active(&t->sighand->signalfd_wqh))
                __wake_up(&t->sighand->signalfd_wqh, TASK_NORMAL, 1, nullptr);
            struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
            list_add_tail(&q->list, &pending->list);
            sigaddset(&pending->signal, sig);
            complete_signal(sig, t, group);
        }
    }
    unlock_task_sighand(t, &flags);
    return ret;
}

// ---------------------------------------------------------------- maintenance

void flush_sigqueue(struct sigpending *queue)
{
    sigemptyset(&queue->signal);
    while (!list_empty(&queue->list)) {
        struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
        list_del_init(&q->list);
        __sigqueue_free(q);
    }
}

void __flush_signals(struct task_struct *t)
{
    clear_tsk_thread_flag(t, TIF_SIGPENDING);
    flush_sigqueue(&t->pending);
    flush_sigqueue(&t->signal->shared_pending);
}

void flush_signals(struct task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    __flush_signals(t);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

int flush_sigqueue_mask(const sigset_t *mask, struct sigpending *s)
{
    sigset_t m;
    sigandsets(&m, mask, &s->signal);
    if (sigisemptyset(&m))
        return 0;
    sigandnsets(&s->signal, &s->signal, mask);
    struct sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &s->list, list) {
        if (sigismember(mask, q->info.si_signo)) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
    return 1;
}

void __flush_itimer_signals(struct sigpending *pending)
{
    sigset_t retain, sigs;
    sigemptyset(&retain);
    sigemptyset(&sigs);
    struct sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &pending->list, list) {
        int sig = q->info.si_signo;
        if (likely(q->info.si_code != SICODE_TIMER)) {
            sigaddset(&retain, sig);
        } else {
            sigaddset(&sigs, sig);
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
    // A signal with another entry left stays pending.
    sigandnsets(&sigs, &sigs, &retain);
    sigandnsets(&pending->signal, &pending->signal, &sigs);
}

void flush_itimer_signals(void)
{
    struct task_struct *tsk = current;
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    __flush_itimer_signals(&tsk->pending);
    __flush_itimer_signals(&tsk->signal->shared_pending);
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
    struct k_sigaction *ka = &t->sighand->action[0];
    for (int i = _NSIG; i != 0; i--, ka++) {
        if (force_default || ka->sa.sa_handler != SIG_IGN)
            ka->sa.sa_handler = SIG_DFL;
        ka->sa.sa_flags = 0;
        ka->sa.sa_restorer = nullptr;
        sigemptyset(&ka->sa.sa_mask);
    }
}

void ignore_signals(struct task_struct *t)
{
    for (int i = 0; i < _NSIG; i++)
        t->sighand->action[i].sa.sa_handler = SIG_IGN;
    flush_signals(t);
}

void kernel_sigaction(int sig, __sighandler_t action)
{
    struct task_struct *t = current;
    spin_lock_irq(&t->sighand->siglock);
    t->sighand->action[sig - 1].sa.sa_handler = action;
    if (action == SIG_IGN) {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, sig);
        flush_sigqueue_mask(&mask, &t->signal->shared_pending);
        flush_sigqueue_mask(&mask, &t->pending);
        recalc_sigpending();
    }
    spin_unlock_irq(&t->sighand->siglock);
}

int unhandled_signal(struct task_struct *tsk, int sig)
{
    __sighandler_t handler = tsk->sighand->action[sig - 1].sa.sa_handler;
    if (tsk->pid == 1)
        return 1;
    if (handler != SIG_IGN && handler != SIG_DFL)
        return 0;
    // A tracer may still make something of it.
    return !tsk->ptrace;
}

void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask)
{
    unsigned long flags;
    spin_lock_irqsave(&current->sighand->siglock, flags);
    current->notifier_mask = mask;
    current->notifier_data = priv;
    current->notifier = notifier;
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

void unblock_all_signals(void)
{
    unsigned long flags;
    spin_lock_irqsave(&current->sighand->siglock, flags);
    current->notifier = nullptr;
    current->notifier_data = nullptr;
    recalc_sigpending();
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

// ---------------------------------------------------------------- taking a signal

static int __dequeue_signal(struct sigpending *pending, const sigset_t *mask, struct siginfo *info)
{
    int sig = next_signal_in(&pending->signal, mask);
    if (!sig)
        return 0;

    if (current->notifier && sigismember(current->notifier_mask, sig)) {
        if (!current->notifier(current->notifier_data)) {
            clear_tsk_thread_flag(current, TIF_SIGPENDING);
            return 0;
        }
    }

    struct sigqueue *first = nullptr, *q;
    bool more = false;
    list_for_each_entry(q, &pending->list, list) {
        if (q->info.si_signo == sig) {
            if (first) {
                more = true;
                break;
            }
            first = q;
        }
    }
    if (!more)
        sigdelset(&pending->signal, sig);
    if (first) {
        list_del_init(&first->list);
        copy_siginfo(info, &first->info);
        __sigqueue_free(first);
    } else {
        // Queued without its record (limit or memory): what is known.
        memset(info, 0, sizeof(*info));
        info->si_signo = sig;
        info->si_code = SI_USER;
    }
    return sig;
}

int dequeue_signal(struct task_struct *tsk, const sigset_t *mask, struct siginfo *info)
{
    int signr = __dequeue_signal(&tsk->pending, mask, info);
    if (!signr) {
        signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
        // A periodic ITIMER_REAL runs again only once its signal is taken:
        // the missed periods are skipped, not queued.
        struct hrtimer *tmr = &tsk->signal->real_timer;
        if (signr == SIGALRM && !hrtimer_is_queued(tmr) && tsk->signal->it_real_incr) {
            hrtimer_forward(tmr, tmr->base->get_time(), tsk->signal->it_real_incr);
            hrtimer_start_expires(tmr, HRTIMER_MODE_ABS);
        }
    }
    recalc_sigpending();
    if (!signr)
        return 0;
    if (sig_kernel_stop(signr))
        current->jobctl |= JOBCTL_STOP_DEQUEUED;
    // A periodic POSIX timer re-arms now.  Its lock ranks above siglock.
    if ((info->si_code & ~0xffff) == SICLASS_TIMER && info->si_code >= 0 && info->si_sys_private) {
        spin_unlock(&tsk->sighand->siglock);
        do_schedule_next_timer(info);
        spin_lock(&tsk->sighand->siglock);
    }
    return signr;
}

// ---------------------------------------------------------------- sending

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
    struct sighand_struct *sighand;
    for (;;) {
        local_irq_save(*flags);
        rcu_read_lock();
        sighand = READ_ONCE(tsk->sighand);
        if (unlikely(sighand == nullptr)) {
            rcu_read_unlock();
            local_irq_restore(*flags);
            break;
        }
        spin_lock(&sighand->siglock);
        if (likely(sighand == tsk->sighand)) {
            rcu_read_unlock();
            break;
        }
        // Exec or exit replaced it while we waited: try the new one.
        spin_unlock(&sighand->siglock);
        rcu_read_unlock();
        local_irq_restore(*flags);
    }
    return sighand;
}

int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group)
{
    unsigned long flags;
    int ret = -ESRCH;
    if (lock_task_sighand(p, &flags)) {
        ret = send_signal(sig, info, p, group);
        unlock_task_sighand(p, &flags);
    }
    return ret;
}

int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    if (!valid_signal(sig))
        return -EINVAL;
    return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
    return send_sig_info(sig, priv ? SIGINFO_KERNEL : SIGINFO_NONE, p);
}

int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t)
{
    if (!valid_signal(sig))
        return -EINVAL;
    if (!si_fromuser(info))
        return 0;
    int error = audit_signal_info(sig, t);
    if (error)
        return error;
    if (!(current->signal == t->signal) && !kill_ok_by_cred(t)) {
        if (sig != SIGCONT)
            return -EPERM;
        struct pid *sid = task_session(t);
        if (sid && sid != task_session(current))
            return -EPERM;
    }
    return security_task_kill(t, info, sig, 0);
}

int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    rcu_read_lock();
    int ret = check_kill_permission(sig, info, p);
    rcu_read_unlock();
    if (!ret && sig)
        ret = do_send_sig_info(sig, info, p, true);
    return ret;
}

// Every member of the group gets the signal; one success is success.
// Caller holds tasklist_lock (reader) so the group cannot change.
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
    if (!pgrp)
        return -ESRCH;
    bool success = false;
    int retval = -ESRCH;
    struct task_struct *p;
    hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
        int err = group_send_sig_info(sig, info, p);
        success |= !err;
        retval = err;
    }
    return success ? 0 : retval;
}

int kill_pgrp(struct pid *pid, int sig, int priv)
{
    read_lock(&tasklist_lock);
    int ret = __kill_pgrp_info(sig, priv ? SIGINFO_KERNEL : SIGINFO_NONE, pid);
    read_unlock(&tasklist_lock);
    return ret;
}

int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
    int error = -ESRCH;
    rcu_read_lock();
    for (;;) {
        struct task_struct *p = pid_task(pid, PIDTYPE_PID);
        if (p)
            error = group_send_sig_info(sig, info, p);
        // The task may have been replaced by an exec of another thread.
        if (!p || error != -ESRCH)
            break;
    }
    rcu_read_unlock();
    return error;
}

int kill_pid(struct pid *pid, int sig, int priv)
{
    return kill_pid_info(sig, priv ? SIGINFO_KERNEL : SIGINFO_NONE, pid);
}

int force_sig_info(int sig, struct siginfo *info, struct task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    struct k_sigaction *action = &t->sighand->action[sig - 1];
    bool ignored = action->sa.sa_handler == SIG_IGN;
    bool blocked = sigismember(&t->blocked, sig);
    if (blocked || ignored) {
        action->sa.sa_handler = SIG_DFL;
        if (blocked) {
            sigdelset(&t->blocked, sig);
            recalc_sigpending_and_wake(t);
        }
    }
    if (action->sa.sa_handler == SIG_DFL)
        t->signal->flags &= ~SIGNAL_UNKILLABLE;
    int ret = send_signal(sig, info, t, 0);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    return ret;
}

void force_sig(int sig, struct task_struct *p) { force_sig_info(sig, SIGINFO_KERNEL, p); }

int force_sigsegv(int sig, struct task_struct *p)
{
    if (sig == SIGSEGV) {
        unsigned long flags;
        spin_lock_irqsave(&p->sighand->siglock, flags);
        p->sighand->action[sig - 1].sa.sa_handler = SIG_DFL;
        spin_unlock_irqrestore(&p->sighand->siglock, flags);
    }
    force_sig(SIGSEGV, p);
    return 0;
}

int zap_other_threads(struct task_struct *p)
{
    int count = 0;
    p->signal->group_stop_count = 0;
    for (struct task_struct *t = next_thread(p); t != p; t = next_thread(t)) {
        task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
        count++;
        if (t->exit_state)
            continue;
        sigaddset(&t->pending.signal, SIGKILL);
        signal_wake_up(t, true);
    }
    return count;
}

// ---------------------------------------------------------------- job control

bool task_set_jobctl_pending(struct task_struct *task, unsigned int mask)
{
    BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK | JOBCTL_TRAPPING));
    BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
    if (unlikely(sigismember(&task->pending.signal, SIGKILL) || (task->flags & PF_EXITING)))
        return false;
    if (mask & JOBCTL_STOP_SIGMASK)
        task->jobctl &= ~JOBCTL_STOP_SIGMASK;
    task->jobctl |= mask;
    return true;
}

void task_clear_jobctl_trapping(struct task_struct *task)
{
    if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
        task->jobctl &= ~JOBCTL_TRAPPING;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        wake_up_bit(&task->jobctl, JOBCTL_TRAPPING_BIT);
    }
}

void task_clear_jobctl_pending(struct task_struct *task, unsigned int mask)
{
    BUG_ON(mask & ~JOBCTL_PENDING_MASK);
    if (mask & JOBCTL_STOP_PENDING)
        mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
    task->jobctl &= ~mask;
    if (!(task->jobctl & JOBCTL_PENDING_MASK))
        task_clear_jobctl_trapping(task);
}

bool task_participate_group_stop(struct task_struct *task)
{
    struct signal_struct *sig = task->signal;
    bool consume = task->jobctl & JOBCTL_STOP_CONSUME;

    WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
    task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
    if (!consume)
        return false;
    if (!WARN_ON_ONCE(sig->group_stop_count == 0))
        sig->group_stop_count--;
    // The last one to stop reports it, once.
    if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
        sig->flags = SIGNAL_STOP_STOPPED;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- blocking and exit

void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
    sigset_t retarget;
    sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
    if (sigisemptyset(&retarget))
        return;
    for (struct task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t)) {
        if (t->flags & PF_EXITING)
            continue;
        if (!(~t->blocked.sig[0] & retarget.sig[0]) && !(~t->blocked.sig[1] & retarget.sig[1]))
            continue; // blocks all of them
        // What t does not block is now its to take.
        sigandsets(&retarget, &retarget, &t->blocked);
        if (!signal_pending(t))
            signal_wake_up(t, false);
        if (sigisemptyset(&retarget))
            break;
    }
}

void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
    if (signal_pending(tsk) && !thread_group_empty(tsk)) {
        sigset_t newblocked;
        sigandnsets(&newblocked, newset, &current->blocked);
        retarget_shared_pending(tsk, &newblocked);
    }
    tsk->blocked = *newset;
    recalc_sigpending();
}

void __set_current_blocked(const sigset_t *newset)
{
    struct task_struct *tsk = current;
    spin_lock_irq(&tsk->sighand->siglock);
    __set_task_blocked(tsk, newset);
    spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(sigset_t *newset)
{
    sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
    __set_current_blocked(newset);
}

void exit_signals(struct task_struct *tsk)
{
    bool group_stop = false;
    sigset_t unblocked;

    down_read(&tsk->signal->group_rwsem);
    if (thread_group_empty(tsk) || signal_group_exit(tsk->signal)) {
        tsk->flags |= PF_EXITING;
        up_read(&tsk->signal->group_rwsem);
        return;
    }

    spin_lock_irq(&tsk->sighand->siglock);
    tsk->flags |= PF_EXITING;
    up_read(&tsk->signal->group_rwsem);

    if (signal_pending(tsk)) {
        // What this thread would have taken goes to one that can.
        unblocked = tsk->blocked;
        signotset(&unblocked);
        retarget_shared_pending(tsk, &unblocked);
        if ((tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
            group_stop = true;
    }
    spin_unlock_irq(&tsk->sighand->siglock);

    if (group_stop) {
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
        read_unlock(&tasklist_lock);
    }
}

// ---------------------------------------------------------------- reports to parents

// The part of a report to a parent that names the child: who it is as the
// parent sees it and the CPU time the report carries.
static void child_report(struct siginfo *info, int sig, struct task_struct *tsk, struct task_struct *parent,
                         unsigned long utime, unsigned long stime)
{
    memset(info, 0, sizeof(*info));
    info->si_signo = sig;
    info->si_errno = 0;
    rcu_read_lock();
    info->si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
    info->si_uid = task_uid_seen_by(tsk, parent);
    rcu_read_unlock();
    info->si_utime = (long)jiffies_to_clock_t(utime);
    info->si_stime = (long)jiffies_to_clock_t(stime);
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
    BUG_ON(sig == -1);
    BUG_ON(tsk->state & (__TASK_STOPPED | __TASK_TRACED));
    BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

    struct task_struct *parent = tsk->parent;
    // A parent that exec'd since cannot expect the old exit signal.
    if (sig != SIGCHLD && tsk->parent_exec_id != parent->self_exec_id)
        sig = SIGCHLD;

    struct siginfo info;
    child_report(&info, sig, tsk, parent, tsk->utime + tsk->signal->utime, tsk->stime + tsk->signal->stime);

    info.si_status = tsk->exit_code & 0x7f;
    if (tsk->exit_code & 0x80)
        info.si_code = SICLASS_CHLD | CLD_DUMPED;
    else if (tsk->exit_code & 0x7f)
        info.si_code = SICLASS_CHLD | CLD_KILLED;
    else {
        info.si_code = SICLASS_CHLD | CLD_EXITED;
        info.si_status = tsk->exit_code >> 8;
    }

    bool autoreap = false;
    unsigned long flags;
    struct sighand_struct *psig = parent->sighand;
    spin_lock_irqsave(&psig->siglock, flags);
    if (!tsk->ptrace && sig == SIGCHLD &&
        (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN ||
         (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT))) {
        // Nobody waits for it: the child is reaped at once, and with
        // SIG_IGN no SIGCHLD is sent at all.
        autoreap = true;
        if (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN)
            sig = 0;
    }
    if (valid_signal(sig) && sig)
        __group_send_sig_info(sig, &info, parent);
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&psig->siglock, flags);
    return autoreap;
}

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
    struct task_struct *parent;
    if (for_ptracer) {
        parent = tsk->parent;
    } else {
        tsk = tsk->group_leader;
        parent = tsk->real_parent;
    }

    struct siginfo info;
    child_report(&info, SIGCHLD, tsk, parent, tsk->utime, tsk->stime);
    info.si_code = SICLASS_CHLD | why;
    switch (why) {
    case CLD_CONTINUED:
        info.si_status = SIGCONT;
        break;
    case CLD_STOPPED:
        info.si_status = tsk->signal->group_exit_code & 0x7f;
        break;
    case CLD_TRAPPED:
        info.si_status = tsk->exit_code & 0x7f;
        break;
    default:
        BUG();
    }

    unsigned long flags;
    struct sighand_struct *sighand = parent->sighand;
    spin_lock_irqsave(&sighand->siglock, flags);
    if (sighand->action[SIGCHLD - 1].sa.sa_handler != SIG_IGN &&
        !(sighand->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDSTOP))
        __group_send_sig_info(SIGCHLD, &info, parent);
    // Even without the signal, a waiter may be looking for the change.
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&sighand->siglock, flags);
}

// ---------------------------------------------------------------- traced stops

void ptrace_trap_notify(struct task_struct *t)
{
    WARN_ON_ONCE(!(t->ptrace & PTF_SEIZED));
    assert_spin_locked(&t->sighand->siglock);
    task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
    // A listening tracee sleeps traced and is woken out of that sleep.
    signal_wake_up_state(t, (t->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
}

// Stops the current task for its tracer with siglock held (and held again
// on return; it is dropped for the sleep).  A tracer that left meanwhile
// lets the task go on at once.
void ptrace_stop(int exit_code, int why, int clear_code, struct siginfo *info)
{
    struct task_struct *tsk = current;
    bool gstop_done = false;

    set_tsk_thread_flag(tsk, TIF_NOTIFY_RESUME);
    set_current_state(TASK_TRACED);
    tsk->last_siginfo = info;
    tsk->exit_code = exit_code;

    if (why == CLD_STOPPED && (tsk->jobctl & JOBCTL_STOP_PENDING))
        gstop_done = task_participate_group_stop(tsk);
    task_clear_jobctl_pending(tsk, JOBCTL_TRAP_STOP);
    if (info && info->si_code >> 8 == PTRACE_EVENT_STOP)
        task_clear_jobctl_pending(tsk, JOBCTL_TRAP_NOTIFY);
    // The tracer may wait for the trap to be taken.
    task_clear_jobctl_trapping(tsk);

    spin_unlock_irq(&tsk->sighand->siglock);
    read_lock(&tasklist_lock);
    // Core dumps do not exist, so a traced task can always stop.
    if (likely(tsk->ptrace)) {
        do_notify_parent_cldstop(tsk, true, why);
        if (gstop_done && !same_thread_group(tsk->real_parent, tsk->parent))
            do_notify_parent_cldstop(tsk, false, why);
        // No preemption between the unlock and the sleep: the tracer
        // would wake and wait for a task that is not yet off the CPU.
        preempt_disable();
        read_unlock(&tasklist_lock);
        preempt_enable_no_resched();
        freezable_schedule();
    } else {
        if (gstop_done)
            do_notify_parent_cldstop(tsk, false, why);
        __set_current_state(TASK_RUNNING);
        if (clear_code)
            tsk->exit_code = 0;
        read_unlock(&tasklist_lock);
    }

    spin_lock_irq(&tsk->sighand->siglock);
    tsk->last_siginfo = nullptr;
    tsk->jobctl &= ~JOBCTL_LISTENING;
    // A signal that came while stopped must not be missed; the flag is
    // never cleared here.
    recalc_sigpending_tsk(tsk);
}

} // extern "C"

namespace {

// A record describing the current task for its tracer's trap.
void ptrace_do_notify(int signr, int exit_code, int why)
{
    struct siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = signr;
    info.si_code = exit_code;
    info.si_pid = task_pid_vnr(current);
    info.si_uid = task_uid_seen_by(current, current);
    ptrace_stop(exit_code, why, 1, &info);
}

// Joins (or starts) the group stop.  Entered with siglock held; true when
// the task stopped (the lock was dropped), false when it did not stop
// (the lock is still held).
bool do_signal_stop(int signr)
{
    struct task_struct *tsk = current;
    struct signal_struct *sig = tsk->signal;

    if (!(tsk->jobctl & JOBCTL_STOP_PENDING)) {
        const unsigned int gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
        WARN_ON_ONCE(signr & ~JOBCTL_STOP_SIGMASK);
        // A SIGCONT or SIGKILL since the stop signal was taken cancels it.
        if (!(tsk->jobctl & JOBCTL_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
            return false;
        // A group already stopped keeps the signal it stopped for.
        if (!(sig->flags & SIGNAL_STOP_STOPPED))
            sig->group_exit_code = signr;
        sig->group_stop_count = 0;
        if (task_set_jobctl_pending(tsk, signr | gstop))
            sig->group_stop_count++;
        for (struct task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t)) {
            if (!(t->state & __TASK_STOPPED) && task_set_jobctl_pending(t, signr | gstop)) {
                sig->group_stop_count++;
                if (likely(!(t->ptrace & PTF_SEIZED)))
                    signal_wake_up(t, false);
                else
                    ptrace_trap_notify(t);
            }
        }
    }

    if (unlikely(tsk->ptrace)) {
        // The tracer sees the stop through the trap path of the main loop.
        task_set_jobctl_pending(tsk, JOBCTL_TRAP_STOP);
        return false;
    }

    bool notify = task_participate_group_stop(tsk);
    __set_current_state(TASK_STOPPED);
    spin_unlock_irq(&tsk->sighand->siglock);
    if (notify) {
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
        read_unlock(&tasklist_lock);
    }
    freezable_schedule();
    return true;
}

// A job-control trap of a traced task (siglock held).
void do_jobctl_trap(void)
{
    struct task_struct *tsk = current;
    struct signal_struct *signal = tsk->signal;
    int signr = (int)(tsk->jobctl & JOBCTL_STOP_SIGMASK);

    if (tsk->ptrace & PTF_SEIZED) {
        if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
            signr = SIGTRAP;
        WARN_ON_ONCE(!signr);
        ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED);
    } else {
        WARN_ON_ONCE(!signr);
        ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
        tsk->exit_code = 0;
    }
}

// Lets the tracer see, cancel or replace the signal taken (siglock held).
int ptrace_signal(int signr, struct siginfo *info)
{
    struct task_struct *tsk = current;
    tsk->jobctl |= JOBCTL_STOP_DEQUEUED;
    ptrace_stop(signr, CLD_TRAPPED, 0, info);

    signr = tsk->exit_code;
    if (signr == 0)
        return 0; // cancelled
    tsk->exit_code = 0;

    // Another signal than the one taken: it comes from the tracer.
    if (signr != info->si_signo) {
        info->si_signo = signr;
        info->si_errno = 0;
        info->si_code = SI_USER;
        rcu_read_lock();
        info->si_pid = task_pid_vnr(tsk->parent);
        info->si_uid = task_uid_seen_by(tsk->parent, tsk);
        rcu_read_unlock();
    }
    // A blocked one waits on this thread's queue.
    if (sigismember(&tsk->blocked, signr)) {
        send_signal(signr, info, tsk, 0);
        return 0;
    }
    return signr;
}

// What a fatal fault did, for whoever reads the log.
void print_fatal_signal(struct pt_regs *regs, int signr)
{
    printk(KERN_INFO "potentially unexpected fatal signal %d.\n", signr);
    if (regs) {
        printk(KERN_INFO "code at %08lx: ", regs->ip);
        for (unsigned long i = 0; i < 16; i++) {
            unsigned char insn;
            if (get_user(insn, (const unsigned char __user *)(regs->ip + i)))
                break;
            printk(KERN_CONT "%02x ", insn);
        }
        printk(KERN_CONT "\n");
        preempt_disable();
        show_regs(regs);
        preempt_enable();
    }
}

} // namespace

extern "C" {

void ptrace_notify(int exit_code)
{
    BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
    if (unlikely(current->task_works))
        task_work_run();
    spin_lock_irq(&current->sighand->siglock);
    ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
    spin_unlock_irq(&current->sighand->siglock);
}

// ---------------------------------------------------------------- delivery

int get_signal_to_deliver(struct siginfo *info, struct k_sigaction *return_ka, struct pt_regs *regs, void *)
{
    struct task_struct *tsk = current;
    struct sighand_struct *sighand = tsk->sighand;
    struct signal_struct *signal = tsk->signal;
    int signr;

    if (unlikely(tsk->task_works))
        task_work_run();
    try_to_freeze();

relock:
    spin_lock_irq(&sighand->siglock);
    // The first thread to run after a continue (or an interrupted stop)
    // tells the parent.
    if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
        int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
        signal->flags &= ~SIGNAL_CLD_MASK;
        spin_unlock_irq(&sighand->siglock);
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(tsk, false, why);
        struct task_struct *leader = tsk->group_leader;
        if (!same_thread_group(leader->real_parent, leader->parent))
            do_notify_parent_cldstop(leader, true, why);
        read_unlock(&tasklist_lock);
        goto relock;
    }

    for (;;) {
        if (unlikely(tsk->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0))
            goto relock;

        if (unlikely(tsk->jobctl & JOBCTL_TRAP_MASK)) {
            do_jobctl_trap();
            spin_unlock_irq(&sighand->siglock);
            goto relock;
        }

        signr = dequeue_signal(tsk, &tsk->blocked, info);
        if (!signr)
            break;

        if (unlikely(tsk->ptrace) && signr != SIGKILL) {
            signr = ptrace_signal(signr, info);
            if (!signr)
                continue;
        }

        struct k_sigaction *ka = &sighand->action[signr - 1];
        if (ka->sa.sa_handler == SIG_IGN)
            continue;
        if (ka->sa.sa_handler != SIG_DFL) {
            *return_ka = *ka;
            if (ka->sa.sa_flags & SA_RESETHAND)
                ka->sa.sa_handler = SIG_DFL;
            break;
        }

        // The default action.
        if (sig_kernel_ignore(signr))
            continue;
        // A pid namespace's init dies only of what cannot be refused.
        if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
            continue;
        if (sig_kernel_stop(signr)) {
            // An orphaned process group has nobody to continue it: only
            // SIGSTOP, which cannot come from the terminal, still stops it.
            if (signr != SIGSTOP) {
                spin_unlock_irq(&sighand->siglock);
                if (is_current_pgrp_orphaned())
                    goto relock;
                spin_lock_irq(&sighand->siglock);
            }
            if (likely(do_signal_stop(info->si_signo)))
                goto relock;
            continue;
        }

        // Fatal.
        spin_unlock_irq(&sighand->siglock);
        tsk->flags |= PF_SIGNALED;
        if (sig_kernel_coredump(signr)) {
            if (print_fatal_signals)
                print_fatal_signal(regs, info->si_signo);
            proc_coredump_connector(current);
            do_coredump(info);
        }
        do_group_exit(info->si_signo);
    }
    spin_unlock_irq(&sighand->siglock);
    return signr;
}

void signal_delivered(int sig, struct siginfo *, struct k_sigaction *ka, struct pt_regs *, int stepping)
{
    // The frame holds the mask to restore: the return path must not.
    clear_restore_sigmask();
    sigset_t blocked;
    sigorsets(&blocked, &current->blocked, &ka->sa.sa_mask);
    if (!(ka->sa.sa_flags & SA_NODEFER))
        sigaddset(&blocked, sig);
    set_current_blocked(&blocked);
    if (stepping)
        ptrace_notify(SIGTRAP);
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
    if (failed)
        force_sigsegv(ksig->sig, current);
    else
        signal_delivered(ksig->sig, &ksig->info, &ksig->ka, nullptr, stepping);
}

// ---------------------------------------------------------------- start-up

void signals_init(void)
{
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 0, SLAB_PANIC_ON_FAILURE, nullptr);
}

} // extern "C"
