// Network namespaces: their creation, the pernet records run on each, and
// their batched destruction on the "netns" workqueue.
//
// `net_mutex` is held around every run of records (creation, destruction,
// registration); the RTNL is taken inside it only to change the namespace
// list.  A namespace whose active count falls to 0 is put on the cleanup
// list from any context and destroyed by the work item, which waits for a
// grace period before any exit method runs so that no RCU walker of the
// list can still reach it.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/net_namespace.h>
#include <tovix/nsproxy.h>
#include <tovix/panic.h>
#include <tovix/pid.h>
#include <tovix/proc_fs.h>
#include <tovix/proc_ns.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/sched.h>

#include "../../fs/proc/internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

// The counts and the device list of the initial namespace are static:
// tasks started before the network start-up already share it (the
// references they take must not be overwritten); the rest is set by
// setup_net and the records.
struct net init_net = {
    .passive = ATOMIC_INIT(1),
    .count = ATOMIC_INIT(1),
    .dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
};

LIST_HEAD(net_namespace_list);
DEFINE_MUTEX(net_mutex);

} // extern "C"

namespace {

template <typename T> T *err_ptr(long error) { return static_cast<T *>(ERR_PTR(error)); }

// Every record in run order: subsystems, then `first_device` and the
// device records after it.
LIST_HEAD(pernet_list);
struct list_head *first_device = &pernet_list;

DEFINE_IDA(net_generic_ids);
// Slots a new generic array gets: the largest id handed out, at least 13.
constexpr unsigned int INITIAL_NET_GEN_PTRS = 13;
unsigned int max_gen_ptrs = INITIAL_NET_GEN_PTRS;

struct kmem_cache *net_cachep;
struct workqueue_struct *netns_wq;

DEFINE_SPINLOCK(cleanup_list_lock);
LIST_HEAD(cleanup_list);

struct net_generic *net_alloc_generic()
{
    size_t size = sizeof(struct net_generic) + max_gen_ptrs * sizeof(void *);
    auto *ng = static_cast<struct net_generic *>(kzalloc(size, GFP_KERNEL_CTX));
    if (ng)
        ng->len = max_gen_ptrs;
    return ng;
}

// net_mutex held: the array only changes under it.
struct net_generic *gen_of(struct net *net) { return net->gen; }

int net_assign_generic(struct net *net, int id, void *data)
{
    BUG_ON(!mutex_is_locked(&net_mutex));
    BUG_ON(id < 1);
    struct net_generic *ng = gen_of(net);
    struct net_generic *old = ng;
    if (old->len < (unsigned int)id) {
        ng = net_alloc_generic();
        if (!ng)
            return -ENOMEM;
        // Readers under RCU see the old array or the complete new one.
        memcpy(&ng->ptr, &old->ptr, old->len * sizeof(void *));
        ng->ptr[id - 1] = data;
        rcu_assign_pointer(net->gen, ng);
        kfree_rcu(old, rcu);
        return 0;
    }
    ng->ptr[id - 1] = data;
    return 0;
}

void *generic_slot(struct net *net, const struct pernet_operations *ops)
{
    struct net_generic *ng = gen_of(net);
    int id = *ops->id;
    return (unsigned int)id <= ng->len ? ng->ptr[id - 1] : nullptr;
}

void clear_generic_slot(struct net *net, const struct pernet_operations *ops)
{
    struct net_generic *ng = gen_of(net);
    int id = *ops->id;
    if ((unsigned int)id <= ng->len)
        ng->ptr[id - 1] = nullptr;
}

bool has_block(const struct pernet_operations *ops) { return ops->id && ops->size; }

int ops_init(const struct pernet_operations *ops, struct net *net)
{
    void *data = nullptr;
    if (has_block(ops)) {
        data = kzalloc(ops->size, GFP_KERNEL_CTX);
        if (!data)
            return -ENOMEM;
        int err = net_assign_generic(net, *ops->id, data);
        if (err) {
            kfree(data);
            return err;
        }
    }
    int err = ops->init ? ops->init(net) : 0;
    if (err && data) {
        // The slot must not keep pointing at freed memory.
        clear_generic_slot(net, ops);
        kfree(data);
    }
    return err;
}

void ops_free(const struct pernet_operations *ops, struct net *net)
{
    if (!has_block(ops))
        return;
    void *data = generic_slot(net, ops);
    clear_generic_slot(net, ops);
    kfree(data);
}

void ops_exit_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
    struct net *net;
    if (ops->exit)
        list_for_each_entry(net, net_exit_list, exit_list) ops->exit(net);
    if (ops->exit_batch)
        ops->exit_batch(net_exit_list);
}

void ops_free_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
    struct net *net;
    if (has_block(ops))
        list_for_each_entry(net, net_exit_list, exit_list) ops_free(ops, net);
}

// net_mutex held.  Every record on the new namespace, in list order; a
// failure undoes the records that ran before it, newest first.
// The counts are set by the caller (static for init_net).
int setup_net(struct net *net, struct user_namespace *user_ns)
{
    net->dev_base_seq = 1;
    net->user_ns = user_ns;
    spin_lock_init(&net->rules_mod_lock);
    INIT_LIST_HEAD(&net->rules_ops);
    INIT_LIST_HEAD(&net->exit_list);

    struct pernet_operations *ops;
    int error = 0;
    list_for_each_entry(ops, &pernet_list, list)
    {
        error = ops_init(ops, net);
        if (error < 0)
            break;
    }
    if (!error)
        return 0;

    LIST_HEAD(net_exit_list);
    list_add(&net->exit_list, &net_exit_list);
    // `ops` is the failing record: walk back from the one before it.
    struct pernet_operations *failed = ops;
    list_for_each_entry_continue_reverse(ops, &pernet_list, list) ops_exit_list(ops, &net_exit_list);
    ops = failed;
    list_for_each_entry_continue_reverse(ops, &pernet_list, list) ops_free_list(ops, &net_exit_list);
    list_del_init(&net->exit_list);
    rcu_barrier();
    return error;
}

struct net *net_alloc()
{
    struct net_generic *ng = net_alloc_generic();
    if (!ng)
        return nullptr;
    auto *net = static_cast<struct net *>(kmem_cache_zalloc(net_cachep, GFP_KERNEL_CTX));
    if (!net) {
        kfree(ng);
        return nullptr;
    }
    rcu_assign_pointer(net->gen, ng);
    atomic_set(&net->count, 1);
    atomic_set(&net->passive, 1);
    return net;
}

void net_free(struct net *net)
{
    kfree(net->gen);
    kmem_cache_free(net_cachep, net);
}

void cleanup_net(struct work_struct *)
{
    LIST_HEAD(net_kill_list);
    spin_lock_irq(&cleanup_list_lock);
    list_replace_init(&cleanup_list, &net_kill_list);
    spin_unlock_irq(&cleanup_list_lock);

    mutex_lock(&net_mutex);
    LIST_HEAD(net_exit_list);
    struct net *net;
    rtnl_lock();
    list_for_each_entry(net, &net_kill_list, cleanup_list)
    {
        list_del_rcu(&net->list);
        list_add_tail(&net->exit_list, &net_exit_list);
    }
    rtnl_unlock();

    // No walker of the namespace list may still reach the dying ones
    // when their state starts to go.
    synchronize_rcu();

    struct pernet_operations *ops;
    list_for_each_entry_reverse(ops, &pernet_list, list) ops_exit_list(ops, &net_exit_list);
    list_for_each_entry_reverse(ops, &pernet_list, list) ops_free_list(ops, &net_exit_list);
    mutex_unlock(&net_mutex);

    // The exit methods' deferred frees must run before the memory goes.
    rcu_barrier();

    struct net *tmp;
    list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list)
    {
        list_del_init(&net->exit_list);
        put_user_ns(net->user_ns);
        net_drop_ns(net);
    }
}

DECLARE_WORK(net_cleanup_work, cleanup_net);

// ---- Registration of records.

int __register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
    list_add_tail(&ops->list, list);
    if (!ops->init && !has_block(ops))
        return 0;
    struct net *net;
    LIST_HEAD(net_exit_list);
    int error = 0;
    for_each_net(net)
    {
        error = ops_init(ops, net);
        if (error)
            break;
        list_add_tail(&net->exit_list, &net_exit_list);
    }
    if (!error)
        return 0;
    // Undo on the namespaces it had reached.
    list_del(&ops->list);
    ops_exit_list(ops, &net_exit_list);
    ops_free_list(ops, &net_exit_list);
    struct net *tmp;
    list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) list_del_init(&net->exit_list);
    rcu_barrier();
    return error;
}

void __unregister_pernet_operations(struct pernet_operations *ops)
{
    list_del(&ops->list);
    LIST_HEAD(net_exit_list);
    struct net *net;
    for_each_net(net) list_add_tail(&net->exit_list, &net_exit_list);
    ops_exit_list(ops, &net_exit_list);
    ops_free_list(ops, &net_exit_list);
    struct net *tmp;
    list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) list_del_init(&net->exit_list);
    rcu_barrier();
}

int register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
    int id = 0;
    if (ops->id) {
        for (;;) {
            int err = ida_get_new_above(&net_generic_ids, 1, &id);
            if (err == -EAGAIN) {
                if (!ida_pre_get(&net_generic_ids, GFP_KERNEL_CTX))
                    return -ENOMEM;
                continue;
            }
            if (err)
                return err;
            break;
        }
        *ops->id = id;
        if ((unsigned int)id > max_gen_ptrs)
            max_gen_ptrs = (unsigned int)id;
    }
    int error = __register_pernet_operations(list, ops);
    if (error) {
        rcu_barrier();
        if (ops->id)
            ida_remove(&net_generic_ids, *ops->id);
    }
    return error;
}

void unregister_pernet_operations(struct pernet_operations *ops)
{
    __unregister_pernet_operations(ops);
    rcu_barrier();
    if (ops->id)
        ida_remove(&net_generic_ids, *ops->id);
}

// ---- This file's own record: the namespace file's inode number.

int net_ns_net_init(struct net *net) { return proc_alloc_inum(&net->proc_inum); }
void net_ns_net_exit(struct net *net) { proc_free_inum(net->proc_inum); }

struct pernet_operations net_ns_ops = {
    .init = net_ns_net_init,
    .exit = net_ns_net_exit,
};

// ---- The namespace files of /proc/<pid>/ns/net.

void *netns_get(struct task_struct *task)
{
    struct net *net = nullptr;
    task_lock(task);
    struct nsproxy *nsproxy = task->nsproxy;
    if (nsproxy && nsproxy->net_ns)
        net = get_net(nsproxy->net_ns);
    task_unlock(task);
    return net;
}

void netns_put(void *ns) { put_net(static_cast<struct net *>(ns)); }

int netns_install(struct nsproxy *nsproxy, void *ns)
{
    auto *net = static_cast<struct net *>(ns);
    if (!ns_capable(net->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    put_net(nsproxy->net_ns);
    nsproxy->net_ns = get_net(net);
    return 0;
}

unsigned int netns_inum(void *ns) { return static_cast<struct net *>(ns)->proc_inum; }

} // namespace

extern "C" {

constinit const struct proc_ns_operations netns_operations = {
    .name = "net",
    .type = CLONE_NEWNET,
    .get = netns_get,
    .put = netns_put,
    .install = netns_install,
    .inum = netns_inum,
};

struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net)
{
    if (!(flags & CLONE_NEWNET))
        return get_net(old_net);
    struct net *net = net_alloc();
    if (!net)
        return err_ptr<struct net>(-ENOMEM);
    get_user_ns(user_ns);
    mutex_lock(&net_mutex);
    int rv = setup_net(net, user_ns);
    if (rv == 0) {
        rtnl_lock();
        list_add_tail_rcu(&net->list, &net_namespace_list);
        rtnl_unlock();
    }
    mutex_unlock(&net_mutex);
    if (rv < 0) {
        put_user_ns(user_ns);
        net_drop_ns(net);
        return err_ptr<struct net>(rv);
    }
    return net;
}

void __put_net(struct net *net)
{
    unsigned long flags;
    spin_lock_irqsave(&cleanup_list_lock, flags);
    list_add(&net->cleanup_list, &cleanup_list);
    spin_unlock_irqrestore(&cleanup_list_lock, flags);
    queue_work(netns_wq, &net_cleanup_work);
}

void net_ns_barrier(void) { flush_workqueue(netns_wq); }

void net_drop_ns(void *p)
{
    auto *net = static_cast<struct net *>(p);
    if (net && atomic_dec_and_test(&net->passive))
        net_free(net);
}

struct net *get_net_ns_by_pid(int pid)
{
    struct net *net = err_ptr<struct net>(-ESRCH);
    rcu_read_lock();
    struct task_struct *tsk = find_task_by_vpid(pid);
    if (tsk && !(tsk->flags & PF_EXITING)) {
        task_lock(tsk);
        struct nsproxy *nsproxy = tsk->nsproxy;
        if (nsproxy && nsproxy->net_ns)
            net = get_net(nsproxy->net_ns);
        task_unlock(tsk);
    }
    rcu_read_unlock();
    return net;
}

struct net *get_net_ns_by_fd(int fd)
{
    struct file *file = proc_ns_fget(fd);
    if (IS_ERR(file))
        return err_ptr<struct net>(PTR_ERR(file));
    struct proc_ns *ei = get_proc_ns(file_inode(file));
    struct net *net = ei->ns_ops == &netns_operations ? get_net(static_cast<struct net *>(ei->ns))
                                                       : err_ptr<struct net>(-EINVAL);
    fput(file);
    return net;
}

int register_pernet_subsys(struct pernet_operations *ops)
{
    mutex_lock(&net_mutex);
    int error = register_pernet_operations(first_device, ops);
    mutex_unlock(&net_mutex);
    return error;
}

void unregister_pernet_subsys(struct pernet_operations *ops)
{
    mutex_lock(&net_mutex);
    unregister_pernet_operations(ops);
    mutex_unlock(&net_mutex);
}

int register_pernet_device(struct pernet_operations *ops)
{
    mutex_lock(&net_mutex);
    int error = register_pernet_operations(&pernet_list, ops);
    if (!error && first_device == &pernet_list)
        first_device = &ops->list;
    mutex_unlock(&net_mutex);
    return error;
}

void unregister_pernet_device(struct pernet_operations *ops)
{
    mutex_lock(&net_mutex);
    if (&ops->list == first_device)
        first_device = first_device->next;
    unregister_pernet_operations(ops);
    mutex_unlock(&net_mutex);
}

int __init net_ns_init(void)
{
    net_cachep = kmem_cache_create("net_namespace", sizeof(struct net), SMP_CACHE_BYTES,
                                   SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
    // Destruction may be needed to free memory: the work must always run.
    netns_wq = create_singlethread_workqueue("netns");
    if (!netns_wq)
        panic("Could not create netns workq");

    struct net_generic *ng = net_alloc_generic();
    if (!ng)
        panic("Could not allocate generic netns");
    rcu_assign_pointer(init_net.gen, ng);

    mutex_lock(&net_mutex);
    if (setup_net(&init_net, &init_user_ns))
        panic("Could not setup the initial network namespace");
    rtnl_lock();
    list_add_tail_rcu(&init_net.list, &net_namespace_list);
    rtnl_unlock();
    mutex_unlock(&net_mutex);

    register_pernet_subsys(&net_ns_ops);
    // Every later network start-up step may register tables in a set.
    if (net_sysctl_init())
        panic("Could not register the network sysctl root");
    return 0;
}

pure_initcall(net_ns_init);

} // extern "C"
