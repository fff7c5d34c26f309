// A memory cgroup out of memory, and the events user space hears about
// its groups.
//
// A charge that fails after reclaim only records the group in the task
// (`mem_cgroup_oom`); the fault path unwinds with every lock released and
// its end (`mem_cgroup_oom_synchronize`) either runs the group's killer
// or sleeps until the group has memory again.  One task at a time
// handles an OOM of overlapping subtrees (the `oom_lock` flags); the
// others sleep on one queue whose wake function picks the waiters of the
// woken group's subtree or ancestors.
//
// Events: usage thresholds (RCU-read arrays replaced under the group's
// thresholds mutex), OOM notifications (lists under `memcg_oom_lock`),
// and the "cgroup.event_control" registrations that also serve pressure
// levels.  A registration lives until its eventfd is closed (the eventfd's
// POLLHUP wake-up queues its removal) or the group goes offline.
#include <climits>

#include <tovix/eventfd.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/kernfs.h>
#include <tovix/kstrtox.h>
#include <tovix/memcg_threshold.h>
#include <tovix/namei.h>
#include <tovix/oom.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/sort.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/vmpressure.h>

#include "memcontrol_internal.h"

namespace {

// Guards every group's `oom_lock` and `oom_notify` list.
DEFINE_SPINLOCK(memcg_oom_lock);
DECLARE_WAIT_QUEUE_HEAD(memcg_oom_waitq);

struct oom_wait_info {
    struct mem_cgroup *memcg;
    wait_queue_t wait;
};

int memcg_oom_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    auto *wake_memcg = static_cast<struct mem_cgroup *>(key);
    struct mem_cgroup *oom_wait_memcg = container_of(wait, struct oom_wait_info, wait)->memcg;
    // Memory freed in the waiter's subtree, or above it, may let it on.
    if (!__mem_cgroup_same_or_subtree(oom_wait_memcg, wake_memcg) &&
        !__mem_cgroup_same_or_subtree(wake_memcg, oom_wait_memcg))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

// Takes the OOM lock of memcg's whole subtree, or none of it.
bool mem_cgroup_oom_trylock(struct mem_cgroup *memcg)
{
    struct mem_cgroup *iter, *failed = nullptr;
    spin_lock(&memcg_oom_lock);
    for_each_mem_cgroup_tree(iter, memcg)
    {
        if (iter->oom_lock) {
            failed = iter;
            mem_cgroup_iter_break(memcg, iter);
            break;
        }
        iter->oom_lock = true;
    }
    if (failed) {
        // Another task handles an overlapping subtree: give back what
        // was taken, up to the group that stopped us.
        for_each_mem_cgroup_tree(iter, memcg)
        {
            if (iter == failed) {
                mem_cgroup_iter_break(memcg, iter);
                break;
            }
            iter->oom_lock = false;
        }
    }
    spin_unlock(&memcg_oom_lock);
    return !failed;
}

void mem_cgroup_oom_unlock(struct mem_cgroup *memcg)
{
    struct mem_cgroup *iter;
    spin_lock(&memcg_oom_lock);
    for_each_mem_cgroup_tree(iter, memcg) iter->oom_lock = false;
    spin_unlock(&memcg_oom_lock);
}

void mem_cgroup_oom_notify(struct mem_cgroup *memcg)
{
    struct mem_cgroup *iter;
    spin_lock(&memcg_oom_lock);
    for_each_mem_cgroup_tree(iter, memcg)
    {
        for (mem_cgroup_eventfd_list &ev : list_entries(&iter->oom_notify, mem_cgroup_eventfd_list, list))
            eventfd_signal(ev.eventfd, 1);
    }
    spin_unlock(&memcg_oom_lock);
}

// The statistics counters and LRU lists as the OOM report names them.
constexpr const char *oom_stat_names[MEM_CGROUP_STAT_NSTATS] = {"cache",     "rss",       "rss_huge",
                                                                "mapped_file", "writeback", "swap"};
constexpr const char *oom_lru_names[NR_LRU_LISTS] = {"inactive_anon", "active_anon", "inactive_file",
                                                     "active_file", "unevictable"};

// Paths for the report; one report at a time uses the buffers.
DEFINE_SPINLOCK(oom_info_lock);
char oom_path_a[256], oom_path_b[256];

const char *memcg_path(struct mem_cgroup *memcg, char *buf, size_t len)
{
    const char *p = kernfs_path(memcg->css.cgroup->kn, buf, len);
    return p ? p : "(too long)";
}

// ---- usage thresholds

int compare_thresholds(const void *a, const void *b)
{
    u64 x = static_cast<const struct mem_cgroup_threshold *>(a)->threshold;
    u64 y = static_cast<const struct mem_cgroup_threshold *>(b)->threshold;
    return x < y ? -1 : x > y ? 1 : 0;
}

size_t threshold_ary_bytes(unsigned int size)
{
    return sizeof(mem_cgroup_threshold_ary) + size * sizeof(struct mem_cgroup_threshold);
}

int __mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args,
                                      enum res_type type)
{
    unsigned long long threshold;
    int ret = res_counter_memparse_write_strategy(args, &threshold);
    if (ret)
        return ret;
    bool swap = type == _MEMSWAP;
    struct mem_cgroup_thresholds *thresholds = swap ? &memcg->memsw_thresholds : &memcg->thresholds;

    mutex_lock(&memcg->thresholds_lock);
    u64 usage = mem_cgroup_usage(memcg, swap);
    // Crossings up to now belong to the listeners registered before.
    if (thresholds->primary)
        __mem_cgroup_threshold(memcg, swap);
    unsigned int size = thresholds->primary ? thresholds->primary->size + 1 : 1;
    auto *new_ = static_cast<mem_cgroup_threshold_ary *>(kmalloc(threshold_ary_bytes(size), GFP_KERNEL_CTX));
    if (!new_) {
        ret = -ENOMEM;
        goto unlock;
    }
    new_->size = size;
    if (thresholds->primary)
        memcpy(new_->entries, thresholds->primary->entries, (size - 1) * sizeof(struct mem_cgroup_threshold));
    new_->entries[size - 1].eventfd = eventfd;
    new_->entries[size - 1].threshold = threshold;
    sort(new_->entries, size, sizeof(struct mem_cgroup_threshold), compare_thresholds, nullptr);
    new_->current_threshold = memcg_threshold_current(new_->entries, size, usage);

    kfree(thresholds->spare);
    thresholds->spare = thresholds->primary;
    rcu_assign_pointer(thresholds->primary, new_);
    // The spare may be reused only once no check reads it.
    synchronize_rcu();
unlock:
    mutex_unlock(&memcg->thresholds_lock);
    return ret;
}

void __mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, enum res_type type)
{
    bool swap = type == _MEMSWAP;
    struct mem_cgroup_thresholds *thresholds = swap ? &memcg->memsw_thresholds : &memcg->thresholds;

    mutex_lock(&memcg->thresholds_lock);
    struct mem_cgroup_threshold_ary *old = thresholds->primary;
    if (!old) {
        mutex_unlock(&memcg->thresholds_lock);
        return;
    }
    u64 usage = mem_cgroup_usage(memcg, swap);
    __mem_cgroup_threshold(memcg, swap);

    unsigned int size = 0;
    for (unsigned int i = 0; i < old->size; i++)
        if (old->entries[i].eventfd != eventfd)
            size++;
    if (size == old->size) {
        // Nothing of this eventfd (its entries went with an earlier
        // removal of a double registration): the array stays.
        mutex_unlock(&memcg->thresholds_lock);
        return;
    }

    struct mem_cgroup_threshold_ary *new_ = nullptr;
    if (size) {
        // The spare holds at least its `size` entries.  A spare too small
        // (or none, after a removal that emptied the array) is replaced;
        // the eventfd is going away, so this cannot fail.
        new_ = thresholds->spare;
        if (!new_ || new_->size < size) {
            kfree(new_);
            thresholds->spare = nullptr;
            new_ = static_cast<mem_cgroup_threshold_ary *>(
                kmalloc(threshold_ary_bytes(size), GFP_KERNEL_CTX | GFP_MUST_SUCCEED));
        }
        new_->size = size;
        new_->current_threshold = -1;
        for (unsigned int i = 0, j = 0; i < old->size; i++) {
            if (old->entries[i].eventfd == eventfd)
                continue;
            new_->entries[j] = old->entries[i];
            if (new_->entries[j].threshold <= usage)
                new_->current_threshold = (int)j;
            j++;
        }
        thresholds->spare = old;
        rcu_assign_pointer(thresholds->primary, new_);
        synchronize_rcu();
    } else {
        kfree(thresholds->spare);
        thresholds->spare = nullptr;
        rcu_assign_pointer(thresholds->primary, nullptr);
        synchronize_rcu();
        kfree(old);
    }
    mutex_unlock(&memcg->thresholds_lock);
}

// ---- "cgroup.event_control"

void memcg_event_remove(struct work_struct *work)
{
    struct mem_cgroup_event *event = container_of(work, struct mem_cgroup_event, remove);
    struct mem_cgroup *memcg = event->memcg;
    remove_wait_queue(event->wqh, &event->wait);
    event->unregister_event(memcg, event->eventfd);
    // The listener learns that the registration is gone.
    eventfd_signal(event->eventfd, 1);
    eventfd_ctx_put(event->eventfd);
    kfree(event);
    css_put(&memcg->css);
}

// Runs with the eventfd's queue lock held: only queues the removal.
int memcg_event_wake(wait_queue_t *wait, unsigned, int, void *key)
{
    struct mem_cgroup_event *event = container_of(wait, struct mem_cgroup_event, wait);
    struct mem_cgroup *memcg = event->memcg;
    unsigned long flags = reinterpret_cast<unsigned long>(key);
    if (flags & POLLHUP) {
        spin_lock(&memcg->event_list_lock);
        if (!list_empty(&event->list)) {
            list_del_init(&event->list);
            schedule_work(&event->remove);
        }
        spin_unlock(&memcg->event_list_lock);
    }
    return 0;
}

void memcg_event_ptable_queue_proc(struct file *, wait_queue_head_t *wqh, poll_table *pt)
{
    struct mem_cgroup_event *event = container_of(pt, struct mem_cgroup_event, pt);
    event->wqh = wqh;
    add_wait_queue(wqh, &event->wait);
}

// Parses "<event fd> <control fd>[ <args>]": 0 and the parts, or -EINVAL.
int parse_event_control(char *buf, unsigned int *efd, unsigned int *cfd, char **args)
{
    char *endp;
    *efd = (unsigned int)simple_strtoul(buf, &endp, 10);
    if (endp == buf || *endp != ' ')
        return -EINVAL;
    buf = endp + 1;
    *cfd = (unsigned int)simple_strtoul(buf, &endp, 10);
    if (endp == buf)
        return -EINVAL;
    if (*endp == '\0')
        *args = endp;
    else if (*endp == ' ')
        *args = endp + 1;
    else
        return -EINVAL;
    return 0;
}

} // namespace

extern "C" {

// ---- the fault path's bracket

void mem_cgroup_oom_enable(void) { current->memcg_oom.may_oom = 1; }

void mem_cgroup_oom_disable(void) { current->memcg_oom.may_oom = 0; }

bool task_in_mem_cgroup(struct task_struct *task, const struct mem_cgroup *memcg)
{
    struct mem_cgroup *curr = nullptr;
    struct task_struct *p = find_lock_task_mm(task);
    if (p) {
        curr = get_mem_cgroup_from_mm(p->mm);
        task_unlock(p);
    } else {
        // Every thread let go of its memory: its own group decides.
        rcu_read_lock();
        curr = mem_cgroup_from_task(task);
        if (curr)
            css_get(&curr->css);
        rcu_read_unlock();
    }
    if (!curr)
        return false;
    bool ret = __mem_cgroup_same_or_subtree(memcg, curr);
    css_put(&curr->css);
    return ret;
}

void mem_cgroup_oom(struct mem_cgroup *memcg, gfp_t mask, int order)
{
    // Only a user fault can unwind and come back to handle it.
    if (!current->memcg_oom.may_oom)
        return;
    css_get(&memcg->css);
    current->memcg_oom.memcg = memcg;
    current->memcg_oom.gfp_mask = mask;
    current->memcg_oom.order = order;
}

bool mem_cgroup_oom_synchronize(bool handle)
{
    struct mem_cgroup *memcg = current->memcg_oom.memcg;
    if (!memcg)
        return false;
    if (handle) {
        struct oom_wait_info owait;
        owait.memcg = memcg;
        owait.wait.flags = 0;
        owait.wait.func = memcg_oom_wake_function;
        owait.wait.private_ = current;
        INIT_LIST_HEAD(&owait.wait.task_list);

        prepare_to_wait(&memcg_oom_waitq, &owait.wait, TASK_KILLABLE);
        mem_cgroup_mark_under_oom(memcg);
        bool locked = mem_cgroup_oom_trylock(memcg);
        if (locked)
            mem_cgroup_oom_notify(memcg);
        if (locked && !memcg->oom_kill_disable) {
            mem_cgroup_unmark_under_oom(memcg);
            finish_wait(&memcg_oom_waitq, &owait.wait);
            mem_cgroup_out_of_memory(memcg, current->memcg_oom.gfp_mask, current->memcg_oom.order);
        } else {
            schedule();
            mem_cgroup_unmark_under_oom(memcg);
            finish_wait(&memcg_oom_waitq, &owait.wait);
        }
        if (locked) {
            mem_cgroup_oom_unlock(memcg);
            // Tasks that slept while this one handled it try again.
            memcg_oom_recover(memcg);
        }
    }
    current->memcg_oom.memcg = nullptr;
    css_put(&memcg->css);
    return true;
}

void memcg_wakeup_oom(struct mem_cgroup *memcg)
{
    atomic_inc(&memcg->oom_wakeups);
    __wake_up(&memcg_oom_waitq, TASK_NORMAL, 0, memcg);
}

void mem_cgroup_mark_under_oom(struct mem_cgroup *memcg)
{
    struct mem_cgroup *iter;
    for_each_mem_cgroup_tree(iter, memcg) atomic_inc(&iter->under_oom);
}

void mem_cgroup_unmark_under_oom(struct mem_cgroup *memcg)
{
    struct mem_cgroup *iter;
    for_each_mem_cgroup_tree(iter, memcg) atomic_add_unless(&iter->under_oom, -1, 0);
}

u64 mem_cgroup_get_limit(struct mem_cgroup *memcg)
{
    u64 limit = res_counter_read_u64(&memcg->res, RES_LIMIT);
    // With swap allowed the group may use its swap space as well, up to
    // its memory+swap limit.
    if (mem_cgroup_swappiness(memcg)) {
        u64 swap = (u64)total_swap_pages << PAGE_SHIFT;
        u64 memsw = res_counter_read_u64(&memcg->memsw, RES_LIMIT);
        u64 sum = limit + swap;
        if (sum < limit)
            sum = RES_COUNTER_MAX; // an unlimited memory limit stays unlimited
        limit = sum < memsw ? sum : memsw;
    }
    return limit;
}

void mem_cgroup_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order)
{
    // A task on its way out frees its memory soon: it gets the reserves.
    if (fatal_signal_pending(current) || (current->flags & PF_EXITING)) {
        mark_tsk_oom_victim(current);
        return;
    }
    check_panic_on_oom(CONSTRAINT_MEMCG, gfp_mask, order, nullptr);
    u64 limit_pages = mem_cgroup_get_limit(memcg) >> PAGE_SHIFT;
    unsigned long totalpages = limit_pages > ULONG_MAX ? ULONG_MAX : (unsigned long)limit_pages;
    if (!totalpages)
        totalpages = 1;

    struct task_struct *chosen = nullptr;
    unsigned long chosen_points = 0;
    struct mem_cgroup *iter;
    for_each_mem_cgroup_tree(iter, memcg)
    {
        struct css_task_iter it;
        struct task_struct *task;
        css_task_iter_start(&iter->css, &it);
        while ((task = css_task_iter_next(&it))) {
            switch (oom_scan_process_thread(task, totalpages, nullptr, false)) {
            case OOM_SCAN_SELECT:
                if (chosen)
                    put_task_struct(chosen);
                chosen = task;
                chosen_points = ULONG_MAX;
                get_task_struct(chosen);
                continue;
            case OOM_SCAN_CONTINUE:
                continue;
            case OOM_SCAN_ABORT:
                // A victim is on its way out already.
                css_task_iter_end(&it);
                mem_cgroup_iter_break(memcg, iter);
                if (chosen)
                    put_task_struct(chosen);
                return;
            case OOM_SCAN_OK:
                break;
            }
            unsigned long points = oom_badness(task, memcg, nullptr, totalpages);
            if (!points || points < chosen_points)
                continue;
            // Of equal scores the thread-group leader chosen is kept.
            if (points == chosen_points && chosen && thread_group_leader(chosen))
                continue;
            if (chosen)
                put_task_struct(chosen);
            chosen = task;
            chosen_points = points;
            get_task_struct(chosen);
        }
        css_task_iter_end(&it);
    }
    if (!chosen)
        return;
    unsigned int score = chosen_points == ULONG_MAX
                             ? 1000
                             : (unsigned int)((unsigned long long)chosen_points * 1000 / totalpages);
    oom_kill_process(chosen, gfp_mask, order, score, totalpages, memcg, nullptr, "Memory cgroup out of memory");
}

void mem_cgroup_print_oom_info(struct mem_cgroup *memcg, struct task_struct *p)
{
    if (!memcg || !p)
        return;
    unsigned long flags;
    spin_lock_irqsave(&oom_info_lock, flags);
    rcu_read_lock();
    struct mem_cgroup *task_memcg = mem_cgroup_from_task(p);
    const char *task_path = task_memcg ? memcg_path(task_memcg, oom_path_a, sizeof oom_path_a) : "?";
    rcu_read_unlock();
    pr_info("Task in %s killed as a result of limit of %s\n", task_path,
            memcg_path(memcg, oom_path_b, sizeof oom_path_b));
    pr_info("memory: usage %llukB, limit %llukB, failcnt %llu\n", res_counter_read_u64(&memcg->res, RES_USAGE) >> 10,
            res_counter_read_u64(&memcg->res, RES_LIMIT) >> 10, res_counter_read_u64(&memcg->res, RES_FAILCNT));
    pr_info("memory+swap: usage %llukB, limit %llukB, failcnt %llu\n",
            res_counter_read_u64(&memcg->memsw, RES_USAGE) >> 10,
            res_counter_read_u64(&memcg->memsw, RES_LIMIT) >> 10,
            res_counter_read_u64(&memcg->memsw, RES_FAILCNT));
    pr_info("kmem: usage %llukB, limit %llukB, failcnt %llu\n", res_counter_read_u64(&memcg->kmem, RES_USAGE) >> 10,
            res_counter_read_u64(&memcg->kmem, RES_LIMIT) >> 10, res_counter_read_u64(&memcg->kmem, RES_FAILCNT));
    spin_unlock_irqrestore(&oom_info_lock, flags);

    struct mem_cgroup *iter;
    for_each_mem_cgroup_tree(iter, memcg)
    {
        spin_lock_irqsave(&oom_info_lock, flags);
        pr_info("Memory cgroup stats for %s:", memcg_path(iter, oom_path_a, sizeof oom_path_a));
        spin_unlock_irqrestore(&oom_info_lock, flags);
        for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
            if (i == MEM_CGROUP_STAT_SWAP && !do_swap_account)
                continue;
            pr_cont(" %s:%ldKB", oom_stat_names[i],
                    mem_cgroup_read_stat(iter, static_cast<enum mem_cgroup_stat_index>(i)) * (long)(PAGE_SIZE / 1024));
        }
        for (int i = 0; i < NR_LRU_LISTS; i++)
            pr_cont(" %s:%luKB", oom_lru_names[i], mem_cgroup_nr_lru_pages(iter, 1u << i) * (PAGE_SIZE / 1024));
        pr_cont("\n");
    }
}

// ---- usage thresholds

void __mem_cgroup_threshold(struct mem_cgroup *memcg, bool swap)
{
    rcu_read_lock();
    struct mem_cgroup_threshold_ary *t =
        rcu_dereference(swap ? memcg->memsw_thresholds.primary : memcg->thresholds.primary);
    if (t) {
        u64 usage = mem_cgroup_usage(memcg, swap);
        t->current_threshold = memcg_threshold_walk(&t->entries[0], t->size, t->current_threshold, usage,
                                                    [](struct mem_cgroup_threshold &e) { eventfd_signal(e.eventfd, 1); });
    }
    rcu_read_unlock();
}

void mem_cgroup_threshold(struct mem_cgroup *memcg)
{
    for (; memcg; memcg = parent_mem_cgroup(memcg)) {
        __mem_cgroup_threshold(memcg, false);
        if (do_swap_account)
            __mem_cgroup_threshold(memcg, true);
    }
}

int mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
    return __mem_cgroup_usage_register_event(memcg, eventfd, args, _MEM);
}

int memsw_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
    return __mem_cgroup_usage_register_event(memcg, eventfd, args, _MEMSWAP);
}

void mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
    __mem_cgroup_usage_unregister_event(memcg, eventfd, _MEM);
}

void memsw_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
    __mem_cgroup_usage_unregister_event(memcg, eventfd, _MEMSWAP);
}

// ---- OOM notification

int mem_cgroup_oom_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *)
{
    auto *ev = static_cast<mem_cgroup_eventfd_list *>(kmalloc(sizeof(mem_cgroup_eventfd_list), GFP_KERNEL_CTX));
    if (!ev)
        return -ENOMEM;
    spin_lock(&memcg_oom_lock);
    ev->eventfd = eventfd;
    list_add(&ev->list, &memcg->oom_notify);
    // Already under OOM: the listener hears of it at once.
    if (atomic_read(&memcg->under_oom))
        eventfd_signal(eventfd, 1);
    spin_unlock(&memcg_oom_lock);
    return 0;
}

void mem_cgroup_oom_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
    spin_lock(&memcg_oom_lock);
    for (mem_cgroup_eventfd_list &ev : list_entries(&memcg->oom_notify, mem_cgroup_eventfd_list, list)) {
        if (ev.eventfd != eventfd)
            continue;
        list_del(&ev.list);
        kfree(&ev);
    }
    spin_unlock(&memcg_oom_lock);
}

int mem_cgroup_oom_control_read(struct seq_file *sf, void *)
{
    auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);
    struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
    seq_printf(sf, "oom_kill_disable %d\n", memcg->oom_kill_disable);
    seq_printf(sf, "under_oom %d\n", atomic_read(&memcg->under_oom) ? 1 : 0);
    return 0;
}

int mem_cgroup_oom_control_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    // The root's killer is the system's own.
    if (!css->parent || !((val == 0) || (val == 1)))
        return -EINVAL;
    memcg->oom_kill_disable = (int)val;
    if (!val)
        memcg_oom_recover(memcg);
    return 0;
}

// ---- "cgroup.event_control"

ssize_t memcg_write_event_control(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    struct cgroup_subsys_state *css = of_css(of);
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    buf = strim(buf);
    unsigned int efd, cfd;
    char *args;
    int ret = parse_event_control(buf, &efd, &cfd, &args);
    if (ret)
        return ret;

    auto *event = static_cast<mem_cgroup_event *>(kzalloc(sizeof(mem_cgroup_event), GFP_KERNEL_CTX));
    if (!event)
        return -ENOMEM;
    event->memcg = memcg;
    INIT_LIST_HEAD(&event->list);
    init_poll_funcptr(&event->pt, memcg_event_ptable_queue_proc);
    event->wait.flags = 0;
    event->wait.func = memcg_event_wake;
    event->wait.private_ = nullptr;
    INIT_LIST_HEAD(&event->wait.task_list);
    INIT_WORK(&event->remove, memcg_event_remove);

    struct fd efile = fdget(efd), cfile = {};
    struct cgroup_subsys_state *cfile_css = nullptr;
    const char *name;
    if (!efile.file) {
        ret = -EBADF;
        goto out_kfree;
    }
    event->eventfd = eventfd_ctx_fileget(efile.file);
    if (IS_ERR(event->eventfd)) {
        ret = (int)PTR_ERR(event->eventfd);
        goto out_put_efile;
    }
    cfile = fdget(cfd);
    if (!cfile.file) {
        ret = -EBADF;
        goto out_put_eventfd;
    }
    // Reading the control file is what registering on it stands for.
    ret = inode_permission(file_inode(cfile.file), PERM_READ);
    if (ret < 0)
        goto out_put_cfile;

    name = reinterpret_cast<const char *>(cfile.file->f_path.dentry->d_name.name);
    if (!strcmp(name, "memory.usage_in_bytes")) {
        event->register_event = mem_cgroup_usage_register_event;
        event->unregister_event = mem_cgroup_usage_unregister_event;
    } else if (!strcmp(name, "memory.oom_control")) {
        event->register_event = mem_cgroup_oom_register_event;
        event->unregister_event = mem_cgroup_oom_unregister_event;
    } else if (!strcmp(name, "memory.pressure_level")) {
        event->register_event = vmpressure_register_event;
        event->unregister_event = vmpressure_unregister_event;
    } else if (!strcmp(name, "memory.memsw.usage_in_bytes")) {
        event->register_event = memsw_cgroup_usage_register_event;
        event->unregister_event = memsw_cgroup_usage_unregister_event;
    } else {
        ret = -EINVAL;
        goto out_put_cfile;
    }

    // The control file must be one of this group's own.
    cfile_css = css_tryget_online_from_dir(cfile.file->f_path.dentry->d_parent, &memory_cgrp_subsys);
    ret = -EINVAL;
    if (IS_ERR(cfile_css))
        goto out_put_cfile;
    if (cfile_css != css) {
        css_put(cfile_css);
        goto out_put_cfile;
    }

    ret = event->register_event(memcg, event->eventfd, args);
    if (ret)
        goto out_put_css;

    efile.file->f_op->poll(efile.file, &event->pt);
    spin_lock(&memcg->event_list_lock);
    list_add(&event->list, &memcg->event_list);
    spin_unlock(&memcg->event_list_lock);
    fdput(cfile);
    fdput(efile);
    return (ssize_t)nbytes;

out_put_css:
    css_put(css);
out_put_cfile:
    fdput(cfile);
out_put_eventfd:
    eventfd_ctx_put(event->eventfd);
out_put_efile:
    fdput(efile);
out_kfree:
    kfree(event);
    return ret;
}

void memcg_offline_events(struct mem_cgroup *memcg)
{
    spin_lock(&memcg->event_list_lock);
    for (mem_cgroup_event &event : list_entries(&memcg->event_list, mem_cgroup_event, list)) {
        list_del_init(&event.list);
        schedule_work(&event.remove);
    }
    spin_unlock(&memcg->event_list_lock);
}

} // extern "C"
