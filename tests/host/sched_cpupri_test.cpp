// The push/pull indexes: the CPU priority map's levels and search, and the
// deadline heap's order, insertion, update and removal.
#include <gtest/gtest.h>

#include <memory>

#include "../../kernel/sched/sched.h"

namespace {

class PushMaps : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = {__cpu_possible_mask, __cpu_present_mask, __cpu_online_mask, __cpu_active_mask};
        cpumask four = {{0xf}};
        __cpu_possible_mask = __cpu_present_mask = __cpu_online_mask = __cpu_active_mask = four;
        ASSERT_EQ(cpupri_init(&cp_), 0);
        ASSERT_EQ(cpudl_init(&dl_), 0);
    }
    void TearDown() override
    {
        __cpu_possible_mask = saved_[0];
        __cpu_present_mask = saved_[1];
        __cpu_online_mask = saved_[2];
        __cpu_active_mask = saved_[3];
    }
    std::unique_ptr<task_struct> task(int prio, unsigned long allowed = 0xf, u64 deadline = 0)
    {
        auto p = std::make_unique<task_struct>();
        p->prio = prio;
        p->cpus_allowed = cpumask{{allowed}};
        p->dl.deadline = deadline;
        return p;
    }
    int level_of(int cpu) { return cp_.cpu_to_pri[cpu]; }
    // The heap property and the two indexings agree.
    void check_heap()
    {
        for (int i = 0; i < dl_.size; i++) {
            EXPECT_EQ(dl_.elements[dl_.elements[i].cpu].idx, i);
            if (i > 0)
                EXPECT_FALSE((s64)(dl_.elements[(i - 1) / 2].dl - dl_.elements[i].dl) < 0) << i;
        }
    }
    std::vector<cpumask> saved_;
    struct cpupri cp_;
    struct cpudl dl_;
};

TEST_F(PushMaps, PriorityLevelsAndTheirMasks)
{
    struct {
        int prio, level;
    } cases[] = {{-1, -1}, {140, 0}, {139, 1}, {120, 1}, {100, 1}, {99, 2}, {50, 51}, {0, 101}};
    for (auto &c : cases) {
        cpupri_set(&cp_, 2, c.prio);
        EXPECT_EQ(level_of(2), c.level) << c.prio;
        for (int l = 0; l < CPUPRI_NR_PRIORITIES; l++) {
            bool in = cpumask_test_cpu(2, &cp_.pri_to_cpu[l].mask);
            EXPECT_EQ(in, l == c.level) << c.prio << " level " << l;
            EXPECT_EQ(atomic_read(&cp_.pri_to_cpu[l].count), l == c.level ? 1 : 0);
        }
    }
}

TEST_F(PushMaps, FindGivesTheLeastUrgentAllowedCpus)
{
    cpupri_set(&cp_, 0, 100); // normal work: level 1
    cpupri_set(&cp_, 1, 70);  // real time 70: level 31
    cpupri_set(&cp_, 2, 30);  // real time 30: level 71
    cpupri_set(&cp_, 3, -1);  // offline
    cpumask lowest;
    auto p50 = task(50);
    EXPECT_EQ(cpupri_find(&cp_, p50.get(), &lowest), 1);
    EXPECT_EQ(lowest.bits[0], 0x1ul);
    // Not allowed on CPU 0: the next level up that is below 51.
    auto p50b = task(50, 0xe);
    EXPECT_EQ(cpupri_find(&cp_, p50b.get(), &lowest), 1);
    EXPECT_EQ(lowest.bits[0], 0x2ul);
    // Only CPU 2 (more urgent work) and the offline one allowed: nothing.
    auto p50c = task(50, 0xc);
    EXPECT_EQ(cpupri_find(&cp_, p50c.get(), &lowest), 0);
    // A normal task finds nothing below it.
    auto normal = task(120);
    EXPECT_EQ(cpupri_find(&cp_, normal.get(), nullptr), 0);
    // Idle CPUs count as normal work (the real-time class publishes 100).
    cpupri_set(&cp_, 3, 140);
    EXPECT_EQ(cpupri_find(&cp_, normal.get(), &lowest), 1);
    EXPECT_EQ(lowest.bits[0], 0x8ul);
}

TEST_F(PushMaps, DeadlineHeapKeepsTheLatestOnTop)
{
    EXPECT_EQ(dl_.free_cpus.bits[0] & 0xf, 0xful);
    cpudl_set(&dl_, 0, 500, 1);
    cpudl_set(&dl_, 1, 300, 1);
    cpudl_set(&dl_, 2, 900, 1);
    cpudl_set(&dl_, 3, 100, 1);
    check_heap();
    EXPECT_EQ(dl_.size, 4);
    EXPECT_EQ(dl_.elements[0].cpu, 2);
    EXPECT_EQ(dl_.free_cpus.bits[0] & 0xf, 0ul);
    // Updates move either way.
    cpudl_set(&dl_, 3, 1000, 1);
    check_heap();
    EXPECT_EQ(dl_.elements[0].cpu, 3);
    cpudl_set(&dl_, 3, 50, 1);
    check_heap();
    EXPECT_EQ(dl_.elements[0].cpu, 2);
    // Removal, of the top and of one not in the heap.
    cpudl_set(&dl_, 2, 0, 0);
    check_heap();
    EXPECT_EQ(dl_.size, 3);
    EXPECT_EQ(dl_.elements[2].idx, -1);
    EXPECT_TRUE(cpumask_test_cpu(2, &dl_.free_cpus));
    EXPECT_EQ(dl_.elements[0].cpu, 0);
    cpudl_set(&dl_, 2, 0, 0);
    EXPECT_EQ(dl_.size, 3);
    for (int cpu : {0, 1, 3})
        cpudl_set(&dl_, cpu, 0, 0);
    EXPECT_EQ(dl_.size, 0);
    EXPECT_EQ(dl_.free_cpus.bits[0] & 0xf, 0xful);
}

TEST_F(PushMaps, DeadlineFindPrefersFreeCpusThenTheLatest)
{
    cpudl_set(&dl_, 0, 500, 1);
    cpudl_set(&dl_, 1, 800, 1);
    cpumask later;
    // CPUs 2 and 3 run no deadline task.
    auto p = task(-1, 0xf, 100);
    EXPECT_EQ(cpudl_find(&dl_, p.get(), &later), 2);
    cpudl_set(&dl_, 2, 300, 1);
    cpudl_set(&dl_, 3, 200, 1);
    // All busy: an earlier deadline takes the latest CPU, a later one none.
    EXPECT_EQ(cpudl_find(&dl_, p.get(), &later), 1);
    auto late = task(-1, 0xf, 900);
    EXPECT_EQ(cpudl_find(&dl_, late.get(), &later), -1);
    // Not allowed on the latest CPU: none either.
    auto pinned = task(-1, 0x1, 100);
    EXPECT_EQ(cpudl_find(&dl_, pinned.get(), nullptr), -1);
}

} // namespace
