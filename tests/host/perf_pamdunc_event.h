// A bare event record for the driver tests: zeroed, its own leader, with
// the attribute the test gives.
#pragma once

#include <cstdlib>
#include <memory>

#include <tovix/list.h>
#include <tovix/perf_event.h>

struct event_deleter {
    void operator()(struct perf_event *e) const { std::free(e); }
};
using event_ptr = std::unique_ptr<struct perf_event, event_deleter>;

inline event_ptr make_event(const struct perf_event_attr &attr, struct pmu *pmu = nullptr, int cpu = 0)
{
    auto *e = static_cast<struct perf_event *>(std::calloc(1, sizeof(struct perf_event)));
    INIT_LIST_HEAD(&e->sibling_list);
    INIT_LIST_HEAD(&e->group_entry);
    INIT_LIST_HEAD(&e->active_entry);
    e->group_leader = e;
    e->attr = attr;
    e->pmu = pmu;
    e->cpu = cpu;
    e->hw.idx = -1;
    e->hw.sample_period = attr.sample_period;
    e->hw.extra_reg.idx = -1;
    e->hw.branch_reg.idx = -1;
    return event_ptr(e);
}

inline struct perf_event_attr attr_of(u32 type, u64 config)
{
    struct perf_event_attr a {};
    a.type = type;
    a.size = sizeof(a);
    a.config = config;
    return a;
}
