// The send side of signals on thread groups built by hand: records of
// tasks that never run (state running, off every CPU), linked into a
// signal_struct and sharing a sighand, so every queue, flag and wake-up
// decision can be read back.  Waking such a task finds nothing to wake.
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/ktest.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

struct group {
    signal_struct sig;
    sighand_struct hand;
    task_struct *t[3];
    thread_info *ti[3];
    int n;
};

group *group_make(int n)
{
    group *g = static_cast<group *>(kzalloc(sizeof(group), GFP_KERNEL_CTX));
    g->n = n;
    INIT_LIST_HEAD(&g->sig.thread_head);
    INIT_LIST_HEAD(&g->sig.shared_pending.list);
    INIT_LIST_HEAD(&g->sig.posix_timers);
    init_waitqueue_head(&g->sig.wait_chldexit);
    init_rwsem(&g->sig.group_rwsem);
    g->sig.rlim[RLIMIT_SIGPENDING] = {1024, 1024};
    g->sig.nr_threads = n;
    atomic_set(&g->hand.count, 1);
    spin_lock_init(&g->hand.siglock);
    init_waitqueue_head(&g->hand.signalfd_wqh);
    for (int i = 0; i < n; i++) {
        task_struct *t = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL_CTX));
        g->ti[i] = static_cast<thread_info *>(kzalloc(sizeof(thread_info), GFP_KERNEL_CTX));
        g->ti[i]->task = t;
        t->stack = g->ti[i];
        t->state = TASK_RUNNING;
        // A number of their own, so reports to a parent name them.
        t->pids[PIDTYPE_PID].pid = alloc_pid(&init_pid_ns);
        t->pid = t->tgid = pid_nr(t->pids[PIDTYPE_PID].pid);
        t->signal = &g->sig;
        t->sighand = &g->hand;
        t->group_leader = g->t[0] ? g->t[0] : t;
        t->real_parent = t->parent = &init_task;
        t->real_cred = t->cred = &init_cred;
        INIT_LIST_HEAD(&t->pending.list);
        list_add_tail(&t->thread_node, &g->sig.thread_head);
        g->t[i] = t;
    }
    return g;
}

void group_free(group *g)
{
    for (int i = 0; i < g->n; i++) {
        flush_sigqueue(&g->t[i]->pending);
        free_pid(g->t[i]->pids[PIDTYPE_PID].pid);
        kfree(g->ti[i]);
        kfree(g->t[i]);
    }
    flush_sigqueue(&g->sig.shared_pending);
    kfree(g);
}

bool pending_flag(task_struct *t) { return test_tsk_thread_flag(t, TIF_SIGPENDING); }

int count_entries(sigpending *p, int sig)
{
    int n = 0;
    sigqueue *q;
    list_for_each_entry(q, &p->list, list)
        n += q->info.si_signo == sig;
    return n;
}

// Takes the next signal off t's queues as t would (with its siglock).
int take(task_struct *t, siginfo_t *info)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    int sig = dequeue_signal(t, &t->blocked, info);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    return sig;
}

void next_signal_order(ktest *t)
{
    struct {
        int pending[4];
        int blocked;
        int expect;
    } cases[] = {
        {{SIGINT, SIGSEGV, 0}, 0, SIGSEGV},        // a fault before a lower async signal
        {{SIGHUP, SIGTERM, 0}, 0, SIGHUP},
        {{SIGHUP, SIGTERM, 0}, SIGHUP, SIGTERM},   // blocked ones are passed over
        {{40, 33, 0}, 0, 33},                      // lowest real-time first
        {{40, SIGUSR1, 0}, 0, SIGUSR1},            // standard before real-time
        {{SIGFPE, SIGILL, SIGRTMIN, 0}, 0, SIGILL}, // lowest among the synchronous
        {{32, 0}, 0, 32},
        {{64, 0}, 0, 64},
        {{SIGSYS, 0}, SIGSYS, 0},
    };
    for (auto &c : cases) {
        sigset_t p, m;
        sigemptyset(&p);
        sigemptyset(&m);
        for (int s : c.pending)
            if (s)
                sigaddset(&p, s);
        if (c.blocked)
            sigaddset(&m, c.blocked);
        KT_EXPECT_EQ(t, next_signal_in(&p, &m), c.expect);
    }
}

void standard_once_realtime_each(ktest *t)
{
    group *g = group_make(1);
    task_struct *p = g->t[0];
    // Caught, or the default action would kill the group at once.
    g->hand.action[SIGUSR1 - 1].sa.sa_handler = reinterpret_cast<__sighandler_t>(0x8048000);
    g->hand.action[40 - 1].sa.sa_handler = reinterpret_cast<__sighandler_t>(0x8048000);
    KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, SIGINFO_KERNEL, p), 0);
    KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, SIGINFO_KERNEL, p), 0);
    KT_EXPECT_EQ(t, count_entries(&p->pending, SIGUSR1), 1);
    siginfo_t rec;
    memset(&rec, 0, sizeof(rec));
    rec.si_signo = 40;
    rec.si_code = SI_QUEUE;
    rec.si_int = 77;
    KT_EXPECT_EQ(t, send_sig_info(40, &rec, p), 0);
    rec.si_int = 78;
    KT_EXPECT_EQ(t, send_sig_info(40, &rec, p), 0);
    KT_EXPECT_EQ(t, count_entries(&p->pending, 40), 2);
    KT_EXPECT(t, pending_flag(p));
    KT_EXPECT_EQ(t, send_sig_info(65, SIGINFO_KERNEL, p), -EINVAL);

    siginfo_t info;
    KT_EXPECT_EQ(t, take(p, &info), SIGUSR1);
    KT_EXPECT_EQ(t, info.si_code, SICODE_KERNEL);
    KT_EXPECT_EQ(t, take(p, &info), 40);
    KT_EXPECT_EQ(t, info.si_int, 77);
    // One entry left: the signal is still pending.
    KT_EXPECT(t, sigismember(&p->pending.signal, 40));
    KT_EXPECT_EQ(t, take(p, &info), 40);
    KT_EXPECT_EQ(t, info.si_int, 78);
    KT_EXPECT(t, sigisemptyset(&p->pending.signal));
    group_free(g);
}

void ignored_unless_blocked(ktest *t)
{
    group *g = group_make(1);
    task_struct *p = g->t[0];
    g->hand.action[SIGUSR2 - 1].sa.sa_handler = SIG_IGN;
    send_sig_info(SIGUSR2, SIGINFO_KERNEL, p);
    send_sig_info(SIGCHLD, SIGINFO_KERNEL, p); // default: nothing
    KT_EXPECT(t, sigisemptyset(&p->pending.signal));
    KT_EXPECT(t, !pending_flag(p));
    // Blocked: kept, since the handler may change before it is unblocked.
    sigaddset(&p->blocked, SIGUSR2);
    send_sig_info(SIGUSR2, SIGINFO_KERNEL, p);
    KT_EXPECT(t, sigismember(&p->pending.signal, SIGUSR2));
    KT_EXPECT(t, !pending_flag(p)); // blocked: nobody is woken
    // A traced task sees ignored signals.
    p->ptrace = 1;
    send_sig_info(SIGCHLD, SIGINFO_KERNEL, p);
    KT_EXPECT(t, sigismember(&p->pending.signal, SIGCHLD));
    p->ptrace = 0;
    group_free(g);
}

void stop_and_continue_flush_each_other(ktest *t)
{
    group *g = group_make(2);
    task_struct *a = g->t[0], *b = g->t[1];
    sigaddset(&b->blocked, SIGCONT);
    send_sig_info(SIGCONT, SIGINFO_KERNEL, b);
    do_send_sig_info(SIGCONT, SIGINFO_KERNEL, a, true);
    sigaddset(&a->blocked, SIGTSTP);
    sigaddset(&b->blocked, SIGTSTP);
    send_sig_info(SIGTSTP, SIGINFO_KERNEL, a);
    KT_EXPECT(t, !sigismember(&b->pending.signal, SIGCONT));
    KT_EXPECT(t, !sigismember(&g->sig.shared_pending.signal, SIGCONT));
    KT_EXPECT_EQ(t, count_entries(&b->pending, SIGCONT), 0);
    KT_EXPECT(t, sigismember(&a->pending.signal, SIGTSTP));

    // SIGCONT to a stopped group: stop signals gone, the continue recorded
    // for the parent, the stop bookkeeping reset.
    g->sig.flags = SIGNAL_STOP_STOPPED;
    g->sig.group_exit_code = SIGTSTP;
    b->jobctl = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
    send_sig_info(SIGCONT, SIGINFO_KERNEL, b);
    KT_EXPECT(t, !sigismember(&a->pending.signal, SIGTSTP));
    KT_EXPECT_EQ(t, g->sig.flags, SIGNAL_CLD_CONTINUED | SIGNAL_STOP_CONTINUED);
    KT_EXPECT_EQ(t, g->sig.group_exit_code, 0);
    KT_EXPECT_EQ(t, b->jobctl, 0);

    // A stop still in progress: the parent hears of a stop, not a continue.
    g->sig.flags = 0;
    g->sig.group_stop_count = 1;
    send_sig_info(SIGCONT, SIGINFO_KERNEL, a);
    KT_EXPECT_EQ(t, g->sig.flags, SIGNAL_CLD_STOPPED | SIGNAL_STOP_CONTINUED);
    KT_EXPECT_EQ(t, g->sig.group_stop_count, 0);
    group_free(g);
}

void fatal_default_kills_the_group(ktest *t)
{
    group *g = group_make(3);
    do_send_sig_info(SIGKILL, SIGINFO_KERNEL, g->t[1], true);
    KT_EXPECT_EQ(t, g->sig.flags, SIGNAL_GROUP_EXIT);
    KT_EXPECT_EQ(t, g->sig.group_exit_code, SIGKILL);
    for (int i = 0; i < 3; i++) {
        KT_EXPECT(t, sigismember(&g->t[i]->pending.signal, SIGKILL));
        KT_EXPECT(t, fatal_signal_pending(g->t[i]));
    }
    group_free(g);

    // A core-dump signal only wakes one thread: the receiver dumps first.
    g = group_make(3);
    do_send_sig_info(SIGSEGV, SIGINFO_KERNEL, g->t[0], true);
    KT_EXPECT_EQ(t, g->sig.flags, 0);
    KT_EXPECT(t, pending_flag(g->t[0]));
    KT_EXPECT(t, !pending_flag(g->t[1]) && !pending_flag(g->t[2]));
    group_free(g);

    // A pid namespace's init ignores default-action signals from inside,
    // but not a forced one.
    g = group_make(1);
    g->sig.flags = SIGNAL_UNKILLABLE;
    do_send_sig_info(SIGTERM, SIGINFO_KERNEL, g->t[0], true);
    KT_EXPECT(t, sigisemptyset(&g->sig.shared_pending.signal));
    unsigned long flags;
    spin_lock_irqsave(&g->hand.siglock, flags);
    __send_signal(SIGKILL, SIGINFO_FORCED, g->t[0], 0, 0);
    spin_unlock_irqrestore(&g->hand.siglock, flags);
    KT_EXPECT(t, sigismember(&g->t[0]->pending.signal, SIGKILL));
    // Nothing queued for a forced send.
    KT_EXPECT(t, list_empty(&g->t[0]->pending.list));
    group_free(g);
}

void group_signal_finds_a_willing_thread(ktest *t)
{
    group *g = group_make(3);
    g->hand.action[SIGUSR1 - 1].sa.sa_handler = reinterpret_cast<__sighandler_t>(0x8048000);
    sigaddset(&g->t[0]->blocked, SIGUSR1);
    sigaddset(&g->t[1]->blocked, SIGUSR1);
    do_send_sig_info(SIGUSR1, SIGINFO_KERNEL, g->t[0], true);
    KT_EXPECT(t, pending_flag(g->t[2]));
    KT_EXPECT(t, !pending_flag(g->t[0]) && !pending_flag(g->t[1]));
    KT_EXPECT(t, g->sig.curr_target == g->t[2]);
    // Everyone blocks it: it waits in the shared queue, nobody is woken.
    sigaddset(&g->t[2]->blocked, SIGUSR2);
    sigaddset(&g->t[0]->blocked, SIGUSR2);
    sigaddset(&g->t[1]->blocked, SIGUSR2);
    g->hand.action[SIGUSR2 - 1].sa.sa_handler = reinterpret_cast<__sighandler_t>(0x8048000);
    clear_tsk_thread_flag(g->t[2], TIF_SIGPENDING);
    do_send_sig_info(SIGUSR2, SIGINFO_KERNEL, g->t[1], true);
    KT_EXPECT(t, sigismember(&g->sig.shared_pending.signal, SIGUSR2));
    for (int i = 0; i < 3; i++)
        KT_EXPECT(t, !pending_flag(g->t[i]));
    // recalc never clears the flag, only sets it for what is deliverable.
    KT_EXPECT_EQ(t, recalc_sigpending_tsk(g->t[0]), 0);
    sigdelset(&g->t[0]->blocked, SIGUSR2);
    KT_EXPECT_EQ(t, recalc_sigpending_tsk(g->t[0]), 1);
    KT_EXPECT(t, pending_flag(g->t[0]));
    group_free(g);
}

void force_unblocks_and_makes_killable(ktest *t)
{
    group *g = group_make(1);
    task_struct *p = g->t[0];
    g->sig.flags = SIGNAL_UNKILLABLE;
    sigaddset(&p->blocked, SIGSEGV);
    g->hand.action[SIGSEGV - 1].sa.sa_handler = SIG_IGN;
    force_sig_info(SIGSEGV, SIGINFO_KERNEL, p);
    KT_EXPECT(t, !sigismember(&p->blocked, SIGSEGV));
    KT_EXPECT(t, g->hand.action[SIGSEGV - 1].sa.sa_handler == SIG_DFL);
    KT_EXPECT_EQ(t, g->sig.flags & SIGNAL_UNKILLABLE, 0);
    KT_EXPECT(t, sigismember(&p->pending.signal, SIGSEGV));
    KT_EXPECT(t, pending_flag(p));
    group_free(g);

    // A task whose handlers are gone (reaped) cannot be signalled.
    g = group_make(1);
    g->t[0]->sighand = nullptr;
    KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, SIGINFO_KERNEL, g->t[0]), -ESRCH);
    g->t[0]->sighand = &g->hand;
    group_free(g);
}

void jobctl_primitives(ktest *t)
{
    group *g = group_make(2);
    task_struct *a = g->t[0], *b = g->t[1];
    KT_EXPECT(t, task_set_jobctl_pending(a, JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | SIGTSTP));
    KT_EXPECT(t, task_set_jobctl_pending(a, JOBCTL_STOP_PENDING | SIGSTOP));
    KT_EXPECT_EQ(t, a->jobctl & JOBCTL_STOP_SIGMASK, SIGSTOP); // signal bits replaced
    sigaddset(&b->pending.signal, SIGKILL);
    KT_EXPECT(t, !task_set_jobctl_pending(b, JOBCTL_STOP_PENDING));
    sigdelset(&b->pending.signal, SIGKILL);
    a->jobctl |= JOBCTL_STOP_DEQUEUED;
    task_clear_jobctl_pending(a, JOBCTL_STOP_PENDING);
    KT_EXPECT_EQ(t, a->jobctl & ~JOBCTL_STOP_SIGMASK, 0);

    // Two threads stop; only the last reports, and only once.
    g->sig.group_stop_count = 2;
    a->jobctl = b->jobctl = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
    KT_EXPECT(t, !task_participate_group_stop(a));
    KT_EXPECT(t, task_participate_group_stop(b));
    KT_EXPECT_EQ(t, g->sig.flags, SIGNAL_STOP_STOPPED);
    b->jobctl = JOBCTL_STOP_PENDING; // not counted
    KT_EXPECT(t, !task_participate_group_stop(b));
    group_free(g);
}

// The death report: status and code from the exit code, and whether the
// parent's SIGCHLD disposition asks for the child to be reaped at once.
void death_report(ktest *t)
{
    struct {
        __sighandler_t handler;
        unsigned long flags;
        int exit_code;
        bool autoreap;
        bool sigchld;
        int code, status;
    } cases[] = {
        {SIG_DFL, 0, 3 << 8, false, false, CLD_EXITED, 3}, // default SIGCHLD: ignored, zombie stays
        {reinterpret_cast<__sighandler_t>(0x8048000), 0, 3 << 8, false, true, CLD_EXITED, 3},
        {reinterpret_cast<__sighandler_t>(0x8048000), 0, SIGTERM, false, true, CLD_KILLED, SIGTERM},
        {reinterpret_cast<__sighandler_t>(0x8048000), 0, SIGSEGV | 0x80, false, true, CLD_DUMPED, SIGSEGV},
        {SIG_IGN, 0, 0, true, false, 0, 0},
        {reinterpret_cast<__sighandler_t>(0x8048000), SA_NOCLDWAIT, 0, true, true, CLD_EXITED, 0},
    };
    for (auto &c : cases) {
        group *parent = group_make(1);
        group *child = group_make(1);
        task_struct *pt = parent->t[0], *ct = child->t[0];
        ct->parent = ct->real_parent = pt;
        ct->exit_code = c.exit_code;
        ct->exit_signal = SIGCHLD;
        parent->hand.action[SIGCHLD - 1].sa.sa_handler = c.handler;
        parent->hand.action[SIGCHLD - 1].sa.sa_flags = c.flags;
        KT_EXPECT_EQ(t, do_notify_parent(ct, SIGCHLD), c.autoreap);
        KT_EXPECT_EQ(t, sigismember(&parent->sig.shared_pending.signal, SIGCHLD), c.sigchld);
        if (c.sigchld) {
            siginfo_t info;
            KT_EXPECT_EQ(t, take(pt, &info), SIGCHLD);
            KT_EXPECT_EQ(t, info.si_code & 0xffff, c.code);
            KT_EXPECT_EQ(t, info.si_status, c.status);
            KT_EXPECT_EQ(t, info.si_pid, ct->pid);
        }
        group_free(child);
        group_free(parent);
    }

    // A stop report honours SA_NOCLDSTOP.
    group *parent = group_make(1);
    group *child = group_make(1);
    child->t[0]->real_parent = parent->t[0];
    child->sig.group_exit_code = SIGTSTP;
    parent->hand.action[SIGCHLD - 1].sa.sa_handler = reinterpret_cast<__sighandler_t>(0x8048000);
    parent->hand.action[SIGCHLD - 1].sa.sa_flags = SA_NOCLDSTOP;
    do_notify_parent_cldstop(child->t[0], false, CLD_STOPPED);
    KT_EXPECT(t, !sigismember(&parent->sig.shared_pending.signal, SIGCHLD));
    parent->hand.action[SIGCHLD - 1].sa.sa_flags = 0;
    do_notify_parent_cldstop(child->t[0], false, CLD_STOPPED);
    siginfo_t info;
    KT_EXPECT_EQ(t, take(parent->t[0], &info), SIGCHLD);
    KT_EXPECT_EQ(t, info.si_code & 0xffff, CLD_STOPPED);
    KT_EXPECT_EQ(t, info.si_status, SIGTSTP);
    group_free(child);
    group_free(parent);
}

} // namespace

KTEST_SUITE(signal, KTEST_CASE(next_signal_order), KTEST_CASE(standard_once_realtime_each),
            KTEST_CASE(ignored_unless_blocked), KTEST_CASE(stop_and_continue_flush_each_other),
            KTEST_CASE(fatal_default_kills_the_group), KTEST_CASE(group_signal_finds_a_willing_thread),
            KTEST_CASE(force_unblocks_and_makes_killable), KTEST_CASE(jobctl_primitives),
            KTEST_CASE(death_report));
