// Open files: the "filp" records, the system-wide limit on how many may
// exist, binding a record to an inode, and its release when the last
// reference goes.  fput never sleeps and never releases in place: the final
// release runs later in process context, either in the closing task on its
// way back to user mode (task work) or in a worker of the system workqueue.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cdev.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/llist.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/percpu_counter.h>
#include <tovix/pid.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/sysctl.h>
#include <tovix/task_work.h>
#include <tovix/workqueue.h>

#include "file_events.h"
#include "file_locks.h"

extern "C" {

struct files_stat_struct files_stat = {
    .nr_files = 0,
    .nr_free_files = 0,
    .max_files = NR_FILE,
};

// Allocated files, per CPU; summed exactly only when the rough value is at
// the limit.
struct percpu_counter nr_files;

} // extern "C"

namespace {

struct kmem_cache *filp_cachep;

// Highest count already reported at the limit: each new peak is told once.
unsigned long file_max_reported;

// Final releases that could not go to task work.
LLIST_HEAD(delayed_fput_list);
struct delayed_work delayed_fput_work;

// The record's memory outlives its last reference by a grace period:
// lookups under RCU may still see it and must find a zero count there.
void file_free_rcu(struct rcu_head *head)
{
    struct file *f = container_of(head, struct file, f_u.fu_rcuhead);
    put_cred(f->f_cred);
    kmem_cache_free(filp_cachep, f);
}

void file_free(struct file *f)
{
    percpu_counter_dec(&nr_files);
    call_rcu(&f->f_u.fu_rcuhead, file_free_rcu);
}

// Gives back the write access an open for writing took on the inode and
// on the mount.
void put_file_write_access(struct file *file)
{
    struct inode *inode = file->f_inode;
    put_write_access(inode);
    __mnt_drop_write(file->f_path.mnt);
}

void __fput(struct file *file)
{
    struct dentry *dentry = file->f_path.dentry;
    struct vfsmount *mnt = file->f_path.mnt;
    struct inode *inode = file->f_inode;

    fsnotify_close(file);
    // Epoll sets and file locks come with their own work; a file that was
    // never added to one has nothing to undo there.
    eventpoll_release(file);
    locks_remove_file(file);
    if (unlikely(file->f_flags & FASYNC)) {
        if (file->f_op->fasync)
            file->f_op->fasync(-1, file, 0);
    }
    if (file->f_op->release)
        file->f_op->release(inode, file);
    security_file_free(file);
    // An open character device holds its cdev until here; a path-only
    // file never opened it.
    if (unlikely(S_ISCHR(inode->i_mode) && inode->i_cdev && !(file->f_mode & FM_PATH)))
        cdev_put(inode->i_cdev);
    fops_put(file->f_op);
    put_pid(file->f_owner.pid);
    if (file->f_mode & FM_WRITER)
        put_file_write_access(file);
    file->f_path.dentry = nullptr;
    file->f_path.mnt = nullptr;
    file->f_inode = nullptr;
    file_free(file);
    dput(dentry);
    mntput(mnt);
}

// The release of a user task's last reference, run as its task work.
void ____fput(struct callback_head *work) { __fput(container_of(work, struct file, f_u.fu_rcuhead)); }

void delayed_fput(struct work_struct *)
{
    struct llist_node *node = llist_del_all(&delayed_fput_list);
    while (node) {
        struct llist_node *next = llist_next(node);
        __fput(llist_entry(node, struct file, f_u.fu_llist));
        node = next;
    }
}

} // namespace

extern "C" {

unsigned long get_max_files(void) { return files_stat.max_files; }

// The rough count: it may lag by the per-CPU batch, never negative.
unsigned long get_nr_files(void) { return (unsigned long)percpu_counter_read_positive(&nr_files); }

int proc_nr_files(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    files_stat.nr_files = get_nr_files();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

struct file *get_empty_filp(void)
{
    const struct cred *cred = current_cred();

    // Privileged openers are never held back by the limit.
    if (get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
        if ((unsigned long)percpu_counter_sum_positive(&nr_files) >= files_stat.max_files) {
            unsigned long n = get_nr_files();
            if (n > file_max_reported) {
                pr_info("VFS: file-max limit %lu reached\n", get_max_files());
                file_max_reported = n;
            }
            return (struct file *)ERR_PTR(-ENFILE);
        }
    }

    struct file *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL_CTX);
    if (unlikely(!f))
        return (struct file *)ERR_PTR(-ENOMEM);

    percpu_counter_inc(&nr_files);
    f->f_cred = get_cred(cred);
    int error = security_file_alloc(f);
    if (unlikely(error)) {
        file_free(f);
        return (struct file *)ERR_PTR(error);
    }

    atomic_long_set(&f->f_count, 1);
    rwlock_init(&f->f_owner.lock);
    spin_lock_init(&f->f_lock);
    mutex_init(&f->f_pos_lock);
    INIT_LIST_HEAD(&f->f_ep_links);
    INIT_LIST_HEAD(&f->f_tfile_llink);
    return f;
}

struct file *alloc_file(const struct path *path, fmode_t mode, const struct file_operations *fop)
{
    struct file *file = get_empty_filp();
    if (IS_ERR(file))
        return file;

    file->f_path = *path;
    file->f_inode = path->dentry->d_inode;
    file->f_mapping = path->dentry->d_inode->i_mapping;
    if ((mode & FM_READ) && likely(fop->read || fop->aio_read || fop->read_iter))
        mode |= FM_CAN_READ;
    if ((mode & FM_WRITE) && likely(fop->write || fop->aio_write || fop->write_iter))
        mode |= FM_CAN_WRITE;
    file->f_mode = mode;
    file->f_op = fop;
    return file;
}

void put_filp(struct file *file)
{
    if (atomic_long_add_return(-1, &file->f_count) == 0) {
        security_file_free(file);
        file_free(file);
    }
}

void fput(struct file *file)
{
    if (atomic_long_add_return(-1, &file->f_count) != 0)
        return;
    struct task_struct *task = current;
    // A user task releases the file itself on its way back to user mode
    // (or at exit, after closing its files), where it holds no locks.
    // Once exit has run its last task work the queueing fails and the
    // worker takes the file.
    if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
        init_task_work(&file->f_u.fu_rcuhead, ____fput);
        if (!task_work_add(task, &file->f_u.fu_rcuhead, true))
            return;
    }
    if (llist_add(&file->f_u.fu_llist, &delayed_fput_list))
        schedule_delayed_work(&delayed_fput_work, 1);
}

void flush_delayed_fput(void)
{
    delayed_fput(nullptr);
    // A worker run that took the list before us may still be releasing;
    // the caller counts on every queued release being over.
    flush_delayed_work(&delayed_fput_work);
}

void __fput_sync(struct file *file)
{
    if (atomic_long_add_return(-1, &file->f_count) == 0) {
        BUG_ON(!(current->flags & PF_KTHREAD));
        __fput(file);
    }
}

int filp_close(struct file *filp, fl_owner_t id)
{
    if (!file_count(filp)) {
        printk(KERN_ERR "VFS: Close: file count is 0\n");
        return 0;
    }
    int retval = 0;
    if (filp->f_op->flush)
        retval = filp->f_op->flush(filp, id);
    if (likely(!(filp->f_mode & FM_PATH))) {
        dnotify_flush(filp, id);
        locks_remove_posix(filp, id);
    }
    fput(filp);
    return retval;
}

void __init files_init(unsigned long mempages)
{
    filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0,
                                    SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
    INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
    // A tenth of memory in KiB, each file and its inode and dentry taking
    // about one KiB.
    unsigned long n = (mempages * (PAGE_SIZE / 1024)) / 10;
    files_stat.max_files = n > NR_FILE ? n : NR_FILE;
    percpu_counter_init(&nr_files, 0);
}

// Writers take the inode's write count up; deny-write holders (running
// programs) hold it below zero, and then no writer may join.
int get_write_access(struct inode *inode)
{
    int c = atomic_read(&inode->i_writecount);
    for (;;) {
        if (c < 0)
            return -ETXTBSY;
        int old = atomic_cmpxchg(&inode->i_writecount, c, c + 1);
        if (old == c)
            return 0;
        c = old;
    }
}

// i_writecount counts writers when positive and deny-write holders
// (running programs, MAP_DENYWRITE mappings) when negative; neither side
// may join while the other holds it.
int deny_write_access(struct file *file)
{
    struct inode *inode = file_inode(file);
    int c = atomic_read(&inode->i_writecount);
    for (;;) {
        if (c > 0)
            return -ETXTBSY;
        int old = atomic_cmpxchg(&inode->i_writecount, c, c - 1);
        if (old == c)
            return 0;
        c = old;
    }
}

// i_mmap_writable counts shared writable mappings when positive; a
// negative value forbids them (a sealed file).
int mapping_map_writable(struct address_space *mapping)
{
    int c = atomic_read(&mapping->i_mmap_writable);
    for (;;) {
        if (c < 0)
            return -EPERM;
        int old = atomic_cmpxchg(&mapping->i_mmap_writable, c, c + 1);
        if (old == c)
            return 0;
        c = old;
    }
}

} // extern "C"
