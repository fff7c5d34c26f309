// A bare event record for the PMU host tests, as the event core hands one
// to a PMU's event_init: its own group leader with empty lists, on no
// counter, with no extra or branch register.  The caller owns the zeroed
// storage and fills in the attribute.
#pragma once

#include "arch/x86/events/perf_event.h"
#include <tovix/list.h>
#include <tovix/perf_event.h>

inline void pmu_fake_bare_event(struct perf_event *e)
{
    INIT_LIST_HEAD(&e->sibling_list);
    INIT_LIST_HEAD(&e->group_entry);
    INIT_LIST_HEAD(&e->active_entry);
    e->group_leader = e;
    e->hw.idx = -1;
    e->hw.extra_reg.idx = EXTRA_REG_NONE;
    e->hw.branch_reg.idx = EXTRA_REG_NONE;
}
