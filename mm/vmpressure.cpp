// Memory pressure events: reclaim's scanned and reclaimed counts per
// memory cgroup, evaluated per window in a work item and passed to the
// eventfds registered for the level reached.  Reclaim only adds to two
// counters under a spinlock here and never waits: everything that takes
// the events mutex or signals runs from the work item.
#include <tovix/eventfd.h>
#include <tovix/errno.h>
#include <tovix/memcontrol.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmpressure.h>

#include "memcontrol_internal.h"

namespace {

struct mem_cgroup *vmpressure_to_memcg(struct vmpressure *vmpr)
{
    return container_of(vmpr, struct mem_cgroup, vmpressure);
}

// The listeners' group above: only a hierarchical parent takes events
// its child's listeners did not.
struct vmpressure *vmpressure_parent(struct vmpressure *vmpr)
{
    struct mem_cgroup *parent = parent_mem_cgroup(vmpressure_to_memcg(vmpr));
    return parent ? memcg_to_vmpressure(parent) : nullptr;
}

// Signals every listener of a level at or below `level`; true if any.
bool vmpressure_signal(struct vmpressure *vmpr, enum vmpressure_levels level)
{
    bool signalled = false;
    mutex_lock(&vmpr->events_lock);
    for (struct vmpressure_event &ev : list_entries(&vmpr->events, struct vmpressure_event, node)) {
        if (level < ev.level)
            continue;
        eventfd_signal(ev.efd, 1);
        signalled = true;
    }
    mutex_unlock(&vmpr->events_lock);
    return signalled;
}

void vmpressure_work_fn(struct work_struct *work)
{
    struct vmpressure *vmpr = container_of(work, struct vmpressure, work);
    // An earlier run may have taken the counts this queueing was for.
    if (!READ_ONCE(vmpr->scanned))
        return;
    spin_lock(&vmpr->sr_lock);
    unsigned long scanned = vmpr->scanned;
    unsigned long reclaimed = vmpr->reclaimed;
    vmpr->scanned = 0;
    vmpr->reclaimed = 0;
    spin_unlock(&vmpr->sr_lock);

    enum vmpressure_levels level = vmpressure_calc_level(scanned, reclaimed);
    do {
        if (vmpressure_signal(vmpr, level))
            break;
    } while ((vmpr = vmpressure_parent(vmpr)));
}

} // namespace

extern "C" {

const char *const vmpressure_str_levels[VMPRESSURE_NUM_LEVELS] = {"low", "medium", "critical"};

enum vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed)
{
    unsigned long pressure = vmpressure_percent(scanned, reclaimed);
    pr_debug("%s: %3lu  (s: %lu  r: %lu)\n", "vmpressure_calc_level", pressure, scanned, reclaimed);
    return vmpressure_level(pressure);
}

struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg)
{
    if (!memcg)
        memcg = root_mem_cgroup;
    return &memcg->vmpressure;
}

struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr) { return &vmpressure_to_memcg(vmpr)->css; }

void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, unsigned long scanned, unsigned long reclaimed)
{
    // Disabled, or reclaim before the root group exists: nobody to tell.
    if (mem_cgroup_disabled() || (!memcg && !root_mem_cgroup))
        return;
    // Reclaim that may not touch highmem, movable pages, I/O or
    // filesystems (atomic or NOIO callers) says nothing about the
    // pressure user space could act on.
    if (!(gfp & (GFP_ZONE_HIGHMEM | GFP_ZONE_MOVABLE | GFP_MAY_IO | GFP_MAY_FS)))
        return;
    if (!scanned)
        return;
    struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
    spin_lock(&vmpr->sr_lock);
    vmpr->scanned += scanned;
    vmpr->reclaimed += reclaimed;
    scanned = vmpr->scanned;
    spin_unlock(&vmpr->sr_lock);
    if (scanned < vmpressure_win)
        return;
    schedule_work(&vmpr->work);
}

void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio)
{
    if (prio > vmpressure_level_critical_prio)
        return;
    vmpressure(gfp, memcg, vmpressure_win, 0);
}

int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
    struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
    int level = -1;
    for (int i = 0; i < VMPRESSURE_NUM_LEVELS; i++)
        if (!strcmp(vmpressure_str_levels[i], args))
            level = i;
    if (level < 0)
        return -EINVAL;
    auto *ev = static_cast<struct vmpressure_event *>(kzalloc(sizeof(struct vmpressure_event), GFP_KERNEL_CTX));
    if (!ev)
        return -ENOMEM;
    ev->efd = eventfd;
    ev->level = static_cast<enum vmpressure_levels>(level);
    mutex_lock(&vmpr->events_lock);
    list_add(&ev->node, &vmpr->events);
    mutex_unlock(&vmpr->events_lock);
    return 0;
}

void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
    struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
    mutex_lock(&vmpr->events_lock);
    for (struct vmpressure_event &ev : list_entries(&vmpr->events, struct vmpressure_event, node)) {
        if (ev.efd != eventfd)
            continue;
        list_del(&ev.node);
        kfree(&ev);
        break;
    }
    mutex_unlock(&vmpr->events_lock);
}

void vmpressure_init(struct vmpressure *vmpr)
{
    spin_lock_init(&vmpr->sr_lock);
    mutex_init(&vmpr->events_lock);
    INIT_LIST_HEAD(&vmpr->events);
    INIT_WORK(&vmpr->work, vmpressure_work_fn);
}

void vmpressure_cleanup(struct vmpressure *vmpr) { flush_work(&vmpr->work); }

} // extern "C"
