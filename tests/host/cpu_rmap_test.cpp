// The CPU reverse map over made-up machines: which object each CPU ends up
// nearest, and how near, as objects move between CPUs; the map's start,
// its slots and its references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../lib/cpu_rmap_internal.h"

namespace {

constexpr unsigned int kCpus = 8;

// CPUs in consecutive groups: threads of a core, cores of a package,
// packages of a node.
struct fake_topology {
    cpumask thread[kCpus], package[kCpus], node[kCpus];
};
fake_topology fake;

cpumask group_of(unsigned int cpu, unsigned int size)
{
    cpumask m = {};
    for (unsigned int c = cpu / size * size; c < cpu / size * size + size; c++)
        cpumask_set_cpu(c, &m);
    return m;
}

const cpumask *fake_threads(unsigned int cpu) { return &fake.thread[cpu]; }
const cpumask *fake_package(unsigned int cpu) { return &fake.package[cpu]; }
const cpumask *fake_node(unsigned int cpu) { return &fake.node[cpu]; }
constexpr cpu_rmap_topology kFake = {fake_threads, fake_package, fake_node};

cpumask cpus(std::initializer_list<unsigned int> list)
{
    cpumask m = {};
    for (unsigned int c : list)
        cpumask_set_cpu(c, &m);
    return m;
}

class CpuRmap : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = {__cpu_possible_mask, __cpu_online_mask};
        saved_ids_ = nr_cpu_ids;
        machine(8, 2, 4, 8);
    }
    void TearDown() override
    {
        for (cpu_rmap *r : maps_)
            while (!cpu_rmap_put(r)) {
            }
        __cpu_possible_mask = saved_[0];
        __cpu_online_mask = saved_[1];
        nr_cpu_ids = saved_ids_;
    }
    // n CPUs, all online, in groups of the given sizes.
    void machine(unsigned int n, unsigned int threads, unsigned int package, unsigned int node)
    {
        nr_cpu_ids = n;
        __cpu_possible_mask = __cpu_online_mask = cpumask{{(1u << n) - 1}};
        for (unsigned int c = 0; c < n; c++) {
            fake.thread[c] = group_of(c, threads);
            fake.package[c] = group_of(c, package);
            fake.node[c] = group_of(c, node);
        }
    }
    cpu_rmap *map(unsigned int size)
    {
        cpu_rmap *r = alloc_cpu_rmap(size, 0);
        if (r)
            maps_.push_back(r);
        return r;
    }
    // "object:distance" per CPU, "-" for an unknown distance.
    static std::string near(const cpu_rmap *r)
    {
        std::string s;
        for (unsigned int c = 0; c < nr_cpu_ids; c++) {
            if (c)
                s += ' ';
            s += std::to_string(r->near[c].index) + ':';
            s += r->near[c].dist == CPU_RMAP_DIST_INF ? "-" : std::to_string(r->near[c].dist);
        }
        return s;
    }

private:
    std::vector<cpumask> saved_;
    unsigned int saved_ids_ = 0;
    std::vector<cpu_rmap *> maps_;
};

TEST_F(CpuRmap, StartsRoundRobinAtUnknownDistance)
{
    machine(4, 2, 4, 4);
    cpu_rmap *r = map(2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(near(r), "0:- 1:- 0:- 1:-");
    EXPECT_EQ(r->size, 2);
    EXPECT_EQ(r->used, 0);
    EXPECT_EQ(near(map(3)), "0:- 1:- 2:- 0:-");
    EXPECT_EQ(map(0x10000), nullptr);
    EXPECT_EQ(map(0), nullptr);
    ASSERT_NE(map(0xffff), nullptr);
}

// Two packages of two cores of two threads, one node.
TEST_F(CpuRmap, ObjectsMoveAndTheirNeighboursFollowByDistance)
{
    cpu_rmap *r = map(2);
    ASSERT_NE(r, nullptr);
    struct {
        u16 index;
        cpumask affinity;
        const char *want;
    } steps[] = {
        // Its thread sibling at 1, its package at 2, the other package at 3.
        {0, cpus({1}), "0:1 0:0 0:2 0:2 0:3 0:3 0:3 0:3"},
        // Only CPUs that get nearer take the second object.
        {1, cpus({5}), "0:1 0:0 0:2 0:2 1:1 1:0 1:2 1:2"},
        // The first object leaves its CPU: the CPUs that had it look again,
        // and the first near CPU, in order, wins.
        {0, cpus({6}), "1:3 1:3 1:3 1:3 1:1 1:0 0:0 0:1"},
        // Two CPUs at once, in different packages: where a package has both
        // objects at hand, its lowest CPU's wins.
        {1, cpus({0, 7}), "1:0 1:1 1:2 1:2 0:2 0:2 0:0 1:0"},
    };
    for (auto &s : steps) {
        cpu_rmap_update_over(r, s.index, &s.affinity, &kFake);
        EXPECT_EQ(near(r), s.want) << "object " << s.index << " on " << s.affinity.bits[0];
    }
}

TEST_F(CpuRmap, NoNearCpuKeepsWhatItHad)
{
    // Two nodes of one package each: the second node never hears of an
    // object of the first.
    machine(8, 2, 4, 4);
    cpu_rmap *r = map(2);
    ASSERT_NE(r, nullptr);
    cpumask one = cpus({1});
    cpu_rmap_update_over(r, 0, &one, &kFake);
    EXPECT_EQ(near(r), "0:1 0:0 0:2 0:2 0:- 1:- 0:- 1:-");
}

TEST_F(CpuRmap, OfflineCpusKeepTheirEntries)
{
    cpu_rmap *r = map(2);
    ASSERT_NE(r, nullptr);
    cpumask one = cpus({1});
    cpu_rmap_update_over(r, 0, &one, &kFake);
    // CPU 3 goes away, with the maps that held it.
    cpumask_clear_cpu(3, &__cpu_online_mask);
    for (unsigned int c = 0; c < kCpus; c++) {
        cpumask_clear_cpu(3, &fake.thread[c]);
        cpumask_clear_cpu(3, &fake.package[c]);
        cpumask_and(&fake.node[c], &fake.node[c], cpu_online_mask);
    }
    cpumask five = cpus({5});
    cpu_rmap_update_over(r, 0, &five, &kFake);
    EXPECT_EQ(near(r), "0:3 0:3 0:3 0:2 0:1 0:0 0:2 0:2");
}

TEST_F(CpuRmap, SlotsAndReferences)
{
    cpu_rmap *r = alloc_cpu_rmap(3, 0);
    ASSERT_NE(r, nullptr);
    int objs[3];
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(cpu_rmap_add(r, &objs[i]), i);
    EXPECT_EQ(r->used, 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(r->obj[i], &objs[i]);
    // The slots lie behind every CPU's entry, inside the allocation.
    EXPECT_GE((char *)r->obj, (char *)&r->near[nr_cpu_ids]);
    kref_get(&r->refcount);
    EXPECT_EQ(cpu_rmap_put(r), 0);
    EXPECT_EQ(cpu_rmap_put(r), 1);
}

} // namespace
