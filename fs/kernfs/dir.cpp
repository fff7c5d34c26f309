// The kernfs node tree: hierarchies, creating, finding and naming nodes,
// active references, activation, removal (which waits for the owner calls
// in flight), self-removal, rename and move, and the directory side of the
// VFS: lookup, dentry revalidation, listing and the mkdir/rmdir/rename
// calls handed to the hierarchy's owner.
#include <tovix/bug.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/namei.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/xattr.h>

#include <uapi/tovix/limits.h>

#include "kernfs-internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
DEFINE_MUTEX(kernfs_mutex);
DEFINE_SPINLOCK(kernfs_rename_lock);
}

namespace {

// Listing positions: ".", ".." and the end; every child hash lies between.
constexpr loff_t KERNFS_POS_END = 0x7fffffff;

// Only under kernfs_rename_lock: the printing helpers share it.
char kernfs_pr_cont_buf[PATH_MAX];

struct kernfs_node *rb_to_kn(struct rb_node *n) { return n ? rb_entry(n, struct kernfs_node, rb) : nullptr; }

bool kernfs_active(struct kernfs_node *kn)
{
    // Callers hold kernfs_mutex, which orders this against activation.
    return atomic_read(&kn->active) >= 0;
}

int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const struct kernfs_node *kn)
{
    if (hash != kn->hash)
        return static_cast<int>(hash - kn->hash) < 0 ? -1 : 1;
    if (ns != kn->ns) {
        int d = static_cast<int>(reinterpret_cast<unsigned long>(ns) - reinterpret_cast<unsigned long>(kn->ns));
        return d < 0 ? -1 : 1;
    }
    return strcmp(name, kn->name);
}

int kernfs_sd_compare(const struct kernfs_node *left, const struct kernfs_node *right)
{
    return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

// Links kn into its parent's tree; -EEXIST for an equal key.
int kernfs_link_sibling(struct kernfs_node *kn)
{
    struct rb_node **node = &kn->parent->dir.children.rb_node;
    struct rb_node *parent = nullptr;

    while (*node) {
        struct kernfs_node *pos = rb_to_kn(*node);
        parent = *node;
        int result = kernfs_sd_compare(kn, pos);
        if (result < 0)
            node = &pos->rb.rb_left;
        else if (result > 0)
            node = &pos->rb.rb_right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->rb, parent, node);
    rb_insert_color(&kn->rb, &kn->parent->dir.children);
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs++;
    return 0;
}

// True the one time it takes kn out of its parent's tree.
bool kernfs_unlink_sibling(struct kernfs_node *kn)
{
    if (RB_EMPTY_NODE(&kn->rb))
        return false;
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs--;
    rb_erase(&kn->rb, &kn->parent->dir.children);
    RB_CLEAR_NODE(&kn->rb);
    return true;
}

struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
    struct kernfs_node *last;
    while (true) {
        last = pos;
        if (kernfs_type(pos) != KERNFS_DIR)
            break;
        struct rb_node *rbn = rb_first(&pos->dir.children);
        if (!rbn)
            break;
        pos = rb_to_kn(rbn);
    }
    return last;
}

// Post-order walk of root's subtree; start with pos null.
struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root)
{
    if (!pos)
        return kernfs_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    struct rb_node *rbn = rb_next(&pos->rb);
    if (rbn)
        return kernfs_leftmost_descendant(rb_to_kn(rbn));
    return pos->parent;
}

void set_times_now(struct kernfs_node *parent)
{
    if (parent->iattr) {
        struct iattr *ps = &parent->iattr->ia_iattr;
        ps->ia_ctime = ps->ia_mtime = current_kernel_time();
    }
}

// Waits (uninterruptibly, kernfs_mutex dropped) until every active
// reference of kn is put.
void kernfs_drain(struct kernfs_node *kn)
{
    struct kernfs_root *root = kernfs_root_of(kn);

    WARN_ON_ONCE(kernfs_active(kn));
    mutex_unlock(&kernfs_mutex);

    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    while (true) {
        prepare_to_wait(&root->deactivate_waitq, &wait, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&kn->active) == KERNFS_DEACTIVATED_BIAS)
            break;
        schedule();
    }
    finish_wait(&root->deactivate_waitq, &wait);

    kernfs_unmap_bin_file(kn);
    mutex_lock(&kernfs_mutex);
}

void __kernfs_remove(struct kernfs_node *kn)
{
    // Also a node already taken out of its tree by an earlier removal.
    if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb)))
        return;

    pr_debug("kernfs %s: removing\n", kn->name);

    struct kernfs_node *pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn)))
        if (kernfs_active(pos))
            atomic_add_return(KERNFS_DEACTIVATED_BIAS, &pos->active);

    // Deepest first; the tree may change while a drain has the mutex
    // dropped, so each round starts again from the top.
    do {
        pos = kernfs_leftmost_descendant(kn);
        kernfs_get(pos);

        if (kn->flags & KERNFS_ACTIVATED)
            kernfs_drain(pos);
        else
            WARN_ON_ONCE(atomic_read(&kn->active) != KERNFS_DEACTIVATED_BIAS);

        if (!pos->parent || kernfs_unlink_sibling(pos)) {
            if (pos->parent)
                set_times_now(pos->parent);
            kernfs_put(pos);
        }
        kernfs_put(pos);
    } while (pos != kn);
}

void kernfs_warn_ns(const char *what, struct kernfs_node *parent, const char *name)
{
    pr_warn("kernfs: ns %s in '%s' for '%s'\n", what, parent->name, name);
    dump_stack();
}

// Where a listing at `hash` resumes: the cursor if it still stands there,
// else the node where a search for the hash stops.
struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
                                   struct kernfs_node *pos)
{
    if (pos) {
        bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
        kernfs_put(pos);
        if (!valid)
            pos = nullptr;
    }
    if (!pos && hash > 1 && hash < KERNFS_POS_END) {
        struct rb_node *node = parent->dir.children.rb_node;
        while (node) {
            pos = rb_to_kn(node);
            if (hash < pos->hash)
                node = node->rb_left;
            else if (hash > pos->hash)
                node = node->rb_right;
            else
                break;
        }
    }
    while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
        struct rb_node *node = rb_next(&pos->rb);
        pos = rb_to_kn(node);
    }
    return pos;
}

struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
                                        struct kernfs_node *pos)
{
    pos = kernfs_dir_pos(ns, parent, hash, pos);
    if (pos) {
        do {
            struct rb_node *node = rb_next(&pos->rb);
            pos = rb_to_kn(node);
        } while (pos && (!kernfs_active(pos) || pos->ns != ns));
    }
    return pos;
}

const void *kernfs_dir_ns(struct file *file, struct kernfs_node *parent)
{
    if (kernfs_ns_enabled(parent))
        return kernfs_info(file->f_path.dentry->d_sb)->ns;
    return nullptr;
}

int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    struct kernfs_node *parent = kernfs_dentry_node(dentry);

    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, dentry->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, dentry->d_parent->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }

    mutex_lock(&kernfs_mutex);
    const void *ns = kernfs_dir_ns(file, parent);
    auto *cursor = static_cast<struct kernfs_node *>(file->private_data);
    for (struct kernfs_node *pos = kernfs_dir_pos(ns, parent, ctx->pos, cursor); pos;
         pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
        const char *name = pos->name;
        unsigned int type = (pos->mode >> 12) & 15;
        int len = static_cast<int>(strlen(name));
        unsigned int ino = pos->ino;

        ctx->pos = pos->hash;
        file->private_data = pos;
        kernfs_get(pos);

        mutex_unlock(&kernfs_mutex);
        if (!dir_emit(ctx, name, len, ino, type))
            return 0;
        mutex_lock(&kernfs_mutex);
    }
    mutex_unlock(&kernfs_mutex);
    file->private_data = nullptr;
    ctx->pos = KERNFS_POS_END;
    return 0;
}

int kernfs_dir_fop_release(struct inode *, struct file *filp)
{
    kernfs_put(static_cast<struct kernfs_node *>(filp->private_data));
    return 0;
}

loff_t kernfs_dir_fop_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file_inode(file);
    mutex_lock(&inode->i_mutex);
    loff_t ret = generic_file_llseek(file, offset, whence);
    mutex_unlock(&inode->i_mutex);
    return ret;
}

int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LK_RCU)
        return -ECHILD;
    if (!dentry->d_inode)
        goto out_bad_unlocked;

    {
        struct kernfs_node *kn = kernfs_dentry_node(dentry);
        mutex_lock(&kernfs_mutex);
        if (!kernfs_active(kn))
            goto out_bad;
        if (kernfs_dentry_node(dentry->d_parent) != kn->parent)
            goto out_bad;
        if (strcmp(reinterpret_cast<const char *>(dentry->d_name.name), kn->name) != 0)
            goto out_bad;
        if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(dentry->d_sb)->ns != kn->ns)
            goto out_bad;
        mutex_unlock(&kernfs_mutex);
        return 1;
    }
out_bad:
    mutex_unlock(&kernfs_mutex);
out_bad_unlocked:
    // Something mounted below keeps it in place.
    if (check_submounts_and_drop(dentry) != 0)
        return 1;
    return 0;
}

void kernfs_dop_release(struct dentry *dentry) { kernfs_put(kernfs_dentry_node(dentry)); }

struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    struct dentry *ret;
    struct kernfs_node *parent = kernfs_dentry_node(dentry->d_parent);

    mutex_lock(&kernfs_mutex);
    const void *ns = kernfs_ns_enabled(parent) ? kernfs_info(dir->i_sb)->ns : nullptr;
    struct kernfs_node *kn = kernfs_find_ns(parent, reinterpret_cast<const char *>(dentry->d_name.name), ns);
    if (!kn || !kernfs_active(kn)) {
        ret = nullptr;
        goto out;
    }
    kernfs_get(kn);
    dentry->d_fsdata = kn;
    {
        struct inode *inode = kernfs_get_inode(dir->i_sb, kn);
        if (!inode) {
            ret = static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
            goto out;
        }
        ret = d_materialise_unique(dentry, inode);
    }
out:
    mutex_unlock(&kernfs_mutex);
    return ret;
}

int kernfs_iop_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    auto *parent = static_cast<struct kernfs_node *>(dir->i_private);
    struct kernfs_syscall_ops *scops = kernfs_root_of(parent)->syscall_ops;
    if (!scops || !scops->mkdir)
        return -EPERM;
    if (!kernfs_get_active(parent))
        return -ENODEV;
    int ret = scops->mkdir(parent, reinterpret_cast<const char *>(dentry->d_name.name), mode);
    kernfs_put_active(parent);
    return ret;
}

int kernfs_iop_rmdir(struct inode *, struct dentry *dentry)
{
    struct kernfs_node *kn = kernfs_dentry_node(dentry);
    struct kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
    if (!scops || !scops->rmdir)
        return -EPERM;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    int ret = scops->rmdir(kn);
    kernfs_put_active(kn);
    return ret;
}

int kernfs_iop_rename(struct inode *, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
    struct kernfs_node *kn = kernfs_dentry_node(old_dentry);
    auto *new_parent = static_cast<struct kernfs_node *>(new_dir->i_private);
    struct kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
    if (!scops || !scops->rename)
        return -EPERM;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    if (!kernfs_get_active(new_parent)) {
        kernfs_put_active(kn);
        return -ENODEV;
    }
    int ret = scops->rename(kn, new_parent, reinterpret_cast<const char *>(new_dentry->d_name.name));
    kernfs_put_active(new_parent);
    kernfs_put_active(kn);
    return ret;
}

// The path of kn below its hierarchy's root, built at the end of buf.
// Caller holds kernfs_rename_lock.
char *kernfs_path_locked(struct kernfs_node *kn, char *buf, size_t buflen)
{
    char *p = buf + buflen;
    *--p = '\0';
    do {
        size_t len = strlen(kn->name);
        if (static_cast<size_t>(p - buf) < len + 1) {
            buf[0] = '\0';
            return nullptr;
        }
        p -= len;
        memcpy(p, kn->name, len);
        *--p = '/';
        kn = kn->parent;
    } while (kn && kn->parent);
    return p;
}

} // namespace

extern "C" {

struct kmem_cache *kernfs_node_cache;

struct kernfs_root *kernfs_root_of(struct kernfs_node *kn)
{
    if (kn->parent)
        kn = kn->parent;
    return kn->dir.root;
}

unsigned int kernfs_name_hash(const char *name, const void *ns)
{
    unsigned long hash = 0;
    for (const char *p = name; *p; p++) {
        // Bytes above 0x7f count negative: their sign extends.
        unsigned long c = static_cast<unsigned long>(static_cast<long>(static_cast<signed char>(*p)));
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    unsigned long t = static_cast<unsigned long>(static_cast<u32>(reinterpret_cast<unsigned long>(ns)) * 0x9e370001U)
                      >> 1;
    hash = static_cast<u32>(hash) ^ static_cast<u32>(t);
    hash &= 0x7fffffffU;
    // 0, 1 and the last value are the positions of ".", ".." and the end.
    if (hash < 2)
        hash += 2;
    if (hash >= 0x7fffffffU)
        hash = 0x7ffffffeU;
    return static_cast<unsigned int>(hash);
}

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    const char *name = kn->parent ? kn->name : "/";
    int ret = static_cast<int>(strlcpy(buf, name, buflen));
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return ret;
}

char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    char *p = kernfs_path_locked(kn, buf, buflen);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return p;
}

void pr_cont_kernfs_name(struct kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    const char *name = kn->parent ? kn->name : "/";
    strlcpy(kernfs_pr_cont_buf, name, sizeof(kernfs_pr_cont_buf));
    pr_cont("%s", kernfs_pr_cont_buf);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

void pr_cont_kernfs_path(struct kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    char *p = kernfs_path_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
    pr_cont("%s", p ? p : "<name too long>");
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    struct kernfs_node *parent = kn->parent;
    kernfs_get(parent);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return parent;
}

struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
    if (unlikely(!kn))
        return nullptr;
    int v = atomic_read(&kn->active);
    while (v >= 0) {
        int seen = atomic_cmpxchg(&kn->active, v, v + 1);
        if (seen == v)
            return kn;
        v = seen;
    }
    return nullptr;
}

void kernfs_put_active(struct kernfs_node *kn)
{
    if (unlikely(!kn))
        return;
    int v = atomic_sub_return(1, &kn->active);
    if (likely(v != KERNFS_DEACTIVATED_BIAS))
        return;
    // The last reference of a node being removed: let the remover on.
    wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

void kernfs_get(struct kernfs_node *kn)
{
    if (kn) {
        WARN_ON(!atomic_read(&kn->count));
        atomic_inc(&kn->count);
    }
}

void kernfs_put(struct kernfs_node *kn)
{
    if (!kn || !atomic_dec_and_test(&kn->count))
        return;
    struct kernfs_root *root = kernfs_root_of(kn);
    struct kernfs_node *parent;
repeat:
    // Nothing refers to kn any more and it is out of its tree.
    parent = kn->parent;
    WARN_ONCE(atomic_read(&kn->active) != KERNFS_DEACTIVATED_BIAS,
              "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "", kn->name,
              atomic_read(&kn->active));

    if (kernfs_type(kn) == KERNFS_LINK)
        kernfs_put(kn->symlink.target_kn);
    if (!(kn->flags & KERNFS_STATIC_NAME))
        kfree(kn->name);
    if (kn->iattr) {
        if (kn->iattr->ia_secdata)
            security_release_secctx(static_cast<char *>(kn->iattr->ia_secdata), kn->iattr->ia_secdata_len);
        simple_xattrs_free(&kn->iattr->xattrs);
        kfree(kn->iattr);
    }
    ida_simple_remove(&root->ino_ida, kn->ino);
    kmem_cache_free(kernfs_node_cache, kn);

    kn = parent;
    if (kn) {
        if (atomic_dec_and_test(&kn->count))
            goto repeat;
    } else {
        // The root node went: the hierarchy goes with it.
        ida_destroy(&root->ino_ida);
        kfree(root);
    }
}

struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry)
{
    if (dentry->d_sb->s_op == &kernfs_sops)
        return kernfs_dentry_node(dentry);
    return nullptr;
}

struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name, umode_t mode, unsigned flags)
{
    if (!(flags & KERNFS_STATIC_NAME)) {
        name = kstrdup(name, GFP_KERNEL_CTX);
        if (!name)
            return nullptr;
    }

    auto *kn = static_cast<struct kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL_CTX));
    if (!kn)
        goto err_out1;

    {
        int ret = ida_simple_get(&root->ino_ida, 1, 0, GFP_KERNEL_CTX);
        if (ret < 0)
            goto err_out2;
        kn->ino = static_cast<unsigned int>(ret);
    }

    atomic_set(&kn->count, 1);
    atomic_set(&kn->active, KERNFS_DEACTIVATED_BIAS);
    RB_CLEAR_NODE(&kn->rb);
    kn->name = name;
    kn->mode = mode;
    kn->flags = static_cast<unsigned short>(flags);
    return kn;

err_out2:
    kmem_cache_free(kernfs_node_cache, kn);
err_out1:
    if (!(flags & KERNFS_STATIC_NAME))
        kfree(name);
    return nullptr;
}

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, unsigned flags)
{
    struct kernfs_node *kn = __kernfs_new_node(kernfs_root_of(parent), name, mode, flags);
    if (kn) {
        kernfs_get(parent);
        kn->parent = parent;
    }
    return kn;
}

int kernfs_add_one(struct kernfs_node *kn)
{
    struct kernfs_node *parent = kn->parent;
    bool has_ns;
    int ret;

    mutex_lock(&kernfs_mutex);

    ret = -EINVAL;
    has_ns = kernfs_ns_enabled(parent);
    if (has_ns != static_cast<bool>(kn->ns)) {
        kernfs_warn_ns(has_ns ? "required" : "invalid", parent, kn->name);
        goto out_unlock;
    }
    if (kernfs_type(parent) != KERNFS_DIR)
        goto out_unlock;

    ret = -ENOENT;
    if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent))
        goto out_unlock;

    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    ret = kernfs_link_sibling(kn);
    if (ret)
        goto out_unlock;

    set_times_now(parent);
    mutex_unlock(&kernfs_mutex);

    // Activated here unless the owner activates whole subtrees itself.
    if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return 0;

out_unlock:
    mutex_unlock(&kernfs_mutex);
    return ret;
}

struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
    bool has_ns = kernfs_ns_enabled(parent);
    if (has_ns != static_cast<bool>(ns)) {
        kernfs_warn_ns(has_ns ? "required" : "invalid", parent, name);
        return nullptr;
    }

    unsigned int hash = kernfs_name_hash(name, ns);
    struct rb_node *node = parent->dir.children.rb_node;
    while (node) {
        struct kernfs_node *kn = rb_to_kn(node);
        int result = kernfs_name_compare(hash, name, ns, kn);
        if (result < 0)
            node = node->rb_left;
        else if (result > 0)
            node = node->rb_right;
        else
            return kn;
    }
    return nullptr;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
    mutex_lock(&kernfs_mutex);
    struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
    kernfs_get(kn);
    mutex_unlock(&kernfs_mutex);
    return kn;
}

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv)
{
    auto *root = static_cast<struct kernfs_root *>(kzalloc(sizeof(struct kernfs_root), GFP_KERNEL_CTX));
    if (!root)
        return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));

    ida_init(&root->ino_ida);
    INIT_LIST_HEAD(&root->supers);

    struct kernfs_node *kn = __kernfs_new_node(root, "", S_IFDIR | S_IRUGO | S_IXUGO, KERNFS_DIR);
    if (!kn) {
        ida_destroy(&root->ino_ida);
        kfree(root);
        return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));
    }

    kn->priv = priv;
    kn->dir.root = root;

    root->syscall_ops = scops;
    root->flags = flags;
    root->kn = kn;
    init_waitqueue_head(&root->deactivate_waitq);

    if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return root;
}

void kernfs_destroy_root(struct kernfs_root *root) { kernfs_remove(root->kn); }

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode, void *priv,
                                         const void *ns)
{
    struct kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, KERNFS_DIR);
    if (!kn)
        return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));

    kn->dir.root = parent->dir.root;
    kn->ns = ns;
    kn->priv = priv;

    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return static_cast<struct kernfs_node *>(ERR_PTR(rc));
}

void kernfs_activate(struct kernfs_node *kn)
{
    mutex_lock(&kernfs_mutex);
    struct kernfs_node *pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn))) {
        if (pos->flags & KERNFS_ACTIVATED)
            continue;
        WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
        WARN_ON_ONCE(atomic_read(&pos->active) != KERNFS_DEACTIVATED_BIAS);
        atomic_sub_return(KERNFS_DEACTIVATED_BIAS, &pos->active);
        pos->flags |= KERNFS_ACTIVATED;
    }
    mutex_unlock(&kernfs_mutex);
}

void kernfs_remove(struct kernfs_node *kn)
{
    mutex_lock(&kernfs_mutex);
    __kernfs_remove(kn);
    mutex_unlock(&kernfs_mutex);
}

void kernfs_break_active_protection(struct kernfs_node *kn)
{
    // The caller's own reference: a removal may go ahead past it.
    kernfs_put_active(kn);
}

void kernfs_unbreak_active_protection(struct kernfs_node *kn)
{
    // Unconditional: the caller's put must balance even after a removal.
    atomic_inc(&kn->active);
}

bool kernfs_remove_self(struct kernfs_node *kn)
{
    bool ret;

    mutex_lock(&kernfs_mutex);
    kernfs_break_active_protection(kn);

    if (!(kn->flags & KERNFS_SUICIDAL)) {
        kn->flags |= KERNFS_SUICIDAL;
        __kernfs_remove(kn);
        kn->flags |= KERNFS_SUICIDED;
        ret = true;
    } else {
        // Another caller is removing it: wait until its removal is over,
        // which includes the end of its own operation on the node.
        wait_queue_head_t *waitq = &kernfs_root_of(kn)->deactivate_waitq;
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        while (true) {
            prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
            if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KERNFS_DEACTIVATED_BIAS)
                break;
            mutex_unlock(&kernfs_mutex);
            schedule();
            mutex_lock(&kernfs_mutex);
        }
        finish_wait(waitq, &wait);
        WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
        ret = false;
    }

    // Balances the caller's put_active; the node is inactive either way.
    kernfs_unbreak_active_protection(kn);
    mutex_unlock(&kernfs_mutex);
    return ret;
}

int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
    if (!parent) {
        WARN(1, KERN_WARNING "kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }

    mutex_lock(&kernfs_mutex);
    struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
    if (kn)
        __kernfs_remove(kn);
    mutex_unlock(&kernfs_mutex);
    return kn ? 0 : -ENOENT;
}

int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
                     const void *new_ns)
{
    struct kernfs_node *old_parent;
    const char *old_name = nullptr;
    int error;

    // A root cannot move.
    if (!kn->parent)
        return -EINVAL;

    mutex_lock(&kernfs_mutex);

    error = -ENOENT;
    if (!kernfs_active(kn) || !kernfs_active(new_parent))
        goto out;

    error = 0;
    if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
        goto out;

    error = -EEXIST;
    if (kernfs_find_ns(new_parent, new_name, new_ns))
        goto out;

    if (strcmp(kn->name, new_name) != 0) {
        error = -ENOMEM;
        new_name = kstrdup(new_name, GFP_KERNEL_CTX);
        if (!new_name)
            goto out;
    } else {
        new_name = nullptr;
    }

    kernfs_unlink_sibling(kn);
    kernfs_get(new_parent);

    {
        unsigned long flags;
        spin_lock_irqsave(&kernfs_rename_lock, flags);
        old_parent = kn->parent;
        kn->parent = new_parent;
        kn->ns = new_ns;
        if (new_name) {
            if (!(kn->flags & KERNFS_STATIC_NAME))
                old_name = kn->name;
            kn->flags &= static_cast<unsigned short>(~KERNFS_STATIC_NAME);
            kn->name = new_name;
        }
        spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    }

    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    kernfs_link_sibling(kn);

    kernfs_put(old_parent);
    kfree(old_name);
    error = 0;
out:
    mutex_unlock(&kernfs_mutex);
    return error;
}

const struct dentry_operations kernfs_dops = {
    .d_revalidate = kernfs_dop_revalidate,
    .d_release = kernfs_dop_release,
};

const struct inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

const struct file_operations kernfs_dir_fops = {
    .llseek = kernfs_dir_fop_llseek,
    .read = generic_read_dir,
    .iterate = kernfs_fop_readdir,
    .release = kernfs_dir_fop_release,
};

} // extern "C"
