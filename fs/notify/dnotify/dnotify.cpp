// Directory-change signals (fcntl F_NOTIFY): one notification group for
// the whole system, one mark per watched directory holding the requests
// on it, one request per (descriptor table, open file).  An event the
// directory hears sends each interested request's owner its signal; a
// request without the multishot bit goes after its first signal.
#include <tovix/bug.h>
#include <tovix/dcache.h>
#include <tovix/dnotify.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fsnotify_backend.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/panic.h>
#include <tovix/pid.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <uapi/tovix/dnotify.h>

int dir_notify_enable = 1;

namespace {

// The signal's code: a message arrived (the poll class, reason 3).
constexpr int POLL_MSG = (2 << 16) | 3;

struct dnotify_struct {
    struct dnotify_struct *dn_next;
    u32 dn_mask; // core bits, with the multishot bit
    int dn_fd;   // passed with the signal
    struct file *dn_filp;
    fl_owner_t dn_owner; // the requesting descriptor table
};

struct dnotify_mark {
    struct fsnotify_mark fsn_mark;
    struct dnotify_struct *dn; // under fsn_mark.lock
};

struct kmem_cache *dnotify_struct_cache;
struct kmem_cache *dnotify_mark_cache;
struct fsnotify_group *dnotify_group;

inline struct dnotify_mark *DN_MARK(struct fsnotify_mark *m) { return container_of(m, struct dnotify_mark, fsn_mark); }

// With the mark's lock: the mark wants what its requests want.
void recalc_inode_mask(struct fsnotify_mark *fsn_mark)
{
    u32 new_mask = 0;
    for (struct dnotify_struct *dn = DN_MARK(fsn_mark)->dn; dn; dn = dn->dn_next)
        new_mask |= dn->dn_mask & ~FS_DN_MULTISHOT;
    u32 old_mask = fsn_mark->mask;
    fsnotify_set_mark_mask_locked(fsn_mark, new_mask);
    if (old_mask != new_mask)
        fsnotify_recalc_inode_mask(fsn_mark->i.inode);
}

int dnotify_handle_event(struct fsnotify_group *, struct inode *inode, struct fsnotify_mark *inode_mark,
                         struct fsnotify_mark *mnt_mark, u32 mask, void *, int, const unsigned char *, u32)
{
    // Only directories carry dnotify marks, and never a mount.
    if (!S_ISDIR(inode->i_mode) || !inode_mark)
        return 0;
    BUG_ON(mnt_mark);
    u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
    struct dnotify_mark *dn_mark = DN_MARK(inode_mark);

    spin_lock(&inode_mark->lock);
    struct dnotify_struct **prev = &dn_mark->dn;
    struct dnotify_struct *dn;
    while ((dn = *prev) != nullptr) {
        if (!(dn->dn_mask & test_mask)) {
            prev = &dn->dn_next;
            continue;
        }
        send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
        if (dn->dn_mask & FS_DN_MULTISHOT) {
            prev = &dn->dn_next;
        } else {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            recalc_inode_mask(inode_mark);
        }
    }
    spin_unlock(&inode_mark->lock);
    return 0;
}

void dnotify_free_mark(struct fsnotify_mark *fsn_mark)
{
    struct dnotify_mark *dn_mark = DN_MARK(fsn_mark);
    BUG_ON(dn_mark->dn);
    kmem_cache_free(dnotify_mark_cache, dn_mark);
}

const struct fsnotify_ops dnotify_fsnotify_ops = {
    .handle_event = dnotify_handle_event,
    .free_group_priv = nullptr,
    .freeing_mark = nullptr,
    .free_event = nullptr,
};

// F_NOTIFY's argument in core bits; children always report.
u32 convert_arg(unsigned long arg)
{
    u32 new_mask = FS_EVENT_ON_CHILD;
    if (arg & DN_MULTISHOT)
        new_mask |= FS_DN_MULTISHOT;
    if (arg & DN_DELETE)
        new_mask |= FS_DELETE | FS_MOVED_FROM;
    if (arg & DN_MODIFY)
        new_mask |= FS_MODIFY;
    if (arg & DN_ACCESS)
        new_mask |= FS_ACCESS;
    if (arg & DN_ATTRIB)
        new_mask |= FS_ATTRIB;
    if (arg & DN_RENAME)
        new_mask |= FS_DN_RENAME;
    if (arg & DN_CREATE)
        new_mask |= FS_CREATE | FS_MOVED_TO;
    return new_mask;
}

// With the mark's lock: the same table's request on the same file takes
// the new bits (-EEXIST: dn unused); otherwise dn joins the list.
int attach_dn(struct dnotify_struct *dn, struct dnotify_mark *dn_mark, fl_owner_t id, int fd, struct file *filp,
              u32 mask)
{
    for (struct dnotify_struct *odn = dn_mark->dn; odn; odn = odn->dn_next) {
        if (odn->dn_owner == id && odn->dn_filp == filp) {
            odn->dn_fd = fd;
            odn->dn_mask |= mask;
            return -EEXIST;
        }
    }
    dn->dn_mask = mask;
    dn->dn_fd = fd;
    dn->dn_filp = filp;
    dn->dn_owner = id;
    dn->dn_next = dn_mark->dn;
    dn_mark->dn = dn;
    return 0;
}

int __init dnotify_init(void)
{
    dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(struct dnotify_struct), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(struct dnotify_mark), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    struct fsnotify_group *group = fsnotify_alloc_group(&dnotify_fsnotify_ops);
    if (IS_ERR(group))
        panic("unable to allocate fsnotify group for dnotify\n");
    __atomic_store_n(&dnotify_group, group, __ATOMIC_RELEASE);
    return 0;
}
device_initcall(dnotify_init);

} // namespace

// Every close of a descriptor: the request of this table on this file
// goes, and the mark with its last request.
void dnotify_flush(struct file *filp, fl_owner_t id)
{
    struct inode *inode = file_inode(filp);
    struct fsnotify_group *group = __atomic_load_n(&dnotify_group, __ATOMIC_ACQUIRE);
    if (!group || !S_ISDIR(inode->i_mode))
        return;
    struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(group, inode);
    if (!fsn_mark)
        return;
    struct dnotify_mark *dn_mark = DN_MARK(fsn_mark);

    mutex_lock(&group->mark_mutex);
    spin_lock(&fsn_mark->lock);
    struct dnotify_struct **prev = &dn_mark->dn;
    struct dnotify_struct *dn;
    while ((dn = *prev) != nullptr) {
        if (dn->dn_owner == id && dn->dn_filp == filp) {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            recalc_inode_mask(fsn_mark);
            break;
        }
        prev = &dn->dn_next;
    }
    spin_unlock(&fsn_mark->lock);
    // Requests are only added under mark_mutex: an empty list stays empty.
    if (!dn_mark->dn)
        fsnotify_destroy_mark_locked(fsn_mark, group);
    mutex_unlock(&group->mark_mutex);
    fsnotify_put_mark(fsn_mark);
}

int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg)
{
    if (!READ_ONCE(dir_notify_enable))
        return -EINVAL;
    fl_owner_t id = current->files;
    if (!(arg & ~DN_MULTISHOT)) {
        dnotify_flush(filp, id);
        return 0;
    }
    struct inode *inode = file_inode(filp);
    if (!S_ISDIR(inode->i_mode))
        return -ENOTDIR;
    struct fsnotify_group *group = __atomic_load_n(&dnotify_group, __ATOMIC_ACQUIRE);

    auto *dn = static_cast<struct dnotify_struct *>(kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL_CTX));
    if (!dn)
        return -ENOMEM;
    auto *new_dn_mark = static_cast<struct dnotify_mark *>(kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL_CTX));
    if (!new_dn_mark) {
        kmem_cache_free(dnotify_struct_cache, dn);
        return -ENOMEM;
    }
    u32 mask = convert_arg(arg);
    struct fsnotify_mark *new_fsn_mark = &new_dn_mark->fsn_mark;
    fsnotify_init_mark(new_fsn_mark, dnotify_free_mark);
    new_fsn_mark->mask = mask;
    new_dn_mark->dn = nullptr;

    int error = 0;
    bool destroy = false, fresh = false;
    struct fsnotify_mark *fsn_mark;
    struct dnotify_mark *dn_mark;
    struct file *f;
    mutex_lock(&group->mark_mutex);
    fsn_mark = fsnotify_find_inode_mark(group, inode);
    if (fsn_mark) {
        dn_mark = DN_MARK(fsn_mark);
    } else {
        error = fsnotify_add_mark_locked(new_fsn_mark, group, inode, nullptr, 0);
        if (error) {
            mutex_unlock(&group->mark_mutex);
            goto out_free;
        }
        fsn_mark = new_fsn_mark;
        dn_mark = new_dn_mark;
        // Our reference to it is put below as fsn_mark's.
        new_fsn_mark = nullptr;
        fresh = true;
    }
    spin_lock(&fsn_mark->lock);

    // A close racing with us has already flushed this file's requests:
    // registering now would leave a request no close will remove.
    rcu_read_lock();
    f = __fcheck_files(current->files, (unsigned)fd);
    rcu_read_unlock();
    if (f != filp) {
        destroy = fresh;
        goto out;
    }
    error = __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
    if (error) {
        destroy = fresh;
        goto out;
    }
    if (attach_dn(dn, dn_mark, id, fd, filp, mask) == 0)
        dn = nullptr;
    recalc_inode_mask(fsn_mark);
out:
    spin_unlock(&fsn_mark->lock);
    if (destroy)
        fsnotify_destroy_mark_locked(fsn_mark, group);
    mutex_unlock(&group->mark_mutex);
    fsnotify_put_mark(fsn_mark);
out_free:
    if (new_fsn_mark)
        fsnotify_put_mark(new_fsn_mark);
    if (dn)
        kmem_cache_free(dnotify_struct_cache, dn);
    return error;
}
