// Waiting for children, with real children: kernel threads made by
// kernel_thread that exit through do_exit or sys_exit.  Each case runs in
// a parent thread of its own, so the only children a wait can find are
// the ones the case made, and SIGCHLD has its default action there; the
// runner collects that parent by PID.  Every case reaps what it makes.
#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/pid.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/sys_task.h>
#include <tovix/uaccess.h>
#include <tovix/wait_opts.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/wait.h>

namespace {

constexpr unsigned long kThreadFlags = CLONE_THREAD | CLONE_SIGHAND | CLONE_VM;
constexpr int kIntMin = -2147483647 - 1;
// A state that comes without a wake-up to sleep on is polled; the tick
// preempts the poller so the task it waits for runs.  Four seconds of
// ticks at most.
constexpr unsigned long kPollTicks = 4 * HZ;

template <typename Cond> bool poll_until(Cond cond)
{
    unsigned long end = jiffies + kPollTicks;
    for (;;) {
        if (cond())
            return true;
        if (time_after(jiffies, end))
            return false;
        cpu_relax();
    }
}

// Below the kernel, mapped by nothing: every access faults.
template <typename T> T *unmapped() { return reinterpret_cast<T *>(PAGE_OFFSET - 4 * PAGE_SIZE); }

// ---------------------------------------------------------------- fixture

struct case_run {
    ktest *t;
    void (*body)(ktest *);
};

void set_sigchld_action(__sighandler_t handler, unsigned long flags)
{
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[SIGCHLD - 1].sa.sa_handler = handler;
    current->sighand->action[SIGCHLD - 1].sa.sa_flags = flags;
    spin_unlock_irq(&current->sighand->siglock);
}

int case_parent(void *arg)
{
    auto *run = static_cast<case_run *>(arg);
    set_sigchld_action(SIG_DFL, 0);
    run->body(run->t);
    // Whatever a failed case left behind is reaped here rather than by PID 1.
    while (sys_wait4(-1, nullptr, __WALL, nullptr) > 0) {
    }
    do_exit(0);
}

// Runs body in a fresh parent thread and collects that thread.
void in_fresh_parent(ktest *t, void (*body)(ktest *))
{
    case_run run = {t, body};
    spin_lock_irq(&current->sighand->siglock);
    struct k_sigaction saved = current->sighand->action[SIGCHLD - 1];
    spin_unlock_irq(&current->sighand->siglock);
    set_sigchld_action(SIG_DFL, 0);

    int pid = kernel_thread(case_parent, &run, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid > 0) {
        int status = -1;
        KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
        KT_EXPECT_EQ(t, status, 0);
    }

    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[SIGCHLD - 1] = saved;
    spin_unlock_irq(&current->sighand->siglock);
}

// A child that exits with a given code, once allowed to.
struct exiter {
    long code;
    bool via_sys_exit; // exit(2)'s argument rather than do_exit's code
    struct completion go;
    bool hold;         // wait for `go` first
    struct task_struct *sleeper; // exit only once this task is asleep
};

int exiter_main(void *arg)
{
    auto *e = static_cast<exiter *>(arg);
    if (e->hold)
        wait_for_completion(&e->go);
    if (e->sleeper)
        poll_until([e] { return READ_ONCE(e->sleeper->state) == TASK_INTERRUPTIBLE; });
    if (e->via_sys_exit)
        sys_exit((int)e->code);
    do_exit(e->code);
}

void exiter_init(exiter *e, long code, bool hold)
{
    memset(e, 0, sizeof(*e));
    e->code = code;
    e->hold = hold;
    init_completion(&e->go);
}

// The state of the task with that PID: its exit_state, -1 when it is gone.
int exit_state_of(int pid)
{
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    int state = p ? READ_ONCE(p->exit_state) : -1;
    rcu_read_unlock();
    return state;
}

// Until the task's exit state is `state` (-1: gone); false if that
// never comes.
bool wait_for_state(int pid, int state)
{
    return poll_until([pid, state] { return exit_state_of(pid) == state; });
}

// Until the task with that PID sleeps in `state`.
bool wait_for_sleep(int pid, long state)
{
    return poll_until([pid, state] {
        rcu_read_lock();
        struct task_struct *p = find_task_by_vpid(pid);
        bool asleep = p && READ_ONCE(p->state) == state;
        rcu_read_unlock();
        return asleep;
    });
}

void siginfo_fill(siginfo_t *info)
{
    memset(info, 0x5a, sizeof(*info));
}

// ---------------------------------------------------------------- exit reports

struct exit_case {
    long code;
    bool via_sys_exit;
    int word;      // wait4's status word
    int why;       // si_code
    int reported;  // si_status
};

const exit_case kExitCases[] = {
    {0x300, false, 0x300, CLD_EXITED, 3},
    {9, false, 9, CLD_KILLED, 9},         // as a SIGKILL death leaves it
    {0x86, false, 0x86, CLD_DUMPED, 6},   // SIGABRT with a core
    {0x1ff, true, 0xff00, CLD_EXITED, 255}, // exit(2) keeps the low byte
};

// waitid with WNOWAIT reports without consuming; wait4 then reaps the same
// zombie with the status word.
void exit_statuses_body(ktest *t)
{
    for (const exit_case &c : kExitCases) {
        exiter e;
        exiter_init(&e, c.code, false);
        e.via_sys_exit = c.via_sys_exit;
        int pid = kernel_thread(exiter_main, &e, SIGCHLD);
        KT_EXPECT(t, pid > 0);
        if (pid <= 0)
            return;

        siginfo_t info;
        siginfo_fill(&info);
        KT_EXPECT_EQ(t, sys_waitid(P_PID, pid, &info, WEXITED | WNOWAIT, nullptr), 0);
        KT_EXPECT_EQ(t, info.si_signo, SIGCHLD);
        KT_EXPECT_EQ(t, info.si_errno, 0);
        KT_EXPECT_EQ(t, info.si_code, c.why);
        KT_EXPECT_EQ(t, info.si_pid, pid);
        KT_EXPECT_EQ(t, info.si_uid, 0u);
        KT_EXPECT_EQ(t, info.si_status, c.reported);
        KT_EXPECT_EQ(t, exit_state_of(pid), EXIT_ZOMBIE);

        int status = -1;
        KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
        KT_EXPECT_EQ(t, status, c.word);
        KT_EXPECT_EQ(t, sys_wait4(pid, &status, WNOHANG, nullptr), -ECHILD);
    }
}

void exit_statuses(ktest *t) { in_fresh_parent(t, exit_statuses_body); }

// A second WNOWAIT report is the same; the waitid that reaps reports it
// once more; then it is gone.
void wnowait_leaves_the_zombie_body(ktest *t)
{
    exiter e;
    exiter_init(&e, 0x500, false);
    int pid = kernel_thread(exiter_main, &e, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;
    for (int round = 0; round < 3; round++) {
        siginfo_t info;
        siginfo_fill(&info);
        int opts = WEXITED | (round < 2 ? WNOWAIT : 0);
        KT_EXPECT_EQ(t, sys_waitid(P_ALL, 0, &info, opts, nullptr), 0);
        KT_EXPECT_EQ(t, info.si_code, CLD_EXITED);
        KT_EXPECT_EQ(t, info.si_pid, pid);
        KT_EXPECT_EQ(t, info.si_status, 5);
    }
    siginfo_t info;
    KT_EXPECT_EQ(t, sys_waitid(P_ALL, 0, &info, WEXITED | WNOHANG, nullptr), -ECHILD);
    KT_EXPECT(t, wait_for_state(pid, -1));
}

void wnowait_leaves_the_zombie(ktest *t) { in_fresh_parent(t, wnowait_leaves_the_zombie_body); }

// A live child: WNOHANG answers 0 (not -ECHILD), and waitid then clears the
// six fields a report would have set.
void wnohang_body(ktest *t)
{
    exiter e;
    exiter_init(&e, 0, true);
    int pid = kernel_thread(exiter_main, &e, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;

    int status = 77;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WNOHANG, nullptr), 0);
    KT_EXPECT_EQ(t, sys_wait4(-1, &status, WNOHANG, nullptr), 0);
    KT_EXPECT_EQ(t, sys_wait4(0, &status, WNOHANG, nullptr), 0); // our own process group
    KT_EXPECT_EQ(t, status, 77);

    siginfo_t info;
    siginfo_fill(&info);
    KT_EXPECT_EQ(t, sys_waitid(P_PID, pid, &info, WEXITED | WNOHANG, nullptr), 0);
    KT_EXPECT_EQ(t, info.si_signo, 0);
    KT_EXPECT_EQ(t, info.si_errno, 0);
    KT_EXPECT_EQ(t, info.si_code, 0);
    KT_EXPECT_EQ(t, info.si_pid, 0);
    KT_EXPECT_EQ(t, info.si_uid, 0u);
    KT_EXPECT_EQ(t, info.si_status, 0);
    // Clearing is a store like the others: a bad record faults.
    KT_EXPECT_EQ(t, sys_waitid(P_ALL, 0, unmapped<siginfo_t>(), WEXITED | WNOHANG, nullptr), -EFAULT);

    complete(&e.go);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0);
}

void wnohang(ktest *t) { in_fresh_parent(t, wnohang_body); }

// No child that could ever report: -ECHILD at once, even with WNOHANG, and
// for selectors that name nothing, the most negative group among them.
void echild_body(ktest *t)
{
    int status = 0;
    KT_EXPECT_EQ(t, sys_wait4(-1, &status, WNOHANG, nullptr), -ECHILD);
    KT_EXPECT_EQ(t, sys_wait4(-1, &status, 0, nullptr), -ECHILD);
    siginfo_t info;
    KT_EXPECT_EQ(t, sys_waitid(P_ALL, 0, &info, WEXITED, nullptr), -ECHILD);

    exiter e;
    exiter_init(&e, 0, true);
    int pid = kernel_thread(exiter_main, &e, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;
    // A live child, but none of these names it.
    KT_EXPECT_EQ(t, sys_wait4(kIntMin, &status, WNOHANG, nullptr), -ECHILD);
    KT_EXPECT_EQ(t, sys_wait4(kIntMin, &status, 0, nullptr), -ECHILD);
    KT_EXPECT_EQ(t, sys_wait4(1, &status, WNOHANG, nullptr), -ECHILD);           // not our child
    KT_EXPECT_EQ(t, sys_wait4(pid_max + 1, &status, WNOHANG, nullptr), -ECHILD); // nobody
    KT_EXPECT_EQ(t, sys_waitid(P_PID, pid_max + 1, &info, WEXITED | WNOHANG, nullptr), -ECHILD);
    // A PID naming us, not a child of ours.
    KT_EXPECT_EQ(t, sys_wait4((int)sys_getpid(), &status, WNOHANG, nullptr), -ECHILD);

    complete(&e.go);
    KT_EXPECT_EQ(t, sys_wait4(-1, &status, 0, nullptr), pid);
}

void echild(ktest *t) { in_fresh_parent(t, echild_body); }

// A child whose exit signal is not SIGCHLD is seen only by __WCLONE or
// __WALL waits; __WCLONE hides the SIGCHLD children.
void clone_children_body(ktest *t)
{
    exiter quiet, loud;
    exiter_init(&quiet, 0x100, false);
    exiter_init(&loud, 0x200, false);
    int qpid = kernel_thread(exiter_main, &quiet, 0);
    int lpid = kernel_thread(exiter_main, &loud, SIGCHLD);
    KT_EXPECT(t, qpid > 0 && lpid > 0);
    if (qpid <= 0 || lpid <= 0)
        return;
    KT_EXPECT(t, wait_for_state(qpid, EXIT_ZOMBIE));
    KT_EXPECT(t, wait_for_state(lpid, EXIT_ZOMBIE));

    int status = 0;
    KT_EXPECT_EQ(t, sys_wait4(qpid, &status, WNOHANG, nullptr), -ECHILD);
    KT_EXPECT_EQ(t, sys_wait4(lpid, &status, __WCLONE | WNOHANG, nullptr), -ECHILD);
    KT_EXPECT_EQ(t, sys_wait4(-1, &status, __WCLONE, nullptr), qpid);
    KT_EXPECT_EQ(t, status, 0x100);
    KT_EXPECT_EQ(t, sys_wait4(-1, &status, __WCLONE | WNOHANG, nullptr), -ECHILD);
    KT_EXPECT_EQ(t, sys_wait4(-1, &status, 0, nullptr), lpid);
    KT_EXPECT_EQ(t, status, 0x200);

    // __WALL takes both kinds, in whatever order.
    exiter_init(&quiet, 0x300, false);
    exiter_init(&loud, 0x400, false);
    qpid = kernel_thread(exiter_main, &quiet, 0);
    lpid = kernel_thread(exiter_main, &loud, SIGCHLD);
    KT_EXPECT(t, qpid > 0 && lpid > 0);
    int seen = 0;
    for (int i = 0; i < 2; i++) {
        long got = sys_wait4(-1, &status, __WALL, nullptr);
        if (got == qpid && status == 0x300)
            seen |= 1;
        else if (got == lpid && status == 0x400)
            seen |= 2;
        else
            ktest_fail(t, __FILE__, __LINE__, "wait4(__WALL) gave %ld status %#x", got, status);
    }
    KT_EXPECT_EQ(t, seen, 3);
    KT_EXPECT_EQ(t, sys_wait4(-1, &status, __WALL | WNOHANG, nullptr), -ECHILD);
}

void clone_children(ktest *t) { in_fresh_parent(t, clone_children_body); }

// ---------------------------------------------------------------- parents that do not wait

bool sigchld_pending_in_group(void)
{
    spin_lock_irq(&current->sighand->siglock);
    bool pending = sigismember(&current->signal->shared_pending.signal, SIGCHLD);
    spin_unlock_irq(&current->sighand->siglock);
    return pending;
}

// SIGCHLD ignored: the child never becomes a waitable zombie, the wait
// that was waiting for it ends with -ECHILD, and no SIGCHLD is queued.
void sigchld_ignored_body(ktest *t)
{
    set_sigchld_action(SIG_IGN, 0);
    exiter e;
    exiter_init(&e, 0x100, false);
    e.sleeper = current; // so the wait below is asleep when the child dies
    int pid = kernel_thread(exiter_main, &e, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;
    int status = 0;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), -ECHILD);
    KT_EXPECT(t, wait_for_state(pid, -1));
    KT_EXPECT(t, !sigchld_pending_in_group());
    set_sigchld_action(SIG_DFL, 0);
}

void sigchld_ignored(ktest *t) { in_fresh_parent(t, sigchld_ignored_body); }

// SA_NOCLDWAIT: no zombie either, but SIGCHLD is still sent.  It is
// blocked here, so it stays queued and does not end the wait early.
void nocldwait_body(ktest *t)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    spin_lock_irq(&current->sighand->siglock);
    old = current->blocked;
    sigorsets(&block, &block, &old);
    __set_task_blocked(current, &block);
    spin_unlock_irq(&current->sighand->siglock);
    set_sigchld_action(SIG_DFL, SA_NOCLDWAIT);

    exiter e;
    exiter_init(&e, 0x100, false);
    int pid = kernel_thread(exiter_main, &e, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid > 0) {
        int status = 0;
        KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), -ECHILD);
        KT_EXPECT(t, wait_for_state(pid, -1));
        KT_EXPECT(t, sigchld_pending_in_group());
    }

    set_sigchld_action(SIG_DFL, 0);
    flush_signals(current);
    spin_lock_irq(&current->sighand->siglock);
    __set_task_blocked(current, &old);
    spin_unlock_irq(&current->sighand->siglock);
}

void nocldwait(ktest *t) { in_fresh_parent(t, nocldwait_body); }

// ---------------------------------------------------------------- thread groups

struct ids {
    long pid, tid, ppid;
};

struct group_scene {
    ktest *t;
    ids leader, thread;
    int thread_tid; // as kernel_thread told the leader
    struct completion thread_go, thread_done;
    bool leader_waits_for_thread;
};

void read_ids(ids *out)
{
    out->pid = sys_getpid();
    out->tid = sys_gettid();
    out->ppid = sys_getppid();
}

int group_thread_main(void *arg)
{
    auto *s = static_cast<group_scene *>(arg);
    read_ids(&s->thread);
    complete(&s->thread_done);
    wait_for_completion(&s->thread_go);
    do_exit(0);
}

int group_leader_main(void *arg)
{
    auto *s = static_cast<group_scene *>(arg);
    read_ids(&s->leader);
    s->thread_tid = kernel_thread(group_thread_main, s, kThreadFlags);
    if (s->thread_tid > 0)
        wait_for_completion(&s->thread_done);
    // The leader goes first; the group lives on in its thread.
    do_exit(0x700);
}

// getpid is the group's number in every thread, gettid the thread's own,
// getppid the process's parent; and a leader that died before its
// thread is a zombie nobody may reap until the thread is gone too.
void thread_group_body(ktest *t)
{
    group_scene s = {};
    s.t = t;
    init_completion(&s.thread_go);
    init_completion(&s.thread_done);
    int pid = kernel_thread(group_leader_main, &s, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;

    KT_EXPECT(t, wait_for_state(pid, EXIT_ZOMBIE));
    KT_EXPECT(t, s.thread_tid > 0);
    long me = sys_getpid();
    KT_EXPECT_EQ(t, s.leader.pid, pid);
    KT_EXPECT_EQ(t, s.leader.tid, pid);
    KT_EXPECT_EQ(t, s.leader.ppid, me);
    KT_EXPECT_EQ(t, s.thread.pid, pid);
    KT_EXPECT_EQ(t, s.thread.tid, s.thread_tid);
    KT_EXPECT(t, s.thread.tid != pid);
    KT_EXPECT_EQ(t, s.thread.ppid, me);

    // The zombie leader still has a live thread: nothing to reap yet, but
    // something will come (0, not -ECHILD).
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WNOHANG, nullptr), 0);
    KT_EXPECT_EQ(t, sys_wait4(-1, &status, WNOHANG | __WALL, nullptr), 0);
    siginfo_t info;
    KT_EXPECT_EQ(t, sys_waitid(P_PID, pid, &info, WEXITED | WNOWAIT | WNOHANG, nullptr), 0);
    KT_EXPECT_EQ(t, info.si_pid, 0);
    // A thread announces its end with no signal: a plain wait never
    // looks at it.
    KT_EXPECT_EQ(t, sys_wait4(s.thread_tid, &status, WNOHANG, nullptr), -ECHILD);
    KT_EXPECT_EQ(t, exit_state_of(pid), EXIT_ZOMBIE);

    complete(&s.thread_go);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0x700);
    KT_EXPECT(t, wait_for_state(s.thread_tid, -1));
}

void thread_group(ktest *t) { in_fresh_parent(t, thread_group_body); }

// A child of one thread, waited for by another thread of the group.
struct sibling_scene {
    exiter child;
    int child_pid;
    struct completion made, go;
    long only_mine, whole_group;
    int status;
};

int child_making_thread(void *arg)
{
    auto *s = static_cast<sibling_scene *>(arg);
    s->child_pid = kernel_thread(exiter_main, &s->child, SIGCHLD);
    complete(&s->made);
    wait_for_completion(&s->go);
    do_exit(0);
}

int waiting_leader(void *arg)
{
    auto *s = static_cast<sibling_scene *>(arg);
    if (kernel_thread(child_making_thread, s, kThreadFlags) > 0) {
        wait_for_completion(&s->made);
        if (s->child_pid > 0 && wait_for_state(s->child_pid, EXIT_ZOMBIE)) {
            s->only_mine = sys_wait4(s->child_pid, &s->status, __WNOTHREAD | WNOHANG, nullptr);
            s->whole_group = sys_wait4(s->child_pid, &s->status, 0, nullptr);
        }
        complete(&s->go);
    }
    do_exit(0);
}

// Waits look at the children of every thread of the group, unless
// __WNOTHREAD keeps them to the caller's own.
void other_threads_children_body(ktest *t)
{
    sibling_scene s;
    memset(&s, 0, sizeof(s));
    exiter_init(&s.child, 0x600, false);
    init_completion(&s.made);
    init_completion(&s.go);
    s.only_mine = s.whole_group = 1;
    int pid = kernel_thread(waiting_leader, &s, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT(t, s.child_pid > 0);
    KT_EXPECT_EQ(t, s.only_mine, -ECHILD);
    KT_EXPECT_EQ(t, s.whole_group, s.child_pid);
    KT_EXPECT_EQ(t, s.status, 0x600);
}

void other_threads_children(ktest *t) { in_fresh_parent(t, other_threads_children_body); }

// The runner's own numbers: getppid follows real_parent.
void ids_of_the_runner(ktest *t)
{
    KT_EXPECT_EQ(t, sys_getpid(), current->tgid);
    KT_EXPECT_EQ(t, sys_gettid(), current->pid);
    KT_EXPECT_EQ(t, sys_getppid(), current->real_parent->tgid);
}

// ---------------------------------------------------------------- copy-out and usage

// A fault storing the status word is reported, and the child is reaped
// all the same.
void status_fault_body(ktest *t)
{
    exiter e;
    exiter_init(&e, 0x200, false);
    int pid = kernel_thread(exiter_main, &e, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;
    KT_EXPECT_EQ(t, sys_wait4(pid, unmapped<int>(), 0, nullptr), -EFAULT);
    KT_EXPECT_EQ(t, sys_wait4(pid, nullptr, WNOHANG, nullptr), -ECHILD);
}

void status_fault(ktest *t) { in_fresh_parent(t, status_fault_body); }

// The child's usage comes back with wait4 and is added into the parent's
// children totals; the calls' own selectors.
void rusage_body(ktest *t)
{
    struct rusage before;
    KT_EXPECT_EQ(t, sys_getrusage(RUSAGE_CHILDREN, &before), 0);
    KT_EXPECT_EQ(t, before.ru_nvcsw, 0);

    exiter e;
    exiter_init(&e, 0, true);
    int pid = kernel_thread(exiter_main, &e, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;
    // The child's one voluntary switch: asleep until told to go.
    KT_EXPECT(t, wait_for_sleep(pid, TASK_UNINTERRUPTIBLE));
    complete(&e.go);
    struct rusage ru;
    memset(&ru, 0x5a, sizeof(ru));
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, &ru), pid);
    KT_EXPECT(t, ru.ru_nvcsw >= 1);
    KT_EXPECT_EQ(t, ru.ru_ixrss, 0);
    KT_EXPECT_EQ(t, ru.ru_nswap, 0);
    KT_EXPECT_EQ(t, ru.ru_nsignals, 0);

    struct rusage kids;
    KT_EXPECT_EQ(t, sys_getrusage(RUSAGE_CHILDREN, &kids), 0);
    KT_EXPECT_EQ(t, kids.ru_nvcsw, ru.ru_nvcsw);
    KT_EXPECT_EQ(t, kids.ru_nivcsw, ru.ru_nivcsw);
    KT_EXPECT_EQ(t, kids.ru_minflt, ru.ru_minflt);

    // The thread's own voluntary switches: nothing between the read and
    // the call sleeps.
    struct rusage self, thread;
    unsigned long nvcsw = current->nvcsw;
    KT_EXPECT_EQ(t, sys_getrusage(RUSAGE_THREAD, &thread), 0);
    KT_EXPECT_EQ(t, thread.ru_nvcsw, (long)nvcsw);
    KT_EXPECT_EQ(t, sys_getrusage(RUSAGE_SELF, &self), 0);
    // The group is this one thread; a reaped child's switches are not its own.
    KT_EXPECT_EQ(t, self.ru_nvcsw, thread.ru_nvcsw);

    KT_EXPECT_EQ(t, sys_getrusage(2, &self), -EINVAL);
    KT_EXPECT_EQ(t, sys_getrusage(RUSAGE_BOTH, &self), -EINVAL);
    KT_EXPECT_EQ(t, sys_getrusage(RUSAGE_SELF, unmapped<struct rusage>()), -EFAULT);
}

void usage_of_children(ktest *t) { in_fresh_parent(t, rusage_body); }

// ---------------------------------------------------------------- stop and continue

// Marks the child's group stopped by `sig` (as a finished group stop
// leaves it), or continued.
void mark_group(int pid, unsigned int set, int code)
{
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (p) {
        spin_lock_irq(&p->sighand->siglock);
        p->signal->flags = (p->signal->flags & ~(SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED)) | set;
        p->signal->group_exit_code = code;
        spin_unlock_irq(&p->sighand->siglock);
    }
    rcu_read_unlock();
}

// A group stop is reported once, with WUNTRACED only; a continue once,
// with WCONTINUED only; WNOWAIT reports either without consuming it.
void stop_and_continue_body(ktest *t)
{
    exiter e;
    exiter_init(&e, 0, true);
    int pid = kernel_thread(exiter_main, &e, SIGCHLD);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0)
        return;

    int status = -1;
    mark_group(pid, SIGNAL_STOP_STOPPED, SIGTSTP);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WNOHANG, nullptr), 0);
    siginfo_t info;
    siginfo_fill(&info);
    KT_EXPECT_EQ(t, sys_waitid(P_PID, pid, &info, WSTOPPED | WNOWAIT | WNOHANG, nullptr), 0);
    KT_EXPECT_EQ(t, info.si_code, CLD_STOPPED);
    KT_EXPECT_EQ(t, info.si_status, SIGTSTP);
    KT_EXPECT_EQ(t, info.si_pid, pid);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WUNTRACED | WNOHANG, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0x147f);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WUNTRACED | WNOHANG, nullptr), 0);

    mark_group(pid, SIGNAL_STOP_CONTINUED, 0);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WUNTRACED | WNOHANG, nullptr), 0);
    siginfo_fill(&info);
    KT_EXPECT_EQ(t, sys_waitid(P_PID, pid, &info, WCONTINUED | WNOWAIT | WNOHANG, nullptr), 0);
    KT_EXPECT_EQ(t, info.si_code, CLD_CONTINUED);
    KT_EXPECT_EQ(t, info.si_status, SIGCONT);
    status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WCONTINUED | WNOHANG, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0xffff);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WCONTINUED | WNOHANG, nullptr), 0);

    mark_group(pid, 0, 0);
    complete(&e.go);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0);
}

void stop_and_continue(ktest *t) { in_fresh_parent(t, stop_and_continue_body); }

} // namespace

KTEST_SUITE(wait, KTEST_CASE(exit_statuses), KTEST_CASE(wnowait_leaves_the_zombie), KTEST_CASE(wnohang),
            KTEST_CASE(echild), KTEST_CASE(clone_children), KTEST_CASE(sigchld_ignored), KTEST_CASE(nocldwait),
            KTEST_CASE(thread_group), KTEST_CASE(other_threads_children), KTEST_CASE(ids_of_the_runner), KTEST_CASE(status_fault), KTEST_CASE(usage_of_children),
            KTEST_CASE(stop_and_continue));
