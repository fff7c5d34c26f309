// The mount tables of /proc/PID: "mounts", "mountinfo" and "mountstats",
// each a walk over the mount namespace of the process, seen from the root
// directory it had when the file was opened.
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/kdev_t.h>
#include <tovix/namei.h>
#include <tovix/nsproxy.h>
#include <tovix/poll.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/poll.h>

#include "mount.h"
#include "proc/internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The open file's state; the seq file comes first, so that the seq
// code's private pointer and this record are one.
struct proc_mounts {
    struct seq_file m;
    struct mnt_namespace *ns;
    struct path root;
    int (*show)(struct seq_file *, struct vfsmount *);
    void *cached_mount;
    u64 cached_event;
    loff_t cached_index;
};

inline struct proc_mounts *to_proc_mounts(struct seq_file *m) { return container_of(m, struct proc_mounts, m); }

// Bytes that would break the space-separated fields.
constexpr const char MANGLE_SET[] = " \t\n\\";

void mangle(struct seq_file *m, const char *s) { seq_escape(m, s, MANGLE_SET); }

struct proc_fs_info {
    unsigned long flag;
    const char *str;
};

constexpr proc_fs_info fs_info[] = {
    {MOUNT_SYNCHRONOUS, ",sync"},
    {MOUNT_DIRSYNC, ",dirsync"},
    {MOUNT_MANDLOCK, ",mand"},
};

constexpr proc_fs_info mnt_info[] = {
    {MNTF_NOSUID, ",nosuid"},
    {MNTF_NODEV, ",nodev"},
    {MNTF_NOEXEC, ",noexec"},
    {MNTF_NOATIME, ",noatime"},
    {MNTF_NODIRATIME, ",nodiratime"},
    {MNTF_RELATIME, ",relatime"},
};

int show_sb_opts(struct seq_file *m, struct super_block *sb)
{
    for (const auto &fs_infop : fs_info) {
        if (sb->s_flags & fs_infop.flag)
            seq_puts(m, fs_infop.str);
    }
    return security_sb_show_options(m, sb);
}

void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
    for (const auto &fs_infop : mnt_info) {
        if (static_cast<unsigned long>(mnt->mnt_flags) & fs_infop.flag)
            seq_puts(m, fs_infop.str);
    }
}

void show_type(struct seq_file *m, struct super_block *sb)
{
    mangle(m, sb->s_type->name);
    if (sb->s_subtype && sb->s_subtype[0]) {
        seq_putc(m, '.');
        mangle(m, sb->s_subtype);
    }
}

// The device field: the filesystem's own text, the mount's device name,
// or "none".
int show_device(struct seq_file *m, struct mount *r, struct vfsmount *mnt)
{
    struct super_block *sb = mnt->mnt_sb;
    if (sb->s_op->show_devname)
        return sb->s_op->show_devname(m, mnt->mnt_root);
    mangle(m, r->mnt_devname ? r->mnt_devname : "none");
    return 0;
}

int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = {mnt, mnt->mnt_root};

    int err = show_device(m, r, mnt);
    if (err)
        return err;
    seq_putc(m, ' ');
    seq_path(m, &mnt_path, MANGLE_SET);
    seq_putc(m, ' ');
    show_type(m, sb);
    seq_puts(m, ((mnt->mnt_flags & MNTF_READONLY) || sb_rdonly(sb)) ? " ro" : " rw");
    err = show_sb_opts(m, sb);
    if (err)
        return err;
    show_mnt_opts(m, mnt);
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt->mnt_root);
    seq_puts(m, " 0 0\n");
    return err;
}

int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
    struct proc_mounts *p = to_proc_mounts(m);
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = {mnt, mnt->mnt_root};
    int err;

    seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
    if (sb->s_op->show_path) {
        err = sb->s_op->show_path(m, mnt->mnt_root);
        if (err)
            return err;
    } else {
        seq_dentry(m, mnt->mnt_root, MANGLE_SET);
    }
    seq_putc(m, ' ');

    // A mountpoint the reader's root cannot reach: no record.
    err = seq_path_root(m, &mnt_path, &p->root, MANGLE_SET);
    if (err)
        return err;

    seq_puts(m, (mnt->mnt_flags & MNTF_READONLY) ? " ro" : " rw");
    show_mnt_opts(m, mnt);

    if (IS_MNT_SHARED(r))
        seq_printf(m, " shared:%i", r->mnt_group_id);
    if (IS_MNT_SLAVE(r)) {
        int master = r->mnt_master->mnt_group_id;
        int dom = get_dominating_id(r, &p->root);
        seq_printf(m, " master:%i", master);
        if (dom && dom != master)
            seq_printf(m, " propagate_from:%i", dom);
    }
    if (IS_MNT_UNBINDABLE(r))
        seq_puts(m, " unbindable");

    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    err = show_device(m, r, mnt);
    if (err)
        return err;
    seq_puts(m, sb_rdonly(sb) ? " ro" : " rw");
    err = show_sb_opts(m, sb);
    if (err)
        return err;
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt->mnt_root);
    seq_putc(m, '\n');
    return err;
}

int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = {mnt, mnt->mnt_root};
    int err = 0;

    if (sb->s_op->show_devname) {
        seq_puts(m, "device ");
        err = sb->s_op->show_devname(m, mnt->mnt_root);
    } else if (r->mnt_devname) {
        seq_puts(m, "device ");
        mangle(m, r->mnt_devname);
    } else {
        seq_puts(m, "no device");
    }

    seq_puts(m, " mounted on ");
    seq_path(m, &mnt_path, MANGLE_SET);
    seq_putc(m, ' ');

    seq_puts(m, "with fstype ");
    show_type(m, sb);

    if (sb->s_op->show_stats) {
        seq_putc(m, ' ');
        if (!err)
            err = sb->s_op->show_stats(m, mnt->mnt_root);
    }
    seq_putc(m, '\n');
    return err;
}

// ---- The walk, with a one-record cache that a read continuing where the
// last one stopped hits, as long as the namespace did not change.

void *m_start(struct seq_file *m, loff_t *pos)
{
    struct proc_mounts *p = to_proc_mounts(m);

    down_read(&namespace_sem);
    if (p->cached_event == p->ns->event) {
        void *v = p->cached_mount;
        if (*pos == p->cached_index)
            return v;
        if (*pos == p->cached_index + 1) {
            v = seq_list_next(v, &p->ns->list, &p->cached_index);
            return p->cached_mount = v;
        }
    }
    p->cached_event = p->ns->event;
    p->cached_mount = seq_list_start(&p->ns->list, *pos);
    p->cached_index = *pos;
    return p->cached_mount;
}

void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
    struct proc_mounts *p = to_proc_mounts(m);
    p->cached_mount = seq_list_next(v, &p->ns->list, pos);
    p->cached_index = *pos;
    return p->cached_mount;
}

void m_stop(struct seq_file *, void *) { up_read(&namespace_sem); }

int m_show(struct seq_file *m, void *v)
{
    struct proc_mounts *p = to_proc_mounts(m);
    struct mount *r = list_entry(static_cast<struct list_head *>(v), struct mount, mnt_list);
    return p->show(m, &r->mnt);
}

const struct seq_operations mounts_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

unsigned int mounts_poll(struct file *file, poll_table *wait)
{
    struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
    struct proc_mounts *p = to_proc_mounts(m);
    struct mnt_namespace *ns = p->ns;
    unsigned int res = POLLIN | POLLRDNORM;

    poll_wait(file, &ns->poll, wait);
    // Only the low 32 bits of the event are kept per file.
    int event = static_cast<int>(READ_ONCE(ns->event));
    if (m->poll_event != event) {
        m->poll_event = event;
        res |= POLLERR | POLLPRI;
    }
    return res;
}

int mounts_open_common(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *))
{
    struct task_struct *task = get_proc_task(inode);
    struct path root;
    int ret = -EINVAL;

    if (!task)
        goto err;

    task_lock(task);
    {
        struct nsproxy *nsp = task->nsproxy;
        if (!nsp || !nsp->mnt_ns) {
            task_unlock(task);
            put_task_struct(task);
            goto err;
        }
        struct mnt_namespace *ns = nsp->mnt_ns;
        get_mnt_ns(ns);
        if (!task->fs) {
            task_unlock(task);
            put_task_struct(task);
            ret = -ENOENT;
            put_mnt_ns(ns);
            goto err;
        }
        get_fs_root(task->fs, &root);
        task_unlock(task);
        put_task_struct(task);

        ret = -ENOMEM;
        auto *p = static_cast<struct proc_mounts *>(kzalloc(sizeof(struct proc_mounts), GFP_KERNEL_CTX));
        if (!p) {
            path_put(&root);
            put_mnt_ns(ns);
            goto err;
        }

        file->private_data = &p->m;
        ret = seq_open(file, &mounts_op);
        if (ret) {
            kfree(p);
            path_put(&root);
            put_mnt_ns(ns);
            goto err;
        }

        p->ns = ns;
        p->root = root;
        p->m.poll_event = static_cast<int>(ns->event);
        p->show = show;
        p->cached_event = ~0ULL;
        return 0;
    }
err:
    return ret;
}

int mounts_release(struct inode *inode, struct file *file)
{
    struct proc_mounts *p = to_proc_mounts(static_cast<struct seq_file *>(file->private_data));
    path_put(&p->root);
    put_mnt_ns(p->ns);
    return seq_release(inode, file);
}

int mounts_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsmnt); }
int mountinfo_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_mountinfo); }
int mountstats_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsstat); }

} // namespace

extern "C" {

const struct file_operations proc_mounts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mounts_open,
    .release = mounts_release,
};

const struct file_operations proc_mountinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mountinfo_open,
    .release = mounts_release,
};

const struct file_operations proc_mountstats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mountstats_open,
    .release = mounts_release,
};

} // extern "C"
