// Marks: a group's interest in one inode or one mount.
//
// A mark holds a reference for the object list it is on; destroying the
// mark unhooks it at once, but that reference is dropped only after an
// SRCU grace period (by the "fsnotify_mark" thread), so a delivery walking
// the list never touches a freed mark.
#include "fsnotify_lists.h"

#include <tovix/bug.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kthread.h>
#include <tovix/mount.h>
#include <tovix/panic.h>
#include <tovix/sched.h>

#include "../mount.h"

static DEFINE_SPINLOCK(destroy_lock);
static LIST_HEAD(destroy_list);
static DECLARE_WAIT_QUEUE_HEAD(destroy_waitq);

void fsnotify_init_mark(struct fsnotify_mark *mark, void (*free_mark)(struct fsnotify_mark *mark))
{
    memset(mark, 0, sizeof(*mark));
    spin_lock_init(&mark->lock);
    atomic_set(&mark->refcnt, 1);
    INIT_LIST_HEAD(&mark->g_list);
    INIT_LIST_HEAD(&mark->destroy_list);
    mark->free_mark = free_mark;
}

void fsnotify_get_mark(struct fsnotify_mark *mark) { atomic_inc(&mark->refcnt); }

void fsnotify_put_mark(struct fsnotify_mark *mark)
{
    if (!atomic_dec_and_test(&mark->refcnt))
        return;
    if (mark->group)
        fsnotify_put_group(mark->group);
    mark->free_mark(mark);
}

static u32 marks_union(struct hlist_head *head, size_t node_offset)
{
    u32 mask = 0;
    for (struct hlist_node *n = head->first; n; n = n->next)
        mask |= reinterpret_cast<struct fsnotify_mark *>(reinterpret_cast<char *>(n) - node_offset)->mask;
    return mask;
}

// i_lock held.
void fsnotify_recalc_inode_mask_locked(struct inode *inode)
{
    WRITE_ONCE(inode->i_fsnotify_mask,
               marks_union(&inode->i_fsnotify_marks, offsetof(struct fsnotify_mark, i.i_list)));
}

void fsnotify_recalc_inode_mask(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    fsnotify_recalc_inode_mask_locked(inode);
    spin_unlock(&inode->i_lock);
    __fsnotify_update_child_dentry_flags(inode);
}

static spinlock_t *mount_marks_lock(struct vfsmount *mnt) { return &mnt->mnt_root->d_lock; }

static void recalc_vfsmount_mask_locked(struct vfsmount *mnt)
{
    struct mount *m = real_mount(mnt);
    WRITE_ONCE(m->mnt_fsnotify_mask,
               marks_union(&m->mnt_fsnotify_marks, offsetof(struct fsnotify_mark, m.m_list)));
}

void fsnotify_recalc_vfsmount_mask(struct vfsmount *mnt)
{
    spin_lock(mount_marks_lock(mnt));
    recalc_vfsmount_mask_locked(mnt);
    spin_unlock(mount_marks_lock(mnt));
}

// Mark lists are ordered by group priority, then group address, both
// descending: delivery walks an inode's and a mount's lists side by side.
static bool goes_before(struct fsnotify_group *group, struct fsnotify_group *other)
{
    if (other->priority != group->priority)
        return other->priority < group->priority;
    return (uintptr_t)other <= (uintptr_t)group;
}

static int insert_mark(struct hlist_head *head, struct fsnotify_mark *mark, size_t node_offset,
                       struct fsnotify_group *group, int allow_dups)
{
    struct hlist_node *node = reinterpret_cast<struct hlist_node *>(reinterpret_cast<char *>(mark) + node_offset);
    struct hlist_node *last = nullptr;
    for (struct hlist_node *n = head->first; n; n = n->next) {
        auto *lmark = reinterpret_cast<struct fsnotify_mark *>(reinterpret_cast<char *>(n) - node_offset);
        last = n;
        if (lmark->group == group && !allow_dups)
            return -EEXIST;
        if (goes_before(group, lmark->group)) {
            fsnotify_lists::add_before(node, n);
            return 0;
        }
    }
    if (last)
        fsnotify_lists::add_behind(node, last);
    else
        fsnotify_lists::add_head(node, head);
    return 0;
}

static int add_inode_mark(struct fsnotify_mark *mark, struct fsnotify_group *group, struct inode *inode,
                          int allow_dups)
{
    mark->flags |= FSNOTIFY_MARK_FLAG_INODE;
    spin_lock(&inode->i_lock);
    mark->i.inode = inode;
    int ret = insert_mark(&inode->i_fsnotify_marks, mark, offsetof(struct fsnotify_mark, i.i_list), group,
                          allow_dups);
    fsnotify_recalc_inode_mask_locked(inode);
    spin_unlock(&inode->i_lock);
    return ret;
}

static int add_vfsmount_mark(struct fsnotify_mark *mark, struct fsnotify_group *group, struct vfsmount *mnt,
                             int allow_dups)
{
    mark->flags |= FSNOTIFY_MARK_FLAG_VFSMOUNT;
    spin_lock(mount_marks_lock(mnt));
    mark->m.mnt = mnt;
    int ret = insert_mark(&real_mount(mnt)->mnt_fsnotify_marks, mark, offsetof(struct fsnotify_mark, m.m_list),
                          group, allow_dups);
    recalc_vfsmount_mask_locked(mnt);
    spin_unlock(mount_marks_lock(mnt));
    return ret;
}

static void queue_for_destruction(struct fsnotify_mark *mark)
{
    spin_lock(&destroy_lock);
    list_add(&mark->destroy_list, &destroy_list);
    spin_unlock(&destroy_lock);
    wake_up(&destroy_waitq);
}

int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group, struct inode *inode,
                             struct vfsmount *mnt, int allow_dups)
{
    BUG_ON(!inode == !mnt);
    BUG_ON(!mutex_is_locked(&group->mark_mutex));

    spin_lock(&mark->lock);
    mark->flags |= FSNOTIFY_MARK_FLAG_ALIVE;
    fsnotify_get_group(group);
    mark->group = group;
    list_add(&mark->g_list, &group->marks_list);
    atomic_inc(&group->num_marks);
    fsnotify_get_mark(mark); // the object list's reference

    int ret = inode ? add_inode_mark(mark, group, inode, allow_dups)
                    : add_vfsmount_mark(mark, group, mnt, allow_dups);
    if (ret) {
        mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
        list_del_init(&mark->g_list);
        fsnotify_put_group(group);
        mark->group = nullptr;
        atomic_dec(&group->num_marks);
        spin_unlock(&mark->lock);
        queue_for_destruction(mark);
        return ret;
    }
    if (mark->mask)
        fsnotify_set_mark_mask_locked(mark, mark->mask);
    spin_unlock(&mark->lock);

    if (inode)
        __fsnotify_update_child_dentry_flags(inode);
    return 0;
}

int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_group *group, struct inode *inode,
                      struct vfsmount *mnt, int allow_dups)
{
    mutex_lock(&group->mark_mutex);
    int ret = fsnotify_add_mark_locked(mark, group, inode, mnt, allow_dups);
    mutex_unlock(&group->mark_mutex);
    return ret;
}

// The mark's lock is held.
void fsnotify_destroy_inode_mark(struct fsnotify_mark *mark)
{
    struct inode *inode = mark->i.inode;
    spin_lock(&inode->i_lock);
    fsnotify_lists::del_init(&mark->i.i_list);
    fsnotify_recalc_inode_mask_locked(inode);
    spin_unlock(&inode->i_lock);
}

void fsnotify_destroy_vfsmount_mark(struct fsnotify_mark *mark)
{
    struct vfsmount *mnt = mark->m.mnt;
    spin_lock(mount_marks_lock(mnt));
    fsnotify_lists::del_init(&mark->m.m_list);
    recalc_vfsmount_mask_locked(mnt);
    spin_unlock(mount_marks_lock(mnt));
}

void fsnotify_destroy_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
    BUG_ON(!mutex_is_locked(&group->mark_mutex));

    spin_lock(&mark->lock);
    if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE)) {
        spin_unlock(&mark->lock);
        return;
    }
    mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
    struct inode *inode = nullptr;
    if (mark->flags & FSNOTIFY_MARK_FLAG_INODE) {
        inode = mark->i.inode;
        fsnotify_destroy_inode_mark(mark);
    } else if (mark->flags & FSNOTIFY_MARK_FLAG_VFSMOUNT) {
        fsnotify_destroy_vfsmount_mark(mark);
    } else {
        BUG();
    }
    list_del_init(&mark->g_list);
    bool pinned = mark->flags & FSNOTIFY_MARK_FLAG_OBJECT_PINNED;
    mark->flags &= ~FSNOTIFY_MARK_FLAG_OBJECT_PINNED;
    spin_unlock(&mark->lock);

    // The callback may queue events and take other locks: not under the
    // group's mark_mutex.  Nor the pin's put: as the inode's last
    // reference it frees the inode, which destroys the other groups'
    // marks on it under their mark_mutex; two groups doing that to each
    // other under their own would deadlock.
    mutex_unlock(&group->mark_mutex);
    if (inode && pinned)
        iput(inode);
    queue_for_destruction(mark);
    if (group->ops->freeing_mark)
        group->ops->freeing_mark(mark, group);
    atomic_dec(&group->num_marks);
    mutex_lock(&group->mark_mutex);
}

void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
    mutex_lock(&group->mark_mutex);
    fsnotify_destroy_mark_locked(mark, group);
    mutex_unlock(&group->mark_mutex);
}

void fsnotify_set_mark_mask_locked(struct fsnotify_mark *mark, u32 mask)
{
    WRITE_ONCE(mark->mask, mask);
    if (mask && (mark->flags & FSNOTIFY_MARK_FLAG_INODE) && !(mark->flags & FSNOTIFY_MARK_FLAG_OBJECT_PINNED)) {
        BUG_ON(!igrab(mark->i.inode));
        mark->flags |= FSNOTIFY_MARK_FLAG_OBJECT_PINNED;
    }
}

void fsnotify_set_mark_ignored_mask_locked(struct fsnotify_mark *mark, u32 mask)
{
    WRITE_ONCE(mark->ignored_mask, mask);
}

static struct fsnotify_mark *find_mark(struct hlist_head *head, size_t node_offset, struct fsnotify_group *group)
{
    for (struct hlist_node *n = head->first; n; n = n->next) {
        auto *mark = reinterpret_cast<struct fsnotify_mark *>(reinterpret_cast<char *>(n) - node_offset);
        if (mark->group == group) {
            fsnotify_get_mark(mark);
            return mark;
        }
    }
    return nullptr;
}

struct fsnotify_mark *fsnotify_find_inode_mark(struct fsnotify_group *group, struct inode *inode)
{
    spin_lock(&inode->i_lock);
    struct fsnotify_mark *mark =
        find_mark(&inode->i_fsnotify_marks, offsetof(struct fsnotify_mark, i.i_list), group);
    spin_unlock(&inode->i_lock);
    return mark;
}

struct fsnotify_mark *fsnotify_find_vfsmount_mark(struct fsnotify_group *group, struct vfsmount *mnt)
{
    spin_lock(mount_marks_lock(mnt));
    struct fsnotify_mark *mark =
        find_mark(&real_mount(mnt)->mnt_fsnotify_marks, offsetof(struct fsnotify_mark, m.m_list), group);
    spin_unlock(mount_marks_lock(mnt));
    return mark;
}

// Restarts from the head after each destruction: the group's mark_mutex is
// dropped inside it, so the list may change under a cursor.
void fsnotify_clear_marks_by_group_flags(struct fsnotify_group *group, unsigned int flags)
{
    mutex_lock(&group->mark_mutex);
    for (;;) {
        struct fsnotify_mark *mark, *found = nullptr;
        list_for_each_entry(mark, &group->marks_list, g_list) {
            if (mark->flags & flags) {
                found = mark;
                break;
            }
        }
        if (!found)
            break;
        fsnotify_get_mark(found);
        fsnotify_destroy_mark_locked(found, group);
        fsnotify_put_mark(found);
    }
    mutex_unlock(&group->mark_mutex);
}

void fsnotify_clear_marks_by_group(struct fsnotify_group *group) { fsnotify_clear_marks_by_group_flags(group, ~0u); }

void fsnotify_clear_inode_marks_by_group(struct fsnotify_group *group)
{
    fsnotify_clear_marks_by_group_flags(group, FSNOTIFY_MARK_FLAG_INODE);
}

void fsnotify_clear_vfsmount_marks_by_group(struct fsnotify_group *group)
{
    fsnotify_clear_marks_by_group_flags(group, FSNOTIFY_MARK_FLAG_VFSMOUNT);
}

// Destroys a collected mark through its group, if it still has one, and
// drops the collector's reference.
static void destroy_collected_mark(struct fsnotify_mark *mark)
{
    spin_lock(&mark->lock);
    struct fsnotify_group *group = mark->group;
    if (group)
        fsnotify_get_group(group);
    spin_unlock(&mark->lock);
    if (group) {
        fsnotify_destroy_mark(mark, group);
        fsnotify_put_group(group);
    }
    fsnotify_put_mark(mark);
}

static void destroy_collected(struct list_head *free_list, bool inode_list)
{
    struct fsnotify_mark *mark, *lmark;
    if (inode_list) {
        list_for_each_entry_safe(mark, lmark, free_list, i.free_i_list)
            destroy_collected_mark(mark);
    } else {
        list_for_each_entry_safe(mark, lmark, free_list, m.free_m_list)
            destroy_collected_mark(mark);
    }
}

void fsnotify_clear_marks_by_inode(struct inode *inode)
{
    LIST_HEAD(free_list);
    spin_lock(&inode->i_lock);
    struct hlist_node *n = inode->i_fsnotify_marks.first;
    while (n) {
        struct hlist_node *next = n->next;
        auto *mark = hlist_entry(n, struct fsnotify_mark, i.i_list);
        list_add(&mark->i.free_i_list, &free_list);
        fsnotify_lists::del_init(n);
        fsnotify_get_mark(mark);
        n = next;
    }
    fsnotify_recalc_inode_mask_locked(inode);
    spin_unlock(&inode->i_lock);
    destroy_collected(&free_list, true);
}

void fsnotify_clear_marks_by_mount(struct vfsmount *mnt)
{
    LIST_HEAD(free_list);
    struct mount *m = real_mount(mnt);
    spin_lock(mount_marks_lock(mnt));
    struct hlist_node *n = m->mnt_fsnotify_marks.first;
    while (n) {
        struct hlist_node *next = n->next;
        auto *mark = hlist_entry(n, struct fsnotify_mark, m.m_list);
        list_add(&mark->m.free_m_list, &free_list);
        fsnotify_lists::del_init(n);
        fsnotify_get_mark(mark);
        n = next;
    }
    recalc_vfsmount_mask_locked(mnt);
    spin_unlock(mount_marks_lock(mnt));
    destroy_collected(&free_list, false);
}

void fsnotify_duplicate_mark(struct fsnotify_mark *new_mark, struct fsnotify_mark *old)
{
    assert_spin_locked(&old->lock);
    new_mark->i.inode = old->i.inode;
    new_mark->m.mnt = old->m.mnt;
    if (old->group)
        fsnotify_get_group(old->group);
    new_mark->group = old->group;
    new_mark->mask = old->mask;
    new_mark->free_mark = old->free_mark;
}

static int fsnotify_mark_destroy(void *)
{
    for (;;) {
        LIST_HEAD(private_destroy_list);
        spin_lock(&destroy_lock);
        list_replace_init(&destroy_list, &private_destroy_list);
        spin_unlock(&destroy_lock);

        if (!list_empty(&private_destroy_list)) {
            synchronize_srcu(&fsnotify_mark_srcu);
            struct fsnotify_mark *mark, *next;
            list_for_each_entry_safe(mark, next, &private_destroy_list, destroy_list) {
                list_del_init(&mark->destroy_list);
                fsnotify_put_mark(mark);
            }
        }

        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        prepare_to_wait(&destroy_waitq, &wait, TASK_INTERRUPTIBLE);
        spin_lock(&destroy_lock);
        bool empty = list_empty(&destroy_list);
        spin_unlock(&destroy_lock);
        if (empty)
            schedule();
        finish_wait(&destroy_waitq, &wait);
    }
    return 0;
}

static int __init fsnotify_mark_init(void)
{
    struct task_struct *p = kthread_run(fsnotify_mark_destroy, nullptr, "fsnotify_mark");
    if (IS_ERR(p))
        panic("unable to start fsnotify mark destruction thread.");
    return 0;
}
device_initcall(fsnotify_mark_init);
