// The cpuset controller: each cgroup of its hierarchy confines its tasks
// to a set of CPUs and a set of memory nodes.  This file owns the cpuset
// records and their files, the nesting and exclusivity rules, the tasks'
// affinity and node masks that follow them, the partition of the CPUs
// into scheduling domains, hotplug processing, the legacy "cpuset"
// filesystem and the cpuset lines of /proc.
//
// Every configuration change, attach and hotplug step runs under
// cpuset_mutex; each change of a cpuset's masks or flags is also made
// under callback_mutex, so readers that cannot take cpuset_mutex (the
// scheduler's affinity call, /proc) see whole masks.  The CPU hotplug
// path itself never takes cpuset_mutex: it installs the default domain
// and leaves the rest to a work item.
#include <tovix/cpuset.h>

#include "sched/sched.h"

#include <tovix/cgroup.h>
#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kernfs.h>
#include <tovix/mutex.h>
#include <tovix/oom.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/seqlock.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

namespace {

// Bit numbers of cpuset->flags.
enum cpuset_flagbits_t {
    CS_ONLINE,
    CS_CPU_EXCLUSIVE,
    CS_MEM_EXCLUSIVE,
    CS_MEM_HARDWALL,
    CS_MEMORY_MIGRATE,
    CS_SCHED_LOAD_BALANCE,
    CS_SPREAD_PAGE,
    CS_SPREAD_SLAB,
};

} // namespace

struct cpuset {
    struct cgroup_subsys_state css;
    bitmap_word flags; // the CS_* bits, atomic bit operations
    struct cpumask cpus_allowed;
    nodemask_t mems_allowed;
    nodemask_t old_mems_allowed; // what its tasks' node masks were last set to
    struct fmeter fmeter;
    int attach_in_progress; // moves past can_attach and not yet attached
    int pn;                 // partition number while the domains are computed
    int relax_domain_level; // -1: the scheduler's default
};

namespace {

// The control files, by their private value.
enum cpuset_filetype_t {
    FILE_MEMORY_MIGRATE,
    FILE_CPULIST,
    FILE_MEMLIST,
    FILE_CPU_EXCLUSIVE,
    FILE_MEM_EXCLUSIVE,
    FILE_MEM_HARDWALL,
    FILE_SCHED_LOAD_BALANCE,
    FILE_SCHED_RELAX_DOMAIN_LEVEL,
    FILE_MEMORY_PRESSURE_ENABLED,
    FILE_MEMORY_PRESSURE,
    FILE_SPREAD_PAGE,
    FILE_SPREAD_SLAB,
};

// ---- node masks: one node, but the operations read as for any number

inline bool nodes_empty(const nodemask_t &m) { return bitmap_empty(m.bits, MAX_NUMNODES); }
inline bool nodes_equal(const nodemask_t &a, const nodemask_t &b) { return bitmap_equal(a.bits, b.bits, MAX_NUMNODES); }
inline bool nodes_subset(const nodemask_t &a, const nodemask_t &b) { return bitmap_subset(a.bits, b.bits, MAX_NUMNODES); }
inline bool nodes_intersects(const nodemask_t &a, const nodemask_t &b)
{
    return bitmap_intersects(a.bits, b.bits, MAX_NUMNODES);
}
inline void nodes_and(nodemask_t &d, const nodemask_t &a, const nodemask_t &b)
{
    bitmap_and(d.bits, a.bits, b.bits, MAX_NUMNODES);
}
inline void nodes_or(nodemask_t &d, const nodemask_t &a, const nodemask_t &b)
{
    bitmap_or(d.bits, a.bits, b.bits, MAX_NUMNODES);
}
inline void nodes_andnot(nodemask_t &d, const nodemask_t &a, const nodemask_t &b)
{
    bitmap_andnot(d.bits, a.bits, b.bits, MAX_NUMNODES);
}
inline bool node_isset(int node, const nodemask_t &m)
{
    return node >= 0 && node < MAX_NUMNODES && test_bit((unsigned)node, m.bits);
}
inline nodemask_t nodes_all()
{
    nodemask_t m;
    bitmap_fill(m.bits, MAX_NUMNODES);
    return m;
}
// The nodes that have memory: the one node has it all.
inline nodemask_t nodes_with_memory() { return nodes_all(); }
inline int first_node(const nodemask_t &m) { return (int)find_first_bit(m.bits, MAX_NUMNODES); }
inline int next_node(int n, const nodemask_t &m) { return (int)find_next_bit(m.bits, MAX_NUMNODES, (unsigned)(n + 1)); }

int nodelist_scnprintf(char *buf, int len, const nodemask_t &m)
{
    return bitmap_scnlistprintf(buf, (unsigned)len, m.bits, MAX_NUMNODES);
}

} // namespace

extern "C" {

struct static_key cpusets_enabled_key = STATIC_KEY_INIT_FALSE;
int cpuset_memory_pressure_enabled;

} // extern "C"

namespace {

constinit struct cpuset top_cpuset = {
    .css = {},
    .flags = (1U << CS_ONLINE) | (1U << CS_CPU_EXCLUSIVE) | (1U << CS_MEM_EXCLUSIVE),
    .cpus_allowed = {},
    .mems_allowed = {},
    .old_mems_allowed = {},
    .fmeter = {},
    .attach_in_progress = 0,
    .pn = 0,
    .relax_domain_level = 0,
};

DEFINE_MUTEX(cpuset_mutex);
DEFINE_MUTEX(callback_mutex);

// The leader's cpuset before a move, for attach; attach's scratch mask.
struct cpuset *cpuset_attach_old_cs;
struct cpumask cpus_attach;
DECLARE_WAIT_QUEUE_HEAD(cpuset_attach_wq);

// The cpuset whose tasks' node masks are being rewritten.
struct cpuset *cpuset_being_rebound;

void cpuset_hotplug_workfn(struct work_struct *work);
DECLARE_WORK(cpuset_hotplug_work, cpuset_hotplug_workfn);

// The OOM report formats under this lock into one shared buffer.
DEFINE_SPINLOCK(cpuset_buffer_lock);
char cpuset_nodelist[256];

// ---- accessors

inline struct cpuset *css_cs(struct cgroup_subsys_state *css)
{
    return css ? container_of(css, struct cpuset, css) : nullptr;
}
// The task's cpuset; RCU, cpuset_mutex or the task's lock held.
inline struct cpuset *task_cs(struct task_struct *task) { return css_cs(task_css(task, cpuset_cgrp_id)); }
inline struct cpuset *parent_cs(struct cpuset *cs) { return css_cs(cs->css.parent); }

inline bool is_cpuset_online(const struct cpuset *cs) { return test_bit(CS_ONLINE, &cs->flags); }
inline bool is_cpu_exclusive(const struct cpuset *cs) { return test_bit(CS_CPU_EXCLUSIVE, &cs->flags); }
inline bool is_mem_exclusive(const struct cpuset *cs) { return test_bit(CS_MEM_EXCLUSIVE, &cs->flags); }
inline bool is_mem_hardwall(const struct cpuset *cs) { return test_bit(CS_MEM_HARDWALL, &cs->flags); }
inline bool is_sched_load_balance(const struct cpuset *cs) { return test_bit(CS_SCHED_LOAD_BALANCE, &cs->flags); }
inline bool is_memory_migrate(const struct cpuset *cs) { return test_bit(CS_MEMORY_MIGRATE, &cs->flags); }
inline bool is_spread_page(const struct cpuset *cs) { return test_bit(CS_SPREAD_PAGE, &cs->flags); }
inline bool is_spread_slab(const struct cpuset *cs) { return test_bit(CS_SPREAD_SLAB, &cs->flags); }

inline bool cs_sane(const struct cpuset *cs) { return cs->css.cgroup->root->flags & CGRP_ROOT_SANE_BEHAVIOR; }

// Whether the cpuset's cgroup has tasks: any css_set linked to it.
inline bool cpuset_has_tasks(const struct cpuset *cs) { return !list_empty(&cs->css.cgroup->cset_links); }

// The next online cpuset of a pre-order walk below (and including) root,
// or the one after skipping pos's whole subtree.  RCU held.
struct cpuset *cs_next_pre(struct cpuset *pos, struct cpuset *root)
{
    struct cgroup_subsys_state *css = css_next_descendant_pre(pos ? &pos->css : nullptr, &root->css);
    return css_cs(css);
}
struct cpuset *cs_skip_subtree(struct cpuset *pos, struct cpuset *root)
{
    return css_cs(css_next_descendant_pre(css_rightmost_descendant(&pos->css), &root->css));
}

// The nearest ancestor-or-self with CPUs (nodes): the effective cpuset.
struct cpuset *nearest_cpus_cs(struct cpuset *cs)
{
    while (cpumask_empty(&cs->cpus_allowed) && parent_cs(cs))
        cs = parent_cs(cs);
    return cs;
}
struct cpuset *nearest_mems_cs(struct cpuset *cs)
{
    while (nodes_empty(cs->mems_allowed) && parent_cs(cs))
        cs = parent_cs(cs);
    return cs;
}

// The guaranteed-online masks: climb while the cpuset has no online CPU
// (node with memory); the root always has some.  callback_mutex or
// cpuset_mutex held.
void guarantee_online_cpus(struct cpuset *cs, struct cpumask *pmask)
{
    while (!cpumask_intersects(&cs->cpus_allowed, cpu_online_mask) && parent_cs(cs))
        cs = parent_cs(cs);
    cpumask_and(pmask, &cs->cpus_allowed, cpu_online_mask);
}
void guarantee_online_mems(struct cpuset *cs, nodemask_t *pmask)
{
    const nodemask_t mem = nodes_with_memory();
    while (!nodes_intersects(cs->mems_allowed, mem) && parent_cs(cs))
        cs = parent_cs(cs);
    nodes_and(*pmask, cs->mems_allowed, mem);
}

// The task's spread flags follow its cpuset's.
void cpuset_update_task_spread_flag(struct cpuset *cs, struct task_struct *tsk)
{
    if (is_spread_page(cs))
        tsk->flags |= PF_SPREAD_PAGE;
    else
        tsk->flags &= ~PF_SPREAD_PAGE;
    if (is_spread_slab(cs))
        tsk->flags |= PF_SPREAD_SLAB;
    else
        tsk->flags &= ~PF_SPREAD_SLAB;
}

bool is_cpuset_subset(const struct cpuset *p, const struct cpuset *q)
{
    return cpumask_subset(&p->cpus_allowed, &q->cpus_allowed) && nodes_subset(p->mems_allowed, q->mems_allowed) &&
           is_cpu_exclusive(p) <= is_cpu_exclusive(q) && is_mem_exclusive(p) <= is_mem_exclusive(q);
}

// A trial copy of the cpuset's settings (not a live cpuset: never linked).
struct cpuset *alloc_trial_cpuset(struct cpuset *cs)
{
    auto *trial = static_cast<struct cpuset *>(kmemdup(cs, sizeof(*cs), GFP_KERNEL_CTX));
    return trial;
}
void free_trial_cpuset(struct cpuset *trial) { kfree(trial); }

// Whether `trial` may replace `cur`: errors in the order the rules are
// checked.  cpuset_mutex held.
int validate_change(struct cpuset *cur, struct cpuset *trial)
{
    int ret = -EBUSY;
    rcu_read_lock();
    struct cgroup_subsys_state *css;
    for (css = css_next_child(nullptr, &cur->css); css; css = css_next_child(css, &cur->css)) {
        struct cpuset *c = css_cs(css);
        if (is_cpuset_online(c) && !is_cpuset_subset(c, trial))
            goto out;
    }
    ret = 0;
    if (cur == &top_cpuset)
        goto out;
    {
        struct cpuset *par = parent_cs(cur);
        ret = -EACCES;
        if (!is_cpuset_subset(trial, par))
            goto out;
        ret = -EINVAL;
        for (css = css_next_child(nullptr, &par->css); css; css = css_next_child(css, &par->css)) {
            struct cpuset *c = css_cs(css);
            if (c == cur || !is_cpuset_online(c))
                continue;
            if ((is_cpu_exclusive(trial) || is_cpu_exclusive(c)) &&
                cpumask_intersects(&trial->cpus_allowed, &c->cpus_allowed))
                goto out;
            if ((is_mem_exclusive(trial) || is_mem_exclusive(c)) &&
                nodes_intersects(trial->mems_allowed, c->mems_allowed))
                goto out;
        }
    }
    ret = -ENOSPC;
    if (cpuset_has_tasks(cur) || cur->attach_in_progress) {
        if (!cpumask_empty(&cur->cpus_allowed) && cpumask_empty(&trial->cpus_allowed))
            goto out;
        if (!nodes_empty(cur->mems_allowed) && nodes_empty(trial->mems_allowed))
            goto out;
    }
    ret = 0;
out:
    rcu_read_unlock();
    return ret;
}

// ---- scheduling domains

bool cpusets_overlap(const struct cpuset *a, const struct cpuset *b)
{
    return cpumask_intersects(&a->cpus_allowed, &b->cpus_allowed);
}

void update_domain_attr(struct sched_domain_attr *dattr, const struct cpuset *c)
{
    if (dattr->relax_domain_level < c->relax_domain_level)
        dattr->relax_domain_level = c->relax_domain_level;
}

// Raises the attribute to the highest relax level of the balancing online
// descendants of root_cs (root_cs itself not counted); a descendant
// without CPUs is skipped with its subtree.  RCU held.
void update_domain_attr_tree(struct sched_domain_attr *dattr, struct cpuset *root_cs)
{
    struct cpuset *cp = cs_next_pre(nullptr, root_cs);
    while (cp) {
        if (cp == root_cs) {
            cp = cs_next_pre(cp, root_cs);
            continue;
        }
        if (cpumask_empty(&cp->cpus_allowed)) {
            cp = cs_skip_subtree(cp, root_cs);
            continue;
        }
        if (is_sched_load_balance(cp))
            update_domain_attr(dattr, cp);
        cp = cs_next_pre(cp, root_cs);
    }
}

int rebuild_warnings;

// The partition the cpusets ask for: the number of domains, their masks
// in *domains (null: the scheduler's single default) and their attributes
// in *attributes (may be null).  cpuset_mutex held.
int generate_sched_domains(struct cpumask **domains, struct sched_domain_attr **attributes)
{
    struct cpuset **csa = nullptr;
    struct cpumask *doms = nullptr;
    struct sched_domain_attr *dattr = nullptr;
    int ndoms = 0, csn = 0, nslot = 0;

    if (is_sched_load_balance(&top_cpuset)) {
        ndoms = 1;
        doms = alloc_sched_domains(1);
        if (!doms)
            goto done;
        dattr = static_cast<struct sched_domain_attr *>(kmalloc(sizeof(*dattr), GFP_KERNEL_CTX));
        if (dattr) {
            dattr->relax_domain_level = -1;
            rcu_read_lock();
            update_domain_attr_tree(dattr, &top_cpuset);
            rcu_read_unlock();
        }
        cpumask_copy(doms, &top_cpuset.cpus_allowed);
        goto done;
    }

    {
        // At most every cpuset is collected.
        int count = 0;
        rcu_read_lock();
        for (struct cpuset *cp = cs_next_pre(nullptr, &top_cpuset); cp; cp = cs_next_pre(cp, &top_cpuset))
            count++;
        rcu_read_unlock();
        csa = static_cast<struct cpuset **>(kmalloc(sizeof(*csa) * (size_t)count, GFP_KERNEL_CTX));
        if (!csa)
            goto done;
        rcu_read_lock();
        struct cpuset *cp = cs_next_pre(nullptr, &top_cpuset);
        while (cp) {
            if (cp == &top_cpuset || !is_cpuset_online(cp)) {
                cp = cp == &top_cpuset ? cs_next_pre(cp, &top_cpuset) : cs_skip_subtree(cp, &top_cpuset);
                continue;
            }
            // A cpuset with CPUs that does not balance passes its children
            // on; a balancing one, or one without CPUs, covers its subtree.
            if (!cpumask_empty(&cp->cpus_allowed) && !is_sched_load_balance(cp)) {
                cp = cs_next_pre(cp, &top_cpuset);
                continue;
            }
            if (is_sched_load_balance(cp) && csn < count)
                csa[csn++] = cp;
            cp = cs_skip_subtree(cp, &top_cpuset);
        }
        rcu_read_unlock();
    }

    for (int i = 0; i < csn; i++)
        csa[i]->pn = i;
    ndoms = csn;

restart:
    for (int i = 0; i < csn; i++) {
        struct cpuset *a = csa[i];
        int apn = a->pn;
        for (int j = 0; j < csn; j++) {
            struct cpuset *b = csa[j];
            int bpn = b->pn;
            if (apn != bpn && cpusets_overlap(a, b)) {
                for (int k = 0; k < csn; k++)
                    if (csa[k]->pn == bpn)
                        csa[k]->pn = apn;
                ndoms--;
                goto restart;
            }
        }
    }

    doms = ndoms ? alloc_sched_domains((unsigned)ndoms) : nullptr;
    if (!doms)
        goto done;
    dattr = static_cast<struct sched_domain_attr *>(kmalloc(sizeof(*dattr) * (size_t)ndoms, GFP_KERNEL_CTX));

    nslot = 0;
    for (int i = 0; i < csn; i++) {
        struct cpuset *a = csa[i];
        int apn = a->pn;
        if (apn < 0)
            continue; // already in a domain
        if (nslot == ndoms) {
            if (rebuild_warnings < 10) {
                rebuild_warnings++;
                pr_warn("rebuild_sched_domains confused: nslot %d, ndoms %d, csn %d, i %d, apn %d\n", nslot, ndoms,
                        csn, i, apn);
            }
            continue;
        }
        struct cpumask *dp = doms + nslot;
        cpumask_clear(dp);
        if (dattr)
            dattr[nslot].relax_domain_level = -1;
        for (int j = i; j < csn; j++) {
            struct cpuset *b = csa[j];
            if (apn == b->pn) {
                cpumask_or(dp, dp, &b->cpus_allowed);
                if (dattr) {
                    rcu_read_lock();
                    update_domain_attr_tree(dattr + nslot, b);
                    rcu_read_unlock();
                }
                b->pn = -1; // done
            }
        }
        nslot++;
    }
    BUG_ON(nslot != ndoms);

done:
    kfree(csa);
    // No masks (allocation failed with a domain asked for): the single
    // default domain.
    if (!doms && ndoms)
        ndoms = 1;
    *domains = doms;
    *attributes = dattr;
    return ndoms;
}

// cpuset_mutex held.
void rebuild_sched_domains_locked()
{
    get_online_cpus();
    // Hotplug under way: its work item rebuilds when the masks agree.
    if (cpumask_equal(&top_cpuset.cpus_allowed, cpu_active_mask)) {
        struct cpumask *doms;
        struct sched_domain_attr *attr;
        int ndoms = generate_sched_domains(&doms, &attr);
        partition_sched_domains(ndoms, doms, attr);
    }
    put_online_cpus();
}

// ---- tasks following their cpuset

// Calls fn(task) for every task of the cpuset.
template <typename Fn> void for_each_cs_task(struct cpuset *cs, Fn fn)
{
    struct css_task_iter it;
    css_task_iter_start(&cs->css, &it);
    struct task_struct *task;
    while ((task = css_task_iter_next(&it)))
        fn(task);
    css_task_iter_end(&it);
}

// Every task of cs gets the CPUs of cs's effective cpuset.  cpuset_mutex held.
void update_tasks_cpumask(struct cpuset *cs)
{
    struct cpuset *eff = nearest_cpus_cs(cs);
    for_each_cs_task(cs, [eff](struct task_struct *task) { set_cpus_allowed_ptr(task, &eff->cpus_allowed); });
}

// The cpuset and its online descendants that have no mask of their own
// (CPUs or nodes, as `has_own` tells): their tasks follow root_cs's new
// mask through `update`.  Descendants with their own mask are skipped with
// their subtree.  cpuset_mutex held.
void update_tasks_hier(struct cpuset *root_cs, bool (*has_own)(const struct cpuset *),
                       void (*update)(struct cpuset *))
{
    rcu_read_lock();
    struct cpuset *cp = cs_next_pre(nullptr, root_cs);
    while (cp) {
        if (cp != root_cs && has_own(cp)) {
            cp = cs_skip_subtree(cp, root_cs);
            continue;
        }
        if (!css_tryget_online(&cp->css)) {
            cp = cs_next_pre(cp, root_cs);
            continue;
        }
        rcu_read_unlock();
        update(cp);
        rcu_read_lock();
        css_put(&cp->css);
        cp = cs_next_pre(cp, root_cs);
    }
    rcu_read_unlock();
}

bool has_own_cpus(const struct cpuset *cs) { return !cpumask_empty(&cs->cpus_allowed); }
bool has_own_mems(const struct cpuset *cs) { return !nodes_empty(cs->mems_allowed); }

void cpuset_change_task_nodemask(struct task_struct *tsk, const nodemask_t *newmems)
{
    // A task killed for memory may take it anywhere; a dying one too.
    if (tsk_is_oom_victim(current) || (current->flags & PF_EXITING))
        return;
    task_lock(tsk);
    const bool need_loop = !nodes_intersects(*newmems, tsk->mems_allowed);
    if (need_loop) {
        local_irq_disable();
        write_seqcount_begin(&tsk->mems_allowed_seq);
    }
    // Readers between the two stores see both masks' nodes, never none.
    nodes_or(tsk->mems_allowed, tsk->mems_allowed, *newmems);
    tsk->mems_allowed = *newmems;
    if (need_loop) {
        write_seqcount_end(&tsk->mems_allowed_seq);
        local_irq_enable();
    }
    task_unlock(tsk);
}

// The memory-migration step: the current task runs as if in the target
// nodes while the pages move, then goes back to its own.  With one node
// there are no pages to move.
void cpuset_migrate_mm(const nodemask_t *to)
{
    current->mems_allowed = *to;
    rcu_read_lock();
    guarantee_online_mems(task_cs(current), &current->mems_allowed);
    rcu_read_unlock();
}

// cpuset_mutex held.
void update_tasks_nodemask(struct cpuset *cs)
{
    cpuset_being_rebound = cs;
    nodemask_t newmems;
    guarantee_online_mems(nearest_mems_cs(cs), &newmems);
    for_each_cs_task(cs, [cs, &newmems](struct task_struct *task) {
        cpuset_change_task_nodemask(task, &newmems);
        if (task->mm && is_memory_migrate(cs))
            cpuset_migrate_mm(&newmems);
    });
    cs->old_mems_allowed = newmems;
    cpuset_being_rebound = nullptr;
}

void update_tasks_flags(struct cpuset *cs)
{
    for_each_cs_task(cs, [cs](struct task_struct *task) { cpuset_update_task_spread_flag(cs, task); });
}

// ---- configuration writes

int update_cpumask(struct cpuset *cs, struct cpuset *trial, const char *buf)
{
    if (cs == &top_cpuset)
        return -EACCES;
    if (!*buf) {
        cpumask_clear(&trial->cpus_allowed);
    } else {
        int ret = cpulist_parse(buf, &trial->cpus_allowed);
        if (ret < 0)
            return ret;
        if (!cpumask_subset(&trial->cpus_allowed, cpu_active_mask))
            return -EINVAL;
    }
    if (cpumask_equal(&cs->cpus_allowed, &trial->cpus_allowed))
        return 0;
    int ret = validate_change(cs, trial);
    if (ret < 0)
        return ret;
    mutex_lock(&callback_mutex);
    cpumask_copy(&cs->cpus_allowed, &trial->cpus_allowed);
    mutex_unlock(&callback_mutex);
    update_tasks_hier(cs, has_own_cpus, update_tasks_cpumask);
    if (is_sched_load_balance(trial))
        rebuild_sched_domains_locked();
    return 0;
}

int update_nodemask(struct cpuset *cs, struct cpuset *trial, const char *buf)
{
    if (cs == &top_cpuset)
        return -EACCES;
    if (!*buf) {
        bitmap_zero(trial->mems_allowed.bits, MAX_NUMNODES);
    } else {
        int ret = bitmap_parselist(buf, trial->mems_allowed.bits, MAX_NUMNODES);
        if (ret < 0)
            return ret;
        if (!nodes_subset(trial->mems_allowed, nodes_with_memory()))
            return -EINVAL;
    }
    if (nodes_equal(cs->mems_allowed, trial->mems_allowed))
        return 0;
    int ret = validate_change(cs, trial);
    if (ret < 0)
        return ret;
    mutex_lock(&callback_mutex);
    cs->mems_allowed = trial->mems_allowed;
    mutex_unlock(&callback_mutex);
    update_tasks_hier(cs, has_own_mems, update_tasks_nodemask);
    return 0;
}

// cpuset_mutex held.
int update_flag(cpuset_flagbits_t bit, struct cpuset *cs, int turning_on)
{
    struct cpuset *trial = alloc_trial_cpuset(cs);
    if (!trial)
        return -ENOMEM;
    if (turning_on)
        set_bit(bit, &trial->flags);
    else
        clear_bit(bit, &trial->flags);
    int err = validate_change(cs, trial);
    if (err < 0)
        goto out;
    {
        const bool balance_changed = is_sched_load_balance(cs) != is_sched_load_balance(trial);
        const bool spread_changed = is_spread_slab(cs) != is_spread_slab(trial) ||
                                    is_spread_page(cs) != is_spread_page(trial);
        mutex_lock(&callback_mutex);
        cs->flags = trial->flags;
        mutex_unlock(&callback_mutex);
        if (!cpumask_empty(&trial->cpus_allowed) && balance_changed)
            rebuild_sched_domains_locked();
        if (spread_changed)
            update_tasks_flags(cs);
    }
out:
    free_trial_cpuset(trial);
    return err;
}

int update_relax_domain_level(struct cpuset *cs, s64 val)
{
    if (val < -1 || val >= sched_domain_level_max)
        return -EINVAL;
    if (val != cs->relax_domain_level) {
        cs->relax_domain_level = (int)val;
        if (!cpumask_empty(&cs->cpus_allowed) && is_sched_load_balance(cs))
            rebuild_sched_domains_locked();
    }
    return 0;
}

ssize_t cpuset_write_resmask(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    struct cpuset *cs = css_cs(of_css(of));
    buf = strim(buf);
    // The hotplug work may be moving tasks out of this very cgroup, which
    // waits for the file's users: let go of the file while waiting for it.
    css_get(&cs->css);
    kernfs_break_active_protection(of->kn);
    flush_work(&cpuset_hotplug_work);

    int retval = -ENODEV;
    mutex_lock(&cpuset_mutex);
    if (!is_cpuset_online(cs))
        goto out_unlock;
    {
        struct cpuset *trial = alloc_trial_cpuset(cs);
        retval = -ENOMEM;
        if (!trial)
            goto out_unlock;
        switch (static_cast<struct cftype *>(of->kn->priv)->private_) {
        case FILE_CPULIST:
            retval = update_cpumask(cs, trial, buf);
            break;
        case FILE_MEMLIST:
            retval = update_nodemask(cs, trial, buf);
            break;
        default:
            retval = -EINVAL;
            break;
        }
        free_trial_cpuset(trial);
    }
out_unlock:
    mutex_unlock(&cpuset_mutex);
    kernfs_unbreak_active_protection(of->kn);
    css_put(&cs->css);
    return retval ?: (ssize_t)nbytes;
}

int cpuset_write_u64(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
    struct cpuset *cs = css_cs(css);
    int retval = -ENODEV;
    mutex_lock(&cpuset_mutex);
    if (!is_cpuset_online(cs))
        goto out_unlock;
    switch (cft->private_) {
    case FILE_CPU_EXCLUSIVE:
        retval = update_flag(CS_CPU_EXCLUSIVE, cs, val != 0);
        break;
    case FILE_MEM_EXCLUSIVE:
        retval = update_flag(CS_MEM_EXCLUSIVE, cs, val != 0);
        break;
    case FILE_MEM_HARDWALL:
        retval = update_flag(CS_MEM_HARDWALL, cs, val != 0);
        break;
    case FILE_SCHED_LOAD_BALANCE:
        retval = update_flag(CS_SCHED_LOAD_BALANCE, cs, val != 0);
        break;
    case FILE_MEMORY_MIGRATE:
        retval = update_flag(CS_MEMORY_MIGRATE, cs, val != 0);
        break;
    case FILE_MEMORY_PRESSURE_ENABLED:
        cpuset_memory_pressure_enabled = val != 0;
        retval = 0;
        break;
    case FILE_MEMORY_PRESSURE:
        retval = -EACCES;
        break;
    case FILE_SPREAD_PAGE:
        retval = update_flag(CS_SPREAD_PAGE, cs, val != 0);
        break;
    case FILE_SPREAD_SLAB:
        retval = update_flag(CS_SPREAD_SLAB, cs, val != 0);
        break;
    default:
        retval = -EINVAL;
        break;
    }
out_unlock:
    mutex_unlock(&cpuset_mutex);
    return retval;
}

int cpuset_write_s64(struct cgroup_subsys_state *css, struct cftype *cft, s64 val)
{
    struct cpuset *cs = css_cs(css);
    int retval = -ENODEV;
    mutex_lock(&cpuset_mutex);
    if (!is_cpuset_online(cs))
        goto out_unlock;
    if (cft->private_ == FILE_SCHED_RELAX_DOMAIN_LEVEL)
        retval = update_relax_domain_level(cs, val);
    else
        retval = -EINVAL;
out_unlock:
    mutex_unlock(&cpuset_mutex);
    return retval;
}

// ---- reads

int cpuset_common_seq_show(struct seq_file *sf, void *)
{
    auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);
    struct cpuset *cs = css_cs(of_css(of));
    // 8 CPUs or 1 node as a list fit easily; the newline follows.
    char buf[64];
    int len = 0;
    mutex_lock(&callback_mutex);
    switch (static_cast<struct cftype *>(of->kn->priv)->private_) {
    case FILE_CPULIST:
        len = cpulist_scnprintf(buf, sizeof(buf), &cs->cpus_allowed);
        break;
    case FILE_MEMLIST:
        len = nodelist_scnprintf(buf, sizeof(buf), cs->mems_allowed);
        break;
    default:
        mutex_unlock(&callback_mutex);
        return -EINVAL;
    }
    mutex_unlock(&callback_mutex);
    buf[len] = '\0';
    seq_printf(sf, "%s\n", buf);
    return 0;
}

u64 cpuset_read_u64(struct cgroup_subsys_state *css, struct cftype *cft)
{
    struct cpuset *cs = css_cs(css);
    switch (cft->private_) {
    case FILE_CPU_EXCLUSIVE:
        return is_cpu_exclusive(cs);
    case FILE_MEM_EXCLUSIVE:
        return is_mem_exclusive(cs);
    case FILE_MEM_HARDWALL:
        return is_mem_hardwall(cs);
    case FILE_SCHED_LOAD_BALANCE:
        return is_sched_load_balance(cs);
    case FILE_MEMORY_MIGRATE:
        return is_memory_migrate(cs);
    case FILE_MEMORY_PRESSURE_ENABLED:
        return (u64)cpuset_memory_pressure_enabled;
    case FILE_MEMORY_PRESSURE:
        return (u64)fmeter_getrate(&cs->fmeter, (long long)get_seconds());
    case FILE_SPREAD_PAGE:
        return is_spread_page(cs);
    case FILE_SPREAD_SLAB:
        return is_spread_slab(cs);
    default:
        return 0;
    }
}

s64 cpuset_read_s64(struct cgroup_subsys_state *css, struct cftype *cft)
{
    if (cft->private_ == FILE_SCHED_RELAX_DOMAIN_LEVEL)
        return css_cs(css)->relax_domain_level;
    return 0;
}

// ---- the files

constexpr struct cftype make_cs_cft(const char *name, int type)
{
    struct cftype c = {};
    for (size_t i = 0; name[i] && i < MAX_CFTYPE_NAME - 1; i++)
        c.name[i] = name[i];
    c.private_ = type;
    return c;
}
constexpr struct cftype list_cft(const char *name, int type, size_t max_write_len)
{
    auto c = make_cs_cft(name, type);
    c.seq_show = cpuset_common_seq_show;
    c.write = cpuset_write_resmask;
    c.max_write_len = max_write_len;
    return c;
}
constexpr struct cftype flag_cft(const char *name, int type)
{
    auto c = make_cs_cft(name, type);
    c.read_u64 = cpuset_read_u64;
    c.write_u64 = cpuset_write_u64;
    return c;
}

constinit struct cftype files[] = {
    list_cft("cpus", FILE_CPULIST, 100 + 6 * NR_CPUS),
    list_cft("mems", FILE_MEMLIST, 100 + 6 * MAX_NUMNODES),
    flag_cft("cpu_exclusive", FILE_CPU_EXCLUSIVE),
    flag_cft("mem_exclusive", FILE_MEM_EXCLUSIVE),
    flag_cft("mem_hardwall", FILE_MEM_HARDWALL),
    flag_cft("sched_load_balance", FILE_SCHED_LOAD_BALANCE),
    [] {
        auto c = make_cs_cft("sched_relax_domain_level", FILE_SCHED_RELAX_DOMAIN_LEVEL);
        c.read_s64 = cpuset_read_s64;
        c.write_s64 = cpuset_write_s64;
        return c;
    }(),
    flag_cft("memory_migrate", FILE_MEMORY_MIGRATE),
    [] {
        auto c = flag_cft("memory_pressure", FILE_MEMORY_PRESSURE);
        c.mode = S_IRUGO;
        return c;
    }(),
    flag_cft("memory_spread_page", FILE_SPREAD_PAGE),
    flag_cft("memory_spread_slab", FILE_SPREAD_SLAB),
    [] {
        auto c = flag_cft("memory_pressure_enabled", FILE_MEMORY_PRESSURE_ENABLED);
        c.flags = CFTYPE_ONLY_ON_ROOT;
        return c;
    }(),
    {},
};

// ---- controller slots

struct cgroup_subsys_state *cpuset_css_alloc(struct cgroup_subsys_state *parent_css)
{
    if (!parent_css)
        return &top_cpuset.css;
    auto *cs = static_cast<struct cpuset *>(kzalloc(sizeof(struct cpuset), GFP_KERNEL_CTX));
    if (!cs)
        return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
    set_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
    fmeter_init(&cs->fmeter);
    cs->relax_domain_level = -1;
    return &cs->css;
}

int cpuset_css_online(struct cgroup_subsys_state *css)
{
    struct cpuset *cs = css_cs(css);
    struct cpuset *parent = parent_cs(cs);
    if (!parent)
        return 0;
    mutex_lock(&cpuset_mutex);
    set_bit(CS_ONLINE, &cs->flags);
    if (is_spread_page(parent))
        set_bit(CS_SPREAD_PAGE, &cs->flags);
    if (is_spread_slab(parent))
        set_bit(CS_SPREAD_SLAB, &cs->flags);
    static_key_slow_inc(&cpusets_enabled_key);

    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags)) {
        // Cloning is only for a parent none of whose children is exclusive:
        // the copy would overlap it.
        bool exclusive_sibling = false;
        rcu_read_lock();
        for (struct cgroup_subsys_state *pos = css_next_child(nullptr, &parent->css); pos;
             pos = css_next_child(pos, &parent->css)) {
            struct cpuset *tmp = css_cs(pos);
            if (tmp != cs && is_cpuset_online(tmp) && (is_mem_exclusive(tmp) || is_cpu_exclusive(tmp))) {
                exclusive_sibling = true;
                break;
            }
        }
        rcu_read_unlock();
        if (!exclusive_sibling) {
            mutex_lock(&callback_mutex);
            cs->mems_allowed = parent->mems_allowed;
            cpumask_copy(&cs->cpus_allowed, &parent->cpus_allowed);
            mutex_unlock(&callback_mutex);
        }
    }
    mutex_unlock(&cpuset_mutex);
    return 0;
}

void cpuset_css_offline(struct cgroup_subsys_state *css)
{
    struct cpuset *cs = css_cs(css);
    mutex_lock(&cpuset_mutex);
    // Out of the domain partition before it goes.
    if (is_sched_load_balance(cs))
        update_flag(CS_SCHED_LOAD_BALANCE, cs, 0);
    static_key_slow_dec(&cpusets_enabled_key);
    clear_bit(CS_ONLINE, &cs->flags);
    mutex_unlock(&cpuset_mutex);
}

void cpuset_css_free(struct cgroup_subsys_state *css)
{
    struct cpuset *cs = css_cs(css);
    if (cs != &top_cpuset)
        kfree(cs);
}

int cpuset_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    struct cpuset *cs = css_cs(css);
    struct task_struct *task = cgroup_taskset_first(tset);
    cpuset_attach_old_cs = task_cs(task);

    mutex_lock(&cpuset_mutex);
    int ret = -ENOSPC;
    if (!cs_sane(cs) && (cpumask_empty(&cs->cpus_allowed) || nodes_empty(cs->mems_allowed)))
        goto out_unlock;
    for (; task; task = cgroup_taskset_next(tset)) {
        ret = -EINVAL;
        if (task->flags & PF_NO_SETAFFINITY)
            goto out_unlock;
        ret = security_task_setscheduler(task);
        if (ret)
            goto out_unlock;
    }
    cs->attach_in_progress++;
    ret = 0;
out_unlock:
    mutex_unlock(&cpuset_mutex);
    return ret;
}

void cpuset_cancel_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *)
{
    mutex_lock(&cpuset_mutex);
    css_cs(css)->attach_in_progress--;
    mutex_unlock(&cpuset_mutex);
}

void cpuset_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    static nodemask_t cpuset_attach_nodemask_to;
    struct cpuset *cs = css_cs(css);
    struct cpuset *oldcs = cpuset_attach_old_cs;

    mutex_lock(&cpuset_mutex);
    if (cs == &top_cpuset)
        cpumask_copy(&cpus_attach, cpu_possible_mask);
    else
        guarantee_online_cpus(nearest_cpus_cs(cs), &cpus_attach);
    guarantee_online_mems(nearest_mems_cs(cs), &cpuset_attach_nodemask_to);

    struct task_struct *leader = cgroup_taskset_first(tset);
    for (struct task_struct *task = leader; task; task = cgroup_taskset_next(tset)) {
        // can_attach checked the task may change its affinity.
        WARN_ON_ONCE(set_cpus_allowed_ptr(task, &cpus_attach));
        cpuset_change_task_nodemask(task, &cpuset_attach_nodemask_to);
        cpuset_update_task_spread_flag(cs, task);
    }

    cpuset_attach_nodemask_to = cs->mems_allowed;
    if (leader->mm && is_memory_migrate(cs) && oldcs && !nodes_equal(oldcs->old_mems_allowed, cpuset_attach_nodemask_to))
        cpuset_migrate_mm(&cpuset_attach_nodemask_to);
    cs->old_mems_allowed = cpuset_attach_nodemask_to;

    cs->attach_in_progress--;
    if (!cs->attach_in_progress)
        wake_up(&cpuset_attach_wq);
    mutex_unlock(&cpuset_mutex);
}

// ---- hotplug

// The tasks of a cpuset left without CPUs or nodes go to the nearest
// ancestor that has both.
void remove_tasks_in_empty_cpuset(struct cpuset *cs)
{
    struct cpuset *parent = parent_cs(cs);
    while (cpumask_empty(&parent->cpus_allowed) || nodes_empty(parent->mems_allowed))
        parent = parent_cs(parent);
    if (cgroup_transfer_tasks(parent->css.cgroup, cs->css.cgroup)) {
        pr_err("cpuset: failed to transfer tasks out of empty cpuset ");
        pr_cont_kernfs_name(cs->css.cgroup->kn);
        pr_cont("\n");
    }
}

// One cpuset after the root's masks changed: drop what the root lost.
void cpuset_hotplug_update_tasks(struct cpuset *cs)
{
    struct cpumask off_cpus;
    nodemask_t off_mems;
    bool is_empty;
    const bool sane = cs_sane(cs);

retry:
    for (;;) {
        wait_queue_t wait = {};
        wait.private_ = current;
        wait.func = autoremove_wake_function;
        INIT_LIST_HEAD(&wait.task_list);
        prepare_to_wait(&cpuset_attach_wq, &wait, TASK_UNINTERRUPTIBLE);
        const bool idle = READ_ONCE(cs->attach_in_progress) == 0;
        if (!idle)
            schedule();
        finish_wait(&cpuset_attach_wq, &wait);
        if (idle)
            break;
    }
    mutex_lock(&cpuset_mutex);
    // A move may have started while we waited.
    if (cs->attach_in_progress) {
        mutex_unlock(&cpuset_mutex);
        goto retry;
    }

    cpumask_andnot(&off_cpus, &cs->cpus_allowed, &top_cpuset.cpus_allowed);
    nodes_andnot(off_mems, cs->mems_allowed, top_cpuset.mems_allowed);

    mutex_lock(&callback_mutex);
    cpumask_andnot(&cs->cpus_allowed, &cs->cpus_allowed, &off_cpus);
    mutex_unlock(&callback_mutex);
    // A sane hierarchy's emptied cpuset takes its ancestor's CPUs; else
    // the tasks follow a shrunk, still non-empty mask.
    if ((sane && cpumask_empty(&cs->cpus_allowed)) || (!cpumask_empty(&off_cpus) && !cpumask_empty(&cs->cpus_allowed)))
        update_tasks_cpumask(cs);

    mutex_lock(&callback_mutex);
    nodes_andnot(cs->mems_allowed, cs->mems_allowed, off_mems);
    mutex_unlock(&callback_mutex);
    if ((sane && nodes_empty(cs->mems_allowed)) || (!nodes_empty(off_mems) && !nodes_empty(cs->mems_allowed)))
        update_tasks_nodemask(cs);

    is_empty = cpumask_empty(&cs->cpus_allowed) || nodes_empty(cs->mems_allowed);
    mutex_unlock(&cpuset_mutex);

    // The move takes cgroup_mutex, which is outside cpuset_mutex.
    if (!sane && is_empty)
        remove_tasks_in_empty_cpuset(cs);
}

void cpuset_hotplug_workfn(struct work_struct *)
{
    mutex_lock(&cpuset_mutex);
    struct cpumask new_cpus;
    cpumask_copy(&new_cpus, cpu_active_mask);
    nodemask_t new_mems = nodes_with_memory();
    const bool cpus_updated = !cpumask_equal(&top_cpuset.cpus_allowed, &new_cpus);
    const bool mems_updated = !nodes_equal(top_cpuset.mems_allowed, new_mems);

    // The root's tasks keep the affinity they chose.
    if (cpus_updated) {
        mutex_lock(&callback_mutex);
        cpumask_copy(&top_cpuset.cpus_allowed, &new_cpus);
        mutex_unlock(&callback_mutex);
    }
    if (mems_updated) {
        mutex_lock(&callback_mutex);
        top_cpuset.mems_allowed = new_mems;
        mutex_unlock(&callback_mutex);
        update_tasks_nodemask(&top_cpuset);
    }
    mutex_unlock(&cpuset_mutex);

    if (cpus_updated || mems_updated) {
        rcu_read_lock();
        for (struct cpuset *cs = cs_next_pre(nullptr, &top_cpuset); cs; cs = cs_next_pre(cs, &top_cpuset)) {
            if (cs == &top_cpuset || !css_tryget_online(&cs->css))
                continue;
            rcu_read_unlock();
            cpuset_hotplug_update_tasks(cs);
            rcu_read_lock();
            css_put(&cs->css);
        }
        rcu_read_unlock();
    }

    if (cpus_updated)
        rebuild_sched_domains();
}

// ---- the legacy filesystem

struct dentry *cpuset_mount(struct file_system_type *, int flags, const char *unused_dev_name, void *)
{
    struct file_system_type *cgroup_fs = get_fs_type("cgroup");
    if (!cgroup_fs)
        return static_cast<struct dentry *>(ERR_PTR(-ENODEV));
    char mountopts[] = "cpuset,noprefix,release_agent=/sbin/cpuset_release_agent";
    struct dentry *ret = cgroup_fs->mount(cgroup_fs, flags, unused_dev_name, mountopts);
    put_filesystem(cgroup_fs);
    return ret;
}

// The superblock is the cgroup filesystem's: its unmount goes there.
constinit struct file_system_type cpuset_fs_type = {
    .name = "cpuset",
    .fs_flags = 0,
    .mount = cpuset_mount,
    .kill_sb = nullptr,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

// The walk of the task's cpuset in the OOM report: a shared buffer.
void print_cs_path(struct task_struct *tsk)
{
    struct cgroup *cgrp = task_cs(tsk)->css.cgroup;
    pr_cont_kernfs_name(cgrp->kn);
}

} // namespace

extern "C" {

struct cgroup_subsys cpuset_cgrp_subsys = {
    .css_alloc = cpuset_css_alloc,
    .css_online = cpuset_css_online,
    .css_offline = cpuset_css_offline,
    .css_free = cpuset_css_free,
    .can_attach = cpuset_can_attach,
    .cancel_attach = cpuset_cancel_attach,
    .attach = cpuset_attach,
    .fork = nullptr,
    .exit = nullptr,
    .bind = nullptr,
    .disabled = 0,
    .early_init = 1,
    .broken_hierarchy = false,
    .warned_broken_hierarchy = false,
    .id = 0,
    .name = nullptr,
    .root = nullptr,
    .css_idr = {},
    .cfts = {},
    .base_cftypes = files,
};

int cpuset_init(void)
{
    cpumask_setall(&top_cpuset.cpus_allowed);
    top_cpuset.mems_allowed = nodes_all();
    fmeter_init(&top_cpuset.fmeter);
    set_bit(CS_SCHED_LOAD_BALANCE, &top_cpuset.flags);
    top_cpuset.relax_domain_level = -1;

    return register_filesystem(&cpuset_fs_type);
}

void cpuset_init_smp(void)
{
    cpumask_copy(&top_cpuset.cpus_allowed, cpu_active_mask);
    top_cpuset.mems_allowed = nodes_with_memory();
    top_cpuset.old_mems_allowed = top_cpuset.mems_allowed;
}

// From the scheduler's CPU notifiers, hotplug lock held: the single
// default domain now, the cpusets from the work item.
void cpuset_update_active_cpus(bool)
{
    partition_sched_domains(1, nullptr, nullptr);
    schedule_work(&cpuset_hotplug_work);
}

void rebuild_sched_domains(void)
{
    mutex_lock(&cpuset_mutex);
    rebuild_sched_domains_locked();
    mutex_unlock(&cpuset_mutex);
}

void cpuset_cpus_allowed(struct task_struct *tsk, struct cpumask *pmask)
{
    mutex_lock(&callback_mutex);
    rcu_read_lock();
    guarantee_online_cpus(task_cs(tsk), pmask);
    rcu_read_unlock();
    mutex_unlock(&callback_mutex);
}

// From select_fallback_rq, which may run with the run queues locked: RCU
// only.  A mask that changes meanwhile is caught by the caller's retry.
void cpuset_cpus_allowed_fallback(struct task_struct *tsk)
{
    rcu_read_lock();
    do_set_cpus_allowed(tsk, &nearest_cpus_cs(task_cs(tsk))->cpus_allowed);
    rcu_read_unlock();
}

void cpuset_init_current_mems_allowed(void) { current->mems_allowed = nodes_all(); }

nodemask_t cpuset_mems_allowed(struct task_struct *tsk)
{
    nodemask_t mask;
    mutex_lock(&callback_mutex);
    rcu_read_lock();
    guarantee_online_mems(task_cs(tsk), &mask);
    rcu_read_unlock();
    mutex_unlock(&callback_mutex);
    return mask;
}

int cpuset_nodemask_valid_mems_allowed(nodemask_t *nodemask)
{
    return nodes_intersects(*nodemask, current->mems_allowed);
}

int cpuset_mems_allowed_intersects(const struct task_struct *tsk1, const struct task_struct *tsk2)
{
    return nodes_intersects(tsk1->mems_allowed, tsk2->mems_allowed);
}

// The nearest memory-exclusive or hardwall ancestor-or-self: where a
// softwall allocation may go.  callback_mutex and RCU held.
static struct cpuset *nearest_hardwall_ancestor(struct cpuset *cs)
{
    while (!(is_mem_exclusive(cs) || is_mem_hardwall(cs)) && parent_cs(cs))
        cs = parent_cs(cs);
    return cs;
}

int __cpuset_node_allowed_softwall(int node, gfp_t gfp_mask)
{
    if (in_interrupt() || (gfp_mask & GFP_LOCAL_NODE_ONLY))
        return 1;
    if (node_isset(node, current->mems_allowed))
        return 1;
    // A task killed for memory may take it anywhere.
    if (tsk_is_oom_victim(current))
        return 1;
    if (gfp_mask & GFP_CPUSET_STRICT)
        return 0;
    // A dying task may use any node.
    if (current->flags & PF_EXITING)
        return 1;
    mutex_lock(&callback_mutex);
    rcu_read_lock();
    const bool allowed = node_isset(node, nearest_hardwall_ancestor(task_cs(current))->mems_allowed);
    rcu_read_unlock();
    mutex_unlock(&callback_mutex);
    return allowed;
}

int __cpuset_node_allowed_hardwall(int node, gfp_t gfp_mask)
{
    if (in_interrupt() || (gfp_mask & GFP_LOCAL_NODE_ONLY))
        return 1;
    if (node_isset(node, current->mems_allowed))
        return 1;
    return tsk_is_oom_victim(current);
}

static int cpuset_spread_node(int *rotor)
{
    if (*rotor == -1)
        *rotor = first_node(current->mems_allowed);
    int node = next_node(*rotor, current->mems_allowed);
    if (node >= MAX_NUMNODES)
        node = first_node(current->mems_allowed);
    *rotor = node;
    return node;
}

int cpuset_mem_spread_node(void) { return cpuset_spread_node(&current->cpuset_mem_spread_rotor); }
int cpuset_slab_spread_node(void) { return cpuset_spread_node(&current->cpuset_slab_spread_rotor); }

void __cpuset_memory_pressure_bump(void)
{
    task_lock(current);
    fmeter_markevent(&task_cs(current)->fmeter, (long long)get_seconds());
    task_unlock(current);
}

void cpuset_print_task_mems_allowed(struct task_struct *tsk)
{
    spin_lock(&cpuset_buffer_lock);
    nodelist_scnprintf(cpuset_nodelist, sizeof(cpuset_nodelist), tsk->mems_allowed);
    printk(KERN_INFO "%s cpuset=", tsk->comm);
    rcu_read_lock();
    print_cs_path(tsk);
    rcu_read_unlock();
    pr_cont(" mems_allowed=%s\n", cpuset_nodelist);
    spin_unlock(&cpuset_buffer_lock);
}

int current_cpuset_is_being_rebound(void)
{
    rcu_read_lock();
    const bool ret = task_cs(current) == cpuset_being_rebound;
    rcu_read_unlock();
    return ret;
}

int proc_cpuset_show(struct seq_file *m, void *)
{
    auto *pid = static_cast<struct pid *>(m->private_data);
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL_CTX));
    if (!buf)
        return -ENOMEM;
    int retval = -ESRCH;
    struct task_struct *tsk = get_pid_task(pid, PIDTYPE_PID);
    if (tsk) {
        rcu_read_lock();
        char *p = kernfs_path(task_css(tsk, cpuset_cgrp_id)->cgroup->kn, buf, PAGE_SIZE);
        rcu_read_unlock();
        put_task_struct(tsk);
        retval = -ENAMETOOLONG;
        if (p) {
            seq_puts(m, p);
            seq_putc(m, '\n');
            retval = 0;
        }
    }
    kfree(buf);
    return retval;
}

void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task)
{
    char buf[64];
    seq_puts(m, "Mems_allowed:\t");
    bitmap_scnprintf(buf, sizeof(buf), task->mems_allowed.bits, MAX_NUMNODES);
    seq_puts(m, buf);
    seq_puts(m, "\nMems_allowed_list:\t");
    nodelist_scnprintf(buf, sizeof(buf), task->mems_allowed);
    seq_puts(m, buf);
    seq_putc(m, '\n');
}

} // extern "C"
