// Memory pressure of a group: reclaim reports what it scanned and what it
// got back; over a window of scanned pages the ratio gives a level that
// reaches the eventfds registered for it (or the parent's when nobody of
// the group listens).
#pragma once

#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/workqueue.h>

struct mem_cgroup;
struct eventfd_ctx;
struct cgroup_subsys_state;

enum vmpressure_levels {
    VMPRESSURE_LOW = 0,
    VMPRESSURE_MEDIUM,
    VMPRESSURE_CRITICAL,
    VMPRESSURE_NUM_LEVELS,
};

struct vmpressure {
    unsigned long scanned;
    unsigned long reclaimed;
    spinlock_t sr_lock;
    struct list_head events;
    struct mutex events_lock;
    struct work_struct work;
};

struct vmpressure_event {
    struct eventfd_ctx *efd;
    enum vmpressure_levels level;
    struct list_head node;
};

extern "C" {

void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, unsigned long scanned, unsigned long reclaimed);
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio);
void vmpressure_init(struct vmpressure *vmpr);
void vmpressure_cleanup(struct vmpressure *vmpr);
struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg);
struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr);
int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
enum vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed);

} // extern "C"
