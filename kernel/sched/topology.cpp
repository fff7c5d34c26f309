// Scheduling domains and root domains: the per-CPU hierarchy of CPU sets
// (hardware-thread siblings, cores sharing a cache, the whole machine) that
// the balancer, the wake-up placement and the real-time and deadline
// push/pull walk, and the root domains that group CPUs sharing balancing
// and admission state.
//
// Everything that builds, replaces or lists domains runs under
// sched_domains_mutex.  A run queue's `sd` and `rd` are published with RCU
// assignment; replaced hierarchies and root domains are freed after a grace
// period, so readers under rcu_read_lock (or with preemption off) never see
// freed memory.  Until sched_init_smp every run queue sits in
// def_root_domain without domains.
#include "sched.h"

#include <new>

#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpuset.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/topology.h>

extern "C" {

struct root_domain def_root_domain;
struct cpumask cpu_isolated_map;
int sched_domain_level_max;

DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(struct sched_domain *, sd_busy);
DEFINE_PER_CPU(struct sched_domain *, sd_numa);
DEFINE_PER_CPU(struct sched_domain *, sd_asym);

// The topology never changes at run time.
int arch_update_cpu_topology(void);

} // extern "C"

namespace {

DEFINE_MUTEX(sched_domains_mutex);

struct cpumask *doms_cur;
int ndoms_cur;
struct sched_domain_attr *dattr_cur;
struct cpumask fallback_doms;
int default_relax_domain_level = -1;

// ---- topology levels

typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
typedef int (*sched_domain_flags_f)(void);

#define SDTL_OVERLAP 0x01

// Build-time records of one level, per CPU.
struct sd_data {
    struct sched_domain *sd[NR_CPUS];
    struct sched_group *sg[NR_CPUS];
    struct sched_group_capacity *sgc[NR_CPUS];
};

struct sched_domain_topology_level {
    sched_domain_mask_f mask;
    sched_domain_flags_f sd_flags;
    int flags;
    int numa_level;
    struct sd_data data;
    const char *name;
};

const struct cpumask *cpu_smt_mask(int cpu) { return &per_cpu(cpu_sibling_map, cpu); }
const struct cpumask *cpu_mc_mask(int cpu) { return cpu_coregroup_mask(cpu); }
const struct cpumask *cpu_cpu_mask(int) { return cpu_online_mask; }
int cpu_smt_flags() { return SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES; }
int cpu_core_flags() { return SD_SHARE_PKG_RESOURCES; }

struct sched_domain_topology_level default_topology[] = {
    {cpu_smt_mask, cpu_smt_flags, 0, 0, {}, "SMT"},
    {cpu_mc_mask, cpu_core_flags, 0, 0, {}, "MC"},
    {cpu_cpu_mask, nullptr, 0, 0, {}, "DIE"},
    {nullptr, nullptr, 0, 0, {}, nullptr},
};

struct sched_domain_topology_level *sched_domain_topology = default_topology;

#define for_each_sd_topology(tl) for (tl = sched_domain_topology; tl->mask; tl++)

constexpr int TOPOLOGY_SD_FLAGS =
    SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES | SD_NUMA | SD_ASYM_PACKING | SD_SHARE_POWERDOMAIN;

// ---- boot options

int isolated_cpu_setup(char *str)
{
    cpumask_clear(&cpu_isolated_map);
    cpulist_parse(str, &cpu_isolated_map);
    return 1;
}

int setup_relax_domain_level(char *str)
{
    if (kstrtoint(str, 0, &default_relax_domain_level))
        pr_warn("Unable to set relax_domain_level\n");
    return 1;
}

} // namespace

__setup("isolcpus=", isolated_cpu_setup);
__setup("relax_domain_level=", setup_relax_domain_level);

namespace {

// ---- freeing

void free_rootdomain(struct rcu_head *rcu)
{
    struct root_domain *rd = container_of(rcu, struct root_domain, rcu);
    cpupri_cleanup(&rd->cpupri);
    cpudl_cleanup(&rd->cpudl);
    kfree(rd);
}

void free_sched_groups(struct sched_group *sg, int free_sgc)
{
    if (!sg)
        return;
    struct sched_group *first = sg;
    do {
        struct sched_group *tmp = sg->next;
        if (free_sgc && atomic_dec_and_test(&sg->sgc->ref))
            kfree(sg->sgc);
        kfree(sg);
        sg = tmp;
    } while (sg != first);
}

void free_sched_domain(struct rcu_head *rcu)
{
    struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);
    // An overlapping domain owns its whole ring; otherwise the groups are
    // shared by every CPU's domain at this level and counted.
    if (sd->flags & SD_OVERLAP) {
        free_sched_groups(sd->groups, 1);
    } else if (atomic_dec_and_test(&sd->groups->ref)) {
        kfree(sd->groups->sgc);
        kfree(sd->groups);
    }
    kfree(sd);
}

void destroy_sched_domain(struct sched_domain *sd) { call_rcu(&sd->rcu, free_sched_domain); }

void destroy_sched_domains(struct sched_domain *sd)
{
    for (; sd; sd = sd->parent)
        destroy_sched_domain(sd);
}

// ---- degenerate levels

bool sd_degenerate(struct sched_domain *sd)
{
    if (cpumask_weight(sched_domain_span(sd)) == 1)
        return true;
    if (sd->flags & (SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK | SD_BALANCE_EXEC |
                     SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES | SD_SHARE_POWERDOMAIN)) {
        if (sd->groups != sd->groups->next)
            return false;
    }
    if (sd->flags & SD_WAKE_AFFINE)
        return false;
    return true;
}

bool sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
    if (sd_degenerate(parent))
        return true;
    if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
        return false;
    unsigned long cflags = (unsigned)sd->flags, pflags = (unsigned)parent->flags;
    if (parent->groups == parent->groups->next) {
        pflags &= ~(unsigned long)(SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK | SD_BALANCE_EXEC |
                                   SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES | SD_PREFER_SIBLING |
                                   SD_SHARE_POWERDOMAIN | SD_SERIALIZE);
    }
    return !(~cflags & pflags);
}

// ---- debug output

bool sched_domain_debug_one(struct sched_domain *sd, int cpu, int level, struct cpumask *groupmask)
{
    struct sched_group *group = sd->groups;
    char str[64];
    cpulist_scnprintf(str, sizeof(str), sched_domain_span(sd));
    cpumask_clear(groupmask);
    printk(KERN_DEBUG "%*s domain %d: ", level, "", level);
    if (!(sd->flags & SD_LOAD_BALANCE)) {
        printk(KERN_CONT "does not load-balance\n");
        if (sd->parent)
            printk(KERN_ERR "ERROR: !SD_LOAD_BALANCE domain has parent");
        return true;
    }
    printk(KERN_CONT "span %s level %s\n", str, sd->name);
    if (!cpumask_test_cpu((unsigned)cpu, sched_domain_span(sd)))
        printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
    if (!cpumask_test_cpu((unsigned)cpu, sched_group_cpus(group)))
        printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);
    printk(KERN_DEBUG "%*s groups:", level + 1, "");
    do {
        if (!group) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: group is NULL\n");
            break;
        }
        if (!group->sgc->capacity_orig) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: domain->cpu_capacity not set\n");
            break;
        }
        if (!cpumask_weight(sched_group_cpus(group))) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: empty group\n");
            break;
        }
        if (!(sd->flags & SD_OVERLAP) && cpumask_intersects(groupmask, sched_group_cpus(group))) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: repeated CPUs\n");
            break;
        }
        cpumask_or(groupmask, groupmask, sched_group_cpus(group));
        cpulist_scnprintf(str, sizeof(str), sched_group_cpus(group));
        printk(KERN_CONT " %s", str);
        if (group->sgc->capacity != SCHED_CAPACITY_SCALE)
            printk(KERN_CONT " (cpu_capacity = %d)", (int)group->sgc->capacity);
        group = group->next;
    } while (group != sd->groups);
    printk(KERN_CONT "\n");
    if (!cpumask_equal(sched_domain_span(sd), groupmask))
        printk(KERN_ERR "ERROR: groups don't span domain->span\n");
    if (sd->parent && !cpumask_subset(groupmask, sched_domain_span(sd->parent)))
        printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
    return false;
}

void sched_domain_debug(struct sched_domain *sd, int cpu)
{
    if (!sched_debug_enabled)
        return;
    if (!sd) {
        printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
        return;
    }
    printk(KERN_DEBUG "CPU%d attaching sched-domain:\n", cpu);
    struct cpumask groupmask;
    for (int level = 0; sd; level++, sd = sd->parent) {
        if (sched_domain_debug_one(sd, cpu, level, &groupmask))
            break;
    }
}

// ---- attaching

void update_top_cache_domain(int cpu)
{
    struct sched_domain *sd = highest_flag_domain(cpu, SD_SHARE_PKG_RESOURCES);
    struct sched_domain *busy_sd = nullptr;
    int id = cpu, size = 1;
    if (sd) {
        id = (int)cpumask_first(sched_domain_span(sd));
        size = (int)cpumask_weight(sched_domain_span(sd));
        busy_sd = sd->parent;
    }
    rcu_assign_pointer(per_cpu(sd_busy, cpu), busy_sd);
    rcu_assign_pointer(per_cpu(sd_llc, cpu), sd);
    per_cpu(sd_llc_size, cpu) = size;
    per_cpu(sd_llc_id, cpu) = id;
    rcu_assign_pointer(per_cpu(sd_numa, cpu), lowest_flag_domain(cpu, SD_NUMA));
    rcu_assign_pointer(per_cpu(sd_asym, cpu), highest_flag_domain(cpu, SD_ASYM_PACKING));
}

// ---- building

void sd_init(struct sched_domain_topology_level *tl, struct sched_domain *sd, int cpu)
{
    int sd_weight = (int)cpumask_weight(tl->mask(cpu));
    int sd_flags = 0;
    if (tl->sd_flags)
        sd_flags = tl->sd_flags();
    if (sd_flags & ~TOPOLOGY_SD_FLAGS) {
        static bool warned;
        if (!warned) {
            warned = true;
            WARN(1, "wrong sd_flags in topology description\n");
        }
        sd_flags &= TOPOLOGY_SD_FLAGS;
    }
    memset(sd, 0, sizeof(*sd));
    sd->min_interval = (unsigned long)sd_weight;
    sd->max_interval = 2UL * (unsigned long)sd_weight;
    sd->busy_factor = 32;
    sd->imbalance_pct = 125;
    sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE | sd_flags;
    sd->last_balance = jiffies;
    sd->balance_interval = (unsigned)sd_weight;
    sd->next_decay_max_lb_cost = jiffies;
    sd->name = tl->name;
    if (sd->flags & SD_SHARE_CPUCAPACITY) {
        sd->imbalance_pct = 110;
        sd->smt_gain = 1178;
    } else if (sd->flags & SD_SHARE_PKG_RESOURCES) {
        sd->imbalance_pct = 117;
        sd->cache_nice_tries = 1;
        sd->busy_idx = 2;
    } else {
        sd->flags |= SD_PREFER_SIBLING;
        sd->cache_nice_tries = 1;
        sd->busy_idx = 2;
        sd->idle_idx = 1;
    }
    sd->private_ = &tl->data;
}

void set_domain_attribute(struct sched_domain *sd, struct sched_domain_attr *attr)
{
    int request;
    if (!attr || attr->relax_domain_level < 0) {
        if (default_relax_domain_level < 0)
            return;
        request = default_relax_domain_level;
    } else {
        request = attr->relax_domain_level;
    }
    if (request < sd->level)
        sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
    else
        sd->flags |= (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

struct sched_domain *build_sched_domain(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
                                        struct sched_domain_attr *attr, struct sched_domain *child, int cpu)
{
    struct sched_domain *sd = tl->data.sd[cpu];
    sd_init(tl, sd, cpu);
    cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));
    if (child) {
        sd->level = child->level + 1;
        if (sd->level > sched_domain_level_max)
            sched_domain_level_max = sd->level;
        child->parent = sd;
        sd->child = child;
    }
    set_domain_attribute(sd, attr);
    return sd;
}

// The group of cpu at sd's level: the one owned by the first CPU of its
// child's span.
int get_group(int cpu, struct sd_data *sdd, struct sched_group **sg)
{
    struct sched_domain *sd = sdd->sd[cpu];
    struct sched_domain *child = sd->child;
    if (child)
        cpu = (int)cpumask_first(sched_domain_span(child));
    if (sg) {
        *sg = sdd->sg[cpu];
        (*sg)->sgc = sdd->sgc[cpu];
        atomic_set(&(*sg)->sgc->ref, 1); // for claim_allocations
    }
    return cpu;
}

int build_sched_groups(struct sched_domain *sd, int cpu)
{
    struct sched_group *first = nullptr, *last = nullptr;
    struct sd_data *sdd = (struct sd_data *)sd->private_;
    const struct cpumask *span = sched_domain_span(sd);
    struct cpumask covered;

    get_group(cpu, sdd, &sd->groups);
    atomic_inc(&sd->groups->ref);
    if (cpu != (int)cpumask_first(span))
        return 0;

    cpumask_clear(&covered);
    unsigned int i;
    for_each_cpu(i, span) {
        if (cpumask_test_cpu(i, &covered))
            continue;
        struct sched_group *sg;
        int group = get_group((int)i, sdd, &sg);
        cpumask_setall(sched_group_mask(sg));
        unsigned int j;
        for_each_cpu(j, span) {
            if (get_group((int)j, sdd, nullptr) != group)
                continue;
            cpumask_set_cpu(j, &covered);
            cpumask_set_cpu(j, sched_group_cpus(sg));
        }
        if (!first)
            first = sg;
        if (last)
            last->next = sg;
        last = sg;
    }
    last->next = first;
    return 0;
}

void build_group_mask(struct sched_domain *sd, struct sched_group *sg)
{
    const struct cpumask *span = sched_domain_span(sd);
    struct sd_data *sdd = (struct sd_data *)sd->private_;
    unsigned int i;
    for_each_cpu(i, span) {
        struct sched_domain *sibling = sdd->sd[i];
        if (!cpumask_test_cpu(i, sched_domain_span(sibling)))
            continue;
        cpumask_set_cpu(i, sched_group_mask(sg));
    }
}

int build_overlap_sched_groups(struct sched_domain *sd, int cpu)
{
    struct sched_group *first = nullptr, *last = nullptr, *groups = nullptr;
    const struct cpumask *span = sched_domain_span(sd);
    struct sd_data *sdd = (struct sd_data *)sd->private_;
    struct cpumask covered;
    cpumask_clear(&covered);

    unsigned int i;
    for_each_cpu(i, span) {
        if (i >= NR_CPUS)
            break;
        if (cpumask_test_cpu(i, &covered))
            continue;
        struct sched_domain *sibling = sdd->sd[i];
        if (!cpumask_test_cpu(i, sched_domain_span(sibling)))
            continue;
        struct sched_group *sg = (struct sched_group *)kzalloc(sizeof(*sg), GFP_KERNEL_CTX);
        if (!sg) {
            free_sched_groups(first, 0);
            return -ENOMEM;
        }
        struct cpumask *sg_span = sched_group_cpus(sg);
        if (sibling->child)
            cpumask_copy(sg_span, sched_domain_span(sibling->child));
        else
            cpumask_set_cpu(i, sg_span);
        cpumask_or(&covered, &covered, sg_span);

        sg->sgc = sdd->sgc[i];
        // The first use fills the capacity's balance mask.
        if (atomic_add_return(1, &sg->sgc->ref) == 1)
            build_group_mask(sd, sg);
        sg->sgc->capacity = (unsigned)(SCHED_CAPACITY_SCALE * cpumask_weight(sg_span));
        sg->sgc->capacity_orig = sg->sgc->capacity;

        if ((!groups && cpumask_test_cpu((unsigned)cpu, sg_span)) || group_balance_cpu(sg) == (unsigned)cpu)
            groups = sg;
        if (!first)
            first = sg;
        if (last)
            last->next = sg;
        last = sg;
        last->next = first;
    }
    sd->groups = groups;
    return 0;
}

void init_sched_groups_capacity(int cpu, struct sched_domain *sd)
{
    struct sched_group *sg = sd->groups;
    WARN_ON(!sg);
    if (!sg)
        return;
    do {
        sg->group_weight = cpumask_weight(sched_group_cpus(sg));
        sg = sg->next;
    } while (sg != sd->groups);
    if ((unsigned)cpu != group_balance_cpu(sg))
        return;
    update_group_capacity(sd, cpu);
    atomic_set(&sg->sgc->nr_busy_cpus, (int)sg->group_weight);
}

// Clears the build-time pointers of the records the hierarchy now owns, so
// that __free_domain_allocs leaves them alone.
void claim_allocations(int cpu, struct sched_domain *sd)
{
    struct sd_data *sdd = (struct sd_data *)sd->private_;
    WARN_ON_ONCE(sdd->sd[cpu] != sd);
    sdd->sd[cpu] = nullptr;
    if (atomic_read(&sdd->sg[cpu]->ref))
        sdd->sg[cpu] = nullptr;
    if (atomic_read(&sdd->sgc[cpu]->ref))
        sdd->sgc[cpu] = nullptr;
}

void free_sd_allocs(const struct cpumask *cpu_map)
{
    struct sched_domain_topology_level *tl;
    for_each_sd_topology(tl) {
        struct sd_data *sdd = &tl->data;
        unsigned int j;
        for_each_cpu(j, cpu_map) {
            struct sched_domain *sd = sdd->sd[j];
            if (sd && (sd->flags & SD_OVERLAP))
                free_sched_groups(sd->groups, 0);
            kfree(sdd->sd[j]);
            kfree(sdd->sg[j]);
            kfree(sdd->sgc[j]);
            sdd->sd[j] = nullptr;
            sdd->sg[j] = nullptr;
            sdd->sgc[j] = nullptr;
        }
    }
}

int alloc_sd_records(const struct cpumask *cpu_map)
{
    struct sched_domain_topology_level *tl;
    for_each_sd_topology(tl) {
        struct sd_data *sdd = &tl->data;
        unsigned int j;
        for_each_cpu(j, cpu_map) {
            sdd->sd[j] = (struct sched_domain *)kzalloc(sizeof(struct sched_domain), GFP_KERNEL_CTX);
            sdd->sg[j] = (struct sched_group *)kzalloc(sizeof(struct sched_group), GFP_KERNEL_CTX);
            sdd->sgc[j] = (struct sched_group_capacity *)kzalloc(sizeof(struct sched_group_capacity), GFP_KERNEL_CTX);
            if (!sdd->sd[j] || !sdd->sg[j] || !sdd->sgc[j])
                return -ENOMEM;
            sdd->sg[j]->next = sdd->sg[j];
        }
    }
    return 0;
}

struct root_domain *alloc_rootdomain()
{
    struct root_domain *rd = (struct root_domain *)kzalloc(sizeof(*rd), GFP_KERNEL_CTX);
    if (!rd)
        return nullptr;
    if (init_rootdomain(rd) != 0) {
        kfree(rd);
        return nullptr;
    }
    return rd;
}

// ---- the per-domain sysctl tree

struct ctl_table_header *sd_sysctl_header;
struct ctl_table *sd_ctl_top; // "kernel", then "sched_domain", then the CPUs

const int min_load_idx = 0;
const int max_load_idx = 4;

struct ctl_table *sd_alloc_ctl_entry(int n)
{
    auto *t = (struct ctl_table *)kzalloc(sizeof(struct ctl_table) * (size_t)n, GFP_KERNEL_CTX);
    if (!t)
        return nullptr;
    for (int i = 0; i < n; i++)
        new (&t[i]) ctl_table{};
    return t;
}

void sd_free_ctl_entry(struct ctl_table **tablep)
{
    struct ctl_table *t = *tablep;
    if (!t)
        return;
    for (struct ctl_table *e = t; e->mode; e++) {
        if (e->child)
            sd_free_ctl_entry(&e->child);
        // Directory names were allocated; file names are literals.
        if (!e->proc_handler)
            kfree(e->procname);
    }
    kfree(t);
    *tablep = nullptr;
}

void set_table_entry(struct ctl_table *entry, const char *procname, void *data, int maxlen, umode_t mode,
                     proc_handler *handler, bool load_idx)
{
    entry->procname = procname;
    entry->data = data;
    entry->maxlen = maxlen;
    entry->mode = mode;
    entry->proc_handler = handler;
    if (load_idx) {
        entry->extra1 = (void *)&min_load_idx;
        entry->extra2 = (void *)&max_load_idx;
    }
}

struct ctl_table *sd_alloc_ctl_domain_table(struct sched_domain *sd)
{
    struct ctl_table *table = sd_alloc_ctl_entry(14);
    if (!table)
        return nullptr;
    set_table_entry(&table[0], "min_interval", &sd->min_interval, sizeof(long), 0644, proc_doulongvec_minmax, false);
    set_table_entry(&table[1], "max_interval", &sd->max_interval, sizeof(long), 0644, proc_doulongvec_minmax, false);
    set_table_entry(&table[2], "busy_idx", &sd->busy_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
    set_table_entry(&table[3], "idle_idx", &sd->idle_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
    set_table_entry(&table[4], "newidle_idx", &sd->newidle_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
    set_table_entry(&table[5], "wake_idx", &sd->wake_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
    set_table_entry(&table[6], "forkexec_idx", &sd->forkexec_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
    set_table_entry(&table[7], "busy_factor", &sd->busy_factor, sizeof(int), 0644, proc_dointvec_minmax, false);
    set_table_entry(&table[8], "imbalance_pct", &sd->imbalance_pct, sizeof(int), 0644, proc_dointvec_minmax, false);
    set_table_entry(&table[9], "cache_nice_tries", &sd->cache_nice_tries, sizeof(int), 0644, proc_dointvec_minmax,
                    false);
    set_table_entry(&table[10], "flags", &sd->flags, sizeof(int), 0644, proc_dointvec_minmax, false);
    // Little-endian: the first word is the low one.
    set_table_entry(&table[11], "max_newidle_lb_cost", &sd->max_newidle_lb_cost, sizeof(long), 0644,
                    proc_doulongvec_minmax, false);
    set_table_entry(&table[12], "name", (void *)sd->name, 128, 0444, proc_dostring, false);
    // table[13] ends the table.
    return table;
}

char *sd_dir_name(const char *fmt, int n)
{
    char *name = (char *)kzalloc(16, GFP_KERNEL_CTX);
    if (name)
        snprintf(name, 16, fmt, n);
    return name;
}

struct ctl_table *sd_alloc_ctl_cpu_table(int cpu)
{
    int domain_num = 0;
    struct sched_domain *sd;
    for_each_domain(cpu, sd) domain_num++;
    struct ctl_table *table = sd_alloc_ctl_entry(domain_num + 1);
    if (!table)
        return nullptr;
    int i = 0;
    struct ctl_table *entry = table;
    for_each_domain(cpu, sd) {
        entry->procname = sd_dir_name("domain%d", i);
        entry->mode = 0555;
        entry->child = sd_alloc_ctl_domain_table(sd);
        entry++;
        i++;
    }
    return table;
}

void register_sched_domain_sysctl()
{
    int cpu_num = (int)num_possible_cpus();
    struct ctl_table *top = sd_alloc_ctl_entry(2);
    if (!top)
        return;
    struct ctl_table *root = sd_alloc_ctl_entry(2);
    struct ctl_table *cpus = sd_alloc_ctl_entry(cpu_num + 1);
    if (!root || !cpus) {
        kfree(top);
        kfree(root);
        kfree(cpus);
        return;
    }
    top[0].procname = kstrdup("kernel", GFP_KERNEL_CTX);
    top[0].mode = 0555;
    top[0].child = root;
    root[0].procname = kstrdup("sched_domain", GFP_KERNEL_CTX);
    root[0].mode = 0555;
    root[0].child = cpus;

    struct ctl_table *entry = cpus;
    int i;
    for_each_possible_cpu(i) {
        entry->procname = sd_dir_name("cpu%d", i);
        entry->mode = 0555;
        entry->child = sd_alloc_ctl_cpu_table(i);
        entry++;
    }
    WARN_ON(sd_sysctl_header);
    sd_ctl_top = top;
    sd_sysctl_header = register_sysctl_table(top);
}

void unregister_sched_domain_sysctl()
{
    if (sd_sysctl_header)
        unregister_sysctl_table(sd_sysctl_header);
    sd_sysctl_header = nullptr;
    sd_free_ctl_entry(&sd_ctl_top);
}

// ---- partitions

// Admitted deadline bandwidth belongs to the tasks, not to a root domain:
// when a rebuild replaces a root domain, what it carried moves on with its
// CPUs, or a later task death would subtract from a total that never held
// it.  The sums are modular, so a death or admission that lands in either
// record while the CPUs are between domains still leaves the right total
// once the carried amount has arrived.
void move_dl_bw(struct root_domain *from, struct root_domain *to, u64 amount)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&from->dl_bw.lock, flags);
    from->dl_bw.total_bw -= amount;
    raw_spin_unlock_irqrestore(&from->dl_bw.lock, flags);
    raw_spin_lock_irqsave(&to->dl_bw.lock, flags);
    to->dl_bw.total_bw += amount;
    raw_spin_unlock_irqrestore(&to->dl_bw.lock, flags);
}

// Detaches the CPUs to def_root_domain and answers the deadline bandwidth
// their old root domain handed over to it.
u64 detach_destroy_domains(const struct cpumask *cpu_map)
{
    unsigned int i;
    u64 carried = 0;
    unsigned int first = cpumask_first(cpu_map);
    // The domains' writers are serialised by sched_domains_mutex, so the
    // first CPU's root domain is the one being torn down; the extra
    // reference keeps it readable until its total has been taken over.
    struct root_domain *old = first < nr_cpu_ids ? cpu_rq((int)first)->rd : nullptr;
    if (old == &def_root_domain)
        old = nullptr;
    if (old)
        atomic_inc(&old->refcount);
    rcu_read_lock();
    for_each_cpu(i, cpu_map) cpu_attach_domain(nullptr, &def_root_domain, (int)i);
    rcu_read_unlock();
    if (old) {
        unsigned long flags;
        raw_spin_lock_irqsave(&old->dl_bw.lock, flags);
        carried = old->dl_bw.total_bw;
        raw_spin_unlock_irqrestore(&old->dl_bw.lock, flags);
        move_dl_bw(old, &def_root_domain, carried);
        if (atomic_dec_and_test(&old->refcount))
            call_rcu_sched(&old->rcu, free_rootdomain);
    }
    return carried;
}

bool dattrs_equal(struct sched_domain_attr *cur, int idx_cur, struct sched_domain_attr *nw, int idx_new)
{
    if (!nw && !cur)
        return true;
    int a = cur ? cur[idx_cur].relax_domain_level : -1;
    int b = nw ? nw[idx_new].relax_domain_level : -1;
    return a == b;
}

// CPUs taken down by suspend and not back yet.
int num_cpus_frozen;

int cpuset_cpu_active(struct notifier_block *, unsigned long action, void *)
{
    switch (action) {
    case CPU_ONLINE_FROZEN:
    case CPU_DOWN_FAILED_FROZEN:
        num_cpus_frozen--;
        if (likely(num_cpus_frozen)) {
            partition_sched_domains(1, nullptr, nullptr);
            return NOTIFY_OK;
        }
        cpuset_update_active_cpus(true);
        return NOTIFY_OK;
    case CPU_ONLINE:
    case CPU_DOWN_FAILED:
        cpuset_update_active_cpus(true);
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

int cpuset_cpu_inactive(struct notifier_block *, unsigned long action, void *)
{
    switch (action) {
    case CPU_DOWN_PREPARE:
        cpuset_update_active_cpus(false);
        return NOTIFY_OK;
    case CPU_DOWN_PREPARE_FROZEN:
        num_cpus_frozen++;
        partition_sched_domains(1, nullptr, nullptr);
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

int sched_domains_numa_masks_update(struct notifier_block *, unsigned long, void *) { return NOTIFY_DONE; }

struct notifier_block numa_nb = {.notifier_call = sched_domains_numa_masks_update, .next = nullptr, .priority = 2147483647};
struct notifier_block cpuset_active_nb = {.notifier_call = cpuset_cpu_active, .next = nullptr, .priority = 2147483646};
struct notifier_block cpuset_inactive_nb = {.notifier_call = cpuset_cpu_inactive, .next = nullptr, .priority = -2147483647 - 1};

int init_sched_domains(const struct cpumask *cpu_map)
{
    arch_update_cpu_topology();
    ndoms_cur = 1;
    doms_cur = alloc_sched_domains(1);
    if (!doms_cur)
        doms_cur = &fallback_doms;
    cpumask_andnot(doms_cur, cpu_map, &cpu_isolated_map);
    int err = build_sched_domains(doms_cur, nullptr);
    register_sched_domain_sysctl();
    return err;
}

} // namespace

extern "C" {

int arch_update_cpu_topology(void) { return 0; }

unsigned int group_balance_cpu(struct sched_group *sg)
{
    return cpumask_first_and(sched_group_cpus(sg), sched_group_mask(sg));
}

int init_rootdomain(struct root_domain *rd)
{
    memset(rd, 0, sizeof(*rd));
    init_dl_bw(&rd->dl_bw);
    if (cpudl_init(&rd->cpudl) != 0)
        return -ENOMEM;
    if (cpupri_init(&rd->cpupri) != 0) {
        cpudl_cleanup(&rd->cpudl);
        return -ENOMEM;
    }
    return 0;
}

// Under the run-queue lock.
void set_rq_online(struct rq *rq)
{
    if (rq->online)
        return;
    cpumask_set_cpu(rq->cpu, &rq->rd->online);
    rq->online = 1;
    const struct sched_class *class_;
    for_each_class(class_) {
        if (class_->rq_online)
            class_->rq_online(rq);
    }
}

void set_rq_offline(struct rq *rq)
{
    if (!rq->online)
        return;
    const struct sched_class *class_;
    for_each_class(class_) {
        if (class_->rq_offline)
            class_->rq_offline(rq);
    }
    cpumask_clear_cpu(rq->cpu, &rq->rd->online);
    rq->online = 0;
}

void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
    struct root_domain *old_rd = nullptr;
    unsigned long flags;

    raw_spin_lock_irqsave(&rq->lock, flags);
    if (rq->rd) {
        old_rd = rq->rd;
        if (cpumask_test_cpu(rq->cpu, &old_rd->online))
            set_rq_offline(rq);
        cpumask_clear_cpu(rq->cpu, &old_rd->span);
        // Another run queue may still hold it.
        if (!atomic_dec_and_test(&old_rd->refcount))
            old_rd = nullptr;
    }
    atomic_inc(&rd->refcount);
    rq->rd = rd;
    cpumask_set_cpu(rq->cpu, &rd->span);
    if (cpu_active(rq->cpu))
        set_rq_online(rq);
    raw_spin_unlock_irqrestore(&rq->lock, flags);

    // def_root_domain keeps the reference sched_init gave it, so only
    // root domains built with scheduling domains get here.
    if (old_rd)
        call_rcu_sched(&old_rd->rcu, free_rootdomain);
}

void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    struct sched_domain *tmp;

    for (tmp = sd; tmp;) {
        struct sched_domain *parent = tmp->parent;
        if (!parent)
            break;
        if (sd_parent_degenerate(tmp, parent)) {
            tmp->parent = parent->parent;
            if (parent->parent)
                parent->parent->child = tmp;
            // The merged level's spreading preference stays with the child.
            if (parent->flags & SD_PREFER_SIBLING)
                tmp->flags |= SD_PREFER_SIBLING;
            destroy_sched_domain(parent);
        } else {
            tmp = tmp->parent;
        }
    }
    if (sd && sd_degenerate(sd)) {
        tmp = sd;
        sd = sd->parent;
        destroy_sched_domain(tmp);
        if (sd)
            sd->child = nullptr;
    }

    sched_domain_debug(sd, cpu);

    rq_attach_root(rq, rd);
    tmp = rq->sd;
    rcu_assign_pointer(rq->sd, sd);
    destroy_sched_domains(tmp);
    update_top_cache_domain(cpu);
}

int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr)
{
    struct sched_domain *d[NR_CPUS] = {};
    struct root_domain *rd = nullptr;
    int ret = -ENOMEM;
    unsigned int i;

    if (alloc_sd_records(cpu_map) != 0)
        goto error;
    rd = alloc_rootdomain();
    if (!rd)
        goto error;

    for_each_cpu(i, cpu_map) {
        struct sched_domain_topology_level *tl;
        struct sched_domain *sd = nullptr;
        for_each_sd_topology(tl) {
            sd = build_sched_domain(tl, cpu_map, attr, sd, (int)i);
            if (tl == sched_domain_topology)
                d[i] = sd;
            if ((tl->flags & SDTL_OVERLAP) || sched_feat(FORCE_SD_OVERLAP))
                sd->flags |= SD_OVERLAP;
            if (cpumask_equal(cpu_map, sched_domain_span(sd)))
                break;
        }
    }

    for_each_cpu(i, cpu_map) {
        for (struct sched_domain *sd = d[i]; sd; sd = sd->parent) {
            sd->span_weight = cpumask_weight(sched_domain_span(sd));
            if (sd->flags & SD_OVERLAP) {
                if (build_overlap_sched_groups(sd, (int)i))
                    goto error;
            } else {
                if (build_sched_groups(sd, (int)i))
                    goto error;
            }
        }
    }

    for (int c = NR_CPUS - 1; c >= 0; c--) {
        if (!cpumask_test_cpu((unsigned)c, cpu_map))
            continue;
        for (struct sched_domain *sd = d[c]; sd; sd = sd->parent) {
            claim_allocations(c, sd);
            init_sched_groups_capacity(c, sd);
        }
    }

    rcu_read_lock();
    for_each_cpu(i, cpu_map) cpu_attach_domain(d[i], rd, (int)i);
    rcu_read_unlock();

    ret = 0;
    rd = nullptr; // the run queues hold it now
error:
    if (rd) {
        cpupri_cleanup(&rd->cpupri);
        cpudl_cleanup(&rd->cpudl);
        kfree(rd);
    }
    free_sd_allocs(cpu_map);
    return ret;
}

struct cpumask *alloc_sched_domains(unsigned int ndoms)
{
    return (struct cpumask *)kzalloc(sizeof(struct cpumask) * ndoms, GFP_KERNEL_CTX);
}

void free_sched_domains(struct cpumask *doms, unsigned int) { kfree(doms); }

void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new)
{
    int i, j, n;
    u64 carried = 0;
    mutex_lock(&sched_domains_mutex);
    unregister_sched_domain_sysctl();

    n = doms_new ? ndoms_new : 0;
    for (i = 0; i < ndoms_cur; i++) {
        for (j = 0; j < n; j++) {
            if (cpumask_equal(&doms_cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j))
                goto match1;
        }
        carried += detach_destroy_domains(&doms_cur[i]);
    match1:;
    }

    n = ndoms_cur;
    if (!doms_new) {
        n = 0;
        doms_new = &fallback_doms;
        cpumask_andnot(&doms_new[0], cpu_active_mask, &cpu_isolated_map);
        WARN_ON_ONCE(dattr_new);
    }
    for (i = 0; i < ndoms_new; i++) {
        for (j = 0; j < n; j++) {
            if (cpumask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j))
                goto match2;
        }
        build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr);
        // Without a cpuset hierarchy there is one domain at most; what the
        // torn-down domains carried goes to it.  A failed build leaves the
        // CPUs, and so the bandwidth, on def_root_domain.
        if (carried) {
            unsigned int first = cpumask_first(&doms_new[i]);
            if (first < nr_cpu_ids) {
                // Still under sched_domains_mutex: nothing replaces it now.
                struct root_domain *rd = cpu_rq((int)first)->rd;
                if (rd != &def_root_domain) {
                    move_dl_bw(&def_root_domain, rd, carried);
                    carried = 0;
                }
            }
        }
    match2:;
    }

    if (doms_cur != &fallback_doms)
        free_sched_domains(doms_cur, (unsigned)ndoms_cur);
    kfree(dattr_cur);
    doms_cur = doms_new;
    dattr_cur = dattr_new;
    ndoms_cur = ndoms_new;
    register_sched_domain_sysctl();
    mutex_unlock(&sched_domains_mutex);
}

void sched_init_smp(void)
{
    struct cpumask non_isolated_cpus;

    mutex_lock(&sched_domains_mutex);
    init_sched_domains(cpu_active_mask);
    cpumask_andnot(&non_isolated_cpus, cpu_possible_mask, &cpu_isolated_map);
    if (cpumask_empty(&non_isolated_cpus))
        cpumask_set_cpu((unsigned)raw_smp_processor_id(), &non_isolated_cpus);
    mutex_unlock(&sched_domains_mutex);

    register_cpu_notifier(&numa_nb);
    register_cpu_notifier(&cpuset_active_nb);
    register_cpu_notifier(&cpuset_inactive_nb);

    if (set_cpus_allowed_ptr(current, &non_isolated_cpus) < 0)
        BUG();
    sched_init_granularity();
    init_sched_rt_class();
    init_sched_dl_class();
}

} // extern "C"
