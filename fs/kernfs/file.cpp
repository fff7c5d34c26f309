// kernfs files: open, read (through a seq_file or directly), write, poll,
// mmap of a node's file, each calling the owner's kernfs_ops under the
// open file's mutex and an active reference of the node, so that removal
// waits for the calls in flight and later calls fail with -ENODEV.  Also
// change notification: a cheap push from any context, the sleeping part
// (poll wake-ups, change-notification events) on the system workqueue.
#include <tovix/bug.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fsnotify.h>
#include <tovix/fsnotify_backend.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mutex.h>
#include <tovix/poll.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/poll.h>

#include "kernfs-internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Shared by every open file of one node; the node's `open` while any is open.
struct kernfs_open_node {
    atomic_t refcnt;
    atomic_t event;
    wait_queue_head_t poll;
    struct list_head files; // kernfs_open_file.list
};

namespace {

// Guards kn->attr.open (interrupts off); the mutex orders open and release
// against the unmapping at removal, which walks the files list.
DEFINE_SPINLOCK(kernfs_open_node_lock);
DEFINE_MUTEX(kernfs_open_file_mutex);

DEFINE_SPINLOCK(kernfs_notify_lock);
// Pending notifications, pushed at the head.  The list ends with the
// head's own address, so a node whose notify_next is null is not queued.
void *kernfs_notify_list = &kernfs_notify_list;
#define KERNFS_NOTIFY_EOL (reinterpret_cast<struct kernfs_node *>(&kernfs_notify_list))

struct kernfs_open_file *kernfs_of(struct file *file)
{
    return static_cast<struct kernfs_open_file *>(static_cast<struct seq_file *>(file->private_data)->private_data);
}

const struct kernfs_ops *kernfs_ops_of(struct kernfs_node *kn) { return kn->attr.ops; }

void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos)
{
    auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);

    // stop runs after every start, whatever start returned, and unlocks.
    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn))
        return ERR_PTR(-ENODEV);

    const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
    if (ops->seq_start) {
        void *next = ops->seq_start(sf, ppos);
        if (next == ERR_PTR(-ENODEV)) {
            // stop sees -ENODEV and leaves the owner and the reference alone.
            if (ops->seq_stop)
                ops->seq_stop(sf, next);
            kernfs_put_active(of->kn);
        }
        return next;
    }
    // A single record at position 0.
    return *ppos ? nullptr : SEQ_START_TOKEN;
}

void kernfs_seq_stop_active(struct seq_file *sf, void *v)
{
    auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);
    const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
    if (ops->seq_stop)
        ops->seq_stop(sf, v);
    kernfs_put_active(of->kn);
}

void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos)
{
    auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);
    const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
    if (ops->seq_next) {
        void *next = ops->seq_next(sf, v, ppos);
        if (next == ERR_PTR(-ENODEV))
            kernfs_seq_stop_active(sf, next);
        return next;
    }
    ++*ppos;
    return nullptr;
}

void kernfs_seq_stop(struct seq_file *sf, void *v)
{
    auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);
    if (v != ERR_PTR(-ENODEV))
        kernfs_seq_stop_active(sf, v);
    mutex_unlock(&of->mutex);
}

int kernfs_seq_show(struct seq_file *sf, void *v)
{
    auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);
    of->event = atomic_read(&of->kn->attr.open->event);
    return of->kn->attr.ops->seq_show(sf, v);
}

const struct seq_operations kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

// A file without seq_show: the owner's read, at most a page at a time.
ssize_t kernfs_file_direct_read(struct kernfs_open_file *of, char __user *user_buf, size_t count, loff_t *ppos)
{
    ssize_t len = static_cast<ssize_t>(count < PAGE_SIZE ? count : PAGE_SIZE);
    char *buf = static_cast<char *>(kmalloc(len, GFP_KERNEL_CTX));
    if (!buf)
        return -ENOMEM;

    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
        len = -ENODEV;
        mutex_unlock(&of->mutex);
        goto out_free;
    }
    {
        const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
        if (ops->read)
            len = ops->read(of, buf, len, *ppos);
        else
            len = -EINVAL;
    }
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);

    if (len < 0)
        goto out_free;
    if (copy_to_user(user_buf, buf, len)) {
        len = -EFAULT;
        goto out_free;
    }
    *ppos += len;
out_free:
    kfree(buf);
    return len;
}

ssize_t kernfs_fop_read(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    struct kernfs_open_file *of = kernfs_of(file);
    if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
        return seq_read(file, user_buf, count, ppos);
    return kernfs_file_direct_read(of, user_buf, count, ppos);
}

ssize_t kernfs_fop_write(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
    struct kernfs_open_file *of = kernfs_of(file);
    size_t len;
    ssize_t ret;

    if (of->atomic_write_len) {
        len = count;
        if (len > of->atomic_write_len)
            return -E2BIG;
    } else {
        len = count < PAGE_SIZE ? count : PAGE_SIZE;
    }

    // One byte more: the owner always gets a terminated string.
    char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL_CTX));
    if (!buf)
        return -ENOMEM;
    if (copy_from_user(buf, user_buf, len)) {
        ret = -EFAULT;
        goto out_free;
    }
    buf[len] = '\0';

    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
        mutex_unlock(&of->mutex);
        ret = -ENODEV;
        goto out_free;
    }
    {
        const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
        if (ops->write)
            ret = ops->write(of, buf, len, *ppos);
        else
            ret = -EINVAL;
    }
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);

    if (ret > 0)
        *ppos += ret;
out_free:
    kfree(buf);
    return ret;
}

// ---- Mapped files: every call into the owner's area operations runs
// under an active reference; once the node is removed, faults fail.

struct kernfs_open_file *vma_of(struct vm_area_struct *vma) { return kernfs_of(vma->vm_file); }

void kernfs_vma_open(struct vm_area_struct *vma)
{
    struct kernfs_open_file *of = vma_of(vma);
    if (!of->vm_ops)
        return;
    if (!kernfs_get_active(of->kn))
        return;
    if (of->vm_ops->open)
        of->vm_ops->open(vma);
    kernfs_put_active(of->kn);
}

int kernfs_vma_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct kernfs_open_file *of = vma_of(vma);
    if (!of->vm_ops)
        return FAULT_RES_SIGBUS;
    if (!kernfs_get_active(of->kn))
        return FAULT_RES_SIGBUS;
    int ret = FAULT_RES_SIGBUS;
    if (of->vm_ops->fault)
        ret = of->vm_ops->fault(vma, vmf);
    kernfs_put_active(of->kn);
    return ret;
}

int kernfs_vma_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct kernfs_open_file *of = vma_of(vma);
    if (!of->vm_ops)
        return FAULT_RES_SIGBUS;
    if (!kernfs_get_active(of->kn))
        return FAULT_RES_SIGBUS;
    int ret = 0;
    if (of->vm_ops->page_mkwrite)
        ret = of->vm_ops->page_mkwrite(vma, vmf);
    else
        file_update_time(vma->vm_file);
    kernfs_put_active(of->kn);
    return ret;
}

int kernfs_vma_access(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
    struct kernfs_open_file *of = vma_of(vma);
    if (!of->vm_ops)
        return -EINVAL;
    if (!kernfs_get_active(of->kn))
        return -EINVAL;
    int ret = -EINVAL;
    if (of->vm_ops->access)
        ret = of->vm_ops->access(vma, addr, buf, len, write);
    kernfs_put_active(of->kn);
    return ret;
}

const struct vm_operations_struct kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
    .access = kernfs_vma_access,
};

int kernfs_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct kernfs_open_file *of = kernfs_of(file);
    int rc;

    if (!(of->kn->flags & KERNFS_HAS_MMAP))
        return -ENODEV;

    mutex_lock(&of->mutex);
    rc = -ENODEV;
    if (!kernfs_get_active(of->kn))
        goto out_unlock;

    rc = kernfs_ops_of(of->kn)->mmap(of, vma);
    if (rc)
        goto out_put;

    // The owner handed the area to another file: nothing of ours to wrap.
    if (vma->vm_file != file)
        goto out_put;

    rc = -EINVAL;
    if (of->mmapped && of->vm_ops != vma->vm_ops)
        goto out_put;
    // A close cannot be wrapped: it would run after the node is gone.
    if (vma->vm_ops && vma->vm_ops->close)
        goto out_put;

    rc = 0;
    of->mmapped = true;
    of->vm_ops = vma->vm_ops;
    vma->vm_ops = &kernfs_vm_ops;
out_put:
    kernfs_put_active(of->kn);
out_unlock:
    mutex_unlock(&of->mutex);
    return rc;
}

// Attaches `of` to the node's shared open record, making one if needed.
int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
    struct kernfs_open_node *on, *new_on = nullptr;

    while (true) {
        mutex_lock(&kernfs_open_file_mutex);
        spin_lock_irq(&kernfs_open_node_lock);
        if (!kn->attr.open && new_on) {
            kn->attr.open = new_on;
            new_on = nullptr;
        }
        on = kn->attr.open;
        if (on) {
            atomic_inc(&on->refcnt);
            list_add_tail(&of->list, &on->files);
        }
        spin_unlock_irq(&kernfs_open_node_lock);
        mutex_unlock(&kernfs_open_file_mutex);

        if (on) {
            kfree(new_on);
            return 0;
        }

        new_on = static_cast<struct kernfs_open_node *>(kmalloc(sizeof(*new_on), GFP_KERNEL_CTX));
        if (!new_on)
            return -ENOMEM;
        atomic_set(&new_on->refcnt, 0);
        atomic_set(&new_on->event, 1);
        init_waitqueue_head(&new_on->poll);
        INIT_LIST_HEAD(&new_on->files);
    }
}

// Detaches `of` (null: only the reference the unmapping took).
void kernfs_put_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
    struct kernfs_open_node *on = kn->attr.open;
    unsigned long flags;

    mutex_lock(&kernfs_open_file_mutex);
    spin_lock_irqsave(&kernfs_open_node_lock, flags);
    if (of)
        list_del(&of->list);
    if (atomic_dec_and_test(&on->refcnt))
        kn->attr.open = nullptr;
    else
        on = nullptr;
    spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
    mutex_unlock(&kernfs_open_file_mutex);

    kfree(on);
}

int kernfs_fop_open(struct inode *inode, struct file *file)
{
    struct kernfs_node *kn = kernfs_dentry_node(file->f_path.dentry);
    struct kernfs_root *root = kernfs_root_of(kn);
    struct kernfs_open_file *of;
    int error = -EACCES;

    if (!kernfs_get_active(kn))
        return -ENODEV;

    const struct kernfs_ops *ops = kernfs_ops_of(kn);
    bool has_read = ops->seq_show || ops->read || ops->mmap;
    bool has_write = ops->write || ops->mmap;

    if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
        if ((file->f_mode & FM_WRITE) && (!(inode->i_mode & S_IWUGO) || !has_write))
            goto err_out;
        if ((file->f_mode & FM_READ) && (!(inode->i_mode & S_IRUGO) || !has_read))
            goto err_out;
    }

    error = -ENOMEM;
    of = static_cast<struct kernfs_open_file *>(kzalloc(sizeof(*of), GFP_KERNEL_CTX));
    if (!of)
        goto err_out;
    mutex_init(&of->mutex);
    of->kn = kn;
    of->file = file;
    of->atomic_write_len = ops->atomic_write_len;

    // Every open file has a seq_file, so the record is found one way.
    error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
    if (error)
        goto err_free;
    static_cast<struct seq_file *>(file->private_data)->private_data = of;
    if (file->f_mode & FM_WRITE)
        file->f_mode |= FM_PWRITE;

    error = kernfs_get_open_node(kn, of);
    if (error)
        goto err_close;

    kernfs_put_active(kn);
    return 0;

err_close:
    seq_release(inode, file);
err_free:
    kfree(of);
err_out:
    kernfs_put_active(kn);
    return error;
}

int kernfs_fop_release(struct inode *inode, struct file *filp)
{
    struct kernfs_node *kn = kernfs_dentry_node(filp->f_path.dentry);
    struct kernfs_open_file *of = kernfs_of(filp);

    kernfs_put_open_node(kn, of);
    seq_release(inode, filp);
    kfree(of);
    return 0;
}

unsigned int kernfs_fop_poll(struct file *filp, poll_table *wait)
{
    struct kernfs_open_file *of = kernfs_of(filp);
    struct kernfs_node *kn = kernfs_dentry_node(filp->f_path.dentry);
    struct kernfs_open_node *on = kn->attr.open;

    // A removed node reads as changed and in error.
    if (!kernfs_get_active(kn))
        return DEFAULT_POLLMASK | POLLERR | POLLPRI;

    poll_wait(filp, &on->poll, wait);
    kernfs_put_active(kn);

    if (of->event != atomic_read(&on->event))
        return DEFAULT_POLLMASK | POLLERR | POLLPRI;
    return DEFAULT_POLLMASK;
}

void kernfs_notify_workfn(struct work_struct *)
{
    struct kernfs_node *kn;
    unsigned long flags;
repeat:
    spin_lock_irqsave(&kernfs_notify_lock, flags);
    kn = static_cast<struct kernfs_node *>(kernfs_notify_list);
    if (kn == KERNFS_NOTIFY_EOL) {
        spin_unlock_irqrestore(&kernfs_notify_lock, flags);
        return;
    }
    kernfs_notify_list = kn->attr.notify_next;
    kn->attr.notify_next = nullptr;
    spin_unlock_irqrestore(&kernfs_notify_lock, flags);

    spin_lock_irqsave(&kernfs_open_node_lock, flags);
    struct kernfs_open_node *on = kn->attr.open;
    if (on) {
        atomic_inc(&on->event);
        wake_up_all(&on->poll);
    }
    spin_unlock_irqrestore(&kernfs_open_node_lock, flags);

    mutex_lock(&kernfs_mutex);
    struct kernfs_root *root = kernfs_root_of(kn);
    struct kernfs_super_info *info;
    list_for_each_entry(info, &root->supers, node) {
        struct inode *inode = ilookup(info->sb, kn->ino);
        if (!inode)
            continue;
        struct dentry *dentry = d_find_any_alias(inode);
        if (dentry) {
            __fsnotify_parent(nullptr, dentry, FS_MODIFY);
            fsnotify(inode, FS_MODIFY, inode, FSNOTIFY_DATA_INODE, nullptr, 0);
            dput(dentry);
        }
        iput(inode);
    }
    mutex_unlock(&kernfs_mutex);
    kernfs_put(kn);
    goto repeat;
}

DECLARE_WORK(kernfs_notify_work, kernfs_notify_workfn);

} // namespace

extern "C" {

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode, loff_t size,
                                         const struct kernfs_ops *ops, void *priv, const void *ns,
                                         bool name_is_static)
{
    unsigned flags = KERNFS_FILE;
    if (name_is_static)
        flags |= KERNFS_STATIC_NAME;

    struct kernfs_node *kn = kernfs_new_node(parent, name, (mode & S_IALLUGO) | S_IFREG, flags);
    if (!kn)
        return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));

    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
    if (ops->seq_show)
        kn->flags |= KERNFS_HAS_SEQ_SHOW;
    if (ops->mmap)
        kn->flags |= KERNFS_HAS_MMAP;

    int rc = kernfs_add_one(kn);
    if (rc) {
        kernfs_put(kn);
        return static_cast<struct kernfs_node *>(ERR_PTR(rc));
    }
    return kn;
}

void kernfs_notify(struct kernfs_node *kn)
{
    if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
        return;

    unsigned long flags;
    spin_lock_irqsave(&kernfs_notify_lock, flags);
    if (!kn->attr.notify_next) {
        kernfs_get(kn);
        kn->attr.notify_next = static_cast<struct kernfs_node *>(kernfs_notify_list);
        kernfs_notify_list = kn;
        schedule_work(&kernfs_notify_work);
    }
    spin_unlock_irqrestore(&kernfs_notify_lock, flags);
}

void kernfs_unmap_bin_file(struct kernfs_node *kn)
{
    if (!(kn->flags & KERNFS_HAS_MMAP))
        return;

    spin_lock_irq(&kernfs_open_node_lock);
    struct kernfs_open_node *on = kn->attr.open;
    if (on)
        atomic_inc(&on->refcnt);
    spin_unlock_irq(&kernfs_open_node_lock);
    if (!on)
        return;

    mutex_lock(&kernfs_open_file_mutex);
    struct kernfs_open_file *of;
    list_for_each_entry(of, &on->files, list) {
        struct inode *inode = file_inode(of->file);
        unmap_mapping_range(inode->i_mapping, 0, 0, 1);
    }
    mutex_unlock(&kernfs_open_file_mutex);

    kernfs_put_open_node(kn, nullptr);
}

const struct file_operations kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read = kernfs_fop_read,
    .write = kernfs_fop_write,
    .poll = kernfs_fop_poll,
    .mmap = kernfs_fop_mmap,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
};

} // extern "C"
