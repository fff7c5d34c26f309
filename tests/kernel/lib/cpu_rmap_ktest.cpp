// The CPU reverse map on this machine's topology, kept current by its
// objects' interrupt affinity notifiers: an interrupt moved to other CPUs
// moves its object, and the CPUs around follow by distance.  The IRQs are
// the cases' own, on a chip that accepts every move.
//
// "ktest.rmap_topology" says the boot is -smp 4,sockets=2,cores=2: two
// packages of two single-threaded cores, so a CPU's package neighbour is
// at distance 2 and the other package's CPUs at 3.  Without it the cases
// check only what holds on any machine.
#include <tovix/cpu_rmap.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <tovix/x86/topology.h>

#include "../irq/irq_ktest_util.h"

namespace {

using irqtest::fake_chip_template;
using irqtest::test_irq;

int accept_move(struct irq_data *, const struct cpumask *, bool) { return IRQ_SET_MASK_OK; }

constinit struct irq_chip moving_chip = [] {
    struct irq_chip c = fake_chip_template("rmap-moving");
    c.irq_set_affinity = accept_move;
    return c;
}();

bool known_topology() { return ktest_cmdline_has("ktest.rmap_topology"); }

cpumask mask_of(unsigned int bits) { return cpumask{{bits}}; }

// A line that moves from process context, on the chip above.
void make_movable(const test_irq &ti)
{
    irq_set_chip_and_handler_name(ti.irq(), &moving_chip, handle_simple_irq, "rmap");
    irqd_set(ti.desc(), IRQD_MOVE_PCNTXT);
}

// Moves the IRQ and waits for its notifier to have run.
void move(ktest *t, const test_irq &ti, unsigned int bits)
{
    cpumask m = mask_of(bits);
    KT_EXPECT_EQ(t, irq_set_affinity(ti.irq(), &m), 0);
    struct irq_affinity_notify *n = ti.desc()->affinity_notify;
    KT_EXPECT(t, n);
    if (n)
        flush_work(&n->work);
}

// "object:distance" per online CPU, "-" for an unknown distance.
const char *near(const struct cpu_rmap *r)
{
    static char buf[64];
    size_t len = 0;
    buf[0] = '\0';
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (r->near[cpu].dist == CPU_RMAP_DIST_INF)
            len += snprintf(buf + len, sizeof(buf) - len, "%s%u:-", len ? " " : "", r->near[cpu].index);
        else
            len += snprintf(buf + len, sizeof(buf) - len, "%s%u:%u", len ? " " : "", r->near[cpu].index,
                            r->near[cpu].dist);
    }
    return buf;
}

void topology_is_two_packages_of_two_cores(ktest *t)
{
    if (!known_topology())
        return;
    KT_EXPECT_EQ(t, num_online_cpus(), 4u);
    for (unsigned int cpu = 0; cpu < 4; cpu++) {
        KT_EXPECT_EQ(t, topology_thread_cpumask(cpu)->bits[0], 1u << cpu);
        KT_EXPECT_EQ(t, topology_core_cpumask(cpu)->bits[0], cpu < 2 ? 0x3u : 0xcu);
    }
}

void affinity_changes_move_objects_through_the_notifier(ktest *t)
{
    test_irq a(t), b(t);
    make_movable(a);
    make_movable(b);
    struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL_CTX);
    KT_EXPECT(t, rmap);
    if (!rmap)
        return;
    KT_EXPECT_EQ(t, irq_cpu_rmap_add(rmap, (int)a.irq()), 0);
    KT_EXPECT_EQ(t, irq_cpu_rmap_add(rmap, (int)b.irq()), 0);
    KT_EXPECT_EQ(t, rmap->used, 2);
    // The caller's reference and one per notifier.
    KT_EXPECT_EQ(t, atomic_read(&rmap->refcount.refcount), 3);

    if (known_topology()) {
        struct {
            const test_irq *irq;
            unsigned int cpus;
            const char *want;
        } steps[] = {
            // Its package neighbour at 2, the other package at 3.
            {&a, 1u << 1, "0:2 0:0 0:3 0:3"},
            {&b, 1u << 2, "0:2 0:0 1:0 1:2"},
            // Off its CPU: the CPUs that had it take the other object.
            {&a, 1u << 3, "1:3 1:3 1:0 0:0"},
            {&a, 1u << 0 | 1u << 3, "0:0 0:2 1:0 0:0"},
        };
        for (auto &s : steps) {
            move(t, *s.irq, s.cpus);
            KT_EXPECT_STREQ(t, near(rmap), s.want);
        }
    } else {
        unsigned int last = 0, cpu;
        for_each_online_cpu(cpu)
            last = cpu;
        move(t, b, 1u << last);
        KT_EXPECT_EQ(t, rmap->near[last].index, 1);
        KT_EXPECT_EQ(t, rmap->near[last].dist, 0);
    }

    // Off the interrupts: no notifier left, and once their releases have
    // run only the caller's reference remains.
    kref_get(&rmap->refcount);
    free_irq_cpu_rmap(rmap);
    KT_EXPECT(t, !a.desc()->affinity_notify);
    KT_EXPECT(t, !b.desc()->affinity_notify);
    KT_EXPECT_EQ(t, atomic_read(&rmap->refcount.refcount), 1);
    cpumask m = mask_of(1);
    KT_EXPECT_EQ(t, irq_set_affinity(a.irq(), &m), 0);
    KT_EXPECT_EQ(t, cpu_rmap_put(rmap), 1);
    free_irq_cpu_rmap(nullptr);
}

// A notifier that cannot be registered leaves no object behind: the map's
// slots hold only live glue, so that freeing the map later is sound.
void failed_registration_adds_nothing(ktest *t)
{
    struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL_CTX);
    KT_EXPECT(t, rmap);
    if (!rmap)
        return;
    KT_EXPECT_EQ(t, irq_cpu_rmap_add(rmap, IRQ_BITMAP_BITS), -EINVAL);
    KT_EXPECT_EQ(t, rmap->used, 0);
    KT_EXPECT_EQ(t, atomic_read(&rmap->refcount.refcount), 1);

    test_irq a(t);
    make_movable(a);
    KT_EXPECT_EQ(t, irq_cpu_rmap_add(rmap, (int)a.irq()), 0);
    KT_EXPECT_EQ(t, rmap->used, 1);
    move(t, a, 1u << 0);
    KT_EXPECT_EQ(t, rmap->near[0].index, 0);
    KT_EXPECT_EQ(t, rmap->near[0].dist, 0);
    free_irq_cpu_rmap(rmap);
    KT_EXPECT(t, !a.desc()->affinity_notify);
}

} // namespace

KTEST_SUITE(cpu_rmap, KTEST_CASE(topology_is_two_packages_of_two_cores),
            KTEST_CASE(affinity_changes_move_objects_through_the_notifier),
            KTEST_CASE(failed_registration_adds_nothing));
