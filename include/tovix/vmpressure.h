// Memory pressure as reclaim sees it, per memory cgroup.  Reclaim adds
// what each pass scanned and got back; once a window's worth of pages was
// scanned a work item turns the ratio into a level and signals the
// eventfds registered for that level or a lower one ("low" hears every
// level, "critical" only the worst).  An event nobody in a group listens
// to goes to its hierarchical parent.  Global reclaim counts for the root
// group.
//
// `vmpressure` may be called from any reclaiming task (it takes only a
// spinlock and queues work); registration, removal and signalling run in
// process context under the group's events mutex.
#pragma once

#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/math64.h>
#include <tovix/types.h>

#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/workqueue.h>

struct mem_cgroup;
struct eventfd_ctx;
struct cgroup_subsys_state;

enum vmpressure_levels {
    VMPRESSURE_LOW = 0,
    VMPRESSURE_MEDIUM = 1,
    VMPRESSURE_CRITICAL = 2,
    VMPRESSURE_NUM_LEVELS,
};

// A window of 16 reclaim batches of 32 pages: fewer scanned pages say too
// little about the ratio to be worth an evaluation.
constexpr unsigned long vmpressure_win = 512;
constexpr unsigned long vmpressure_level_med = 60;      // percent
constexpr unsigned long vmpressure_level_critical = 95; // percent
// A reclaim priority this low means the lists were scanned nearly whole
// without enough coming back: critical, whatever the ratio.
constexpr int vmpressure_level_critical_prio = 3;

// The pressure in percent of a window: 0 when everything scanned came
// back, 100 when nothing did.  Reclaimed may exceed scanned (a pass that
// freed more than it looked at counts no pressure); the products are
// taken in 64 bits because a busy window may pile up far more than 512
// pages before its evaluation runs.
static inline unsigned long vmpressure_percent(unsigned long scanned, unsigned long reclaimed)
{
    if (!scanned || reclaimed >= scanned)
        return 0;
    u64 scale = u64(scanned) + reclaimed;
    u64 part = u64(reclaimed) * scale;
    do_div(part, u32(scanned));
    u64 pressure = (scale - part) * 100;
    // scale < 2^33 when both counts fit 32 bits; halve both sides until
    // the divisor fits the 64-by-32 division.
    while (scale >> 32) {
        scale >>= 1;
        pressure >>= 1;
    }
    do_div(pressure, u32(scale));
    return (unsigned long)pressure;
}

static inline enum vmpressure_levels vmpressure_level(unsigned long pressure)
{
    if (pressure >= vmpressure_level_critical)
        return VMPRESSURE_CRITICAL;
    if (pressure >= vmpressure_level_med)
        return VMPRESSURE_MEDIUM;
    return VMPRESSURE_LOW;
}

struct vmpressure {
    unsigned long scanned;
    unsigned long reclaimed;
    spinlock_t sr_lock; // guards the two counts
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

// The argument words of the levels, by level.
extern const char *const vmpressure_str_levels[VMPRESSURE_NUM_LEVELS];

// The level of a window (logged at debug level with its counts).
enum vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed);

// One reclaim pass for memcg (NULL: the root group).
void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, unsigned long scanned, unsigned long reclaimed);
// The start of a priority pass: at priority 3 or below, a full window
// with nothing reclaimed.
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio);

// 0, -EINVAL for an argument that is no level word, -ENOMEM.
int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);

void vmpressure_init(struct vmpressure *vmpr);
// Waits for a queued evaluation to finish (the group goes offline).
void vmpressure_cleanup(struct vmpressure *vmpr);

struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg);
struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr);

} // extern "C"
