// PID objects: allocation and release of a pid's numbers in every level of
// its namespace, the global hash of (number, namespace), and the links
// between tasks and pids.  The numbers themselves come from pidmap.cpp.
//
// Lookups walk the hash under RCU without pidmap_lock; a pid is freed
// after a grace period, so a reader never sees freed memory.
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/init.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/user_namespace.h>

extern "C" {

// The idle tasks' pid: number 0, never hashed.
struct pid init_struct_pid = {
    .count = ATOMIC_INIT(1),
    .level = 0,
    .tasks = {{nullptr}, {nullptr}, {nullptr}},
    .rcu = {},
    .numbers = {{.nr = 0, .ns = &init_pid_ns, .pid_chain = {}}},
};

// Number 0 is the idle tasks'; start-up marks it used in the bitmap.
struct pid_namespace init_pid_ns = {
    .kref = {ATOMIC_INIT(2)},
    .pidmap = {{ATOMIC_INIT(BITS_PER_PAGE), nullptr}},
    .rcu = {},
    .last_pid = 0,
    .nr_hashed = PIDNS_HASH_ADDING,
    .child_reaper = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
    .proc_mnt = nullptr,
    .proc_self = nullptr,
    .bacct = nullptr,
    .user_ns = &init_user_ns,
    .proc_work = {},
    .pid_gid = {0},
    .hide_pid = 0,
    .reboot = 0,
    .proc_inum = 0xEFFFFFFCU,
};

} // extern "C"

namespace {

struct hlist_head *pid_hash;
unsigned int pidhash_shift = 4; // at least 16 buckets

unsigned int pid_hashfn(int nr, struct pid_namespace *ns)
{
    u32 key = (u32)nr + (u32)(unsigned long)ns;
    return (u32)(key * 0x9E370001U) >> (32 - pidhash_shift);
}

// The task whose pids[type] link is `node`.
struct task_struct *task_of_link(struct hlist_node *node, enum pid_type type)
{
    char *link = reinterpret_cast<char *>(node) - __builtin_offsetof(struct pid_link, node);
    return reinterpret_cast<struct task_struct *>(link - __builtin_offsetof(struct task_struct, pids) -
                                                  (size_t)type * sizeof(struct pid_link));
}

// The pid whose numbers[level] is `upid`.
struct pid *pid_of_upid(struct upid *upid, unsigned int level)
{
    return reinterpret_cast<struct pid *>(reinterpret_cast<char *>(upid) - __builtin_offsetof(struct pid, numbers) -
                                          (size_t)level * sizeof(struct upid));
}

void delayed_put_pid(struct rcu_head *rhp)
{
    put_pid(container_of(rhp, struct pid, rcu));
}

void __change_pid(struct task_struct *task, enum pid_type type, struct pid *new_pid)
{
    struct pid_link *link = &task->pids[type];
    struct pid *pid = link->pid;
    hlist_del_rcu(&link->node);
    link->pid = new_pid;
    for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
        if (!hlist_empty(&pid->tasks[tmp]))
            return;
    free_pid(pid);
}

struct pid *task_pid_ptr(struct task_struct *task) { return task->pids[PIDTYPE_PID].pid; }

} // namespace

extern "C" {

void pidhash_init(void)
{
    pid_hash = static_cast<struct hlist_head *>(alloc_large_system_hash(
        "PID", sizeof(*pid_hash), 0, 18, SYSHASH_BOOTMEM | SYSHASH_MIN_SHIFT, &pidhash_shift, nullptr, 0, 4096));
    for (unsigned int i = 0; i < 1U << pidhash_shift; i++)
        INIT_HLIST_HEAD(&pid_hash[i]);
}

void pidmap_init(void)
{
    // Room for 1024 tasks per possible CPU, at most the absolute limit.
    int cpus = (int)num_possible_cpus();
    int want = pid_max > 1024 * cpus ? pid_max : 1024 * cpus;
    pid_max = pid_max_max < want ? pid_max_max : want;
    if (pid_max_min < 8 * cpus)
        pid_max_min = 8 * cpus;
    pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

    init_pid_ns.pidmap[0].page = kzalloc(4096, GFP_KERNEL_CTX);
    BUG_ON(!init_pid_ns.pidmap[0].page);
    set_bit(0, static_cast<bitmap_word *>(init_pid_ns.pidmap[0].page));
    atomic_dec(&init_pid_ns.pidmap[0].nr_free);

    init_pid_ns.pid_cachep =
        kmem_cache_create("pid", sizeof(struct pid), 0, SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
}

void put_pid(struct pid *pid)
{
    if (!pid)
        return;
    struct pid_namespace *ns = pid->numbers[pid->level].ns;
    if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count)) {
        kmem_cache_free(ns->pid_cachep, pid);
        put_pid_ns(ns);
    }
}

void free_pid(struct pid *pid)
{
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    for (unsigned int i = 0; i <= pid->level; i++) {
        struct upid *upid = pid->numbers + i;
        struct pid_namespace *ns = upid->ns;
        hlist_del_rcu(&upid->pid_chain);
        switch (--ns->nr_hashed) {
        case 2:
        case 1:
            // The namespace's init may wait for its last other task.
            wake_up_process(ns->child_reaper);
            break;
        case PIDNS_HASH_ADDING:
            // The initial namespace is never released and must go on
            // accepting pids: before its first task exists, freeing the
            // only hashed pid lands here too.
            if (ns == &init_pid_ns)
                break;
            // The first task's fork failed.
            WARN_ON(ns->child_reaper);
            ns->nr_hashed = 0;
            [[fallthrough]];
        case 0:
            // The proc mount's release may sleep: not under this lock.
            schedule_work(&ns->proc_work);
            break;
        }
    }
    spin_unlock_irqrestore(&pidmap_lock, flags);

    for (unsigned int i = 0; i <= pid->level; i++)
        free_pidmap(pid->numbers + i);
    call_rcu(&pid->rcu, delayed_put_pid);
}

struct pid *alloc_pid(struct pid_namespace *ns)
{
    auto *pid = static_cast<struct pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL_CTX));
    if (!pid)
        return nullptr;

    int i;
    struct pid_namespace *tmp = ns;
    pid->level = ns->level;
    for (i = (int)ns->level; i >= 0; i--) {
        int nr = alloc_pidmap(tmp);
        if (nr < 0)
            goto out_free;
        pid->numbers[i].nr = nr;
        pid->numbers[i].ns = tmp;
        tmp = tmp->parent;
    }

    if (unlikely(pid->numbers[ns->level].nr == 1) && pid_ns_prepare_proc(ns))
        goto out_free;

    get_pid_ns(ns);
    atomic_set(&pid->count, 1);
    for (int type = 0; type < PIDTYPE_MAX; ++type)
        INIT_HLIST_HEAD(&pid->tasks[type]);

    spin_lock_irq(&pidmap_lock);
    if (!(ns->nr_hashed & PIDNS_HASH_ADDING))
        goto out_unlock;
    for (struct upid *upid = pid->numbers + ns->level; upid >= pid->numbers; --upid) {
        hlist_add_head_rcu(&upid->pid_chain, &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
        upid->ns->nr_hashed++;
    }
    spin_unlock_irq(&pidmap_lock);
    return pid;

out_unlock:
    spin_unlock_irq(&pidmap_lock);
    put_pid_ns(ns);
out_free:
    // Numbers above level i were allocated.
    while (++i <= (int)ns->level)
        free_pidmap(pid->numbers + i);
    kmem_cache_free(ns->pid_cachep, pid);
    return nullptr;
}

void disable_pid_allocation(struct pid_namespace *ns)
{
    spin_lock_irq(&pidmap_lock);
    ns->nr_hashed &= ~PIDNS_HASH_ADDING;
    spin_unlock_irq(&pidmap_lock);
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
    for (struct hlist_node *n = rcu_dereference(pid_hash[pid_hashfn(nr, ns)].first); n;
         n = rcu_dereference(n->next)) {
        struct upid *pnr = container_of(n, struct upid, pid_chain);
        if (pnr->nr == nr && pnr->ns == ns)
            return pid_of_upid(pnr, ns->level);
    }
    return nullptr;
}

struct pid_namespace *task_active_pid_ns(struct task_struct *tsk) { return ns_of_pid(task_pid_ptr(tsk)); }

struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(get_current())); }

void attach_pid(struct task_struct *task, enum pid_type type)
{
    struct pid_link *link = &task->pids[type];
    hlist_add_head_rcu(&link->node, &link->pid->tasks[type]);
}

void detach_pid(struct task_struct *task, enum pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
    __change_pid(task, type, pid);
    attach_pid(task, type);
}

void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type)
{
    new_task->pids[type].pid = old_task->pids[type].pid;
    hlist_replace_rcu(&old_task->pids[type].node, &new_task->pids[type].node);
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
    if (!pid)
        return nullptr;
    struct hlist_node *first = rcu_dereference(pid->tasks[type].first);
    return first ? task_of_link(first, type) : nullptr;
}

struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns)
{
    return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(int nr)
{
    return find_task_by_pid_ns(nr, task_active_pid_ns(get_current()));
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
    rcu_read_lock();
    if (type != PIDTYPE_PID)
        task = task->group_leader;
    struct pid *pid = get_pid(rcu_dereference(task->pids[type].pid));
    rcu_read_unlock();
    return pid;
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
    rcu_read_lock();
    struct task_struct *result = pid_task(pid, type);
    if (result)
        get_task_struct(result);
    rcu_read_unlock();
    return result;
}

struct pid *find_get_pid(int nr)
{
    rcu_read_lock();
    struct pid *pid = get_pid(find_vpid(nr));
    rcu_read_unlock();
    return pid;
}

int pid_nr_ns(struct pid *pid, struct pid_namespace *ns) { return __pid_nr_ns(pid, ns); }

int pid_vnr(struct pid *pid) { return __pid_vnr_of(pid, task_pid_ptr(get_current())); }

int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
    int nr = 0;
    rcu_read_lock();
    if (!ns)
        ns = task_active_pid_ns(get_current());
    if (likely(task->pids[PIDTYPE_PID].pid)) {
        if (type != PIDTYPE_PID)
            task = task->group_leader;
        nr = pid_nr_ns(rcu_dereference(task->pids[type].pid), ns);
    }
    rcu_read_unlock();
    return nr;
}

// A null namespace is the caller's own, as for __task_pid_nr_ns (the
// "vnr" forms pass one).
int task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    if (!ns)
        ns = task_active_pid_ns(get_current());
    return pid_nr_ns(task_pid_ptr(tsk->group_leader), ns);
}

// A number whose bit is set but whose pid is not hashed (being allocated
// or freed) is passed over.
struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
    struct pid *pid;
    do {
        pid = find_pid_ns(nr, ns);
        if (pid)
            break;
        nr = next_pidmap(ns, (unsigned)nr);
    } while (nr > 0);
    return pid;
}

} // extern "C"
