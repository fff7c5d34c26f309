// Asynchronous function calls.  async_lock (taken with interrupts saved,
// since callers may have them disabled) guards the cookie counter and both
// pending lists.  Entries are appended in cookie order and cookies only
// grow, so the first entry of a list is its lowest unfinished cookie.
// Waiters sleep on async_done and re-check after every completion.
#include <tovix/async.h>
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/ktime.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/timekeeping.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

#include "workqueue_internal.h"

namespace {

constexpr async_cookie_t ASYNC_COOKIE_MAX = ~(async_cookie_t)0;
// Above this many outstanding entries, calls run at once in the caller.
constexpr int MAX_WORK = 32768;

struct async_entry {
    struct list_head domain_list;
    struct list_head global_list;
    struct work_struct work;
    async_cookie_t cookie;
    async_func_t func;
    void *data;
    struct async_domain *domain;
};

async_cookie_t next_cookie = 1;
LIST_HEAD(async_global_pending);
DEFINE_SPINLOCK(async_lock);
DECLARE_WAIT_QUEUE_HEAD(async_done);
atomic_t entry_count;

bool debugging_boot() { return initcall_debug && system_state == SYSTEM_BOOTING; }

async_cookie_t lowest_in_progress(struct async_domain *domain)
{
    struct list_head *pending = domain ? &domain->pending : &async_global_pending;
    async_cookie_t ret = ASYNC_COOKIE_MAX;
    unsigned long flags;
    spin_lock_irqsave(&async_lock, flags);
    if (!list_empty(pending)) {
        if (domain)
            ret = list_first_entry(pending, struct async_entry, domain_list)->cookie;
        else
            ret = list_first_entry(pending, struct async_entry, global_list)->cookie;
    }
    spin_unlock_irqrestore(&async_lock, flags);
    return ret;
}

void async_run_entry_fn(struct work_struct *work)
{
    struct async_entry *entry = container_of(work, struct async_entry, work);
    ktime_t calltime = 0;
    if (debugging_boot()) {
        printk(KERN_DEBUG "calling  %lli_%pF @ %i\n", (long long)entry->cookie, (void *)entry->func,
               task_pid_vnr(current));
        calltime = ktime_get();
    }
    entry->func(entry->data, entry->cookie);
    if (debugging_boot()) {
        s64 delta = ktime_to_ns(ktime_sub(ktime_get(), calltime));
        printk(KERN_DEBUG "initcall %lli_%pF returned 0 after %lld usecs\n", (long long)entry->cookie,
               (void *)entry->func, (long long)(delta >> 10));
    }

    unsigned long flags;
    spin_lock_irqsave(&async_lock, flags);
    list_del_init(&entry->domain_list);
    list_del_init(&entry->global_list);
    kfree(entry);
    atomic_dec(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);

    wake_up_all(&async_done);
}

async_cookie_t __async_schedule(async_func_t func, void *data, struct async_domain *domain)
{
    auto *entry = (struct async_entry *)kzalloc(sizeof(struct async_entry), GFP_ATOMIC_CTX);
    unsigned long flags;

    // Out of memory or too much queued: do it now, still with a cookie.
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        spin_lock_irqsave(&async_lock, flags);
        async_cookie_t newcookie = next_cookie++;
        spin_unlock_irqrestore(&async_lock, flags);
        func(data, newcookie);
        return newcookie;
    }

    INIT_LIST_HEAD(&entry->domain_list);
    INIT_LIST_HEAD(&entry->global_list);
    INIT_WORK(&entry->work, async_run_entry_fn);
    entry->func = func;
    entry->data = data;
    entry->domain = domain;

    spin_lock_irqsave(&async_lock, flags);
    async_cookie_t newcookie = entry->cookie = next_cookie++;
    list_add_tail(&entry->domain_list, &domain->pending);
    if (domain->registered)
        list_add_tail(&entry->global_list, &async_global_pending);
    atomic_inc(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);

    // Module loading reads it after the module's initialisation.
    current->flags |= PF_USED_ASYNC;

    queue_work(system_unbound_wq, &entry->work);
    return newcookie;
}

} // namespace

extern "C" {

ASYNC_DOMAIN(async_dfl_domain);

async_cookie_t async_schedule(async_func_t func, void *data)
{
    return __async_schedule(func, data, &async_dfl_domain);
}

async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
    return __async_schedule(func, data, domain);
}

void async_synchronize_full(void) { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_unregister_domain(struct async_domain *domain)
{
    unsigned long flags;
    spin_lock_irqsave(&async_lock, flags);
    WARN_ON(!domain->registered || !list_empty(&domain->pending));
    domain->registered = 0;
    spin_unlock_irqrestore(&async_lock, flags);
}

void async_synchronize_full_domain(struct async_domain *domain)
{
    async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
    ktime_t starttime = 0;
    if (debugging_boot()) {
        printk(KERN_DEBUG "async_waiting @ %i\n", task_pid_vnr(current));
        starttime = ktime_get();
    }

    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    for (;;) {
        prepare_to_wait(&async_done, &wait, (int)TASK_UNINTERRUPTIBLE);
        if (lowest_in_progress(domain) >= cookie)
            break;
        schedule();
    }
    finish_wait(&async_done, &wait);

    if (debugging_boot()) {
        s64 delta = ktime_to_ns(ktime_sub(ktime_get(), starttime));
        printk(KERN_DEBUG "async_continuing @ %i after %lli usec\n", task_pid_vnr(current),
               (long long)(delta >> 10));
    }
}

void async_synchronize_cookie(async_cookie_t cookie)
{
    async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

bool current_is_async(void)
{
    struct worker *worker = wq_task_worker(current);
    return worker && worker->current_func == async_run_entry_fn;
}

} // extern "C"
