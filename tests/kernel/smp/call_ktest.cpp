// Cross-CPU function calls, seen from the requester and from the targets:
// the local run with the root stalled, refused targets, the one-IPI rule of
// a burst, the many-target call's reduction to one target, the masks with
// and without the caller, the reuse of a record only once unlocked, the
// drain of an offline CPU's queue, the reschedule IPI.
//
// Remote progress is waited for with generous bounds: under emulation a
// target may lag by milliseconds.  The cases that need other CPUs check
// them only when they are online; "ktest.smp_cpus=N" makes the count
// itself a case, for the boots that start N CPUs.
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/irqflags.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/smp.h>

#include "../capture.h"
#include "smp_util.h"

namespace {

using ktest_util::capture;
using namespace smp_ktest;

// ---- what a call saw where it ran

struct seen {
    int cpu = -1;
    bool stalled = false;
    bool in_hardirq = false;
    int runs = 0;
};

void note_seen(void *info)
{
    seen *s = (seen *)info;
    s->cpu = raw_smp_processor_id();
    s->stalled = irqs_disabled();
    s->in_hardirq = in_irq();
    __atomic_fetch_add(&s->runs, 1, __ATOMIC_SEQ_CST);
}

void self_call_runs_at_once_stalled(ktest *t)
{
    seen s;
    int depth = preempt_count();
    int self = raw_smp_processor_id();
    KT_EXPECT_EQ(t, smp_call_function_single(self, note_seen, &s, 0), 0);
    // No wait asked for, and yet it has run: the local call is direct.
    KT_EXPECT_EQ(t, s.runs, 1);
    KT_EXPECT_EQ(t, s.cpu, self);
    KT_EXPECT(t, s.stalled);
    KT_EXPECT(t, !irqs_disabled());
    KT_EXPECT_EQ(t, preempt_count(), depth);

    // The async form runs at once too, and leaves the record unlocked.
    seen a;
    call_single_data csd = {};
    csd.func = note_seen;
    csd.info = &a;
    KT_EXPECT_EQ(t, smp_call_function_single_async(self, &csd), 0);
    KT_EXPECT_EQ(t, a.runs, 1);
    KT_EXPECT(t, a.stalled);
    KT_EXPECT_EQ(t, csd.flags & CSD_FLAG_LOCK, 0);
}

void refused_targets_are_enxio(ktest *t)
{
    seen s;
    const int bad[] = {(int)nr_cpu_ids, NR_CPUS, NR_CPUS + 5, -1};
    for (int cpu : bad)
        KT_EXPECT_EQ(t, smp_call_function_single(cpu, note_seen, &s, 1), -ENXIO);
    // Possible or present but not online.
    for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
        if (!cpu_online((unsigned)cpu))
            KT_EXPECT_EQ(t, smp_call_function_single(cpu, note_seen, &s, 1), -ENXIO);
    call_single_data csd = {};
    csd.func = note_seen;
    csd.info = &s;
    KT_EXPECT_EQ(t, smp_call_function_single_async(NR_CPUS, &csd), -ENXIO);
    // A refused record is free for its owner again.
    KT_EXPECT_EQ(t, csd.flags & CSD_FLAG_LOCK, 0);
    KT_EXPECT_EQ(t, s.runs, 0);
}

// "ktest.smp_cpus=N": the boot started N CPUs.
void expected_cpus_online(ktest *t)
{
    for (unsigned n = 2; n <= NR_CPUS; n++) {
        char opt[24] = "ktest.smp_cpus=";
        opt[15] = (char)('0' + n);
        opt[16] = '\0';
        if (ktest_cmdline_has(opt))
            KT_EXPECT_EQ(t, num_online_cpus(), n);
    }
}

void waited_single_runs_on_target(ktest *t)
{
    unsigned cpu;
    for_each_online_cpu(cpu) {
        if ((int)cpu == raw_smp_processor_id())
            continue;
        seen s;
        unsigned calls_before = per_cpu(irq_stat, cpu).irq_call_count;
        KT_EXPECT_EQ(t, smp_call_function_single((int)cpu, note_seen, &s, 1), 0);
        // Waited: it finished before the call returned.
        KT_EXPECT_EQ(t, s.runs, 1);
        KT_EXPECT_EQ(t, s.cpu, (int)cpu);
        KT_EXPECT(t, s.stalled);
        KT_EXPECT(t, s.in_hardirq);
        // Counted once the drain is over, after the caller was let go.
        KT_EXPECT(t, wait_until([&] { return per_cpu(irq_stat, cpu).irq_call_count != calls_before; }));
    }
}

// ---- a burst to one target

struct order_log {
    int seq[8];
    int n;
};

order_log burst_log;

void log_b(void *) { burst_log.seq[__atomic_fetch_add(&burst_log.n, 1, __ATOMIC_SEQ_CST) & 7] = 'b'; }
void log_c(void *) { burst_log.seq[__atomic_fetch_add(&burst_log.n, 1, __ATOMIC_SEQ_CST) & 7] = 'c'; }
void log_d(void *) { burst_log.seq[__atomic_fetch_add(&burst_log.n, 1, __ATOMIC_SEQ_CST) & 7] = 'd'; }

void two_async_requests_share_one_ipi(ktest *t)
{
    int target = other_online_cpu(0);
    if (target < 0)
        return;
    // The target sits in a call with its root stalled: what follows
    // queues up behind it.
    spinner hold;
    KT_EXPECT(t, hold.start(target));

    memset(&burst_log, 0, sizeof(burst_log));
    call_single_data b = {}, c = {}, d = {};
    b.func = log_b;
    c.func = log_c;
    d.func = log_d;
    {
        ipi_counter count;
        KT_EXPECT_EQ(t, smp_call_function_single_async(target, &b), 0);
        KT_EXPECT_EQ(t, smp_call_function_single_async(target, &c), 0);
        KT_EXPECT_EQ(t, smp_call_function_single_async(target, &d), 0);
        // Only the first found the queue empty.
        KT_EXPECT_EQ(t, count.single_to(target), 1);
        KT_EXPECT_EQ(t, count.many(), 0);
    }
    KT_EXPECT(t, b.flags & CSD_FLAG_LOCK);
    hold.release();
    KT_EXPECT(t, wait_until([&] { return !(csd_flags_of(&d) & CSD_FLAG_LOCK); }));
    KT_EXPECT_EQ(t, burst_log.n, 3);
    KT_EXPECT_EQ(t, burst_log.seq[0], 'b');
    KT_EXPECT_EQ(t, burst_log.seq[1], 'c');
    KT_EXPECT_EQ(t, burst_log.seq[2], 'd');
    KT_EXPECT_EQ(t, csd_flags_of(&b) & CSD_FLAG_LOCK, 0);
}

void many_reduces_to_single_or_nothing(ktest *t)
{
    int self = raw_smp_processor_id();
    int other = other_online_cpu(0);
    seen s;
    struct cpumask mask;

    // The caller alone: nothing runs, nothing is sent.
    cpumask_clear(&mask);
    cpumask_set_cpu((unsigned)self, &mask);
    {
        ipi_counter count;
        preempt_disable();
        smp_call_function_many(&mask, note_seen, &s, true);
        preempt_enable();
        KT_EXPECT_EQ(t, count.total(), 0);
    }
    KT_EXPECT_EQ(t, s.runs, 0);
    if (other < 0)
        return;

    // The caller and one other CPU: the single-target IPI.
    cpumask_set_cpu((unsigned)other, &mask);
    {
        ipi_counter count;
        preempt_disable();
        smp_call_function_many(&mask, note_seen, &s, true);
        preempt_enable();
        KT_EXPECT_EQ(t, count.single_to(other), 1);
        KT_EXPECT_EQ(t, count.many(), 0);
    }
    KT_EXPECT_EQ(t, s.runs, 1);
    KT_EXPECT_EQ(t, s.cpu, other);

    // Two others: the many-target IPI, once for the set.
    int third = other_online_cpu(other + 1);
    if (third < 0)
        return;
    cpumask_set_cpu((unsigned)third, &mask);
    {
        ipi_counter count;
        preempt_disable();
        smp_call_function_many(&mask, note_seen, &s, true);
        preempt_enable();
        KT_EXPECT_EQ(t, count.many(), 1);
        KT_EXPECT_EQ(t, count.single_total(), 0);
    }
    KT_EXPECT_EQ(t, s.runs, 3);
}

// ---- every CPU calling at once
//
// One requester thread per online CPU but the target: each makes waited
// single calls to the target and waited calls to every online CPU, all at
// the same time, so the queues see concurrent adds, drains that find one
// record or several, and records reused the moment they are unlocked.  A
// lost record hangs its requester (the bound catches it); a record run
// twice or on the wrong CPU shows in the counts.

constexpr int HAMMER_ROUNDS = 300;

struct hammer_hits {
    int target;
    int single_runs;           // written by the target only
    int wrong_cpu;             // single calls run elsewhere
    int many_runs_on[NR_CPUS]; // waited calls to every CPU, by the CPU that ran them
    struct cpumask online;     // the CPUs every call goes to
};

hammer_hits hammer[NR_CPUS];
int hammer_done, hammer_started;

void hammer_single(void *info)
{
    hammer_hits *h = (hammer_hits *)info;
    if (raw_smp_processor_id() != h->target)
        __atomic_fetch_add(&h->wrong_cpu, 1, __ATOMIC_SEQ_CST);
    h->single_runs++;
}

void hammer_many(void *info)
{
    hammer_hits *h = (hammer_hits *)info;
    __atomic_fetch_add(&h->many_runs_on[raw_smp_processor_id()], 1, __ATOMIC_SEQ_CST);
}

int hammer_requester(void *arg)
{
    hammer_hits *h = (hammer_hits *)arg;
    __atomic_fetch_add(&hammer_started, 1, __ATOMIC_SEQ_CST);
    for (int i = 0; i < HAMMER_ROUNDS; i++) {
        smp_call_function_single(h->target, hammer_single, h, 1);
        on_each_cpu_mask(&h->online, hammer_many, h, true);
    }
    __atomic_fetch_add(&hammer_done, 1, __ATOMIC_SEQ_CST);
    return 0;
}

void concurrent_callers_each_run_once(ktest *t)
{
    int target = other_online_cpu(0);
    if (target < 0)
        return;
    // The CPUs stay online for the case: no hotplug runs in this suite.
    struct cpumask online;
    cpumask_copy(&online, cpu_online_mask);
    memset(hammer, 0, sizeof(hammer));
    hammer_done = hammer_started = 0;
    int requesters = 0;
    unsigned int cpu;
    for_each_cpu(cpu, &online) {
        if ((int)cpu == target)
            continue;
        hammer[cpu].target = target;
        cpumask_copy(&hammer[cpu].online, &online);
        struct task_struct *k = kthread_create(hammer_requester, &hammer[cpu], "call_hammer/%u", cpu);
        KT_EXPECT(t, !IS_ERR(k));
        if (IS_ERR(k))
            break;
        kthread_bind(k, cpu);
        wake_up_process(k);
        requesters++;
    }
    bool finished = wait_until([&] { return __atomic_load_n(&hammer_done, __ATOMIC_SEQ_CST) == requesters; });
    KT_EXPECT(t, finished);
    if (!finished)
        return; // a requester still runs: its counts are not final
    for_each_cpu(cpu, &online) {
        if ((int)cpu == target)
            continue;
        const hammer_hits &h = hammer[cpu];
        KT_EXPECT_EQ(t, __atomic_load_n(&h.single_runs, __ATOMIC_SEQ_CST), HAMMER_ROUNDS);
        KT_EXPECT_EQ(t, h.wrong_cpu, 0);
        unsigned int on;
        for (on = 0; on < NR_CPUS; on++)
            KT_EXPECT_EQ(t, __atomic_load_n(&h.many_runs_on[on], __ATOMIC_SEQ_CST),
                         cpumask_test_cpu(on, &online) ? HAMMER_ROUNDS : 0);
    }
}

// ---- masks with and without the caller

struct each_log {
    int ran_on[NR_CPUS];
    int finished_remote;      // remote runs done
    int remote_done_at_local; // finished_remote when the caller's own ran
    int local_runs;
};

each_log each;

void each_fn(void *)
{
    int cpu = raw_smp_processor_id();
    __atomic_fetch_add(&each.ran_on[cpu], 1, __ATOMIC_SEQ_CST);
    if (cpu == caller_cpu) {
        each.remote_done_at_local = __atomic_load_n(&each.finished_remote, __ATOMIC_SEQ_CST);
        each.local_runs++;
    } else {
        __atomic_fetch_add(&each.finished_remote, 1, __ATOMIC_SEQ_CST);
    }
}

bool each_cond(int cpu, void *) { return cpu % 2 == 1 || cpu == caller_cpu; }

void on_each_cpu_mask_with_and_without_self(ktest *t)
{
    preempt_disable();
    caller_cpu = raw_smp_processor_id();
    int remotes = (int)num_online_cpus() - 1;

    memset(&each, 0, sizeof(each));
    on_each_cpu_mask(cpu_online_mask, each_fn, nullptr, true);
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        KT_EXPECT_EQ(t, each.ran_on[cpu], cpu_online(cpu) ? 1 : 0);
    // Waited: the caller's own run came after every remote one finished.
    KT_EXPECT_EQ(t, each.remote_done_at_local, remotes);

    struct cpumask others;
    cpumask_copy(&others, cpu_online_mask);
    cpumask_clear_cpu((unsigned)caller_cpu, &others);
    memset(&each, 0, sizeof(each));
    on_each_cpu_mask(&others, each_fn, nullptr, true);
    KT_EXPECT_EQ(t, each.local_runs, 0);
    KT_EXPECT_EQ(t, each.finished_remote, remotes);

    memset(&each, 0, sizeof(each));
    KT_EXPECT_EQ(t, on_each_cpu(each_fn, nullptr, 1), 0);
    KT_EXPECT_EQ(t, each.local_runs, 1);
    KT_EXPECT_EQ(t, each.remote_done_at_local, remotes);

    memset(&each, 0, sizeof(each));
    KT_EXPECT_EQ(t, smp_call_function(each_fn, nullptr, 1), 0);
    KT_EXPECT_EQ(t, each.local_runs, 0);
    KT_EXPECT_EQ(t, each.finished_remote, remotes);

    memset(&each, 0, sizeof(each));
    on_each_cpu_cond(each_cond, each_fn, nullptr, true, 0);
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        KT_EXPECT_EQ(t, each.ran_on[cpu], cpu_online(cpu) && each_cond((int)cpu, nullptr) ? 1 : 0);
    preempt_enable();

    // The caller is in the mask but the call picks any CPU of it: its own.
    seen s;
    KT_EXPECT_EQ(t, smp_call_function_any(cpu_online_mask, note_seen, &s, 1), 0);
    KT_EXPECT_EQ(t, s.cpu, caller_cpu);
    int other = other_online_cpu(0);
    if (other >= 0) {
        KT_EXPECT_EQ(t, smp_call_function_any(cpumask_of((unsigned)other), note_seen, &s, 1), 0);
        KT_EXPECT_EQ(t, s.cpu, other);
    }
    kick_all_cpus_sync();
}

// ---- a record is reused only after its lock bit dropped

int reuse_seen[4];
int reuse_n;

void note_info(void *info)
{
    // Long enough for a premature reuse to overwrite the record under us.
    udelay(200);
    reuse_seen[__atomic_fetch_add(&reuse_n, 1, __ATOMIC_SEQ_CST) & 3] = (int)(long)info;
}

void release_later(void *info)
{
    mdelay(30);
    ((spinner *)info)->release();
}

void record_reused_only_when_unlocked(ktest *t)
{
    int target = other_online_cpu(0);
    int helper = target < 0 ? -1 : other_online_cpu(target + 1);
    if (helper < 0)
        return;
    memset(reuse_seen, 0, sizeof(reuse_seen));
    reuse_n = 0;
    spinner hold;
    KT_EXPECT(t, hold.start(target));
    // Unwaited calls without a record of their own share this CPU's one:
    // the second must wait until the target ran the first.
    preempt_disable();
    KT_EXPECT_EQ(t, smp_call_function_single(target, note_info, (void *)1L, 0), 0);
    call_single_data later = {};
    later.func = release_later;
    later.info = &hold;
    KT_EXPECT_EQ(t, smp_call_function_single_async(helper, &later), 0);
    KT_EXPECT_EQ(t, smp_call_function_single(target, note_info, (void *)2L, 0), 0);
    // Back only when the first use was over.
    KT_EXPECT(t, __atomic_load_n(&reuse_n, __ATOMIC_SEQ_CST) >= 1);
    preempt_enable();
    KT_EXPECT(t, wait_until([] { return __atomic_load_n(&reuse_n, __ATOMIC_SEQ_CST) >= 2; }));
    mdelay(5);
    KT_EXPECT_EQ(t, reuse_n, 2);
    KT_EXPECT_EQ(t, reuse_seen[0], 1);
    KT_EXPECT_EQ(t, reuse_seen[1], 2);
}

// ---- an offline CPU's queue

struct offline_drain {
    int ran;
    bool warned_ok;
    const char *text;
};

offline_drain drain_result;

} // namespace

// Named plainly: the warning prints it by its symbol.
extern "C" void smp_ktest_queued_fn(void *info) { ((offline_drain *)info)->ran++; }

namespace {

// Runs on the target inside its call-function IPI: queues two requests on
// its own queue, marks itself offline, drains, and comes back online.
void drain_while_offline(void *arg)
{
    bool warn = arg != nullptr;
    unsigned cpu = (unsigned)raw_smp_processor_id();
    call_single_data a = {}, b = {};
    a.func = b.func = smp_ktest_queued_fn;
    a.info = b.info = &drain_result;
    a.flags = b.flags = CSD_FLAG_LOCK;
    llist_add(&a.llist, this_cpu_ptr(&call_single_queue));
    llist_add(&b.llist, this_cpu_ptr(&call_single_queue));
    set_cpu_online(cpu, false);
    flush_smp_call_function_queue(warn);
    set_cpu_online(cpu, true);
    drain_result.warned_ok = !(a.flags & CSD_FLAG_LOCK) && !(b.flags & CSD_FLAG_LOCK);
}

void offline_queue_drain_warns_dying_drain_does_not(ktest *t)
{
    // The warning taints the kernel: only in the boots that ask for it.
    int target = other_online_cpu(0);
    if (target < 0 || !ktest_cmdline_has("ktest.smp_offline_warn"))
        return;
    char want[40] = "IPI on offline CPU ";
    want[19] = (char)('0' + target);
    want[20] = '\0';

    // The dying CPU's own drain: requests run, nothing said.
    {
        capture cap;
        memset(&drain_result, 0, sizeof(drain_result));
        KT_EXPECT_EQ(t, smp_call_function_single(target, drain_while_offline, nullptr, 1), 0);
        const char *text = cap.finish();
        KT_EXPECT_EQ(t, drain_result.ran, 2);
        KT_EXPECT(t, drain_result.warned_ok);
        KT_EXPECT(t, !strstr(text, "IPI on offline CPU"));
    }
    // The IPI handler's drain on an offline CPU: the same requests run, and
    // the warning names the CPU and each callback.
    {
        capture cap;
        memset(&drain_result, 0, sizeof(drain_result));
        KT_EXPECT_EQ(t, smp_call_function_single(target, drain_while_offline, (void *)1, 1), 0);
        const char *text = cap.finish();
        KT_EXPECT_EQ(t, drain_result.ran, 2);
        KT_EXPECT(t, strstr(text, want) != nullptr);
        const char *first = strstr(text, "IPI callback smp_ktest_queued_fn");
        KT_EXPECT(t, first != nullptr);
        KT_EXPECT(t, first && strstr(first + 1, "IPI callback smp_ktest_queued_fn") != nullptr);
        KT_EXPECT(t, strstr(text, "sent to offline CPU") != nullptr);
    }
}

// ---- the reschedule IPI

void reschedule_ipi_reaches_target(ktest *t)
{
    int target = other_online_cpu(0);
    if (target < 0)
        return;
    unsigned before = per_cpu(irq_stat, target).irq_resched_count;
    smp_ops.smp_send_reschedule(target);
    KT_EXPECT(t, wait_until([&] { return per_cpu(irq_stat, target).irq_resched_count != before; }));
}

// A CPU that is possible but offline is never sent the IPI: the attempt is
// a warning.  (Taints the kernel: only in the boots that ask.)
void reschedule_to_offline_cpu_warns(ktest *t)
{
    if (!ktest_cmdline_has("ktest.smp_offline_warn"))
        return;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (cpu_online(cpu) || !cpu_possible(cpu))
            continue;
        capture cap;
        ipi_counter count;
        smp_ops.smp_send_reschedule((int)cpu);
        const char *text = cap.finish();
        KT_EXPECT(t, strstr(text, "WARNING: CPU:") != nullptr);
        KT_EXPECT(t, strstr(text, "native_smp_send_reschedule") != nullptr);
        // Nor does a call reach it.
        seen s;
        KT_EXPECT_EQ(t, smp_call_function_single((int)cpu, note_seen, &s, 1), -ENXIO);
        KT_EXPECT_EQ(t, count.total(), 0);
        return;
    }
}

} // namespace

KTEST_SUITE(smp_call, KTEST_CASE(self_call_runs_at_once_stalled), KTEST_CASE(refused_targets_are_enxio),
            KTEST_CASE(expected_cpus_online), KTEST_CASE(waited_single_runs_on_target),
            KTEST_CASE(two_async_requests_share_one_ipi), KTEST_CASE(many_reduces_to_single_or_nothing),
            KTEST_CASE(concurrent_callers_each_run_once),
            KTEST_CASE(on_each_cpu_mask_with_and_without_self), KTEST_CASE(record_reused_only_when_unlocked),
            KTEST_CASE(offline_queue_drain_warns_dying_drain_does_not), KTEST_CASE(reschedule_ipi_reaches_target),
            KTEST_CASE(reschedule_to_offline_cpu_warns));
