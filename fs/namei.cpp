// Path lookup: names copied in from user space, the walk from a starting
// directory through every component to a result or to the parent of the
// last component, symlinks, mount crossings, "..", and the symlink bodies
// kept in page 0 of an inode's page cache.
//
// A walk starts in RCU mode: no references, no locks, only sequence
// counts (each dentry's d_seq, mount_lock for mounts, the fs_struct's seq
// for root and working directory).  Whatever needs to block (a cache miss,
// a symlink, a revalidation or permission check that wants to sleep) first
// tries to turn the walk into reference mode in place (unlazy_walk); when
// that fails the whole lookup is repeated in reference mode, and once more
// with forced revalidation if the filesystem calls its answer stale.
//
// Conventions of the walk steps: in reference mode nd->path holds a
// reference on its dentry and mount, and nd->root (unless given by the
// caller) holds one once set.  A step that fails after leaving RCU mode
// by a failed unlazy_walk leaves the walk in reference mode for
// terminate_walk; follow_dotdot_rcu and complete_walk release everything
// themselves on failure.
#include <tovix/auditsc.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/device_cgroup.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/highmem.h>
#include <tovix/kernel.h>
#include <tovix/lockref.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/posix_acl.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fcntl.h>

#include "file_events.h"
#include "mount.h"
#include "name_hash.h"

extern "C" {
int sysctl_protected_symlinks = 1;
}

namespace {

// The record sits at the start of a names buffer; the name follows it.
constexpr long EMBEDDED_NAME_MAX = PATH_MAX - (long)sizeof(struct filename);

// The walk steps, in the order a lookup meets them.
int path_init(int dfd, const char *name, unsigned int flags, struct nameidata *nd, struct file **fp);
int link_path_walk(const char *name, struct nameidata *nd);
int complete_walk(struct nameidata *nd);
void terminate_walk(struct nameidata *nd);
struct dentry *lookup_dcache(struct qstr *name, struct dentry *dir, unsigned int flags, bool *need_lookup);
struct dentry *lookup_real(struct inode *dir, struct dentry *dentry, unsigned int flags);

// ---- Small helpers

void *__getname(void) { return kmem_cache_alloc(names_cachep, GFP_KERNEL_CTX); }
void __putname(const void *name) { kmem_cache_free(names_cachep, const_cast<void *>(name)); }

bool IS_POSIXACL(const struct inode *inode) { return inode->i_sb->s_flags & MOUNT_POSIXACL; }

int d_revalidate(struct dentry *dentry, unsigned int flags) { return dentry->d_op->d_revalidate(dentry, flags); }

bool should_follow_link(struct dentry *dentry, int follow) { return d_is_symlink(dentry) && follow; }

void path_put_conditional(struct path *path, struct nameidata *nd)
{
    dput(path->dentry);
    if (path->mnt != nd->path.mnt)
        mntput(path->mnt);
}

void path_to_nameidata(const struct path *path, struct nameidata *nd)
{
    if (!(nd->flags & LK_RCU)) {
        dput(nd->path.dentry);
        if (nd->path.mnt != path->mnt)
            mntput(nd->path.mnt);
    }
    nd->path.mnt = path->mnt;
    nd->path.dentry = path->dentry;
}

void set_root(struct nameidata *nd) { get_fs_root(current->fs, &nd->root); }

unsigned int set_root_rcu(struct nameidata *nd)
{
    struct fs_struct *fs = current->fs;
    unsigned int seq, res;
    do {
        seq = read_seqcount_begin(&fs->seq);
        nd->root = fs->root;
        res = __read_seqcount_begin(&nd->root.dentry->d_seq);
    } while (read_seqcount_retry(&fs->seq, seq));
    return res;
}

// ---- Leaving RCU mode

// Takes references on what the walk stands on (and on `dentry`, the next
// step, if given) and checks that nothing moved since it was sampled.
int unlazy_walk(struct nameidata *nd, struct dentry *dentry)
{
    struct fs_struct *fs = current->fs;
    struct dentry *parent = nd->path.dentry;

    BUG_ON(!(nd->flags & LK_RCU));
    // Until the mount is legitimised nothing is held and the walk stays in
    // RCU mode; after it the walk is in reference mode, and on failure
    // terminate_walk releases what was taken (a null dentry is skipped).
    if (!legitimize_mnt(nd->path.mnt, nd->m_seq))
        return -ECHILD;
    nd->flags &= ~LK_RCU;
    if (!lockref_get_not_dead(&parent->d_lockref)) {
        nd->path.dentry = nullptr;
        goto out;
    }
    if (!dentry) {
        if (read_seqcount_retry(&parent->d_seq, nd->seq))
            goto out;
    } else {
        if (!lockref_get_not_dead(&dentry->d_lockref))
            goto out;
        if (read_seqcount_retry(&dentry->d_seq, nd->seq))
            goto drop_dentry;
    }
    // The root taken from the task must still be the task's root.
    if (nd->root.mnt && !(nd->flags & LK_ROOT)) {
        spin_lock(&fs->lock);
        if (nd->root.mnt != fs->root.mnt || nd->root.dentry != fs->root.dentry) {
            spin_unlock(&fs->lock);
            goto drop_dentry;
        }
        path_get(&nd->root);
        spin_unlock(&fs->lock);
    }
    rcu_read_unlock();
    return 0;

drop_dentry:
    rcu_read_unlock();
    dput(dentry);
    goto drop_root_mnt;
out:
    rcu_read_unlock();
drop_root_mnt:
    if (!(nd->flags & LK_ROOT))
        nd->root.mnt = nullptr;
    return -ECHILD;
}

// ---- Mount crossing

// RCU mode: through every mount stacked here, without references.
bool __follow_mount_rcu(struct nameidata *nd, struct path *path, struct inode **inode)
{
    for (;;) {
        struct dentry *dentry = path->dentry;
        // The filesystem may want to block or veto the transit.
        if ((dentry->d_flags & DFL_MANAGED_TRANSIT) && dentry->d_op->d_manage(dentry, true) < 0)
            return false;
        if (!d_mountpoint(dentry))
            return !(dentry->d_flags & DFL_AUTOMOUNT);
        struct mount *mounted = __lookup_mnt(path->mnt, dentry);
        if (!mounted)
            break;
        path->mnt = &mounted->mnt;
        path->dentry = mounted->mnt.mnt_root;
        nd->flags |= LK_JUMPED;
        nd->seq = read_seqcount_begin(&path->dentry->d_seq);
        *inode = path->dentry->d_inode;
    }
    // Mounted on in another namespace only: a plain directory here, if no
    // mount changed meanwhile.
    return !read_seqretry(&mount_lock, nd->m_seq) && !(path->dentry->d_flags & DFL_AUTOMOUNT);
}

int follow_up_rcu(struct path *path)
{
    struct mount *mnt = real_mount(path->mnt);
    struct mount *parent = mnt->mnt_parent;
    if (&parent->mnt == path->mnt)
        return 0;
    path->dentry = mnt->mnt_mountpoint;
    path->mnt = &parent->mnt;
    return 1;
}

int follow_automount(struct path *path, unsigned int flags, bool *need_mntput)
{
    if (!path->dentry->d_op || !path->dentry->d_op->d_automount)
        return -EREMOTE;
    // A plain stat or open-for-attributes of the point itself does not
    // trigger it; everything that means to go through it does.
    if (!(flags & (LK_PARENT | LK_DIRECTORY | LK_OPEN | LK_CREATE | LK_AUTOMOUNT)) && path->dentry->d_inode)
        return -EISDIR;
    if (current->total_link_count >= (int)MAX_TOTAL_LINKS)
        return -ELOOP;
    current->total_link_count++;

    struct vfsmount *mnt = path->dentry->d_op->d_automount(path);
    if (IS_ERR(mnt)) {
        if (PTR_ERR(mnt) == -EISDIR && (flags & LK_PARENT))
            return -EREMOTE;
        return (int)PTR_ERR(mnt);
    }
    if (!mnt) // someone else mounted here meanwhile
        return 0;
    if (!*need_mntput) {
        mntget(path->mnt);
        *need_mntput = true;
    }
    int err = finish_automount(mnt, path);
    switch (err) {
    case -EBUSY: // raced: look again
        return 0;
    case 0:
        path_put(path);
        path->mnt = mnt;
        path->dentry = dget(mnt->mnt_root);
        return 0;
    default:
        return err;
    }
}

// Reference mode: through mounts, automount points and filesystem-managed
// transits.  1 when the mount changed, 0 when not, or an error.
int follow_managed(struct path *path, unsigned int flags)
{
    struct vfsmount *mnt = path->mnt;
    bool need_mntput = false;
    int ret = 0;
    unsigned int managed;

    while ((managed = READ_ONCE(path->dentry->d_flags) & DFL_MANAGED) != 0) {
        if (managed & DFL_MANAGED_TRANSIT) {
            ret = path->dentry->d_op->d_manage(path->dentry, false);
            if (ret < 0)
                break;
        }
        if (managed & DFL_MOUNTED) {
            struct vfsmount *mounted = lookup_mnt(path);
            if (mounted) {
                dput(path->dentry);
                if (need_mntput)
                    mntput(path->mnt);
                path->mnt = mounted;
                path->dentry = dget(mounted->mnt_root);
                need_mntput = true;
                continue;
            }
        }
        if (managed & DFL_AUTOMOUNT) {
            ret = follow_automount(path, flags, &need_mntput);
            if (ret < 0)
                break;
            continue;
        }
        break;
    }
    if (need_mntput && path->mnt == mnt)
        mntput(path->mnt);
    if (ret == -EISDIR)
        ret = 0;
    return ret < 0 ? ret : need_mntput;
}

// ---- ".."

int follow_dotdot_rcu(struct nameidata *nd)
{
    struct inode *inode = nd->inode;
    if (!nd->root.mnt)
        set_root_rcu(nd);
    for (;;) {
        if (nd->path.dentry == nd->root.dentry && nd->path.mnt == nd->root.mnt)
            break;
        if (nd->path.dentry != nd->path.mnt->mnt_root) {
            struct dentry *old = nd->path.dentry;
            struct dentry *parent = old->d_parent;
            inode = parent->d_inode;
            unsigned int seq = read_seqcount_begin(&parent->d_seq);
            if (read_seqcount_retry(&old->d_seq, nd->seq))
                goto failed;
            nd->path.dentry = parent;
            nd->seq = seq;
            break;
        }
        if (!follow_up_rcu(&nd->path))
            break;
        inode = nd->path.dentry->d_inode;
        nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
    }
    while (d_mountpoint(nd->path.dentry)) {
        struct mount *mounted = __lookup_mnt(nd->path.mnt, nd->path.dentry);
        if (!mounted)
            break;
        nd->path.mnt = &mounted->mnt;
        nd->path.dentry = mounted->mnt.mnt_root;
        inode = nd->path.dentry->d_inode;
        nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
        if (read_seqretry(&mount_lock, nd->m_seq))
            goto failed;
    }
    nd->inode = inode;
    return 0;

failed:
    nd->flags &= ~LK_RCU;
    if (!(nd->flags & LK_ROOT))
        nd->root.mnt = nullptr;
    rcu_read_unlock();
    return -ECHILD;
}

void follow_dotdot(struct nameidata *nd)
{
    if (!nd->root.mnt)
        set_root(nd);
    for (;;) {
        struct dentry *old = nd->path.dentry;
        if (nd->path.dentry == nd->root.dentry && nd->path.mnt == nd->root.mnt)
            break;
        if (nd->path.dentry != nd->path.mnt->mnt_root) {
            nd->path.dentry = dget_parent(nd->path.dentry);
            dput(old);
            break;
        }
        if (!follow_up(&nd->path))
            break;
    }
    follow_mount(&nd->path);
    nd->inode = nd->path.dentry->d_inode;
}

int handle_dots(struct nameidata *nd, int type)
{
    if (type == LAST_DOTDOT) {
        if (nd->flags & LK_RCU)
            return follow_dotdot_rcu(nd);
        follow_dotdot(nd);
    }
    return 0;
}

// ---- One component

// The reference-mode end of both lookups: crosses what is mounted on the
// entry found; on an error the path is dropped (its mount only if not nd's).
int follow_found(struct nameidata *nd, struct path *path)
{
    int err = follow_managed(path, nd->flags);
    if (err < 0) {
        path_put_conditional(path, nd);
        return err;
    }
    if (err)
        nd->flags |= LK_JUMPED;
    return 0;
}

// 0 found (path and inode set), 1 not cached, or an error.
int lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode)
{
    struct vfsmount *mnt = nd->path.mnt;
    struct dentry *dentry, *parent = nd->path.dentry;
    int need_reval = 1;
    int status = 1;
    int err;

    if (nd->flags & LK_RCU) {
        unsigned int seq;
        dentry = __d_lookup_rcu(parent, &nd->last, &seq);
        if (!dentry)
            goto unlazy;
        // The inode is read once and trusted only if the dentry did not
        // change since seq, nor the parent since the walk reached it.
        *inode = dentry->d_inode;
        if (read_seqcount_retry(&dentry->d_seq, seq))
            return -ECHILD;
        if (__read_seqcount_retry(&parent->d_seq, nd->seq))
            return -ECHILD;
        nd->seq = seq;
        if (dentry->d_flags & DFL_HAS_REVALIDATE) {
            status = d_revalidate(dentry, nd->flags);
            if (status <= 0) {
                if (status != -ECHILD)
                    need_reval = 0;
                goto unlazy;
            }
        }
        path->mnt = mnt;
        path->dentry = dentry;
        if (__follow_mount_rcu(nd, path, inode))
            return 0;
    unlazy:
        if (unlazy_walk(nd, dentry))
            return -ECHILD;
    } else {
        dentry = __d_lookup(parent, &nd->last);
    }

    if (!dentry)
        return 1;
    if ((dentry->d_flags & DFL_HAS_REVALIDATE) && need_reval)
        status = d_revalidate(dentry, nd->flags);
    if (status <= 0) {
        if (status < 0) {
            dput(dentry);
            return status;
        }
        if (!d_invalidate(dentry)) {
            dput(dentry);
            return 1;
        }
        // Busy (a mount point or someone's directory): keep using it.
    }
    path->mnt = mnt;
    path->dentry = dentry;
    err = follow_found(nd, path);
    if (err)
        return err;
    *inode = path->dentry->d_inode;
    return 0;
}

int lookup_slow(struct nameidata *nd, struct path *path)
{
    struct dentry *parent = nd->path.dentry;
    BUG_ON(nd->inode != parent->d_inode);
    mutex_lock(&parent->d_inode->i_mutex);
    struct dentry *dentry = __lookup_hash(&nd->last, parent, nd->flags);
    mutex_unlock(&parent->d_inode->i_mutex);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    path->mnt = nd->path.mnt;
    path->dentry = dentry;
    return follow_found(nd, path);
}

int may_lookup(struct nameidata *nd)
{
    if (nd->flags & LK_RCU) {
        int err = inode_permission(nd->inode, PERM_EXEC | PERM_NOT_BLOCK);
        if (err != -ECHILD)
            return err;
        if (unlazy_walk(nd, nullptr))
            return -ECHILD;
    }
    return inode_permission(nd->inode, PERM_EXEC);
}

// 0 moved on, 1 a symlink to follow (in `path`, the walk in reference
// mode), or an error (the walk ended).
int walk_component(struct nameidata *nd, struct path *path, int follow)
{
    struct inode *inode;
    int err;

    if (nd->last_type != LAST_NORM)
        return handle_dots(nd, nd->last_type);
    err = lookup_fast(nd, path, &inode);
    if (err) {
        if (err < 0)
            goto out_err;
        err = lookup_slow(nd, path);
        if (err < 0)
            goto out_err;
        inode = path->dentry->d_inode;
    }
    err = -ENOENT;
    if (!inode || d_is_negative(path->dentry))
        goto out_path_put;
    if (should_follow_link(path->dentry, follow)) {
        if (nd->flags & LK_RCU) {
            if (nd->path.mnt != path->mnt || unlazy_walk(nd, path->dentry)) {
                err = -ECHILD;
                goto out_err;
            }
        }
        return 1;
    }
    path_to_nameidata(path, nd);
    nd->inode = inode;
    return 0;

out_path_put:
    path_to_nameidata(path, nd);
out_err:
    terminate_walk(nd);
    return err;
}

// ---- Symlinks

void put_link(struct nameidata *nd, struct path *link, void *cookie)
{
    struct inode *inode = link->dentry->d_inode;
    if (inode->i_op->put_link)
        inode->i_op->put_link(link->dentry, nd, cookie);
    path_put(link);
}

// Reference mode.  On error everything (walk and link) is released.
int follow_link(struct path *link, struct nameidata *nd, void **p)
{
    struct dentry *dentry = link->dentry;
    int error;
    char *s;

    BUG_ON(nd->flags & LK_RCU);
    if (link->mnt == nd->path.mnt)
        mntget(link->mnt);

    error = -ELOOP;
    if (current->total_link_count >= (int)MAX_TOTAL_LINKS)
        goto out_put_nd_path;
    cond_resched();
    current->total_link_count++;

    touch_atime(link);
    nd_set_link(nd, nullptr);
    error = security_inode_follow_link(link->dentry, nd);
    if (error)
        goto out_put_nd_path;

    nd->last_type = LAST_BIND;
    *p = dentry->d_inode->i_op->follow_link(dentry, nd);
    if (IS_ERR(*p)) {
        error = (int)PTR_ERR(*p);
        goto out_put_nd_path;
    }
    error = 0;
    s = nd_get_link(nd);
    if (s) {
        if (IS_ERR(s)) {
            path_put(&nd->path);
            put_link(nd, link, *p);
            return (int)PTR_ERR(s);
        }
        if (*s == '/') {
            if (!nd->root.mnt)
                set_root(nd);
            path_put(&nd->path);
            nd->path = nd->root;
            path_get(&nd->root);
            nd->flags |= LK_JUMPED;
        }
        nd->inode = nd->path.dentry->d_inode;
        error = link_path_walk(s, nd);
        if (error)
            put_link(nd, link, *p);
    }
    return error;

out_put_nd_path:
    *p = nullptr;
    path_put(&nd->path);
    path_put(link);
    return error;
}

// A symlink met in the middle of a path.
int nested_symlink(struct path *path, struct nameidata *nd)
{
    int res;
    if (current->link_count >= (int)MAX_NESTED_LINKS) {
        path_put_conditional(path, nd);
        path_put(&nd->path);
        return -ELOOP;
    }
    BUG_ON(nd->depth >= MAX_NESTED_LINKS);
    nd->depth++;
    current->link_count++;
    do {
        struct path link = *path;
        void *cookie;
        res = follow_link(&link, nd, &cookie);
        if (res)
            break;
        res = walk_component(nd, path, LK_FOLLOW);
        put_link(nd, &link, cookie);
    } while (res > 0);
    current->link_count--;
    nd->depth--;
    return res;
}

// The last component of a lookup or open is not followed out of a sticky
// world-writable directory when the link belongs to neither the follower
// nor the directory's owner.
int may_follow_link(struct path *link, struct nameidata *nd)
{
    if (!sysctl_protected_symlinks)
        return 0;
    const struct inode *inode = link->dentry->d_inode;
    if (uid_eq(current_cred()->fsuid, inode->i_uid))
        return 0;
    const struct inode *parent = nd->path.dentry->d_inode;
    if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return 0;
    if (uid_eq(parent->i_uid, inode->i_uid))
        return 0;
    audit_log_link_denied("follow_link", link);
    path_put_conditional(link, nd);
    path_put(&nd->path);
    return -EACCES;
}

int lookup_last(struct nameidata *nd, struct path *path)
{
    // A trailing slash asks for a directory, following a link to one.
    if (nd->last_type == LAST_NORM && nd->last.name[nd->last.len])
        nd->flags |= LK_FOLLOW | LK_DIRECTORY;
    nd->flags &= ~LK_PARENT;
    return walk_component(nd, path, nd->flags & LK_FOLLOW);
}

int path_lookupat(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
{
    struct file *base = nullptr;
    struct path path;
    int err = path_init(dfd, name, flags | LK_PARENT, nd, &base);
    if (err)
        goto out;

    current->total_link_count = 0;
    err = link_path_walk(name, nd);
    if (!err && !(flags & LK_PARENT)) {
        err = lookup_last(nd, &path);
        while (err > 0) {
            void *cookie;
            struct path link = path;
            err = may_follow_link(&link, nd);
            if (err)
                break;
            nd->flags |= LK_PARENT;
            err = follow_link(&link, nd, &cookie);
            if (err)
                break;
            err = lookup_last(nd, &path);
            put_link(nd, &link, cookie);
        }
    }
    if (!err)
        err = complete_walk(nd);
    if (!err && (nd->flags & LK_DIRECTORY) && !d_can_lookup(nd->path.dentry)) {
        path_put(&nd->path);
        err = -ENOTDIR;
    }
out:
    if (base)
        fput(base);
    if (nd->root.mnt && !(nd->flags & LK_ROOT)) {
        path_put(&nd->root);
        nd->root.mnt = nullptr;
    }
    return err;
}

int do_path_lookup(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
{
    struct filename filename = {};
    filename.name = name;
    return filename_lookup(dfd, &filename, flags, nd);
}

// ---- Mount points for unmount: no revalidation, no automount.

int mountpoint_last(struct nameidata *nd, struct path *path)
{
    int error = 0;
    struct dentry *dentry;
    struct dentry *dir = nd->path.dentry;

    if (nd->flags & LK_RCU) {
        if (unlazy_walk(nd, nullptr)) {
            error = -ECHILD;
            goto out;
        }
    }
    nd->flags &= ~LK_PARENT;
    if (nd->last_type != LAST_NORM) {
        error = handle_dots(nd, nd->last_type);
        if (error)
            goto out;
        dentry = dget(nd->path.dentry);
        goto done;
    }
    mutex_lock(&dir->d_inode->i_mutex);
    dentry = d_lookup(dir, &nd->last);
    if (!dentry) {
        dentry = d_alloc(dir, &nd->last);
        if (!dentry) {
            error = -ENOMEM;
            mutex_unlock(&dir->d_inode->i_mutex);
            goto out;
        }
        dentry = lookup_real(dir->d_inode, dentry, nd->flags);
        if (IS_ERR(dentry)) {
            error = (int)PTR_ERR(dentry);
            mutex_unlock(&dir->d_inode->i_mutex);
            goto out;
        }
    }
    mutex_unlock(&dir->d_inode->i_mutex);
done:
    if (!dentry->d_inode || d_is_negative(dentry)) {
        error = -ENOENT;
        dput(dentry);
        goto out;
    }
    path->dentry = dentry;
    path->mnt = nd->path.mnt;
    if (should_follow_link(dentry, nd->flags & LK_FOLLOW))
        return 1;
    mntget(path->mnt);
    follow_mount(path);
    error = 0;
out:
    terminate_walk(nd);
    return error;
}

int path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags)
{
    struct file *base = nullptr;
    struct nameidata nd;
    int err = path_init(dfd, name, flags | LK_PARENT, &nd, &base);
    if (err)
        goto out;
    current->total_link_count = 0;
    err = link_path_walk(name, &nd);
    if (err)
        goto out;
    err = mountpoint_last(&nd, path);
    while (err > 0) {
        void *cookie;
        struct path link = *path;
        err = may_follow_link(&link, &nd);
        if (err)
            break;
        nd.flags |= LK_PARENT;
        err = follow_link(&link, &nd, &cookie);
        if (err)
            break;
        err = mountpoint_last(&nd, path);
        put_link(&nd, &link, cookie);
    }
out:
    if (base)
        fput(base);
    if (nd.root.mnt && !(nd.flags & LK_ROOT))
        path_put(&nd.root);
    return err;
}

int filename_mountpoint(int dfd, struct filename *s, struct path *path, unsigned int flags)
{
    int error = path_mountpoint(dfd, s->name, path, flags | LK_RCU);
    if (error == -ECHILD)
        error = path_mountpoint(dfd, s->name, path, flags);
    if (error == -ESTALE)
        error = path_mountpoint(dfd, s->name, path, flags | LK_REVAL);
    return error;
}

// ---- Symlink bodies in page 0

void nd_terminate_link(char *name, size_t len, size_t maxlen)
{
    if (len > maxlen)
        len = maxlen;
    name[len] = 0;
}

char *page_getlink(struct dentry *dentry, struct page **ppage)
{
    struct address_space *mapping = dentry->d_inode->i_mapping;
    struct page *page = read_mapping_page(mapping, 0, nullptr);
    if (IS_ERR(page))
        return reinterpret_cast<char *>(page);
    *ppage = page;
    char *kaddr = static_cast<char *>(kmap(page));
    nd_terminate_link(kaddr, (size_t)dentry->d_inode->i_size, PAGE_SIZE - 1);
    return kaddr;
}

} // namespace

extern "C" {

// ---- Paths

void path_get(const struct path *path)
{
    mntget(path->mnt);
    dget(path->dentry);
}

void path_put(const struct path *path)
{
    dput(path->dentry);
    mntput(path->mnt);
}

// ---- Names from user space

struct filename *getname_flags(const char __user *filename, int flags, int *empty)
{
    struct filename *result, *err;
    char *kname;
    long len, max;

    // A name this call already copied from the same place is that copy.
    result = audit_reusename(filename);
    if (result)
        return result;

    result = static_cast<struct filename *>(__getname());
    if (!result)
        return static_cast<struct filename *>(ERR_PTR(-ENOMEM));

    // The name lives behind the record in the same buffer; one that fills
    // the rest of it gets the whole buffer and a record of its own.
    kname = reinterpret_cast<char *>(result) + sizeof(*result);
    result->name = kname;
    result->separate = false;
    max = EMBEDDED_NAME_MAX;

recopy:
    len = strncpy_from_user(kname, filename, max);
    if (len < 0) {
        err = static_cast<struct filename *>(ERR_PTR(len));
        goto error;
    }
    if (len == EMBEDDED_NAME_MAX && max == EMBEDDED_NAME_MAX) {
        kname = reinterpret_cast<char *>(result);
        result = static_cast<struct filename *>(kzalloc(sizeof(*result), GFP_KERNEL_CTX));
        if (!result) {
            err = static_cast<struct filename *>(ERR_PTR(-ENOMEM));
            result = reinterpret_cast<struct filename *>(kname);
            goto error;
        }
        result->name = kname;
        result->separate = true;
        max = PATH_MAX;
        goto recopy;
    }
    if (!len) {
        if (empty)
            *empty = 1;
        err = static_cast<struct filename *>(ERR_PTR(-ENOENT));
        if (!(flags & LK_EMPTY))
            goto error;
    }
    err = static_cast<struct filename *>(ERR_PTR(-ENAMETOOLONG));
    if (len >= PATH_MAX)
        goto error;
    result->uptr = filename;
    result->aname = nullptr;
    audit_getname(result);
    return result;

error:
    final_putname(result);
    return err;
}

struct filename *getname(const char __user *filename) { return getname_flags(filename, 0, nullptr); }

struct filename *getname_kernel(const char *filename)
{
    size_t len = strlen(filename);
    if (len >= (size_t)EMBEDDED_NAME_MAX)
        return static_cast<struct filename *>(ERR_PTR(-ENAMETOOLONG));
    struct filename *result = static_cast<struct filename *>(__getname());
    if (!result)
        return static_cast<struct filename *>(ERR_PTR(-ENOMEM));
    char *kname = reinterpret_cast<char *>(result) + sizeof(*result);
    memcpy(kname, filename, len + 1);
    result->name = kname;
    result->uptr = nullptr;
    result->aname = nullptr;
    result->separate = false;
    return result;
}

void final_putname(struct filename *name)
{
    if (name->separate) {
        __putname(const_cast<char *>(name->name));
        kfree(name);
    } else {
        __putname(name);
    }
}

// An audited call keeps the names it collected until it ends.
void putname(struct filename *name)
{
    if (unlikely(!audit_dummy_context())) {
        audit_putname(name);
        return;
    }
    final_putname(name);
}

} // extern "C"

namespace {

// ---- Walk steps shared by lookups and opens

void terminate_walk(struct nameidata *nd)
{
    if (!(nd->flags & LK_RCU)) {
        path_put(&nd->path);
    } else {
        nd->flags &= ~LK_RCU;
        if (!(nd->flags & LK_ROOT))
            nd->root.mnt = nullptr;
        rcu_read_unlock();
    }
}

// Leaves RCU mode for good: the result holds references.  On failure
// nothing is held.
int complete_walk(struct nameidata *nd)
{
    struct dentry *dentry = nd->path.dentry;
    if (nd->flags & LK_RCU) {
        nd->flags &= ~LK_RCU;
        if (!(nd->flags & LK_ROOT))
            nd->root.mnt = nullptr;
        if (!legitimize_mnt(nd->path.mnt, nd->m_seq)) {
            rcu_read_unlock();
            return -ECHILD;
        }
        if (!lockref_get_not_dead(&dentry->d_lockref)) {
            rcu_read_unlock();
            mntput(nd->path.mnt);
            return -ECHILD;
        }
        if (read_seqcount_retry(&dentry->d_seq, nd->seq)) {
            rcu_read_unlock();
            dput(dentry);
            mntput(nd->path.mnt);
            return -ECHILD;
        }
        rcu_read_unlock();
    }
    if (!(nd->flags & LK_JUMPED))
        return 0;
    if (!(dentry->d_flags & DFL_HAS_WEAK_REVALIDATE))
        return 0;
    int status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
    if (status > 0)
        return 0;
    if (!status)
        status = -ESTALE;
    path_put(&nd->path);
    return status;
}

int path_init(int dfd, const char *name, unsigned int flags, struct nameidata *nd, struct file **fp)
{
    nd->last_type = LAST_ROOT;
    nd->flags = flags | LK_JUMPED;
    nd->depth = 0;
    if (flags & LK_ROOT) {
        struct dentry *root = nd->root.dentry;
        struct inode *inode = root->d_inode;
        if (*name) {
            if (!d_can_lookup(root))
                return -ENOTDIR;
            int retval = inode_permission(inode, PERM_EXEC);
            if (retval)
                return retval;
        }
        nd->path = nd->root;
        nd->inode = inode;
        if (flags & LK_RCU) {
            rcu_read_lock();
            nd->seq = __read_seqcount_begin(&nd->path.dentry->d_seq);
            nd->m_seq = read_seqbegin(&mount_lock);
        } else {
            path_get(&nd->path);
        }
        return 0;
    }

    nd->root.mnt = nullptr;
    nd->m_seq = read_seqbegin(&mount_lock);
    if (*name == '/') {
        if (flags & LK_RCU) {
            rcu_read_lock();
            nd->seq = set_root_rcu(nd);
        } else {
            set_root(nd);
            path_get(&nd->root);
        }
        nd->path = nd->root;
    } else if (dfd == AT_FDCWD) {
        struct fs_struct *fs = current->fs;
        if (flags & LK_RCU) {
            unsigned int seq;
            rcu_read_lock();
            do {
                seq = read_seqcount_begin(&fs->seq);
                nd->path = fs->pwd;
                nd->seq = __read_seqcount_begin(&nd->path.dentry->d_seq);
            } while (read_seqcount_retry(&fs->seq, seq));
        } else {
            get_fs_pwd(fs, &nd->path);
        }
    } else {
        // Only the file's path matters: descriptors opened for the path
        // alone serve too.
        struct fd f = fdget_raw(dfd);
        if (!f.file)
            return -EBADF;
        struct dentry *dentry = f.file->f_path.dentry;
        if (*name && !d_can_lookup(dentry)) {
            fdput(f);
            return -ENOTDIR;
        }
        nd->path = f.file->f_path;
        if (flags & LK_RCU) {
            if (f.flags & FDPUT_FPUT)
                *fp = f.file;
            nd->seq = __read_seqcount_begin(&nd->path.dentry->d_seq);
            rcu_read_lock();
        } else {
            path_get(&nd->path);
            fdput(f);
        }
    }
    nd->inode = nd->path.dentry->d_inode;
    return 0;
}

int link_path_walk(const char *name, struct nameidata *nd)
{
    struct path next;
    int err;

    while (*name == '/')
        name++;
    if (!*name)
        return 0;

    for (;;) {
        err = may_lookup(nd);
        if (err)
            break;

        u64 hash_len = hash_name(name);
        int type = LAST_NORM;
        if (name[0] == '.') {
            switch (hashlen_len(hash_len)) {
            case 2:
                if (name[1] == '.') {
                    type = LAST_DOTDOT;
                    nd->flags |= LK_JUMPED;
                }
                break;
            case 1:
                type = LAST_DOT;
            }
        }
        if (type == LAST_NORM) {
            struct dentry *parent = nd->path.dentry;
            nd->flags &= ~LK_JUMPED;
            if (parent->d_flags & DFL_HAS_HASH) {
                struct qstr q;
                q.hash_len = hash_len;
                q.name = reinterpret_cast<const unsigned char *>(name);
                err = parent->d_op->d_hash(parent, &q);
                if (err < 0)
                    break;
                hash_len = q.hash_len;
                name = reinterpret_cast<const char *>(q.name);
            }
        }
        nd->last.hash_len = hash_len;
        nd->last.name = reinterpret_cast<const unsigned char *>(name);
        nd->last_type = type;

        name += hashlen_len(hash_len);
        if (!*name)
            return 0;
        // The component ends in slashes: more to come, or a trailing
        // slash that the caller sees after `last`.
        do {
            name++;
        } while (*name == '/');
        if (!*name)
            return 0;

        err = walk_component(nd, &next, LK_FOLLOW);
        if (err < 0)
            return err;
        if (err) {
            err = nested_symlink(&next, nd);
            if (err)
                return err;
        }
        if (!d_can_lookup(nd->path.dentry)) {
            err = -ENOTDIR;
            break;
        }
    }
    terminate_walk(nd);
    return err;
}

struct dentry *lookup_dcache(struct qstr *name, struct dentry *dir, unsigned int flags, bool *need_lookup)
{
    *need_lookup = false;
    struct dentry *dentry = d_lookup(dir, name);
    if (dentry && (dentry->d_flags & DFL_HAS_REVALIDATE)) {
        int error = d_revalidate(dentry, flags);
        if (error <= 0) {
            if (error < 0) {
                dput(dentry);
                return static_cast<struct dentry *>(ERR_PTR(error));
            }
            if (!d_invalidate(dentry)) {
                dput(dentry);
                dentry = nullptr;
            }
        }
    }
    if (!dentry) {
        dentry = d_alloc(dir, name);
        if (!dentry)
            return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
        *need_lookup = true;
    }
    return dentry;
}

struct dentry *lookup_real(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    // Nothing can be found in a removed directory.
    if (IS_DEADDIR(dir)) {
        dput(dentry);
        return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
    }
    struct dentry *old = dir->i_op->lookup(dir, dentry, flags);
    if (old) {
        dput(dentry);
        dentry = old;
    }
    return dentry;
}

} // namespace

extern "C" {

int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct nameidata *nd)
{
    int retval = path_lookupat(dfd, name->name, flags | LK_RCU, nd);
    if (retval == -ECHILD)
        retval = path_lookupat(dfd, name->name, flags, nd);
    if (retval == -ESTALE)
        retval = path_lookupat(dfd, name->name, flags | LK_REVAL, nd);
    if (likely(!retval))
        audit_inode(name, nd->path.dentry, flags & LK_PARENT);
    return retval;
}

int kern_path(const char *name, unsigned int flags, struct path *path)
{
    struct nameidata nd;
    int res = do_path_lookup(AT_FDCWD, name, flags, &nd);
    if (!res)
        *path = nd.path;
    return res;
}

int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
                    struct path *path)
{
    struct nameidata nd;
    nd.root.dentry = dentry;
    nd.root.mnt = mnt;
    BUG_ON(flags & LK_PARENT);
    int err = do_path_lookup(AT_FDCWD, name, flags | LK_ROOT, &nd);
    if (!err)
        *path = nd.path;
    return err;
}

int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, struct path *path, int *empty)
{
    struct nameidata nd;
    struct filename *tmp = getname_flags(name, (int)flags, empty);
    if (IS_ERR(tmp))
        return (int)PTR_ERR(tmp);
    BUG_ON(flags & LK_PARENT);
    int err = filename_lookup(dfd, tmp, flags, &nd);
    putname(tmp);
    if (!err)
        *path = nd.path;
    return err;
}

int user_path_at(int dfd, const char __user *name, unsigned int flags, struct path *path)
{
    return user_path_at_empty(dfd, name, flags, path, nullptr);
}

struct filename *user_path_parent(int dfd, const char __user *path, struct nameidata *nd, unsigned int flags)
{
    // Only revalidation may be asked for here.
    flags &= LK_REVAL;
    struct filename *s = getname(path);
    if (IS_ERR(s))
        return s;
    int error = filename_lookup(dfd, s, flags | LK_PARENT, nd);
    if (error) {
        putname(s);
        return static_cast<struct filename *>(ERR_PTR(error));
    }
    return s;
}

struct dentry *kern_path_locked(const char *name, struct path *path)
{
    struct nameidata nd;
    int err = do_path_lookup(AT_FDCWD, name, LK_PARENT, &nd);
    if (err)
        return static_cast<struct dentry *>(ERR_PTR(err));
    if (nd.last_type != LAST_NORM) {
        path_put(&nd.path);
        return static_cast<struct dentry *>(ERR_PTR(-EINVAL));
    }
    mutex_lock(&nd.path.dentry->d_inode->i_mutex);
    struct dentry *d = __lookup_hash(&nd.last, nd.path.dentry, 0);
    if (IS_ERR(d)) {
        mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
        path_put(&nd.path);
        return d;
    }
    *path = nd.path;
    return d;
}

struct dentry *__lookup_hash(struct qstr *name, struct dentry *base, unsigned int flags)
{
    bool need_lookup;
    struct dentry *dentry = lookup_dcache(name, base, flags, &need_lookup);
    if (!need_lookup)
        return dentry;
    return lookup_real(base->d_inode, dentry, flags);
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
    struct qstr q;
    q.name = reinterpret_cast<const unsigned char *>(name);
    q.len = (u32)len;
    q.hash = full_name_hash(q.name, q.len);
    if (!len)
        return static_cast<struct dentry *>(ERR_PTR(-EACCES));
    if (name[0] == '.' && (len < 2 || (len == 2 && name[1] == '.')))
        return static_cast<struct dentry *>(ERR_PTR(-EACCES));
    for (int i = 0; i < len; i++)
        if (name[i] == '/' || name[i] == '\0')
            return static_cast<struct dentry *>(ERR_PTR(-EACCES));
    if (base->d_flags & DFL_HAS_HASH) {
        int err = base->d_op->d_hash(base, &q);
        if (err < 0)
            return static_cast<struct dentry *>(ERR_PTR(err));
    }
    int err = inode_permission(base->d_inode, PERM_EXEC);
    if (err)
        return static_cast<struct dentry *>(ERR_PTR(err));
    return __lookup_hash(&q, base, 0);
}

void nd_jump_link(struct nameidata *nd, struct path *path)
{
    path_put(&nd->path);
    nd->path = *path;
    nd->inode = nd->path.dentry->d_inode;
    nd->flags |= LK_JUMPED;
}

// ---- Mount traversal on a path (references held)

int follow_up(struct path *path)
{
    struct mount *mnt = real_mount(path->mnt);
    // The mount lock's spinlock alone keeps writers out without telling
    // lock-free readers to retry.
    spin_lock(&mount_lock.lock);
    struct mount *parent = mnt->mnt_parent;
    if (parent == mnt) {
        spin_unlock(&mount_lock.lock);
        return 0;
    }
    mntget(&parent->mnt);
    struct dentry *mountpoint = dget(mnt->mnt_mountpoint);
    spin_unlock(&mount_lock.lock);
    dput(path->dentry);
    path->dentry = mountpoint;
    mntput(path->mnt);
    path->mnt = &parent->mnt;
    return 1;
}

int follow_down_one(struct path *path)
{
    struct vfsmount *mounted = lookup_mnt(path);
    if (!mounted)
        return 0;
    dput(path->dentry);
    mntput(path->mnt);
    path->mnt = mounted;
    path->dentry = dget(mounted->mnt_root);
    return 1;
}

void follow_mount(struct path *path)
{
    while (d_mountpoint(path->dentry)) {
        if (!follow_down_one(path))
            break;
    }
}

int follow_down(struct path *path)
{
    unsigned int managed;
    while ((managed = READ_ONCE(path->dentry->d_flags) & DFL_MANAGED) != 0) {
        if (managed & DFL_MANAGED_TRANSIT) {
            int ret = path->dentry->d_op->d_manage(path->dentry, false);
            if (ret < 0)
                return ret == -EISDIR ? 0 : ret;
        }
        if (managed & DFL_MOUNTED) {
            if (!follow_down_one(path))
                break;
            continue;
        }
        // Automount points are not triggered here.
        break;
    }
    return 0;
}

int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags)
{
    struct filename s = {};
    s.name = name;
    return filename_mountpoint(dfd, &s, path, flags);
}

int user_path_mountpoint_at(int dfd, const char __user *name, unsigned int flags, struct path *path)
{
    struct filename *s = getname(name);
    if (IS_ERR(s))
        return (int)PTR_ERR(s);
    int error = filename_mountpoint(dfd, s, path, flags);
    putname(s);
    return error;
}

// ---- Symlink bodies

int readlink_copy(char __user *buffer, int buflen, const char *link)
{
    if (IS_ERR(link))
        return (int)PTR_ERR(link);
    int len = (int)strlen(link);
    if ((unsigned int)len > (unsigned int)buflen)
        len = buflen;
    if (copy_to_user(buffer, link, len))
        len = -EFAULT;
    return len;
}

int generic_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
    struct nameidata nd;
    nd.depth = 0;
    void *cookie = dentry->d_inode->i_op->follow_link(dentry, &nd);
    if (IS_ERR(cookie))
        return (int)PTR_ERR(cookie);
    int res = readlink_copy(buffer, buflen, nd_get_link(&nd));
    if (dentry->d_inode->i_op->put_link)
        dentry->d_inode->i_op->put_link(dentry, &nd, cookie);
    return res;
}

int page_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
    struct page *page = nullptr;
    int res = readlink_copy(buffer, buflen, page_getlink(dentry, &page));
    if (page) {
        kunmap(page);
        put_page(page);
    }
    return res;
}

void *page_follow_link_light(struct dentry *dentry, struct nameidata *nd)
{
    struct page *page = nullptr;
    nd_set_link(nd, page_getlink(dentry, &page));
    return page;
}

void page_put_link(struct dentry *, struct nameidata *, void *cookie)
{
    struct page *page = static_cast<struct page *>(cookie);
    if (page) {
        kunmap(page);
        put_page(page);
    }
}

int __page_symlink(struct inode *inode, const char *symname, int len, int nofs)
{
    struct address_space *mapping = inode->i_mapping;
    unsigned int flags = AOP_BEGIN_UNINTERRUPTIBLE;
    if (nofs)
        flags |= AOP_BEGIN_NOFS;
    for (;;) {
        struct page *page;
        void *fsdata;
        int err = pagecache_write_begin(nullptr, mapping, 0, (unsigned)len - 1, flags, &page, &fsdata);
        if (err)
            return err;
        char *kaddr = static_cast<char *>(kmap_atomic(page));
        memcpy(kaddr, symname, (size_t)len - 1);
        kunmap_atomic(kaddr);
        err = pagecache_write_end(nullptr, mapping, 0, (unsigned)len - 1, (unsigned)len - 1, page, fsdata);
        if (err < 0)
            return err;
        if (err < len - 1)
            continue;
        mark_inode_dirty(inode);
        return 0;
    }
}

int page_symlink(struct inode *inode, const char *symname, int len)
{
    return __page_symlink(inode, symname, len, !(mapping_gfp_mask(inode->i_mapping) & GFP_MAY_FS));
}

const struct inode_operations page_symlink_inode_operations = {
    .lookup = nullptr,
    .follow_link = page_follow_link_light,
    .permission = nullptr,
    .get_acl = nullptr,
    .readlink = generic_readlink,
    .put_link = page_put_link,
    .create = nullptr,
    .link = nullptr,
    .unlink = nullptr,
    .symlink = nullptr,
    .mkdir = nullptr,
    .rmdir = nullptr,
    .mknod = nullptr,
    .rename = nullptr,
    .rename2 = nullptr,
    .setattr = nullptr,
    .getattr = nullptr,
    .setxattr = nullptr,
    .getxattr = nullptr,
    .listxattr = nullptr,
    .removexattr = nullptr,
    .fiemap = nullptr,
    .update_time = nullptr,
    .atomic_open = nullptr,
    .tmpfile = nullptr,
    .set_acl = nullptr,
};

} // extern "C"

// ---------------------------------------------------------------- Permissions

namespace {

// The mode bits that apply to the caller: the owner's, else (after an
// access ACL, when the filesystem keeps them) the group's, else other's.
// -EAGAIN means "no ACL answered": go on with the group or other bits.
int check_acl(struct inode *inode, int mask)
{
    if (mask & PERM_NOT_BLOCK) {
        struct posix_acl *acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
        if (!acl)
            return -EAGAIN;
        // Not loaded yet: loading may sleep.
        if (acl == ACL_NOT_LOADED)
            return -ECHILD;
        return posix_acl_permission(inode, acl, mask & ~PERM_NOT_BLOCK);
    }
    struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
    if (IS_ERR(acl))
        return (int)PTR_ERR(acl);
    if (acl) {
        int error = posix_acl_permission(inode, acl, mask);
        posix_acl_release(acl);
        return error;
    }
    return -EAGAIN;
}

int acl_permission_check(struct inode *inode, int mask)
{
    unsigned int mode = inode->i_mode;
    if (uid_eq(current_fsuid(), inode->i_uid)) {
        mode >>= 6;
    } else {
        if (IS_POSIXACL(inode) && (mode & S_IRWXG)) {
            int error = check_acl(inode, mask);
            if (error != -EAGAIN)
                return error;
        }
        if (in_group_p(inode->i_gid))
            mode >>= 3;
    }
    if ((mask & ~mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0)
        return 0;
    return -EACCES;
}

int do_inode_permission(struct inode *inode, int mask)
{
    if (!(inode->i_opflags & IOPF_NO_PERMISSION_OP)) {
        if (inode->i_op->permission)
            return inode->i_op->permission(inode, mask);
        // Remember that there is none: later checks skip the slot.
        spin_lock(&inode->i_lock);
        inode->i_opflags |= IOPF_NO_PERMISSION_OP;
        spin_unlock(&inode->i_lock);
    }
    return generic_permission(inode, mask);
}

int sb_permission(struct super_block *sb, struct inode *inode, int mask)
{
    if (mask & PERM_WRITE) {
        umode_t mode = inode->i_mode;
        // Devices, FIFOs and sockets stay writable on a read-only
        // filesystem: writing them does not change it.
        if ((sb->s_flags & MOUNT_RDONLY) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
    }
    return 0;
}

} // namespace

extern "C" {

bool capable_wrt_inode_uidgid(const struct inode *inode, int cap)
{
    struct user_namespace *ns = current_user_ns();
    return ns_capable(ns, cap) && kuid_has_mapping(ns, inode->i_uid) && kgid_has_mapping(ns, inode->i_gid);
}

int generic_permission(struct inode *inode, int mask)
{
    int ret = acl_permission_check(inode, mask);
    if (ret != -EACCES)
        return ret;

    if (S_ISDIR(inode->i_mode)) {
        // Directories: read and search can be overridden, and with
        // CAP_DAC_OVERRIDE writes too.
        if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
            return 0;
        if (!(mask & PERM_WRITE) && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
            return 0;
        return -EACCES;
    }
    // Executing a file nobody may execute is never overridden.
    if (!(mask & PERM_EXEC) || (inode->i_mode & S_IXUGO))
        if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
            return 0;
    mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
    if (mask == PERM_READ && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
        return 0;
    return -EACCES;
}

int __inode_permission(struct inode *inode, int mask)
{
    if ((mask & PERM_WRITE) && IS_IMMUTABLE(inode))
        return -EACCES;
    int retval = do_inode_permission(inode, mask);
    if (retval)
        return retval;
    // The task's devices group has its say on device nodes.
    if ((S_ISBLK(inode->i_mode) || S_ISCHR(inode->i_mode)) && inode->i_rdev) {
        retval = __devcgroup_inode_permission(inode, mask);
        if (retval)
            return retval;
    }
    // Private inodes are skipped by the hook itself.
    return security_inode_permission(inode, mask);
}

int inode_permission(struct inode *inode, int mask)
{
    int retval = sb_permission(inode->i_sb, inode, mask);
    if (retval)
        return retval;
    return __inode_permission(inode, mask);
}

bool check_sticky(struct inode *dir, struct inode *inode)
{
    kuid_t fsuid = current_fsuid();
    if (!(dir->i_mode & S_ISVTX))
        return false;
    if (uid_eq(inode->i_uid, fsuid))
        return false;
    if (uid_eq(dir->i_uid, fsuid))
        return false;
    return !capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

} // extern "C"

// ---------------------------------------------------------------- Opening

extern "C" int may_open(struct path *path, int acc_mode, int flag)
{
    struct dentry *dentry = path->dentry;
    struct inode *inode = dentry->d_inode;

    // Opened for the path alone: nothing is read or written.
    if (!acc_mode)
        return 0;
    if (!inode)
        return -ENOENT;

    switch (inode->i_mode & S_IFMT) {
    case S_IFLNK:
        return -ELOOP;
    case S_IFDIR:
        if (acc_mode & PERM_WRITE)
            return -EISDIR;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (path->mnt->mnt_flags & MNTF_NODEV)
            return -EACCES;
        flag &= ~O_TRUNC;
        break;
    case S_IFIFO:
    case S_IFSOCK:
        flag &= ~O_TRUNC;
        break;
    }

    int error = inode_permission(inode, acc_mode);
    if (error)
        return error;

    // An append-only file is opened for writing only to append.
    if (IS_APPEND(inode)) {
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
            return -EPERM;
        if (flag & O_TRUNC)
            return -EPERM;
    }
    if ((flag & O_NOATIME) && !inode_owner_or_capable(inode))
        return -EPERM;
    return 0;
}

namespace {

int handle_truncate(struct file *filp)
{
    struct path *path = &filp->f_path;
    struct inode *inode = path->dentry->d_inode;
    int error = get_write_access(inode);
    if (error)
        return error;
    // Mandatory locks would be checked here, but no lock can be held:
    // i_flock stays null until the lock service exists.
    error = security_path_truncate(path);
    if (!error)
        error = do_truncate(path->dentry, 0, IA_MTIME | IA_CTIME | IA_OPEN, filp);
    put_write_access(inode);
    return error;
}

int open_to_namei_flags(int flag)
{
    if ((flag & O_ACCMODE) == 3)
        flag--;
    return flag;
}

int may_o_create(struct path *dir, struct dentry *dentry, umode_t mode)
{
    int error = security_path_mknod(dir, dentry, mode, 0);
    if (error)
        return error;
    error = inode_permission(dir->dentry->d_inode, PERM_WRITE | PERM_EXEC);
    if (error)
        return error;
    return security_inode_create(dir->dentry->d_inode, dentry, mode);
}

// The filesystem looks up, creates and opens in one step.  0 opened,
// 1 a dentry in `path` for the caller to go on with, or an error.
int atomic_open(struct nameidata *nd, struct dentry *dentry, struct path *path, struct file *file,
                const struct open_flags *op, bool got_write, bool need_lookup, int *opened)
{
    struct inode *dir = nd->path.dentry->d_inode;
    unsigned int open_flag = (unsigned int)open_to_namei_flags(op->open_flag);
    umode_t mode;
    int error;
    int acc_mode;
    int create_error = 0;
    struct dentry *const DENTRY_NOT_SET = reinterpret_cast<struct dentry *>(-1L);
    bool excl;

    BUG_ON(dentry->d_inode);

    if (IS_DEADDIR(dir)) {
        error = -ENOENT;
        goto out;
    }

    mode = op->mode;
    if ((open_flag & O_CREAT) && !IS_POSIXACL(dir))
        mode &= ~current_umask();

    excl = (open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT);
    if (excl)
        open_flag &= ~O_TRUNC;

    // Without write access to the mount only a plain lookup can go on;
    // the error is kept for when it matters.
    if (((open_flag & (O_CREAT | O_TRUNC)) || (open_flag & O_ACCMODE) != O_RDONLY) && !got_write) {
        if (!(open_flag & O_CREAT))
            goto no_open;
        if (open_flag & (O_EXCL | O_TRUNC)) {
            create_error = -EROFS;
            goto no_open;
        }
        create_error = -EROFS;
        open_flag &= ~O_CREAT;
    }

    if (open_flag & O_CREAT) {
        error = may_o_create(&nd->path, dentry, mode);
        if (error) {
            create_error = error;
            if (open_flag & O_EXCL)
                goto no_open;
            open_flag &= ~O_CREAT;
        }
    }

    if (nd->flags & LK_DIRECTORY)
        open_flag |= O_DIRECTORY;

    file->f_path.dentry = DENTRY_NOT_SET;
    file->f_path.mnt = nd->path.mnt;
    error = dir->i_op->atomic_open(dir, dentry, file, open_flag, mode, opened);
    if (error < 0) {
        if (create_error && error == -ENOENT)
            error = create_error;
        goto out;
    }

    if (error) { // the filesystem only looked up
        if (file->f_path.dentry == DENTRY_NOT_SET) {
            error = -EIO;
            goto out;
        }
        if (file->f_path.dentry) {
            dput(dentry);
            dentry = file->f_path.dentry;
        }
        if (*opened & FILE_CREATED)
            fsnotify_create(dir, dentry);
        if (!dentry->d_inode || d_is_negative(dentry)) {
            if (create_error) {
                error = create_error;
                goto out;
            }
        } else if (excl && !(*opened & FILE_CREATED)) {
            error = -EEXIST;
            goto out;
        }
        goto looked_up;
    }

    // Opened.
    acc_mode = op->acc_mode;
    if (*opened & FILE_CREATED) {
        fsnotify_create(dir, dentry);
        acc_mode = PERM_OPEN;
    }
    error = may_open(&file->f_path, acc_mode, (int)open_flag);
    if (error)
        fput(file);

out:
    dput(dentry);
    return error;

no_open:
    if (need_lookup) {
        dentry = lookup_real(dir, dentry, nd->flags);
        if (IS_ERR(dentry))
            return (int)PTR_ERR(dentry);
        if (create_error) {
            int open_flag2 = op->open_flag;
            error = create_error;
            if ((open_flag2 & O_EXCL)) {
                if (!dentry->d_inode)
                    goto out;
            } else if (!dentry->d_inode) {
                goto out;
            } else if ((open_flag2 & O_TRUNC) && S_ISREG(dentry->d_inode->i_mode)) {
                goto out;
            }
            // Otherwise a later step fails with the right error.
        }
    }
looked_up:
    path->dentry = dentry;
    path->mnt = nd->path.mnt;
    return 1;
}

// The parent's i_mutex is held.  0 opened by the filesystem, 1 a dentry
// in `path`, or an error.
int lookup_open(struct nameidata *nd, struct path *path, struct file *file, const struct open_flags *op,
                bool got_write, int *opened)
{
    struct dentry *dir = nd->path.dentry;
    struct inode *dir_inode = dir->d_inode;
    struct dentry *dentry;
    int error;
    bool need_lookup;

    *opened &= ~FILE_CREATED;
    dentry = lookup_dcache(&nd->last, dir, nd->flags, &need_lookup);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);

    // A cached positive entry needs neither a lookup nor a create.
    if (!need_lookup && dentry->d_inode)
        goto out_no_open;

    if ((nd->flags & LK_OPEN) && dir_inode->i_op->atomic_open)
        return atomic_open(nd, dentry, path, file, op, got_write, need_lookup, opened);

    if (need_lookup) {
        BUG_ON(dentry->d_inode);
        dentry = lookup_real(dir_inode, dentry, nd->flags);
        if (IS_ERR(dentry))
            return (int)PTR_ERR(dentry);
    }

    // A missing name is created when the open asks for it.
    if (!dentry->d_inode && (op->open_flag & O_CREAT)) {
        umode_t mode = op->mode;
        if (!IS_POSIXACL(dir->d_inode))
            mode &= ~current_umask();
        if (!got_write) {
            error = -EROFS;
            goto out_dput;
        }
        *opened |= FILE_CREATED;
        error = security_path_mknod(&nd->path, dentry, mode, 0);
        if (error)
            goto out_dput;
        error = vfs_create(dir->d_inode, dentry, mode, nd->flags & LK_EXCL);
        if (error)
            goto out_dput;
    }
out_no_open:
    path->dentry = dentry;
    path->mnt = nd->path.mnt;
    return 1;

out_dput:
    dput(dentry);
    return error;
}

// 0 done (opened, or an error stored in the file's fate), 1 a trailing
// symlink to follow (in `path`), or an error.
int do_last(struct nameidata *nd, struct path *path, struct file *file, const struct open_flags *op,
            int *opened, struct filename *name)
{
    struct dentry *dir = nd->path.dentry;
    int open_flag = op->open_flag;
    bool will_truncate = (open_flag & O_TRUNC) != 0;
    bool got_write = false;
    int acc_mode = op->acc_mode;
    struct inode *inode;
    bool symlink_ok = false;
    struct path save_parent = {nullptr, nullptr};
    bool retried = false;
    int error;

    nd->flags &= ~LK_PARENT;
    nd->flags |= op->intent;

    if (nd->last_type != LAST_NORM) {
        error = handle_dots(nd, nd->last_type);
        if (error)
            return error;
        goto finish_open;
    }

    if (!(open_flag & O_CREAT)) {
        if (nd->last.name[nd->last.len])
            nd->flags |= LK_FOLLOW | LK_DIRECTORY;
        if ((open_flag & O_PATH) && !(nd->flags & LK_FOLLOW))
            symlink_ok = true;
        // Whatever lookup_fast answers, the walk is in reference mode
        // unless it found something.
        error = lookup_fast(nd, path, &inode);
        if (error == 0)
            goto finish_lookup;
        if (error < 0)
            goto out;
        BUG_ON(nd->inode != dir->d_inode);
    } else {
        // Creation leaves RCU mode before locking the directory.
        error = complete_walk(nd);
        if (error)
            return error;
        audit_inode(name, dir, LK_PARENT);
        if (nd->last.name[nd->last.len])
            return -EISDIR;
    }

retry_lookup:
    if (op->open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
        error = mnt_want_write(nd->path.mnt);
        if (!error)
            got_write = true;
        // An error is not reported yet: the file may exist, and then it
        // is EEXIST or a plain open that needs no write access.
    }
    mutex_lock(&dir->d_inode->i_mutex);
    error = lookup_open(nd, path, file, op, got_write, opened);
    mutex_unlock(&dir->d_inode->i_mutex);

    if (error <= 0) {
        if (error)
            goto out;
        if ((*opened & FILE_CREATED) || !S_ISREG(file_inode(file)->i_mode))
            will_truncate = false;
        audit_inode(name, file->f_path.dentry, 0);
        goto opened;
    }

    if (*opened & FILE_CREATED) {
        // Nothing to truncate, and the creator may open it whatever
        // the new mode says.
        open_flag &= ~O_TRUNC;
        will_truncate = false;
        acc_mode = PERM_OPEN;
        path_to_nameidata(path, nd);
        goto finish_open_created;
    }

    if (path->dentry->d_inode)
        audit_inode(name, path->dentry, 0);
    // An existing name: no write access to the mount is needed for
    // opening it unless truncating, which takes it again below.
    if (got_write) {
        mnt_drop_write(nd->path.mnt);
        got_write = false;
    }

    error = -EEXIST;
    if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT))
        goto exit_dput;

    error = follow_managed(path, nd->flags);
    if (error < 0)
        goto exit_dput;
    if (error)
        nd->flags |= LK_JUMPED;

    BUG_ON(nd->flags & LK_RCU);
    inode = path->dentry->d_inode;
finish_lookup:
    error = -ENOENT;
    if (!inode || d_is_negative(path->dentry)) {
        path_to_nameidata(path, nd);
        goto out;
    }

    if (should_follow_link(path->dentry, !symlink_ok)) {
        if (nd->flags & LK_RCU) {
            if (nd->path.mnt != path->mnt || unlazy_walk(nd, path->dentry)) {
                error = -ECHILD;
                goto out;
            }
        }
        BUG_ON(inode != path->dentry->d_inode);
        return 1;
    }

    if ((nd->flags & LK_RCU) || nd->path.mnt != path->mnt) {
        path_to_nameidata(path, nd);
    } else {
        // Keep the parent: a stale open can be retried from it.
        save_parent.dentry = nd->path.dentry;
        save_parent.mnt = mntget(path->mnt);
        nd->path.dentry = path->dentry;
    }
    nd->inode = inode;

finish_open:
    error = complete_walk(nd);
    if (error) {
        path_put(&save_parent);
        return error;
    }
    audit_inode(name, nd->path.dentry, 0);
    error = -EISDIR;
    if ((open_flag & O_CREAT) && d_is_dir(nd->path.dentry))
        goto out;
    error = -ENOTDIR;
    if ((nd->flags & LK_DIRECTORY) && !d_can_lookup(nd->path.dentry))
        goto out;
    if (!S_ISREG(nd->inode->i_mode))
        will_truncate = false;

    if (will_truncate) {
        error = mnt_want_write(nd->path.mnt);
        if (error)
            goto out;
        got_write = true;
    }

finish_open_created:
    error = may_open(&nd->path, acc_mode, open_flag);
    if (error)
        goto out;
    file->f_path.mnt = nd->path.mnt;
    error = finish_open(file, nd->path.dentry, nullptr, opened);
    if (error) {
        if (error == -EOPENSTALE)
            goto stale_open;
        goto out;
    }

opened:
    error = open_check_o_direct(file);
    if (error)
        goto exit_fput;
    if (will_truncate) {
        error = handle_truncate(file);
        if (error)
            goto exit_fput;
    }
out:
    if (got_write)
        mnt_drop_write(nd->path.mnt);
    path_put(&save_parent);
    terminate_walk(nd);
    return error;

exit_dput:
    path_put_conditional(path, nd);
    goto out;
exit_fput:
    fput(file);
    goto out;

stale_open:
    // Looked up, then found stale by the filesystem's open: once more
    // from the saved parent, else the caller repeats the whole lookup.
    if (!save_parent.dentry || retried)
        goto out;
    BUG_ON(save_parent.dentry != dir);
    path_put(&nd->path);
    nd->path = save_parent;
    nd->inode = dir->d_inode;
    save_parent.mnt = nullptr;
    save_parent.dentry = nullptr;
    if (got_write) {
        mnt_drop_write(nd->path.mnt);
        got_write = false;
    }
    retried = true;
    goto retry_lookup;
}

int do_tmpfile(int dfd, struct filename *pathname, struct nameidata *nd, int flags,
               const struct open_flags *op, struct file *file, int *opened)
{
    static const struct qstr name = QSTR_INIT("/", 1);
    struct dentry *child;
    struct inode *dir;
    int error = path_lookupat(dfd, pathname->name, (unsigned)flags | LK_DIRECTORY, nd);
    if (error)
        return error;
    error = mnt_want_write(nd->path.mnt);
    if (error)
        goto out;
    dir = nd->path.dentry->d_inode;
    // Creating a name-less file is like creating a name: the directory
    // must be writable and searchable.
    error = inode_permission(dir, PERM_WRITE | PERM_EXEC);
    if (error)
        goto out2;
    if (!dir->i_op->tmpfile) {
        error = -EOPNOTSUPP;
        goto out2;
    }
    child = d_alloc(nd->path.dentry, &name);
    if (!child) {
        error = -ENOMEM;
        goto out2;
    }
    nd->flags &= ~LK_DIRECTORY;
    nd->flags |= op->intent;
    dput(nd->path.dentry);
    nd->path.dentry = child;
    error = dir->i_op->tmpfile(dir, nd->path.dentry, op->mode);
    if (error)
        goto out2;
    audit_inode(pathname, nd->path.dentry, 0);
    error = may_open(&nd->path, op->acc_mode, op->open_flag);
    if (error)
        goto out2;
    file->f_path.mnt = nd->path.mnt;
    error = finish_open(file, nd->path.dentry, nullptr, opened);
    if (error)
        goto out2;
    error = open_check_o_direct(file);
    if (error) {
        fput(file);
    } else if (!(op->open_flag & O_EXCL)) {
        struct inode *inode = file_inode(file);
        spin_lock(&inode->i_lock);
        inode->i_state |= IST_LINKABLE;
        spin_unlock(&inode->i_lock);
    }
out2:
    mnt_drop_write(nd->path.mnt);
out:
    path_put(&nd->path);
    return error;
}

struct file *path_openat(int dfd, struct filename *pathname, struct nameidata *nd, const struct open_flags *op,
                         int flags)
{
    struct file *base = nullptr;
    struct file *file;
    struct path path;
    int opened = 0;
    int error;

    file = get_empty_filp();
    if (IS_ERR(file))
        return file;
    file->f_flags = (unsigned int)op->open_flag;

    if (op->open_flag & __O_TMPFILE) {
        error = do_tmpfile(dfd, pathname, nd, flags, op, file, &opened);
        goto out;
    }

    error = path_init(dfd, pathname->name, (unsigned)flags | LK_PARENT, nd, &base);
    if (error)
        goto out;

    current->total_link_count = 0;
    error = link_path_walk(pathname->name, nd);
    if (error)
        goto out;

    error = do_last(nd, &path, file, op, &opened, pathname);
    while (error > 0) { // trailing symlink
        struct path link = path;
        void *cookie;
        if (!(nd->flags & LK_FOLLOW)) {
            path_put_conditional(&path, nd);
            path_put(&nd->path);
            error = -ELOOP;
            break;
        }
        error = may_follow_link(&link, nd);
        if (error)
            break;
        nd->flags |= LK_PARENT;
        nd->flags &= ~(LK_OPEN | LK_CREATE | LK_EXCL);
        error = follow_link(&link, nd, &cookie);
        if (error)
            break;
        error = do_last(nd, &path, file, op, &opened, pathname);
        put_link(nd, &link, cookie);
    }
out:
    if (nd->root.mnt && !(nd->flags & LK_ROOT))
        path_put(&nd->root);
    if (base)
        fput(base);
    if (!(opened & FILE_OPENED)) {
        BUG_ON(!error);
        put_filp(file);
    }
    if (error) {
        if (error == -EOPENSTALE)
            error = (flags & LK_RCU) ? -ECHILD : -ESTALE;
        file = static_cast<struct file *>(ERR_PTR(error));
    }
    return file;
}

} // namespace

extern "C" {

int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->create)
        return -EACCES;
    mode &= S_IALLUGO;
    mode |= S_IFREG;
    error = security_inode_create(dir, dentry, mode);
    if (error)
        return error;
    error = dir->i_op->create(dir, dentry, mode, want_excl);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}

struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
    struct nameidata nd;
    int flags = op->lookup_flags;
    struct file *filp = path_openat(dfd, pathname, &nd, op, flags | LK_RCU);
    if (filp == ERR_PTR(-ECHILD))
        filp = path_openat(dfd, pathname, &nd, op, flags);
    if (filp == ERR_PTR(-ESTALE))
        filp = path_openat(dfd, pathname, &nd, op, flags | LK_REVAL);
    return filp;
}

struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
                               const struct open_flags *op)
{
    struct nameidata nd;
    int flags = op->lookup_flags;
    if (d_is_symlink(dentry) && (op->intent & LK_OPEN))
        return static_cast<struct file *>(ERR_PTR(-ELOOP));

    struct filename filename = {};
    filename.name = name;
    nd.root.mnt = mnt;
    nd.root.dentry = dentry;
    struct file *file = path_openat(-1, &filename, &nd, op, flags | LK_ROOT | LK_RCU);
    if (file == ERR_PTR(-ECHILD))
        file = path_openat(-1, &filename, &nd, op, flags | LK_ROOT);
    if (file == ERR_PTR(-ESTALE))
        file = path_openat(-1, &filename, &nd, op, flags | LK_ROOT | LK_REVAL);
    return file;
}

} // extern "C"
