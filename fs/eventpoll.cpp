// Epoll sets: an instance is an anonymous-inode file "[eventpoll]" whose
// items each watch one (file, descriptor) pair.  An item hooks a callback
// into every wait queue the target's poll names; the callback, which may
// run in interrupt context, only moves the item onto the ready list.  A
// wait then walks that list alone, re-polling each item without queueing.
//
// Locks, outermost first: `epmutex` (topology changes: nesting, releases),
// an instance's `mtx` (the tree, the item masks, transfers), a nested
// target instance's `mtx`, then the watched file's f_lock or the
// instance's `lock` (ready and overflow lists, the waiter queue `wq`,
// always with interrupts off).  The nested-call registries' spinlocks are
// innermost and never held across the call they guard.  Items and their
// wakeup-source pointers are retired after an RCU grace period, since the
// path check walks f_ep_links under RCU and the callback reads the source
// pointer without `mtx`.
#include <tovix/anon_inodes.h>
#include <tovix/atomic.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/eventpoll.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/percpu.h>
#include <tovix/pm_wakeup.h>
#include <tovix/poll.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rbtree.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/seq_file.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/sysctl.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/sysinfo.h>

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// A wake-up key telling that the queue's owner is about to free it.
constexpr unsigned long POLL_FREEING = 0x4000;
constexpr int EP_MAX_NESTS = 4;
constexpr int EP_MAX_EVENTS = 0x7fffffff / (int)sizeof(struct epoll_event);
constexpr int PATH_ARR_SIZE = 5;
// Wake-up paths allowed through 0..4 intermediate instances.
constexpr int path_limits[PATH_ARR_SIZE] = {1000, 500, 100, 50, 10};

struct epitem;
// The value of an overflow link on no list, and of `ovflist` while no
// transfer runs.
epitem *const EP_UNACTIVE_PTR = reinterpret_cast<epitem *>(~0UL);

struct eventpoll {
    spinlock_t lock;
    struct mutex mtx;
    wait_queue_head_t wq;        // epoll_wait sleepers; its list is guarded by `lock`
    wait_queue_head_t poll_wait; // pollers of the instance file itself
    struct list_head rdllist;
    struct rb_root rbr;
    epitem *ovflist;
    struct wakeup_source *ws;
    struct user_struct *user;
    struct file *file;
    int visited;
    struct list_head visited_list_link;
};

struct epoll_filefd {
    struct file *file;
    int fd;
};

struct epitem {
    union {
        struct rb_node rbn;
        struct rcu_head rcu;
    };
    struct list_head rdllink;
    epitem *next;
    epoll_filefd ffd;
    int nwait;
    struct list_head pwqlist;
    eventpoll *ep;
    struct list_head fllink;
    struct wakeup_source *ws;
    struct epoll_event event;
};

struct eppoll_entry {
    struct list_head llink;
    epitem *base;
    wait_queue_t wait;
    wait_queue_head_t *whead;
};

struct ep_pqueue {
    poll_table pt;
    epitem *epi;
};

struct ep_send_events_data {
    int maxevents;
    struct epoll_event __user *events;
};

struct nested_call_node {
    struct list_head llink;
    void *cookie;
    void *ctx;
};

struct nested_calls {
    struct list_head tasks_call_list;
    spinlock_t lock;
};

DEFINE_MUTEX(epmutex);
LIST_HEAD(tfile_check_list);
LIST_HEAD(visited_list);
int path_count[PATH_ARR_SIZE];

nested_calls poll_loop_ncalls, poll_safewake_ncalls, poll_readywalk_ncalls;
struct kmem_cache *epi_cache;
struct kmem_cache *pwq_cache;

long long_zero = 0;
long long_max = 0x7fffffff;

void ep_nested_calls_init(nested_calls *ncalls)
{
    INIT_LIST_HEAD(&ncalls->tasks_call_list);
    spin_lock_init(&ncalls->lock);
}

// Runs nproc unless a call with the same cookie is already in progress for
// `ctx` (a cycle) or more than EP_MAX_NESTS are: then -1.
int ep_call_nested(nested_calls *ncalls, int max_nests, int (*nproc)(void *, void *, int), void *priv,
                   void *cookie, void *ctx)
{
    unsigned long flags;
    int call_nests = 0;
    nested_call_node tnode;
    spin_lock_irqsave(&ncalls->lock, flags);
    nested_call_node *tncur;
    list_for_each_entry(tncur, &ncalls->tasks_call_list, llink) {
        if (tncur->ctx == ctx && (tncur->cookie == cookie || ++call_nests > max_nests)) {
            spin_unlock_irqrestore(&ncalls->lock, flags);
            return -1;
        }
    }
    tnode.ctx = ctx;
    tnode.cookie = cookie;
    list_add(&tnode.llink, &ncalls->tasks_call_list);
    spin_unlock_irqrestore(&ncalls->lock, flags);

    int error = nproc(priv, cookie, call_nests);

    spin_lock_irqsave(&ncalls->lock, flags);
    list_del(&tnode.llink);
    spin_unlock_irqrestore(&ncalls->lock, flags);
    return error;
}

int ep_poll_wakeup_proc(void *, void *cookie, int)
{
    __wake_up(static_cast<wait_queue_head_t *>(cookie), TASK_NORMAL, 1, reinterpret_cast<void *>(POLLIN));
    return 0;
}

// Wakes pollers of an instance file.  Instances watching instances would
// otherwise re-enter the same queue through their callbacks; the registry
// drops such a wake-up, and one nested deeper than EP_MAX_NESTS.
void ep_poll_safewake(wait_queue_head_t *wq)
{
    preempt_disable();
    int this_cpu = raw_smp_processor_id();
    ep_call_nested(&poll_safewake_ncalls, EP_MAX_NESTS, ep_poll_wakeup_proc, nullptr, wq,
                   reinterpret_cast<void *>(static_cast<unsigned long>(this_cpu)));
    preempt_enable();
}

inline bool ep_is_linked(const struct list_head *p) { return !list_empty(p); }

inline eppoll_entry *ep_pwq_from_wait(wait_queue_t *p) { return container_of(p, eppoll_entry, wait); }
inline epitem *ep_item_from_wait(wait_queue_t *p) { return ep_pwq_from_wait(p)->base; }
inline epitem *ep_item_from_epqueue(poll_table *p) { return container_of(p, ep_pqueue, pt)->epi; }

inline bool ep_op_has_event(int op) { return op != EPOLL_CTL_DEL; }

int ep_cmp_ffd(const epoll_filefd *p1, const epoll_filefd *p2)
{
    if (p1->file != p2->file)
        return p1->file > p2->file ? 1 : -1;
    return p1->fd - p2->fd;
}

inline bool ep_events_available(eventpoll *ep)
{
    return !list_empty(&ep->rdllist) || ep->ovflist != EP_UNACTIVE_PTR;
}

// ---- wakeup sources of items

inline struct wakeup_source *ep_wakeup_source(epitem *epi) { return rcu_dereference(epi->ws); }

inline bool ep_has_wakeup_source(epitem *epi) { return rcu_dereference(epi->ws) != nullptr; }

inline void ep_pm_stay_awake(epitem *epi) { __pm_stay_awake(ep_wakeup_source(epi)); }

// From the callback, which holds no `mtx`: the source may be on its way out.
inline void ep_pm_stay_awake_rcu(epitem *epi)
{
    rcu_read_lock();
    __pm_stay_awake(rcu_dereference(epi->ws));
    rcu_read_unlock();
}

int ep_create_wakeup_source(epitem *epi)
{
    if (!epi->ep->ws) {
        epi->ep->ws = wakeup_source_register("eventpoll");
        if (!epi->ep->ws)
            return -ENOMEM;
    }
    const char *name = reinterpret_cast<const char *>(epi->ffd.file->f_path.dentry->d_name.name);
    struct wakeup_source *ws = wakeup_source_register(name);
    if (!ws)
        return -ENOMEM;
    rcu_assign_pointer(epi->ws, ws);
    return 0;
}

void ep_destroy_wakeup_source(epitem *epi)
{
    struct wakeup_source *ws = epi->ws;
    rcu_assign_pointer(epi->ws, nullptr);
    // The callback may still be activating it.
    synchronize_rcu();
    wakeup_source_unregister(ws);
}

// ---- hooking into the targets' queues

void ep_remove_wait_queue(eppoll_entry *pwq)
{
    rcu_read_lock();
    // A queue announced as freeing cleared whead under its own lock.
    wait_queue_head_t *whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
    if (whead)
        remove_wait_queue(whead, &pwq->wait);
    rcu_read_unlock();
}

void ep_unregister_pollwait(eventpoll *, epitem *epi)
{
    struct list_head *lsthead = &epi->pwqlist;
    while (!list_empty(lsthead)) {
        eppoll_entry *pwq = list_first_entry(lsthead, eppoll_entry, llink);
        list_del(&pwq->llink);
        ep_remove_wait_queue(pwq);
        kmem_cache_free(pwq_cache, pwq);
    }
}

// With `lock` held, the set has ready items: one sleeper in epoll_wait is
// woken; true when the instance's own pollers must be woken too, once the
// lock is dropped.
bool ep_wake_waiters_locked(eventpoll *ep)
{
    if (waitqueue_active(&ep->wq))
        __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
    return waitqueue_active(&ep->poll_wait);
}

void ep_poll_callback_safewake_maybe(eventpoll *ep, bool pwake)
{
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
}

extern "C" int ep_poll_callback(wait_queue_t *wait, unsigned mode, int sync, void *key);

void ep_ptable_queue_proc(struct file *, wait_queue_head_t *whead, poll_table *pt)
{
    epitem *epi = ep_item_from_epqueue(pt);
    if (epi->nwait < 0)
        return;
    auto *pwq = static_cast<eppoll_entry *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL_CTX));
    if (!pwq) {
        epi->nwait = -1;
        return;
    }
    pwq->wait.flags = 0;
    pwq->wait.private_ = nullptr;
    pwq->wait.func = ep_poll_callback;
    INIT_LIST_HEAD(&pwq->wait.task_list);
    pwq->whead = whead;
    pwq->base = epi;
    if (epi->event.events & EPOLLEXCLUSIVE)
        add_wait_queue_exclusive(whead, &pwq->wait);
    else
        add_wait_queue(whead, &pwq->wait);
    list_add_tail(&pwq->llink, &epi->pwqlist);
    epi->nwait++;
}

inline unsigned int ep_item_poll(epitem *epi, poll_table *pt)
{
    pt->_key = epi->event.events;
    return epi->ffd.file->f_op->poll(epi->ffd.file, pt) & epi->event.events;
}

// ---- the ready list

// Moves the ready list aside and runs sproc on it with `lock` released, so
// that it can poll targets and fault on user memory; events arriving
// meanwhile collect on `ovflist`.
int ep_scan_ready_list(eventpoll *ep, int (*sproc)(eventpoll *, struct list_head *, void *), void *priv,
                       int depth, bool ep_locked)
{
    (void)depth;
    bool pwake = false;
    LIST_HEAD(txlist);
    if (!ep_locked)
        mutex_lock(&ep->mtx);

    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    list_splice_init(&ep->rdllist, &txlist);
    ep->ovflist = nullptr;
    spin_unlock_irqrestore(&ep->lock, flags);

    int error = sproc(ep, &txlist, priv);

    spin_lock_irqsave(&ep->lock, flags);
    for (epitem *nepi, *epi = ep->ovflist; epi != nullptr; epi = nepi) {
        nepi = epi->next;
        epi->next = EP_UNACTIVE_PTR;
        if (!ep_is_linked(&epi->rdllink)) {
            list_add_tail(&epi->rdllink, &ep->rdllist);
            ep_pm_stay_awake(epi);
        }
    }
    ep->ovflist = EP_UNACTIVE_PTR;
    list_splice(&txlist, &ep->rdllist);
    __pm_relax(ep->ws);
    if (!list_empty(&ep->rdllist))
        pwake = ep_wake_waiters_locked(ep);
    spin_unlock_irqrestore(&ep->lock, flags);

    if (!ep_locked)
        mutex_unlock(&ep->mtx);
    ep_poll_callback_safewake_maybe(ep, pwake);
    return error;
}

void epi_rcu_free(struct rcu_head *head)
{
    epitem *epi = container_of(head, epitem, rcu);
    kmem_cache_free(epi_cache, epi);
}

// The last steps of an item off its file and out of the tree: off the
// ready list (a callback may have queued it before its hooks came off),
// its wakeup source gone, freed after a grace period, since RCU walkers
// of the file's item list (the path checks) may still see it.
void epi_retire(eventpoll *ep, epitem *epi)
{
    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    if (ep_is_linked(&epi->rdllink))
        list_del_init(&epi->rdllink);
    spin_unlock_irqrestore(&ep->lock, flags);
    wakeup_source_unregister(ep_wakeup_source(epi));
    call_rcu(&epi->rcu, epi_rcu_free);
}

// Called with `mtx` held.
int ep_remove(eventpoll *ep, epitem *epi)
{
    struct file *file = epi->ffd.file;
    ep_unregister_pollwait(ep, epi);

    spin_lock(&file->f_lock);
    list_del_rcu(&epi->fllink);
    spin_unlock(&file->f_lock);

    rb_erase(&epi->rbn, &ep->rbr);
    // The tree node and the RCU head share storage: the node is dead now.
    epi_retire(ep, epi);
    atomic_long_dec(&ep->user->epoll_watches);
    return 0;
}

void ep_free(eventpoll *ep)
{
    if (waitqueue_active(&ep->poll_wait))
        ep_poll_safewake(&ep->poll_wait);

    // Serialises against eventpoll_release_file of the targets: whichever
    // comes first removes the items.
    mutex_lock(&epmutex);
    for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        epitem *epi = rb_entry(rbp, epitem, rbn);
        ep_unregister_pollwait(ep, epi);
        cond_resched();
    }
    mutex_lock(&ep->mtx);
    struct rb_node *rbp;
    while ((rbp = rb_first(&ep->rbr)) != nullptr) {
        ep_remove(ep, rb_entry(rbp, epitem, rbn));
        cond_resched();
    }
    mutex_unlock(&ep->mtx);
    mutex_unlock(&epmutex);
    free_uid(ep->user);
    wakeup_source_unregister(ep->ws);
    kfree(ep);
}

int ep_read_events_proc(eventpoll *, struct list_head *head, void *)
{
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);
    epitem *epi, *tmp;
    list_for_each_entry_safe(epi, tmp, head, rdllink) {
        if (ep_item_poll(epi, &pt))
            return POLLIN | POLLRDNORM;
        // Not ready any more: dropped, and its source relaxed.
        __pm_relax(ep_wakeup_source(epi));
        list_del_init(&epi->rdllink);
    }
    return 0;
}

struct readyevents_arg {
    eventpoll *ep;
    bool locked;
};

int ep_poll_readyevents_proc(void *priv, void *, int call_nests)
{
    auto *arg = static_cast<readyevents_arg *>(priv);
    return ep_scan_ready_list(arg->ep, ep_read_events_proc, nullptr, call_nests + 1, arg->locked);
}

unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait)
{
    auto *ep = static_cast<eventpoll *>(file->private_data);
    // Registered through another instance's ADD, whose epoll_ctl already
    // holds this instance's `mtx`.
    readyevents_arg arg = {ep, wait && wait->_qproc == ep_ptable_queue_proc};
    poll_wait(file, &ep->poll_wait, wait);
    int pollflags = ep_call_nested(&poll_readywalk_ncalls, EP_MAX_NESTS, ep_poll_readyevents_proc, &arg, ep,
                                   current);
    return pollflags != -1 ? (unsigned int)pollflags : 0;
}

int ep_eventpoll_release(struct inode *, struct file *file)
{
    auto *ep = static_cast<eventpoll *>(file->private_data);
    if (ep)
        ep_free(ep);
    return 0;
}

int ep_show_fdinfo(struct seq_file *m, struct file *f)
{
    auto *ep = static_cast<eventpoll *>(f->private_data);
    int ret = 0;
    mutex_lock(&ep->mtx);
    for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        epitem *epi = rb_entry(rbp, epitem, rbn);
        ret = seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->ffd.fd, epi->event.events,
                         epi->event.data);
        if (ret)
            break;
    }
    mutex_unlock(&ep->mtx);
    return ret;
}

} // namespace

extern "C" {

long max_user_watches;

struct ctl_table epoll_table[] = {
    {.procname = "max_user_watches", .data = &max_user_watches, .maxlen = sizeof(max_user_watches),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax, .extra1 = &long_zero, .extra2 = &long_max},
    {},
};

const struct file_operations eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

bool is_file_epoll(const struct file *f) { return f->f_op == &eventpoll_fops; }

// Run by the target's wake-up with its queue lock held, possibly in
// interrupt context: never sleeps, never takes `mtx`.
int ep_poll_callback(wait_queue_t *wait, unsigned, int, void *key)
{
    epitem *epi = ep_item_from_wait(wait);
    eventpoll *ep = epi->ep;
    unsigned long ukey = reinterpret_cast<unsigned long>(key);
    bool pwake = false;

    if (ukey & POLL_FREEING) {
        list_del_init(&wait->task_list);
        // Once whead is null the remover no longer touches the queue,
        // which its owner frees after a grace period.
        __atomic_store_n(&ep_pwq_from_wait(wait)->whead, nullptr, __ATOMIC_RELEASE);
    }

    // Counts against an exclusive wake-up only when the item took the
    // event, so that a wake-up it filters out goes on to the next waiter.
    int taken = 0;
    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    // A fired one-shot item has only private bits left.
    if (!(epi->event.events & ~EPOLL_PRIVATE_BITS))
        goto out_unlock;
    // A zero key does not say which events: the item may be ready.
    if (ukey && !(ukey & epi->event.events))
        goto out_unlock;
    taken = 1;

    if (ep->ovflist != EP_UNACTIVE_PTR) {
        // A transfer runs: it picks these up at its end.
        if (epi->next == EP_UNACTIVE_PTR) {
            epi->next = ep->ovflist;
            ep->ovflist = epi;
            if (epi->ws)
                __pm_stay_awake(ep->ws);
        }
        goto out_unlock;
    }

    if (!ep_is_linked(&epi->rdllink)) {
        list_add_tail(&epi->rdllink, &ep->rdllist);
        ep_pm_stay_awake_rcu(epi);
    }
    pwake = ep_wake_waiters_locked(ep);

out_unlock:
    spin_unlock_irqrestore(&ep->lock, flags);
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    return taken;
}

} // extern "C"

namespace {

epitem *ep_find(eventpoll *ep, struct file *file, int fd)
{
    epoll_filefd ffd = {file, fd};
    for (struct rb_node *rbp = ep->rbr.rb_node; rbp;) {
        epitem *epi = rb_entry(rbp, epitem, rbn);
        int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);
        if (kcmp > 0)
            rbp = rbp->rb_right;
        else if (kcmp < 0)
            rbp = rbp->rb_left;
        else
            return epi;
    }
    return nullptr;
}

void ep_rbtree_insert(eventpoll *ep, epitem *epi)
{
    struct rb_node **p = &ep->rbr.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        epitem *epic = rb_entry(parent, epitem, rbn);
        p = ep_cmp_ffd(&epi->ffd, &epic->ffd) > 0 ? &parent->rb_right : &parent->rb_left;
    }
    rb_link_node(&epi->rbn, parent, p);
    rb_insert_color(&epi->rbn, &ep->rbr);
}

// ---- the path check

int reverse_path_check_proc(void *priv, void *cookie, int call_nests);

int path_count_inc(int nests)
{
    // Direct watches are not limited.
    if (nests == 0)
        return 0;
    if (++path_count[nests] > path_limits[nests])
        return -1;
    return 0;
}

int reverse_path_check_proc(void *priv, void *, int call_nests)
{
    auto *file = static_cast<struct file *>(priv);
    int error = 0;
    rcu_read_lock();
    epitem *epi;
    list_for_each_entry_rcu(epi, &file->f_ep_links, fllink) {
        struct file *child_file = epi->ep->file;
        if (!is_file_epoll(child_file)) {
            pr_err("reverse_path_check_proc: file is not an ep!\n");
            continue;
        }
        if (list_empty(&child_file->f_ep_links)) {
            if (path_count_inc(call_nests)) {
                error = -1;
                break;
            }
        } else {
            error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc, child_file,
                                   child_file, current);
        }
        if (error != 0)
            break;
    }
    rcu_read_unlock();
    return error;
}

int reverse_path_check()
{
    struct file *current_file;
    list_for_each_entry(current_file, &tfile_check_list, f_tfile_llink) {
        for (int &c : path_count)
            c = 0;
        int error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc, current_file,
                                   current_file, current);
        if (error)
            return error;
    }
    return 0;
}

// ---- the loop check

int ep_loop_check_proc(void *priv, void *cookie, int)
{
    auto *file = static_cast<struct file *>(priv);
    auto *ep = static_cast<eventpoll *>(file->private_data);
    (void)cookie;
    int error = 0;
    mutex_lock(&ep->mtx);
    ep->visited = 1;
    list_add(&ep->visited_list_link, &visited_list);
    for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        epitem *epi = rb_entry(rbp, epitem, rbn);
        struct file *target = epi->ffd.file;
        if (is_file_epoll(target)) {
            auto *ep_tovisit = static_cast<eventpoll *>(target->private_data);
            if (ep_tovisit->visited)
                continue;
            error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, target, ep_tovisit,
                                   current);
            if (error != 0)
                break;
        } else if (list_empty(&target->f_tfile_llink)) {
            // Its paths are checked after the ADD joins them up.
            list_add(&target->f_tfile_llink, &tfile_check_list);
        }
    }
    mutex_unlock(&ep->mtx);
    return error;
}

int ep_loop_check(eventpoll *ep, struct file *file)
{
    int ret = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, file, ep, current);
    eventpoll *ep_cur, *ep_next;
    list_for_each_entry_safe(ep_cur, ep_next, &visited_list, visited_list_link) {
        ep_cur->visited = 0;
        list_del(&ep_cur->visited_list_link);
    }
    return ret;
}

void clear_tfile_check_list()
{
    while (!list_empty(&tfile_check_list)) {
        struct file *file = list_first_entry(&tfile_check_list, struct file, f_tfile_llink);
        list_del_init(&file->f_tfile_llink);
    }
    INIT_LIST_HEAD(&tfile_check_list);
}

// ---- control operations

// Called with `mtx` held (and `epmutex` when full_check).
int ep_insert(eventpoll *ep, struct epoll_event *event, struct file *tfile, int fd, bool full_check)
{
    long user_watches = atomic_long_read(&ep->user->epoll_watches);
    if (user_watches >= READ_ONCE(max_user_watches))
        return -ENOSPC;
    auto *epi = static_cast<epitem *>(kmem_cache_alloc(epi_cache, GFP_KERNEL_CTX));
    if (!epi)
        return -ENOMEM;

    INIT_LIST_HEAD(&epi->rdllink);
    INIT_LIST_HEAD(&epi->fllink);
    INIT_LIST_HEAD(&epi->pwqlist);
    epi->ep = ep;
    epi->ffd = {tfile, fd};
    epi->event = *event;
    epi->nwait = 0;
    epi->next = EP_UNACTIVE_PTR;
    epi->ws = nullptr;
    if (epi->event.events & EPOLLWAKEUP) {
        int error = ep_create_wakeup_source(epi);
        if (error) {
            kmem_cache_free(epi_cache, epi);
            return error;
        }
    }

    ep_pqueue epq;
    epq.epi = epi;
    init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
    unsigned int revents = ep_item_poll(epi, &epq.pt);

    int error = -ENOMEM;
    unsigned long flags;
    bool pwake = false;
    if (epi->nwait < 0)
        goto error_unregister;

    spin_lock(&tfile->f_lock);
    list_add_tail_rcu(&epi->fllink, &tfile->f_ep_links);
    spin_unlock(&tfile->f_lock);

    ep_rbtree_insert(ep, epi);

    error = -EINVAL;
    if (full_check && reverse_path_check())
        goto error_remove_epi;

    spin_lock_irqsave(&ep->lock, flags);
    if ((revents & event->events) && !ep_is_linked(&epi->rdllink)) {
        list_add_tail(&epi->rdllink, &ep->rdllist);
        ep_pm_stay_awake(epi);
        pwake = ep_wake_waiters_locked(ep);
    }
    spin_unlock_irqrestore(&ep->lock, flags);

    atomic_long_inc(&ep->user->epoll_watches);
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    return 0;

error_remove_epi:
    spin_lock(&tfile->f_lock);
    list_del_rcu(&epi->fllink);
    spin_unlock(&tfile->f_lock);
    rb_erase(&epi->rbn, &ep->rbr);

error_unregister:
    ep_unregister_pollwait(ep, epi);
    epi_retire(ep, epi);
    return error;
}

// Called with `mtx` held.
int ep_modify(eventpoll *ep, epitem *epi, struct epoll_event *event)
{
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);

    WRITE_ONCE(epi->event.events, event->events);
    epi->event.data = event->data;
    if (epi->event.events & EPOLLWAKEUP) {
        if (!ep_has_wakeup_source(epi))
            ep_create_wakeup_source(epi); // a failure leaves the item without one
    } else if (ep_has_wakeup_source(epi)) {
        ep_destroy_wakeup_source(epi);
    }

    // The callback reads the mask under `lock`; the poll below must not
    // run before the new mask is visible, or an event arriving between
    // them is lost by both.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);

    unsigned int revents = ep_item_poll(epi, &pt);
    if (revents & event->events) {
        bool pwake = false;
        unsigned long flags;
        spin_lock_irqsave(&ep->lock, flags);
        if (!ep_is_linked(&epi->rdllink)) {
            list_add_tail(&epi->rdllink, &ep->rdllist);
            ep_pm_stay_awake(epi);
            pwake = ep_wake_waiters_locked(ep);
        }
        spin_unlock_irqrestore(&ep->lock, flags);
        if (pwake)
            ep_poll_safewake(&ep->poll_wait);
    }
    return 0;
}

int ep_send_events_proc(eventpoll *ep, struct list_head *head, void *priv)
{
    auto *esed = static_cast<ep_send_events_data *>(priv);
    struct epoll_event __user *uevent = esed->events;
    int eventcnt = 0;
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);

    while (!list_empty(head) && eventcnt < esed->maxevents) {
        epitem *epi = list_first_entry(head, epitem, rdllink);

        // The instance's source covers the hand-over until the scan ends.
        struct wakeup_source *ws = ep_wakeup_source(epi);
        if (ws) {
            if (ws->active)
                __pm_stay_awake(ep->ws);
            __pm_relax(ws);
        }

        list_del_init(&epi->rdllink);
        unsigned int revents = ep_item_poll(epi, &pt);
        if (!revents)
            continue;

        struct epoll_event rec = {revents, epi->event.data};
        if (__copy_to_user(uevent, &rec, sizeof(rec))) {
            list_add(&epi->rdllink, head);
            ep_pm_stay_awake(epi);
            return eventcnt ? eventcnt : -EFAULT;
        }
        eventcnt++;
        uevent++;
        if (epi->event.events & EPOLLONESHOT) {
            epi->event.events &= EPOLL_PRIVATE_BITS;
        } else if (!(epi->event.events & EPOLLET)) {
            // Level-triggered: the next wait polls it again.  Only this
            // scan (under `mtx`) can take it off, so `lock` is not needed.
            list_add_tail(&epi->rdllink, &ep->rdllist);
            ep_pm_stay_awake(epi);
        }
    }
    return eventcnt;
}

int ep_send_events(eventpoll *ep, struct epoll_event __user *events, int maxevents)
{
    ep_send_events_data esed = {maxevents, events};
    return ep_scan_ready_list(ep, ep_send_events_proc, &esed, 0, false);
}

struct timespec ep_set_mstimeout(long ms)
{
    struct timespec now, ts = {ms / MSEC_PER_SEC, NSEC_PER_MSEC * (ms % MSEC_PER_SEC)};
    ktime_get_ts(&now);
    return timespec_add_safe(now, ts);
}

int ep_poll(eventpoll *ep, struct epoll_event __user *events, int maxevents, long timeout)
{
    int res = 0, eavail, timed_out = 0;
    unsigned long slack = 0;
    ktime_t expires, *to = nullptr;
    unsigned long flags;

    if (timeout > 0) {
        struct timespec end_time = ep_set_mstimeout(timeout);
        slack = (unsigned long)select_estimate_accuracy(&end_time);
        to = &expires;
        *to = timespec_to_ktime(end_time);
    } else if (timeout == 0) {
        timed_out = 1;
        spin_lock_irqsave(&ep->lock, flags);
        goto check_events;
    }

fetch_events:
    spin_lock_irqsave(&ep->lock, flags);
    if (!ep_events_available(ep)) {
        // Exclusive: one event wakes one waiter.  The queue's list is
        // guarded by `lock`, as every waker of `wq` holds it.
        wait_queue_t wait;
        wait.flags = WQ_FLAG_EXCLUSIVE;
        wait.private_ = current;
        wait.func = default_wake_function;
        list_add_tail(&wait.task_list, &ep->wq.task_list);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (ep_events_available(ep) || timed_out)
                break;
            if (signal_pending(current)) {
                res = -EINTR;
                break;
            }
            spin_unlock_irqrestore(&ep->lock, flags);
            if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS))
                timed_out = 1;
            spin_lock_irqsave(&ep->lock, flags);
        }
        list_del_init(&wait.task_list);
        __set_current_state(TASK_RUNNING);
    }
check_events:
    eavail = ep_events_available(ep);
    spin_unlock_irqrestore(&ep->lock, flags);

    // Items found not ready on transfer leave nothing: wait again.
    if (!res && eavail && !(res = ep_send_events(ep, events, maxevents)) && !timed_out)
        goto fetch_events;
    return res;
}

int ep_alloc(eventpoll **pep)
{
    struct user_struct *user = get_uid(current_user());
    auto *ep = static_cast<eventpoll *>(kzalloc(sizeof(eventpoll), GFP_KERNEL_CTX));
    if (!ep) {
        free_uid(user);
        return -ENOMEM;
    }
    spin_lock_init(&ep->lock);
    mutex_init(&ep->mtx);
    init_waitqueue_head(&ep->wq);
    init_waitqueue_head(&ep->poll_wait);
    INIT_LIST_HEAD(&ep->rdllist);
    INIT_LIST_HEAD(&ep->visited_list_link);
    ep->rbr = RB_ROOT;
    ep->ovflist = EP_UNACTIVE_PTR;
    ep->user = user;
    *pep = ep;
    return 0;
}

// 4% of low memory, in units of one item (72 bytes) and one hook (36).
constexpr long watches_for_low_pages(unsigned long pages) { return (long)((pages / 25 * PAGE_SIZE) / (72 + 36)); }
static_assert(watches_for_low_pages(229376) == 347970); // 896 MiB of low memory

int __init eventpoll_init()
{
    struct sysinfo si;
    si_meminfo(&si);
    max_user_watches = watches_for_low_pages(si.totalram - si.totalhigh);

    ep_nested_calls_init(&poll_loop_ncalls);
    ep_nested_calls_init(&poll_safewake_ncalls);
    ep_nested_calls_init(&poll_readywalk_ncalls);

    epi_cache = kmem_cache_create("eventpoll_epi", sizeof(epitem), 0,
                                  SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
    pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eppoll_entry), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    return 0;
}

} // namespace

fs_initcall(eventpoll_init);

extern "C" {

void eventpoll_release_file(struct file *file)
{
    // The file has no references left: nothing adds items to it now, and
    // an instance being freed waits for `epmutex`.
    mutex_lock(&epmutex);
    epitem *epi, *next;
    list_for_each_entry_safe(epi, next, &file->f_ep_links, fllink) {
        eventpoll *ep = epi->ep;
        mutex_lock(&ep->mtx);
        ep_remove(ep, epi);
        mutex_unlock(&ep->mtx);
    }
    mutex_unlock(&epmutex);
}

struct wakeup_source *ep_instance_wakeup_source(struct file *epfile)
{
    return is_file_epoll(epfile) ? static_cast<eventpoll *>(epfile->private_data)->ws : nullptr;
}

struct wakeup_source *ep_item_wakeup_source(struct file *epfile, struct file *target, int fd)
{
    if (!is_file_epoll(epfile))
        return nullptr;
    auto *ep = static_cast<eventpoll *>(epfile->private_data);
    mutex_lock(&ep->mtx);
    epitem *epi = ep_find(ep, target, fd);
    struct wakeup_source *ws = epi ? epi->ws : nullptr;
    mutex_unlock(&ep->mtx);
    return ws;
}

long sys_epoll_create1(int flags)
{
    if (flags & ~EPOLL_CLOEXEC)
        return -EINVAL;
    eventpoll *ep = nullptr;
    int error = ep_alloc(&ep);
    if (error < 0)
        return error;
    int fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) {
        ep_free(ep);
        return fd;
    }
    struct file *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
    if (IS_ERR(file)) {
        put_unused_fd(fd);
        ep_free(ep);
        return PTR_ERR(file);
    }
    ep->file = file;
    fd_install(fd, file);
    return fd;
}

long sys_epoll_create(int size)
{
    if (size <= 0)
        return -EINVAL;
    return sys_epoll_create1(0);
}

long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event __user *event)
{
    struct epoll_event epds;
    if (ep_op_has_event(op) && copy_from_user(&epds, event, sizeof(epds)))
        return -EFAULT;

    struct fd f = fdget(epfd);
    if (!f.file)
        return -EBADF;
    int error = -EBADF;
    bool full_check = false;
    eventpoll *ep, *tep = nullptr;
    epitem *epi;
    struct fd tf = fdget(fd);
    if (!tf.file)
        goto error_fput;

    error = -EPERM;
    if (!tf.file->f_op->poll)
        goto error_tgt_fput;

    // Without the capability the request is honoured without the bit.
    if (ep_op_has_event(op) && (epds.events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND))
        epds.events &= ~EPOLLWAKEUP;

    error = -EINVAL;
    if (f.file == tf.file || !is_file_epoll(f.file))
        goto error_tgt_fput;

    // An exclusive registration is one-way: it cannot be changed later,
    // and a nested set, whose own wake-ups fan out, cannot take it.  A
    // kernel that stored the bit instead left an item that no later ADD of
    // the same pair could replace.
    if (ep_op_has_event(op) && (epds.events & EPOLLEXCLUSIVE)) {
        if (op == EPOLL_CTL_MOD)
            goto error_tgt_fput;
        if (op == EPOLL_CTL_ADD && (is_file_epoll(tf.file) || (epds.events & ~EPOLLEXCLUSIVE_OK_BITS)))
            goto error_tgt_fput;
    }

    ep = static_cast<eventpoll *>(f.file->private_data);

    // An ADD that may join instances into a chain takes the global lock,
    // so that the loop and path checks see a topology nobody changes.
    mutex_lock(&ep->mtx);
    if (op == EPOLL_CTL_ADD) {
        if (!list_empty(&f.file->f_ep_links) || is_file_epoll(tf.file)) {
            full_check = true;
            mutex_unlock(&ep->mtx);
            mutex_lock(&epmutex);
            if (is_file_epoll(tf.file)) {
                error = -ELOOP;
                if (ep_loop_check(ep, tf.file) != 0) {
                    clear_tfile_check_list();
                    goto error_tgt_fput;
                }
            } else {
                list_add(&tf.file->f_tfile_llink, &tfile_check_list);
            }
            mutex_lock(&ep->mtx);
            if (is_file_epoll(tf.file)) {
                tep = static_cast<eventpoll *>(tf.file->private_data);
                mutex_lock(&tep->mtx);
            }
        }
    }

    epi = ep_find(ep, tf.file, fd);
    error = -EINVAL;
    switch (op) {
    case EPOLL_CTL_ADD:
        if (!epi) {
            epds.events |= POLLERR | POLLHUP;
            error = ep_insert(ep, &epds, tf.file, fd, full_check);
        } else {
            error = -EEXIST;
        }
        if (full_check)
            clear_tfile_check_list();
        break;
    case EPOLL_CTL_DEL:
        error = epi ? ep_remove(ep, epi) : -ENOENT;
        break;
    case EPOLL_CTL_MOD:
        if (epi) {
            if (!(epi->event.events & EPOLLEXCLUSIVE)) {
                epds.events |= POLLERR | POLLHUP;
                error = ep_modify(ep, epi, &epds);
            }
        } else {
            error = -ENOENT;
        }
        break;
    }
    if (tep)
        mutex_unlock(&tep->mtx);
    mutex_unlock(&ep->mtx);

error_tgt_fput:
    if (full_check)
        mutex_unlock(&epmutex);
    fdput(tf);
error_fput:
    fdput(f);
    return error;
}

long sys_epoll_wait(int epfd, struct epoll_event __user *events, int maxevents, int timeout)
{
    if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
        return -EINVAL;
    if (!access_ok(events, (unsigned long)maxevents * sizeof(struct epoll_event)))
        return -EFAULT;
    struct fd f = fdget(epfd);
    if (!f.file)
        return -EBADF;
    int error = -EINVAL;
    if (is_file_epoll(f.file))
        error = ep_poll(static_cast<eventpoll *>(f.file->private_data), events, maxevents, timeout);
    fdput(f);
    return error;
}

long sys_epoll_pwait(int epfd, struct epoll_event __user *events, int maxevents, int timeout,
                     const sigset_t __user *sigmask, size_t sigsetsize)
{
    sigset_t ksigmask, sigsaved;
    if (sigmask) {
        if (sigsetsize != sizeof(sigset_t))
            return -EINVAL;
        if (copy_from_user(&ksigmask, sigmask, sizeof(ksigmask)))
            return -EFAULT;
        sigsaved = current->blocked;
        set_current_blocked(&ksigmask);
    }
    long error = sys_epoll_wait(epfd, events, maxevents, timeout);
    if (sigmask) {
        // Interrupted: the handler runs under the wait's mask and the old
        // one comes back after it.
        if (error == -EINTR) {
            current->saved_sigmask = sigsaved;
            set_restore_sigmask();
        } else {
            set_current_blocked(&sigsaved);
        }
    }
    return error;
}

} // extern "C"
