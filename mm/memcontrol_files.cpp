// The memory controller's control files: limits, usage and their resets,
// the statistics text, the hierarchy and swappiness switches, and the
// emptying of a group.
#include <tovix/backing-dev.h>
#include <tovix/cgroup.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/kernfs.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/swap.h>

#include "memcontrol_internal.h"

extern "C" {
DEFINE_MUTEX(set_limit_mutex);
}

namespace {

struct mem_cgroup *memcg_of(struct kernfs_open_file *of) { return mem_cgroup_from_css(of_css(of)); }
struct mem_cgroup *memcg_of_seq(struct seq_file *sf)
{
    return memcg_of(static_cast<struct kernfs_open_file *>(sf->private_data));
}

struct res_counter *counter_of(struct mem_cgroup *memcg, int type)
{
    switch (type) {
    case _MEM:
        return &memcg->res;
    case _MEMSWAP:
        return &memcg->memsw;
    case _KMEM:
        return &memcg->kmem;
    }
    return nullptr;
}

u64 mem_cgroup_read_u64(struct cgroup_subsys_state *css, struct cftype *cft)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    int type = MEMFILE_TYPE(cft->private_);
    int name = MEMFILE_ATTR(cft->private_);
    struct res_counter *c = counter_of(memcg, type);
    BUG_ON(!c);
    if (name == RES_USAGE && type != _KMEM && mem_cgroup_is_root(memcg))
        return mem_cgroup_usage(memcg, type == _MEMSWAP);
    return res_counter_read_u64(c, name);
}

struct cftype *cft_of(struct kernfs_open_file *of) { return static_cast<struct cftype *>(of->kn->priv); }

ssize_t mem_cgroup_reset(struct kernfs_open_file *of, char *, size_t nbytes, loff_t)
{
    struct mem_cgroup *memcg = memcg_of(of);
    int type = MEMFILE_TYPE(cft_of(of)->private_);
    struct res_counter *c = counter_of(memcg, type);
    if (!c)
        return -EINVAL;
    switch (MEMFILE_ATTR(cft_of(of)->private_)) {
    case RES_MAX_USAGE:
        res_counter_reset_max(c);
        break;
    case RES_FAILCNT:
        res_counter_reset_failcnt(c);
        break;
    }
    return (ssize_t)nbytes;
}

// Sets the memory (memsw false) or memory+swap limit, reclaiming down to
// it; the memory limit never goes above the memory+swap limit.
int mem_cgroup_resize(struct mem_cgroup *memcg, unsigned long long val, bool memsw)
{
    struct res_counter *self = memsw ? &memcg->memsw : &memcg->res;
    struct res_counter *other = memsw ? &memcg->res : &memcg->memsw;
    int retry_count = MEM_CGROUP_RECLAIM_RETRIES * mem_cgroup_count_children(memcg);
    u64 oldusage = res_counter_read_u64(self, RES_USAGE);
    bool enlarge = false;
    int ret = 0;
    unsigned long flags = MEM_CGROUP_RECLAIM_SHRINK | (memsw ? MEM_CGROUP_RECLAIM_NOSWAP : 0);

    while (retry_count) {
        if (signal_pending(current)) {
            ret = -EINTR;
            break;
        }
        mutex_lock(&set_limit_mutex);
        u64 other_limit = res_counter_read_u64(other, RES_LIMIT);
        // memory <= memory+swap, whichever is being set.
        if (memsw ? other_limit > val : other_limit < val) {
            ret = -EINVAL;
            mutex_unlock(&set_limit_mutex);
            break;
        }
        if (res_counter_read_u64(self, RES_LIMIT) < val)
            enlarge = true;
        ret = res_counter_set_limit(self, val);
        if (!ret)
            memcg->memsw_is_minimum = other_limit == val;
        mutex_unlock(&set_limit_mutex);
        if (!ret)
            break;
        mem_cgroup_reclaim(memcg, GFP_KERNEL_CTX, flags);
        u64 curusage = res_counter_read_u64(self, RES_USAGE);
        if (curusage >= oldusage)
            retry_count--;
        else
            oldusage = curusage;
    }
    if (!ret && enlarge)
        memcg_oom_recover(memcg);
    return ret;
}

ssize_t mem_cgroup_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    struct mem_cgroup *memcg = memcg_of(of);
    int type = MEMFILE_TYPE(cft_of(of)->private_);
    int name = MEMFILE_ATTR(cft_of(of)->private_);
    unsigned long long val;
    buf = strim(buf);
    int ret;
    switch (name) {
    case RES_LIMIT:
        if (mem_cgroup_is_root(memcg)) {
            ret = -EINVAL;
            break;
        }
        ret = res_counter_memparse_write_strategy(buf, &val);
        if (ret)
            break;
        if (type == _MEM)
            ret = mem_cgroup_resize(memcg, val, false);
        else if (type == _MEMSWAP)
            ret = mem_cgroup_resize(memcg, val, true);
        else
            ret = -EINVAL;
        break;
    case RES_SOFT_LIMIT:
        ret = res_counter_memparse_write_strategy(buf, &val);
        if (ret)
            break;
        if (type == _MEM)
            res_counter_set_soft_limit(&memcg->res, val);
        else
            ret = -EINVAL;
        break;
    default:
        ret = -EINVAL;
        break;
    }
    return ret ?: (ssize_t)nbytes;
}

int mem_cgroup_force_empty(struct mem_cgroup *memcg)
{
    int nr_retries = MEM_CGROUP_RECLAIM_RETRIES;
    lru_add_drain_all();
    while (nr_retries && res_counter_read_u64(&memcg->res, RES_USAGE) > 0) {
        if (signal_pending(current))
            return -EINTR;
        unsigned long progress = try_to_free_mem_cgroup_pages(memcg, GFP_KERNEL_CTX, false);
        if (!progress) {
            nr_retries--;
            congestion_wait(BLK_RW_ASYNC, HZ / 10);
        }
    }
    return 0;
}

ssize_t mem_cgroup_force_empty_write(struct kernfs_open_file *of, char *, size_t nbytes, loff_t)
{
    struct mem_cgroup *memcg = memcg_of(of);
    if (mem_cgroup_is_root(memcg))
        return -EINVAL;
    int ret = mem_cgroup_force_empty(memcg);
    return ret ?: (ssize_t)nbytes;
}

u64 mem_cgroup_hierarchy_read(struct cgroup_subsys_state *css, struct cftype *)
{
    return mem_cgroup_from_css(css)->use_hierarchy;
}

int mem_cgroup_hierarchy_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    struct mem_cgroup *parent = mem_cgroup_from_css(css->parent);
    int retval = 0;
    mutex_lock(&memcg_create_mutex);
    if (memcg->use_hierarchy == (val != 0) && val <= 1)
        goto out;
    if ((!parent || !parent->use_hierarchy) && (val == 1 || val == 0)) {
        rcu_read_lock();
        bool children = css_next_child(nullptr, css) != nullptr;
        rcu_read_unlock();
        if (children)
            retval = -EBUSY;
        else
            memcg->use_hierarchy = val != 0;
    } else {
        retval = -EINVAL;
    }
out:
    mutex_unlock(&memcg_create_mutex);
    return retval;
}

u64 mem_cgroup_swappiness_read(struct cgroup_subsys_state *css, struct cftype *)
{
    return (u64)mem_cgroup_swappiness(mem_cgroup_from_css(css));
}

int mem_cgroup_swappiness_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    if (val > 100)
        return -EINVAL;
    if (css->parent)
        memcg->swappiness = (int)val;
    else
        vm_swappiness = (int)val;
    return 0;
}

const char *const mem_cgroup_stat_names[] = {"cache", "rss", "rss_huge", "mapped_file", "writeback", "swap"};
const char *const mem_cgroup_events_names[] = {"pgpgin", "pgpgout", "pgfault", "pgmajfault"};
const char *const mem_cgroup_lru_names[] = {"inactive_anon", "active_anon", "inactive_file", "active_file",
                                            "unevictable"};
static_assert(ARRAY_SIZE(mem_cgroup_stat_names) == MEM_CGROUP_STAT_NSTATS);
static_assert(ARRAY_SIZE(mem_cgroup_events_names) == MEM_CGROUP_EVENTS_NSTATS);
static_assert(ARRAY_SIZE(mem_cgroup_lru_names) == NR_LRU_LISTS);

// The "swap" line and its total exist only with swap accounting.
bool stat_shown(int i) { return i != MEM_CGROUP_STAT_SWAP || do_swap_account; }

int memcg_stat_show(struct seq_file *m, void *)
{
    struct mem_cgroup *memcg = memcg_of_seq(m);
    struct mem_cgroup *mi;

    for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++)
        if (stat_shown(i))
            seq_printf(m, "%s %ld\n", mem_cgroup_stat_names[i],
                       mem_cgroup_read_stat(memcg, (enum mem_cgroup_stat_index)i) * (long)PAGE_SIZE);
    for (int i = 0; i < MEM_CGROUP_EVENTS_NSTATS; i++)
        seq_printf(m, "%s %lu\n", mem_cgroup_events_names[i],
                   mem_cgroup_read_events(memcg, (enum mem_cgroup_events_index)i));
    for (int i = 0; i < NR_LRU_LISTS; i++)
        seq_printf(m, "%s %lu\n", mem_cgroup_lru_names[i], mem_cgroup_nr_lru_pages(memcg, 1u << i) * PAGE_SIZE);

    // The tightest limit of the group and its hierarchical ancestors.
    {
        unsigned long long memory = RES_COUNTER_MAX, memsw = RES_COUNTER_MAX;
        for (mi = memcg; mi; mi = mi->use_hierarchy ? parent_mem_cgroup(mi) : nullptr) {
            unsigned long long l = res_counter_read_u64(&mi->res, RES_LIMIT);
            if (l < memory)
                memory = l;
            l = res_counter_read_u64(&mi->memsw, RES_LIMIT);
            if (l < memsw)
                memsw = l;
            if (!mi->use_hierarchy)
                break;
        }
        seq_printf(m, "hierarchical_memory_limit %llu\n", memory);
        if (do_swap_account)
            seq_printf(m, "hierarchical_memsw_limit %llu\n", memsw);
    }

    for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
        if (!stat_shown(i))
            continue;
        long long val = 0;
        for_each_mem_cgroup_tree (mi, memcg)
            val += mem_cgroup_read_stat(mi, (enum mem_cgroup_stat_index)i) * (long long)PAGE_SIZE;
        seq_printf(m, "total_%s %lld\n", mem_cgroup_stat_names[i], val);
    }
    for (int i = 0; i < MEM_CGROUP_EVENTS_NSTATS; i++) {
        unsigned long long val = 0;
        for_each_mem_cgroup_tree (mi, memcg)
            val += mem_cgroup_read_events(mi, (enum mem_cgroup_events_index)i);
        seq_printf(m, "total_%s %llu\n", mem_cgroup_events_names[i], val);
    }
    for (int i = 0; i < NR_LRU_LISTS; i++) {
        unsigned long long val = 0;
        for_each_mem_cgroup_tree (mi, memcg)
            val += (unsigned long long)mem_cgroup_nr_lru_pages(mi, 1u << i) * PAGE_SIZE;
        seq_printf(m, "total_%s %llu\n", mem_cgroup_lru_names[i], val);
    }
    return 0;
}

constexpr struct cftype memcg_file(const char *name, int priv, unsigned int flags = 0)
{
    struct cftype c = cftype_named(name, flags);
    c.private_ = priv;
    return c;
}

// A counter's file: its member read, and reset or set by writes.
constexpr struct cftype counter_file(const char *name, int priv,
                                     ssize_t (*write)(struct kernfs_open_file *, char *, size_t, loff_t))
{
    struct cftype c = memcg_file(name, priv);
    c.read_u64 = mem_cgroup_read_u64;
    c.write = write;
    return c;
}

} // namespace

extern "C" {

constinit struct cftype mem_cgroup_files[] = {
    counter_file("usage_in_bytes", MEMFILE_PRIVATE(_MEM, RES_USAGE), nullptr),
    counter_file("max_usage_in_bytes", MEMFILE_PRIVATE(_MEM, RES_MAX_USAGE), mem_cgroup_reset),
    counter_file("limit_in_bytes", MEMFILE_PRIVATE(_MEM, RES_LIMIT), mem_cgroup_write),
    counter_file("soft_limit_in_bytes", MEMFILE_PRIVATE(_MEM, RES_SOFT_LIMIT), mem_cgroup_write),
    counter_file("failcnt", MEMFILE_PRIVATE(_MEM, RES_FAILCNT), mem_cgroup_reset),
    [] {
        auto c = memcg_file("stat", 0);
        c.seq_show = memcg_stat_show;
        return c;
    }(),
    [] {
        auto c = memcg_file("force_empty", 0);
        c.write = mem_cgroup_force_empty_write;
        return c;
    }(),
    [] {
        auto c = memcg_file("use_hierarchy", 0, CFTYPE_INSANE);
        c.write_u64 = mem_cgroup_hierarchy_write;
        c.read_u64 = mem_cgroup_hierarchy_read;
        return c;
    }(),
    [] {
        auto c = memcg_file("cgroup.event_control", 0, CFTYPE_NO_PREFIX);
        c.write = memcg_write_event_control;
        c.mode = 0222;
        return c;
    }(),
    [] {
        auto c = memcg_file("swappiness", 0);
        c.read_u64 = mem_cgroup_swappiness_read;
        c.write_u64 = mem_cgroup_swappiness_write;
        return c;
    }(),
    [] {
        auto c = memcg_file("move_charge_at_immigrate", 0);
        c.read_u64 = mem_cgroup_move_charge_read;
        c.write_u64 = mem_cgroup_move_charge_write;
        return c;
    }(),
    [] {
        auto c = memcg_file("oom_control", MEMFILE_PRIVATE(_OOM_TYPE, OOM_CONTROL));
        c.seq_show = mem_cgroup_oom_control_read;
        c.write_u64 = mem_cgroup_oom_control_write;
        return c;
    }(),
    memcg_file("pressure_level", 0),
    {},
};

constinit struct cftype memsw_cgroup_files[] = {
    counter_file("memsw.usage_in_bytes", MEMFILE_PRIVATE(_MEMSWAP, RES_USAGE), nullptr),
    counter_file("memsw.max_usage_in_bytes", MEMFILE_PRIVATE(_MEMSWAP, RES_MAX_USAGE), mem_cgroup_reset),
    counter_file("memsw.limit_in_bytes", MEMFILE_PRIVATE(_MEMSWAP, RES_LIMIT), mem_cgroup_write),
    counter_file("memsw.failcnt", MEMFILE_PRIVATE(_MEMSWAP, RES_FAILCNT), mem_cgroup_reset),
    {},
};

void memcg_add_memsw_files(void)
{
    // Without them the group still works, only unaccounted for swap.
    WARN_ON(cgroup_add_cftypes(&memory_cgrp_subsys, memsw_cgroup_files));
}

} // extern "C"
