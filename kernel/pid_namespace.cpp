// PID namespaces: creation below the caller's namespace, release (children
// before parents), entering one for future children, the end of a
// namespace when its init dies, and "ns_last_pid".
#include <tovix/acct.h>
#include <tovix/bitops.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/nsproxy.h>
#include <tovix/pid_namespace.h>
#include <tovix/proc_fs.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/sysctl.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <tovix/wait_opts.h>
#include <uapi/tovix/reboot.h>
#include <uapi/tovix/wait.h>

namespace {

template <typename T> T *err_ptr(long error) { return static_cast<T *>(ERR_PTR(error)); }

// One cache of pid objects per depth, made on first use and kept.
struct pid_cache {
    int nr_ids;
    char name[16];
    struct kmem_cache *cachep;
    struct list_head list;
};

LIST_HEAD(pid_caches_lh);
DEFINE_MUTEX(pid_caches_mutex);
struct kmem_cache *pid_ns_cachep;

struct kmem_cache *create_pid_cachep(int nr_ids)
{
    struct pid_cache *pcache;
    struct kmem_cache *cachep = nullptr;
    mutex_lock(&pid_caches_mutex);
    list_for_each_entry(pcache, &pid_caches_lh, list) {
        if (pcache->nr_ids == nr_ids) {
            cachep = pcache->cachep;
            goto out;
        }
    }
    pcache = static_cast<struct pid_cache *>(kmalloc(sizeof(*pcache), GFP_KERNEL_CTX));
    if (!pcache)
        goto out;
    snprintf(pcache->name, sizeof(pcache->name), "pid_%d", nr_ids);
    cachep = kmem_cache_create(pcache->name, sizeof(struct pid) + (size_t)(nr_ids - 1) * sizeof(struct upid), 0,
                               SLAB_ALIGN_CACHELINE, nullptr);
    if (!cachep) {
        kfree(pcache);
        goto out;
    }
    pcache->nr_ids = nr_ids;
    pcache->cachep = cachep;
    list_add(&pcache->list, &pid_caches_lh);
out:
    mutex_unlock(&pid_caches_mutex);
    return cachep;
}

void proc_cleanup_work(struct work_struct *work)
{
    struct pid_namespace *ns = container_of(work, struct pid_namespace, proc_work);
    pid_ns_release_proc(ns);
}

struct pid_namespace *create_pid_namespace(struct user_namespace *user_ns, struct pid_namespace *parent_ns)
{
    unsigned int level = parent_ns->level + 1;
    if (level > MAX_PID_NS_LEVEL)
        return err_ptr<struct pid_namespace>(-EINVAL);

    long err = -ENOMEM;
    auto *ns = static_cast<struct pid_namespace *>(kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL_CTX));
    if (!ns)
        return err_ptr<struct pid_namespace>(err);
    ns->pidmap[0].page = kzalloc(4096, GFP_KERNEL_CTX);
    if (!ns->pidmap[0].page)
        goto out_free;
    ns->pid_cachep = create_pid_cachep((int)level + 1);
    if (!ns->pid_cachep)
        goto out_free_map;
    err = proc_alloc_inum(&ns->proc_inum);
    if (err)
        goto out_free_map;

    kref_init(&ns->kref);
    ns->level = level;
    ns->parent = get_pid_ns(parent_ns);
    ns->user_ns = get_user_ns(user_ns);
    ns->nr_hashed = PIDNS_HASH_ADDING;
    INIT_WORK(&ns->proc_work, proc_cleanup_work);
    // Number 0 is never handed out.
    set_bit(0, static_cast<bitmap_word *>(ns->pidmap[0].page));
    atomic_set(&ns->pidmap[0].nr_free, BITS_PER_PAGE - 1);
    for (int i = 1; i < PIDMAP_ENTRIES; i++)
        atomic_set(&ns->pidmap[i].nr_free, BITS_PER_PAGE);
    return ns;

out_free_map:
    kfree(ns->pidmap[0].page);
out_free:
    kmem_cache_free(pid_ns_cachep, ns);
    return err_ptr<struct pid_namespace>(err);
}

void delayed_free_pidns(struct rcu_head *p)
{
    kmem_cache_free(pid_ns_cachep, container_of(p, struct pid_namespace, rcu));
}

void destroy_pid_namespace(struct pid_namespace *ns)
{
    proc_free_inum(ns->proc_inum);
    for (int i = 0; i < PIDMAP_ENTRIES; i++)
        kfree(ns->pidmap[i].page);
    put_user_ns(ns->user_ns);
    call_rcu(&ns->rcu, delayed_free_pidns);
}

int __init pid_namespaces_init()
{
    pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(struct pid_namespace), 0, SLAB_PANIC_ON_FAILURE,
                                      nullptr);
    return 0;
}

// ---- ns_last_pid: the caller's namespace's last number.

int pid_ns_ctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    struct pid_namespace *pid_ns = task_active_pid_ns(current);
    if (write && !ns_capable(pid_ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // A copy of the entry pointing at this namespace: the shared table
    // must not be written.
    struct ctl_table tmp = *table;
    tmp.data = &pid_ns->last_pid;
    return proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
}

int zero = 0;
struct ctl_table pid_ns_ctl_table[] = {
    {.procname = "ns_last_pid", .maxlen = sizeof(int), .mode = 0666, .proc_handler = pid_ns_ctl_handler,
     .extra1 = &zero, .extra2 = &pid_max},
    {},
};

int __init pid_namespace_sysctl_init()
{
    register_sysctl("kernel", pid_ns_ctl_table);
    return 0;
}

} // namespace

core_initcall(pid_namespaces_init);
device_initcall(pid_namespace_sysctl_init);

extern "C" {

struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *user_ns, struct pid_namespace *old_ns)
{
    if (!(flags & CLONE_NEWPID))
        return get_pid_ns(old_ns);
    // A namespace entered with setns makes no grandchildren of its own.
    if (task_active_pid_ns(current) != old_ns)
        return err_ptr<struct pid_namespace>(-EINVAL);
    return create_pid_namespace(user_ns, old_ns);
}

void put_pid_ns(struct pid_namespace *ns)
{
    while (ns != &init_pid_ns) {
        struct pid_namespace *parent = ns->parent;
        if (!atomic_dec_and_test(&ns->kref.refcount))
            break;
        destroy_pid_namespace(ns);
        ns = parent;
    }
}

void zap_pid_ns_processes(struct pid_namespace *pid_ns)
{
    struct task_struct *me = current;
    // The group leader, when it is not the caller, is a zombie still hashed.
    unsigned int init_pids = thread_group_leader(me) ? 1 : 2;

    disable_pid_allocation(pid_ns);

    // Children that die from now on are reaped at once.
    spin_lock_irq(&me->sighand->siglock);
    me->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
    spin_unlock_irq(&me->sighand->siglock);

    read_lock(&tasklist_lock);
    for (int nr = next_pidmap(pid_ns, 1); nr > 0; nr = next_pidmap(pid_ns, (unsigned int)nr)) {
        rcu_read_lock();
        struct task_struct *task = pid_task(find_vpid(nr), PIDTYPE_PID);
        if (task && !sigismember(&task->pending.signal, SIGKILL))
            send_sig_info(SIGKILL, SIGINFO_FORCED, task);
        rcu_read_unlock();
    }
    read_unlock(&tasklist_lock);

    // Zombies already there, and the children of tasks that die now.
    long rc;
    do {
        clear_tsk_thread_flag(me, TIF_SIGPENDING);
        rc = sys_wait4(-1, nullptr, __WALL, nullptr);
    } while (rc != -ECHILD);

    // Tasks of the namespace that are not our children (reparented
    // elsewhere through a subreaper, or threads) still hold pids: each
    // free wakes us when the count comes down to ours.
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (__atomic_load_n(&pid_ns->nr_hashed, __ATOMIC_ACQUIRE) == init_pids)
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);

    if (pid_ns->reboot)
        me->signal->group_exit_code = pid_ns->reboot;
    // The namespace's accounting ends with its last process.
    acct_exit_ns(pid_ns);
}

int pidns_install(struct nsproxy *nsproxy, void *ns_ptr)
{
    auto *new_ns = static_cast<struct pid_namespace *>(ns_ptr);
    struct pid_namespace *active = task_active_pid_ns(current);
    if (!ns_capable(new_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    // Only the active namespace or one of its descendants.
    if (new_ns->level < active->level)
        return -EINVAL;
    struct pid_namespace *ancestor = new_ns;
    while (ancestor->level > active->level)
        ancestor = ancestor->parent;
    if (ancestor != active)
        return -EINVAL;
    put_pid_ns(nsproxy->pid_ns_for_children);
    nsproxy->pid_ns_for_children = get_pid_ns(new_ns);
    return 0;
}

} // extern "C"
