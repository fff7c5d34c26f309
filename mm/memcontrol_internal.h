// The memory controller's records, shared by its files (core, control
// files, soft limits, out-of-memory and events, charge moving).
#pragma once

#include <tovix/atomic.h>
#include <tovix/cgroup.h>
#include <tovix/list.h>
#include <tovix/memcontrol.h>
#include <tovix/mmzone.h>
#include <tovix/mutex.h>
#include <tovix/page_cgroup.h>
#include <tovix/poll.h>
#include <tovix/rbtree.h>
#include <tovix/res_counter.h>
#include <tovix/spinlock.h>
#include <tovix/vmpressure.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

struct eventfd_ctx;
struct kernfs_open_file;
struct seq_file;

// Counter type in the upper half of a control file's private value.
enum res_type {
    _MEM,
    _MEMSWAP,
    _OOM_TYPE,
    _KMEM,
};
#define MEMFILE_PRIVATE(x, val) ((int)(((x) << 16) | (val)))
#define MEMFILE_TYPE(val) (((val) >> 16) & 0xffff)
#define MEMFILE_ATTR(val) ((val)&0xffff)
#define OOM_CONTROL (0)

enum charge_type {
    MEM_CGROUP_CHARGE_TYPE_CACHE = 0,
    MEM_CGROUP_CHARGE_TYPE_ANON,
    MEM_CGROUP_CHARGE_TYPE_SWAPOUT,
    MEM_CGROUP_CHARGE_TYPE_DROP,
    NR_CHARGE_TYPE,
};

enum mem_cgroup_events_index {
    MEM_CGROUP_EVENTS_PGPGIN,
    MEM_CGROUP_EVENTS_PGPGOUT,
    MEM_CGROUP_EVENTS_PGFAULT,
    MEM_CGROUP_EVENTS_PGMAJFAULT,
    MEM_CGROUP_EVENTS_NSTATS,
};

enum mem_cgroup_events_target {
    MEM_CGROUP_TARGET_THRESH,
    MEM_CGROUP_TARGET_SOFTLIMIT,
    MEM_CGROUP_TARGET_NUMAINFO,
    MEM_CGROUP_NTARGETS,
};

// Charge attempts answered by mem_cgroup_do_charge.
enum {
    CHARGE_OK,
    CHARGE_RETRY,
    CHARGE_NOMEM,
    CHARGE_WOULDBLOCK,
};

// Flags of mem_cgroup_reclaim.
#define MEM_CGROUP_RECLAIM_NOSWAP (1 << 0)
#define MEM_CGROUP_RECLAIM_SHRINK (1 << 1)

constexpr unsigned int CHARGE_BATCH = 32;
constexpr int MEM_CGROUP_RECLAIM_RETRIES = 5;
constexpr int MEM_CGROUP_MAX_RECLAIM_LOOPS = 100;
constexpr int MEM_CGROUP_MAX_SOFT_LIMIT_RECLAIM_LOOPS = 2;
constexpr unsigned long THRESHOLDS_EVENTS_TARGET = 128;
constexpr unsigned long SOFTLIMIT_EVENTS_TARGET = 1024;
constexpr int MEM_CGROUP_ID_MAX = 65535;
constexpr int MEM_CGROUP_PRIORITIES = 13; // reclaim priorities 0..12

struct mem_cgroup_stat_cpu {
    long count[MEM_CGROUP_STAT_NSTATS];
    unsigned long events[MEM_CGROUP_EVENTS_NSTATS];
    unsigned long nr_page_events;
    unsigned long targets[MEM_CGROUP_NTARGETS];
};

struct mem_cgroup_reclaim_iter {
    struct mem_cgroup *last_visited;
    int last_dead_count;
    unsigned int generation;
};

struct mem_cgroup_per_zone {
    struct lruvec lruvec;
    unsigned long lru_size[NR_LRU_LISTS];
    struct mem_cgroup_reclaim_iter reclaim_iter[MEM_CGROUP_PRIORITIES];
    struct rb_node tree_node;
    unsigned long long usage_in_excess;
    bool on_tree;
    struct mem_cgroup *memcg;
};

struct mem_cgroup_per_node {
    struct mem_cgroup_per_zone zoneinfo[MAX_NR_ZONES];
};

// One usage threshold and the eventfd signalled when usage crosses it.
struct mem_cgroup_threshold {
    struct eventfd_ctx *eventfd;
    u64 threshold;
};

struct mem_cgroup_threshold_ary {
    int current_threshold; // largest threshold <= usage at the last check, -1 none
    unsigned int size;
    struct mem_cgroup_threshold entries[];
};

struct mem_cgroup_thresholds {
    struct mem_cgroup_threshold_ary *primary; // read under RCU
    struct mem_cgroup_threshold_ary *spare;   // reused by an unregistration that cannot allocate
};

struct mem_cgroup_eventfd_list {
    struct list_head list;
    struct eventfd_ctx *eventfd;
};

// One registration made through "cgroup.event_control".
struct mem_cgroup_event {
    struct mem_cgroup *memcg;
    struct eventfd_ctx *eventfd;
    struct list_head list;
    int (*register_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
    void (*unregister_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
    poll_table pt; // hooks the event into the eventfd's wait queue
    wait_queue_head_t *wqh;
    wait_queue_t wait;
    struct work_struct remove;
};

struct mem_cgroup {
    struct cgroup_subsys_state css;
    struct res_counter res;
    struct vmpressure vmpressure;
    int initialized; // set with release ordering when online
    struct res_counter memsw;
    struct res_counter kmem; // initialised and chained, never charged
    bool use_hierarchy;
    unsigned long kmem_account_flags;
    bool oom_lock;
    atomic_t under_oom;
    atomic_t oom_wakeups;
    int swappiness;
    int oom_kill_disable;
    bool memsw_is_minimum; // memory limit == memory+swap limit: swapping cannot help
    struct mutex thresholds_lock;
    struct mem_cgroup_thresholds thresholds;
    struct mem_cgroup_thresholds memsw_thresholds;
    struct list_head oom_notify;
    unsigned long move_charge_at_immigrate;
    atomic_t moving_account;
    spinlock_t move_lock;
    struct mem_cgroup_stat_cpu *stat; // per CPU
    struct mem_cgroup_stat_cpu nocpu_base;
    spinlock_t pcp_counter_lock;
    atomic_t dead_count;
    int last_scanned_node;
    struct list_head event_list;
    spinlock_t event_list_lock;
    struct mem_cgroup_per_node *nodeinfo[MAX_NUMNODES];
};

// Pre-charged pages of one CPU.
struct memcg_stock_pcp {
    struct mem_cgroup *cached;
    unsigned int nr_pages;
    struct work_struct work;
    bitmap_word flags; // bit FLUSHING_CACHED_CHARGE: a drain is queued
};
#define FLUSHING_CACHED_CHARGE 0

// ---- Charge moving state (one global instance)
#define MOVE_CHARGE_TYPE_ANON 0
#define MOVE_CHARGE_TYPE_FILE 1
constexpr int PRECHARGE_COUNT_AT_ONCE = 256;

struct move_charge_struct {
    spinlock_t lock; // guards from and to for readers
    struct mem_cgroup *from;
    struct mem_cgroup *to;
    unsigned long immigrate_flags;
    unsigned long precharge;
    unsigned long moved_charge;
    unsigned long moved_swap;
    struct task_struct *moving_task;
    wait_queue_head_t waitq;
};

enum mc_target_type {
    MC_TARGET_NONE = 0,
    MC_TARGET_PAGE,
    MC_TARGET_SWAP,
};

union mc_target {
    struct page *page;
    swp_entry_t ent;
};

// ---- Soft-limit trees, one per zone
struct mem_cgroup_tree_per_zone {
    struct rb_root rb_root;
    spinlock_t lock;
};
struct mem_cgroup_tree_per_node {
    struct mem_cgroup_tree_per_zone rb_tree_per_zone[MAX_NR_ZONES];
};
struct mem_cgroup_tree {
    struct mem_cgroup_tree_per_node *rb_tree_per_node[MAX_NUMNODES];
};

extern "C" {

extern struct mem_cgroup *root_mem_cgroup;
extern int do_swap_account;
extern atomic_t memcg_moving;
extern struct mutex memcg_create_mutex;
extern struct mutex percpu_charge_mutex;
extern struct mutex set_limit_mutex;
extern struct move_charge_struct mc;
extern struct mem_cgroup_tree soft_limit_tree;
extern struct cftype mem_cgroup_files[];
extern struct cftype memsw_cgroup_files[];

static inline struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *s)
{
    return s ? container_of(s, struct mem_cgroup, css) : nullptr;
}
static inline bool mem_cgroup_is_root(const struct mem_cgroup *memcg) { return memcg == root_mem_cgroup; }
static inline unsigned short mem_cgroup_id(const struct mem_cgroup *memcg) { return (unsigned short)memcg->css.id; }
struct mem_cgroup *mem_cgroup_from_id(unsigned short id);

// ---- Core (mm/memcontrol.cpp)
struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p);
struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm);
bool css_tryget_memcg(struct mem_cgroup *memcg);
void css_put_memcg(struct mem_cgroup *memcg);
long mem_cgroup_read_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx);
unsigned long mem_cgroup_read_events(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx);
struct mem_cgroup_per_zone *mem_cgroup_zoneinfo(struct mem_cgroup *memcg, int nid, int zid);
struct mem_cgroup_per_zone *page_cgroup_zoneinfo(struct mem_cgroup *memcg, struct page *page);
unsigned long mem_cgroup_zone_nr_lru_pages(struct mem_cgroup *memcg, int nid, int zid, unsigned int lru_mask);
int mem_cgroup_try_charge(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages, bool oom);
void __mem_cgroup_cancel_charge(struct mem_cgroup *memcg, unsigned int nr_pages);
// Makes the page memcg's (charged already by mem_cgroup_try_charge).
void __mem_cgroup_commit_charge(struct mem_cgroup *memcg, struct page *page, unsigned int nr_pages,
                                enum charge_type ctype, bool lrucare);
unsigned long mem_cgroup_margin(struct mem_cgroup *memcg);
unsigned long mem_cgroup_reclaim(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned long flags);
int mem_cgroup_move_account(struct page *page, unsigned int nr_pages, struct page_cgroup *pc,
                            struct mem_cgroup *from, struct mem_cgroup *to);
void mem_cgroup_start_move(struct mem_cgroup *memcg);
void mem_cgroup_end_move(struct mem_cgroup *memcg);
void drain_all_stock_async(struct mem_cgroup *root_memcg);
void drain_all_stock_sync(struct mem_cgroup *root_memcg);
void mem_cgroup_reparent_charges(struct mem_cgroup *memcg);
void memcg_check_events(struct mem_cgroup *memcg, struct page *page);
void mem_cgroup_swap_statistics(struct mem_cgroup *memcg, bool charge);
void mem_cgroup_charge_statistics(struct mem_cgroup *memcg, struct page *page, bool anon, int nr_pages);
unsigned long long mem_cgroup_usage(struct mem_cgroup *memcg, bool swap);
bool mem_cgroup_reclaimable(struct mem_cgroup *memcg, bool noswap);
int mem_cgroup_count_children(struct mem_cgroup *memcg);
bool __mem_cgroup_same_or_subtree(const struct mem_cgroup *root_memcg, struct mem_cgroup *memcg);
bool mem_cgroup_under_move(struct mem_cgroup *memcg);
bool mem_cgroup_wait_acct_move(struct mem_cgroup *memcg);
void memcg_oom_recover(struct mem_cgroup *memcg);
#define for_each_mem_cgroup_tree(iter, root) \
    for (iter = mem_cgroup_iter(root, nullptr, nullptr); iter != nullptr; iter = mem_cgroup_iter(root, iter, nullptr))
#define for_each_mem_cgroup(iter) for_each_mem_cgroup_tree(iter, nullptr)

// ---- Control files (mm/memcontrol_files.cpp)
void memcg_add_memsw_files(void);

// ---- Soft limits (mm/memcontrol_softlimit.cpp)
void memcg_soft_limit_tree_init(void);
void mem_cgroup_update_tree(struct mem_cgroup *memcg, struct page *page);
void mem_cgroup_remove_from_trees(struct mem_cgroup *memcg);

// ---- Out-of-memory handling and events (mm/memcontrol_oom.cpp)
void mem_cgroup_oom(struct mem_cgroup *memcg, gfp_t mask, int order);
void memcg_wakeup_oom(struct mem_cgroup *memcg);
void mem_cgroup_mark_under_oom(struct mem_cgroup *memcg);
void mem_cgroup_unmark_under_oom(struct mem_cgroup *memcg);
void mem_cgroup_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order);
u64 mem_cgroup_get_limit(struct mem_cgroup *memcg);
void __mem_cgroup_threshold(struct mem_cgroup *memcg, bool swap);
void mem_cgroup_threshold(struct mem_cgroup *memcg);
int mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
int memsw_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
void memsw_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
int mem_cgroup_oom_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void mem_cgroup_oom_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
ssize_t memcg_write_event_control(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
// Offlining takes every registration off the group's list and queues its removal.
void memcg_offline_events(struct mem_cgroup *memcg);
int mem_cgroup_oom_control_read(struct seq_file *sf, void *v);
int mem_cgroup_oom_control_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val);

// ---- Moving charges with tasks (mm/memcontrol_move.cpp)
int mem_cgroup_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
void mem_cgroup_cancel_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
void mem_cgroup_move_task(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
void mem_cgroup_clear_mc(void);
u64 mem_cgroup_move_charge_read(struct cgroup_subsys_state *css, struct cftype *cft);
int mem_cgroup_move_charge_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val);

} // extern "C"
