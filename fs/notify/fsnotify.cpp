// Event delivery: the VFS's entry points into the notification core.
#include "fsnotify_lists.h"

#include <tovix/bug.h>
#include <tovix/dcache.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/mount.h>
#include <tovix/panic.h>
#include <tovix/spinlock.h>

#include "../mount.h"

struct srcu_struct fsnotify_mark_srcu;
static atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

extern "C" {

u32 fsnotify_get_cookie(void) { return (u32)atomic_add_return(1, &fsnotify_sync_cookie); }

void __fsnotify_inode_delete(struct inode *inode) { fsnotify_clear_marks_by_inode(inode); }

void __fsnotify_vfsmount_delete(struct vfsmount *mnt) { fsnotify_clear_marks_by_mount(mnt); }

} // extern "C"

static bool dir_watches_children(u32 mask)
{
    return (mask & FS_EVENT_ON_CHILD) && (mask & FS_EVENTS_POSS_ON_CHILD);
}

// Sets or clears every child's parent-watched flag from the directory's
// mask.  Lock order: the directory's i_lock, an alias's d_lock, a child's.
void __fsnotify_update_child_dentry_flags(struct inode *inode)
{
    if (!S_ISDIR(inode->i_mode))
        return;
    bool watched = dir_watches_children(READ_ONCE(inode->i_fsnotify_mask));
    spin_lock(&inode->i_lock);
    struct dentry *alias;
    hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
        spin_lock(&alias->d_lock);
        struct dentry *child;
        list_for_each_entry(child, &alias->d_subdirs, d_u.d_child) {
            if (!child->d_inode)
                continue;
            spin_lock(&child->d_lock);
            if (watched)
                child->d_flags |= DFL_PARENT_WATCHED;
            else
                child->d_flags &= ~DFL_PARENT_WATCHED;
            spin_unlock(&child->d_lock);
        }
        spin_unlock(&alias->d_lock);
    }
    spin_unlock(&inode->i_lock);
}

extern "C" int __fsnotify_parent(struct path *path, struct dentry *dentry, u32 mask)
{
    if (!dentry)
        dentry = path->dentry;
    if (!(READ_ONCE(dentry->d_flags) & DFL_PARENT_WATCHED))
        return 0;

    int ret = 0;
    struct dentry *parent = dget_parent(dentry);
    struct inode *p_inode = parent->d_inode;
    if (!p_inode) {
        // Nothing to tell.
    } else if (!dir_watches_children(READ_ONCE(p_inode->i_fsnotify_mask))) {
        // The parent stopped watching since the flag was set: children
        // learn it here, on their next event.
        __fsnotify_update_child_dentry_flags(p_inode);
    } else if (READ_ONCE(p_inode->i_fsnotify_mask) & mask) {
        mask |= FS_EVENT_ON_CHILD;
        const unsigned char *name = dentry->d_name.name;
        if (path)
            ret = fsnotify(p_inode, mask, path, FSNOTIFY_DATA_PATH, name, 0);
        else
            ret = fsnotify(p_inode, mask, dentry->d_inode, FSNOTIFY_DATA_INODE, name, 0);
    }
    dput(parent);
    return ret;
}

static int send_to_group(struct inode *to_tell, struct fsnotify_mark *inode_mark,
                         struct fsnotify_mark *vfsmount_mark, u32 mask, void *data, int data_is, u32 cookie,
                         const unsigned char *file_name)
{
    struct fsnotify_group *group = inode_mark ? inode_mark->group : vfsmount_mark->group;

    // A write ends what the listener chose to ignore, unless it asked to
    // keep ignoring across writes.
    if (mask & FS_MODIFY) {
        if (inode_mark && !(inode_mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
            WRITE_ONCE(inode_mark->ignored_mask, 0u);
        if (vfsmount_mark && !(vfsmount_mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
            WRITE_ONCE(vfsmount_mark->ignored_mask, 0u);
    }

    u32 test = mask & ~FS_EVENT_ON_CHILD;
    u32 inode_test = 0, vfsmount_test = 0;
    if (inode_mark)
        inode_test = test & READ_ONCE(inode_mark->mask) & ~READ_ONCE(inode_mark->ignored_mask);
    if (vfsmount_mark) {
        vfsmount_test = test & READ_ONCE(vfsmount_mark->mask) & ~READ_ONCE(vfsmount_mark->ignored_mask);
        if (inode_mark)
            vfsmount_test &= ~READ_ONCE(inode_mark->ignored_mask);
    }
    if (!inode_test && !vfsmount_test)
        return 0;
    return group->ops->handle_event(group, to_tell, inode_mark, vfsmount_mark, mask, data, data_is, file_name,
                                    cookie);
}

// The walk over the marks of an inode and a mount that may want the event.
static noinline int fsnotify_deliver(struct inode *to_tell, struct mount *mnt, u32 mask, u32 imask,
                                                      u32 mmask, void *data, int data_is,
                                                      const unsigned char *file_name, u32 cookie)
{
    u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
    int idx = srcu_read_lock(&fsnotify_mark_srcu);
    struct hlist_node *inode_node = nullptr, *vfsmount_node = nullptr;
    if ((mask & FS_MODIFY) || (test_mask & imask))
        inode_node = fsnotify_lists::first(&to_tell->i_fsnotify_marks);
    if (mnt && ((mask & FS_MODIFY) || (test_mask & mmask))) {
        vfsmount_node = fsnotify_lists::first(&mnt->mnt_fsnotify_marks);
        inode_node = fsnotify_lists::first(&to_tell->i_fsnotify_marks);
    }

    int ret = 0;
    while (inode_node || vfsmount_node) {
        struct fsnotify_mark *inode_mark = nullptr, *vfsmount_mark = nullptr;
        uintptr_t inode_group = 0, vfsmount_group = 0;
        if (inode_node) {
            inode_mark = hlist_entry(inode_node, struct fsnotify_mark, i.i_list);
            inode_group = (uintptr_t)inode_mark->group;
        }
        if (vfsmount_node) {
            vfsmount_mark = hlist_entry(vfsmount_node, struct fsnotify_mark, m.m_list);
            vfsmount_group = (uintptr_t)vfsmount_mark->group;
        }
        if (inode_group > vfsmount_group)
            vfsmount_mark = nullptr; // this group has no mark on the mount
        else if (vfsmount_group > inode_group)
            inode_mark = nullptr;

        ret = send_to_group(to_tell, inode_mark, vfsmount_mark, mask, data, data_is, cookie, file_name);
        if (ret && (mask & ALL_FSNOTIFY_PERM_EVENTS))
            goto out;
        ret = 0;
        if (inode_mark)
            inode_node = fsnotify_lists::next(inode_node);
        if (vfsmount_mark)
            vfsmount_node = fsnotify_lists::next(vfsmount_node);
    }
out:
    srcu_read_unlock(&fsnotify_mark_srcu, idx);
    return ret;
}

// Every read, write and open of a file passes here: the tests before the
// walk are kept to a few loads.
extern "C" int fsnotify(struct inode *to_tell, u32 mask, void *data, int data_is, const unsigned char *file_name,
                        u32 cookie)
{
    struct mount *mnt = nullptr;
    if (data_is == FSNOTIFY_DATA_PATH && data && static_cast<struct path *>(data)->mnt)
        mnt = real_mount(static_cast<struct path *>(data)->mnt);

    u32 imask = READ_ONCE(to_tell->i_fsnotify_mask);
    u32 mmask = mnt ? READ_ONCE(mnt->mnt_fsnotify_mask) : 0;
    if (!(mask & FS_MODIFY) && !(mask & ~FS_EVENT_ON_CHILD & (imask | mmask)))
        return 0;
    // A write ends ignored masks, but only marks have them: with none on
    // the inode or the mount there is nothing to walk.  A mark added while
    // this runs may miss this event, as it may miss any event before it.
    if (!READ_ONCE(to_tell->i_fsnotify_marks.first) && (!mnt || !READ_ONCE(mnt->mnt_fsnotify_marks.first)))
        return 0;
    return fsnotify_deliver(to_tell, mnt, mask, imask, mmask, data, data_is, file_name, cookie);
}

// At unmount every inode still in use learns that its filesystem is gone
// and loses its marks.  The list lock is dropped around each delivery, so
// the next inode is pinned before it is.
extern "C" void fsnotify_unmount_inodes(struct list_head *list)
{
    struct inode *inode, *next_i, *need_iput = nullptr;

    spin_lock(&inode_sb_list_lock);
    list_for_each_entry_safe(inode, next_i, list, i_sb_list) {
        spin_lock(&inode->i_lock);
        if (inode->i_state & (IST_FREEING | IST_WILL_FREE | IST_NEW)) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        if (!atomic_read(&inode->i_count)) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        struct inode *need_iput_tmp = need_iput;
        need_iput = nullptr;
        if (inode != need_iput_tmp)
            __iget(inode);
        else
            need_iput_tmp = nullptr;
        spin_unlock(&inode->i_lock);

        // The next usable inode stays on the list while the lock is down.
        if (&next_i->i_sb_list != list) {
            spin_lock(&next_i->i_lock);
            if (atomic_read(&next_i->i_count) && !(next_i->i_state & (IST_FREEING | IST_WILL_FREE | IST_NEW))) {
                __iget(next_i);
                need_iput = next_i;
            }
            spin_unlock(&next_i->i_lock);
        }
        spin_unlock(&inode_sb_list_lock);

        if (need_iput_tmp)
            iput(need_iput_tmp);

        fsnotify(inode, FS_UNMOUNT, inode, FSNOTIFY_DATA_INODE, nullptr, 0);
        fsnotify_clear_marks_by_inode(inode);
        iput(inode);

        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
}

static int __init fsnotify_init(void)
{
    if (init_srcu_struct(&fsnotify_mark_srcu))
        panic("initializing fsnotify_mark_srcu");
    return 0;
}
core_initcall(fsnotify_init);
