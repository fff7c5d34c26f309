// Exit on real kernel threads: where orphans go (a live thread of the
// group, the nearest subreaper, PID 1) and the parent-death signal they
// get, a reparented zombie nobody will wait for, the group exit with its
// leader kept as a zombie, an oops that ends only its thread, a thread
// that dies with preemption disabled, the
// co-kernel's exit and signal wake-up events, and the hang-up of an
// orphaned stopped process group.
#include <tovix/completion.h>
#include <tovix/console.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/nsproxy.h> // before the clone flags' macros
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/x86/thread_info.h>
#include <uapi/tovix/sched.h>

#include "../oflux/cokernel_tcok.h"
#include "child_tasks.h"

using namespace child_tasks;

namespace {

void caught(int) {}

// ---- Reparenting.  The tree: runner → S (a subreaper) → L, a leader with
// one thread T; T made C.  T, then L, then S exit; C moves each time.
struct tree {
    completion ready; // S, L, T and C each report once
    completion go_t, go_l, go_s, go_c;
    int s_pid, l_pid, t_pid, c_pid;
};

int tree_c(void *arg)
{
    auto *tr = static_cast<tree *>(arg);
    // Told of each new parent by a caught signal.
    kernel_sigaction(SIGUSR2, caught);
    current->pdeath_signal = SIGUSR2;
    complete(&tr->ready);
    wait_for_completion(&tr->go_c);
    flush_signals(current);
    do_exit(0);
}

int tree_t(void *arg)
{
    auto *tr = static_cast<tree *>(arg);
    // No exit signal: within the group it stays so, a reaper outside sets SIGCHLD.
    tr->c_pid = kernel_thread(tree_c, tr, 0);
    complete(&tr->ready);
    wait_for_completion(&tr->go_t);
    do_exit(0);
}

int tree_l(void *arg)
{
    auto *tr = static_cast<tree *>(arg);
    tr->t_pid = kernel_thread(tree_t, tr, CLONE_THREAD | CLONE_SIGHAND);
    complete(&tr->ready);
    wait_for_completion(&tr->go_l);
    do_exit(0);
}

int tree_s(void *arg)
{
    auto *tr = static_cast<tree *>(arg);
    current->signal->is_child_subreaper = 1;
    tr->l_pid = kernel_thread(tree_l, tr, SIGCHLD);
    complete(&tr->ready);
    wait_for_completion(&tr->go_s);
    do_exit(0);
}

// Where c is now: its parents, its place in the new parent's children and
// its exit signal.
void expect_adopted(ktest *t, const char *stage, task_struct *c, task_struct *parent, int exit_signal)
{
    read_lock(&tasklist_lock);
    bool ok = c->real_parent == parent && c->parent == parent && on_list(&parent->children, &c->sibling) &&
              c->exit_signal == exit_signal;
    int rp = c->real_parent->pid, es = c->exit_signal;
    read_unlock(&tasklist_lock);
    if (!ok)
        ktest_fail(t, __FILE__, __LINE__, "%s: parent %d (expected %d), exit signal %d (expected %d)", stage, rp,
                   parent->pid, es, exit_signal);
}

void orphans_go_to_thread_then_subreaper_then_init(ktest *t)
{
    counts base = snap();
    tree tr = {};
    init_completion(&tr.ready);
    init_completion(&tr.go_t);
    init_completion(&tr.go_l);
    init_completion(&tr.go_s);
    init_completion(&tr.go_c);
    int spid = kernel_thread(tree_s, &tr, SIGCHLD);
    KT_EXPECT(t, spid > 0);
    if (spid <= 0)
        return;
    for (int i = 0; i < 4; i++)
        wait_for_completion(&tr.ready);
    KT_EXPECT(t, tr.l_pid > 0 && tr.t_pid > 0 && tr.c_pid > 0);
    task_struct *s = task_of(spid), *l = task_of(tr.l_pid), *th = task_of(tr.t_pid), *c = task_of(tr.c_pid);
    KT_EXPECT(t, s && l && th && c);
    if (!(s && l && th && c))
        return; // leaves the tree: a fault in fork, not worth hiding
    KT_EXPECT(t, l->signal->has_child_subreaper);
    KT_EXPECT(t, !current->signal->has_child_subreaper && !current->signal->is_child_subreaper);
    expect_adopted(t, "made", c, th, 0);

    complete(&tr.go_t);
    wait_exit_state(th);
    expect_adopted(t, "thread gone: the leader", c, l, 0);
    KT_EXPECT(t, sigismember(&c->signal->shared_pending.signal, SIGUSR2));

    complete(&tr.go_l);
    wait_exit_state(l);
    KT_EXPECT_EQ(t, l->exit_state, EXIT_ZOMBIE);
    expect_adopted(t, "group gone: the subreaper", c, s, SIGCHLD);

    complete(&tr.go_s);
    wait_exit_state(s);
    expect_adopted(t, "subreaper gone: init", c, current, SIGCHLD);
    // S's zombie child came along.
    expect_adopted(t, "the zombie leader", l, current, SIGCHLD);

    complete(&tr.go_c);
    int status;
    KT_EXPECT_EQ(t, reap(spid, &status), spid);
    KT_EXPECT_EQ(t, reap(tr.l_pid, &status), tr.l_pid);
    KT_EXPECT_EQ(t, reap(tr.c_pid, &status), tr.c_pid);
    put_task_struct(s);
    put_task_struct(l);
    put_task_struct(th);
    put_task_struct(c);
    expect_counts(t, snap(), base, "after reaping");
    KT_EXPECT(t, !signal_pending(current));
}

// ---- A zombie that moves to a parent that will not wait for it.
struct handover {
    completion ready, go_m;
    int z_pid;
};

int handover_z(void *) { do_exit(5 << 8); }

int handover_m(void *arg)
{
    auto *h = static_cast<handover *>(arg);
    // The runner's settings came with the copied handlers: this parent waits.
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
    current->sighand->action[SIGCHLD - 1].sa.sa_flags = 0;
    spin_unlock_irq(&current->sighand->siglock);
    h->z_pid = kernel_thread(handover_z, nullptr, SIGCHLD);
    complete(&h->ready);
    wait_for_completion(&h->go_m);
    do_exit(0);
}

// The new parent (init, the runner) ignores SIGCHLD or says it will not
// wait: the zombie is released as it arrives.
void reparented_zombie_released_when_unwanted(ktest *t)
{
    static const struct {
        const char *what;
        __sighandler_t handler;
        unsigned long flags;
    } cases[] = {
        {"SIGCHLD ignored", SIG_IGN, 0},
        {"no child waits", SIG_DFL, SA_NOCLDWAIT},
    };
    k_sigaction *act = &current->sighand->action[SIGCHLD - 1];
    for (const auto &c : cases) {
        counts base = snap();
        k_sigaction saved = *act;
        spin_lock_irq(&current->sighand->siglock);
        act->sa.sa_handler = c.handler;
        act->sa.sa_flags = c.flags;
        spin_unlock_irq(&current->sighand->siglock);

        handover h = {};
        init_completion(&h.ready);
        init_completion(&h.go_m);
        int mpid = kernel_thread(handover_m, &h, SIGCHLD);
        KT_EXPECT(t, mpid > 0);
        if (mpid > 0) {
            wait_for_completion(&h.ready);
            task_struct *m = task_of(mpid), *z = h.z_pid > 0 ? task_of(h.z_pid) : nullptr;
            KT_EXPECT(t, m && z);
            if (z) {
                wait_exit_state(z);
                KT_EXPECT_EQ(t, z->exit_state, EXIT_ZOMBIE);
            }
            complete(&h.go_m);
            if (m)
                wait_exit_state(m);
            if (z) {
                if (z->exit_state != EXIT_DEAD)
                    ktest_fail(t, __FILE__, __LINE__, "%s: the zombie stays (%d)", c.what, z->exit_state);
                rcu_read_lock();
                KT_EXPECT(t, find_vpid(h.z_pid) == nullptr);
                rcu_read_unlock();
                KT_EXPECT(t, !on_list(&current->children, &z->sibling));
                put_task_struct(z);
            }
            if (m) {
                // M itself was released as it exited, for the same reason.
                KT_EXPECT_EQ(t, m->exit_state, EXIT_DEAD);
                put_task_struct(m);
            }
        }
        spin_lock_irq(&current->sighand->siglock);
        *act = saved;
        spin_unlock_irq(&current->sighand->siglock);
        flush_signals(current);
        expect_counts(t, snap(), base, c.what);
    }
}

// ---- Group exit in a kernel thread group: T1 ends the group; the leader
// L, killed, leaves as a zombie that nobody may reap while T2 still runs.
struct gexit {
    completion ready;
    completion t1_go, t2_go;
    int t1_pid, t2_pid;
};

int gexit_t1(void *arg)
{
    auto *g = static_cast<gexit *>(arg);
    complete(&g->ready);
    wait_for_completion(&g->t1_go);
    do_group_exit(3 << 8);
}

int gexit_t2(void *arg)
{
    auto *g = static_cast<gexit *>(arg);
    complete(&g->ready);
    sleep_until_signalled(true);
    // Dying slowly: held until the runner has looked at the leader.
    wait_for_completion(&g->t2_go);
    do_group_exit(0);
}

int gexit_l(void *arg)
{
    auto *g = static_cast<gexit *>(arg);
    g->t1_pid = kernel_thread(gexit_t1, g, CLONE_THREAD | CLONE_SIGHAND);
    g->t2_pid = kernel_thread(gexit_t2, g, CLONE_THREAD | CLONE_SIGHAND);
    sleep_until_signalled(true);
    do_group_exit(0);
}

void group_exit_keeps_the_leader_until_the_last_thread(ktest *t)
{
    counts base = snap();
    gexit g = {};
    init_completion(&g.ready);
    init_completion(&g.t1_go);
    init_completion(&g.t2_go);
    int lpid = kernel_thread(gexit_l, &g, SIGCHLD);
    KT_EXPECT(t, lpid > 0);
    if (lpid <= 0)
        return;
    wait_for_completion(&g.ready);
    wait_for_completion(&g.ready);
    task_struct *l = task_of(lpid), *t1 = task_of(g.t1_pid), *t2 = task_of(g.t2_pid);
    KT_EXPECT(t, l && t1 && t2);
    if (!(l && t1 && t2))
        return;
    KT_EXPECT_EQ(t, l->signal->nr_threads, 3);

    complete(&g.t1_go);
    wait_released(t1);
    wait_exit_state(l);
    KT_EXPECT_EQ(t, t1->exit_state, EXIT_DEAD);
    KT_EXPECT_EQ(t, l->exit_state, EXIT_ZOMBIE);
    // Everyone leaves with the first group exit's code.
    KT_EXPECT_EQ(t, l->exit_code, 3 << 8);
    KT_EXPECT(t, l->signal->flags & SIGNAL_GROUP_EXIT);
    KT_EXPECT_EQ(t, l->signal->group_exit_code, 3 << 8);
    KT_EXPECT_EQ(t, l->signal->nr_threads, 2);
    int status;
    KT_EXPECT_EQ(t, sys_wait4(lpid, &status, __WALL | WNOHANG, nullptr), 0);

    complete(&g.t2_go);
    KT_EXPECT_EQ(t, reap(lpid, &status), lpid);
    KT_EXPECT_EQ(t, status, 3 << 8);
    KT_EXPECT_EQ(t, t2->exit_state, EXIT_DEAD);
    KT_EXPECT_EQ(t, t2->exit_code, 3 << 8);
    put_task_struct(l);
    put_task_struct(t1);
    put_task_struct(t2);
    expect_counts(t, snap(), base, "after reaping");
}

// ---- An oops in a kernel thread ends that thread with SIGKILL's status;
// the runner goes on.
int null_dereference(void *)
{
    // Hidden from the compiler, which may not assume a null store away.
    volatile int *p = nullptr;
    __asm__ __volatile__("" : "+r"(p));
    *p = 1;
    do_exit(0);
}

void oops_ends_only_its_thread(ktest *t)
{
    counts base = snap();
    unsigned long taint = tainted_mask;
    int loglevel = console_loglevel;
    int pid = kernel_thread(null_dereference, nullptr, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;
    int status;
    KT_EXPECT_EQ(t, reap(pid, &status), pid);
    KT_EXPECT_EQ(t, status, SIGKILL);
    KT_EXPECT(t, test_taint(TAINT_DIE));
    tainted_mask = taint;
    console_loglevel = loglevel;
    expect_counts(t, snap(), base, "after reaping");
}

// ---- A thread that dies holding preemption disabled (a lock it never
// released, say) is reported and still leaves, and the runner goes on with
// its own count.
int exit_atomic(void *)
{
    preempt_disable();
    preempt_disable();
    do_exit(0x200);
}

void exit_with_preemption_disabled(ktest *t)
{
    counts base = snap();
    ktest_capture_begin();
    int pid = kernel_thread(exit_atomic, nullptr, SIGCHLD);
    int status = -1;
    long reaped = pid > 0 ? reap(pid, &status) : -1;
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, reaped, pid);
    KT_EXPECT_EQ(t, status, 0x200);
    KT_EXPECT(t, strstr(out, "exited with preempt_count 2") != nullptr);
    KT_EXPECT(t, strstr(out, "scheduling while atomic") == nullptr);
    KT_EXPECT_EQ(t, preempt_count(), 0);
    expect_counts(t, snap(), base, "after reaping");
}

// ---- The co-kernel hears of signal wake-ups (event 1) and exits (event
// 4) of the tasks that asked for it, and of no other.
struct kevent_log {
    int n;
    struct {
        int event;
        void *data;
    } seen[32];
};
kevent_log klog;

int record_kevent(int event, void *data)
{
    if (event == OFLUX_KEVT_SIGWAKE || event == OFLUX_KEVT_EXIT) {
        int i = __atomic_fetch_add(&klog.n, 1, __ATOMIC_RELAXED);
        if (i < 32)
            klog.seen[i] = {event, data};
    }
    return 0;
}

int times_seen(int event, void *data)
{
    int n = 0;
    for (int i = 0; i < klog.n && i < 32; i++)
        n += klog.seen[i].event == event && klog.seen[i].data == data;
    return n;
}

struct watched {
    bool notify;
    completion ready;
};

int watched_child(void *arg)
{
    auto *w = static_cast<watched *>(arg);
    kernel_sigaction(SIGUSR1, caught);
    if (w->notify)
        task_thread_info(current)->oflux_flags |= 1u << TIP_NOTIFY;
    complete(&w->ready);
    sleep_until_signalled(false);
    flush_signals(current);
    do_exit(0);
}

void kevents_only_for_watched_tasks(ktest *t)
{
    counts base = snap();
    tcok::start();
    klog.n = 0;
    int (*hook)(int, void *) = record_kevent;
    __atomic_store_n(&vesk_kevent_hook, hook, __ATOMIC_RELEASE);
    task_struct *tasks[2] = {};
    for (int notify = 0; notify < 2; notify++) {
        watched w = {notify != 0, {}};
        init_completion(&w.ready);
        int pid = kernel_thread(watched_child, &w, SIGCHLD);
        KT_EXPECT(t, pid > 0);
        if (pid <= 0)
            continue;
        wait_for_completion(&w.ready);
        tasks[notify] = task_of(pid);
        KT_EXPECT_EQ(t, send_sig(SIGUSR1, tasks[notify], 1), 0);
        int status;
        KT_EXPECT_EQ(t, reap(pid, &status), pid);
    }
    __atomic_store_n(&vesk_kevent_hook, nullptr, __ATOMIC_RELEASE);
    tcok::stop();
    if (tasks[1]) {
        KT_EXPECT(t, times_seen(OFLUX_KEVT_SIGWAKE, tasks[1]) >= 1);
        KT_EXPECT_EQ(t, times_seen(OFLUX_KEVT_EXIT, tasks[1]), 1);
        put_task_struct(tasks[1]);
    }
    if (tasks[0]) {
        KT_EXPECT_EQ(t, times_seen(OFLUX_KEVT_SIGWAKE, tasks[0]), 0);
        KT_EXPECT_EQ(t, times_seen(OFLUX_KEVT_EXIT, tasks[0]), 0);
        put_task_struct(tasks[0]);
    }
    KT_EXPECT(t, klog.n <= 32);
    expect_counts(t, snap(), base, "after reaping");
}

// ---- Orphaned process groups.  P (in the runner's group) made C; either
// C moved to a group of its own, or P did before making C.  P's exit
// leaves that group without a parent in another group of the session: the
// moved child's group is found orphaned when C is handed to init, the moved
// parent's when P's own group dies.  A stopped group is hung up and
// continued; a running one is left alone.
struct orphan {
    bool stopped;
    bool parent_moves;
    completion c_ready, ready, go_p, go_c;
    int c_pid;
};

void own_group()
{
    write_lock_irq(&tasklist_lock);
    change_pid(current, PIDTYPE_PGID, task_pid(current));
    write_unlock_irq(&tasklist_lock);
}

int orphan_c(void *arg)
{
    auto *o = static_cast<orphan *>(arg);
    // Handled, so that neither signal ends or stops the task meanwhile.
    kernel_sigaction(SIGHUP, caught);
    kernel_sigaction(SIGCONT, caught);
    if (!o->parent_moves)
        own_group();
    if (o->stopped) {
        spin_lock_irq(&current->sighand->siglock);
        current->signal->flags |= SIGNAL_STOP_STOPPED;
        spin_unlock_irq(&current->sighand->siglock);
    }
    complete(&o->c_ready);
    wait_for_completion(&o->go_c);
    flush_signals(current);
    do_exit(0);
}

int orphan_p(void *arg)
{
    auto *o = static_cast<orphan *>(arg);
    if (o->parent_moves)
        own_group();
    // C may be ready before kernel_thread returns here: the test reads
    // c_pid only once both are done.
    o->c_pid = kernel_thread(orphan_c, o, SIGCHLD);
    if (o->c_pid > 0)
        wait_for_completion(&o->c_ready);
    complete(&o->ready);
    wait_for_completion(&o->go_p);
    do_exit(0);
}

void orphaned_stopped_group_hung_up_and_continued(ktest *t)
{
    static const struct {
        bool stopped, parent_moves;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto &k : cases) {
        counts base = snap();
        orphan o = {k.stopped, k.parent_moves, {}, {}, {}, {}, 0};
        init_completion(&o.c_ready);
        init_completion(&o.ready);
        init_completion(&o.go_p);
        init_completion(&o.go_c);
        int ppid = kernel_thread(orphan_p, &o, SIGCHLD);
        KT_EXPECT(t, ppid > 0);
        if (ppid <= 0)
            continue;
        wait_for_completion(&o.ready);
        task_struct *c = o.c_pid > 0 ? task_of(o.c_pid) : nullptr;
        KT_EXPECT(t, c != nullptr);
        if (c) {
            read_lock(&tasklist_lock);
            struct pid *group = k.parent_moves ? find_vpid(ppid) : task_pid(c);
            KT_EXPECT(t, task_pgrp(c) == group);
            KT_EXPECT(t, task_pgrp(c) != task_pgrp(current));
            KT_EXPECT(t, task_session(c) == task_session(current));
            // P's link to init does not hold a group: only the moved
            // child's group has a parent outside it before P goes.
            if (!k.parent_moves)
                KT_EXPECT(t, !will_become_orphaned_pgrp(task_pgrp(c), nullptr));
            read_unlock(&tasklist_lock);
        }
        int status;
        complete(&o.go_p);
        KT_EXPECT_EQ(t, reap(ppid, &status), ppid);
        if (c) {
            KT_EXPECT(t, c->real_parent == current);
            sigset_t *shared = &c->signal->shared_pending.signal;
            bool hup = sigismember(shared, SIGHUP), cont = sigismember(shared, SIGCONT);
            if (hup != k.stopped || cont != k.stopped)
                ktest_fail(t, __FILE__, __LINE__, "%s group, %s moved: SIGHUP %d, SIGCONT %d",
                           k.stopped ? "stopped" : "running", k.parent_moves ? "parent" : "child", hup, cont);
            // The continue ends the stop.
            KT_EXPECT(t, !(c->signal->flags & SIGNAL_STOP_STOPPED));
            complete(&o.go_c);
            KT_EXPECT_EQ(t, reap(o.c_pid, &status), o.c_pid);
            put_task_struct(c);
        }
        expect_counts(t, snap(), base, k.stopped ? "stopped" : "running");
        KT_EXPECT(t, !signal_pending(current));
    }
}

} // namespace

KTEST_SUITE(task_exit, KTEST_CASE(orphans_go_to_thread_then_subreaper_then_init),
            KTEST_CASE(reparented_zombie_released_when_unwanted),
            KTEST_CASE(group_exit_keeps_the_leader_until_the_last_thread), KTEST_CASE(oops_ends_only_its_thread),
            KTEST_CASE(exit_with_preemption_disabled),
            KTEST_CASE(kevents_only_for_watched_tasks), KTEST_CASE(orphaned_stopped_group_hung_up_and_continued));
