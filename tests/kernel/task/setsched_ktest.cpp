// Policy and affinity changes that kernel code makes: requests the common
// body must refuse before it touches the task, a nice change through the
// policy path on the running task, and affinity with one CPU online.
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <uapi/tovix/sched.h>

namespace {

struct bad_request {
    const char *what;
    sched_attr attr;
};

// Each is refused with -EINVAL and leaves the task as it was.
void refused_requests(ktest *t)
{
    static const bad_request table[] = {
        {"unknown policy 4", {48, 4, 0, 0, 0, 0, 0, 0}},
        {"unknown policy 7", {48, 7, 0, 0, 0, 0, 0, 0}},
        {"flag bit other than reset-on-fork", {48, SCHED_NORMAL, 2, 0, 0, 0, 0, 0}},
        {"priority above 99", {48, SCHED_FIFO, 0, 0, 100, 0, 0, 0}},
        {"FIFO with priority 0", {48, SCHED_FIFO, 0, 0, 0, 0, 0, 0}},
        {"RR with priority 0", {48, SCHED_RR, 0, 0, 0, 0, 0, 0}},
        {"normal with a priority", {48, SCHED_NORMAL, 0, 0, 1, 0, 0, 0}},
        {"batch with a priority", {48, SCHED_BATCH, 0, 0, 5, 0, 0, 0}},
    };
    task_struct *p = current;
    unsigned policy = p->policy;
    int prio = p->prio, static_prio = p->static_prio;
    for (const bad_request &r : table) {
        int ret = __sched_setscheduler(p, &r.attr, false);
        if (ret != -EINVAL)
            ktest_fail(t, __FILE__, __LINE__, "%s: got %d, want -EINVAL", r.what, ret);
    }
    KT_EXPECT_EQ(t, p->policy, policy);
    KT_EXPECT_EQ(t, p->prio, prio);
    KT_EXPECT_EQ(t, p->static_prio, static_prio);
}

// A nice change through the policy path moves the running task's static
// priority and weight; an unchanged request only stores reset-on-fork.
void nice_through_policy(ktest *t)
{
    task_struct *p = current;
    KT_EXPECT_EQ(t, p->policy, (unsigned)SCHED_NORMAL);
    unsigned long w0 = p->se.load.weight;
    sched_attr a = {48, SCHED_NORMAL, 0, 5, 0, 0, 0, 0};
    KT_EXPECT_EQ(t, __sched_setscheduler(p, &a, false), 0);
    KT_EXPECT_EQ(t, p->static_prio, NICE_TO_PRIO(5));
    KT_EXPECT_EQ(t, p->prio, NICE_TO_PRIO(5));
    KT_EXPECT(t, p->se.load.weight < w0);

    sched_attr same = {48, SCHED_NORMAL, SCHED_FLAG_RESET_ON_FORK, 5, 0, 0, 0, 0};
    KT_EXPECT_EQ(t, __sched_setscheduler(p, &same, false), 0);
    KT_EXPECT_EQ(t, p->sched_reset_on_fork, 1u);

    // The reset-on-fork bit rides on the policy number in the short form.
    sched_param none = {0};
    KT_EXPECT_EQ(t, sched_setscheduler_nocheck(p, SCHED_NORMAL, &none), 0);
    KT_EXPECT_EQ(t, p->sched_reset_on_fork, 0u);
    KT_EXPECT_EQ(t, sched_setscheduler_nocheck(p, SCHED_NORMAL | SCHED_RESET_ON_FORK, &none), 0);
    KT_EXPECT_EQ(t, p->sched_reset_on_fork, 1u);

    sched_attr back = {48, SCHED_NORMAL, 0, 0, 0, 0, 0, 0};
    KT_EXPECT_EQ(t, __sched_setscheduler(p, &back, false), 0);
    KT_EXPECT_EQ(t, p->static_prio, DEFAULT_PRIO);
    KT_EXPECT_EQ(t, p->se.load.weight, w0);
    KT_EXPECT_EQ(t, p->sched_reset_on_fork, 0u);
}

void affinity_one_cpu(ktest *t)
{
    task_struct *p = current;
    cpumask saved;
    cpumask_copy(&saved, &p->cpus_allowed);
    int cpu = (int)task_cpu(p);

    cpumask empty;
    cpumask_clear(&empty);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &empty), -EINVAL);

    // A mask with only CPUs that are not active is refused, the old mask stays.
    cpumask inactive;
    cpumask_clear(&inactive);
    for (int c = 0; c < NR_CPUS; c++)
        if (!cpumask_test_cpu(c, cpu_active_mask))
            cpumask_set_cpu(c, &inactive);
    if (!cpumask_empty(&inactive)) {
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &inactive), -EINVAL);
        KT_EXPECT(t, cpumask_equal(&p->cpus_allowed, &saved));
    }

    cpumask only;
    cpumask_clear(&only);
    cpumask_set_cpu(cpu, &only);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &only), 0);
    KT_EXPECT(t, cpumask_equal(&p->cpus_allowed, &only));
    KT_EXPECT_EQ(t, p->nr_cpus_allowed, 1);
    KT_EXPECT_EQ(t, (int)task_cpu(p), cpu);

    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &saved), 0);
    KT_EXPECT(t, cpumask_equal(&p->cpus_allowed, &saved));
    KT_EXPECT_EQ(t, p->nr_cpus_allowed, (int)cpumask_weight(&saved));
}

} // namespace

KTEST_SUITE(setsched, KTEST_CASE(refused_requests), KTEST_CASE(nice_through_policy), KTEST_CASE(affinity_one_cpu));
