// inotify's side of the notification core: turning an event into a queued
// record, and the IGNORED record of every watch that goes away.
#include "inotify.h"

#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

// A record equal to the newest queued one (same event, inode and name)
// adds nothing a reader could use.
static int inotify_merge(struct list_head *list, struct fsnotify_event *event)
{
    struct fsnotify_event *last = list_entry(list->prev, struct fsnotify_event, list);
    if (last->mask & FS_IN_IGNORED)
        return 0;
    if (last->mask != event->mask || last->inode != event->inode)
        return 0;
    struct inotify_event_info *a = INOTIFY_E(last), *b = INOTIFY_E(event);
    if (a->name_len != b->name_len)
        return 0;
    return !a->name_len || !strcmp(a->name, b->name);
}

int inotify_handle_event(struct fsnotify_group *group, struct inode *inode, struct fsnotify_mark *inode_mark,
                         struct fsnotify_mark *vfsmount_mark, u32 mask, void *data, int data_type,
                         const unsigned char *file_name, u32 cookie)
{
    BUG_ON(vfsmount_mark);

    if ((inode_mark->mask & FS_EXCL_UNLINK) && data_type == FSNOTIFY_DATA_PATH) {
        struct path *path = static_cast<struct path *>(data);
        if (d_unlinked(path->dentry))
            return 0;
    }

    auto *i_mark = container_of(inode_mark, struct inotify_inode_mark, fsn_mark);
    int len = file_name ? (int)strlen(reinterpret_cast<const char *>(file_name)) : 0;
    size_t size = sizeof(struct inotify_event_info) + (len ? len + 1 : 0);
    auto *event = static_cast<struct inotify_event_info *>(kmalloc(size, GFP_KERNEL_CTX));
    if (!event)
        return -ENOMEM;
    fsnotify_init_event(&event->fse, inode, mask);
    event->wd = i_mark->wd;
    event->sync_cookie = cookie;
    event->name_len = len;
    if (len)
        memcpy(event->name, file_name, len + 1);

    if (fsnotify_add_notify_event(group, &event->fse, inotify_merge))
        fsnotify_destroy_event(group, &event->fse);

    if (inode_mark->mask & FS_IN_ONESHOT)
        fsnotify_destroy_mark(inode_mark, group);
    return 0;
}

static void inotify_freeing_mark(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
    inotify_ignored_and_remove_idr(fsn_mark, group);
}

static int idr_callback(int id, void *p, void *data)
{
    static bool warned;
    if (warned)
        return 0;
    warned = true;
    auto *fsn_mark = static_cast<struct fsnotify_mark *>(p);
    auto *group = static_cast<struct fsnotify_group *>(data);
    printk(KERN_WARNING "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking "
                        "memory\n",
           id, (void *)fsn_mark, (void *)group);
    if (fsn_mark)
        printk(KERN_WARNING "fsn_mark->group=%p inode=%p wd=%d\n", (void *)fsn_mark->group,
               (void *)fsn_mark->i.inode, container_of(fsn_mark, struct inotify_inode_mark, fsn_mark)->wd);
    return 0;
}

static void inotify_free_group_priv(struct fsnotify_group *group)
{
    idr_for_each(&group->inotify_data.idr, idr_callback, group);
    idr_destroy(&group->inotify_data.idr);
    if (group->inotify_data.user) {
        atomic_dec(&group->inotify_data.user->inotify_devs);
        free_uid(group->inotify_data.user);
    }
}

static void inotify_free_event(struct fsnotify_event *fsn_event) { kfree(INOTIFY_E(fsn_event)); }

const struct fsnotify_ops inotify_fsnotify_ops = {
    .handle_event = inotify_handle_event,
    .free_group_priv = inotify_free_group_priv,
    .freeing_mark = inotify_freeing_mark,
    .free_event = inotify_free_event,
};
