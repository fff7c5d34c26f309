// Fork on real kernel threads: the clone-flag refusals that must come
// before any allocation, the thread limit, the pending-signal restart with
// its freed PID, a child's and a thread's links in the process tree, vfork
// (also with the parent killed while it waits), the same-parent flag, and
// every count back where it was once the children are reaped.
#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/preempt.h>
#include <tovix/nsproxy.h> // before the clone flags' macros
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/x86/thread_info.h>
#include <uapi/tovix/sched.h>

#include "child_tasks.h"

using namespace child_tasks;

namespace {

int exit_at_once(void *) { do_exit(0); }

// A child that reports it runs, then waits to be told its exit code.
struct held {
    completion running;
    completion go;
    long code;
};

int held_child(void *arg)
{
    auto *h = static_cast<held *>(arg);
    complete(&h->running);
    wait_for_completion(&h->go);
    do_exit(h->code);
}

void held_init(held *h, long code)
{
    init_completion(&h->running);
    init_completion(&h->go);
    h->code = code;
}

// Refused combinations fail before a task, a PID or a process count is
// taken.  The runner is PID 1, its namespace's init: it may not ask for
// its own parent as its child's.
void clone_flags_refused_before_allocation(ktest *t)
{
    static const struct {
        const char *what;
        unsigned long flags;
    } cases[] = {
        {"thread without shared handlers", CLONE_THREAD | CLONE_VM},
        {"shared handlers without shared memory", CLONE_SIGHAND},
        {"new mount namespace, shared fs", CLONE_NEWNS | CLONE_FS},
        {"new user namespace, shared fs", CLONE_NEWUSER | CLONE_FS},
        {"shared handlers, new PID namespace", CLONE_SIGHAND | CLONE_VM | CLONE_NEWPID},
        {"shared handlers, new user namespace", CLONE_SIGHAND | CLONE_VM | CLONE_NEWUSER},
        {"same parent from init", CLONE_PARENT | SIGCHLD},
    };
    KT_EXPECT(t, current->signal->flags & SIGNAL_UNKILLABLE);
    for (const auto &c : cases) {
        counts base = snap();
        int last = init_pid_ns.last_pid;
        long r = sys_clone(c.flags, 0, nullptr, 0, nullptr);
        if (r != -EINVAL)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld", c.what, r);
        expect_counts(t, snap(), base, c.what);
        KT_EXPECT_EQ(t, total_forks, base.forks);
        KT_EXPECT_EQ(t, init_pid_ns.last_pid, last);
    }
}

// At the thread limit every fork fails, root's too; one below it passes.
void thread_limit(ktest *t)
{
    counts base = snap();
    int last = init_pid_ns.last_pid;
    int saved = max_threads;
    max_threads = nr_threads;
    int r = kernel_thread(exit_at_once, nullptr, SIGCHLD);
    max_threads = saved;
    KT_EXPECT_EQ(t, r, -EAGAIN);
    expect_counts(t, snap(), base, "refused");
    KT_EXPECT_EQ(t, total_forks, base.forks);
    KT_EXPECT_EQ(t, init_pid_ns.last_pid, last);

    max_threads = nr_threads + 1;
    r = kernel_thread(exit_at_once, nullptr, SIGCHLD);
    max_threads = saved;
    KT_EXPECT(t, r > 0);
    int status;
    if (r > 0)
        KT_EXPECT_EQ(t, reap(r, &status), r);
    expect_counts(t, snap(), base, "after reaping");
}

void caught(int) {}

struct pending_fork {
    ktest *t;
    completion done;
};

long fork_by_kernel_thread() { return kernel_thread(exit_at_once, nullptr, SIGCHLD); }
long fork_by_sys_fork() { return sys_fork(); }
long fork_by_sys_vfork() { return sys_vfork(); }
long fork_by_sys_clone() { return sys_clone(SIGCHLD, 0, nullptr, 0, nullptr); }

// Runs in a child with handlers of its own: a caught SIGUSR1 (neither
// ignored nor fatal) stays pending while it forks.
int fork_with_signal_pending(void *arg)
{
    auto *pf = static_cast<pending_fork *>(arg);
    ktest *t = pf->t;
    static const struct {
        const char *what;
        long (*fork)();
    } entries[] = {
        {"kernel_thread", fork_by_kernel_thread},
        {"fork", fork_by_sys_fork},
        {"vfork", fork_by_sys_vfork},
        {"clone", fork_by_sys_clone},
    };
    kernel_sigaction(SIGUSR1, caught);
    send_sig(SIGUSR1, current, 1);
    KT_EXPECT(t, signal_pending(current));
    for (const auto &e : entries) {
        counts base = snap();
        int last = init_pid_ns.last_pid;
        long r = e.fork();
        if (r != -ERESTARTNOINTR)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld", e.what, r);
        expect_counts(t, snap(), base, e.what);
        KT_EXPECT_EQ(t, total_forks, base.forks);
        // A number was taken, and given back.
        KT_EXPECT(t, init_pid_ns.last_pid != last);
        rcu_read_lock();
        KT_EXPECT(t, find_vpid(init_pid_ns.last_pid) == nullptr);
        rcu_read_unlock();
    }
    flush_signals(current);
    kernel_sigaction(SIGUSR1, SIG_DFL);
    int status;
    int r = kernel_thread(exit_at_once, nullptr, SIGCHLD);
    KT_EXPECT(t, r > 0);
    if (r > 0)
        KT_EXPECT_EQ(t, reap(r, &status), r);
    complete(&pf->done);
    do_exit(0);
}

void pending_signal_restarts_fork(ktest *t)
{
    counts base = snap();
    pending_fork pf = {t, {}};
    init_completion(&pf.done);
    int pid = kernel_thread(fork_with_signal_pending, &pf, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;
    wait_for_completion(&pf.done);
    int status;
    KT_EXPECT_EQ(t, reap(pid, &status), pid);
    KT_EXPECT_EQ(t, status, 0);
    expect_counts(t, snap(), base, "after reaping");
}

// A new process: its parent, tree and list links, its numbers and exit
// signal, and a co-kernel view that starts empty even when the parent's
// is not.  Reaping gives every count back.
void child_links(ktest *t)
{
    static const struct {
        int sig;
        unsigned long share; // extra clone flags
    } cases[] = {{SIGCHLD, 0}, {0, 0}, {SIGUSR2, 0}, {SIGCHLD, CLONE_FS}};
    for (const auto &c : cases) {
        const int sig = c.sig;
        counts base = snap();
        held h;
        held_init(&h, 3 << 8);
        thread_info *me = task_thread_info(current);
        me->oflux_flags |= 1u << TIP_NOTIFY;
        me->oflux_data.ptd[0] = &h;
        int pid = kernel_thread(held_child, &h, (unsigned long)sig | c.share);
        me->oflux_flags &= ~(1u << TIP_NOTIFY);
        me->oflux_data.ptd[0] = nullptr;
        KT_EXPECT(t, pid > 0);
        if (pid <= 0)
            continue;
        wait_for_completion(&h.running);
        task_struct *p = task_of(pid);
        KT_EXPECT(t, p != nullptr);
        if (!p)
            continue;

        counts now = snap();
        KT_EXPECT_EQ(t, now.threads, base.threads + 1);
        KT_EXPECT_EQ(t, now.processes, base.processes + 1);
        KT_EXPECT_EQ(t, now.leaders, base.leaders + 1);
        KT_EXPECT_EQ(t, now.free_pids, base.free_pids - 1);
        KT_EXPECT_EQ(t, now.forks, base.forks + 1);
        KT_EXPECT_EQ(t, now.nsproxy_refs, base.nsproxy_refs + 1);
        KT_EXPECT_EQ(t, now.fs_users, base.fs_users + (c.share & CLONE_FS ? 1 : 0));
        KT_EXPECT_EQ(t, p->fs == current->fs, (c.share & CLONE_FS) != 0);
        KT_EXPECT(t, p->nsproxy == current->nsproxy);

        read_lock(&tasklist_lock);
        KT_EXPECT(t, p->real_parent == current);
        KT_EXPECT(t, p->parent == current);
        KT_EXPECT(t, on_list(&current->children, &p->sibling));
        KT_EXPECT(t, on_list(&init_task.tasks, &p->tasks));
        KT_EXPECT(t, pid_task(find_vpid(pid), PIDTYPE_PID) == p);
        KT_EXPECT_EQ(t, p->pid, pid);
        KT_EXPECT_EQ(t, p->tgid, pid);
        KT_EXPECT(t, p->group_leader == p);
        KT_EXPECT_EQ(t, p->exit_signal, sig);
        KT_EXPECT(t, p->signal != current->signal);
        KT_EXPECT(t, p->sighand != current->sighand);
        KT_EXPECT_EQ(t, p->signal->nr_threads, 1);
        KT_EXPECT(t, task_pgrp(p) == task_pgrp(current));
        KT_EXPECT(t, task_session(p) == task_session(current));
        KT_EXPECT_EQ(t, task_thread_info(p)->oflux_flags, 0u);
        KT_EXPECT(t, task_thread_info(p)->oflux_data.ptd[0] == nullptr);
        read_unlock(&tasklist_lock);

        complete(&h.go);
        int status;
        KT_EXPECT_EQ(t, reap(pid, &status), pid);
        KT_EXPECT_EQ(t, status, 3 << 8);
        expect_counts(t, snap(), base, "after reaping");
        KT_EXPECT_EQ(t, total_forks, base.forks + 1);
        KT_EXPECT(t, !on_list(&current->children, &p->sibling));
        KT_EXPECT(t, !on_list(&init_task.tasks, &p->tasks));
        rcu_read_lock();
        KT_EXPECT(t, find_vpid(pid) == nullptr);
        rcu_read_unlock();
        put_task_struct(p);
    }
}

// A leader that makes one thread and holds it until told.
struct group2 {
    completion ready;
    completion thread_go, leader_go;
    int thread_pid;
};

int group2_thread(void *arg)
{
    auto *g = static_cast<group2 *>(arg);
    wait_for_completion(&g->thread_go);
    do_exit(0);
}

// Ready once the thread's number is stored: on another CPU the thread
// may run before kernel_thread returns here.
int group2_leader(void *arg)
{
    auto *g = static_cast<group2 *>(arg);
    g->thread_pid = kernel_thread(group2_thread, g, CLONE_THREAD | CLONE_SIGHAND);
    complete(&g->ready);
    wait_for_completion(&g->leader_go);
    do_exit(0);
}

// A thread joins its creator's group: same group number, leader, signal
// state and handlers, the caller's parent, no exit signal, one more in the
// group's counts and the task count, no new process.
void thread_links(ktest *t)
{
    counts base = snap();
    group2 g;
    init_completion(&g.ready);
    init_completion(&g.thread_go);
    init_completion(&g.leader_go);
    g.thread_pid = 0;
    int lpid = kernel_thread(group2_leader, &g, SIGCHLD);
    KT_EXPECT(t, lpid > 0);
    if (lpid <= 0)
        return;
    wait_for_completion(&g.ready);
    KT_EXPECT(t, g.thread_pid > 0);
    task_struct *l = task_of(lpid);
    task_struct *th = g.thread_pid > 0 ? task_of(g.thread_pid) : nullptr;
    KT_EXPECT(t, l && th);
    if (l && th) {
        counts now = snap();
        KT_EXPECT_EQ(t, now.threads, base.threads + 2);
        KT_EXPECT_EQ(t, now.processes, base.processes + 2);
        KT_EXPECT_EQ(t, now.leaders, base.leaders + 1);
        read_lock(&tasklist_lock);
        KT_EXPECT_EQ(t, th->tgid, lpid);
        KT_EXPECT_EQ(t, th->pid, g.thread_pid);
        KT_EXPECT(t, th->group_leader == l);
        KT_EXPECT(t, th->signal == l->signal);
        KT_EXPECT(t, th->sighand == l->sighand);
        KT_EXPECT_EQ(t, atomic_read(&l->sighand->count), 2);
        KT_EXPECT(t, th->real_parent == current);
        KT_EXPECT_EQ(t, th->exit_signal, -1);
        KT_EXPECT(t, !thread_group_leader(th));
        KT_EXPECT_EQ(t, l->signal->nr_threads, 2);
        KT_EXPECT_EQ(t, atomic_read(&l->signal->live), 2);
        KT_EXPECT(t, on_list(&l->thread_group, &th->thread_group));
        KT_EXPECT(t, on_list(&l->signal->thread_head, &th->thread_node));
        KT_EXPECT(t, on_list(&current->children, &l->sibling));
        KT_EXPECT(t, !on_list(&current->children, &th->sibling));
        KT_EXPECT(t, !on_list(&init_task.tasks, &th->tasks));
        KT_EXPECT(t, task_tgid(th) == task_pid(l));
        KT_EXPECT(t, pid_task(find_vpid(g.thread_pid), PIDTYPE_PID) == th);
        read_unlock(&tasklist_lock);
    }
    complete(&g.thread_go);
    if (th) {
        // A thread is released at once: no zombie for anyone to reap.
        wait_released(th);
        KT_EXPECT_EQ(t, th->exit_state, EXIT_DEAD);
        KT_EXPECT_EQ(t, l->signal->nr_threads, 1);
        KT_EXPECT_EQ(t, atomic_read(&l->sighand->count), 1);
        put_task_struct(th);
    }
    complete(&g.leader_go);
    int status;
    KT_EXPECT_EQ(t, reap(lpid, &status), lpid);
    if (l)
        put_task_struct(l);
    expect_counts(t, snap(), base, "after reaping");
}

struct vforked {
    volatile bool done;
    bool parent_asleep;
};

int vfork_child(void *arg)
{
    auto *v = static_cast<vforked *>(arg);
    // Done only once the parent has gone to sleep, which a parent that
    // does not wait for the child does at the latest in its reap, or
    // after a long while.  A count of yields is no such while: a parent
    // preempted between starting the child and its wait stays runnable
    // until the child has used up its lead in the scheduler's order,
    // which a thousand short yields need not do.
    task_struct *parent = current->real_parent;
    unsigned long give_up = jiffies + 30 * HZ;
    while (__atomic_load_n(&parent->state, __ATOMIC_RELAXED) == TASK_RUNNING && time_before(jiffies, give_up))
        let_others_run();
    v->parent_asleep = __atomic_load_n(&parent->state, __ATOMIC_RELAXED) != TASK_RUNNING;
    v->done = true;
    do_exit(0);
}

// vfork returns once the child has let go of the memory it borrowed (here:
// exited), not when it was started.
void vfork_waits_for_the_child(ktest *t)
{
    counts base = snap();
    vforked v = {false, false};
    int pid = kernel_thread(vfork_child, &v, CLONE_VFORK | SIGCHLD);
    KT_EXPECT(t, pid > 0);
    KT_EXPECT(t, v.done);
    KT_EXPECT(t, v.parent_asleep);
    if (pid <= 0)
        return;
    task_struct *p = task_of(pid);
    if (p) {
        KT_EXPECT(t, p->flags & PF_EXITING);
        KT_EXPECT(t, p->vfork_done == nullptr);
        put_task_struct(p);
    }
    int status;
    KT_EXPECT_EQ(t, reap(pid, &status), pid);
    expect_counts(t, snap(), base, "after reaping");
}

// ---- A vfork parent killed while it waits returns at once, and the child
// no longer holds the completion that lived on the parent's stack.
struct vfork_kill {
    completion child_running, release_child;
    volatile bool returned;
    long ret;
    bool done_cleared;
};

int vfork_kill_child(void *arg)
{
    auto *vk = static_cast<vfork_kill *>(arg);
    complete(&vk->child_running);
    wait_for_completion(&vk->release_child);
    do_exit(0);
}

int vfork_kill_parent(void *arg)
{
    auto *vk = static_cast<vfork_kill *>(arg);
    vk->ret = kernel_thread(vfork_kill_child, vk, CLONE_VFORK | SIGCHLD);
    task_struct *c = vk->ret > 0 ? task_of((int)vk->ret) : nullptr;
    if (c) {
        vk->done_cleared = c->vfork_done == nullptr;
        put_task_struct(c);
    }
    vk->returned = true;
    do_exit(0); // the child goes on, adopted by init
}

void vfork_parent_killed(ktest *t)
{
    counts base = snap();
    vfork_kill vk = {{}, {}, false, 0, false};
    init_completion(&vk.child_running);
    init_completion(&vk.release_child);
    int mpid = kernel_thread(vfork_kill_parent, &vk, SIGCHLD);
    KT_EXPECT(t, mpid > 0);
    if (mpid <= 0)
        return;
    wait_for_completion(&vk.child_running);
    task_struct *m = task_of(mpid);
    KT_EXPECT(t, m != nullptr);
    if (m) {
        while (__atomic_load_n(&m->state, __ATOMIC_RELAXED) == TASK_RUNNING)
            let_others_run();
        KT_EXPECT(t, !vk.returned);
        KT_EXPECT_EQ(t, send_sig(SIGKILL, m, 1), 0);
        // A second at most: a parent the kill does not wake is a failure,
        // not a hang (the child's exit then lets it go).
        unsigned long end = jiffies + HZ;
        while (!vk.returned && time_before(jiffies, end))
            let_others_run();
        KT_EXPECT(t, vk.returned);
        complete(&vk.release_child);
        wait_exit_state(m);
        KT_EXPECT(t, vk.ret > 0);
        KT_EXPECT(t, vk.done_cleared);
        put_task_struct(m);
    } else {
        complete(&vk.release_child);
    }
    int status;
    KT_EXPECT_EQ(t, reap(mpid, &status), mpid);
    if (vk.ret > 0)
        KT_EXPECT_EQ(t, reap((int)vk.ret, &status), vk.ret);
    expect_counts(t, snap(), base, "after reaping");
}

// ---- A vfork parent killed while its child is completing the completion
// (the test build's hook in mm_release, between taking it and completing
// it) does not leave do_fork before the child is done with its stack.
struct vfork_window {
    completion go;
    task_struct *parent; // whose vfork child the hook acts for
    volatile bool returned;
    bool hook_ran, returned_in_window;
    long ret;
};

vfork_window *window_case;

int window_child(void *arg)
{
    auto *vw = static_cast<vfork_window *>(arg);
    wait_for_completion(&vw->go);
    do_exit(0);
}

int window_parent(void *arg)
{
    auto *vw = static_cast<vfork_window *>(arg);
    vw->ret = kernel_thread(window_child, vw, CLONE_VFORK | SIGCHLD);
    vw->returned = true;
    do_exit(0);
}

// Runs in the child, possibly under a spinlock: it kills the waiting
// parent and gives it a while to come back, spinning, not sleeping.  A
// parent that does come back left the completion on a dead frame; the
// hook waits until the parent is off its CPU for good and makes that
// memory a fresh completion, so the late complete lands on a stack the
// case still holds and reports the fault instead of hanging on garbage.
void vfork_window_hook(task_struct *tsk, completion *vfork)
{
    vfork_window *vw = window_case;
    if (!vw || tsk->real_parent != vw->parent)
        return;
    vw->hook_ran = true;
    send_sig(SIGKILL, vw->parent, 1);
    // Short: with the lock held nothing else runs on this CPU meanwhile.
    // A woken parent that can return does so at once (it preempts us).
    unsigned long end = jiffies + HZ / 10;
    while (!vw->returned && time_before(jiffies, end))
        arch_cpu_relax();
    vw->returned_in_window = vw->returned;
    if (vw->returned_in_window && !in_atomic()) {
        wait_exit_state(vw->parent);
        while (__atomic_load_n(&vw->parent->on_cpu, __ATOMIC_ACQUIRE))
            let_others_run();
        init_completion(vfork);
    }
}

void vfork_parent_killed_in_the_window(ktest *t)
{
    counts base = snap();
    vfork_window vw = {{}, nullptr, false, false, false, 0};
    init_completion(&vw.go);
    int mpid = kernel_thread(window_parent, &vw, SIGCHLD);
    KT_EXPECT(t, mpid > 0);
    if (mpid <= 0)
        return;
    task_struct *m = task_of(mpid);
    KT_EXPECT(t, m != nullptr);
    if (m) {
        vw.parent = m;
        window_case = &vw;
        mm_release_vfork_hook = vfork_window_hook;
    }
    complete(&vw.go);
    if (m) {
        wait_exit_state(m);
        // The child too: the parent's stack must stay allocated until the
        // child is past its complete, wherever that lands.
        task_struct *c = vw.ret > 0 ? task_of((int)vw.ret) : nullptr;
        if (c) {
            wait_exit_state(c);
            put_task_struct(c);
        }
        mm_release_vfork_hook = nullptr;
        window_case = nullptr;
        KT_EXPECT(t, vw.hook_ran);
        KT_EXPECT(t, !vw.returned_in_window);
        KT_EXPECT(t, vw.returned && vw.ret > 0);
        put_task_struct(m);
    }
    int status;
    KT_EXPECT_EQ(t, reap(mpid, &status), mpid);
    if (vw.ret > 0)
        KT_EXPECT_EQ(t, reap((int)vw.ret, &status), vw.ret);
    expect_counts(t, snap(), base, "after reaping");
}

// ---- A child made with the same-parent flag is its creator's sibling and
// takes the creator's exit signal, whatever the flags say.
struct same_parent {
    completion made, go;
    int x_pid;
};

int same_parent_x(void *arg)
{
    auto *s = static_cast<same_parent *>(arg);
    wait_for_completion(&s->go);
    do_exit(0);
}

int same_parent_m(void *arg)
{
    auto *s = static_cast<same_parent *>(arg);
    s->x_pid = kernel_thread(same_parent_x, s, CLONE_PARENT);
    complete(&s->made);
    wait_for_completion(&s->go);
    do_exit(0);
}

void same_parent_sibling(ktest *t)
{
    counts base = snap();
    same_parent s;
    init_completion(&s.made);
    init_completion(&s.go);
    s.x_pid = 0;
    int mpid = kernel_thread(same_parent_m, &s, SIGUSR2);
    KT_EXPECT(t, mpid > 0);
    if (mpid <= 0)
        return;
    wait_for_completion(&s.made);
    KT_EXPECT(t, s.x_pid > 0);
    task_struct *m = task_of(mpid), *x = s.x_pid > 0 ? task_of(s.x_pid) : nullptr;
    if (m && x) {
        read_lock(&tasklist_lock);
        KT_EXPECT(t, x->real_parent == current);
        KT_EXPECT(t, x->parent == current);
        KT_EXPECT(t, on_list(&current->children, &x->sibling));
        KT_EXPECT(t, list_empty(&m->children));
        KT_EXPECT_EQ(t, x->exit_signal, SIGUSR2);
        KT_EXPECT_EQ(t, x->tgid, s.x_pid);
        read_unlock(&tasklist_lock);
    }
    complete_all(&s.go);
    int status;
    KT_EXPECT_EQ(t, reap(mpid, &status), mpid);
    if (s.x_pid > 0)
        KT_EXPECT_EQ(t, reap(s.x_pid, &status), s.x_pid);
    if (m)
        put_task_struct(m);
    if (x)
        put_task_struct(x);
    expect_counts(t, snap(), base, "after reaping");
    KT_EXPECT(t, !signal_pending(current));
}

} // namespace

KTEST_SUITE(task_fork, KTEST_CASE(clone_flags_refused_before_allocation), KTEST_CASE(thread_limit),
            KTEST_CASE(pending_signal_restarts_fork), KTEST_CASE(child_links), KTEST_CASE(thread_links),
            KTEST_CASE(vfork_waits_for_the_child), KTEST_CASE(vfork_parent_killed),
            KTEST_CASE(vfork_parent_killed_in_the_window), KTEST_CASE(same_parent_sibling));
