// A bare event record for the driver tests: zeroed, its own leader, with
// the attribute the test gives.
#pragma once

#include <cstdlib>
#include <memory>

#include "support/pmu_fake_event.h"

struct event_deleter {
    void operator()(struct perf_event *e) const { std::free(e); }
};
using event_ptr = std::unique_ptr<struct perf_event, event_deleter>;

inline event_ptr make_event(const struct perf_event_attr &attr, struct pmu *pmu = nullptr, int cpu = 0)
{
    auto *e = static_cast<struct perf_event *>(std::calloc(1, sizeof(struct perf_event)));
    pmu_fake_bare_event(e);
    e->attr = attr;
    e->pmu = pmu;
    e->cpu = cpu;
    e->hw.sample_period = attr.sample_period;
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
