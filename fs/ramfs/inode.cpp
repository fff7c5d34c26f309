// ramfs: a filesystem whose files live only in the page cache.  Pages are
// never written anywhere and never reclaimed (the mapping is
// unevictable); every dentry is pinned, so the tree is freed only when
// the superblock is killed.  Everything but inode creation and the one
// mount option comes from the generic in-memory operations.
#include <tovix/backing-dev.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/parser.h>
#include <tovix/ramfs.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/writeback.h>

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr umode_t RAMFS_DEFAULT_MODE = 0755;
constexpr unsigned long RAMFS_MAGIC = 0x858458f6;
// The largest file the page cache can index here: 2^43 - 1 bytes.
constexpr loff_t RAMFS_MAX_FILESIZE = 0x7ffffffffffLL;

struct ramfs_mount_opts {
    umode_t mode;
};

struct ramfs_fs_info {
    struct ramfs_mount_opts mount_opts;
};

const struct super_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = generic_show_options,
};


struct backing_dev_info ramfs_backing_dev_info = {
    .ra_pages = 0, // no read-ahead: there is nothing to read from
    // No dirty accounting, no writeback, none of its accounting; direct
    // and copy mappings, read, write and execute mappings allowed.
    .capabilities = 0xff,
    .name = "ramfs",
};

enum { Opt_mode, Opt_err };

const struct match_token tokens[] = {
    {Opt_mode, "mode=%o"},
    {Opt_err, nullptr},
};

int ramfs_parse_options(char *data, struct ramfs_mount_opts *opts)
{
    substring_t args[MAX_OPT_ARGS];
    int option;
    char *p;

    opts->mode = RAMFS_DEFAULT_MODE;
    while ((p = strsep(&data, ",")) != nullptr) {
        if (!*p)
            continue;
        int token = match_token(p, tokens, args);
        switch (token) {
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->mode = option & S_IALLUGO;
            break;
        // Other options (a size, say) are meant for tmpfs, which may
        // stand in for ramfs: they are accepted and ignored.
        }
    }
    return 0;
}

int ramfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!inode)
        return -ENOSPC;
    d_instantiate(dentry, inode);
    d_pin_name(dentry); // the dentry is the file's only record
    dir->i_mtime = dir->i_ctime = current_kernel_time();
    return 0;
}

int ramfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int retval = ramfs_mknod(dir, dentry, mode | S_IFDIR, 0);
    if (!retval)
        inc_nlink(dir);
    return retval;
}

int ramfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
    return ramfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
    if (!inode)
        return -ENOSPC;
    int l = static_cast<int>(strlen(symname)) + 1;
    int error = page_symlink(inode, symname, l);
    if (!error) {
        d_instantiate(dentry, inode);
        d_pin_name(dentry);
        dir->i_mtime = dir->i_ctime = current_kernel_time();
    } else {
        iput(inode);
    }
    return error;
}

const struct inode_operations ramfs_dir_inode_ops = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

struct file_system_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FST_USERNS_MOUNT,
    .mount = ramfs_mount,
    .kill_sb = ramfs_kill_sb,
};

} // namespace

extern "C" {

const struct address_space_operations ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;

    inode->i_ino = get_next_ino();
    inode_init_owner(inode, dir, mode);
    inode->i_mapping->a_ops = &ramfs_aops;
    inode->i_mapping->backing_dev_info = &ramfs_backing_dev_info;
    mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER_CTX);
    mapping_set_unevictable(inode->i_mapping);
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    switch (mode & S_IFMT) {
    default:
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_op = &ramfs_file_inode_operations;
        inode->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        inode->i_op = &ramfs_dir_inode_ops;
        inode->i_fop = &simple_dir_operations;
        // Its own "." and the parent's entry.
        inc_nlink(inode);
        break;
    case S_IFLNK:
        inode->i_op = &page_symlink_inode_operations;
        break;
    }
    return inode;
}

int ramfs_fill_super(struct super_block *sb, void *data, int)
{
    struct ramfs_fs_info *fsi;
    struct inode *inode;
    int err;

    save_mount_options(sb, static_cast<char *>(data));

    fsi = static_cast<struct ramfs_fs_info *>(kzalloc(sizeof(struct ramfs_fs_info), GFP_KERNEL_CTX));
    sb->s_fs_info = fsi;
    if (!fsi)
        return -ENOMEM;

    err = ramfs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
    if (err)
        return err;

    sb->s_maxbytes = RAMFS_MAX_FILESIZE;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_time_gran = 1;

    inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

struct dentry *ramfs_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    return mount_nodev(fs_type, flags, data, ramfs_fill_super);
}

void ramfs_kill_sb(struct super_block *sb)
{
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

int __init init_ramfs_fs(void)
{
    static bool once;
    int err;

    if (once)
        return 0;
    once = true;

    err = bdi_init(&ramfs_backing_dev_info);
    if (err)
        return err;
    err = register_filesystem(&ramfs_fs_type);
    if (err)
        bdi_destroy(&ramfs_backing_dev_info);
    return err;
}
fs_initcall(init_ramfs_fs);

} // extern "C"
