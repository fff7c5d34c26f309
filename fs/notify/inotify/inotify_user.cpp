// inotify descriptors: the system calls, the read side of the queue, and
// the per-user limits under /proc/sys/fs/inotify.
#include "inotify.h"

#include <tovix/anon_inodes.h>
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/namei.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/inotify.h>
#include <uapi/tovix/ioctls.h>

// Operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

int inotify_max_user_instances = 128;
int inotify_max_user_watches = 8192;
int inotify_max_queued_events = 16384;

static int zero;

struct ctl_table inotify_table[] = {
    {.procname = "max_user_instances", .data = &inotify_max_user_instances, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "max_user_watches", .data = &inotify_max_user_watches, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "max_queued_events", .data = &inotify_max_queued_events, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {},
};

static struct kmem_cache *inotify_inode_mark_cachep;

// Bits a record may carry out to user space.
constexpr u32 IN_RECORD_BITS = 0x4000efff;
// Bits inotify_add_watch understands.
constexpr u32 IN_VALID_WATCH_BITS = 0xe700efff;

extern const struct file_operations inotify_fops;

static u32 inotify_arg_to_mask(u32 arg)
{
    // Every watch hears when it is removed and when its filesystem goes,
    // and a directory's watch hears its children.
    u32 mask = FS_IN_IGNORED | FS_EVENT_ON_CHILD | FS_UNMOUNT;
    mask |= arg & (IN_ALL_EVENTS | IN_ONESHOT | IN_EXCL_UNLINK);
    return mask;
}

static u32 inotify_mask_to_arg(u32 mask) { return mask & IN_RECORD_BITS; }

static size_t padded_name_len(const struct inotify_event_info *event)
{
    if (!event->name_len)
        return 0;
    return (event->name_len + 1 + sizeof(struct inotify_event) - 1) & ~(sizeof(struct inotify_event) - 1);
}

static unsigned int inotify_poll(struct file *file, poll_table *wait)
{
    auto *group = static_cast<struct fsnotify_group *>(file->private_data);
    unsigned int ret = 0;
    poll_wait(file, &group->notification_waitq, wait);
    mutex_lock(&group->notification_mutex);
    if (!fsnotify_notify_queue_is_empty(group))
        ret = POLLIN | POLLRDNORM;
    mutex_unlock(&group->notification_mutex);
    return ret;
}

// The oldest event if it fits in `count`, removed from the queue; null for
// an empty queue; -EINVAL when it does not fit.
static struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
    if (fsnotify_notify_queue_is_empty(group))
        return nullptr;
    struct fsnotify_event *event = fsnotify_peek_notify_event(group);
    size_t size = sizeof(struct inotify_event) + padded_name_len(INOTIFY_E(event));
    if (size > count)
        return static_cast<struct fsnotify_event *>(ERR_PTR(-EINVAL));
    fsnotify_remove_notify_event(group);
    return event;
}

static ssize_t copy_event_to_user(struct fsnotify_group *group, struct fsnotify_event *fsn_event, char __user *buf)
{
    struct inotify_event_info *event = INOTIFY_E(fsn_event);
    size_t name_len = padded_name_len(event);
    struct inotify_event rec;
    rec.wd = event->wd;
    rec.mask = inotify_mask_to_arg(fsn_event->mask);
    rec.cookie = event->sync_cookie;
    rec.len = name_len;
    (void)group;
    if (copy_to_user(buf, &rec, sizeof(rec)))
        return -EFAULT;
    buf += sizeof(rec);
    if (name_len) {
        size_t len = event->name_len;
        if (copy_to_user(buf, event->name, len))
            return -EFAULT;
        if (clear_user(buf + len, name_len - len))
            return -EFAULT;
    }
    return sizeof(rec) + name_len;
}

static ssize_t inotify_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
    return fsnotify_read_events(file, static_cast<struct fsnotify_group *>(file->private_data), buf, count,
                                get_one_event, copy_event_to_user);
}

static int inotify_release(struct inode *, struct file *file)
{
    fsnotify_destroy_group(static_cast<struct fsnotify_group *>(file->private_data));
    return 0;
}

static long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *group = static_cast<struct fsnotify_group *>(file->private_data);
    if (cmd != FIONREAD)
        return -ENOTTY;
    int send_len = 0;
    mutex_lock(&group->notification_mutex);
    struct fsnotify_event *fsn_event;
    list_for_each_entry(fsn_event, &group->notification_list, list) {
        send_len += sizeof(struct inotify_event);
        send_len += padded_name_len(INOTIFY_E(fsn_event));
    }
    mutex_unlock(&group->notification_mutex);
    return put_user(send_len, reinterpret_cast<int __user *>(arg)) ? -EFAULT : 0;
}

const struct file_operations inotify_fops = {
    .llseek = noop_llseek,
    .read = inotify_read,
    .poll = inotify_poll,
    .unlocked_ioctl = inotify_ioctl,
    .compat_ioctl = inotify_ioctl,
    .release = inotify_release,
    .fasync = fsnotify_fasync,
    .show_fdinfo = inotify_show_fdinfo,
};

static void inotify_remove_from_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark)
{
    struct idr *idr = &group->inotify_data.idr;
    spinlock_t *idr_lock = &group->inotify_data.idr_lock;
    bool drop = false;

    spin_lock(idr_lock);
    int wd = i_mark->wd;
    if (wd == -1) {
        WARN_ONCE(1, "inotify: mark %p (group %p, inode %p) has no wd\n", (void *)&i_mark->fsn_mark,
                  (void *)i_mark->fsn_mark.group, (void *)i_mark->fsn_mark.i.inode);
    } else if (idr_find(idr, wd) != &i_mark->fsn_mark) {
        WARN_ONCE(1, "inotify: wd %d of mark %p (group %p, inode %p) is not in the table\n", wd,
                  (void *)&i_mark->fsn_mark, (void *)i_mark->fsn_mark.group, (void *)i_mark->fsn_mark.i.inode);
    } else {
        idr_remove(idr, wd);
        drop = true;
    }
    i_mark->wd = -1;
    spin_unlock(idr_lock);
    if (drop)
        fsnotify_put_mark(&i_mark->fsn_mark); // the table's reference
}

void inotify_ignored_and_remove_idr(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
    auto *i_mark = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark);

    // The handler would do it, but it must not merge away the last word of
    // a watch.
    auto *event = static_cast<struct inotify_event_info *>(
        kmalloc(sizeof(struct inotify_event_info), GFP_KERNEL_CTX));
    if (event) {
        fsnotify_init_event(&event->fse, nullptr, FS_IN_IGNORED);
        event->wd = i_mark->wd;
        event->sync_cookie = 0;
        event->name_len = 0;
        if (fsnotify_add_notify_event(group, &event->fse, nullptr))
            fsnotify_destroy_event(group, &event->fse);
    }

    inotify_remove_from_idr(group, i_mark);
    atomic_dec(&group->inotify_data.user->inotify_watches);
}

static void inotify_free_mark(struct fsnotify_mark *fsn_mark)
{
    kmem_cache_free(inotify_inode_mark_cachep, container_of(fsn_mark, struct inotify_inode_mark, fsn_mark));
}

static struct inotify_inode_mark *inotify_idr_find(struct fsnotify_group *group, int wd)
{
    spin_lock(&group->inotify_data.idr_lock);
    auto *mark = static_cast<struct fsnotify_mark *>(idr_find(&group->inotify_data.idr, wd));
    if (mark)
        fsnotify_get_mark(mark);
    spin_unlock(&group->inotify_data.idr_lock);
    return mark ? container_of(mark, struct inotify_inode_mark, fsn_mark) : nullptr;
}

static int inotify_update_existing_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
    u32 mask = inotify_arg_to_mask(arg);
    struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(group, inode);
    if (!fsn_mark)
        return -ENOENT;

    spin_lock(&fsn_mark->lock);
    u32 old_mask = fsn_mark->mask;
    if (arg & IN_MASK_ADD)
        mask |= old_mask;
    fsnotify_set_mark_mask_locked(fsn_mark, mask);
    u32 new_mask = fsn_mark->mask;
    spin_unlock(&fsn_mark->lock);

    if (old_mask != new_mask) {
        bool dropped = old_mask & ~new_mask;
        bool do_inode = new_mask & ~READ_ONCE(inode->i_fsnotify_mask);
        if (dropped || do_inode)
            fsnotify_recalc_inode_mask(inode);
    }
    int ret = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark)->wd;
    fsnotify_put_mark(fsn_mark);
    return ret;
}

static int inotify_new_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
    u32 mask = inotify_arg_to_mask(arg);
    auto *tmp = static_cast<struct inotify_inode_mark *>(kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL_CTX));
    if (!tmp)
        return -ENOMEM;
    fsnotify_init_mark(&tmp->fsn_mark, inotify_free_mark);
    tmp->fsn_mark.mask = mask;
    tmp->wd = -1;

    int ret = -ENOSPC;
    if (atomic_read(&group->inotify_data.user->inotify_watches) >= inotify_max_user_watches)
        goto out_err;

    idr_preload(GFP_KERNEL_CTX);
    spin_lock(&group->inotify_data.idr_lock);
    ret = idr_alloc_cyclic(&group->inotify_data.idr, &tmp->fsn_mark, 1, 0, GFP_NOWAIT_CTX);
    if (ret >= 0) {
        tmp->wd = ret;
        fsnotify_get_mark(&tmp->fsn_mark); // the table's reference
    }
    spin_unlock(&group->inotify_data.idr_lock);
    idr_preload_end();
    if (ret < 0)
        goto out_err;

    ret = fsnotify_add_mark_locked(&tmp->fsn_mark, group, inode, nullptr, 0);
    if (ret) {
        inotify_remove_from_idr(group, tmp);
        goto out_err;
    }
    atomic_inc(&group->inotify_data.user->inotify_watches);
    ret = tmp->wd;
out_err:
    fsnotify_put_mark(&tmp->fsn_mark);
    return ret;
}

static int inotify_update_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
    mutex_lock(&group->mark_mutex);
    int ret = inotify_update_existing_watch(group, inode, arg);
    if (ret == -ENOENT)
        ret = inotify_new_watch(group, inode, arg);
    mutex_unlock(&group->mark_mutex);
    return ret;
}

static struct fsnotify_group *inotify_new_group(unsigned int max_events)
{
    struct fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops);
    if (IS_ERR(group))
        return group;
    // Ready before any failure below, which tears the group down.
    spin_lock_init(&group->inotify_data.idr_lock);
    idr_init(&group->inotify_data.idr);

    auto *oevent = static_cast<struct inotify_event_info *>(
        kmalloc(sizeof(struct inotify_event_info), GFP_KERNEL_CTX));
    if (!oevent) {
        fsnotify_destroy_group(group);
        return static_cast<struct fsnotify_group *>(ERR_PTR(-ENOMEM));
    }
    group->overflow_event = &oevent->fse;
    fsnotify_init_event(group->overflow_event, nullptr, FS_Q_OVERFLOW);
    oevent->wd = -1;
    oevent->sync_cookie = 0;
    oevent->name_len = 0;

    group->max_events = max_events;
    group->inotify_data.user = get_uid(current_user());

    if (atomic_add_return(1, &group->inotify_data.user->inotify_devs) > inotify_max_user_instances) {
        fsnotify_destroy_group(group);
        return static_cast<struct fsnotify_group *>(ERR_PTR(-EMFILE));
    }
    return group;
}

extern "C" long sys_inotify_init1(int flags)
{
    if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
        return -EINVAL;
    struct fsnotify_group *group = inotify_new_group(inotify_max_queued_events);
    if (IS_ERR(group))
        return PTR_ERR(group);
    int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
    if (ret < 0)
        fsnotify_destroy_group(group);
    return ret;
}

extern "C" long sys_inotify_init(void) { return sys_inotify_init1(0); }

extern "C" long sys_inotify_add_watch(int fd, const char __user *pathname, u32 mask)
{
    if (!(mask & IN_VALID_WATCH_BITS))
        return -EINVAL;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long ret = -EINVAL;
    if (f.file->f_op != &inotify_fops)
        goto fput_and_out;
    {
        unsigned int flags = 0;
        if (!(mask & IN_DONT_FOLLOW))
            flags |= LK_FOLLOW;
        if (mask & IN_ONLYDIR)
            flags |= LK_DIRECTORY;
        struct path path;
        ret = user_path_at(AT_FDCWD, pathname, flags, &path);
        if (ret)
            goto fput_and_out;
        ret = inode_permission(path.dentry->d_inode, PERM_READ);
        if (!ret)
            ret = inotify_update_watch(static_cast<struct fsnotify_group *>(f.file->private_data),
                                       path.dentry->d_inode, mask);
        path_put(&path);
    }
fput_and_out:
    fdput(f);
    return ret;
}

extern "C" long sys_inotify_rm_watch(int fd, int wd)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long ret = -EINVAL;
    if (f.file->f_op == &inotify_fops) {
        auto *group = static_cast<struct fsnotify_group *>(f.file->private_data);
        struct inotify_inode_mark *i_mark = inotify_idr_find(group, wd);
        if (i_mark) {
            fsnotify_destroy_mark(&i_mark->fsn_mark, group);
            fsnotify_put_mark(&i_mark->fsn_mark);
            ret = 0;
        }
    }
    fdput(f);
    return ret;
}

static int __init inotify_user_setup(void)
{
    inotify_inode_mark_cachep =
        kmem_cache_create("inotify_inode_mark", sizeof(struct inotify_inode_mark), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    return 0;
}
fs_initcall(inotify_user_setup);
