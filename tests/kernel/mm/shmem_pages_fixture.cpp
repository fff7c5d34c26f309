// The tmpfs data-path suites' fixture (see shmem_pages_fixture.h).  The
// instance is a real tmpfs one, mounted with the block limit as its
// option, so the cases run tmpfs's own instance, inode and file code.
#include "shmem_pages_fixture.h"

#include "../fs/fs_fixture.h"

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/highmem.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/pagemap.h>
#include <tovix/percpu_counter.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include "../../../mm/shmem_internal.h"

namespace {

ssize_t do_read(struct file *file, void *buf, size_t len, loff_t pos, mm_segment_t seg)
{
    mm_segment_t old = get_fs();
    set_fs(seg);
    ssize_t ret = file->f_op->read(file, static_cast<char *>(buf), len, &pos);
    set_fs(old);
    return ret;
}

} // namespace

struct vfsmount *tmpfs_mount(const char *opts, int flags)
{
    static char text[128]; // the parser writes into its text
    struct file_system_type *type = get_fs_type("tmpfs");
    if (!type)
        return static_cast<struct vfsmount *>(ERR_PTR(-ENODEV));
    if (opts)
        strlcpy(text, opts, sizeof(text));
    struct vfsmount *mnt = vfs_kern_mount(type, flags, "tmpfs", opts ? text : nullptr);
    put_filesystem(type);
    return mnt;
}

int spf_mount(ktest *t, struct spf_instance *fs, unsigned long max_blocks)
{
    char opts[32];
    snprintf(opts, sizeof(opts), "nr_blocks=%lu", max_blocks);
    struct vfsmount *mnt = tmpfs_mount(opts);
    if (IS_ERR_OR_NULL(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mounting the test instance: %ld", mnt ? PTR_ERR(mnt) : -ENOMEM);
        *fs = {};
        return mnt ? (int)PTR_ERR(mnt) : -ENOMEM;
    }
    fs->mnt = mnt;
    fs->sb = mnt->mnt_sb;
    fs->sbinfo = SHMEM_SB(fs->sb);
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
    struct file *file = shmem_file_setup_on(fs->mnt, "spf", size, VMA_NO_CHARGE, 0);
    if (IS_ERR(file)) {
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
