// The fair class on a fake run queue: a fake clock (the test moves
// clock_task), a fake core (resched sets the flag, the loop below picks).
#include <gtest/gtest.h>

#include <tovix/jiffies.h>
#include <vector>

#include "../../kernel/sched/sched.h"
#include "mm_host.h"

namespace {
int g_resched_calls;
} // namespace

extern "C" {

static void idle_put_prev_task(struct rq *, struct task_struct *) {}
const struct sched_class idle_sched_class = {.next = nullptr, .put_prev_task = idle_put_prev_task};
unsigned int sysctl_sched_features = 11899;
struct task_group root_task_group;

void resched_task(struct task_struct *p)
{
    ++g_resched_calls;
    set_tsk_need_resched(p);
}
void update_rq_clock(struct rq *) {}
void add_nr_running(struct rq *rq, unsigned count) { rq->nr_running += count; }
void sub_nr_running(struct rq *rq, unsigned count) { rq->nr_running -= count; }
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
    if (p->sched_class == rq->curr->sched_class)
        p->sched_class->check_preempt_curr(rq, p, flags);
}
// One fake CPU: nothing to balance with, nowhere else to place a task.
int idle_balance(struct rq *) { return 0; }
int select_task_rq_fair(struct task_struct *, int prev_cpu, int, int) { return prev_cpu; }
}

DEFINE_PER_CPU(struct rq, runqueues);

namespace {

constexpr u64 MS = 1000000;

struct fake_task {
    thread_info ti{};
    task_struct t{};
};

class Fair : public ::testing::Test {
protected:
    struct rq *rq = &runqueues;
    struct cfs_rq *cfs = &runqueues.cfs;
    struct sched_entity *root_se[1] = {nullptr};
    struct cfs_rq *root_cfs[1] = {nullptr};
    std::vector<fake_task *> tasks;
    fake_task idle;

    void SetUp() override
    {
        *rq = {};
        INIT_LIST_HEAD(&rq->cfs_tasks);
        INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
        init_cfs_rq(cfs);
        root_task_group.se = root_se;
        root_task_group.cfs_rq = root_cfs;
        init_tg_cfs_entry(&root_task_group, cfs, nullptr, 0, nullptr);
        sysctl_sched_features = 11899;
        sysctl_sched_latency = 6000000;
        sysctl_sched_min_granularity = 750000;
        sysctl_sched_wakeup_granularity = 1000000;
        sysctl_sched_child_runs_first = 0;
        sched_nr_latency = 8;
        rq->clock_task = 1000 * MS;
        init(&idle, 0, SCHED_NORMAL);
        idle.t.sched_class = &idle_sched_class;
        idle.t.pid = 0;
        rq->idle = rq->curr = &idle.t;
        g_resched_calls = 0;
    }
    void TearDown() override
    {
        for (auto *t : tasks)
            delete t;
    }

    void init(fake_task *f, int nice, unsigned policy)
    {
        f->ti.task = &f->t;
        f->t.stack = &f->ti;
        f->t.policy = policy;
        f->t.static_prio = f->t.prio = f->t.normal_prio = NICE_TO_PRIO(nice);
        f->t.sched_class = &fair_sched_class;
        f->t.pid = (int)tasks.size() + 1;
        if (policy == SCHED_IDLE)
            f->t.se.load = {WEIGHT_IDLEPRIO, WMULT_IDLEPRIO};
        else
            f->t.se.load = {(unsigned long)prio_to_weight[nice + 20], prio_to_wmult[nice + 20]};
        RB_CLEAR_NODE(&f->t.se.run_node);
        INIT_LIST_HEAD(&f->t.se.group_node);
        f->t.se.cfs_rq = cfs;
    }
    // A task that has never been queued; its vruntime starts relative (0).
    task_struct *task(int nice = 0, unsigned policy = SCHED_NORMAL)
    {
        auto *f = new fake_task;
        tasks.push_back(f);
        init(f, nice, policy);
        return &f->t;
    }
    void enqueue(task_struct *p, int flags = 0)
    {
        fair_sched_class.enqueue_task(rq, p, flags);
        p->on_rq = 1;
    }
    void dequeue(task_struct *p, int flags = 0)
    {
        fair_sched_class.dequeue_task(rq, p, flags);
        p->on_rq = 0;
    }
    // The core's wake-up of a sleeper on this CPU.
    void wake(task_struct *p)
    {
        enqueue(p, ENQUEUE_WAKEUP);
        check_preempt_curr(rq, p, 0);
    }
    // The core's pick and switch.
    task_struct *schedule()
    {
        task_struct *prev = rq->curr;
        clear_tsk_need_resched(prev);
        task_struct *next = fair_sched_class.pick_next_task(rq, prev);
        if (!next) {
            next = &idle.t;
            if (prev != next)
                prev->sched_class->put_prev_task(rq, prev);
        }
        rq->curr = next;
        return next;
    }
    // Runs the current task for `ns`, in ticks of `tick` ns.
    void run(u64 ns, u64 tick = 4 * MS)
    {
        for (u64 t = 0; t < ns; t += tick) {
            rq->clock_task += tick;
            if (rq->curr->sched_class == &fair_sched_class)
                fair_sched_class.task_tick(rq, rq->curr, 0);
            if (test_tsk_need_resched(rq->curr))
                schedule();
        }
    }
    bool resched_pending() { return test_tsk_need_resched(rq->curr); }
};

// ---- arithmetic

// The fixed-point steps done exactly, with a 128-bit product.
u64 reference_calc_delta(u64 delta, unsigned long weight, u32 inv)
{
    u64 fact = weight;
    int shift = 32;
    while (fact >> 32) {
        fact >>= 1;
        shift--;
    }
    fact = fact * inv;
    while (fact >> 32) {
        fact >>= 1;
        shift--;
    }
    return (u64)(((unsigned __int128)delta * fact) >> shift);
}

TEST(FairArithmetic, InverseWeightTableIsTwoToThe32OverTheWeight)
{
    for (int i = 0; i < 40; i++) {
        double exact = 4294967296.0 / prio_to_weight[i];
        EXPECT_NEAR(exact, (double)prio_to_wmult[i], 1.0) << "nice " << i - 20;
        if (i)
            EXPECT_NEAR(1.25, (double)prio_to_weight[i - 1] / prio_to_weight[i], 0.06) << "nice " << i - 20;
    }
    EXPECT_EQ(1024, prio_to_weight[20]);
}

TEST(FairArithmetic, CalcDeltaAgreesWithExactArithmeticOverTheWeightTable)
{
    const u64 deltas[] = {1, 999, 4000000, 6000000, 1000000007ULL, 0x123456789abULL, 1ULL << 50};
    for (int w = 0; w < 40; w++) {
        for (int l = 0; l < 40; l++) {
            // A single entity's queue and a crowded one (several weights summed).
            for (unsigned long load : {(unsigned long)prio_to_weight[l],
                                       (unsigned long)prio_to_weight[l] * 37 + prio_to_weight[w]}) {
                for (u64 d : deltas) {
                    struct load_weight lw = {load, 0};
                    unsigned long weight = prio_to_weight[w];
                    u64 got = __calc_delta(d, weight, &lw);
                    ASSERT_EQ(0xffffffffu / load, lw.inv_weight);
                    ASSERT_EQ(reference_calc_delta(d, weight, lw.inv_weight), got)
                        << "d=" << d << " w=" << weight << " load=" << load;
                    // Against the true quotient: the integer inverse weight
                    // costs at most one part in inv_weight, the shifts a
                    // few parts per billion.
                    long double exact = (long double)d * weight / load;
                    long double bound = exact * (1.0L / lw.inv_weight + 1e-8L) + 2;
                    ASSERT_NEAR((double)exact, (double)got, (double)bound) << d << " " << weight << " " << load;
                }
            }
        }
    }
}

TEST(FairArithmetic, CalcDeltaKeepsAHeavyWeightAndAZeroLoad)
{
    // A weight above 32 bits is halved first (a group's load can be).
    struct load_weight lw = {1024, 0};
    EXPECT_EQ(reference_calc_delta(1000, 1ULL << 33, 0xffffffffu / 1024),
              __calc_delta(1000, (unsigned long)(1ULL << 33), &lw));
    struct load_weight none = {0, 0};
    __calc_delta(1000, 1024, &none);
    EXPECT_EQ(0xffffffffu, none.inv_weight);
    // Unit weight over nice 0: 1/1024 of the time.
    struct load_weight nice0 = {1024, 0};
    EXPECT_EQ(4000000u / 1024, __calc_delta(4000000, 1, &nice0));
}

TEST_F(Fair, PeriodStretchesPastEightEntities)
{
    struct {
        unsigned long n;
        u64 period;
    } cases[] = {{0, 6 * MS}, {1, 6 * MS}, {8, 6 * MS}, {9, 9 * 750000ULL}, {100, 75 * MS}};
    for (auto &c : cases)
        EXPECT_EQ(c.period, __sched_period(c.n)) << c.n;
    // The product is 64-bit: 10 entities at one second each.
    sysctl_sched_min_granularity = 1000000000;
    EXPECT_EQ(10000000000ULL, __sched_period(10));
}

TEST_F(Fair, SliceIsThePeriodSplitByWeight)
{
    task_struct *a = task(0), *b = task(5), *c = task(-5);
    enqueue(a);
    enqueue(b);
    u64 total = 1024 + 335;
    EXPECT_NEAR(6.0 * MS * 1024 / total, (double)sched_slice(cfs, &a->se), 2);
    EXPECT_NEAR(6.0 * MS * 335 / total, (double)sched_slice(cfs, &b->se), 2);
    // A task not yet queued is counted as if it were.
    EXPECT_NEAR(6.0 * MS * 3121 / (total + 3121), (double)sched_slice(cfs, &c->se), 2);
    // The virtual slice of a nice-0 task is its real slice.
    EXPECT_EQ(sched_slice(cfs, &a->se), sched_vslice(cfs, &a->se));
    EXPECT_NEAR((double)sched_slice(cfs, &b->se) * 1024 / 335, (double)sched_vslice(cfs, &b->se), 2);
    // Nine queued entities: the period grows to 9 x 0.75 ms.
    for (int i = 0; i < 7; i++)
        enqueue(task(0));
    EXPECT_EQ(9u, cfs->nr_running);
    EXPECT_NEAR(9 * 750000.0 * 1024 / (7 * 1024 + total), (double)sched_slice(cfs, &a->se), 2);
}

TEST(FairScaling, FactorsFollowTheModeAndTheCpuCount)
{
    struct {
        unsigned mode, cpus, factor;
    } cases[] = {
        {SCHED_TUNABLESCALING_NONE, 4, 1},   {SCHED_TUNABLESCALING_LOG, 1, 1},
        {SCHED_TUNABLESCALING_LOG, 2, 2},    {SCHED_TUNABLESCALING_LOG, 3, 2},
        {SCHED_TUNABLESCALING_LOG, 4, 3},    {SCHED_TUNABLESCALING_LOG, 7, 3},
        {SCHED_TUNABLESCALING_LOG, 8, 4},    {SCHED_TUNABLESCALING_LOG, 16, 4},
        {SCHED_TUNABLESCALING_LINEAR, 3, 3}, {SCHED_TUNABLESCALING_LINEAR, 16, 8},
    };
    cpumask saved = __cpu_online_mask;
    unsigned saved_mode = sysctl_sched_tunable_scaling;
    for (auto &c : cases) {
        cpumask_clear(&__cpu_online_mask);
        for (unsigned cpu = 0; cpu < c.cpus; cpu++)
            set_cpu_online(cpu, true);
        sysctl_sched_tunable_scaling = c.mode;
        sched_init_granularity();
        EXPECT_EQ(c.factor * 6000000u, sysctl_sched_latency) << c.mode << "/" << c.cpus;
        EXPECT_EQ(c.factor * 750000u, sysctl_sched_min_granularity) << c.mode << "/" << c.cpus;
        EXPECT_EQ(c.factor * 1000000u, sysctl_sched_wakeup_granularity) << c.mode << "/" << c.cpus;
        // The online and offline slots rescale the same way.
        sysctl_sched_latency = 1;
        fair_sched_class.rq_online(nullptr);
        EXPECT_EQ(c.factor * 6000000u, sysctl_sched_latency);
    }
    __cpu_online_mask = saved;
    sysctl_sched_tunable_scaling = saved_mode;
    sched_init_granularity();
}

// ---- the timeline

TEST_F(Fair, EqualVruntimesRunInArrivalOrder)
{
    task_struct *t[5];
    for (auto &p : t) {
        p = task();
        enqueue(p);
    }
    for (auto *p : t)
        EXPECT_EQ(cfs->min_vruntime, p->se.vruntime);
    // Each runs its slice and goes to the back; the order never changes.
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(t[i], schedule()) << "round " << round << " slot " << i;
            rq->clock_task += 1 * MS;
            set_tsk_need_resched(rq->curr);
        }
    }
}

TEST_F(Fair, OrderSurvivesTheWrapOfVirtualTime)
{
    // min_vruntime starts 2^20 ns below the wrap.
    EXPECT_EQ((u64)-(1LL << 20), cfs->min_vruntime);
    EXPECT_EQ(cfs->min_vruntime, cfs->min_vruntime_copy);
    task_struct *before = task(), *after = task(), *mid = task();
    before->se.vruntime = (u64)-500000;   // relative values: add min_vruntime
    after->se.vruntime = 2 * 1000000;     // lands past zero
    mid->se.vruntime = 700000;             // lands just below zero... or past it
    enqueue(after);
    enqueue(mid);
    enqueue(before);
    EXPECT_EQ(before, schedule());
    dequeue(before, DEQUEUE_SLEEP);
    EXPECT_EQ(mid, schedule());
    dequeue(mid, DEQUEUE_SLEEP);
    EXPECT_EQ(after, schedule());
    enqueue(mid, ENQUEUE_WAKEUP);
    // Run well past the wrap: min_vruntime goes through zero and on up.
    u64 last = cfs->min_vruntime;
    for (int i = 0; i < 100; i++) {
        run(4 * MS);
        EXPECT_GE((s64)(cfs->min_vruntime - last), 0);
        last = cfs->min_vruntime;
    }
    EXPECT_LT(cfs->min_vruntime, 1ULL << 40) << "wrapped through zero";
}

TEST_F(Fair, MinVruntimeNeverFallsWhenTheLeftmostLeaves)
{
    task_struct *a = task(), *b = task(), *c = task();
    enqueue(a);
    enqueue(b);
    schedule(); // a runs
    run(20 * MS);
    enqueue(c);
    u64 before = cfs->min_vruntime;
    // Take the leftmost away, then a far-ahead sleeper comes back.
    task_struct *left = rb_entry(cfs->rb_leftmost, struct sched_entity, run_node) == &b->se ? b : a;
    if (rq->curr != left)
        dequeue(left, DEQUEUE_SLEEP);
    EXPECT_GE((s64)(cfs->min_vruntime - before), 0);
    u64 again = cfs->min_vruntime;
    // Every remaining entity behind min_vruntime? Not possible: it is a lower bound.
    for (rb_node *n = rb_first(&cfs->tasks_timeline); n; n = rb_next(n))
        EXPECT_GE((s64)(rb_entry(n, struct sched_entity, run_node)->vruntime - again), 0);
    // A waking entity far behind cannot pull it back either.
    task_struct *d = task();
    d->se.vruntime = again - 100 * MS;
    enqueue(d, ENQUEUE_WAKEUP);
    EXPECT_EQ(again - 3 * MS, d->se.vruntime);
    EXPECT_GE((s64)(cfs->min_vruntime - again), 0);
}

// ---- placement

TEST_F(Fair, WakingSleeperGetsHalfALatencyOfCreditAndNoMore)
{
    task_struct *loop = task(), *sleeper = task();
    enqueue(loop);
    schedule();
    run(100 * MS);
    u64 min = cfs->min_vruntime;
    // Long sleep: its own vruntime is far behind.
    sleeper->se.vruntime = min - 500 * MS;
    sleeper->on_rq = 0;
    fair_sched_class.enqueue_task(rq, sleeper, ENQUEUE_WAKEUP);
    EXPECT_EQ(min - 3 * MS, sleeper->se.vruntime);
    dequeue(sleeper, DEQUEUE_SLEEP);
    // Short sleep: its own, larger value stands.
    sleeper->se.vruntime = cfs->min_vruntime - 1 * MS;
    u64 own = sleeper->se.vruntime;
    enqueue(sleeper, ENQUEUE_WAKEUP);
    EXPECT_EQ(own, sleeper->se.vruntime);
    dequeue(sleeper, DEQUEUE_SLEEP);
    // Without gentle sleepers the credit is the full latency.
    sysctl_sched_features &= ~(1u << __SCHED_FEAT_GENTLE_FAIR_SLEEPERS);
    sleeper->se.vruntime = cfs->min_vruntime - 500 * MS;
    min = cfs->min_vruntime;
    enqueue(sleeper, ENQUEUE_WAKEUP);
    EXPECT_EQ(min - 6 * MS, sleeper->se.vruntime);
}

TEST_F(Fair, ForkStartsOneSliceInDebtAndChildRunsFirstSwaps)
{
    task_struct *parent = task();
    enqueue(parent);
    schedule();
    run(10 * MS);
    task_struct *child = task();
    u64 min = cfs->min_vruntime;
    u64 vslice = sched_vslice(cfs, &child->se);
    fair_sched_class.task_fork(child);
    // Relative to min_vruntime until its first enqueue.
    EXPECT_EQ(parent->se.vruntime + vslice - min, child->se.vruntime);
    EXPECT_EQ(cfs, child->se.cfs_rq);
    enqueue(child);
    EXPECT_EQ(parent->se.vruntime + vslice, child->se.vruntime);
    EXPECT_FALSE(resched_pending());

    sysctl_sched_child_runs_first = 1;
    task_struct *second = task();
    u64 pv = parent->se.vruntime;
    fair_sched_class.task_fork(second);
    EXPECT_TRUE(resched_pending());
    EXPECT_GT(parent->se.vruntime, pv) << "the parent took the child's later start";
    enqueue(second);
    EXPECT_EQ(pv, second->se.vruntime);
}

TEST_F(Fair, MigrationCarriesTheLagNotTheAbsoluteValue)
{
    task_struct *a = task(), *b = task();
    enqueue(a);
    enqueue(b);
    schedule();
    run(30 * MS);
    u64 lag = b->se.vruntime - cfs->min_vruntime;
    dequeue(b); // not a sleep: leaves relative
    EXPECT_EQ(lag, b->se.vruntime);
    run(30 * MS);
    enqueue(b);
    EXPECT_EQ(cfs->min_vruntime + lag, b->se.vruntime);
    // A wake-up that passed through task_waking_fair comes back the same way.
    dequeue(b, DEQUEUE_SLEEP);
    u64 abs = b->se.vruntime;
    fair_sched_class.task_waking(b);
    EXPECT_EQ(abs - cfs->min_vruntime, b->se.vruntime);
    enqueue(b, ENQUEUE_WAKEUP | ENQUEUE_WAKING);
    u64 credit = cfs->min_vruntime - 3 * MS;
    EXPECT_EQ((s64)(abs - credit) > 0 ? abs : credit, b->se.vruntime);
}

TEST_F(Fair, WakingRecordsTheWakersPartners)
{
    // The waker is the host program's own task.
    task_struct *waker = host_task(), *x = task(), *y = task();
    waker->last_wakee = nullptr;
    waker->wakee_flips = 0;
    jiffies = 1000;
    waker->wakee_flip_decay_ts = 1000;
    fair_sched_class.task_waking(x);
    fair_sched_class.task_waking(x);
    fair_sched_class.task_waking(y);
    EXPECT_EQ(y, waker->last_wakee);
    EXPECT_EQ(2u, waker->wakee_flips);
    jiffies = 1000 + HZ + 1;
    fair_sched_class.task_waking(x);
    EXPECT_EQ(2u, waker->wakee_flips) << "halved to 1, then one more";
    EXPECT_EQ(1000u + HZ + 1, waker->wakee_flip_decay_ts);
}

// ---- tick

TEST_F(Fair, TickNeverPreemptsALoneTask)
{
    task_struct *a = task();
    enqueue(a);
    schedule();
    run(1000 * MS);
    EXPECT_EQ(0, g_resched_calls);
    EXPECT_EQ(1000 * MS, a->se.sum_exec_runtime);
}

TEST_F(Fair, TickKeepsTheMinimumGranularityThenEndsTheSlice)
{
    task_struct *a = task(), *b = task();
    enqueue(a);
    enqueue(b);
    schedule();
    ASSERT_EQ(a, rq->curr);
    // b far behind, but a has run less than 0.75 ms of its slice.
    b->se.vruntime -= 100 * MS;
    rq->clock_task += 700000;
    fair_sched_class.task_tick(rq, a, 0);
    EXPECT_FALSE(resched_pending());
    // Past the minimum granularity: b is more than a slice behind.
    rq->clock_task += 100000;
    fair_sched_class.task_tick(rq, a, 0);
    EXPECT_TRUE(resched_pending());
    EXPECT_EQ(b, schedule());
    // The slice (3 ms of 6 with two equal tasks) ends a run on its own.
    b->se.vruntime = cfs->min_vruntime;
    a->se.vruntime = cfs->min_vruntime + 100 * MS;
    rq->clock_task += 2900000;
    fair_sched_class.task_tick(rq, b, 0);
    EXPECT_FALSE(resched_pending());
    rq->clock_task += 200000;
    fair_sched_class.task_tick(rq, b, 0);
    EXPECT_TRUE(resched_pending());
    // From the slice timer the tick reschedules at once.
    schedule();
    g_resched_calls = 0;
    fair_sched_class.task_tick(rq, rq->curr, 1);
    EXPECT_EQ(1, g_resched_calls);
}

// ---- wake-up preemption and buddies

TEST_F(Fair, WakingSleeperPreemptsALoop)
{
    task_struct *loop = task(), *sleeper = task();
    enqueue(loop);
    schedule();
    run(50 * MS);
    sleeper->se.vruntime = 0;
    wake(sleeper);
    EXPECT_EQ(cfs->min_vruntime - 3 * MS, sleeper->se.vruntime);
    EXPECT_TRUE(resched_pending());
    EXPECT_EQ(&sleeper->se, cfs->next) << "the wakee is the next buddy";
    EXPECT_EQ(sleeper, schedule());
    EXPECT_EQ(nullptr, cfs->next);
}

TEST_F(Fair, WakeupWithinTheGranularityDoesNotPreempt)
{
    task_struct *loop = task(), *other = task();
    enqueue(loop);
    schedule();
    run(20 * MS);
    // 0.5 ms behind the running loop: under the 1 ms granularity.
    other->se.vruntime = loop->se.vruntime - 500000;
    wake(other);
    EXPECT_FALSE(resched_pending());
    dequeue(other, DEQUEUE_SLEEP);
    // A nice-19 wakee's granularity is in its own, faster virtual time:
    // 1 ms real is 68 ms virtual for weight 15.
    task_struct *weak = task(19);
    weak->se.vruntime = loop->se.vruntime - 30 * MS;
    sysctl_sched_features &= ~(1u << __SCHED_FEAT_GENTLE_FAIR_SLEEPERS);
    wake(weak);
    EXPECT_FALSE(resched_pending());
}

TEST_F(Fair, BatchAndIdleTasksNeverPreemptOnWakeup)
{
    for (unsigned policy : {SCHED_BATCH, SCHED_IDLE}) {
        SetUp();
        task_struct *loop = task(), *sleeper = task(0, policy);
        enqueue(loop);
        schedule();
        run(50 * MS);
        sleeper->se.vruntime = 0;
        wake(sleeper);
        EXPECT_FALSE(resched_pending()) << policy;
    }
    // But anything but an idle-policy task preempts an idle-policy one,
    // even from ahead of it.
    SetUp();
    task_struct *idler = task(0, SCHED_IDLE), *batch = task(0, SCHED_BATCH);
    enqueue(idler);
    schedule();
    run(5 * MS);
    batch->se.vruntime = idler->se.vruntime + 50 * MS;
    wake(batch);
    EXPECT_TRUE(resched_pending());
    EXPECT_EQ(nullptr, cfs->last) << "an idle-policy task is never a buddy";
}

TEST_F(Fair, ThePreemptedTaskBecomesTheLastBuddyUnderLoad)
{
    task_struct *t[8];
    for (auto &p : t) {
        p = task();
        enqueue(p);
    }
    schedule();
    run(1 * MS, 1 * MS);
    task_struct *curr = rq->curr, *w = task();
    w->se.vruntime = cfs->min_vruntime - 100 * MS;
    wake(w); // nine queued now: at least sched_nr_latency
    ASSERT_TRUE(resched_pending());
    EXPECT_EQ(&curr->se, cfs->last);
    EXPECT_EQ(&w->se, cfs->next);
    EXPECT_EQ(w, schedule());
    // The next buddy was taken and cleared; the last buddy remains.
    EXPECT_EQ(nullptr, cfs->next);
    EXPECT_EQ(&curr->se, cfs->last);
}

TEST_F(Fair, YieldPassesOverTheYielderOnce)
{
    task_struct *a = task(), *b = task();
    enqueue(a);
    // Alone: nothing happens.
    schedule();
    fair_sched_class.yield_task(rq);
    EXPECT_EQ(nullptr, cfs->skip);
    // a is leftmost, b half a millisecond behind it: within the
    // granularity, so b gets the CPU once.
    b->se.vruntime = cfs->min_vruntime + 500000;
    enqueue(b, ENQUEUE_WAKEUP);
    fair_sched_class.yield_task(rq);
    EXPECT_EQ(&a->se, cfs->skip);
    EXPECT_EQ(1, rq->skip_clock_update);
    EXPECT_EQ(b, schedule());
    dequeue(b, DEQUEUE_SLEEP);
    // Too far behind: the yielder keeps the CPU, and is a yielder no more.
    schedule();
    ASSERT_EQ(a, rq->curr);
    b->se.vruntime = a->se.vruntime + 5 * MS;
    enqueue(b, ENQUEUE_WAKEUP);
    fair_sched_class.yield_task(rq);
    EXPECT_EQ(a, schedule());
    EXPECT_EQ(nullptr, cfs->skip);
    // yield_to: a queued target becomes the next buddy.
    EXPECT_TRUE(fair_sched_class.yield_to_task(rq, b, false));
    EXPECT_EQ(&b->se, cfs->next);
    EXPECT_EQ(&a->se, cfs->skip);
    task_struct *asleep = task();
    EXPECT_FALSE(fair_sched_class.yield_to_task(rq, asleep, false));
}

// ---- the whole queue

TEST_F(Fair, CountsAndLoadsReturnToZero)
{
    task_struct *t[4] = {task(0), task(5), task(-3), task(19)};
    unsigned long sum = 0;
    for (auto *p : t) {
        enqueue(p);
        sum += p->se.load.weight;
    }
    EXPECT_EQ(4u, rq->nr_running);
    EXPECT_EQ(4u, cfs->h_nr_running);
    EXPECT_EQ(sum, cfs->load.weight);
    EXPECT_EQ(sum, rq->load.weight);
    unsigned listed = 0;
    for (list_head *n = rq->cfs_tasks.next; n != &rq->cfs_tasks; n = n->next)
        listed++;
    EXPECT_EQ(4u, listed);
    schedule();
    run(100 * MS);
    for (auto *p : t)
        dequeue(p, DEQUEUE_SLEEP);
    EXPECT_EQ(0u, rq->nr_running);
    EXPECT_EQ(0u, cfs->nr_running);
    EXPECT_EQ(0u, cfs->h_nr_running);
    EXPECT_EQ(0u, cfs->load.weight);
    EXPECT_EQ(0u, rq->load.weight);
    EXPECT_TRUE(list_empty(&rq->cfs_tasks));
    EXPECT_EQ(nullptr, cfs->rb_leftmost);
    EXPECT_EQ(&idle.t, schedule());
    EXPECT_EQ(nullptr, cfs->curr);
}

struct share_case {
    int nice_a, nice_b;
    double share_a;
};

class FairShares : public Fair, public ::testing::WithParamInterface<share_case> {};

TEST_P(FairShares, TwoLoopsSplitTheCpuByWeight)
{
    auto c = GetParam();
    task_struct *a = task(c.nice_a), *b = task(c.nice_b);
    enqueue(a);
    enqueue(b);
    schedule();
    run(1000 * MS);
    double total = (double)(a->se.sum_exec_runtime + b->se.sum_exec_runtime);
    EXPECT_NEAR(1000.0 * MS, total, 4.0 * MS);
    EXPECT_NEAR(c.share_a, a->se.sum_exec_runtime / total, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Nice, FairShares,
                         ::testing::Values(share_case{0, 0, 0.5}, share_case{0, 5, 1024.0 / (1024 + 335)},
                                           share_case{-5, 0, 3121.0 / (3121 + 1024)}));

} // namespace
