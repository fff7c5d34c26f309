// Per-CPU references: gets on one CPU and puts on another, by a task on
// every online CPU trading references through a shared purse while the
// reference is killed under them, end with the exact count in atomic
// mode; the kill's confirmation runs once, before the initial reference
// goes; a second kill only warns, once; gets after the kill are atomic
// and the last put releases once.
#include <tovix/cpumask.h>
#include <tovix/ktest.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu-refcount.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/string.h>

#include "../capture.h"
#include "cpu_crew.h"

namespace {

using lib_ktest::cpu_crew;
using lib_ktest::wait_for;
using ktest_util::capture;

struct watched_ref {
    struct percpu_ref ref;
    int releases;
    int confirms;
    // The count the confirmation saw, and whether the initial reference
    // was still held then.
    int count_at_confirm;
    int releases_at_confirm;
};

watched_ref *watched_of(struct percpu_ref *ref) { return container_of(ref, watched_ref, ref); }

void note_release(struct percpu_ref *ref) { __atomic_fetch_add(&watched_of(ref)->releases, 1, __ATOMIC_SEQ_CST); }

void note_confirm(struct percpu_ref *ref)
{
    watched_ref *w = watched_of(ref);
    w->count_at_confirm = atomic_read(&ref->count);
    w->releases_at_confirm = __atomic_load_n(&w->releases, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&w->confirms, 1, __ATOMIC_SEQ_CST);
}

// A fresh reference held once, nothing seen of it yet.
void start_watching(ktest *t, watched_ref &w)
{
    memset(&w, 0, sizeof(w));
    KT_EXPECT_EQ(t, percpu_ref_init(&w.ref, note_release), 0);
}

bool is_dead(const struct percpu_ref *ref) { return (unsigned long)READ_ONCE(ref->pcpu_count) & PCPU_REF_DEAD; }

// The sum of the per-CPU counters while alive, wrapping as the kill's does.
unsigned pcpu_sum(const struct percpu_ref *ref)
{
    unsigned sum = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        sum += *per_cpu_ptr(ref->pcpu_count, cpu);
    return sum;
}

// ---- references traded between CPUs

// References taken by one member and not yet dropped; any member may drop
// one.  Each member takes and drops on its own CPU.
struct purse {
    watched_ref *w;
    int held;           // references in the purse
    unsigned long ops;  // gets and puts done, all members
    unsigned long after_kill; // of which after the kill was seen
};

int trade(cpu_crew::member *m)
{
    auto *p = static_cast<purse *>(m->crew->data());
    // Members alternate between filling and emptying in long runs, so that
    // most references are dropped on another CPU than the one that took
    // them.
    unsigned seed = 0x9e3779b9u * (unsigned)(m->index + 1);
    while (!m->crew->stopping()) {
        seed = seed * 1103515245u + 12345u;
        const bool fill = (seed >> 16) % 2 == (unsigned)m->index % 2;
        for (int i = 0; i < 64; i++) {
            const bool dead = is_dead(&p->w->ref);
            if (fill) {
                percpu_ref_get(&p->w->ref);
                __atomic_fetch_add(&p->held, 1, __ATOMIC_SEQ_CST);
            } else {
                int held = __atomic_load_n(&p->held, __ATOMIC_SEQ_CST);
                bool took = false;
                while (held > 0 && !(took = __atomic_compare_exchange_n(&p->held, &held, held - 1, false,
                                                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))) {
                }
                if (!took)
                    continue;
                percpu_ref_put(&p->w->ref);
            }
            __atomic_fetch_add(&p->ops, 1, __ATOMIC_SEQ_CST);
            if (dead)
                __atomic_fetch_add(&p->after_kill, 1, __ATOMIC_SEQ_CST);
        }
        cond_resched();
    }
    return 0;
}

void gets_and_puts_on_other_cpus_count_right_after_the_kill(ktest *t)
{
    static watched_ref w;
    start_watching(t, w);
    // The test's own reference keeps the count above zero while the purse
    // runs empty after the kill: without it each emptying is a release.
    percpu_ref_get(&w.ref);
    purse p = {&w, 0, 0, 0};
    cpu_crew crew(trade, &p);
    const int members = crew.start();
    KT_EXPECT_EQ(t, members, (int)num_online_cpus());

    // Trading in per-CPU mode first, then through the switch, then on the
    // atomic count.
    KT_EXPECT(t, wait_for([&] { return __atomic_load_n(&p.ops, __ATOMIC_SEQ_CST) > 20000; }));
    percpu_ref_kill_and_confirm(&w.ref, note_confirm);
    KT_EXPECT(t, wait_for([&] { return __atomic_load_n(&w.confirms, __ATOMIC_SEQ_CST) == 1; }));
    const unsigned long at_confirm = __atomic_load_n(&p.ops, __ATOMIC_SEQ_CST);
    KT_EXPECT(t, wait_for([&] { return __atomic_load_n(&p.ops, __ATOMIC_SEQ_CST) > at_confirm + 20000; }));
    KT_EXPECT_EQ(t, crew.finish(), 0);
    KT_EXPECT(t, p.after_kill > 0);

    // Nothing but the purse and the test's own reference hold it now: the
    // initial one went with the switch.
    KT_EXPECT_EQ(t, w.confirms, 1);
    KT_EXPECT_EQ(t, w.releases_at_confirm, 0);
    KT_EXPECT_EQ(t, atomic_read(&w.ref.count), p.held + 1);
    KT_EXPECT_EQ(t, w.releases, 0);
    // With the purse empty the test's put is the last; else the last put
    // comes from the purse, on another CPU where there is one.
    percpu_ref_put(&w.ref);
    KT_EXPECT_EQ(t, w.releases, p.held == 0 ? 1 : 0);
    // Empty the purse from every CPU in turn: the last put releases.
    unsigned int cpu = 0;
    while (p.held > 0) {
        cpu = cpumask_next((int)cpu, cpu_online_mask);
        if (cpu >= nr_cpu_ids)
            cpu = cpumask_first(cpu_online_mask);
        KT_EXPECT_EQ(t, w.releases, 0);
        smp_call_function_single((int)cpu, [](void *r) { percpu_ref_put(static_cast<struct percpu_ref *>(r)); },
                                 &w.ref, 1);
        p.held--;
    }
    KT_EXPECT_EQ(t, w.releases, 1);
    KT_EXPECT_EQ(t, atomic_read(&w.ref.count), 0);
    KT_EXPECT(t, !percpu_ref_tryget(&w.ref));
}

// A get on one CPU and its put on another: the counters alone say +1 and
// -1, the kill's sum says 0; the confirmation sees the true count with the
// initial reference still held, and the release follows it.
void confirmation_runs_once_before_the_initial_reference_goes(ktest *t)
{
    static watched_ref w;
    start_watching(t, w);
    const int self = raw_smp_processor_id();
    int other = (int)cpumask_next(self, cpu_online_mask);
    if (other >= (int)nr_cpu_ids)
        other = (int)cpumask_first(cpu_online_mask);
    auto get = [](void *r) { percpu_ref_get(static_cast<struct percpu_ref *>(r)); };
    auto put = [](void *r) { percpu_ref_put(static_cast<struct percpu_ref *>(r)); };
    for (int i = 0; i < 3; i++)
        smp_call_function_single(self, get, &w.ref, 1);
    for (int i = 0; i < 3; i++)
        smp_call_function_single(other, put, &w.ref, 1);
    if (other != self)
        KT_EXPECT_EQ(t, *per_cpu_ptr(w.ref.pcpu_count, (unsigned)other), (unsigned)-3);
    KT_EXPECT_EQ(t, pcpu_sum(&w.ref), 0u);
    KT_EXPECT_EQ(t, atomic_read(&w.ref.count), (int)(1 + PCPU_COUNT_BIAS));

    // One more held across the kill: the release waits for it.
    percpu_ref_get(&w.ref);
    KT_EXPECT(t, percpu_ref_tryget_live(&w.ref));
    percpu_ref_put(&w.ref);
    percpu_ref_kill_and_confirm(&w.ref, note_confirm);
    KT_EXPECT(t, is_dead(&w.ref));
    KT_EXPECT(t, !percpu_ref_tryget_live(&w.ref));
    rcu_barrier_sched();
    KT_EXPECT_EQ(t, w.confirms, 1);
    KT_EXPECT_EQ(t, w.count_at_confirm, 2);
    KT_EXPECT_EQ(t, w.releases_at_confirm, 0);
    KT_EXPECT_EQ(t, atomic_read(&w.ref.count), 1);
    KT_EXPECT_EQ(t, w.releases, 0);

    // Atomic now: a get here and a put there cancel in the count itself.
    smp_call_function_single(other, get, &w.ref, 1);
    KT_EXPECT_EQ(t, atomic_read(&w.ref.count), 2);
    KT_EXPECT(t, percpu_ref_tryget(&w.ref));
    percpu_ref_put(&w.ref);
    smp_call_function_single(self, put, &w.ref, 1);
    KT_EXPECT_EQ(t, atomic_read(&w.ref.count), 1);
    KT_EXPECT_EQ(t, w.releases, 0);
    percpu_ref_put(&w.ref);
    KT_EXPECT_EQ(t, w.releases, 1);
    rcu_barrier_sched();
    KT_EXPECT_EQ(t, w.confirms, 1);
    KT_EXPECT_EQ(t, w.releases, 1);
}

// A reference held by nobody but its creator is released by the kill
// alone, with or without a confirmation.
void kill_alone_releases(ktest *t)
{
    static watched_ref w;
    start_watching(t, w);
    percpu_ref_kill(&w.ref);
    KT_EXPECT_EQ(t, w.releases, 0);
    rcu_barrier_sched();
    KT_EXPECT_EQ(t, w.releases, 1);
    KT_EXPECT_EQ(t, w.confirms, 0);
}

// Kills after the first change nothing and warn once, whenever they come.
void second_kill_warns_once(ktest *t)
{
    static watched_ref w;
    start_watching(t, w);
    percpu_ref_get(&w.ref);
    capture cap;
    percpu_ref_kill_and_confirm(&w.ref, note_confirm);
    percpu_ref_kill_and_confirm(&w.ref, note_confirm);
    percpu_ref_kill(&w.ref);
    rcu_barrier_sched();
    percpu_ref_kill_and_confirm(&w.ref, note_confirm);
    rcu_barrier_sched();
    const char *text = cap.finish();
    const char *warning = "percpu_ref_kill() called more than once!";
    const char *first = strstr(text, warning);
    KT_EXPECT(t, first);
    KT_EXPECT(t, !first || !strstr(first + 1, warning));
    KT_EXPECT_EQ(t, w.confirms, 1);
    KT_EXPECT_EQ(t, atomic_read(&w.ref.count), 1);
    KT_EXPECT_EQ(t, w.releases, 0);
    percpu_ref_put(&w.ref);
    KT_EXPECT_EQ(t, w.releases, 1);
}

// A reference never used goes without a word.
void unused_reference_cancels_quietly(ktest *t)
{
    struct percpu_ref ref;
    KT_EXPECT_EQ(t, percpu_ref_init(&ref, note_release), 0);
    capture cap;
    // A get and its put on one CPU leave every counter at zero.
    preempt_disable();
    percpu_ref_get(&ref);
    percpu_ref_put(&ref);
    preempt_enable();
    percpu_ref_cancel_init(&ref);
    KT_EXPECT(t, !strstr(cap.finish(), "WARNING"));
}

} // namespace

KTEST_SUITE(percpu_ref, KTEST_CASE(gets_and_puts_on_other_cpus_count_right_after_the_kill),
            KTEST_CASE(confirmation_runs_once_before_the_initial_reference_goes), KTEST_CASE(kill_alone_releases),
            KTEST_CASE(second_kill_warns_once), KTEST_CASE(unused_reference_cancels_quietly));
