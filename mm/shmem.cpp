// tmpfs: files that live in the page cache and nowhere else.  This file
// owns the filesystem's shape: the instances and their limits (mount
// options, remount, statfs), inodes and their end, the name space, the
// in-memory attributes, seals, memfd_create and the kernel's own files on
// the internal instance (shared anonymous memory, memfd).  The pages
// themselves (lookup, allocation, reading, writing, faults, truncation,
// hole punching, preallocation) are in shmem_pages.cpp.
//
// Every dentry of an instance holds one extra reference taken when its
// name was made, so the tree lives in the dentry cache until the name is
// removed or the instance is killed.  The inode limit is kept under the
// instance's `stat_lock`; a hard link counts as an inode of the limit.
#include <tovix/backing-dev.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/ctype.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/math64.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/pagevec.h>
#include <tovix/percpu_counter.h>
#include <tovix/posix_acl.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/shmem_fs.h>
#include <tovix/slab.h>
#include <tovix/splice.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <tovix/xattr.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/memfd.h>
#include <uapi/tovix/resource.h>

#include "shmem_internal.h"

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
extern const struct super_operations shmem_ops;
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;
}

namespace {

// Each name adds this much to its directory's size; an empty directory
// has two ("." and "..").
constexpr loff_t BOGO_DIRENT_SIZE = 20;
// Link targets up to this many bytes, the NUL included, live in the inode.
constexpr size_t SHORT_SYMLINK_LEN = 128;
constexpr int TMPFS_NAME_MAX = 255;
constexpr umode_t TMPFS_ROOT_MODE = S_IRWXUGO | S_ISVTX;

constexpr unsigned int F_ALL_SEALS = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

constexpr char MFD_NAME_PREFIX[] = "memfd:";
constexpr long MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;
constexpr long MFD_NAME_MAX_LEN = TMPFS_NAME_MAX - MFD_NAME_PREFIX_LEN;
constexpr unsigned int MFD_ALL_FLAGS = MFD_CLOEXEC | MFD_ALLOW_SEALING;

struct kmem_cache *shmem_inode_cachep;

inline struct timespec now_time() { return current_kernel_time(); }

// Pages of a byte size, rounded up.
inline long pages_of(loff_t size) { return (long)(((u64)size + PAGE_SIZE - 1) >> PAGE_SHIFT); }

// Without VMA_NO_CHARGE a file's whole size is charged at once.
int shmem_acct_size(unsigned long flags, loff_t size)
{
    return (flags & VMA_NO_CHARGE) ? 0 : security_vm_enough_memory_mm(current->mm, pages_of(size));
}

void shmem_unacct_size(unsigned long flags, loff_t size)
{
    if (!(flags & VMA_NO_CHARGE))
        vm_unacct_memory(pages_of(size));
}

// ---- Instances and their limits.

unsigned long shmem_default_max_blocks() { return totalram_pages / 2; }

unsigned long shmem_default_max_inodes()
{
    unsigned long lowmem = totalram_pages - totalhigh_pages;
    unsigned long half = totalram_pages / 2;
    return lowmem < half ? lowmem : half;
}

// name=value items separated by commas; a comma followed by a digit still
// belongs to the value before it.  On remount the root's mode and owner
// are not options any more: they are skipped unread.  Nonzero (with the
// message printed) when the text is refused.
int shmem_parse_options(char *options, struct shmem_sb_info *sbinfo, bool remount)
{
    char *this_char, *value, *rest;

    while (options) {
        this_char = options;
        for (;;) {
            options = strchr(options, ',');
            if (!options)
                break;
            options++;
            if (!isdigit(*options)) {
                options[-1] = '\0';
                break;
            }
        }
        if (!*this_char)
            continue;
        value = strchr(this_char, '=');
        if (!value) {
            pr_err("tmpfs: No value for mount option '%s'\n", this_char);
            return 1;
        }
        *value++ = '\0';

        if (!strcmp(this_char, "size")) {
            unsigned long long size = memparse(value, &rest);
            if (*rest == '%') {
                size <<= PAGE_SHIFT;
                size *= totalram_pages;
                do_div(size, 100);
                rest++;
            }
            if (*rest)
                goto bad_val;
            sbinfo->max_blocks = (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
        } else if (!strcmp(this_char, "nr_blocks")) {
            sbinfo->max_blocks = (unsigned long)memparse(value, &rest);
            if (*rest)
                goto bad_val;
        } else if (!strcmp(this_char, "nr_inodes")) {
            sbinfo->max_inodes = (unsigned long)memparse(value, &rest);
            if (*rest)
                goto bad_val;
        } else if (!strcmp(this_char, "mode")) {
            if (remount)
                continue;
            sbinfo->mode = (umode_t)(simple_strtoul(value, &rest, 8) & 07777);
            if (*rest)
                goto bad_val;
        } else if (!strcmp(this_char, "uid")) {
            if (remount)
                continue;
            uid_t uid = (uid_t)simple_strtoul(value, &rest, 0);
            if (*rest)
                goto bad_val;
            sbinfo->uid = make_kuid(current_user_ns(), uid);
            if (!uid_valid(sbinfo->uid))
                goto bad_val;
        } else if (!strcmp(this_char, "gid")) {
            if (remount)
                continue;
            gid_t gid = (gid_t)simple_strtoul(value, &rest, 0);
            if (*rest)
                goto bad_val;
            sbinfo->gid = make_kgid(current_user_ns(), gid);
            if (!gid_valid(sbinfo->gid))
                goto bad_val;
        } else if (!strcmp(this_char, "mpol")) {
            // Memory policies are not supported: every value is bad.
            goto bad_val;
        } else {
            pr_err("tmpfs: Bad mount option %s\n", this_char);
            return 1;
        }
    }
    return 0;

bad_val:
    pr_err("tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
    return 1;
}

int shmem_remount_fs(struct super_block *sb, int *, char *data)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    unsigned long max_blocks = sbinfo->max_blocks;
    unsigned long max_inodes = sbinfo->max_inodes;
    struct shmem_sb_info config = {};
    config.max_blocks = max_blocks;
    config.max_inodes = max_inodes;
    if (shmem_parse_options(data, &config, true))
        return -EINVAL;

    int error = -EINVAL;
    spin_lock(&sbinfo->stat_lock);
    unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
    // A limit of 0 is no limit: nothing in use exceeds it.  An instance
    // without a limit has not counted its use, so it cannot get one.
    if (config.max_blocks && percpu_counter_compare(&sbinfo->used_blocks, (s64)config.max_blocks) > 0)
        goto out;
    if (config.max_inodes && config.max_inodes < inodes)
        goto out;
    if (config.max_blocks && !sbinfo->max_blocks)
        goto out;
    if (config.max_inodes && !sbinfo->max_inodes)
        goto out;
    error = 0;
    sbinfo->max_blocks = config.max_blocks;
    sbinfo->max_inodes = config.max_inodes;
    sbinfo->free_inodes = config.max_inodes - inodes;
out:
    spin_unlock(&sbinfo->stat_lock);
    return error;
}

int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);

    if (sbinfo->max_blocks != shmem_default_max_blocks())
        seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
    if (sbinfo->max_inodes != shmem_default_max_inodes())
        seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
    if (sbinfo->mode != TMPFS_ROOT_MODE)
        seq_printf(seq, ",mode=%03ho", (unsigned short)sbinfo->mode);
    if (!uid_eq(sbinfo->uid, GLOBAL_ROOT_UID))
        seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
    if (!gid_eq(sbinfo->gid, GLOBAL_ROOT_GID))
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
    return 0;
}

int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);

    buf->f_type = (s32)TMPFS_MAGIC;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = TMPFS_NAME_MAX;
    if (sbinfo->max_blocks) {
        buf->f_blocks = sbinfo->max_blocks;
        buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - percpu_counter_sum(&sbinfo->used_blocks);
    }
    if (sbinfo->max_inodes) {
        buf->f_files = sbinfo->max_inodes;
        buf->f_ffree = sbinfo->free_inodes;
    }
    return 0;
}

// One inode of the limit: -ENOSPC when none is left.
int shmem_reserve_inode(struct super_block *sb)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    if (sbinfo->max_inodes) {
        spin_lock(&sbinfo->stat_lock);
        if (!sbinfo->free_inodes) {
            spin_unlock(&sbinfo->stat_lock);
            return -ENOSPC;
        }
        sbinfo->free_inodes--;
        spin_unlock(&sbinfo->stat_lock);
    }
    return 0;
}

void shmem_free_inode(struct super_block *sb)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    if (sbinfo->max_inodes) {
        spin_lock(&sbinfo->stat_lock);
        sbinfo->free_inodes++;
        spin_unlock(&sbinfo->stat_lock);
    }
}

// ---- Inodes.

struct inode *shmem_alloc_inode(struct super_block *)
{
    auto *info = static_cast<struct shmem_inode_info *>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL_CTX));
    if (!info)
        return nullptr;
    return &info->vfs_inode;
}

void shmem_destroy_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

// Lookups in RCU mode may still be reading it.
void shmem_destroy_inode(struct inode *inode) { call_rcu(&inode->i_rcu, shmem_destroy_callback); }

void shmem_init_inode(void *foo)
{
    auto *info = static_cast<struct shmem_inode_info *>(foo);
    inode_init_once(&info->vfs_inode);
}

void shmem_evict_inode(struct inode *inode)
{
    struct shmem_inode_info *info = SHMEM_I(inode);

    if (inode->i_mapping->a_ops == &shmem_aops) {
        shmem_unacct_size(info->flags, inode->i_size);
        inode->i_size = 0;
        shmem_truncate_range(inode, 0, (loff_t)-1);
        // Off the list swapoff searches (its mutex holds swapoff off
        // while it works on this inode).
        if (!list_empty(&info->swaplist)) {
            mutex_lock(&shmem_swaplist_mutex);
            list_del_init(&info->swaplist);
            mutex_unlock(&shmem_swaplist_mutex);
        }
    } else {
        kfree(info->symlink);
    }
    simple_xattrs_free(&info->xattrs);
    WARN_ON(inode->i_blocks);
    shmem_free_inode(inode->i_sb);
    clear_inode(inode);
}

void shmem_put_super(struct super_block *sb)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    if (!sbinfo)
        return;
    percpu_counter_destroy(&sbinfo->used_blocks);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
}

// NULL when the limit is reached or memory is short; callers report
// -ENOSPC.
struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
                              unsigned long flags)
{
    if (shmem_reserve_inode(sb))
        return nullptr;

    struct inode *inode = new_inode(sb);
    if (!inode) {
        shmem_free_inode(sb);
        return nullptr;
    }
    inode->i_ino = get_next_ino();
    inode_init_owner(inode, dir, mode);
    inode->i_blocks = 0;
    inode->i_mapping->backing_dev_info = &shmem_backing_dev_info;
    inode->i_atime = inode->i_mtime = inode->i_ctime = now_time();
    inode->i_generation = (u32)get_seconds();

    struct shmem_inode_info *info = SHMEM_I(inode);
    // Everything before the embedded inode is tmpfs's own.
    memset(info, 0, (char *)inode - (char *)info);
    spin_lock_init(&info->lock);
    info->seals = F_SEAL_SEAL;
    info->flags = flags & VMA_NO_CHARGE;
    INIT_LIST_HEAD(&info->swaplist);
    simple_xattrs_init(&info->xattrs);

    switch (mode & S_IFMT) {
    default:
        inode->i_op = &shmem_special_inode_operations;
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_mapping->a_ops = &shmem_aops;
        inode->i_op = &shmem_inode_operations;
        inode->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        inc_nlink(inode); // its own "."
        inode->i_size = 2 * BOGO_DIRENT_SIZE;
        inode->i_op = &shmem_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        break;
    case S_IFLNK:
        // The tables depend on where the target is kept (shmem_symlink).
        break;
    }
    return inode;
}

// ---- Attributes.

const struct xattr_handler *const shmem_xattr_handlers[] = {
    &posix_acl_access_xattr_handler,
    &posix_acl_default_xattr_handler,
    nullptr,
};

// The security module's attributes for a new inode, stored under their
// full names.
int shmem_initxattrs(struct inode *inode, const struct xattr *xattr_array, void *)
{
    struct shmem_inode_info *info = SHMEM_I(inode);
    for (const struct xattr *xattr = xattr_array; xattr->name; xattr++) {
        struct simple_xattr *new_xattr = simple_xattr_alloc(xattr->value, xattr->value_len);
        if (!new_xattr)
            return -ENOMEM;
        size_t len = strlen(xattr->name) + 1;
        new_xattr->name = static_cast<char *>(kmalloc(XATTR_SECURITY_PREFIX_LEN + len, GFP_KERNEL_CTX));
        if (!new_xattr->name) {
            kfree(new_xattr);
            return -ENOMEM;
        }
        memcpy(new_xattr->name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);
        memcpy(new_xattr->name + XATTR_SECURITY_PREFIX_LEN, xattr->name, len);
        simple_xattr_list_add(&info->xattrs, new_xattr);
    }
    return 0;
}

// "security." and "trusted." names are kept; a bare prefix names nothing.
int shmem_xattr_validate(const char *name)
{
    static constexpr struct {
        const char *prefix;
        size_t len;
    } arr[] = {
        {XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN},
        {XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN},
    };
    for (const auto &a : arr) {
        if (strncmp(name, a.prefix, a.len) == 0) {
            if (!name[a.len])
                return -EINVAL;
            return 0;
        }
    }
    return -EOPNOTSUPP;
}

inline bool is_system_name(const char *name)
{
    return strncmp(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN) == 0;
}

ssize_t shmem_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
    // The access control lists are the handlers' business.
    if (is_system_name(name))
        return generic_getxattr(dentry, name, buffer, size);
    int err = shmem_xattr_validate(name);
    if (err)
        return err;
    return simple_xattr_get(&SHMEM_I(dentry->d_inode)->xattrs, name, buffer, size);
}

int shmem_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
    if (is_system_name(name))
        return generic_setxattr(dentry, name, value, size, flags);
    int err = shmem_xattr_validate(name);
    if (err)
        return err;
    return simple_xattr_set(&SHMEM_I(dentry->d_inode)->xattrs, name, value, size, flags);
}

int shmem_removexattr(struct dentry *dentry, const char *name)
{
    if (is_system_name(name))
        return generic_removexattr(dentry, name);
    int err = shmem_xattr_validate(name);
    if (err)
        return err;
    return simple_xattr_remove(&SHMEM_I(dentry->d_inode)->xattrs, name);
}

ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
    return simple_xattr_list(&SHMEM_I(dentry->d_inode)->xattrs, buffer, size);
}

// ---- The name space.

// Binds a new name to its inode: the directory grows, the dentry is
// pinned.
void shmem_add_name(struct inode *dir, struct dentry *dentry, struct inode *inode)
{
    dir->i_size += BOGO_DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = now_time();
    d_instantiate(dentry, inode);
    d_pin_name(dentry);
}

int shmem_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, dev, VMA_NO_CHARGE);
    if (!inode)
        return -ENOSPC;
    int error = simple_acl_create(dir, inode);
    if (error)
        goto out_iput;
    error = security_inode_init_security(inode, dir, &dentry->d_name, shmem_initxattrs, nullptr);
    if (error && error != -EOPNOTSUPP)
        goto out_iput;
    shmem_add_name(dir, dentry, inode);
    return 0;
out_iput:
    iput(inode);
    return error;
}

int shmem_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, 0, VMA_NO_CHARGE);
    if (!inode)
        return -ENOSPC;
    int error = security_inode_init_security(inode, dir, nullptr, shmem_initxattrs, nullptr);
    if (error && error != -EOPNOTSUPP)
        goto out_iput;
    error = simple_acl_create(dir, inode);
    if (error)
        goto out_iput;
    d_tmpfile(dentry, inode);
    return 0;
out_iput:
    iput(inode);
    return error;
}

int shmem_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int error = shmem_mknod(dir, dentry, mode | S_IFDIR, 0);
    if (error)
        return error;
    inc_nlink(dir); // the new ".."
    return 0;
}

int shmem_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
    return shmem_mknod(dir, dentry, mode | S_IFREG, 0);
}

int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = old_dentry->d_inode;
    // Each name costs an inode of the limit.  An unnamed temporary file
    // (no link yet) still holds the one it was made with.
    if (inode->i_nlink) {
        int ret = shmem_reserve_inode(inode->i_sb);
        if (ret)
            return ret;
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = now_time();
    inc_nlink(inode);
    ihold(inode);
    d_pin_name(dentry);
    d_instantiate(dentry, inode);
    return 0;
}

int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    // The last name's inode is given back when the inode goes.
    if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
        shmem_free_inode(inode->i_sb);
    dir->i_size -= BOGO_DIRENT_SIZE;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = now_time();
    drop_nlink(inode);
    d_unpin_name(dentry); // the pin taken when the name was made
    return 0;
}

int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    drop_nlink(dentry->d_inode);
    drop_nlink(dir);
    return shmem_unlink(dir, dentry);
}

int shmem_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
    struct inode *inode = old_dentry->d_inode;
    bool they_are_dirs = S_ISDIR(inode->i_mode);

    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;

    if (new_dentry->d_inode) {
        struct inode *victim = new_dentry->d_inode;
        shmem_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(victim);
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }

    old_dir->i_size -= BOGO_DIRENT_SIZE;
    new_dir->i_size += BOGO_DIRENT_SIZE;
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime = now_time();
    return 0;
}

int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
    size_t len = strlen(symname) + 1;
    if (len > PAGE_SIZE)
        return -ENAMETOOLONG;

    struct inode *inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0, VMA_NO_CHARGE);
    if (!inode)
        return -ENOSPC;

    int error = security_inode_init_security(inode, dir, &dentry->d_name, shmem_initxattrs, nullptr);
    if (error && error != -EOPNOTSUPP) {
        iput(inode);
        return error;
    }

    struct shmem_inode_info *info = SHMEM_I(inode);
    inode->i_size = (loff_t)len - 1;
    if (len <= SHORT_SYMLINK_LEN) {
        info->symlink = static_cast<char *>(kmemdup(symname, len, GFP_KERNEL_CTX));
        if (!info->symlink) {
            iput(inode);
            return -ENOMEM;
        }
        inode->i_op = &shmem_short_symlink_operations;
    } else {
        struct page *page;
        error = shmem_getpage(inode, 0, &page, SGP_WRITE, nullptr);
        if (error) {
            iput(inode);
            return error;
        }
        inode->i_mapping->a_ops = &shmem_aops;
        inode->i_op = &shmem_symlink_inode_operations;
        void *kaddr = kmap_atomic(page);
        memcpy(kaddr, symname, len);
        kunmap_atomic(kaddr);
        SetPageUptodate(page);
        set_page_dirty(page);
        unlock_page(page);
        put_page(page);
    }
    shmem_add_name(dir, dentry, inode);
    return 0;
}

void *shmem_follow_short_symlink(struct dentry *dentry, struct nameidata *nd)
{
    nd_set_link(nd, SHMEM_I(dentry->d_inode)->symlink);
    return nullptr;
}

// The target's page stays mapped and referenced until shmem_put_link.
void *shmem_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    struct page *page = nullptr;
    int error = shmem_getpage(dentry->d_inode, 0, &page, SGP_READ, nullptr);
    if (!error && !page)
        error = -EIO; // a page link whose page is a hole
    nd_set_link(nd, error ? static_cast<char *>(ERR_PTR(error)) : static_cast<char *>(kmap(page)));
    if (page)
        unlock_page(page);
    return page;
}

void shmem_put_link(struct dentry *, struct nameidata *nd, void *cookie)
{
    if (IS_ERR(nd_get_link(nd)))
        return;
    auto *page = static_cast<struct page *>(cookie);
    kunmap(page);
    mark_page_accessed(page);
    put_page(page);
}

// ---- Seals.

// Forbids new shared writable mappings: -EBUSY while one exists.
int mapping_deny_writable(struct address_space *mapping)
{
    for (;;) {
        int c = atomic_read(&mapping->i_mmap_writable);
        if (c > 0)
            return -EBUSY;
        if (atomic_cmpxchg(&mapping->i_mmap_writable, c, c - 1) == c)
            return 0;
    }
}

inline void mapping_allow_writable(struct address_space *mapping) { atomic_inc(&mapping->i_mmap_writable); }

constexpr unsigned int SHMEM_TAG_PINNED = PCTAG_TOWRITE;
constexpr int LAST_SCAN = 4;

// References beyond the cache's and the mappings' are someone's I/O in
// flight (a pinned user page, say); `extra` is the caller's own.
inline bool page_pinned(struct page *page, int extra)
{
    return page_count(page) - page_mapcount(page) > 1 + extra;
}

void shmem_tag_pins(struct address_space *mapping)
{
    struct page *pages[PAGEVEC_SIZE];
    pgoff_t indices[PAGEVEC_SIZE];
    pgoff_t index = 0;

    lru_add_drain();
    for (;;) {
        unsigned n = find_get_entries(mapping, index, PAGEVEC_SIZE, pages, indices);
        if (!n)
            break;
        for (unsigned i = 0; i < n; i++) {
            struct page *page = pages[i];
            if ((unsigned long)page & 2) // a swap entry, not a page
                continue;
            if (page_pinned(page, 1)) {
                spin_lock_irq(&mapping->tree_lock);
                radix_tree_tag_set(&mapping->page_tree, (u32)indices[i], SHMEM_TAG_PINNED);
                spin_unlock_irq(&mapping->tree_lock);
            }
            put_page(page);
        }
        index = indices[n - 1] + 1;
        cond_resched();
    }
}

// Waits for the pinned pages to be let go: up to five scans, sleeping a
// little longer before each; on the last one a page still pinned makes
// the answer -EBUSY.  Every tag set is cleared again.
int shmem_wait_for_pins(struct address_space *mapping)
{
    int error = 0;

    shmem_tag_pins(mapping);
    for (int scan = 0; scan <= LAST_SCAN; scan++) {
        if (!radix_tree_tagged(&mapping->page_tree, SHMEM_TAG_PINNED))
            break;
        if (!scan)
            lru_add_drain_all();
        else if (schedule_timeout_killable((HZ << scan) / 200))
            scan = LAST_SCAN;

        struct pagevec pvec;
        pagevec_init(&pvec, 0);
        pgoff_t index = 0;
        while (pagevec_lookup_tag(&pvec, mapping, &index, SHMEM_TAG_PINNED, PAGEVEC_SIZE)) {
            for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
                struct page *page = pvec.pages[i];
                if (page_pinned(page, 1)) {
                    if (scan < LAST_SCAN)
                        continue;
                    error = -EBUSY;
                }
                spin_lock_irq(&mapping->tree_lock);
                radix_tree_tag_clear(&mapping->page_tree, (u32)page->index, SHMEM_TAG_PINNED);
                spin_unlock_irq(&mapping->tree_lock);
            }
            pagevec_release(&pvec);
            cond_resched();
        }
    }
    return error;
}

// ---- The kernel's own files.

char *shmem_dname(struct dentry *dentry, char *buffer, int buflen) { return simple_dname(dentry, buffer, buflen); }

const struct dentry_operations anon_ops = {
    .d_dname = shmem_dname,
};

} // namespace

extern "C" {

struct vfsmount *shm_mnt;

struct backing_dev_info shmem_backing_dev_info = {
    .ra_pages = 0, // nothing to read ahead from
    // Swap-backed; no dirty accounting and no writeback by the flushers.
    .capabilities = 0x183,
};

const struct super_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .remount_fs = shmem_remount_fs,
    .show_options = shmem_show_options,
};

const struct file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = shmem_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = shmem_file_splice_read,
    .fallocate = shmem_fallocate,
};

const struct inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
    .set_acl = simple_set_acl,
};

const struct inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename,
    .setattr = shmem_setattr,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
    .tmpfile = shmem_tmpfile,
    .set_acl = simple_set_acl,
};

const struct inode_operations shmem_special_inode_operations = {
    .setattr = shmem_setattr,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
    .set_acl = simple_set_acl,
};

const struct inode_operations shmem_short_symlink_operations = {
    .follow_link = shmem_follow_short_symlink,
    .readlink = generic_readlink,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
};

const struct inode_operations shmem_symlink_inode_operations = {
    .follow_link = shmem_follow_link,
    .readlink = generic_readlink,
    .put_link = shmem_put_link,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
};

int shmem_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    int error = inode_change_ok(inode, attr);
    if (error)
        return error;
    if (S_ISREG(inode->i_mode) && (attr->ia_valid & IA_SIZE)) {
        error = shmem_setattr_size(inode, attr->ia_size);
        if (error)
            return error;
    }
    setattr_copy(inode, attr);
    if (attr->ia_valid & IA_MODE)
        error = posix_acl_chmod(inode, inode->i_mode);
    return error;
}

int shmem_fill_super(struct super_block *sb, void *data, int)
{
    // At least a cache line: the counters of neighbours stay apart.
    size_t size = sizeof(struct shmem_sb_info) < 64 ? 64 : sizeof(struct shmem_sb_info);
    auto *sbinfo = static_cast<struct shmem_sb_info *>(kzalloc(size, GFP_KERNEL_CTX));
    if (!sbinfo)
        return -ENOMEM;

    sbinfo->mode = TMPFS_ROOT_MODE;
    sbinfo->uid = current_fsuid();
    sbinfo->gid = current_fsgid();
    sb->s_fs_info = sbinfo;

    int err = -EINVAL;
    struct inode *inode;
    // The internal instance is unlimited and cannot be mounted by users;
    // every other one (rootfs included) starts from the user defaults.
    if (!(sb->s_flags & MOUNT_KERNMOUNT)) {
        sbinfo->max_blocks = shmem_default_max_blocks();
        sbinfo->max_inodes = shmem_default_max_inodes();
        if (shmem_parse_options(static_cast<char *>(data), sbinfo, false))
            goto failed;
    } else {
        sb->s_flags |= MOUNT_NOUSER;
    }
    sb->s_export_op = &shmem_export_ops;
    sb->s_flags |= MOUNT_NOSEC;

    spin_lock_init(&sbinfo->stat_lock);
    err = -ENOMEM;
    if (percpu_counter_init(&sbinfo->used_blocks, 0))
        goto failed;
    sbinfo->free_inodes = sbinfo->max_inodes;

    sb->s_maxbytes = SHMEM_MAX_BYTES;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops;
    sb->s_time_gran = 1;
    sb->s_xattr = const_cast<const struct xattr_handler **>(shmem_xattr_handlers);
    sb->s_flags |= MOUNT_POSIXACL;

    inode = shmem_get_inode(sb, nullptr, S_IFDIR | sbinfo->mode, 0, VMA_NO_CHARGE);
    if (!inode)
        goto failed;
    inode->i_uid = sbinfo->uid;
    inode->i_gid = sbinfo->gid;
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        goto failed;
    return 0;

failed:
    shmem_put_super(sb);
    return err;
}

struct dentry *shmem_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    return mount_nodev(fs_type, flags, data, shmem_fill_super);
}

struct file_system_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FST_USERNS_MOUNT,
    .mount = shmem_mount,
    .kill_sb = kill_litter_super,
};

int __init shmem_init(void)
{
    int error;

    // rootfs set it up already.
    if (shmem_inode_cachep)
        return 0;

    error = bdi_init(&shmem_backing_dev_info);
    if (error)
        goto out4;
    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info), 0, SLAB_PANIC_ON_FAILURE,
                                           shmem_init_inode);
    error = register_filesystem(&shmem_fs_type);
    if (error) {
        pr_err("Could not register tmpfs\n");
        goto out2;
    }
    shm_mnt = kern_mount(&shmem_fs_type);
    if (IS_ERR(shm_mnt)) {
        error = (int)PTR_ERR(shm_mnt);
        pr_err("Could not kern_mount tmpfs\n");
        goto out1;
    }
    return 0;

out1:
    unregister_filesystem(&shmem_fs_type);
out2:
    kmem_cache_destroy(shmem_inode_cachep);
    shmem_inode_cachep = nullptr;
    bdi_destroy(&shmem_backing_dev_info);
out4:
    shm_mnt = static_cast<struct vfsmount *>(ERR_PTR(error));
    return error;
}

struct file *shmem_file_setup_on(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags,
                                 unsigned int i_flags)
{
    if (IS_ERR(mnt))
        return static_cast<struct file *>(static_cast<void *>(mnt));
    if (size < 0 || size > SHMEM_MAX_BYTES)
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    if (shmem_acct_size(flags, size))
        return static_cast<struct file *>(ERR_PTR(-ENOMEM));

    struct file *res = static_cast<struct file *>(ERR_PTR(-ENOMEM));
    struct qstr this_name;
    this_name.name = reinterpret_cast<const unsigned char *>(name);
    this_name.len = (u32)strlen(name);
    this_name.hash = 0; // never looked up
    struct super_block *sb = mnt->mnt_sb;
    struct path path;
    struct inode *inode;
    path.mnt = mntget(mnt);
    path.dentry = d_alloc_pseudo(sb, &this_name);
    if (!path.dentry)
        goto put_memory;
    d_set_d_op(path.dentry, &anon_ops);

    res = static_cast<struct file *>(ERR_PTR(-ENOSPC));
    inode = shmem_get_inode(sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
    if (!inode)
        goto put_memory;
    inode->i_flags |= i_flags;
    d_instantiate(path.dentry, inode);
    inode->i_size = size;
    clear_nlink(inode); // no name: gone with its last reference

    // From here on the inode's end gives the charge back.
    res = alloc_file(&path, FM_WRITE | FM_READ, &shmem_file_operations);
    if (IS_ERR(res))
        goto put_path;
    return res;

put_memory:
    shmem_unacct_size(flags, size);
put_path:
    path_put(&path);
    return res;
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return shmem_file_setup_on(shm_mnt, name, size, flags, 0);
}

// Security hooks skip the inode: it is the kernel's own.
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return shmem_file_setup_on(shm_mnt, name, size, flags, IFL_PRIVATE);
}

int shmem_zero_setup(struct vm_area_struct *vma)
{
    loff_t size = vma->vm_end - vma->vm_start;
    struct file *file = shmem_file_setup("dev/zero", size, vma->vm_flags);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    if (vma->vm_file)
        fput(vma->vm_file);
    vma->vm_file = file;
    vma->vm_ops = &shmem_vm_ops;
    return 0;
}

bool shmem_mapping(struct address_space *mapping)
{
    return mapping->backing_dev_info == &shmem_backing_dev_info;
}

namespace {
// Guards every user's locked_shm.
DEFINE_SPINLOCK(shmlock_user_lock);
} // namespace

int user_shm_lock(size_t size, struct user_struct *user)
{
    unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long limit = rlimit(RLIMIT_MEMLOCK);
    // The capability check may consult the security module: outside the lock.
    bool unlimited = limit == RLIM_INFINITY || capable(CAP_IPC_LOCK);
    limit >>= PAGE_SHIFT;

    spin_lock(&shmlock_user_lock);
    if (!unlimited && (pages + user->locked_shm > limit || pages + user->locked_shm < pages)) {
        spin_unlock(&shmlock_user_lock);
        return 0;
    }
    get_uid(user);
    user->locked_shm += pages;
    spin_unlock(&shmlock_user_lock);
    return 1;
}

void user_shm_unlock(size_t size, struct user_struct *user)
{
    spin_lock(&shmlock_user_lock);
    user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    spin_unlock(&shmlock_user_lock);
    free_uid(user);
}

int shmem_lock(struct file *file, int lock, struct user_struct *user)
{
    struct inode *inode = file_inode(file);
    struct shmem_inode_info *info = SHMEM_I(inode);
    int retval = -ENOMEM;

    spin_lock(&info->lock);
    if (lock && !(info->flags & VMA_LOCKED)) {
        if (!user_shm_lock((size_t)inode->i_size, user))
            goto out_nomem;
        info->flags |= VMA_LOCKED;
        mapping_set_unevictable(file->f_mapping);
    }
    if (!lock && (info->flags & VMA_LOCKED) && user) {
        user_shm_unlock((size_t)inode->i_size, user);
        info->flags &= ~VMA_LOCKED;
        __atomic_fetch_and(&file->f_mapping->flags, ~(1UL << AS_UNEVICTABLE), __ATOMIC_RELAXED);
    }
    retval = 0;
out_nomem:
    spin_unlock(&info->lock);
    return retval;
}

void shmem_unlock_mapping(struct address_space *mapping)
{
    struct pagevec pvec;
    pgoff_t indices[PAGEVEC_SIZE];
    pgoff_t index = 0;

    pagevec_init(&pvec, 0);
    // Stops early if the mapping is locked again meanwhile.
    while (!mapping_unevictable(mapping)) {
        pvec.nr = find_get_entries(mapping, index, PAGEVEC_SIZE, pvec.pages, indices);
        if (!pvec.nr)
            break;
        index = indices[pvec.nr - 1] + 1;
        pagevec_remove_exceptionals(&pvec);
        check_move_unevictable_pages(pvec.pages, (int)pvec.nr);
        pagevec_release(&pvec);
        cond_resched();
    }
}

int shmem_get_seals(struct file *file)
{
    if (file->f_op != &shmem_file_operations)
        return -EINVAL;
    return (int)SHMEM_I(file_inode(file))->seals;
}

int shmem_add_seals(struct file *file, unsigned int seals)
{
    struct inode *inode = file_inode(file);
    struct shmem_inode_info *info = SHMEM_I(inode);
    int error;

    if (file->f_op != &shmem_file_operations)
        return -EINVAL;
    if (!(file->f_mode & FM_WRITE))
        return -EPERM;
    if (seals & ~F_ALL_SEALS)
        return -EINVAL;

    mutex_lock(&inode->i_mutex);
    if (info->seals & F_SEAL_SEAL) {
        error = -EPERM;
        goto unlock;
    }
    if ((seals & F_SEAL_WRITE) && !(info->seals & F_SEAL_WRITE)) {
        error = mapping_deny_writable(file->f_mapping);
        if (error)
            goto unlock;
        error = shmem_wait_for_pins(file->f_mapping);
        if (error) {
            mapping_allow_writable(file->f_mapping);
            goto unlock;
        }
    }
    info->seals |= seals;
    error = 0;
unlock:
    mutex_unlock(&inode->i_mutex);
    return error;
}

long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case F_ADD_SEALS:
        return shmem_add_seals(file, (unsigned int)arg);
    case F_GET_SEALS:
        return shmem_get_seals(file);
    default:
        return -EINVAL;
    }
}

long sys_memfd_create(const char *uname, unsigned int flags)
{
    if (flags & ~MFD_ALL_FLAGS)
        return -EINVAL;

    // The length with its NUL; 0 when the name faults, above the limit
    // when it is too long.
    long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
    if (len <= 0)
        return -EFAULT;
    if (len > MFD_NAME_MAX_LEN + 1)
        return -EINVAL;

    long error;
    int fd;
    struct file *file;
    auto *name = static_cast<char *>(kmalloc(len + MFD_NAME_PREFIX_LEN, GFP_KERNEL_CTX));
    if (!name)
        return -ENOMEM;
    memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
    // The name may change under us: it must still end where it did.
    if (copy_from_user(name + MFD_NAME_PREFIX_LEN, uname, len) ||
        name[len + MFD_NAME_PREFIX_LEN - 1]) {
        error = -EFAULT;
        goto err_name;
    }

    fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
    if (fd < 0) {
        error = fd;
        goto err_name;
    }
    file = shmem_file_setup(name, 0, VMA_NO_CHARGE);
    if (IS_ERR(file)) {
        error = PTR_ERR(file);
        goto err_fd;
    }
    file->f_mode |= FM_LSEEK | FM_PREAD | FM_PWRITE;
    file->f_flags |= O_RDWR | O_LARGEFILE;
    if (flags & MFD_ALLOW_SEALING)
        SHMEM_I(file_inode(file))->seals &= ~F_SEAL_SEAL;
    fd_install((unsigned int)fd, file);
    kfree(name);
    return fd;

err_fd:
    put_unused_fd((unsigned int)fd);
err_name:
    kfree(name);
    return error;
}

} // extern "C"
