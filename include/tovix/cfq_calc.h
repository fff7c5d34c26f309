// The CFQ scheduler's arithmetic, free of kernel state: slice lengths by
// priority, the latency scaling of a slice, the choice between two
// requests around the head position, and the running think-time means.
// Times are in ticks, positions in 512-byte sectors.
#pragma once

#include <tovix/types.h>

namespace cfq_calc {

constexpr unsigned int SLICE_SCALE = 5;
constexpr unsigned int SERVICE_SHIFT = 12; // a group's share in 1/4096

// The slice of a queue at level prio (0 highest .. 7) from the base slice.
constexpr unsigned int prio_slice(unsigned int base, unsigned int prio)
{
    return base + (base / SLICE_SCALE) * (4 - (int)prio);
}

// The running average of busy queues of a class, from the previous
// average and the current count.
constexpr unsigned int busy_avg(unsigned int avg, unsigned int busy)
{
    unsigned int hi = avg > busy ? avg : busy;
    unsigned int lo = avg > busy ? busy : avg;
    return (3 * hi + lo + 2) / 4;
}

// A slice cut down so that iq busy queues fit into the group's share of
// the target latency; never below what idling needs.
constexpr unsigned int scaled_slice(unsigned int slice, unsigned int iq, unsigned int sync_slice,
                                    unsigned int slice_idle, unsigned int group_slice)
{
    unsigned int expect = sync_slice * iq;
    if (expect <= group_slice)
        return slice;
    unsigned int low = 2 * slice_idle * slice / sync_slice;
    if (low > slice)
        low = slice;
    unsigned int scaled = (unsigned int)((u64)slice * group_slice / expect);
    return scaled > low ? scaled : low;
}

constexpr unsigned int group_slice(unsigned int target_latency, unsigned int vfraction)
{
    return (unsigned int)((u64)target_latency * vfraction >> SERVICE_SHIFT);
}

// Which of two requests to serve after head position `last`: 1 for the
// first, 2 for the second.  Requests behind the head within back_max
// sectors cost their distance times penalty; further back they wrap.
constexpr int choose(sector_t s1, bool sync1, bool prio1, sector_t s2, bool sync2, bool prio2, sector_t last,
                     sector_t back_max, unsigned int penalty)
{
    if (sync1 != sync2)
        return sync1 ? 1 : 2;
    if (prio1 != prio2)
        return prio1 ? 1 : 2;

    sector_t d1 = 0, d2 = 0;
    bool wrap1 = false, wrap2 = false;
    if (s1 >= last)
        d1 = s1 - last;
    else if (s1 + back_max >= last)
        d1 = (last - s1) * penalty;
    else
        wrap1 = true;
    if (s2 >= last)
        d2 = s2 - last;
    else if (s2 + back_max >= last)
        d2 = (last - s2) * penalty;
    else
        wrap2 = true;

    if (!wrap1 && !wrap2) {
        if (d1 < d2)
            return 1;
        if (d2 < d1)
            return 2;
        return s1 >= s2 ? 1 : 2;
    }
    if (wrap1 && wrap2)
        return s1 <= s2 ? 1 : 2;
    return wrap1 ? 2 : 1;
}

struct ttime {
    unsigned long last_end_request;
    unsigned long ttime_total;
    unsigned long ttime_samples;
    unsigned long ttime_mean;
};

// One think-time sample at tick now; the elapsed time is capped at twice
// the idle window.
constexpr void update_thinktime(ttime &t, unsigned long now, unsigned long slice_idle)
{
    unsigned long elapsed = now - t.last_end_request;
    if (elapsed > 2 * slice_idle)
        elapsed = 2 * slice_idle;
    t.ttime_samples = (7 * t.ttime_samples + 256) / 8;
    t.ttime_total = (7 * t.ttime_total + 256 * elapsed) / 8;
    t.ttime_mean = (t.ttime_total + 128) / t.ttime_samples;
}

constexpr unsigned long TTIME_VALID_SAMPLES = 80;
constexpr bool ttime_valid(const ttime &t) { return t.ttime_samples > TTIME_VALID_SAMPLES; }

// The virtual disk time a group advances for a charge at its share.
constexpr u64 scale_charge(unsigned long charge, unsigned int vfraction)
{
    return ((u64)charge << 24) / vfraction;
}

// A group gets its first busy queue: it and, while they were idle, its
// ancestors join their parents' active weight; pending weights apply on
// the way.  The group's share of the device is the product of its own
// queues' share of it and each level's share of its parent, in 1/4096.
template <class G, class ParentOf> constexpr unsigned int activate(G *cfqg, ParentOf parent_of)
{
    unsigned int vfr = 1u << SERVICE_SHIFT;
    G *pos = cfqg;
    G *parent = nullptr;
    bool propagate = !pos->nr_active++;

    pos->children_weight += pos->leaf_weight;
    vfr = vfr * pos->leaf_weight / pos->children_weight;
    while ((parent = parent_of(pos))) {
        if (propagate) {
            if (pos->new_weight) {
                pos->weight = pos->new_weight;
                pos->new_weight = 0;
            }
            propagate = !parent->nr_active++;
            parent->children_weight += pos->weight;
        }
        vfr = vfr * pos->weight / parent->children_weight;
        pos = parent;
    }
    cfqg->vfraction = vfr > 1 ? vfr : 1;
    return cfqg->vfraction;
}

// The group's last busy queue leaves: the reverse walk.  False when a
// group went idle with active children left (its books are wrong).
template <class G, class ParentOf> constexpr bool deactivate(G *cfqg, ParentOf parent_of)
{
    G *pos = cfqg;
    bool sound = true;
    bool propagate = !--pos->nr_active;

    pos->children_weight -= pos->leaf_weight;
    while (propagate) {
        G *parent = parent_of(pos);
        if (pos->children_weight)
            sound = false;
        pos->vfraction = 0;
        if (!parent)
            break;
        propagate = !--parent->nr_active;
        parent->children_weight -= pos->weight;
        pos = parent;
    }
    return sound;
}

} // namespace cfq_calc
