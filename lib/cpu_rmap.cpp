// The CPU reverse map itself: allocation, references, objects, and the
// recomputation of each CPU's nearest object when one object's CPUs
// change.  The system's topology and the interrupt notifiers are in
// cpu_rmap_irq.cpp.
#include <tovix/bug.h>
#include <tovix/export.h>
#include <tovix/slab.h>

#include "cpu_rmap_internal.h"

namespace {

enum : u16 {
    DIST_OWN = 0,
    DIST_THREAD = 1,
    DIST_PACKAGE = 2,
    DIST_NODE = 3,
};

void cpu_rmap_release(struct kref *ref)
{
    kfree(container_of(ref, struct cpu_rmap, refcount));
}

// cpu takes the object of the first CPU of neighbours (ascending) that is
// within dist of one, if that improves on what cpu has.
bool copy_from_neighbour(struct cpu_rmap *rmap, unsigned int cpu, const struct cpumask *neighbours, u16 dist)
{
    unsigned int n;
    for_each_cpu(n, neighbours) {
        if (rmap->near[cpu].dist > dist && rmap->near[n].dist <= dist) {
            rmap->near[cpu].index = rmap->near[n].index;
            rmap->near[cpu].dist = dist;
            return true;
        }
    }
    return false;
}

} // namespace

void cpu_rmap_update_over(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity,
                          const struct cpu_rmap_topology *topo)
{
    struct cpumask again;
    cpumask_clear(&again);
    unsigned int cpu;

    // Whoever had this object forgets how near it was.
    for_each_online_cpu(cpu) {
        if (rmap->near[cpu].index == index) {
            rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
            cpumask_set_cpu(cpu, &again);
        }
    }
    // Its own CPUs have it at hand; their nodes may now be nearer to it.
    for_each_cpu(cpu, affinity) {
        rmap->near[cpu].index = index;
        rmap->near[cpu].dist = DIST_OWN;
        cpumask_or(&again, &again, topo->node_cpus(cpu));
    }
    for_each_cpu(cpu, &again) {
        if (copy_from_neighbour(rmap, cpu, topo->thread_cpus(cpu), DIST_THREAD))
            continue;
        if (copy_from_neighbour(rmap, cpu, topo->package_cpus(cpu), DIST_PACKAGE))
            continue;
        copy_from_neighbour(rmap, cpu, topo->node_cpus(cpu), DIST_NODE);
    }
}

extern "C" {

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
    // Each CPU starts on (cpu mod size): no size 0.
    if (size == 0 || size > 0xffff)
        return nullptr;
    // The object pointers follow the per-CPU entries, aligned for them.
    size_t obj_offset = sizeof(struct cpu_rmap) + nr_cpu_ids * sizeof(cpu_rmap::near[0]);
    obj_offset = (obj_offset + alignof(void *) - 1) & ~(alignof(void *) - 1);
    auto *rmap = (struct cpu_rmap *)kzalloc(obj_offset + size * sizeof(void *), flags);
    if (!rmap)
        return nullptr;
    kref_init(&rmap->refcount);
    rmap->obj = (void **)((char *)rmap + obj_offset);
    rmap->size = (u16)size;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        rmap->near[cpu].index = (u16)(cpu % size);
        rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
    }
    return rmap;
}
EXPORT_SYMBOL(alloc_cpu_rmap);

int cpu_rmap_put(struct cpu_rmap *rmap) { return kref_put(&rmap->refcount, cpu_rmap_release); }
EXPORT_SYMBOL(cpu_rmap_put);

int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
    BUG_ON(rmap->used >= rmap->size);
    u16 index = rmap->used++;
    rmap->obj[index] = obj;
    return index;
}
EXPORT_SYMBOL(cpu_rmap_add);

} // extern "C"
