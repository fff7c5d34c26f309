// Scheduling domains on the running system: every active CPU's hierarchy
// covers what it should with groups that tile each level, a repartition
// with the same masks rebuilds nothing while one without masks rebuilds
// everything, a relax level takes idle and wake-up balancing off the
// levels above it, and two partitions get two root domains.
#include <tovix/cpumask.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>

#include "../../../kernel/sched/sched.h"

namespace {

constexpr int kWakeNewidle = SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE;

void domain_cpus(struct cpumask *m) { cpumask_andnot(m, cpu_active_mask, &cpu_isolated_map); }

// One CPU's hierarchy, checked level by level; returns the top span.
void check_cpu(ktest *t, int cpu, const struct cpumask *partition)
{
    rcu_read_lock();
    struct sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd);
    if (cpumask_weight(partition) < 2) {
        KT_EXPECT(t, sd == nullptr);
        rcu_read_unlock();
        return;
    }
    KT_EXPECT(t, sd != nullptr);
    struct sched_domain *top = nullptr;
    for (; sd; sd = sd->parent) {
        top = sd;
        KT_EXPECT(t, cpumask_test_cpu((unsigned)cpu, sched_domain_span(sd)));
        KT_EXPECT_EQ(t, sd->span_weight, cpumask_weight(sched_domain_span(sd)));
        KT_EXPECT(t, cpumask_subset(sched_domain_span(sd), partition));
        if (sd->parent)
            KT_EXPECT(t, cpumask_subset(sched_domain_span(sd), sched_domain_span(sd->parent)));
        // Not degenerate: more than one group.
        KT_EXPECT(t, sd->groups != sd->groups->next);
        KT_EXPECT(t, cpumask_test_cpu((unsigned)cpu, sched_group_cpus(sd->groups)));
        struct cpumask seen;
        cpumask_clear(&seen);
        struct sched_group *sg = sd->groups;
        int n = 0;
        do {
            KT_EXPECT(t, !cpumask_intersects(&seen, sched_group_cpus(sg)));
            cpumask_or(&seen, &seen, sched_group_cpus(sg));
            KT_EXPECT_EQ(t, sg->group_weight, cpumask_weight(sched_group_cpus(sg)));
            KT_EXPECT(t, sg->sgc->capacity > 0 && sg->sgc->capacity_orig > 0);
            sg = sg->next;
        } while (sg != sd->groups && ++n < NR_CPUS + 1);
        KT_EXPECT(t, cpumask_equal(&seen, sched_domain_span(sd)));
    }
    KT_EXPECT(t, top && cpumask_equal(sched_domain_span(top), partition));
    KT_EXPECT(t, cpumask_equal(&cpu_rq(cpu)->rd->span, partition));
    rcu_read_unlock();
}

void hierarchies_tile_the_active_cpus(ktest *t)
{
    struct cpumask part;
    domain_cpus(&part);
    unsigned int cpu;
    for_each_cpu(cpu, &part) check_cpu(t, (int)cpu, &part);
    // CPUs that share a top domain share a root domain.
    for_each_cpu(cpu, &part) KT_EXPECT(t, cpu_rq(cpu)->rd == cpu_rq(cpumask_first(&part))->rd);
    // The cache siblings agree on who leads them.
    for_each_cpu(cpu, &part) {
        int id = per_cpu(sd_llc_id, cpu);
        KT_EXPECT(t, cpumask_test_cpu((unsigned)id, &part));
        KT_EXPECT_EQ(t, per_cpu(sd_llc_id, id), id);
    }
}

struct snapshot {
    struct sched_domain *sd[NR_CPUS];
    struct root_domain *rd[NR_CPUS];
};

void take(snapshot *s)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        s->sd[cpu] = READ_ONCE(cpu_rq(cpu)->sd);
        s->rd[cpu] = READ_ONCE(cpu_rq(cpu)->rd);
    }
}

void repartition_same_masks_keeps_all(ktest *t)
{
    struct cpumask part;
    domain_cpus(&part);
    if (cpumask_weight(&part) < 2)
        return;
    snapshot before, after;
    take(&before);
    struct cpumask *doms = alloc_sched_domains(1);
    KT_EXPECT(t, doms != nullptr);
    if (!doms)
        return;
    cpumask_copy(doms, &part);
    partition_sched_domains(1, doms, nullptr);
    take(&after);
    unsigned int cpu;
    for_each_cpu(cpu, &part) {
        KT_EXPECT(t, after.sd[cpu] == before.sd[cpu]);
        KT_EXPECT(t, after.rd[cpu] == before.rd[cpu]);
    }
    // Without masks, everything is built again.
    partition_sched_domains(1, nullptr, nullptr);
    take(&after);
    for_each_cpu(cpu, &part) {
        KT_EXPECT(t, after.sd[cpu] != before.sd[cpu]);
        KT_EXPECT(t, after.rd[cpu] != before.rd[cpu]);
        check_cpu(t, (int)cpu, &part);
    }
}

void relax_level_zero_limits_higher_levels(ktest *t)
{
    struct cpumask part;
    domain_cpus(&part);
    if (cpumask_weight(&part) < 2)
        return;
    struct cpumask *doms = alloc_sched_domains(1);
    auto *attr = static_cast<struct sched_domain_attr *>(kzalloc(sizeof(struct sched_domain_attr), GFP_KERNEL_CTX));
    KT_EXPECT(t, doms && attr);
    if (!doms || !attr)
        return;
    cpumask_copy(doms, &part);
    attr->relax_domain_level = 0;
    partition_sched_domains(1, doms, attr);
    unsigned int cpu;
    int checked = 0;
    rcu_read_lock();
    for_each_cpu(cpu, &part) {
        for (struct sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent) {
            if (sd->level == 0)
                KT_EXPECT_EQ(t, sd->flags & kWakeNewidle, kWakeNewidle);
            else
                KT_EXPECT_EQ(t, sd->flags & kWakeNewidle, 0);
            checked++;
        }
    }
    rcu_read_unlock();
    KT_EXPECT(t, checked > 0);
    // Back to the default: new-idle balancing again everywhere.
    partition_sched_domains(1, nullptr, nullptr);
    rcu_read_lock();
    for_each_cpu(cpu, &part) {
        for (struct sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent)
            KT_EXPECT(t, sd->flags & SD_BALANCE_NEWIDLE);
    }
    rcu_read_unlock();
}

void two_partitions_two_root_domains(ktest *t)
{
    struct cpumask part;
    domain_cpus(&part);
    unsigned int n = cpumask_weight(&part);
    if (n < 4)
        return;
    struct cpumask *doms = alloc_sched_domains(2);
    KT_EXPECT(t, doms != nullptr);
    if (!doms)
        return;
    cpumask_clear(&doms[0]);
    cpumask_clear(&doms[1]);
    unsigned int cpu, i = 0;
    for_each_cpu(cpu, &part) cpumask_set_cpu(cpu, i++ < n / 2 ? &doms[0] : &doms[1]);
    struct cpumask a = doms[0], b = doms[1];
    partition_sched_domains(2, doms, nullptr);
    for_each_cpu(cpu, &a) check_cpu(t, (int)cpu, &a);
    for_each_cpu(cpu, &b) check_cpu(t, (int)cpu, &b);
    KT_EXPECT(t, cpu_rq(cpumask_first(&a))->rd != cpu_rq(cpumask_first(&b))->rd);
    partition_sched_domains(1, nullptr, nullptr);
    for_each_cpu(cpu, &part) check_cpu(t, (int)cpu, &part);
}

} // namespace

KTEST_SUITE(sched_domains, KTEST_CASE(hierarchies_tile_the_active_cpus), KTEST_CASE(repartition_same_masks_keeps_all),
            KTEST_CASE(relax_level_zero_limits_higher_levels), KTEST_CASE(two_partitions_two_root_domains));
