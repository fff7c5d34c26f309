// Encoding files as handles and finding them again (see
// include/tovix/exportfs.h).  Directory mutexes are taken only around the
// filesystem's get_parent and around each lookup of a found name; the
// rest of the climb runs on counted references, and clearing the
// disconnected mark happens under each dentry's own lock.
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/exportfs.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/string.h>
#include <uapi/tovix/limits.h>

namespace {

using acceptable_fn = int (*)(void *context, struct dentry *dentry);

bool disconnected(const struct dentry *dentry) { return dentry->d_flags & DFL_DISCONNECTED; }

// `result` if acceptable, else another acceptable alias of its inode; the
// reference on `result` passes to the answer or is dropped.  Null when no
// alias will do.
struct dentry *find_acceptable_alias(struct dentry *result, acceptable_fn acceptable, void *context)
{
    if (acceptable(context, result))
        return result;
    struct inode *inode = result->d_inode;
    struct dentry *held = nullptr; // the alias whose place in the list we keep
    struct dentry *alias;
    spin_lock(&inode->i_lock);
    hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
        dget(alias);
        spin_unlock(&inode->i_lock);
        if (held)
            dput(held);
        if (alias != result && acceptable(context, alias)) {
            dput(result);
            return alias;
        }
        held = alias;
        spin_lock(&inode->i_lock);
    }
    spin_unlock(&inode->i_lock);
    if (held)
        dput(held);
    dput(result);
    return nullptr;
}

// Whether climbing from `dentry` reaches an ancestor joined to the tree
// (the end of a rename that joined it for us), rather than a detached root.
bool dentry_connected(struct dentry *dentry)
{
    dget(dentry);
    while (disconnected(dentry)) {
        struct dentry *parent = dget_parent(dentry);
        bool root = IS_ROOT(dentry);
        dput(dentry);
        if (root) {
            dput(parent);
            return false;
        }
        dentry = parent;
    }
    dput(dentry);
    return true;
}

// Every dentry from `dentry` up to the first joined one is joined now.
void clear_disconnected(struct dentry *dentry)
{
    dget(dentry);
    while (disconnected(dentry)) {
        struct dentry *parent = dget_parent(dentry);
        WARN_ON_ONCE(IS_ROOT(dentry));
        spin_lock(&dentry->d_lock);
        dentry->d_flags &= ~DFL_DISCONNECTED;
        spin_unlock(&dentry->d_lock);
        dput(dentry);
        dentry = parent;
    }
    dput(dentry);
}

// Joins the detached root `dentry` one level up.  The parent to climb on
// from (referenced), null when a racing rename has joined it already, or
// an error pointer.
struct dentry *reconnect_one(struct vfsmount *mnt, struct dentry *dentry, char *nbuf)
{
    const struct export_operations *nop = mnt->mnt_sb->s_export_op;
    struct dentry *parent = static_cast<struct dentry *>(ERR_PTR(-EACCES));
    mutex_lock(&dentry->d_inode->i_mutex);
    if (nop->get_parent)
        parent = nop->get_parent(dentry);
    mutex_unlock(&dentry->d_inode->i_mutex);
    if (IS_ERR(parent))
        return parent;
    if (!parent)
        return static_cast<struct dentry *>(ERR_PTR(-ESTALE));

    int err = exportfs_get_name(mnt, parent, nbuf, dentry);
    if (err == -ENOENT)
        goto raced; // renamed or removed since get_parent looked
    if (err)
        goto fail;
    {
        mutex_lock(&parent->d_inode->i_mutex);
        struct dentry *found = lookup_one_len(nbuf, parent, static_cast<int>(strlen(nbuf)));
        mutex_unlock(&parent->d_inode->i_mutex);
        if (IS_ERR(found)) {
            err = static_cast<int>(PTR_ERR(found));
            goto fail;
        }
        bool ours = found == dentry;
        dput(found);
        if (!ours)
            goto raced; // the name now belongs to another file
    }
    // The lookup splices our dentry under the parent; a dentry still at
    // the top means the filesystem told us of a parent that is not one.
    if (IS_ROOT(dentry)) {
        err = -ESTALE;
        goto fail;
    }
    return parent;

fail:
    dput(parent);
    return static_cast<struct dentry *>(ERR_PTR(err));
raced:
    dput(parent);
    // A rename joins the moved dentry itself; a removal leaves it dead,
    // which later operations on it report.  Anything else is a filesystem
    // whose parent did not hold our entry: refuse rather than guess.
    return dentry_connected(dentry) ? nullptr : static_cast<struct dentry *>(ERR_PTR(-ESTALE));
}

// Joins `target_dir` and its detached ancestors to the tree.
int reconnect_path(struct vfsmount *mnt, struct dentry *target_dir, char *nbuf)
{
    struct dentry *dentry = dget(target_dir);
    while (disconnected(dentry)) {
        BUG_ON(dentry == mnt->mnt_sb->s_root);
        struct dentry *parent = IS_ROOT(dentry) ? reconnect_one(mnt, dentry, nbuf) : dget_parent(dentry);
        if (!parent)
            break;
        dput(dentry);
        if (IS_ERR(parent))
            return static_cast<int>(PTR_ERR(parent));
        dentry = parent;
    }
    dput(dentry);
    clear_disconnected(target_dir);
    return 0;
}

// The directory search for a child's name, for filesystems without
// get_name: the entry whose inode number is the child's.
struct getdents_callback {
    struct dir_context ctx;
    char *name;
    u64 ino;
    int found;
    int sequence; // entries seen in all passes
};

int filldir_one(void *buf, const char *name, int len, loff_t, u64 ino, unsigned)
{
    auto *search = static_cast<struct getdents_callback *>(buf);
    search->sequence++;
    if (search->ino != ino || len > NAME_MAX)
        return 0;
    memcpy(search->name, name, static_cast<size_t>(len));
    search->name[len] = '\0';
    search->found = 1;
    return -1; // stop
}

int get_name(const struct path *path, char *name, struct dentry *child)
{
    struct inode *dir = path->dentry->d_inode;
    if (!dir || !S_ISDIR(dir->i_mode))
        return -ENOTDIR;
    if (!dir->i_fop)
        return -EINVAL;
    struct path child_path = {.mnt = path->mnt, .dentry = child};
    struct kstat stat;
    int error = vfs_getattr_nosec(&child_path, &stat);
    if (error)
        return error;

    struct file *file = dentry_open(path, O_RDONLY, current_cred());
    if (IS_ERR(file))
        return static_cast<int>(PTR_ERR(file));
    error = -EINVAL;
    if (file->f_op->iterate) {
        struct getdents_callback search = {
            .ctx = {.actor = filldir_one, .pos = 0},
            .name = name,
            .ino = stat.ino,
            .found = 0,
            .sequence = 0,
        };
        for (;;) {
            int before = search.sequence;
            error = iterate_dir(file, &search.ctx);
            if (search.found) {
                error = 0;
                break;
            }
            if (error < 0)
                break;
            error = -ENOENT;
            if (before == search.sequence)
                break; // a pass that saw nothing: the end
        }
    }
    fput(file);
    return error;
}

// The generic handle: inode number and generation, and the parent's.
int export_encode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent)
{
    int len = *max_len;
    if (parent && len < 4) {
        *max_len = 4;
        return FILEID_INVALID;
    }
    if (len < 2) {
        *max_len = 2;
        return FILEID_INVALID;
    }
    fid->i32.ino = static_cast<u32>(inode->i_ino);
    fid->i32.gen = inode->i_generation;
    if (!parent) {
        *max_len = 2;
        return FILEID_INO32_GEN;
    }
    fid->i32.parent_ino = static_cast<u32>(parent->i_ino);
    fid->i32.parent_gen = parent->i_generation;
    *max_len = 4;
    return FILEID_INO32_GEN_PARENT;
}

} // namespace

extern "C" {

int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child)
{
    const struct export_operations *nop = dir->d_sb->s_export_op;
    if (nop && nop->get_name)
        return nop->get_name(dir, name, child);
    struct path path = {.mnt = mnt, .dentry = dir};
    return get_name(&path, name, child);
}
EXPORT_SYMBOL_GPL(exportfs_get_name);

int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent)
{
    const struct export_operations *nop = inode->i_sb->s_export_op;
    if (nop && nop->encode_fh)
        return nop->encode_fh(inode, fid->raw, max_len, parent);
    return export_encode_fh(inode, fid, max_len, parent);
}
EXPORT_SYMBOL_GPL(exportfs_encode_inode_fh);

int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable)
{
    struct inode *inode = dentry->d_inode;
    struct dentry *p = nullptr;
    struct inode *parent = nullptr;
    if (connectable && !S_ISDIR(inode->i_mode)) {
        p = dget_parent(dentry);
        // The parent is only read here, under the reference just taken.
        parent = p->d_inode;
    }
    int type = exportfs_encode_inode_fh(inode, fid, max_len, parent);
    dput(p);
    return type;
}
EXPORT_SYMBOL_GPL(exportfs_encode_fh);

struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
                                  int (*acceptable)(void *context, struct dentry *dentry), void *context)
{
    const struct export_operations *nop = mnt->mnt_sb->s_export_op;
    if (!nop || !nop->fh_to_dentry)
        return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
    struct dentry *result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
    if (!result)
        result = static_cast<struct dentry *>(ERR_PTR(-ESTALE));
    if (IS_ERR(result))
        return result;

    char nbuf[EXPORTFS_NAME_MAX];
    int err;
    if (d_is_dir(result)) {
        // A directory has one dentry: it must be joined to the tree, and
        // then it is what the handle names or nothing.
        if (disconnected(result)) {
            err = reconnect_path(mnt, result, nbuf);
            if (err)
                goto err_result;
        }
        if (!acceptable(context, result)) {
            err = -EACCES;
            goto err_result;
        }
        return result;
    }

    {
        // A file may have several names: any acceptable one will do, and
        // failing that the name in the parent the handle recorded.
        if (acceptable(context, result))
            return result;
        struct dentry *alias = find_acceptable_alias(dget(result), acceptable, context);
        if (alias) {
            dput(result);
            return alias;
        }
        struct dentry *target_dir = nullptr;
        if (nop->fh_to_parent)
            target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
        if (!target_dir) {
            err = -ESTALE;
            goto err_result;
        }
        if (IS_ERR(target_dir)) {
            err = static_cast<int>(PTR_ERR(target_dir));
            goto err_result;
        }
        err = reconnect_path(mnt, target_dir, nbuf);
        if (err) {
            dput(target_dir);
            goto err_result;
        }
        err = exportfs_get_name(mnt, target_dir, nbuf, result);
        if (!err) {
            mutex_lock(&target_dir->d_inode->i_mutex);
            struct dentry *nresult = lookup_one_len(nbuf, target_dir, static_cast<int>(strlen(nbuf)));
            mutex_unlock(&target_dir->d_inode->i_mutex);
            if (!IS_ERR(nresult)) {
                if (nresult->d_inode) {
                    dput(result);
                    result = nresult;
                } else {
                    dput(nresult);
                }
            }
        }
        dput(target_dir);
        alias = find_acceptable_alias(result, acceptable, context);
        if (!alias)
            return static_cast<struct dentry *>(ERR_PTR(-EACCES));
        return alias;
    }

err_result:
    dput(result);
    return static_cast<struct dentry *>(ERR_PTR(err));
}
EXPORT_SYMBOL_GPL(exportfs_decode_fh);

} // extern "C"
