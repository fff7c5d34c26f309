// The internal "anon_inodefs": one shared inode under a dentry per file,
// so that descriptor-only objects get a file without a filesystem of
// their own.
#include <tovix/anon_inodes.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/panic.h>
#include <tovix/string.h>
#include <uapi/tovix/fcntl.h>

extern "C" {
struct vfsmount *anon_inode_mnt;
struct inode *anon_inode_inode;
}

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(dentry, buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

constinit const struct dentry_operations anon_inodefs_dentry_operations = {
    .d_dname = anon_inodefs_dname,
};

struct dentry *anon_inodefs_mount(struct file_system_type *fs_type, int, const char *, void *)
{
    return mount_pseudo(fs_type, "anon_inode:", nullptr, &anon_inodefs_dentry_operations, ANON_INODE_FS_MAGIC);
}

struct file_system_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .mount = anon_inodefs_mount,
    .kill_sb = kill_anon_super,
};

int anon_inode_init(void)
{
    anon_inode_mnt = kern_mount(&anon_inode_fs_type);
    if (IS_ERR(anon_inode_mnt))
        panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
    anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
    if (IS_ERR(anon_inode_inode))
        panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
    return 0;
}

} // namespace

fs_initcall(anon_inode_init);

extern "C" {

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags)
{
    if (!anon_inode_inode || IS_ERR(anon_inode_inode))
        return static_cast<struct file *>(ERR_PTR(-ENODEV));
    if (!try_module_get(fops->owner))
        return static_cast<struct file *>(ERR_PTR(-ENOENT));

    struct qstr this_name = QSTR_INIT(name, (unsigned int)strlen(name));
    struct path path;
    path.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
    if (!path.dentry) {
        module_put(fops->owner);
        return static_cast<struct file *>(ERR_PTR(-ENOMEM));
    }
    path.mnt = mntget(anon_inode_mnt);
    // Every file of this kind holds the shared inode once more.
    ihold(anon_inode_inode);
    d_instantiate(path.dentry, anon_inode_inode);

    struct file *file =
        alloc_file(&path, (fmode_t)(((unsigned)flags + 1) & O_ACCMODE) | ((fmode_t)flags & FM_NONOTIFY), fops);
    if (IS_ERR(file)) {
        path_put(&path);
        module_put(fops->owner);
        return file;
    }
    file->f_mapping = anon_inode_inode->i_mapping;
    file->f_flags = (unsigned int)flags & (O_ACCMODE | O_NONBLOCK);
    file->private_data = priv;
    return file;
}

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
    int fd = get_unused_fd_flags((unsigned int)flags);
    if (fd < 0)
        return fd;
    struct file *file = anon_inode_getfile(name, fops, priv, flags);
    if (IS_ERR(file)) {
        put_unused_fd((unsigned int)fd);
        return (int)PTR_ERR(file);
    }
    fd_install((unsigned int)fd, file);
    return fd;
}

} // extern "C"
