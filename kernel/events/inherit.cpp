// Per-task events over the task's life: copying inheritable events into a
// child at fork, folding the child's results back into the events they
// came from at exit, switching enable_on_exec events on at exec.
//
// Inheritance runs in the parent, before the child is visible to anyone:
// the child's contexts need no lock except around insertions the
// scheduler could observe.  Exit runs in the exiting task.  An inherited
// event always points at its root (the event a user or the kernel
// created), never at an intermediate child, so grandchildren fold straight
// into the root.
#include <tovix/perf_event.h>

#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>

namespace {

constexpr int kSlots = perf_nr_task_contexts;
static_assert(sizeof(((struct task_struct *)nullptr)->perf_event_ctxp) / sizeof(void *) == kSlots);

// A reference unless the count already reached 0 (the event is being
// freed).
bool get_event_unless_dead(struct perf_event *event)
{
    long old = atomic_long_read(&event->refcount);
    while (old != 0) {
        if (__atomic_compare_exchange_n(&event->refcount.counter, &old, old + 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

// Ends ctx's standing as a copy of another (context lock held).  The old
// parent is returned with a reference of its own, which the caller drops
// once the lock is gone: the last put of a context must not run under a
// raw lock.
struct perf_event_context *unclone_locked(struct perf_event_context *ctx)
{
    struct perf_event_context *parent = ctx->parent_ctx;
    if (parent)
        get_ctx(parent);
    unclone_ctx(ctx);
    return parent;
}

// ---- fork

// A copy of parent_event's root for child, in child_ctx, under leader
// (none for a group leader).  An error pointer on failure; null, without
// an error, when the root is already going away.
struct perf_event *inherit_event(struct perf_event *parent_event, struct task_struct *child,
                                 struct perf_event *leader, struct perf_event_context *child_ctx)
{
    struct perf_event *root = parent_event->parent ? parent_event->parent : parent_event;

    struct perf_event *child_event =
        perf_event_alloc(&root->attr, root->cpu, child, leader, root, nullptr, nullptr);
    if (IS_ERR(child_event))
        return child_event;

    if (!get_event_unless_dead(root)) {
        free_event(child_event);
        return nullptr;
    }

    get_ctx(child_ctx);
    child_event->state = root->state >= PERF_EVENT_STATE_INACTIVE ? PERF_EVENT_STATE_INACTIVE : PERF_EVENT_STATE_OFF;

    // Frequency mode: the child starts from the period the root has
    // settled on, not from the first guess.
    if (root->attr.freq) {
        u64 period = root->hw.sample_period;
        child_event->hw.sample_period = period;
        child_event->hw.last_period = period;
        atomic64_set(&child_event->hw.period_left, (s64)period);
    }

    child_event->overflow_handler = root->overflow_handler;
    child_event->overflow_handler_context = root->overflow_handler_context;

    // The child is not running: the install adds the event directly.
    perf_install_in_context(child_ctx, child_event, child_event->cpu);
    perf_event__header_size(child_event);
    perf_event__id_header_size(child_event);

    mutex_lock(&root->child_mutex);
    list_add_tail(&child_event->child_list, &root->child_list);
    mutex_unlock(&root->child_mutex);
    return child_event;
}

int inherit_group(struct perf_event *parent_leader, struct task_struct *child, struct perf_event_context *child_ctx)
{
    mutex_lock(&child_ctx->mutex);
    int ret = 0;
    struct perf_event *leader = inherit_event(parent_leader, child, nullptr, child_ctx);
    if (IS_ERR(leader)) {
        ret = (int)PTR_ERR(leader);
    } else {
        struct perf_event *sub;
        list_for_each_entry(sub, &parent_leader->sibling_list, group_entry) {
            struct perf_event *copy = inherit_event(sub, child, leader, child_ctx);
            if (IS_ERR(copy)) {
                ret = (int)PTR_ERR(copy);
                break;
            }
        }
    }
    mutex_unlock(&child_ctx->mutex);
    return ret;
}

// One group of the parent's context: skipped (and the child no full
// clone) without inherit; else copied into the child's context of the
// same slot, which is made on first need.
int inherit_task_group(struct perf_event *event, struct perf_event_context *parent_ctx, struct task_struct *child,
                       int ctxn, bool *inherited_all)
{
    if (!event->attr.inherit) {
        *inherited_all = false;
        return 0;
    }

    if (!child->perf_event_ctxp[ctxn]) {
        // Installs the new context in the child's slot, referenced and
        // pinned for us; the slot keeps its own reference.
        struct perf_event_context *ctx = find_get_context(parent_ctx->pmu, child, -1);
        if (IS_ERR(ctx)) {
            *inherited_all = false;
            return (int)PTR_ERR(ctx);
        }
        perf_unpin_context(ctx);
        put_ctx(ctx);
    }

    int ret = inherit_group(event, child, child->perf_event_ctxp[ctxn]);
    if (ret)
        *inherited_all = false;
    return ret;
}

int perf_event_init_context(struct task_struct *child, int ctxn)
{
    struct task_struct *parent = current;
    if (!parent->perf_event_ctxp[ctxn])
        return 0;

    struct perf_event_context *parent_ctx = perf_pin_task_context(parent, ctxn);
    if (!parent_ctx)
        return 0;

    bool inherited_all = true;
    int ret = 0;
    unsigned long flags;
    struct perf_event *event;

    mutex_lock(&parent_ctx->mutex);
    list_for_each_entry(event, &parent_ctx->pinned_groups, group_entry) {
        ret = inherit_task_group(event, parent_ctx, child, ctxn, &inherited_all);
        if (ret)
            break;
    }

    // The flexible list is walked without the context lock (allocations
    // sleep): rotation must leave its order alone meanwhile.
    raw_spin_lock_irqsave(&parent_ctx->lock, flags);
    parent_ctx->rotate_disable = 1;
    raw_spin_unlock_irqrestore(&parent_ctx->lock, flags);

    // A failure among the pinned groups fails the fork: a later success
    // among the flexible ones must not hide it.
    if (!ret) {
        list_for_each_entry(event, &parent_ctx->flexible_groups, group_entry) {
            ret = inherit_task_group(event, parent_ctx, child, ctxn, &inherited_all);
            if (ret)
                break;
        }
    }

    raw_spin_lock_irqsave(&parent_ctx->lock, flags);
    parent_ctx->rotate_disable = 0;
    struct perf_event_context *child_ctx = child->perf_event_ctxp[ctxn];
    if (child_ctx && inherited_all) {
        // A clone of a clone names the original, so that parent, child and
        // grandchild contexts all compare equal for the switch-time swap.
        if (parent_ctx->parent_ctx) {
            child_ctx->parent_ctx = parent_ctx->parent_ctx;
            child_ctx->parent_gen = parent_ctx->parent_gen;
        } else {
            child_ctx->parent_ctx = parent_ctx;
            child_ctx->parent_gen = parent_ctx->generation;
        }
        get_ctx(child_ctx->parent_ctx);
    }
    raw_spin_unlock_irqrestore(&parent_ctx->lock, flags);

    mutex_unlock(&parent_ctx->mutex);
    perf_unpin_context(parent_ctx);
    put_ctx(parent_ctx);
    return ret;
}

// ---- exit

// Folds an exited child event into its root, then lets go of the root
// (which may free it, when its file is already closed).
void sync_child_event(struct perf_event *child_event, struct task_struct *child)
{
    struct perf_event *root = child_event->parent;

    if (child_event->attr.inherit_stat)
        perf_event_read_event(child_event, child);

    atomic64_add_return((s64)perf_event_count(child_event), &root->child_count);
    atomic64_add_return((s64)child_event->total_time_enabled, &root->child_total_time_enabled);
    atomic64_add_return((s64)child_event->total_time_running, &root->child_total_time_running);

    mutex_lock(&root->child_mutex);
    list_del_init(&child_event->child_list);
    mutex_unlock(&root->child_mutex);

    put_event(root);
}

void exit_event(struct perf_event *event, struct task_struct *child)
{
    bool inherited = event->parent != nullptr;
    perf_remove_from_context(event, inherited);
    // An event opened on this task through a file stays with its file;
    // an inherited one ends here.
    if (inherited) {
        sync_child_event(event, child);
        free_event(event);
    }
}

void perf_event_exit_task_context(struct task_struct *child, int ctxn)
{
    if (!child->perf_event_ctxp[ctxn]) {
        perf_event_task(child, nullptr, 0);
        return;
    }

    unsigned long flags;
    local_irq_save(flags);
    struct perf_event_context *child_ctx = rcu_dereference_raw(child->perf_event_ctxp[ctxn]);
    // Under the lock, so a concurrent find_get_context either sees the
    // slot with the context or empty, never a context being torn down.
    raw_spin_lock(&child_ctx->lock);
    task_ctx_sched_out(child_ctx);
    child->perf_event_ctxp[ctxn] = nullptr;
    struct perf_event_context *old_parent = unclone_locked(child_ctx);
    update_context_time(child_ctx);
    raw_spin_unlock_irqrestore(&child_ctx->lock, flags);
    if (old_parent)
        put_ctx(old_parent);

    // Before the events go, so that no sample follows the EXIT record.
    perf_event_task(child, child_ctx, 0);

    mutex_lock(&child_ctx->mutex);
    struct perf_event *event, *next;
    list_for_each_entry_safe(event, next, &child_ctx->event_list, event_entry)
        exit_event(event, child);
    mutex_unlock(&child_ctx->mutex);

    put_ctx(child_ctx);
}

// ---- failed fork

void free_inherited_event(struct perf_event *event)
{
    struct perf_event *root = event->parent;
    if (WARN_ON_ONCE(!root))
        return;
    mutex_lock(&root->child_mutex);
    list_del_init(&event->child_list);
    mutex_unlock(&root->child_mutex);
    put_event(root);

    perf_remove_from_context(event, true);
    free_event(event);
}

// ---- exec

// Whether event was switched on here.
bool event_enable_on_exec(struct perf_event *event)
{
    if (!event->attr.enable_on_exec)
        return false;
    event->attr.enable_on_exec = 0;
    if (event->state >= PERF_EVENT_STATE_INACTIVE)
        return false;
    __perf_event_mark_enabled(event);
    return true;
}

void perf_event_enable_on_exec(struct perf_event_context *ctx)
{
    struct perf_event_context *old_parent = nullptr;
    unsigned long flags;

    local_irq_save(flags);
    if (!ctx->nr_events)
        goto out;

    // The new program's cgroup events come back at the next cgroup
    // switch-in.
    if (perf_cgroup_from_task(current))
        perf_cgroup_switch(current, PERF_CGROUP_SWOUT);

    {
        raw_spin_lock(&ctx->lock);
        task_ctx_sched_out(ctx);

        bool enabled = false;
        struct perf_event *event;
        list_for_each_entry(event, &ctx->event_list, event_entry) {
            if (event_enable_on_exec(event))
                enabled = true;
        }
        // The contents changed: no longer interchangeable with its
        // parent's at a switch.
        if (enabled)
            old_parent = unclone_locked(ctx);
        raw_spin_unlock(&ctx->lock);
    }

    perf_event_context_sched_in(ctx, ctx->task);
out:
    local_irq_restore(flags);
    if (old_parent)
        put_ctx(old_parent);
}

} // namespace

extern "C" {

int perf_event_init_task(struct task_struct *child)
{
    // The copy of the parent's record still names the parent's contexts.
    for (auto &slot : child->perf_event_ctxp)
        slot = nullptr;
    mutex_init(&child->perf_event_mutex);
    INIT_LIST_HEAD(&child->perf_event_list);

    for (int ctxn = 0; ctxn < kSlots; ctxn++) {
        int ret = perf_event_init_context(child, ctxn);
        if (ret) {
            perf_event_free_task(child);
            return ret;
        }
    }
    return 0;
}

void perf_event_free_task(struct task_struct *task)
{
    for (int ctxn = 0; ctxn < kSlots; ctxn++) {
        struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
        if (!ctx)
            continue;

        mutex_lock(&ctx->mutex);
        // Detaching a leader turns its siblings into leaders on the same
        // list, possibly behind the walk: go round until both are empty.
        while (!list_empty(&ctx->pinned_groups) || !list_empty(&ctx->flexible_groups)) {
            struct perf_event *event, *tmp;
            list_for_each_entry_safe(event, tmp, &ctx->pinned_groups, group_entry)
                free_inherited_event(event);
            list_for_each_entry_safe(event, tmp, &ctx->flexible_groups, group_entry)
                free_inherited_event(event);
        }
        mutex_unlock(&ctx->mutex);

        task->perf_event_ctxp[ctxn] = nullptr;
        put_ctx(ctx);
    }
}

void perf_event_exit_task(struct task_struct *child)
{
    // Releases of the task's own events serialise on the mutex; afterwards
    // they find no owner and leave the dead task alone.
    mutex_lock(&child->perf_event_mutex);
    struct perf_event *event, *tmp;
    list_for_each_entry_safe(event, tmp, &child->perf_event_list, owner_entry) {
        list_del_init(&event->owner_entry);
        // Ordered after the unlink for a release that reads it unlocked.
        __atomic_store_n(&event->owner, nullptr, __ATOMIC_RELEASE);
    }
    mutex_unlock(&child->perf_event_mutex);

    for (int ctxn = 0; ctxn < kSlots; ctxn++)
        perf_event_exit_task_context(child, ctxn);
}

void perf_event_delayed_put(struct task_struct *task)
{
    for (auto *slot : task->perf_event_ctxp)
        WARN_ON_ONCE(slot);
}

void perf_event_exec(void)
{
    for (int ctxn = 0; ctxn < kSlots; ctxn++) {
        struct perf_event_context *ctx = current->perf_event_ctxp[ctxn];
        if (ctx)
            perf_event_enable_on_exec(ctx);
    }
}

} // extern "C"
