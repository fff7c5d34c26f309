// The tmpfs data-path suites' fixture (see shmem_pages_fixture.h).  The
// instance is the least a tmpfs superblock needs for its data path: the
// instance and inode records with their counts, the tmpfs page and area
// operations and the tmpfs file calls; names, attributes and mount
// options are not its business.
#include "shmem_pages_fixture.h"

#include "../fs/fs_fixture.h"

#include <tovix/backing-dev.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/highmem.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/percpu_counter.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/xattr.h>
#include <uapi/tovix/fcntl.h>

#include "../../../mm/shmem_internal.h"

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long SPF_MAGIC = 0x53504658; // "SPFX"

struct inode *spf_alloc_inode(struct super_block *)
{
    auto *info = static_cast<struct shmem_inode_info *>(kzalloc(sizeof(struct shmem_inode_info), GFP_KERNEL_CTX));
    if (!info)
        return nullptr;
    spin_lock_init(&info->lock);
    INIT_LIST_HEAD(&info->swaplist);
    simple_xattrs_init(&info->xattrs);
    inode_init_once(&info->vfs_inode);
    return &info->vfs_inode;
}

void spf_free_inode(struct callback_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kfree(SHMEM_I(inode));
}

void spf_destroy_inode(struct inode *inode) { call_rcu(&inode->i_rcu, spf_free_inode); }

void spf_evict_inode(struct inode *inode)
{
    if (inode->i_mapping->a_ops == &shmem_aops) {
        inode->i_size = 0;
        shmem_truncate_range(inode, 0, (loff_t)-1);
    }
    clear_inode(inode);
}

void spf_put_super(struct super_block *sb)
{
    auto *sbinfo = static_cast<struct shmem_sb_info *>(sb->s_fs_info);
    percpu_counter_destroy(&sbinfo->used_blocks);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
}

const struct super_operations spf_ops = {
    .alloc_inode = spf_alloc_inode,
    .destroy_inode = spf_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = spf_evict_inode,
    .put_super = spf_put_super,
};

const struct file_operations spf_file_ops = {
    .llseek = shmem_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = shmem_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .fallocate = shmem_fallocate,
};

// As tmpfs's own device: no dirty accounting, no writeback.
struct backing_dev_info spf_bdi = {
    .ra_pages = 0,
    .capabilities = BDICAP_NO_ACCT_AND_WRITEBACK | BDICAP_SWAP_BACKED,
    .name = "spf",
};

int spf_fill_super(struct super_block *sb, void *data, int)
{
    auto *sbinfo = static_cast<struct shmem_sb_info *>(kzalloc(sizeof(struct shmem_sb_info), GFP_KERNEL_CTX));
    if (!sbinfo)
        return -ENOMEM;
    sbinfo->max_blocks = *static_cast<unsigned long *>(data);
    spin_lock_init(&sbinfo->stat_lock);
    if (percpu_counter_init(&sbinfo->used_blocks, 0)) {
        kfree(sbinfo);
        return -ENOMEM;
    }
    sb->s_fs_info = sbinfo;
    sb->s_maxbytes = SHMEM_MAX_BYTES;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = SPF_MAGIC;
    sb->s_op = &spf_ops;
    sb->s_time_gran = 1;

    struct inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM; // put_super frees sbinfo
    root->i_ino = get_next_ino();
    root->i_mode = S_IFDIR | 0755;
    root->i_op = &simple_dir_inode_operations;
    root->i_fop = &simple_dir_operations;
    set_nlink(root, 2);
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *spf_mount_cb(struct file_system_type *type, int flags, const char *, void *data)
{
    return mount_nodev(type, flags, data, spf_fill_super);
}

// The limit travels as the mount data: binary, not option text.
struct file_system_type spf_type = {
    .name = "shmem_pages_test",
    .fs_flags = FST_BINARY_MOUNTDATA,
    .mount = spf_mount_cb,
    .kill_sb = kill_anon_super,
};

ssize_t do_read(struct file *file, void *buf, size_t len, loff_t pos, mm_segment_t seg)
{
    mm_segment_t old = get_fs();
    set_fs(seg);
    ssize_t ret = file->f_op->read(file, static_cast<char *>(buf), len, &pos);
    set_fs(old);
    return ret;
}

} // namespace

int spf_mount(ktest *t, struct spf_instance *fs, unsigned long max_blocks)
{
    struct vfsmount *mnt = vfs_kern_mount(&spf_type, MOUNT_KERNMOUNT, "shmem_pages_test", &max_blocks);
    if (IS_ERR_OR_NULL(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mounting the test instance: %ld", mnt ? PTR_ERR(mnt) : -ENOMEM);
        *fs = {};
        return mnt ? (int)PTR_ERR(mnt) : -ENOMEM;
    }
    fs->mnt = mnt;
    fs->sb = mnt->mnt_sb;
    fs->sbinfo = static_cast<struct shmem_sb_info *>(fs->sb->s_fs_info);
    return 0;
}

void spf_unmount(struct spf_instance *fs)
{
    fsfix_settle();
    if (fs->mnt)
        kern_unmount(fs->mnt);
    *fs = {};
}

struct file *spf_file(ktest *t, struct spf_instance *fs, loff_t size)
{
    struct inode *inode = new_inode(fs->sb);
    if (!inode) {
        ktest_fail(t, __FILE__, __LINE__, "no inode");
        return nullptr;
    }
    inode->i_ino = get_next_ino();
    inode->i_mode = S_IFREG | 0600;
    inode->i_mapping->a_ops = &shmem_aops;
    inode->i_mapping->backing_dev_info = &spf_bdi;
    inode->i_fop = &spf_file_ops;
    inode->i_size = size;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(fs->sb);
    struct shmem_inode_info *info = SHMEM_I(inode);
    info->flags = VMA_NO_CHARGE;
    info->seals = 0;

    struct qstr name = {};
    name.name = reinterpret_cast<const unsigned char *>("spf");
    name.len = 3;
    struct dentry *dentry = d_alloc_pseudo(fs->sb, &name);
    if (!dentry) {
        iput(inode);
        ktest_fail(t, __FILE__, __LINE__, "no dentry");
        return nullptr;
    }
    d_instantiate(dentry, inode);
    clear_nlink(inode); // nameless: the last close frees it
    struct path path = {mntget(fs->mnt), dentry};
    struct file *file = alloc_file(&path, FM_READ | FM_WRITE, &spf_file_ops);
    if (IS_ERR(file)) {
        path_put(&path);
        ktest_fail(t, __FILE__, __LINE__, "no file: %ld", PTR_ERR(file));
        return nullptr;
    }
    file->f_flags |= O_RDWR | O_LARGEFILE;
    return file;
}

void spf_close(struct file *file)
{
    if (file)
        fput(file);
}

ssize_t spf_write(struct file *file, const void *buf, size_t len, loff_t pos)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    ssize_t ret = file->f_op->write(file, static_cast<const char *>(buf), len, &pos);
    set_fs(old);
    return ret;
}

ssize_t spf_read(struct file *file, void *buf, size_t len, loff_t pos) { return do_read(file, buf, len, pos, KERNEL_DS); }

ssize_t spf_read_user(struct file *file, unsigned long ubuf, size_t len, loff_t pos)
{
    return do_read(file, reinterpret_cast<void *>(ubuf), len, pos, USER_DS);
}

int spf_truncate(struct file *file, loff_t size)
{
    struct inode *inode = file_inode(file);
    mutex_lock(&inode->i_mutex);
    int err = shmem_setattr_size(inode, size);
    mutex_unlock(&inode->i_mutex);
    return err;
}

long spf_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    return file->f_op->fallocate(file, mode, offset, len);
}

struct spf_counts spf_count(struct file *file)
{
    struct inode *inode = file_inode(file);
    struct shmem_inode_info *info = SHMEM_I(inode);
    struct shmem_sb_info *sbinfo = static_cast<struct shmem_sb_info *>(inode->i_sb->s_fs_info);
    struct spf_counts c;
    spin_lock(&info->lock);
    c.nrpages = inode->i_mapping->nrpages;
    c.alloced = info->alloced;
    c.blocks = inode->i_blocks;
    spin_unlock(&info->lock);
    c.used = percpu_counter_sum(&sbinfo->used_blocks);
    return c;
}

int spf_byte(struct file *file, unsigned long index, unsigned int offset, bool *uptodate)
{
    struct page *page = find_get_page(file->f_mapping, index);
    if (!page)
        return -1;
    if (uptodate)
        *uptodate = PageUptodate(page);
    const unsigned char *kaddr = static_cast<const unsigned char *>(kmap_atomic(page));
    int b = kaddr[offset];
    kunmap_atomic(const_cast<unsigned char *>(kaddr));
    put_page(page);
    return b;
}

bool spf_page_holds(struct file *file, unsigned long index, unsigned int from, unsigned int to, unsigned char b)
{
    struct page *page = find_get_page(file->f_mapping, index);
    if (!page)
        return false;
    const unsigned char *kaddr = static_cast<const unsigned char *>(kmap_atomic(page));
    bool ok = true;
    for (unsigned int i = from; i < to; i++)
        if (kaddr[i] != b) {
            ok = false;
            break;
        }
    kunmap_atomic(const_cast<unsigned char *>(kaddr));
    put_page(page);
    return ok;
}
