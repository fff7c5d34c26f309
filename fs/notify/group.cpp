// Listener groups and their event queues.
#include "fsnotify_lists.h"

#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/fs.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/slab.h>

// SIGIO's code for "readable" (POLL_IN).
constexpr int SIGIO_POLL_IN = (2 << 16) | 1;

struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops)
{
    auto *group = static_cast<struct fsnotify_group *>(kzalloc(sizeof(struct fsnotify_group), GFP_KERNEL_CTX));
    if (!group)
        return static_cast<struct fsnotify_group *>(ERR_PTR(-ENOMEM));
    atomic_set(&group->refcnt, 1);
    atomic_set(&group->num_marks, 0);
    __mutex_init(&group->notification_mutex, "notification_mutex", nullptr);
    INIT_LIST_HEAD(&group->notification_list);
    init_waitqueue_head(&group->notification_waitq);
    group->max_events = ~0u;
    __mutex_init(&group->mark_mutex, "mark_mutex", nullptr);
    INIT_LIST_HEAD(&group->marks_list);
    group->ops = ops;
    return group;
}

void fsnotify_get_group(struct fsnotify_group *group) { atomic_inc(&group->refcnt); }

void fsnotify_put_group(struct fsnotify_group *group)
{
    if (!atomic_dec_and_test(&group->refcnt))
        return;
    if (group->ops->free_group_priv)
        group->ops->free_group_priv(group);
    kfree(group);
}

void fsnotify_destroy_group(struct fsnotify_group *group)
{
    fsnotify_clear_marks_by_group(group);
    // Delivery may still be inside the group's handler through a mark
    // just destroyed; after this no one is.
    synchronize_srcu(&fsnotify_mark_srcu);
    fsnotify_flush_notify(group);
    if (group->overflow_event)
        group->ops->free_event(group->overflow_event);
    fsnotify_put_group(group);
}

int fsnotify_fasync(int fd, struct file *file, int on)
{
    auto *group = static_cast<struct fsnotify_group *>(file->private_data);
    return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

void fsnotify_init_event(struct fsnotify_event *event, struct inode *inode, u32 mask)
{
    INIT_LIST_HEAD(&event->list);
    event->inode = inode;
    event->mask = mask;
}

static void queue_lock_held(struct fsnotify_group *group)
{
    BUG_ON(!mutex_is_locked(&group->notification_mutex));
}

int fsnotify_add_notify_event(struct fsnotify_group *group, struct fsnotify_event *event,
                              int (*merge)(struct list_head *, struct fsnotify_event *))
{
    int ret = 0;
    struct list_head *list = &group->notification_list;

    mutex_lock(&group->notification_mutex);
    if (group->q_len >= group->max_events) {
        ret = FSNOTIFY_QUEUE_FULL;
        // One overflow record stands for every event lost until it is read.
        if (!group->overflow_event || !list_empty(&group->overflow_event->list)) {
            mutex_unlock(&group->notification_mutex);
            return ret;
        }
        event = group->overflow_event;
        goto queue;
    }
    if (!list_empty(list) && merge) {
        ret = merge(list, event);
        if (ret) {
            mutex_unlock(&group->notification_mutex);
            return ret;
        }
    }
queue:
    group->q_len++;
    list_add_tail(&event->list, list);
    mutex_unlock(&group->notification_mutex);

    wake_up_all(&group->notification_waitq);
    kill_fasync(&group->fsn_fa, SIGIO, SIGIO_POLL_IN);
    return ret;
}

void fsnotify_remove_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
    mutex_lock(&group->notification_mutex);
    if (!list_empty(&event->list)) {
        list_del_init(&event->list);
        group->q_len--;
    }
    mutex_unlock(&group->notification_mutex);
}

bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group)
{
    queue_lock_held(group);
    return list_empty(&group->notification_list);
}

struct fsnotify_event *fsnotify_peek_notify_event(struct fsnotify_group *group)
{
    queue_lock_held(group);
    return list_first_entry(&group->notification_list, struct fsnotify_event, list);
}

struct fsnotify_event *fsnotify_remove_notify_event(struct fsnotify_group *group)
{
    queue_lock_held(group);
    struct fsnotify_event *event = list_first_entry(&group->notification_list, struct fsnotify_event, list);
    // Self-linked again, so that the overflow event can be queued anew.
    list_del_init(&event->list);
    group->q_len--;
    return event;
}

void fsnotify_flush_notify(struct fsnotify_group *group)
{
    mutex_lock(&group->notification_mutex);
    while (!fsnotify_notify_queue_is_empty(group)) {
        struct fsnotify_event *event = fsnotify_remove_notify_event(group);
        fsnotify_destroy_event(group, event);
    }
    mutex_unlock(&group->notification_mutex);
}

void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
    if (!event || event == group->overflow_event)
        return;
    if (!list_empty(&event->list)) {
        WARN_ONCE(1, "fs/notify/notification: freeing a queued event\n");
        return;
    }
    group->ops->free_event(event);
}

ssize_t fsnotify_read_events(struct file *file, struct fsnotify_group *group, char *buf, size_t count,
                             struct fsnotify_event *(*get)(struct fsnotify_group *, size_t),
                             ssize_t (*copy)(struct fsnotify_group *, struct fsnotify_event *, char *))
{
    char *start = buf;
    ssize_t ret = 0;
    for (;;) {
        mutex_lock(&group->notification_mutex);
        struct fsnotify_event *event = get(group, count);
        mutex_unlock(&group->notification_mutex);

        if (IS_ERR(event)) {
            ret = PTR_ERR(event);
            break;
        }
        if (event) {
            ret = copy(group, event, buf);
            fsnotify_destroy_event(group, event);
            if (ret < 0)
                break;
            buf += ret;
            count -= (size_t)ret;
            continue;
        }
        ret = -EAGAIN;
        if (file->f_flags & O_NONBLOCK)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        if (start != buf)
            break;
        // On the queue before looking again, so a producer's wake-up
        // between the look and the sleep is not lost.
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        prepare_to_wait(&group->notification_waitq, &wait, (int)TASK_INTERRUPTIBLE);
        if (!READ_ONCE(group->q_len) && !signal_pending(current))
            schedule();
        finish_wait(&group->notification_waitq, &wait);
    }
    if (start != buf && ret != -EFAULT)
        ret = buf - start;
    return ret;
}
