// The whole-mount listener's calls and its instance file: fanotify_init
// makes a group behind an anonymous file, fanotify_mark adds, removes and
// flushes its marks, and a read turns each queued event into a fixed
// record with a new descriptor of the file.  Permission requests are not
// offered: their bits are refused and the instance takes no answers.
#include "fanotify.h"

#include <tovix/anon_inodes.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/mutex.h>
#include <tovix/poll.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fanotify.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/poll.h>

#include "../../mount.h"

// Operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned int DEFAULT_MAX_EVENTS = 16384;
constexpr unsigned int DEFAULT_MAX_MARKS = 8192;
constexpr int DEFAULT_MAX_LISTENERS = 128;
constexpr unsigned int UNLIMITED = ~0u;

// The open flags an event descriptor may be given.
constexpr unsigned int EVENT_F_FLAGS =
    O_ACCMODE | O_APPEND | O_NONBLOCK | O_DSYNC | O_LARGEFILE | O_NOATIME | O_CLOEXEC | __O_SYNC;

// Kept with the other mark flags while a mark is made: the caller asked for
// directories.
constexpr unsigned int MARK_ONDIR = 0x100;

constexpr size_t METADATA_LEN = sizeof(struct fanotify_event_metadata);

struct kmem_cache *fanotify_mark_cache;

// ---- reading

// With the queue's mutex: the oldest event, null on an empty queue, or
// -EINVAL when the room left cannot hold its record.
struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
    if (fsnotify_notify_queue_is_empty(group))
        return nullptr;
    if (count < METADATA_LEN)
        return static_cast<struct fsnotify_event *>(ERR_PTR(-EINVAL));
    return fsnotify_remove_notify_event(group);
}

// A reserved descriptor and the event's file opened on it (not yet
// installed), or an error.
int create_fd(struct fsnotify_group *group, struct fanotify_event_info *event, struct file **file)
{
    int f_flags = group->fanotify_data.f_flags;
    int fd = get_unused_fd_flags((unsigned)f_flags);
    if (fd < 0)
        return fd;
    struct file *new_file;
    // The reader's own use of this file must not feed its queue.
    if (event->path.dentry && event->path.mnt)
        new_file = dentry_open(&event->path, f_flags | (int)FM_NONOTIFY, current_cred());
    else
        new_file = static_cast<struct file *>(ERR_PTR(-EOVERFLOW));
    if (IS_ERR(new_file)) {
        put_unused_fd((unsigned)fd);
        return (int)PTR_ERR(new_file);
    }
    *file = new_file;
    return fd;
}

// One record at buf: its length, or an error (the event is consumed by
// the caller either way).
ssize_t copy_event_to_user(struct fsnotify_group *group, struct fsnotify_event *fse, char *buf)
{
    struct fanotify_event_info *event = FANOTIFY_E(fse);
    struct fanotify_event_metadata meta = {};
    meta.event_len = METADATA_LEN;
    meta.metadata_len = METADATA_LEN;
    meta.vers = FANOTIFY_METADATA_VERSION;
    meta.reserved = 0;
    meta.mask = fse->mask & FANOTIFY_OUTGOING_EVENTS;
    meta.pid = pid_vnr(event->tgid);

    struct file *f = nullptr;
    int fd = FAN_NOFD;
    if (fse != group->overflow_event) {
        fd = create_fd(group, event, &f);
        if (fd < 0)
            return fd;
    }
    meta.fd = fd;
    if (copy_to_user(buf, &meta, METADATA_LEN)) {
        if (f) {
            put_unused_fd((unsigned)fd);
            fput(f);
        }
        return -EFAULT;
    }
    if (f)
        fd_install((unsigned)fd, f);
    return METADATA_LEN;
}

ssize_t fanotify_read(struct file *file, char *buf, size_t count, loff_t *)
{
    return fsnotify_read_events(file, static_cast<struct fsnotify_group *>(file->private_data), buf, count,
                                get_one_event, copy_event_to_user);
}

ssize_t fanotify_write(struct file *, const char *, size_t, loff_t *) { return -EINVAL; }

unsigned int fanotify_poll(struct file *file, poll_table *wait)
{
    auto *group = static_cast<struct fsnotify_group *>(file->private_data);
    poll_wait(file, &group->notification_waitq, wait);
    unsigned int ret = 0;
    mutex_lock(&group->notification_mutex);
    if (!fsnotify_notify_queue_is_empty(group))
        ret = POLLIN | POLLRDNORM;
    mutex_unlock(&group->notification_mutex);
    return ret;
}

long fanotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *group = static_cast<struct fsnotify_group *>(file->private_data);
    if (cmd != FIONREAD)
        return -ENOTTY;
    int send_len = 0;
    struct fsnotify_event *event;
    mutex_lock(&group->notification_mutex);
    list_for_each_entry(event, &group->notification_list, list)
    {
        send_len += (int)METADATA_LEN;
    }
    mutex_unlock(&group->notification_mutex);
    return put_user(send_len, reinterpret_cast<int *>(arg)) ? -EFAULT : 0;
}

int fanotify_release(struct inode *, struct file *file)
{
    fsnotify_destroy_group(static_cast<struct fsnotify_group *>(file->private_data));
    return 0;
}

// ---- marks

void fanotify_free_mark(struct fsnotify_mark *mark) { kmem_cache_free(fanotify_mark_cache, mark); }

// The object named by dfd and filename (the file at dfd itself when there
// is no name), readable by the caller.
int find_path(int dfd, const char *filename, struct path *path, unsigned int flags)
{
    int ret;
    if (!filename) {
        struct fd f = fdget((unsigned)dfd);
        if (!f.file)
            return -EBADF;
        if ((flags & FAN_MARK_ONLYDIR) && !S_ISDIR(file_inode(f.file)->i_mode)) {
            fdput(f);
            return -ENOTDIR;
        }
        *path = f.file->f_path;
        path_get(path);
        fdput(f);
    } else {
        unsigned int lookup_flags = 0;
        if (!(flags & FAN_MARK_DONT_FOLLOW))
            lookup_flags |= LK_FOLLOW;
        if (flags & FAN_MARK_ONLYDIR)
            lookup_flags |= LK_DIRECTORY;
        ret = user_path_at(dfd, filename, lookup_flags, path);
        if (ret)
            return ret;
    }
    ret = inode_permission(path->dentry->d_inode, PERM_READ);
    if (ret)
        path_put(path);
    return ret;
}

// Under the mark's lock: the bits newly added to the event mask (0 for the
// ignored mask).  Directories stay ignored unless asked for.
u32 add_to_mask(struct fsnotify_mark *mark, u32 mask, unsigned int flags)
{
    u32 oldmask = ~0u;
    spin_lock(&mark->lock);
    if (!(flags & FAN_MARK_IGNORED_MASK)) {
        oldmask = mark->mask;
        fsnotify_set_mark_mask_locked(mark, oldmask | mask);
    } else {
        fsnotify_set_mark_ignored_mask_locked(mark, mark->ignored_mask | mask);
        if (flags & FAN_MARK_IGNORED_SURV_MODIFY)
            mark->flags |= FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY;
    }
    if (!(flags & MARK_ONDIR))
        fsnotify_set_mark_ignored_mask_locked(mark, mark->ignored_mask | FANOTIFY_ONDIR);
    spin_unlock(&mark->lock);
    return mask & ~oldmask;
}

// Under the mark's lock: the bits that were set; *destroy when the mask
// changed became empty.
u32 remove_from_mask(struct fsnotify_mark *mark, u32 mask, unsigned int flags, bool *destroy)
{
    u32 oldmask;
    spin_lock(&mark->lock);
    if (!(flags & FAN_MARK_IGNORED_MASK)) {
        oldmask = mark->mask;
        fsnotify_set_mark_mask_locked(mark, oldmask & ~mask);
    } else {
        oldmask = mark->ignored_mask;
        fsnotify_set_mark_ignored_mask_locked(mark, oldmask & ~mask);
    }
    spin_unlock(&mark->lock);
    *destroy = !(oldmask & ~mask);
    return mask & oldmask;
}

// With mark_mutex: a new mark of the group on the inode or the mount.
struct fsnotify_mark *add_new_mark(struct fsnotify_group *group, struct inode *inode, struct vfsmount *mnt)
{
    if ((unsigned)atomic_read(&group->num_marks) > group->fanotify_data.max_marks)
        return static_cast<struct fsnotify_mark *>(ERR_PTR(-ENOSPC));
    auto *mark = static_cast<struct fsnotify_mark *>(kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL_CTX));
    if (!mark)
        return static_cast<struct fsnotify_mark *>(ERR_PTR(-ENOMEM));
    fsnotify_init_mark(mark, fanotify_free_mark);
    int ret = fsnotify_add_mark_locked(mark, group, inode, mnt, 0);
    if (ret) {
        fsnotify_put_mark(mark);
        return static_cast<struct fsnotify_mark *>(ERR_PTR(ret));
    }
    return mark;
}

// A mark's object is an inode or a mount: the other is null.
struct fsnotify_mark *find_mark(struct fsnotify_group *group, struct inode *inode, struct vfsmount *mnt)
{
    return inode ? fsnotify_find_inode_mark(group, inode) : fsnotify_find_vfsmount_mark(group, mnt);
}

// Recomputes the object's summary mask when `changed` bits may differ
// from it (set bits it lacks, or cleared bits it has).
void recalc_object_mask(struct inode *inode, struct vfsmount *mnt, u32 changed, bool added)
{
    u32 mask = inode ? inode->i_fsnotify_mask : real_mount(mnt)->mnt_fsnotify_mask;
    if (!(changed & (added ? ~mask : mask)))
        return;
    if (inode)
        fsnotify_recalc_inode_mask(inode);
    else
        fsnotify_recalc_vfsmount_mask(mnt);
}

int add_mark(struct fsnotify_group *group, struct inode *inode, struct vfsmount *mnt, u32 mask, unsigned int flags)
{
    // An ignored mask on a file being written would be cleared by the next
    // write anyway, unless it survives writes.
    if (inode && (flags & FAN_MARK_IGNORED_MASK) && !(flags & FAN_MARK_IGNORED_SURV_MODIFY) &&
        atomic_read(&inode->i_writecount) > 0)
        return 0;
    mutex_lock(&group->mark_mutex);
    struct fsnotify_mark *mark = find_mark(group, inode, mnt);
    if (!mark) {
        mark = add_new_mark(group, inode, mnt);
        if (IS_ERR(mark)) {
            mutex_unlock(&group->mark_mutex);
            return (int)PTR_ERR(mark);
        }
    }
    u32 added = add_to_mask(mark, mask, flags);
    mutex_unlock(&group->mark_mutex);
    recalc_object_mask(inode, mnt, added, true);
    fsnotify_put_mark(mark);
    return 0;
}

int remove_mark(struct fsnotify_group *group, struct inode *inode, struct vfsmount *mnt, u32 mask,
                unsigned int flags)
{
    mutex_lock(&group->mark_mutex);
    struct fsnotify_mark *mark = find_mark(group, inode, mnt);
    if (!mark) {
        mutex_unlock(&group->mark_mutex);
        return -ENOENT;
    }
    bool destroy;
    u32 removed = remove_from_mask(mark, mask, flags, &destroy);
    if (destroy)
        fsnotify_destroy_mark_locked(mark, group);
    mutex_unlock(&group->mark_mutex);
    fsnotify_put_mark(mark);
    recalc_object_mask(inode, mnt, removed, false);
    return 0;
}

// ---- /proc/PID/fdinfo

// One line per live mark, under mark_mutex; stops at the first failing
// print.
int show_fanotify_marks(struct seq_file *m, struct fsnotify_group *group)
{
    int ret = 0;
    struct fsnotify_mark *mark;
    mutex_lock(&group->mark_mutex);
    list_for_each_entry(mark, &group->marks_list, g_list)
    {
        if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE))
            continue;
        unsigned int mflags = (mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY) ? FAN_MARK_IGNORED_SURV_MODIFY : 0;
        if (mark->flags & FSNOTIFY_MARK_FLAG_INODE) {
            struct inode *inode = mark->i.inode;
            ret = seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ", inode->i_ino,
                             (unsigned)inode->i_sb->s_dev, mflags, mark->mask, mark->ignored_mask);
            if (!ret)
                ret = show_mark_fhandle(m, inode);
            if (!ret)
                ret = seq_putc(m, '\n');
        } else if (mark->flags & FSNOTIFY_MARK_FLAG_VFSMOUNT) {
            ret = seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n",
                             (unsigned)real_mount(mark->m.mnt)->mnt_id, mflags, mark->mask, mark->ignored_mask);
        }
        if (ret)
            break;
    }
    mutex_unlock(&group->mark_mutex);
    return ret;
}

int fanotify_show_fdinfo(struct seq_file *m, struct file *f)
{
    auto *group = static_cast<struct fsnotify_group *>(f->private_data);
    unsigned int flags = 0;
    if (group->priority == 1)
        flags |= FAN_CLASS_CONTENT;
    else if (group->priority == 2)
        flags |= FAN_CLASS_PRE_CONTENT;
    if (group->max_events == UNLIMITED)
        flags |= FAN_UNLIMITED_QUEUE;
    if (group->fanotify_data.max_marks == UNLIMITED)
        flags |= FAN_UNLIMITED_MARKS;
    seq_printf(m, "fanotify flags:%x event-flags:%x\n", flags, (unsigned)group->fanotify_data.f_flags);
    return show_fanotify_marks(m, group);
}

constinit const struct file_operations fanotify_fops = {
    .llseek = noop_llseek,
    .read = fanotify_read,
    .write = fanotify_write,
    .poll = fanotify_poll,
    .unlocked_ioctl = fanotify_ioctl,
    .compat_ioctl = fanotify_ioctl,
    .release = fanotify_release,
    .show_fdinfo = fanotify_show_fdinfo,
};

int __init fanotify_user_setup(void)
{
    fanotify_mark_cache = kmem_cache_create("fsnotify_mark", sizeof(struct fsnotify_mark), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    fanotify_event_cachep =
        kmem_cache_create("fanotify_event_info", sizeof(struct fanotify_event_info), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    return 0;
}
device_initcall(fanotify_user_setup);

} // namespace

extern "C" {

long sys_fanotify_init(unsigned int flags, unsigned int event_f_flags)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (flags & ~FAN_ALL_INIT_FLAGS)
        return -EINVAL;
    if ((event_f_flags & ~EVENT_F_FLAGS) || (event_f_flags & O_ACCMODE) == O_ACCMODE)
        return -EINVAL;

    struct user_struct *user = get_uid(current_user());
    if (atomic_read(&user->fanotify_listeners) > DEFAULT_MAX_LISTENERS) {
        free_uid(user);
        return -EMFILE;
    }
    int f_flags = O_RDWR | (int)FM_NONOTIFY;
    if (flags & FAN_CLOEXEC)
        f_flags |= O_CLOEXEC;
    if (flags & FAN_NONBLOCK)
        f_flags |= O_NONBLOCK;

    struct fsnotify_group *group = fsnotify_alloc_group(&fanotify_fsnotify_ops);
    if (IS_ERR(group)) {
        free_uid(user);
        return PTR_ERR(group);
    }
    // From here the group's release gives the user back.
    group->fanotify_data.user = user;
    atomic_inc(&user->fanotify_listeners);

    long fd;
    struct fanotify_event_info *oevent = fanotify_alloc_event(nullptr, FAN_Q_OVERFLOW, nullptr);
    if (!oevent) {
        fd = -ENOMEM;
        goto out_destroy_group;
    }
    group->overflow_event = &oevent->fse;
    group->fanotify_data.f_flags = (int)event_f_flags;

    switch (flags & FAN_ALL_CLASS_BITS) {
    case FAN_CLASS_NOTIF:
        group->priority = 0;
        break;
    case FAN_CLASS_CONTENT:
        group->priority = 1;
        break;
    case FAN_CLASS_PRE_CONTENT:
        group->priority = 2;
        break;
    default:
        fd = -EINVAL;
        goto out_destroy_group;
    }
    if (flags & FAN_UNLIMITED_QUEUE) {
        fd = -EPERM;
        if (!capable(CAP_SYS_ADMIN))
            goto out_destroy_group;
        group->max_events = UNLIMITED;
    } else {
        group->max_events = DEFAULT_MAX_EVENTS;
    }
    if (flags & FAN_UNLIMITED_MARKS) {
        fd = -EPERM;
        if (!capable(CAP_SYS_ADMIN))
            goto out_destroy_group;
        group->fanotify_data.max_marks = UNLIMITED;
    } else {
        group->fanotify_data.max_marks = DEFAULT_MAX_MARKS;
    }

    fd = anon_inode_getfd("[fanotify]", &fanotify_fops, group, f_flags);
    if (fd < 0)
        goto out_destroy_group;
    return fd;

out_destroy_group:
    fsnotify_destroy_group(group);
    return fd;
}

// The 64-bit mask comes as two words, low first.
long sys_fanotify_mark(int fanotify_fd, unsigned int flags, u32 mask_lo, u32 mask_hi, int dfd, const char *pathname)
{
    if (mask_hi)
        return -EINVAL;
    u32 mask = mask_lo;
    if (flags & ~FAN_ALL_MARK_FLAGS)
        return -EINVAL;
    switch (flags & (FAN_MARK_ADD | FAN_MARK_REMOVE | FAN_MARK_FLUSH)) {
    case FAN_MARK_ADD:
    case FAN_MARK_REMOVE:
        if (!mask)
            return -EINVAL;
        break;
    case FAN_MARK_FLUSH:
        if (flags & ~(FAN_MARK_MOUNT | FAN_MARK_FLUSH))
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    if (mask & FANOTIFY_ONDIR) {
        flags |= MARK_ONDIR;
        mask &= ~FANOTIFY_ONDIR;
    }
    // Permission requests are not offered.
    if (mask & ~(FANOTIFY_MARK_EVENTS | FSNOTIFY_EVENT_ON_CHILD))
        return -EINVAL;

    struct fd f = fdget((unsigned)fanotify_fd);
    if (!f.file)
        return -EBADF;
    long ret = -EINVAL;
    struct fsnotify_group *group;
    struct path path;
    if (f.file->f_op != &fanotify_fops)
        goto out;
    group = static_cast<struct fsnotify_group *>(f.file->private_data);

    if (flags & FAN_MARK_FLUSH) {
        if (flags & FAN_MARK_MOUNT)
            fsnotify_clear_vfsmount_marks_by_group(group);
        else
            fsnotify_clear_inode_marks_by_group(group);
        ret = 0;
        goto out;
    }

    ret = find_path(dfd, pathname, &path, flags);
    if (ret)
        goto out;
    {
        struct inode *inode = (flags & FAN_MARK_MOUNT) ? nullptr : path.dentry->d_inode;
        struct vfsmount *mnt = (flags & FAN_MARK_MOUNT) ? path.mnt : nullptr;
        ret = (flags & FAN_MARK_ADD) ? add_mark(group, inode, mnt, mask, flags)
                                     : remove_mark(group, inode, mnt, mask, flags);
    }
    path_put(&path);
out:
    fdput(f);
    return ret;
}

} // extern "C"
