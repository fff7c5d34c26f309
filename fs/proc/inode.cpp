// Proc inodes and the superblock: the inode cache, eviction, the inode of
// a registered entry, and the guarded file operations through which every
// call into a registered file's owner passes, so that the entry can be
// removed while files on it are open.
#include <tovix/bug.h>
#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mm_types.h>
#include <tovix/pagemap.h>
#include <tovix/pid_namespace.h>
#include <tovix/printk.h>
#include <tovix/proc_ns.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/sysctl.h>
#include <tovix/timekeeping.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/poll.h>

#include "internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;
// A removal adds this to in_use, which makes it negative.
constexpr int PDE_UNLOAD_BIAS = static_cast<int>(0x80000000U);

struct kmem_cache *proc_inode_cachep;

void proc_evict_inode(struct inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);

    struct proc_inode *ei = PROC_I(inode);
    put_pid(ei->pid);
    ei->pid = nullptr;
    if (ei->pde) {
        pde_put(ei->pde);
        ei->pde = nullptr;
    }
    struct ctl_table_header *head = ei->sysctl;
    if (head) {
        ei->sysctl = nullptr;
        sysctl_head_put(head);
    }
    if (ei->ns.ns && ei->ns.ns_ops) {
        ei->ns.ns_ops->put(ei->ns.ns);
        ei->ns.ns = nullptr;
    }
}

struct inode *proc_alloc_inode(struct super_block *)
{
    auto *ei = static_cast<struct proc_inode *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL_CTX));
    if (!ei)
        return nullptr;
    ei->pid = nullptr;
    ei->fd = 0;
    ei->op.proc_get_link = nullptr;
    ei->pde = nullptr;
    ei->sysctl = nullptr;
    ei->sysctl_entry = nullptr;
    ei->ns.ns = nullptr;
    ei->ns.ns_ops = nullptr;
    struct inode *inode = &ei->vfs_inode;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    return inode;
}

void proc_i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(proc_inode_cachep, PROC_I(inode));
}

void proc_destroy_inode(struct inode *inode) { call_rcu(&inode->i_rcu, proc_i_callback); }

void init_once(void *foo)
{
    auto *ei = static_cast<struct proc_inode *>(foo);
    inode_init_once(&ei->vfs_inode);
}

int proc_show_options(struct seq_file *seq, struct dentry *root)
{
    auto *pid = static_cast<struct pid_namespace *>(root->d_sb->s_fs_info);
    if (!gid_eq(pid->pid_gid, GLOBAL_ROOT_GID))
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, pid->pid_gid));
    if (pid->hide_pid != 0)
        seq_printf(seq, ",hidepid=%u", pid->hide_pid);
    return 0;
}

const struct super_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .destroy_inode = proc_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = proc_remount,
    .show_options = proc_show_options,
};

// ---- The use protocol of a registered regular file.

// False once a removal has begun: nobody enters after the bias is added.
bool use_pde(struct proc_dir_entry *pde)
{
    int c = atomic_read(&pde->in_use);
    while (c >= 0) {
        int seen = atomic_cmpxchg(&pde->in_use, c, c + 1);
        if (seen == c)
            return true;
        c = seen;
    }
    return false;
}

void unuse_pde(struct proc_dir_entry *pde)
{
    // The last caller out of an entry being removed lets the remover on.
    if (atomic_sub_return(1, &pde->in_use) == PDE_UNLOAD_BIAS)
        complete(pde->pde_unload_completion);
}

// Calls `fn` inside the entry, or gives `refused` when it is being removed.
template <typename R, typename F> R with_pde(struct proc_dir_entry *pde, R refused, F fn)
{
    if (!use_pde(pde))
        return refused;
    R rv = fn();
    unuse_pde(pde);
    return rv;
}

loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    return with_pde<loff_t>(pde, -EINVAL, [&]() -> loff_t {
        auto llseek = pde->proc_fops->llseek;
        if (!llseek)
            llseek = default_llseek;
        return llseek(file, offset, whence);
    });
}

ssize_t proc_reg_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    return with_pde<ssize_t>(pde, -EIO, [&]() -> ssize_t {
        auto read = pde->proc_fops->read;
        return read ? read(file, buf, count, ppos) : -EIO;
    });
}

ssize_t proc_reg_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    return with_pde<ssize_t>(pde, -EIO, [&]() -> ssize_t {
        auto write = pde->proc_fops->write;
        return write ? write(file, buf, count, ppos) : -EIO;
    });
}

constexpr unsigned int DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    return with_pde<unsigned int>(pde, DEFAULT_POLLMASK, [&]() -> unsigned int {
        auto poll = pde->proc_fops->poll;
        return poll ? poll(file, pts) : DEFAULT_POLLMASK;
    });
}

long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    return with_pde<long>(pde, -ENOTTY, [&]() -> long {
        auto ioctl = pde->proc_fops->unlocked_ioctl;
        return ioctl ? ioctl(file, cmd, arg) : -ENOTTY;
    });
}

int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    return with_pde<int>(pde, -EIO, [&]() -> int {
        auto mmap = pde->proc_fops->mmap;
        return mmap ? mmap(file, vma) : -EIO;
    });
}

unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr, unsigned long len,
                                         unsigned long pgoff, unsigned long flags)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    return with_pde<unsigned long>(pde, static_cast<unsigned long>(-EIO), [&]() -> unsigned long {
        auto get_area = pde->proc_fops->get_unmapped_area;
        if (!get_area && current->mm)
            get_area = current->mm->get_unmapped_area;
        if (get_area)
            return get_area(file, orig_addr, len, pgoff, flags);
        return orig_addr;
    });
}

int proc_reg_open(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *pde = PDE(inode);

    // Allocated before entering so that a release never finds the opener
    // missing for lack of memory.
    auto *pdeo = static_cast<struct pde_opener *>(kzalloc(sizeof(struct pde_opener), GFP_KERNEL_CTX));
    if (!pdeo)
        return -ENOMEM;

    if (!use_pde(pde)) {
        kfree(pdeo);
        return -ENOENT;
    }
    auto open = pde->proc_fops->open;
    auto release = pde->proc_fops->release;
    int rv = 0;
    if (open)
        rv = open(inode, file);

    if (rv == 0 && release) {
        pdeo->file = file;
        spin_lock(&pde->pde_unload_lock);
        list_add(&pdeo->lh, &pde->pde_openers);
        spin_unlock(&pde->pde_unload_lock);
    } else {
        kfree(pdeo);
    }
    unuse_pde(pde);
    return rv;
}

int proc_reg_release(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *pde = PDE(inode);
    spin_lock(&pde->pde_unload_lock);
    struct pde_opener *pdeo;
    list_for_each_entry(pdeo, &pde->pde_openers, lh) {
        if (pdeo->file == file) {
            proc_close_pdeo(pde, pdeo);
            break;
        }
    }
    spin_unlock(&pde->pde_unload_lock);
    return 0;
}

const struct file_operations proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

} // namespace

extern "C" {

void proc_init_inodecache(void)
{
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
                                          SLAB_RECLAIMABLE | SLAB_SPREAD_HINT | SLAB_PANIC_ON_FAILURE,
                                          init_once);
}

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
    struct inode *inode = new_inode_pseudo(sb);
    if (!inode) {
        pde_put(de);
        return nullptr;
    }

    inode->i_ino = de->low_ino;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    PROC_I(inode)->pde = de;

    if (de->mode) {
        inode->i_mode = de->mode;
        inode->i_uid = de->uid;
        inode->i_gid = de->gid;
    }
    if (de->size)
        inode->i_size = de->size;
    if (de->nlink)
        set_nlink(inode, de->nlink);
    WARN_ON(!de->proc_iops);
    inode->i_op = de->proc_iops;
    if (de->proc_fops) {
        if (S_ISREG(inode->i_mode))
            inode->i_fop = &proc_reg_file_ops;
        else
            inode->i_fop = de->proc_fops;
    }
    return inode;
}

int proc_fill_super(struct super_block *s)
{
    s->s_flags |= MOUNT_NODIRATIME | MOUNT_NOSUID | MOUNT_NOEXEC;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = PROC_SUPER_MAGIC;
    s->s_op = &proc_sops;
    s->s_time_gran = 1;

    pde_get(&proc_root);
    struct inode *root_inode = proc_get_inode(s, &proc_root);
    if (!root_inode) {
        pr_err("proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }

    s->s_root = d_make_root(root_inode);
    if (!s->s_root) {
        pr_err("proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }

    return proc_setup_self(s);
}

} // extern "C"
