// Control groups: trees of task groups ("hierarchies"), each with the
// controllers bound to it.  A task points at one shared css_set: one
// controller state (css) per controller and, through link records, one
// cgroup per hierarchy.  Controllers fill a cgroup_subsys record and live
// in the table `cgroup_subsys`, by id.
//
// Locks, outermost first: cgroup_mutex (every change of hierarchies,
// cgroups, css's, bindings and file tables), a thread group's group_rwsem
// (taken for writing by whole-process moves), css_set_rwsem (the css_set
// hash, task lists and links, and a task's `cgroups`), then the spinlocks
// cgroup_idr_lock and the release list's.  A task's css_set and a
// cgroup's `subsys` are RCU-published: readers need only RCU.
#pragma once

#include <tovix/bitops.h>
#include <tovix/cgroup_opts.h>
#include <tovix/idr.h>
#include <tovix/kernfs.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/percpu-refcount.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/types.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

struct cgroup;
struct cgroup_root;
struct cgroup_subsys;
struct cgroup_taskset;
struct cftype;
struct css_set;
struct dentry;
struct seq_file;
struct task_struct;
struct cgroupstats;

// Controller ids: positions in `cgroup_subsys`.
enum cgroup_subsys_id {
    cpuset_cgrp_id,
    cpu_cgrp_id,
    cpuacct_cgrp_id,
    memory_cgrp_id,
    devices_cgrp_id,
    freezer_cgrp_id,
    net_cls_cgrp_id,
    blkio_cgrp_id,
    perf_event_cgrp_id,
    net_prio_cgrp_id,
};
static_assert(net_prio_cgrp_id + 1 == CGROUP_SUBSYS_COUNT);

enum {
    CSS_NO_REF = 1 << 0,
    CSS_ONLINE = 1 << 1,
    CSS_RELEASED = 1 << 2,
};

struct cgroup_subsys_state {
    struct cgroup *cgroup;
    struct cgroup_subsys *ss; // null: the cgroup's own css
    struct percpu_ref refcnt;
    struct cgroup_subsys_state *parent;
    struct list_head sibling;
    struct list_head children;
    int id;
    unsigned int flags;
    u64 serial_nr;
    struct callback_head callback_head;
    struct work_struct destroy_work;
};

// Bit numbers of cgroup->flags.
enum {
    CGRP_RELEASABLE,
    CGRP_NOTIFY_ON_RELEASE,
    CGRP_CPUSET_CLONE_CHILDREN,
};

struct cgroup {
    struct cgroup_subsys_state self;
    bitmap_word flags; // the CGRP_* bits, atomic bit operations
    int id;
    int populated_cnt;
    struct kernfs_node *kn;
    struct kernfs_node *populated_kn;
    unsigned int child_subsys_mask;
    struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
    struct cgroup_root *root;
    struct list_head cset_links;
    struct list_head e_csets[CGROUP_SUBSYS_COUNT];
    struct list_head release_list;
    struct list_head pidlists;
    struct mutex pidlist_mutex;
    wait_queue_head_t offline_waitq;
};

struct cgroup_root {
    struct kernfs_root *kf_root;
    unsigned int subsys_mask;
    int hierarchy_id;
    struct cgroup cgrp;
    atomic_t nr_cgrps;
    struct list_head root_list;
    unsigned int flags;
    struct idr cgroup_idr;
    char release_agent_path[PATH_MAX_CGROUP];
    char name[MAX_CGROUP_ROOT_NAMELEN];
};

struct css_set {
    atomic_t refcount;
    struct hlist_node hlist;
    struct list_head tasks;
    struct list_head mg_tasks;
    struct list_head cgrp_links;
    struct cgroup *dfl_cgrp;
    struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
    struct list_head mg_preload_node;
    struct list_head mg_node;
    struct cgroup *mg_src_cgrp;
    struct css_set *mg_dst_cset;
    struct list_head e_cset_node[CGROUP_SUBSYS_COUNT];
    struct callback_head callback_head;
};

struct cgrp_cset_link {
    struct cgroup *cgrp;
    struct css_set *cset;
    struct list_head cset_link;
    struct list_head cgrp_link;
};

// cftype flags.
enum {
    CFTYPE_ONLY_ON_ROOT = 1 << 0,
    CFTYPE_NOT_ON_ROOT = 1 << 1,
    CFTYPE_INSANE = 1 << 2,
    CFTYPE_NO_PREFIX = 1 << 3,
    CFTYPE_ONLY_ON_DFL = 1 << 4,
};

constexpr size_t MAX_CFTYPE_NAME = 64;

struct cftype {
    char name[MAX_CFTYPE_NAME];
    int private_;
    umode_t mode;
    size_t max_write_len;
    unsigned int flags;
    struct cgroup_subsys *ss;
    struct list_head node;
    struct kernfs_ops *kf_ops;
    u64 (*read_u64)(struct cgroup_subsys_state *css, struct cftype *cft);
    s64 (*read_s64)(struct cgroup_subsys_state *css, struct cftype *cft);
    int (*seq_show)(struct seq_file *sf, void *v);
    void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
    void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
    void (*seq_stop)(struct seq_file *sf, void *v);
    int (*write_u64)(struct cgroup_subsys_state *css, struct cftype *cft, u64 val);
    int (*write_s64)(struct cgroup_subsys_state *css, struct cftype *cft, s64 val);
    ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
};

struct cgroup_subsys {
    struct cgroup_subsys_state *(*css_alloc)(struct cgroup_subsys_state *parent_css);
    int (*css_online)(struct cgroup_subsys_state *css);
    void (*css_offline)(struct cgroup_subsys_state *css);
    void (*css_free)(struct cgroup_subsys_state *css);
    int (*can_attach)(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
    void (*cancel_attach)(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
    void (*attach)(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
    void (*fork)(struct task_struct *task);
    void (*exit)(struct cgroup_subsys_state *css, struct cgroup_subsys_state *old_css, struct task_struct *task);
    void (*bind)(struct cgroup_subsys_state *root_css);
    int disabled;
    int early_init;
    bool broken_hierarchy;
    bool warned_broken_hierarchy;
    int id;
    const char *name;
    struct cgroup_root *root;
    struct idr css_idr;
    struct list_head cfts;
    struct cftype *base_cftypes;
};

struct cgroup_taskset {
    struct list_head src_csets;
    struct list_head dst_csets;
    struct list_head *csets;
    struct css_set *cur_cset;
    struct task_struct *cur_task;
};

struct css_task_iter {
    struct cgroup_subsys *ss;
    struct list_head *cset_pos;
    struct list_head *cset_head;
    struct list_head *task_pos;
    struct list_head *tasks_head;
    struct list_head *mg_tasks_head;
};

extern "C" {
extern struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT];
extern const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT];
extern struct mutex cgroup_mutex;
extern struct rw_semaphore css_set_rwsem;
extern struct css_set init_css_set;
extern struct cgroup_root cgrp_dfl_root;

int cgroup_init_early(void);
int cgroup_init(void);
void cgroup_fork(struct task_struct *child);
void cgroup_post_fork(struct task_struct *child);
void cgroup_exit(struct task_struct *task);

void css_get(struct cgroup_subsys_state *css);
void css_put(struct cgroup_subsys_state *css);
bool css_tryget(struct cgroup_subsys_state *css);
bool css_tryget_online(struct cgroup_subsys_state *css);

struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos, struct cgroup_subsys_state *parent);
struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
                                                    struct cgroup_subsys_state *root);
struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
                                                     struct cgroup_subsys_state *root);
struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos);
bool css_has_online_children(struct cgroup_subsys_state *css);
bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor);

void css_task_iter_start(struct cgroup_subsys_state *css, struct css_task_iter *it);
struct task_struct *css_task_iter_next(struct css_task_iter *it);
void css_task_iter_end(struct css_task_iter *it);

struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset);
struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset);
int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup);
int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk);
int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from);

char *task_cgroup_path(struct task_struct *task, char *buf, size_t buflen);
int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry);
struct cgroup_subsys_state *css_tryget_online_from_dir(struct dentry *dentry, struct cgroup_subsys *ss);
struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss);

int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_rm_cftypes(struct cftype *cfts);
struct cgroup_subsys_state *of_css(struct kernfs_open_file *of);
int proc_cgroup_show(struct seq_file *m, void *v);
}

// The whole thread group's membership: held for writing by a move of a
// process so that no thread is created or exits half-way.
static inline void threadgroup_lock(struct task_struct *tsk) { down_write(&tsk->signal->group_rwsem); }
static inline void threadgroup_unlock(struct task_struct *tsk) { up_write(&tsk->signal->group_rwsem); }

// A task's css_set: the caller holds RCU, cgroup_mutex or css_set_rwsem.
static inline struct css_set *task_css_set(struct task_struct *task) { return rcu_dereference(task->cgroups); }

// A task's css of controller `id`: one RCU load and one index.
static inline struct cgroup_subsys_state *task_css(struct task_struct *task, int id)
{
    return task_css_set(task)->subsys[id];
}

// A controller's static file entry with its name and flags, built at
// compile time (tables are constinit); the caller adds the handlers.
constexpr struct cftype cftype_named(const char *name, unsigned int flags = 0)
{
    struct cftype c = {};
    for (size_t i = 0; name[i] && i < MAX_CFTYPE_NAME - 1; i++)
        c.name[i] = name[i];
    c.flags = flags;
    return c;
}
