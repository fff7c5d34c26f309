// The whole-mount listener's side of delivery: which events its marks let
// through, and the record each becomes, folded into an equal one still
// queued.
#include "fanotify.h"

#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>

struct kmem_cache *fanotify_event_cachep;

namespace {

// Only regular files and directories reached through a path can be
// reopened for the reader; the union of an inode mark and a mount mark of
// the group decides, and directories pass only when asked for.
bool should_send_event(struct fsnotify_mark *inode_mark, struct fsnotify_mark *mnt_mark, u32 event_mask,
                       void *data, int data_type)
{
    if (data_type != FSNOTIFY_DATA_PATH)
        return false;
    auto *path = static_cast<struct path *>(data);
    struct inode *inode = path->dentry ? path->dentry->d_inode : nullptr;
    if (!inode || (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode)))
        return false;

    u32 marks_mask, ignored_mask;
    if (inode_mark && mnt_mark) {
        marks_mask = inode_mark->mask | mnt_mark->mask;
        ignored_mask = inode_mark->ignored_mask | mnt_mark->ignored_mask;
    } else if (inode_mark) {
        // A directory's mark hears its children only when it asked to.
        if ((event_mask & FSNOTIFY_EVENT_ON_CHILD) && !(inode_mark->mask & FSNOTIFY_EVENT_ON_CHILD))
            return false;
        marks_mask = inode_mark->mask;
        ignored_mask = inode_mark->ignored_mask;
    } else if (mnt_mark) {
        marks_mask = mnt_mark->mask;
        ignored_mask = mnt_mark->ignored_mask;
    } else {
        return false;
    }
    if (S_ISDIR(inode->i_mode) && (ignored_mask & FANOTIFY_ONDIR))
        return false;
    // The child bit says where the event came from, not what it is.
    return (event_mask & ~FSNOTIFY_EVENT_ON_CHILD) & marks_mask & ~ignored_mask;
}

bool same_event(struct fanotify_event_info *a, struct fanotify_event_info *b)
{
    return a->fse.inode == b->fse.inode && a->tgid == b->tgid && a->path.mnt == b->path.mnt &&
           a->path.dentry == b->path.dentry;
}

// With the queue's mutex held: the newest queued event of the same file,
// thread group and path takes the new bits, and the new event is dropped.
int fanotify_merge(struct list_head *list, struct fsnotify_event *event)
{
    struct fanotify_event_info *nev = FANOTIFY_E(event);
    struct fsnotify_event *test;
    list_for_each_entry_reverse(test, list, list)
    {
        if (same_event(FANOTIFY_E(test), nev)) {
            test->mask |= event->mask;
            return 1;
        }
    }
    return 0;
}

int fanotify_handle_event(struct fsnotify_group *group, struct inode *inode, struct fsnotify_mark *inode_mark,
                          struct fsnotify_mark *mnt_mark, u32 mask, void *data, int data_type,
                          const unsigned char *, u32)
{
    if (!should_send_event(inode_mark, mnt_mark, mask, data, data_type))
        return 0;
    struct fanotify_event_info *event = fanotify_alloc_event(inode, mask, static_cast<struct path *>(data));
    if (!event)
        return -ENOMEM;
    // Merged or dropped on a full queue: either way not queued.
    if (fsnotify_add_notify_event(group, &event->fse, fanotify_merge))
        fsnotify_destroy_event(group, &event->fse);
    return 0;
}

void fanotify_free_group_priv(struct fsnotify_group *group)
{
    struct user_struct *user = group->fanotify_data.user;
    atomic_dec(&user->fanotify_listeners);
    free_uid(user);
}

void fanotify_free_event(struct fsnotify_event *fse)
{
    struct fanotify_event_info *event = FANOTIFY_E(fse);
    if (event->path.mnt)
        path_put(&event->path);
    put_pid(event->tgid);
    kmem_cache_free(fanotify_event_cachep, event);
}

} // namespace

struct fanotify_event_info *fanotify_alloc_event(struct inode *inode, u32 mask, struct path *path)
{
    auto *event = static_cast<struct fanotify_event_info *>(kmem_cache_alloc(fanotify_event_cachep, GFP_KERNEL_CTX));
    if (!event)
        return nullptr;
    fsnotify_init_event(&event->fse, inode, mask);
    event->tgid = get_pid(task_tgid(current));
    if (path) {
        event->path = *path;
        path_get(&event->path);
    } else {
        event->path.mnt = nullptr;
        event->path.dentry = nullptr;
    }
    return event;
}

const struct fsnotify_ops fanotify_fsnotify_ops = {
    .handle_event = fanotify_handle_event,
    .free_group_priv = fanotify_free_group_priv,
    .freeing_mark = nullptr,
    .free_event = fanotify_free_event,
};
