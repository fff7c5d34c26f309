// The tree of registered /proc entries: creation, lookup, listing and
// removal.  Removal waits for callers inside the owner's operations and
// runs each open file's release before the entry goes.
#include <tovix/bug.h>
#include <tovix/completion.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/namei.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

#include "internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Guards every subdir, next and parent link and the path walk.
DEFINE_SPINLOCK(proc_subdir_lock);

bool proc_match(unsigned int len, const char *name, const struct proc_dir_entry *de)
{
    return de->namelen == len && memcmp(name, de->name, len) == 0;
}

// Walks the '/'-separated components of `name` from `*ret` (null: the
// root); on success *ret is the directory and *residual the last
// component.  Called with proc_subdir_lock held.
int __xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
    const char *cp = name;
    struct proc_dir_entry *de = *ret;
    if (!de)
        de = &proc_root;

    for (;;) {
        const char *next = strchr(cp, '/');
        if (!next)
            break;
        unsigned int len = static_cast<unsigned int>(next - cp);
        for (de = de->subdir; de; de = de->next) {
            if (proc_match(len, cp, de))
                break;
        }
        if (!de) {
            WARN(1, "name '%s'\n", name);
            return -ENOENT;
        }
        cp += len + 1;
    }
    *residual = cp;
    *ret = de;
    return 0;
}

int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
    spin_lock(&proc_subdir_lock);
    int rv = __xlate_proc_name(name, ret, residual);
    spin_unlock(&proc_subdir_lock);
    return rv;
}

int proc_notify_change(struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = dentry->d_inode;
    struct proc_dir_entry *de = PDE(inode);

    int error = inode_change_ok(inode, iattr);
    if (error)
        return error;
    setattr_copy(inode, iattr);
    mark_inode_dirty(inode);

    // Later inodes of the entry show the change too.
    de->uid = inode->i_uid;
    de->gid = inode->i_gid;
    de->mode = inode->i_mode;
    return 0;
}

int proc_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    struct proc_dir_entry *de = PROC_I(inode)->pde;
    if (de && de->nlink)
        set_nlink(inode, de->nlink);
    generic_fillattr(inode, stat);
    return 0;
}

const struct inode_operations proc_file_inode_operations = {
    .setattr = proc_notify_change,
};

void *proc_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    struct proc_dir_entry *de = PDE(dentry->d_inode);
    nd_set_link(nd, static_cast<char *>(de->data));
    return nullptr;
}

const struct inode_operations proc_link_inode_operations = {
    .follow_link = proc_follow_link,
    .readlink = generic_readlink,
};

const struct file_operations proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_readdir,
};

const struct inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
    .setattr = proc_notify_change,
    .getattr = proc_getattr,
};

int proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
    unsigned int inum;
    int ret = proc_alloc_inum(&inum);
    if (ret)
        return ret;
    dp->low_ino = inum;

    if (S_ISDIR(dp->mode)) {
        dp->proc_fops = &proc_dir_operations;
        dp->proc_iops = &proc_dir_inode_operations;
        dir->nlink++;
    } else if (S_ISLNK(dp->mode)) {
        dp->proc_iops = &proc_link_inode_operations;
    } else if (S_ISREG(dp->mode)) {
        BUG_ON(dp->proc_fops == nullptr);
        dp->proc_iops = &proc_file_inode_operations;
    } else {
        WARN_ON(1);
        proc_free_inum(dp->low_ino);
        return -EINVAL;
    }

    spin_lock(&proc_subdir_lock);
    for (struct proc_dir_entry *tmp = dir->subdir; tmp; tmp = tmp->next) {
        if (strcmp(tmp->name, dp->name) == 0) {
            WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
            break;
        }
    }
    // At the head: the newest of two equal names is found first.
    dp->next = dir->subdir;
    dp->parent = dir;
    dir->subdir = dp;
    spin_unlock(&proc_subdir_lock);
    return 0;
}

struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name, umode_t mode,
                                     unsigned int nlink)
{
    const char *fn;
    if (!name || !*name)
        return nullptr;
    if (xlate_proc_name(name, parent, &fn) != 0)
        return nullptr;
    if (strchr(fn, '/'))
        return nullptr;
    size_t len = strlen(fn);
    if (len > 255)
        return nullptr;

    auto *ent = static_cast<struct proc_dir_entry *>(kzalloc(sizeof(struct proc_dir_entry) + len + 1, GFP_KERNEL_CTX));
    if (!ent)
        return nullptr;
    memcpy(ent->name, fn, len + 1);
    ent->namelen = static_cast<u8>(len);
    ent->mode = mode;
    ent->nlink = nlink;
    atomic_set(&ent->count, 1);
    spin_lock_init(&ent->pde_unload_lock);
    INIT_LIST_HEAD(&ent->pde_openers);
    return ent;
}

// Takes the first child named `fn` out of `parent`'s list.  Called with
// proc_subdir_lock held.
struct proc_dir_entry *unlink_child(struct proc_dir_entry *parent, const char *fn)
{
    unsigned int len = static_cast<unsigned int>(strlen(fn));
    for (struct proc_dir_entry **p = &parent->subdir; *p; p = &(*p)->next) {
        if (proc_match(len, fn, *p)) {
            struct proc_dir_entry *de = *p;
            *p = de->next;
            de->next = nullptr;
            return de;
        }
    }
    return nullptr;
}

// Runs the owner's release of one open file exactly once.  Entered and
// left with pde_unload_lock held.
void close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo)
{
    if (pdeo->closing) {
        // Somebody else is releasing this file: wait until it is done.
        struct completion c;
        init_completion(&c);
        pdeo->c = &c;
        spin_unlock(&pde->pde_unload_lock);
        wait_for_completion(&c);
        spin_lock(&pde->pde_unload_lock);
    } else {
        pdeo->closing = 1;
        spin_unlock(&pde->pde_unload_lock);
        struct file *file = pdeo->file;
        pde->proc_fops->release(file_inode(file), file);
        spin_lock(&pde->pde_unload_lock);
        list_del_init(&pdeo->lh);
        if (pdeo->c)
            complete(pdeo->c);
        kfree(pdeo);
    }
}

} // namespace

// "." and ".." for positions 0 and 1 of any /proc directory.
bool proc_emit_dots(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        struct dentry *dentry = file->f_path.dentry;
        spin_lock(&dentry->d_lock);
        unsigned long ino = dentry->d_parent->d_inode->i_ino;
        spin_unlock(&dentry->d_lock);
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

extern "C" {

void pde_put(struct proc_dir_entry *pde)
{
    if (atomic_dec_and_test(&pde->count)) {
        proc_free_inum(pde->low_ino);
        if (S_ISLNK(pde->mode))
            kfree(pde->data);
        kfree(pde);
    }
}

struct dentry *proc_lookup_de_ops(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry,
                                  const struct dentry_operations *ops)
{
    spin_lock(&proc_subdir_lock);
    for (de = de->subdir; de; de = de->next) {
        if (!proc_match(dentry->d_name.len, reinterpret_cast<const char *>(dentry->d_name.name), de))
            continue;
        pde_get(de);
        spin_unlock(&proc_subdir_lock);
        struct inode *inode = proc_get_inode(dir->i_sb, de);
        if (!inode)
            return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
        d_set_d_op(dentry, ops);
        d_instantiate(dentry, inode);
        d_rehash(dentry);
        return nullptr;
    }
    spin_unlock(&proc_subdir_lock);
    return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
}

struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry)
{
    return proc_lookup_de_ops(de, dir, dentry, &simple_dentry_operations);
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    return proc_lookup_de(PDE(dir), dir, dentry);
}

// Positions: 0 ".", 1 "..", then 2 + i for the i-th child.  1 when every
// child was emitted, 0 when the emit refused one.
int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx)
{
    if (!proc_emit_dots(file, ctx))
        return 0;

    spin_lock(&proc_subdir_lock);
    de = de->subdir;
    loff_t i = ctx->pos - 2;
    for (;;) {
        if (!de) {
            spin_unlock(&proc_subdir_lock);
            return 0;
        }
        if (!i)
            break;
        de = de->next;
        i--;
    }

    do {
        pde_get(de);
        spin_unlock(&proc_subdir_lock);
        if (!dir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
            pde_put(de);
            return 0;
        }
        spin_lock(&proc_subdir_lock);
        ctx->pos++;
        struct proc_dir_entry *next = de->next;
        pde_put(de);
        de = next;
    } while (de);
    spin_unlock(&proc_subdir_lock);
    return 1;
}

int proc_readdir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    return proc_readdir_de(PDE(inode), file, ctx);
}

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
    struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
    if (!ent)
        return nullptr;
    ent->data = kstrdup(dest, GFP_KERNEL_CTX);
    if (ent->data) {
        ent->size = static_cast<loff_t>(strlen(dest));
        if (proc_register(parent, ent) == 0)
            return ent;
        kfree(ent->data);
    }
    kfree(ent);
    return nullptr;
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                       void *data)
{
    if (mode == 0)
        mode = S_IRUGO | S_IXUGO;
    struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
    if (ent) {
        ent->data = data;
        if (proc_register(parent, ent) < 0) {
            kfree(ent);
            ent = nullptr;
        }
    }
    return ent;
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
    return proc_mkdir_data(name, mode, parent, nullptr);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    return proc_mkdir_data(name, 0, parent, nullptr);
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data)
{
    if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    if (!S_ISREG(mode)) {
        WARN_ON(1); // only regular files here
        return nullptr;
    }
    if ((mode & S_IALLUGO) == 0)
        mode |= S_IRUGO;

    struct proc_dir_entry *pde = __proc_create(&parent, name, mode, 1);
    if (!pde)
        return nullptr;
    pde->proc_fops = proc_fops;
    pde->data = data;
    if (proc_register(parent, pde) < 0) {
        kfree(pde);
        return nullptr;
    }
    return pde;
}

void proc_set_size(struct proc_dir_entry *de, loff_t size) { de->size = size; }

void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
    de->uid = uid;
    de->gid = gid;
}

// The wait-and-release step of a removal: new callers are refused, the
// ones inside drain, and every open file still on the entry is released.
void proc_entry_rundown(struct proc_dir_entry *de)
{
    struct completion c;
    init_completion(&c);
    de->pde_unload_completion = &c;
    // The bias makes in_use negative: nobody enters from now on.
    if (atomic_add_return(static_cast<int>(0x80000000U), &de->in_use) != static_cast<int>(0x80000000U))
        wait_for_completion(&c);

    spin_lock(&de->pde_unload_lock);
    while (!list_empty(&de->pde_openers)) {
        struct pde_opener *pdeo = list_first_entry(&de->pde_openers, struct pde_opener, lh);
        close_pdeo(de, pdeo);
    }
    spin_unlock(&de->pde_unload_lock);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    const char *fn = name;
    struct proc_dir_entry *de = nullptr;

    spin_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        spin_unlock(&proc_subdir_lock);
        return;
    }
    de = unlink_child(parent, fn);
    spin_unlock(&proc_subdir_lock);
    if (!de) {
        WARN(1, "name '%s'\n", name);
        return;
    }

    proc_entry_rundown(de);

    if (S_ISDIR(de->mode))
        parent->nlink--;
    de->nlink = 0;
    WARN(de->subdir, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", __func__,
         de->parent->name, de->name, de->subdir ? de->subdir->name : "");
    pde_put(de);
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
    const char *fn = name;

    spin_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        spin_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    struct proc_dir_entry *root = unlink_child(parent, fn);
    if (!root) {
        spin_unlock(&proc_subdir_lock);
        return -ENOENT;
    }

    // Deepest first: descend along first children, taking each out of its
    // parent's list on the way down.
    struct proc_dir_entry *de = root;
    for (;;) {
        struct proc_dir_entry *next = de->subdir;
        if (next) {
            de->subdir = next->next;
            next->next = nullptr;
            de = next;
            continue;
        }
        spin_unlock(&proc_subdir_lock);

        proc_entry_rundown(de);
        next = de->parent;
        if (S_ISDIR(de->mode))
            next->nlink--;
        de->nlink = 0;
        if (de == root)
            break;
        pde_put(de);

        spin_lock(&proc_subdir_lock);
        de = next;
    }
    pde_put(root);
    return 0;
}

void proc_remove(struct proc_dir_entry *de)
{
    if (de)
        remove_proc_subtree(de->name, de->parent);
}

void *PDE_DATA(const struct inode *inode) { return PDE(inode)->data; }

void *proc_get_parent_data(const struct inode *inode)
{
    struct proc_dir_entry *de = PDE(inode);
    return de->parent->data;
}

} // extern "C"

// The guarded operations of inode.cpp close openers with this.
void proc_close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo) { close_pdeo(pde, pdeo); }
