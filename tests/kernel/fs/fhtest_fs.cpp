// The file-handle suite's filesystem (see fhtest_fs.h).
#include "fhtest_fs.h"

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/exportfs.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/slab.h>
#include <tovix/string.h>

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long FHT_MAGIC = 0x46485446; // "FHTF"
constexpr u32 FHT_ROOT_INO = 1;
constexpr int FHT_NODES = 32;
constexpr int FHT_NAME = 32;

struct fht_node {
    bool used;
    u32 ino; // slot + 1
    u32 gen;
    u32 parent;
    umode_t mode;
    char name[FHT_NAME];
};

struct fht_info {
    struct mutex lock;
    struct fht_node nodes[FHT_NODES];
    u32 next_gen;
    struct fht_counts counts;
    fht_name_hook name_hook;
    void *hook_data;
};

fht_info *info_of(struct super_block *sb) { return static_cast<fht_info *>(sb->s_fs_info); }

// The node numbered ino, or null (lock held).
fht_node *node_of(fht_info *fi, u32 ino)
{
    if (ino < 1 || ino > FHT_NODES || !fi->nodes[ino - 1].used)
        return nullptr;
    return &fi->nodes[ino - 1];
}

fht_node *child_named(fht_info *fi, u32 parent, const struct qstr *name)
{
    for (fht_node &n : fi->nodes)
        if (n.used && n.ino != FHT_ROOT_INO && n.parent == parent && strlen(n.name) == name->len &&
            !memcmp(n.name, name->name, name->len))
            return &n;
    return nullptr;
}

extern const struct inode_operations fht_dir_iops;
extern const struct file_operations fht_dir_fops;
const struct inode_operations fht_file_iops = {};
const struct file_operations fht_file_fops = {};

// The inode of node ino (cached or made from the table), or null when the
// table has no such node.
struct inode *fht_iget(struct super_block *sb, u32 ino)
{
    fht_info *fi = info_of(sb);
    mutex_lock(&fi->lock);
    fht_node *n = node_of(fi, ino);
    fht_node copy = n ? *n : fht_node{};
    mutex_unlock(&fi->lock);
    if (!n)
        return nullptr;
    struct inode *inode = iget_locked(sb, ino);
    if (!inode || !(inode->i_state & IST_NEW))
        return inode;
    inode->i_mode = copy.mode;
    inode->i_generation = copy.gen;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
    if (S_ISDIR(copy.mode)) {
        inode->i_op = &fht_dir_iops;
        inode->i_fop = &fht_dir_fops;
        set_nlink(inode, 2);
    } else {
        inode->i_op = &fht_file_iops;
        inode->i_fop = &fht_file_fops;
    }
    unlock_new_inode(inode);
    return inode;
}

struct dentry *fht_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    fht_info *fi = info_of(dir->i_sb);
    mutex_lock(&fi->lock);
    fht_node *n = child_named(fi, static_cast<u32>(dir->i_ino), &dentry->d_name);
    u32 ino = n ? n->ino : 0;
    mutex_unlock(&fi->lock);
    struct inode *inode = ino ? fht_iget(dir->i_sb, ino) : nullptr;
    return d_splice_alias(inode, dentry);
}

int fht_make(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    fht_info *fi = info_of(dir->i_sb);
    if (dentry->d_name.len >= FHT_NAME)
        return -ENAMETOOLONG;
    mutex_lock(&fi->lock);
    fht_node *slot = nullptr;
    for (fht_node &n : fi->nodes)
        if (!n.used) {
            slot = &n;
            break;
        }
    if (!slot) {
        mutex_unlock(&fi->lock);
        return -ENOSPC;
    }
    slot->used = true;
    slot->gen = fi->next_gen++;
    slot->parent = static_cast<u32>(dir->i_ino);
    slot->mode = mode;
    memcpy(slot->name, dentry->d_name.name, dentry->d_name.len);
    slot->name[dentry->d_name.len] = '\0';
    u32 ino = slot->ino;
    mutex_unlock(&fi->lock);
    struct inode *inode = fht_iget(dir->i_sb, ino);
    if (!inode)
        return -ENOMEM;
    d_instantiate(dentry, inode);
    return 0;
}

int fht_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int err = fht_make(dir, dentry, static_cast<umode_t>(S_IFDIR | (mode & 07777)));
    if (!err)
        inc_nlink(dir);
    return err;
}

int fht_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
    return fht_make(dir, dentry, static_cast<umode_t>(S_IFREG | (mode & 07777)));
}

int fht_forget(struct inode *dir, struct dentry *dentry)
{
    fht_info *fi = info_of(dir->i_sb);
    mutex_lock(&fi->lock);
    u32 ino = static_cast<u32>(dentry->d_inode->i_ino);
    for (fht_node &n : fi->nodes)
        if (n.used && n.parent == ino && n.ino != FHT_ROOT_INO) {
            mutex_unlock(&fi->lock);
            return -ENOTEMPTY;
        }
    fht_node *n = node_of(fi, ino);
    if (n)
        n->used = false;
    mutex_unlock(&fi->lock);
    clear_nlink(dentry->d_inode);
    return 0;
}

int fht_unlink(struct inode *dir, struct dentry *dentry) { return fht_forget(dir, dentry); }

int fht_rmdir(struct inode *dir, struct dentry *dentry)
{
    int err = fht_forget(dir, dentry);
    if (!err)
        drop_nlink(dir);
    return err;
}

int fht_rename(struct inode *, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
    if (new_dentry->d_inode)
        return -EEXIST; // the suite never replaces
    if (new_dentry->d_name.len >= FHT_NAME)
        return -ENAMETOOLONG;
    fht_info *fi = info_of(new_dir->i_sb);
    mutex_lock(&fi->lock);
    fht_node *n = node_of(fi, static_cast<u32>(old_dentry->d_inode->i_ino));
    if (n) {
        n->parent = static_cast<u32>(new_dir->i_ino);
        memcpy(n->name, new_dentry->d_name.name, new_dentry->d_name.len);
        n->name[new_dentry->d_name.len] = '\0';
    }
    mutex_unlock(&fi->lock);
    return n ? 0 : -ENOENT;
}

const struct inode_operations fht_dir_iops = {
    .lookup = fht_lookup,
    .create = fht_create,
    .unlink = fht_unlink,
    .mkdir = fht_mkdir,
    .rmdir = fht_rmdir,
    .rename = fht_rename,
};

// Directories are not listed: names come from get_name and lookups only.
const struct file_operations fht_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
};

// ---- Export operations: the generic handle (number, generation, and the
// parent's when asked for).

struct dentry *fht_find(struct super_block *sb, u32 ino, u32 gen)
{
    fht_info *fi = info_of(sb);
    mutex_lock(&fi->lock);
    fht_node *n = node_of(fi, ino);
    bool live = n && n->gen == gen;
    mutex_unlock(&fi->lock);
    if (!live)
        return nullptr; // removed, or the number reused by a later file
    struct inode *inode = fht_iget(sb, ino);
    if (inode && inode->i_generation != gen) {
        iput(inode);
        return nullptr;
    }
    return d_obtain_alias(inode);
}

struct dentry *fht_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
    __atomic_add_fetch(&info_of(sb)->counts.fh_to_dentry, 1, __ATOMIC_RELAXED);
    if ((fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT) || fh_len < 2)
        return nullptr;
    return fht_find(sb, fid->i32.ino, fid->i32.gen);
}

struct dentry *fht_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
    __atomic_add_fetch(&info_of(sb)->counts.fh_to_parent, 1, __ATOMIC_RELAXED);
    if (fh_type != FILEID_INO32_GEN_PARENT || fh_len < 4)
        return nullptr;
    return fht_find(sb, fid->i32.parent_ino, fid->i32.parent_gen);
}

struct dentry *fht_get_parent(struct dentry *child)
{
    struct super_block *sb = child->d_sb;
    fht_info *fi = info_of(sb);
    __atomic_add_fetch(&fi->counts.get_parent, 1, __ATOMIC_RELAXED);
    mutex_lock(&fi->lock);
    fht_node *n = node_of(fi, static_cast<u32>(child->d_inode->i_ino));
    u32 parent = n ? n->parent : 0;
    mutex_unlock(&fi->lock);
    if (!parent)
        return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
    struct inode *inode = fht_iget(sb, parent);
    return inode ? d_obtain_alias(inode) : static_cast<struct dentry *>(ERR_PTR(-ESTALE));
}

int fht_get_name(struct dentry *parent, char *name, struct dentry *child)
{
    fht_info *fi = info_of(parent->d_sb);
    __atomic_add_fetch(&fi->counts.get_name, 1, __ATOMIC_RELAXED);
    mutex_lock(&fi->lock);
    fht_name_hook hook = fi->name_hook;
    void *data = fi->hook_data;
    fi->name_hook = nullptr;
    mutex_unlock(&fi->lock);
    const char *told = hook ? hook(data, parent, child) : nullptr;
    if (told) {
        strlcpy(name, told, EXPORTFS_NAME_MAX);
        return 0;
    }
    mutex_lock(&fi->lock);
    fht_node *n = node_of(fi, static_cast<u32>(child->d_inode->i_ino));
    int err = -ENOENT;
    if (n && n->parent == parent->d_inode->i_ino) {
        strlcpy(name, n->name, EXPORTFS_NAME_MAX);
        err = 0;
    }
    mutex_unlock(&fi->lock);
    return err;
}

const struct export_operations fht_export_ops = {
    .fh_to_dentry = fht_fh_to_dentry,
    .fh_to_parent = fht_fh_to_parent,
    .get_name = fht_get_name,
    .get_parent = fht_get_parent,
};

void fht_put_super(struct super_block *sb)
{
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

const struct super_operations fht_sops = {
    .drop_inode = generic_delete_inode, // the table is the record: nothing stays cached
    .put_super = fht_put_super,
    .statfs = simple_statfs,
};

int fht_fill_super(struct super_block *sb, void *, int)
{
    auto *fi = static_cast<fht_info *>(kzalloc(sizeof(fht_info), GFP_KERNEL_CTX));
    if (!fi)
        return -ENOMEM;
    mutex_init(&fi->lock);
    for (int i = 0; i < FHT_NODES; i++)
        fi->nodes[i].ino = static_cast<u32>(i + 1);
    fi->nodes[0].used = true;
    fi->nodes[0].gen = 1;
    fi->nodes[0].parent = FHT_ROOT_INO;
    fi->nodes[0].mode = S_IFDIR | 0755;
    fi->next_gen = 100;
    sb->s_fs_info = fi;
    sb->s_magic = FHT_MAGIC;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_op = &fht_sops;
    sb->s_export_op = &fht_export_ops;
    sb->s_time_gran = 1;
    sb->s_root = d_make_root(fht_iget(sb, FHT_ROOT_INO));
    return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *fht_mount_fs(struct file_system_type *type, int flags, const char *, void *data)
{
    return mount_nodev(type, flags, data, fht_fill_super);
}

struct file_system_type fht_type = {
    .name = "fhtestfs",
    .mount = fht_mount_fs,
    .kill_sb = kill_anon_super,
};

bool fht_registered;

} // namespace

int fht_mount(ktest *t, struct fs_fixture *f)
{
    if (!fht_registered) {
        int err = register_filesystem(&fht_type);
        if (err) {
            ktest_fail(t, __FILE__, __LINE__, "registering fhtestfs: %d", err);
            *f = {};
            return err;
        }
        fht_registered = true;
    }
    struct vfsmount *mnt = vfs_kern_mount(&fht_type, MOUNT_KERNMOUNT, "fhtestfs", nullptr);
    if (IS_ERR_OR_NULL(mnt)) {
        int err = mnt ? static_cast<int>(PTR_ERR(mnt)) : -ENOMEM;
        ktest_fail(t, __FILE__, __LINE__, "mounting fhtestfs: %d", err);
        *f = {};
        return err;
    }
    f->mnt = mnt;
    f->root = mnt->mnt_root;
    f->sb = mnt->mnt_sb;
    return 0;
}

struct fht_counts fht_counts(struct super_block *sb)
{
    fht_info *fi = info_of(sb);
    mutex_lock(&fi->lock);
    struct fht_counts c = fi->counts;
    mutex_unlock(&fi->lock);
    return c;
}

void fht_set_name_hook(struct super_block *sb, fht_name_hook hook, void *data)
{
    fht_info *fi = info_of(sb);
    mutex_lock(&fi->lock);
    fi->name_hook = hook;
    fi->hook_data = data;
    mutex_unlock(&fi->lock);
}

bool fht_drop_caches(struct super_block *sb)
{
    shrink_dcache_sb(sb);
    // Nothing but the root may stay: every other inode went with its
    // last dentry (drop_inode deletes).
    bool only_root = true;
    spin_lock(&inode_sb_list_lock);
    struct inode *inode;
    list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
        if (inode->i_ino != FHT_ROOT_INO)
            only_root = false;
    }
    spin_unlock(&inode_sb_list_lock);
    return only_root;
}
