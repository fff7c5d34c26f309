// Soft interrupts and tasklets: when pending work runs (interrupt exit,
// bottom-half enable, not from task context alone), in which order, how
// long one call keeps at it, and the tasklet rules (one run per schedule,
// re-runs, disabled tasklets, the high list first).
#include <tovix/hardirq.h>
#include <tovix/interrupt.h>
#include <tovix/jiffies.h>
#include <tovix/kernel_stat.h>
#include <tovix/kthread.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/vsprintf.h>

#include "irq_ktest_util.h"

using namespace irqtest;

DECLARE_PER_CPU(struct task_struct *, ksoftirqd);

namespace {

// Borrowed from their owners (the network and block layers) for each case
// and given back after it: a later suite's frames and completions need them.
constexpr unsigned int SOFT_A = NET_TX_SOFTIRQ;
constexpr unsigned int SOFT_B = BLOCK_SOFTIRQ;
constexpr unsigned int SOFT_C = BLOCK_IOPOLL_SOFTIRQ;
constexpr unsigned int BORROWED[] = {SOFT_A, SOFT_B, SOFT_C};

struct run_record {
    char order[64];
    int len;
    int runs[NR_SOFTIRQS];
    bool unstalled, serving;
    int self_raise_left;
};
run_record rec;

void note(char c)
{
    if (rec.len < (int)sizeof(rec.order) - 1) {
        rec.order[rec.len++] = c;
        rec.order[rec.len] = '\0';
    }
}

void action_a(struct softirq_action *)
{
    note('a');
    rec.runs[SOFT_A]++;
    rec.unstalled = !irqs_disabled();
    rec.serving = in_serving_softirq();
}

void action_b(struct softirq_action *)
{
    note('b');
    rec.runs[SOFT_B]++;
    if (rec.self_raise_left && rec.self_raise_left--)
        raise_softirq(SOFT_B);
}

// Opened stalled: notes how it found the stage and leaves it so.
bool stalled_entry;
void action_stalled(struct softirq_action *)
{
    note('s');
    rec.runs[SOFT_C]++;
    stalled_entry = irqs_disabled();
}

void action_leaks_a_count(struct softirq_action *)
{
    note('c');
    rec.runs[SOFT_C]++;
    preempt_count_add(1);
}

// Task context as it is once start-up has enabled interrupts: the root
// stage unstalled (no device line is on unless a handler asked for it).
// The stall state and the processor's flag come back at the end, without
// a replay.
class task_context {
public:
    task_context() : was_stalled_(oflux_test_root()) { oflux_unstall_root(); }
    ~task_context()
    {
        hard_local_irq_disable();
        __oflux_restore_root_nosync(was_stalled_ ? 0 : X86_EFLAGS_IF_BIT);
    }

private:
    hard_flag_kept hard_; // first in, last out
    unsigned long was_stalled_;
};

// Every case starts with its soft interrupts opened and none pending, and
// takes whatever it left pending away again.  The CPU's ksoftirqd stays
// parked meanwhile: what the cases leave to it must still be there when
// they look.
class softirq_env {
public:
    softirq_env()
    {
        if (task_struct *k = per_cpu(ksoftirqd, 0))
            kthread_park(k);
        rec = run_record{};
        for (unsigned int nr : BORROWED)
            owner_[nr] = softirq_action_of((int)nr);
        open_softirq(SOFT_A, action_a);
        open_softirq(SOFT_B, action_b);
        open_softirq(SOFT_C, action_leaks_a_count);
    }
    ~softirq_env()
    {
        unsigned long f = hard_local_irq_save();
        set_softirq_pending(local_softirq_pending() & ~((1u << SOFT_A) | (1u << SOFT_B) | (1u << SOFT_C)));
        hard_local_irq_restore(f);
        for (unsigned int nr : BORROWED)
            open_softirq((int)nr, owner_[nr]);
        if (task_struct *k = per_cpu(ksoftirqd, 0))
            kthread_unpark(k);
    }

private:
    task_context ctx_;
    void (*owner_[NR_SOFTIRQS])(struct softirq_action *) = {};
};

bool pending(unsigned int nr) { return local_softirq_pending() & (1u << nr); }

// A hard interrupt's bracket, as the root domain's entry puts it around a
// handler; irq_exit leaves the root stage stalled for its caller.
template <typename F> void in_hardirq(F body)
{
    unsigned long flags;
    local_irq_save(flags);
    irq_enter();
    body();
    irq_exit();
    local_irq_restore(flags);
}

void run_at_interrupt_exit_lowest_first(ktest *t)
{
    softirq_env env;
    unsigned int before_a = kstat_softirqs_cpu(SOFT_A, 0);
    bool ran_inside = true;
    in_hardirq([&] {
        raise_softirq(SOFT_B);
        raise_softirq(SOFT_A);
        ran_inside = rec.len != 0;
        KT_EXPECT(t, in_irq());
    });
    KT_EXPECT(t, !ran_inside);
    KT_EXPECT_STREQ(t, rec.order, "ab");
    KT_EXPECT(t, rec.unstalled);
    KT_EXPECT(t, rec.serving);
    KT_EXPECT(t, !pending(SOFT_A) && !pending(SOFT_B));
    KT_EXPECT_EQ(t, kstat_softirqs_cpu(SOFT_A, 0), before_a + 1);
    KT_EXPECT(t, !in_interrupt());
}

// An action opened stalled is entered with the root stage stalled, alone
// or beside plain ones (which still run unstalled); giving the number its
// stalled action back keeps the mode, another action loses it.
void stalled_actions_run_stalled_beside_plain_ones(ktest *t)
{
    softirq_env env;
    open_softirq_stalled((int)SOFT_C, action_stalled);
    stalled_entry = false;
    in_hardirq([&] { raise_softirq(SOFT_C); });
    KT_EXPECT_STREQ(t, rec.order, "s");
    KT_EXPECT(t, stalled_entry);

    rec = run_record{};
    stalled_entry = false;
    in_hardirq([&] {
        raise_softirq(SOFT_C);
        raise_softirq(SOFT_A);
    });
    KT_EXPECT_STREQ(t, rec.order, "as");
    KT_EXPECT(t, rec.unstalled);
    KT_EXPECT(t, stalled_entry);

    open_softirq((int)SOFT_C, action_b);
    open_softirq((int)SOFT_C, action_stalled);
    rec = run_record{};
    stalled_entry = false;
    in_hardirq([&] { raise_softirq(SOFT_C); });
    KT_EXPECT(t, stalled_entry);

    open_softirq((int)SOFT_C, action_a);
    rec = run_record{};
    in_hardirq([&] { raise_softirq(SOFT_C); });
    KT_EXPECT_STREQ(t, rec.order, "a");
    KT_EXPECT(t, rec.unstalled);
    KT_EXPECT(t, !pending(SOFT_A) && !pending(SOFT_C));
}

void nested_interrupt_exit_leaves_them_to_the_outer(ktest *t)
{
    softirq_env env;
    in_hardirq([&] {
        in_hardirq([&] { raise_softirq(SOFT_A); });
        KT_EXPECT_EQ(t, rec.runs[SOFT_A], 0);
    });
    KT_EXPECT_EQ(t, rec.runs[SOFT_A], 1);
}

void one_call_is_bounded(ktest *t)
{
    for (int attempt = 1;; attempt++) {
        softirq_env env;
        rec.self_raise_left = 100;
        unsigned long start = jiffies;
        in_hardirq([&] { raise_softirq(SOFT_B); });
        // A tick during the passes ends them early by the time limit, as
        // it should: only a run the tick left alone shows the count limit.
        if (rec.runs[SOFT_B] != 10 && jiffies != start && attempt < 5)
            continue;
        // Ten passes, then the rest is left pending for the thread.
        KT_EXPECT_EQ(t, rec.runs[SOFT_B], 10);
        KT_EXPECT(t, pending(SOFT_B));
        break;
    }
}

void task_context_raise_waits(ktest *t)
{
    softirq_env env;
    // Read with the root stage stalled: a tick's exit, or the woken
    // thread, may run it as soon as anything lets them, which is right.
    unsigned long flags;
    local_irq_save(flags);
    raise_softirq(SOFT_A);
    int runs = rec.runs[SOFT_A];
    bool raised = pending(SOFT_A);
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, runs, 0);
    KT_EXPECT(t, raised);
    // Whoever enables bottom halves or calls do_softirq next runs it.
    do_softirq();
    KT_EXPECT_EQ(t, rec.runs[SOFT_A], 1);
}

void bottom_half_enable_runs_pending(ktest *t)
{
    softirq_env env;
    int count = preempt_count();
    local_bh_disable();
    KT_EXPECT(t, in_softirq() && !in_serving_softirq());
    raise_softirq(SOFT_A);
    do_softirq(); // nothing runs with bottom halves off
    KT_EXPECT_EQ(t, rec.runs[SOFT_A], 0);
    local_bh_enable();
    KT_EXPECT_EQ(t, rec.runs[SOFT_A], 1);
    KT_EXPECT_EQ(t, preempt_count(), count);
}

void changed_count_is_reported_and_repaired(ktest *t)
{
    softirq_env env;
    int count = preempt_count();
    capture cap;
    in_hardirq([] { raise_softirq(SOFT_C); });
    const char *out = cap.finish();
    KT_EXPECT_EQ(t, rec.runs[SOFT_C], 1);
    KT_EXPECT(t, contains(out, "softirq: huh, entered softirq 5 BLOCK_IOPOLL"));
    char want[64];
    snprintf(want, sizeof(want), "with preempt_count %08x, exited with %08x?", count + 0x100, count + 0x101);
    KT_EXPECT(t, contains(out, want));
    KT_EXPECT_EQ(t, preempt_count(), count);
}

void threadirqs_leave_them_to_the_thread(ktest *t)
{
    softirq_env env;
    // Looked at before ksoftirqd, woken by the raise, can preempt this
    // task and run it (or the task moves to a CPU where it is not
    // pending).
    preempt_disable();
    force_irqthreads = true;
    in_hardirq([] { raise_softirq(SOFT_A); });
    force_irqthreads = false;
    int runs = rec.runs[SOFT_A];
    bool still_pending = pending(SOFT_A);
    preempt_enable();
    KT_EXPECT_EQ(t, runs, 0);
    KT_EXPECT(t, still_pending);
}

// ---- Tasklets.

struct tasklet_record {
    char order[32];
    int len;
    int runs[4];
    struct tasklet_struct *reschedule; // scheduled again by its own first run
};
tasklet_record trec;

void tasklet_fn(unsigned long data)
{
    if (trec.len < (int)sizeof(trec.order) - 1) {
        trec.order[trec.len++] = (char)('0' + data);
        trec.order[trec.len] = '\0';
    }
    trec.runs[data]++;
    if (trec.reschedule && trec.runs[data] == 1) {
        struct tasklet_struct *t = trec.reschedule;
        trec.reschedule = nullptr;
        tasklet_schedule(t);
    }
}

// Runs what is pending the way a bottom-half enable does.
void bh_cycle()
{
    local_bh_disable();
    local_bh_enable();
}

class tasklet_env {
public:
    tasklet_env()
    {
        trec = tasklet_record{};
        for (int i = 0; i < 4; i++)
            tasklet_init(&t[i], tasklet_fn, (unsigned long)i);
    }
    ~tasklet_env()
    {
        // Nothing may stay queued on a list past the case.
        for (auto &x : t)
            if (atomic_read(&x.count))
                tasklet_enable(&x);
        do_softirq();
    }
    struct tasklet_struct t[4];

private:
    task_context ctx_;
};

void scheduled_twice_runs_once(ktest *t)
{
    tasklet_env env;
    local_bh_disable();
    tasklet_schedule(&env.t[0]);
    tasklet_schedule(&env.t[0]);
    KT_EXPECT(t, test_bit(TASKLET_STATE_SCHED, &env.t[0].state));
    local_bh_enable();
    KT_EXPECT_EQ(t, trec.runs[0], 1);
    KT_EXPECT_EQ(t, env.t[0].state, 0u);
}

void scheduled_while_running_runs_again(ktest *t)
{
    tasklet_env env;
    trec.reschedule = &env.t[1];
    local_bh_disable();
    tasklet_schedule(&env.t[1]);
    local_bh_enable();
    KT_EXPECT_EQ(t, trec.runs[1], 2);
    KT_EXPECT_EQ(t, env.t[1].state, 0u);
}

void disabled_tasklet_waits_queued(ktest *t)
{
    tasklet_env env;
    tasklet_disable(&env.t[2]);
    local_bh_disable();
    tasklet_schedule(&env.t[2]);
    tasklet_schedule(&env.t[0]);
    local_bh_enable();
    bh_cycle();
    KT_EXPECT_EQ(t, trec.runs[2], 0);
    KT_EXPECT_EQ(t, trec.runs[0], 1); // the others on the list still run
    KT_EXPECT(t, test_bit(TASKLET_STATE_SCHED, &env.t[2].state));
    tasklet_enable(&env.t[2]);
    bh_cycle();
    KT_EXPECT_EQ(t, trec.runs[2], 1);
    KT_EXPECT_EQ(t, env.t[2].state, 0u);
}

void high_list_runs_first(ktest *t)
{
    tasklet_env env;
    local_bh_disable();
    tasklet_schedule(&env.t[0]);
    tasklet_hi_schedule(&env.t[1]);
    {
        // First on the high list, ahead of what is queued there already.
        unsigned long flags;
        local_irq_save(flags);
        tasklet_hi_schedule_first(&env.t[2]);
        local_irq_restore(flags);
    }
    local_bh_enable();
    KT_EXPECT_STREQ(t, trec.order, "210");
}

// Putting the first tasklet on an empty high list keeps the list's tail
// right: a tasklet appended after it runs too.
void first_on_an_empty_high_list(ktest *t)
{
    tasklet_env env;
    local_bh_disable();
    {
        unsigned long flags;
        local_irq_save(flags);
        tasklet_hi_schedule_first(&env.t[3]);
        local_irq_restore(flags);
    }
    tasklet_hi_schedule(&env.t[1]);
    local_bh_enable();
    KT_EXPECT_STREQ(t, trec.order, "31");
}

void kill_of_an_idle_tasklet(ktest *t)
{
    tasklet_env env;
    tasklet_kill(&env.t[0]);
    KT_EXPECT_EQ(t, env.t[0].state, 0u);
    // Killed from interrupt context: said, and done all the same.
    capture cap;
    preempt_count_add((int)HARDIRQ_OFFSET);
    tasklet_kill(&env.t[0]);
    preempt_count_sub((int)HARDIRQ_OFFSET);
    KT_EXPECT(t, contains(cap.finish(), "softirq: Attempt to kill tasklet from interrupt"));
    KT_EXPECT_EQ(t, env.t[0].state, 0u);
}

} // namespace

KTEST_SUITE(softirq,
            KTEST_CASE(run_at_interrupt_exit_lowest_first),
            KTEST_CASE(stalled_actions_run_stalled_beside_plain_ones),
            KTEST_CASE(nested_interrupt_exit_leaves_them_to_the_outer),
            KTEST_CASE(one_call_is_bounded),
            KTEST_CASE(task_context_raise_waits),
            KTEST_CASE(bottom_half_enable_runs_pending),
            KTEST_CASE(changed_count_is_reported_and_repaired),
            KTEST_CASE(threadirqs_leave_them_to_the_thread),
            KTEST_CASE(scheduled_twice_runs_once),
            KTEST_CASE(scheduled_while_running_runs_again),
            KTEST_CASE(disabled_tasklet_waits_queued),
            KTEST_CASE(high_list_runs_first),
            KTEST_CASE(first_on_an_empty_high_list),
            KTEST_CASE(kill_of_an_idle_tasklet));
