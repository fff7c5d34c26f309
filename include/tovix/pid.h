// Process identifiers.  A `pid` names a task (or a process group or
// session through its leader) in every PID namespace from the task's own
// up to the initial one, one number per level.  Numbers come from each
// namespace's bitmap; objects are found through one global hash keyed by
// (number, namespace).  Lookups run under RCU; attach and detach run under
// the task-list lock held by their callers.
#pragma once

#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/rcupdate.h>

enum pid_type {
    PIDTYPE_PID,
    PIDTYPE_PGID,
    PIDTYPE_SID,
    PIDTYPE_MAX,
};

struct pid_namespace;
struct task_struct;

struct upid {
    int nr;
    struct pid_namespace *ns;
    struct hlist_node pid_chain;
};

struct pid {
    atomic_t count;
    unsigned int level;
    struct hlist_head tasks[PIDTYPE_MAX];
    struct rcu_head rcu;
    struct upid numbers[1]; // level + 1 entries: the object's cache sizes it
};

// A task's use of a pid in one role.
struct pid_link {
    struct hlist_node node;
    struct pid *pid;
};

// Bounds of the numbers: the default limit, the smallest limit that may be
// set, and the absolute limit (one bitmap page of numbers).
constexpr int PID_MAX_DEFAULT = 0x8000;
constexpr int PID_MAX_LIMIT = 0x8000;
// Numbers below this are never handed out again after the first wrap.
constexpr int RESERVED_PIDS = 300;

extern "C" {
extern struct pid init_struct_pid;
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;

void pidhash_init(void);
void pidmap_init(void);

struct pid *alloc_pid(struct pid_namespace *ns);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type);

struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(int nr);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);

int pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
int pid_vnr(struct pid *pid);
int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
int task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
void disable_pid_allocation(struct pid_namespace *ns);

// The number allocator of one namespace: the next free number after its
// `last_pid` (wrapping above the reserved range), or -1 after a full
// circle; next_pidmap: the next used number after `last`, or -1.
int alloc_pidmap(struct pid_namespace *pid_ns);
void free_pidmap(struct upid *upid);
int next_pidmap(struct pid_namespace *pid_ns, unsigned int last);
}

static inline struct pid *get_pid(struct pid *pid)
{
    if (pid)
        atomic_inc(&pid->count);
    return pid;
}

// The number in the initial namespace.
static inline int pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }

static inline struct pid_namespace *ns_of_pid(struct pid *pid)
{
    return pid ? pid->numbers[pid->level].ns : nullptr;
}
