// The CPU reverse map on this machine: its topology (siblings and
// packages as the CPUs reported them coming up, one memory node), and the
// interrupt glue that moves an object whenever its interrupt's affinity
// changes.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/interrupt.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/x86/topology.h>

#include "cpu_rmap_internal.h"

namespace {

const struct cpumask *thread_cpus(unsigned int cpu) { return topology_thread_cpumask(cpu); }
const struct cpumask *package_cpus(unsigned int cpu) { return topology_core_cpumask(cpu); }
// One memory node: every online CPU is in it.
const struct cpumask *node_cpus(unsigned int) { return cpu_online_mask; }

constinit const struct cpu_rmap_topology system_topology = {
    .thread_cpus = thread_cpus,
    .package_cpus = package_cpus,
    .node_cpus = node_cpus,
};

// One interrupt-backed object: the notifier and where it points.
struct irq_glue {
    struct irq_affinity_notify notify;
    struct cpu_rmap *rmap;
    u16 index;
};

void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const struct cpumask *mask)
{
    auto *glue = container_of(notify, struct irq_glue, notify);
    int rc = cpu_rmap_update(glue->rmap, glue->index, mask);
    if (rc)
        pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

void irq_cpu_rmap_release(struct kref *ref)
{
    auto *glue = container_of(ref, struct irq_glue, notify.kref);
    cpu_rmap_put(glue->rmap);
    kfree(glue);
}

} // namespace

extern "C" {

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
    cpu_rmap_update_over(rmap, index, affinity, &system_topology);
    return 0;
}
EXPORT_SYMBOL(cpu_rmap_update);

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
    auto *glue = (struct irq_glue *)kzalloc(sizeof(struct irq_glue), GFP_KERNEL_CTX);
    if (!glue)
        return -ENOMEM;
    glue->notify.notify = irq_cpu_rmap_notify;
    glue->notify.release = irq_cpu_rmap_release;
    glue->rmap = rmap;
    kref_get(&rmap->refcount);
    glue->index = (u16)cpu_rmap_add(rmap, glue);
    int rc = irq_set_affinity_notifier((unsigned int)irq, &glue->notify);
    if (rc) {
        // The slot goes back too: free_irq_cpu_rmap would find a freed
        // glue in it.
        rmap->obj[glue->index] = nullptr;
        rmap->used--;
        cpu_rmap_put(rmap);
        kfree(glue);
    }
    return rc;
}
EXPORT_SYMBOL(irq_cpu_rmap_add);

void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
    if (!rmap)
        return;
    for (u16 index = 0; index < rmap->used; index++) {
        auto *glue = (struct irq_glue *)rmap->obj[index];
        irq_set_affinity_notifier(glue->notify.irq, nullptr);
    }
    cpu_rmap_put(rmap);
}
EXPORT_SYMBOL(free_irq_cpu_rmap);

} // extern "C"
