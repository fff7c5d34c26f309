// The scheduler's own records: per-CPU run queues with their class
// sub-queues, the class operation table, root domains and task groups.
#pragma once

#include <tovix/atomic64.h>
#ifndef TOVIX_HOST // its clock names clash with the C library's
#include <tovix/cgroup.h>
#include <tovix/hrtimer.h>
#include <tovix/jump_label.h>
#endif
#include <tovix/sched.h>
#include <uapi/tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/rcupdate.h>
#ifndef TOVIX_HOST
#include <tovix/stop_machine.h>
#endif

struct rq;
struct sched_domain;
struct mm_struct;

extern "C" {

// The class operations, in table order.  An absent slot is NULL.
struct sched_class {
    const struct sched_class *next;

    void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
    void (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
    void (*yield_task)(struct rq *rq);
    bool (*yield_to_task)(struct rq *rq, struct task_struct *p, bool preempt);

    void (*check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);
    // A task, NULL (nothing here) or RETRY_TASK.
    struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev);
    void (*put_prev_task)(struct rq *rq, struct task_struct *p);

    int (*select_task_rq)(struct task_struct *p, int task_cpu, int sd_flag, int flags);
    void (*migrate_task_rq)(struct task_struct *p, int next_cpu);
    void (*post_schedule)(struct rq *rq);
    void (*task_waking)(struct task_struct *task);
    void (*task_woken)(struct rq *rq, struct task_struct *task);
    void (*set_cpus_allowed)(struct task_struct *p, const struct cpumask *newmask);

    void (*rq_online)(struct rq *rq);
    void (*rq_offline)(struct rq *rq);
    void (*set_curr_task)(struct rq *rq);
    void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
    void (*task_fork)(struct task_struct *p);
    void (*task_dead)(struct task_struct *p);

    void (*switched_from)(struct rq *this_rq, struct task_struct *task);
    void (*switched_to)(struct rq *this_rq, struct task_struct *task);
    void (*prio_changed)(struct rq *this_rq, struct task_struct *task, int oldprio);
    unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);
    void (*task_move_group)(struct task_struct *p, int on_rq);
};

// A higher class became runnable while a class dropped the lock.
#define RETRY_TASK ((struct task_struct *)-1UL)

// Enqueue and dequeue flags.
#define ENQUEUE_WAKEUP 1
#define ENQUEUE_HEAD 2
#define ENQUEUE_WAKING 4
#define ENQUEUE_REPLENISH 8
#define DEQUEUE_SLEEP 1

extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;
extern const struct sched_class fake_sched_class;

#define sched_class_highest (&stop_sched_class)
#define for_each_class(class) for (class = sched_class_highest; class; class = class->next)

struct cfs_rq {
    struct load_weight load;
    unsigned int nr_running, h_nr_running;

    u64 exec_clock;
    u64 min_vruntime;
    u64 min_vruntime_copy;

    struct rb_root tasks_timeline;
    struct rb_node *rb_leftmost;

    struct sched_entity *curr, *next, *last, *skip;

    unsigned int nr_spread_over;

    // Load tracking.
    unsigned long runnable_load_avg, blocked_load_avg;
    atomic64_t decay_counter;
    u64 last_decay;
    atomic_long_t removed_load;
    u32 tg_runnable_contrib;
    long tg_load_contrib;
    unsigned long h_load;
    u64 last_h_load_update;
    struct sched_entity *h_load_next;

    struct rq *rq;
    int on_list;
    struct list_head leaf_cfs_rq_list;
    struct task_group *tg;
};

// 100 priority lists; bit 100 stays set as the search's end mark.
struct rt_prio_array {
    unsigned long bitmap[4];
    struct list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
    struct rt_prio_array active;
    unsigned int rt_nr_running;
    struct {
        int curr; // most urgent queued priority; MAX_RT_PRIO when none
        int next; // most urgent pushable priority
    } highest_prio;
    unsigned long rt_nr_migratory;
    unsigned long rt_nr_total;
    int overloaded;
    struct plist_head pushable_tasks;
    int rt_queued;
    int rt_throttled;
    u64 rt_time;
    u64 rt_runtime; // per period; all ones: unlimited
    raw_spinlock_t rt_runtime_lock;
};

struct dl_rq {
    struct rb_root rb_root;
    struct rb_node *rb_leftmost;
    unsigned long dl_nr_running;
    struct {
        u64 curr;
        u64 next;
    } earliest_dl;
    unsigned long dl_nr_migratory;
    int overloaded;
    struct rb_root pushable_dl_tasks_root;
    struct rb_node *pushable_dl_tasks_leftmost;
};

// The real-time throttling period: its timer hands each queue its runtime
// back once a period (at jiffy granularity while timers are low-resolution).
struct rt_bandwidth {
    raw_spinlock_t rt_runtime_lock;
    s64 rt_period; // ns
    u64 rt_runtime;
#ifndef TOVIX_HOST
    struct hrtimer rt_period_timer;
#endif
};

struct dl_bandwidth {
    raw_spinlock_t dl_runtime_lock;
    u64 dl_runtime;
    u64 dl_period;
};

struct dl_bw {
    raw_spinlock_t lock;
    u64 bw, total_bw;
};

// The priority maps for pushing and pulling real-time and deadline tasks
// between CPUs.  cpupri: the CPUs by the level of their most urgent
// real-time work (0 idle, 1 normal, 2..101 real-time priorities 99..0).
#define CPUPRI_NR_PRIORITIES (MAX_RT_PRIO + 2)
#define CPUPRI_INVALID -1
#define CPUPRI_IDLE 0
#define CPUPRI_NORMAL 1

struct cpupri_vec {
    atomic_t count;
    struct cpumask mask;
};

struct cpupri {
    struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
    int cpu_to_pri[NR_CPUS];
};

// cpudl: a max-heap of the CPUs running deadline tasks by their earliest
// deadline (slot 0: the latest), and the CPUs free of deadline work.  Item
// i's dl and cpu are heap slot i; item c's idx is CPU c's slot (-1: none).
struct cpudl_item {
    u64 dl;
    int cpu;
    int idx;
};

struct cpudl {
    raw_spinlock_t lock;
    int size;
    struct cpumask free_cpus;
    struct cpudl_item elements[NR_CPUS];
};

struct root_domain {
    atomic_t refcount;
    atomic_t rto_count;
    struct rcu_head rcu;
    struct cpumask span;
    struct cpumask online;
    struct cpumask dlo_mask;
    atomic_t dlo_count;
    struct dl_bw dl_bw;
    struct cpudl cpudl;
    struct cpumask rto_mask;
    struct cpupri cpupri;
};

struct autogroup;

struct task_group {
#ifndef TOVIX_HOST // the host tests of the classes know no control groups
    struct cgroup_subsys_state css; // first: the "cpu" controller's state is the group
#endif
    struct sched_entity **se;
    struct cfs_rq **cfs_rq;
    unsigned long shares;
    atomic_long_t load_avg;
    atomic_t runnable_avg;
    struct list_head list;
    struct task_group *parent;
    struct list_head siblings;
    struct list_head children;
    struct autogroup *autogroup; // the autogroup this group implements
    struct rcu_head rcu;
};

struct rq {
    raw_spinlock_t lock;
    unsigned int nr_running;
    unsigned long cpu_load[5];
    unsigned long last_load_update_tick;
    u64 nohz_stamp;
    unsigned long nohz_flags;
    int skip_clock_update;
    struct load_weight load;
    unsigned long nr_load_updates;
    u64 nr_switches;

    struct cfs_rq cfs;
    struct rt_rq rt;
    struct dl_rq dl;

    struct list_head leaf_cfs_rq_list;
    struct sched_avg avg;

    unsigned long nr_uninterruptible;

    struct task_struct *curr, *idle, *stop;
    unsigned long next_balance;
    struct mm_struct *prev_mm;

    u64 clock;
    u64 clock_task;

    atomic_t nr_iowait;

    struct root_domain *rd;
    struct sched_domain *sd;

    unsigned long cpu_capacity;
    unsigned char idle_balance;
    int post_schedule;
    int active_balance;
    int push_cpu;
#ifndef TOVIX_HOST
    struct cpu_stop_work active_balance_work;
#endif
    int cpu;
    int online;

    struct list_head cfs_tasks;

    u64 rt_avg;
    u64 age_stamp;
    u64 idle_stamp;
    u64 avg_idle;
    u64 max_idle_balance_cost;

    unsigned long calc_load_update;
    long calc_load_active;

    // The high-resolution slice tick waits for high-resolution timers.

    struct llist_head wake_list;
};

DECLARE_PER_CPU(struct rq, runqueues);

#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() this_cpu_ptr(&runqueues)
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)

extern struct root_domain def_root_domain;
extern struct task_group root_task_group;
extern struct list_head task_groups;
extern struct rt_bandwidth def_rt_bandwidth;
extern struct dl_bandwidth def_dl_bandwidth;

// Tunables.
extern unsigned int sysctl_sched_features;
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int normalized_sysctl_sched_latency;
extern unsigned int normalized_sysctl_sched_min_granularity;
extern unsigned int normalized_sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sched_nr_latency;
extern unsigned int sysctl_sched_shares_window;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_migration_cost;
extern unsigned int sysctl_sched_nr_migrate;
extern unsigned int sysctl_sched_time_avg; // ms
extern int sysctl_sched_rt_period;   // µs
extern int sysctl_sched_rt_runtime;  // µs; negative: unlimited
extern int sched_rr_timeslice;       // ticks
// Sets the real-time runtime per period as "sched_rt_runtime_us" would
// (µs, -1 for unlimited): 0, or the error that write would give.
extern "C" int sched_rt_set_runtime(int runtime_us);

// How the latency tunables grow with the number of online CPUs (at most 8).
enum sched_tunable_scaling {
    SCHED_TUNABLESCALING_NONE,   // factor 1
    SCHED_TUNABLESCALING_LOG,    // 1 + log2(cpus)
    SCHED_TUNABLESCALING_LINEAR, // cpus
    SCHED_TUNABLESCALING_END,
};

enum {
    __SCHED_FEAT_GENTLE_FAIR_SLEEPERS,
    __SCHED_FEAT_START_DEBIT,
    __SCHED_FEAT_NEXT_BUDDY,
    __SCHED_FEAT_LAST_BUDDY,
    __SCHED_FEAT_CACHE_HOT_BUDDY,
    __SCHED_FEAT_WAKEUP_PREEMPTION,
    __SCHED_FEAT_ARCH_CAPACITY,
    __SCHED_FEAT_HRTICK,
    __SCHED_FEAT_DOUBLE_TICK,
    __SCHED_FEAT_LB_BIAS,
    __SCHED_FEAT_NONTASK_CAPACITY,
    __SCHED_FEAT_TTWU_QUEUE,
    __SCHED_FEAT_FORCE_SD_OVERLAP,
    __SCHED_FEAT_RT_RUNTIME_SHARE,
    __SCHED_FEAT_LB_MIN,
    __SCHED_FEAT_NR,
};
#define SCHED_FEAT_DEFAULTS 0x2e7bu
#ifdef TOVIX_HOST
#define sched_feat(x) ((sysctl_sched_features & (1u << __SCHED_FEAT_##x)) != 0)
#else
// Each feature test is a static-key site whose straight line is the
// feature's default: switching a feature rewrites its tests.
extern "C" struct static_key sched_feat_keys[__SCHED_FEAT_NR];
extern "C++" {
template <int F>
static __always_inline bool sched_feat_branch()
{
    if constexpr ((SCHED_FEAT_DEFAULTS >> F) & 1)
        return static_key_true(&sched_feat_keys[F]);
    else
        return static_key_false(&sched_feat_keys[F]);
}
}
#define sched_feat(x) sched_feat_branch<__SCHED_FEAT_##x>()
#endif
extern "C" const char *const sched_feat_names[__SCHED_FEAT_NR];
// Switches one feature by name, "NO_" first to turn it off (what a write
// to the sched_features debug file does): 0, or -EINVAL for an unknown
// name.
extern "C" int sched_feat_set(const char *cmp);

extern const int prio_to_weight[40];
extern const u32 prio_to_wmult[40];
#define WEIGHT_IDLEPRIO 3
#define WMULT_IDLEPRIO 1431655765
#define NICE_0_LOAD 1024
#define NICE_0_SHIFT 10
// A group's weight bounds.
#define MIN_SHARES 2UL
#define MAX_SHARES (1UL << 18)

static inline int task_has_rt_policy(const struct task_struct *p) { return p->policy == SCHED_FIFO || p->policy == SCHED_RR; }
static inline int task_has_dl_policy(const struct task_struct *p) { return p->policy == SCHED_DEADLINE; }
static inline int rt_prio(int prio) { return prio < MAX_RT_PRIO; }
static inline int dl_prio(int prio) { return prio < MAX_DL_PRIO; }

static inline int rt_task(const struct task_struct *p) { return rt_prio(p->prio); }
static inline int dl_task(const struct task_struct *p) { return dl_prio(p->prio); }

static inline int task_current(struct rq *rq, struct task_struct *p) { return rq->curr == p; }
static inline int task_running(struct rq *, struct task_struct *p) { return p->on_cpu; }
static inline int task_on_rq_queued(struct task_struct *p) { return p->on_rq == 1; }

// ---- core (run queues, switching, wake-ups)
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags);
void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags);
void update_rq_clock(struct rq *rq);
void enqueue_task(struct rq *rq, struct task_struct *p, int flags);
void dequeue_task(struct rq *rq, struct task_struct *p, int flags);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags);
void set_load_weight(struct task_struct *p);
void add_nr_running(struct rq *rq, unsigned count);
void sub_nr_running(struct rq *rq, unsigned count);
void finish_task_switch(struct rq *rq, struct task_struct *prev);
void post_schedule(struct rq *rq);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
int select_fallback_rq(int cpu, struct task_struct *p);
int cpus_share_cache(int this_cpu, int that_cpu);
void sched_ttwu_pending(void);
int task_prio(const struct task_struct *p);
void sched_avg_update(struct rq *rq);
// Run time including the current slice of a running task.
u64 task_sched_runtime(struct task_struct *p);

// ---- load averages and history
void calc_load_init(void);
void update_cpu_load_active(struct rq *this_rq);

// ---- fair class
void init_cfs_rq(struct cfs_rq *cfs_rq);
// delta * weight / lw->weight in 32-bit fixed point, without a division.
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw);
// The latency period for nr_running entities, and one entity's share of it
// (real and virtual time).
u64 __sched_period(unsigned long nr_running);
u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se);
u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se);
void sched_init_granularity(void);
// What the latency tunables are multiplied by for the CPUs online.
unsigned int sched_tunable_factor(void);
void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se, int cpu,
                       struct sched_entity *parent);
void init_sched_fair_class(void);
void update_max_interval(void);
void trigger_load_balance(struct rq *rq);
void idle_enter_fair(struct rq *this_rq);
void idle_exit_fair(struct rq *this_rq);
int idle_balance(struct rq *this_rq);
void init_task_runnable_average(struct task_struct *p);
void update_blocked_averages(int cpu);
unsigned long weighted_cpuload(int cpu);
unsigned long source_load(int cpu, int type);
unsigned long target_load(int cpu, int type);
unsigned long capacity_of(int cpu);
// A group's per-CPU fair state: 1 made, 0 out of memory (free what exists).
int alloc_fair_sched_group(struct task_group *tg, struct task_group *parent);
void free_fair_sched_group(struct task_group *tg);
void unregister_fair_sched_group(struct task_group *tg, int cpu);
// The group entity's weight from its group's shares (run-queue lock held).
void sched_update_cfs_shares(struct cfs_rq *cfs_rq);
// Task groups: made, made visible, taken out of use, freed after a grace
// period; a task follows its group (autogroup) with sched_move_task.
struct task_group *sched_create_group(struct task_group *parent);
void sched_online_group(struct task_group *tg, struct task_group *parent);
void sched_offline_group(struct task_group *tg);
void sched_destroy_group(struct task_group *tg);
void sched_move_task(struct task_struct *tsk);
#ifndef TOVIX_HOST
// A file of the "cpu" or "cpuacct" controller, by its handlers.
constexpr struct cftype sched_cftype(const char *name, u64 (*read_u64)(struct cgroup_subsys_state *, struct cftype *),
                                     int (*write_u64)(struct cgroup_subsys_state *, struct cftype *, u64),
                                     int (*seq_show)(struct seq_file *, void *) = nullptr)
{
    struct cftype c = {};
    for (size_t i = 0; name[i] && i < MAX_CFTYPE_NAME - 1; i++)
        c.name[i] = name[i];
    c.read_u64 = read_u64;
    c.write_u64 = write_u64;
    c.seq_show = seq_show;
    return c;
}
// The group of a "cpu" controller state; the root group for none.
static inline struct task_group *css_tg(struct cgroup_subsys_state *css)
{
    return css ? container_of(css, struct task_group, css) : nullptr;
}
#endif
// Debug text of one fair or real-time queue, to m or (NULL) the log.
struct seq_file;
void print_cfs_rq(struct seq_file *m, int cpu, struct cfs_rq *cfs_rq);
void print_rt_rq(struct seq_file *m, int cpu, struct rt_rq *rt_rq);
// The group a task runs in: its autogroup's when autogroups are on and the
// task wants one, else tg.
struct task_group *autogroup_task_group(struct task_struct *p, struct task_group *tg);
void autogroup_free(struct task_group *tg);
// 0, or -EINVAL for the root group; the value is clamped to 2..262144.
int sched_group_set_shares(struct task_group *tg, unsigned long shares);

// ---- real-time and deadline classes
void init_rt_rq(struct rt_rq *rt_rq, struct rq *rq);
void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime);
void init_dl_rq(struct dl_rq *dl_rq, struct rq *rq);
void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime);
void init_dl_bw(struct dl_bw *dl_b);
void init_sched_rt_class(void);
void init_sched_dl_class(void);
// Runtimes are kept at least 1 << DL_SCALE ns.
#define DL_SCALE 10
// The deadline parameters of a policy change, and its admission test:
// true when the root domain cannot take the new bandwidth.
void setparam_dl(struct task_struct *p, const struct sched_attr *attr);
bool dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr);
u64 to_ratio(u64 period, u64 runtime);
// A new instance for a throttled deadline entity: deadline and runtime
// advance by whole periods until runtime is positive again.
void dl_replenish(struct sched_dl_entity *dl_se, const struct sched_dl_entity *pi_se, u64 clock);
void init_dl_task_timer(struct task_struct *p);
// Whether the deadline class may still charge real-time runtime.
bool sched_rt_bandwidth_account(struct rt_rq *rt_rq);
#ifndef TOVIX_HOST
// Forwards a stopped period timer past now and starts it.
void start_bandwidth_timer(struct hrtimer *period_timer, ktime_t period);
#endif
// Whether p's mask lets it run on more than one CPU: what the migration
// counts, the overload masks and the pushable lists go by.
static inline bool task_may_migrate(const struct task_struct *p) { return p->nr_cpus_allowed > 1; }
// The push/pull priority maps.  pri is a task priority (0..140, -1: the
// CPU leaves the map); find answers whether a CPU runs less urgent work
// than p and fills lowest_mask with the least urgent such CPUs.
int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
void cpupri_set(struct cpupri *cp, int cpu, int pri);
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
int cpudl_init(struct cpudl *cp);
void cpudl_cleanup(struct cpudl *cp);
void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid);
// A CPU where p's deadline would run first, or -1.
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);

// ---- domains and groups
// 0, or -ENOMEM when a priority map cannot be set up.
int init_rootdomain(struct root_domain *rd);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);

// Domain flags.
#define SD_LOAD_BALANCE 0x0001
#define SD_BALANCE_NEWIDLE 0x0002
#define SD_WAKE_AFFINE 0x0020
#define SD_SHARE_CPUCAPACITY 0x0080
#define SD_SHARE_POWERDOMAIN 0x0100
#define SD_SHARE_PKG_RESOURCES 0x0200
#define SD_SERIALIZE 0x0400
#define SD_ASYM_PACKING 0x0800
#define SD_PREFER_SIBLING 0x1000
#define SD_OVERLAP 0x2000
#define SD_NUMA 0x4000

#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1UL << SCHED_CAPACITY_SHIFT)

struct sched_group_capacity {
    atomic_t ref;
    unsigned int capacity, capacity_orig;
    unsigned long next_update;
    int imbalance; // balancing failed because of affinity
    atomic_t nr_busy_cpus;
    struct cpumask cpumask; // the CPUs that may balance for the group
};

struct sched_group {
    struct sched_group *next; // circular
    atomic_t ref;
    unsigned int group_weight;
    struct sched_group_capacity *sgc;
    struct cpumask cpumask;
};

struct sched_domain {
    struct sched_domain *parent, *child;
    struct sched_group *groups;
    unsigned long min_interval, max_interval; // ms
    unsigned int busy_factor;
    unsigned int imbalance_pct;
    unsigned int cache_nice_tries;
    unsigned int busy_idx, idle_idx, newidle_idx, wake_idx, forkexec_idx;
    unsigned int smt_gain;
    int nohz_idle;
    int flags;
    int level;
    unsigned long last_balance; // jiffies
    unsigned int balance_interval; // ms
    unsigned int nr_balance_failed;
    u64 max_newidle_lb_cost;
    unsigned long next_decay_max_lb_cost;
    const char *name;
    union {
        void *private_; // build-time data
        struct rcu_head rcu;
    };
    unsigned int span_weight;
    struct cpumask span;
};

static inline struct cpumask *sched_domain_span(struct sched_domain *sd) { return &sd->span; }
static inline struct cpumask *sched_group_cpus(struct sched_group *sg) { return &sg->cpumask; }
static inline struct cpumask *sched_group_mask(struct sched_group *sg) { return &sg->sgc->cpumask; }
// The first CPU in both the group and its balance mask.
unsigned int group_balance_cpu(struct sched_group *sg);

// Walks cpu's domains from the lowest up; under rcu_read_lock.
#define for_each_domain(cpu, __sd) \
    for (__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

// The CPU's attach results (read under RCU).
DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(struct sched_domain *, sd_busy);
DECLARE_PER_CPU(struct sched_domain *, sd_asym);


struct sched_domain_attr {
    int relax_domain_level;
};

extern struct cpumask cpu_isolated_map;
// One more than the highest domain level built: a cpuset's relax level
// stays below it.
extern int sched_domain_level_max;
extern int sched_debug_enabled;
void update_group_capacity(struct sched_domain *sd, int cpu);
void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new);
struct cpumask *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(struct cpumask *doms, unsigned int ndoms);
int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr);
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu);

// Fair-class balancing entry points the core and the idle path call.
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags);


// The highest domain of cpu with flag in the unbroken run from the lowest
// up, or NULL; under RCU.
static inline struct sched_domain *highest_flag_domain(int cpu, int flag)
{
    struct sched_domain *sd, *hsd = nullptr;
    for_each_domain(cpu, sd) {
        if (!(sd->flags & flag))
            break;
        hsd = sd;
    }
    return hsd;
}

static inline struct sched_domain *lowest_flag_domain(int cpu, int flag)
{
    struct sched_domain *sd;
    for_each_domain(cpu, sd) {
        if (sd->flags & flag)
            break;
    }
    return sd;
}

#ifndef TOVIX_HOST
// Locks busiest as well as this_rq, whose lock the caller holds with root
// stalled.  This CPU's lock is dropped and both are taken in address
// order: the answer is 1, and the caller re-validates what it saw.
int _double_lock_balance(struct rq *this_rq, struct rq *busiest);
static inline int double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
    return _double_lock_balance(this_rq, busiest);
}
static inline void double_unlock_balance(struct rq *, struct rq *busiest) { raw_spin_unlock(&busiest->lock); }

// The push side of the real-time and deadline classes: up to tries times,
// find(task) names a CPU, whose run queue is locked beside rq (held) and
// kept if fits(target) still holds once both are locked.  Taking the
// second lock may drop rq's: a task that moved, started running or left
// meanwhile ends the search.  NULL when no run queue was kept.
extern "C++" template <typename Find, typename Fits>
struct rq *find_lock_target_rq(struct task_struct *task, struct rq *rq, int tries, Find find, Fits fits)
{
    for (int n = 0; n < tries; n++) {
        int cpu = find(task);
        if (cpu == -1 || cpu == rq->cpu)
            return nullptr;
        struct rq *target = cpu_rq(cpu);
        if (double_lock_balance(rq, target) &&
            unlikely(task_rq(task) != rq || !cpumask_test_cpu((unsigned)target->cpu, &task->cpus_allowed) ||
                     task_running(rq, task) || !task_on_rq_queued(task))) {
            double_unlock_balance(rq, target);
            return nullptr;
        }
        if (fits(target))
            return target;
        double_unlock_balance(rq, target);
    }
    return nullptr;
}
// Both run queues, lower address first; root must be stalled.
static inline void double_lock_rqs(struct rq *rq1, struct rq *rq2)
{
    if (rq1 == rq2) {
        raw_spin_lock(&rq1->lock);
    } else if (rq1 < rq2) {
        raw_spin_lock(&rq1->lock);
        raw_spin_lock(&rq2->lock);
    } else {
        raw_spin_lock(&rq2->lock);
        raw_spin_lock(&rq1->lock);
    }
}
#endif

} // extern "C"

#ifndef TOVIX_HOST
#include <tovix/sched_signal.h>

// ---- the process CPU totals of running CPU timers
// Charged only while the totals run (a process timer, interval timer or
// CPU limit wants them), and no more once the task left its group: its
// times were folded into the signal_struct then.  The totals' lock is
// taken by tick and task context alike, hence irqsave.
static inline struct thread_group_cputimer *running_group_cputimer(struct task_struct *tsk)
{
    struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
    if (!READ_ONCE(cputimer->running) || unlikely(!tsk->sighand))
        return nullptr;
    return cputimer;
}

static inline void account_group_user_time(struct task_struct *tsk, unsigned long cputime)
{
    struct thread_group_cputimer *cputimer = running_group_cputimer(tsk);
    if (!cputimer)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&cputimer->lock, flags);
    cputimer->cputime.utime += cputime;
    raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

static inline void account_group_system_time(struct task_struct *tsk, unsigned long cputime)
{
    struct thread_group_cputimer *cputimer = running_group_cputimer(tsk);
    if (!cputimer)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&cputimer->lock, flags);
    cputimer->cputime.stime += cputime;
    raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

static inline void account_group_exec_runtime(struct task_struct *tsk, unsigned long long ns)
{
    struct thread_group_cputimer *cputimer = running_group_cputimer(tsk);
    if (!cputimer)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&cputimer->lock, flags);
    cputimer->cputime.sum_exec_runtime += ns;
    raw_spin_unlock_irqrestore(&cputimer->lock, flags);
}

// CPU accounting groups: run time (ns) a class charged to tsk on its CPU,
// with its run-queue lock held; a tick category (kernel_stat.h) on this CPU.
extern "C" void cpuacct_charge(struct task_struct *tsk, u64 cputime);
extern "C" void cpuacct_account_field(struct task_struct *p, int index, u64 val);
#else
// The host tests of the classes run tasks that belong to no process, and
// no control group.
static inline void account_group_exec_runtime(struct task_struct *, unsigned long long) {}
static inline void cpuacct_charge(struct task_struct *, u64) {}
#endif // !TOVIX_HOST
