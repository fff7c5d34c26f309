// The "perf_event" controller: a group's css and its per-CPU clock of
// the time its tasks ran while cgroup-scoped events existed.  Until
// performance events exist no event is scoped to a group, so a move or
// an exit has nothing to switch and the controller is its css alone.
#include <tovix/cgroup.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/percpu-alloc.h>
#include <tovix/slab.h>

namespace {

struct perf_cgroup_info {
    u64 time;      // ns: run time of the group's tasks on this CPU
    u64 timestamp; // ns: clock at the last update
};

struct perf_cgroup {
    struct cgroup_subsys_state css;
    struct perf_cgroup_info *info; // per CPU
};

struct cgroup_subsys_state *perf_cgroup_css_alloc(struct cgroup_subsys_state *)
{
    auto *pc = static_cast<struct perf_cgroup *>(kzalloc(sizeof(struct perf_cgroup), GFP_KERNEL_CTX));
    if (!pc)
        return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
    pc->info = alloc_percpu(struct perf_cgroup_info);
    if (!pc->info) {
        kfree(pc);
        return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
    }
    return &pc->css;
}

void perf_cgroup_css_free(struct cgroup_subsys_state *css)
{
    auto *pc = container_of(css, struct perf_cgroup, css);
    free_percpu(pc->info);
    kfree(pc);
}

} // namespace

extern "C" {

constinit struct cgroup_subsys perf_event_cgrp_subsys = [] {
    struct cgroup_subsys ss = {};
    ss.css_alloc = perf_cgroup_css_alloc;
    ss.css_free = perf_cgroup_css_free;
    return ss;
}();

} // extern "C"
