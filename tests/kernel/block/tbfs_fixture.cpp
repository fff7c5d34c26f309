// The tbfs fixture of the block suites (see tbfs_fixture.h).
#include "tbfs_fixture.h"
// First: the system's headers define NAME_MAX as a macro.
#include "tbfs/tbfs_format.h"

#include <tovix/aio.h>
#include <tovix/bvec.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/genhd.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/stat.h>

#include "tbd/tbd.h"

namespace {

int next_node;

void put_bytes(struct tbd_device *dev, u64 off, const void *p, size_t n) { tbd_copy_in(dev, off, p, n); }

// An empty tbfs over the whole disk; data blocks below data_start + skip
// are marked used and every data block holds the stale marker.
bool format(struct tbd_device *dev, unsigned int bs, unsigned int skip, unsigned int *data_start)
{
    u64 bytes = (u64)dev->params.size_mb << 20;
    uint32_t blocks = (uint32_t)(bytes / bs);
    tbfs::super sb = tbfs::empty_super(blocks, bs);
    if (sb.data_start + skip + 8 > blocks)
        return false;
    *data_start = sb.data_start;

    auto *blk = (uint8_t *)kzalloc(bs, GFP_KERNEL_CTX);
    if (!blk)
        return false;
    for (uint32_t b = 0; b < sb.data_start; b++)
        put_bytes(dev, (u64)b * bs, blk, bs);
    memset(blk, TBFS_FIX_STALE, bs);
    for (uint32_t b = sb.data_start; b < blocks; b++)
        put_bytes(dev, (u64)b * bs, blk, bs);
    put_bytes(dev, 0, &sb, sizeof(sb));

    uint64_t used = (uint64_t)sb.data_start + skip;
    uint64_t bits = (uint64_t)sb.bitmap_blocks * bs * 8;
    for (uint32_t i = 0; i < sb.bitmap_blocks; i++) {
        memset(blk, 0, bs);
        for (uint64_t bit = 0; bit < (uint64_t)bs * 8; bit++) {
            uint64_t b = (uint64_t)i * bs * 8 + bit;
            if ((b < used || b >= blocks) && b < bits)
                blk[bit / 8] |= (uint8_t)(1u << (bit % 8));
        }
        put_bytes(dev, (u64)(sb.bitmap_start + i) * bs, blk, bs);
    }
    kfree(blk);

    tbfs::inode root = {};
    root.mode = 0040755;
    root.nlink = 2;
    put_bytes(dev, (u64)sb.itable_start * bs + tbfs::ROOT_INO * tbfs::INODE_SIZE, &root, sizeof(root));
    return true;
}

struct dentry *root_dentry() { return current->fs->root.dentry; }

int mount_it(ktest *t, struct tbfs_fix *f)
{
    struct file_system_type *type = get_fs_type("tbfs");
    if (!type) {
        ktest_fail(t, __FILE__, __LINE__, "no tbfs");
        return -ENODEV;
    }
    struct vfsmount *mnt = vfs_kern_mount(type, 0, f->node, nullptr);
    put_filesystem(type);
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mounting %s: %ld", f->node, PTR_ERR(mnt));
        return (int)PTR_ERR(mnt);
    }
    f->fs.mnt = mnt;
    f->fs.root = mnt->mnt_root;
    f->fs.sb = mnt->mnt_sb;
    return 0;
}

// The disk of f is made; node and mount follow.
int node_and_mount(ktest *t, struct tbfs_fix *f)
{
    snprintf(f->node + 1, sizeof(f->node) - 1, "tbfsfix%d", next_node++);
    f->node[0] = '/';
    struct dentry *d = fsfix_mknod(root_dentry(), f->node + 1, S_IFBLK | 0600, disk_devt(f->dev->disk));
    if (IS_ERR(d)) {
        ktest_fail(t, __FILE__, __LINE__, "mknod %s: %ld", f->node, PTR_ERR(d));
        tbd_destroy(f->dev);
        f->dev = nullptr;
        return (int)PTR_ERR(d);
    }
    dput(d);
    int err = mount_it(t, f);
    if (err)
        tbfs_fix_unmount(f);
    return err;
}

struct tbd_device *new_disk(ktest *t, unsigned int lbs, unsigned int size_mb)
{
    struct tbd_params p = tbd_default_params();
    p.size_mb = size_mb;
    p.lbs = lbs;
    p.pbs = lbs;
    struct tbd_device *dev = tbd_create(&p);
    if (!dev)
        ktest_fail(t, __FILE__, __LINE__, "tbd_create");
    return dev;
}

} // namespace

int tbfs_fix_mount(ktest *t, struct tbfs_fix *f, unsigned int bs, unsigned int lbs, unsigned int size_mb,
                   unsigned int skip)
{
    *f = {};
    f->bs = bs;
    f->dev = new_disk(t, lbs, size_mb);
    if (!f->dev)
        return -ENOMEM;
    if (!format(f->dev, bs, skip, &f->data_start)) {
        ktest_fail(t, __FILE__, __LINE__, "format");
        tbd_destroy(f->dev);
        f->dev = nullptr;
        return -EINVAL;
    }
    return node_and_mount(t, f);
}

int tbfs_fix_mount_copy(ktest *t, struct tbfs_fix *copy, struct tbfs_fix *f)
{
    *copy = {};
    copy->bs = f->bs;
    copy->data_start = f->data_start;
    copy->dev = new_disk(t, f->dev->params.lbs, (unsigned int)f->dev->params.size_mb);
    if (!copy->dev)
        return -ENOMEM;
    char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    u64 bytes = (u64)f->dev->params.size_mb << 20;
    for (u64 off = 0; buf && off < bytes; off += PAGE_SIZE) {
        tbd_copy_out(f->dev, off, buf, PAGE_SIZE);
        tbd_copy_in(copy->dev, off, buf, PAGE_SIZE);
    }
    kfree(buf);
    return node_and_mount(t, copy);
}

void tbfs_fix_unmount(struct tbfs_fix *f)
{
    fsfix_unmount(&f->fs);
    if (f->node[0]) {
        struct dentry *d = fsfix_lookup(root_dentry(), f->node + 1);
        if (!IS_ERR(d)) {
            if (d->d_inode)
                fsfix_unlink(root_dentry(), d);
            dput(d);
        }
        f->node[0] = 0;
    }
    if (f->dev)
        tbd_destroy(f->dev);
    f->dev = nullptr;
}

int tbfs_fix_remount(ktest *t, struct tbfs_fix *f)
{
    fsfix_unmount(&f->fs);
    return mount_it(t, f);
}

struct file *tbfs_fix_create(struct tbfs_fix *f, const char *name, int flags)
{
    struct dentry *d = fsfix_create(f->fs.root, name, 0644);
    if (IS_ERR(d))
        return (struct file *)d;
    struct file *file = fsfix_open(&f->fs, d, flags);
    dput(d);
    return file;
}

struct file *tbfs_fix_open(struct tbfs_fix *f, const char *name, int flags)
{
    struct dentry *d = fsfix_lookup(f->fs.root, name);
    if (IS_ERR(d))
        return (struct file *)d;
    struct file *file = d->d_inode ? fsfix_open(&f->fs, d, flags) : (struct file *)ERR_PTR(-ENOENT);
    dput(d);
    return file;
}

ssize_t tbfs_fix_rw(struct file *file, int rw, loff_t pos, void *buf, size_t len)
{
    unsigned long addr = (unsigned long)buf;
    unsigned long first = addr >> PAGE_SHIFT, last = (addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned int n = len ? (unsigned int)(last - first) : 0;
    auto *vec = (struct bio_vec *)kzalloc((n ? n : 1) * sizeof(struct bio_vec), GFP_KERNEL_CTX);
    if (!vec)
        return -ENOMEM;
    size_t left = len;
    for (unsigned int i = 0; i < n; i++) {
        unsigned int off = (unsigned int)(addr & (PAGE_SIZE - 1));
        unsigned int chunk = (unsigned int)(left < PAGE_SIZE - off ? left : PAGE_SIZE - off);
        vec[i].bv_page = is_vmalloc_addr((void *)addr) ? vmalloc_to_page((void *)addr) : virt_to_page((void *)addr);
        vec[i].bv_offset = off;
        vec[i].bv_len = chunk;
        addr += chunk;
        left -= chunk;
    }
    ssize_t r = tbfs_fix_rw_vec(file, rw, pos, vec, n, len);
    kfree(vec);
    return r;
}

ssize_t tbfs_fix_rw_vec(struct file *file, int rw, loff_t pos, const struct bio_vec *vec, unsigned int n, size_t len)
{
    struct iov_iter it;
    it.type = rw | ITER_BVEC;
    it.iov_offset = 0;
    it.count = len;
    it.bvec = vec;
    it.nr_segs = n;
    struct kiocb kio;
    init_sync_kiocb(&kio, file, current);
    kio.ki_pos = pos;
    kio.ki_nbytes = len;
    ssize_t r;
    if (rw == WRITE) {
        file_start_write(file);
        r = file->f_op->write_iter(&kio, &it);
        file_end_write(file);
    } else {
        r = file->f_op->read_iter(&kio, &it);
    }
    if (r == -EIOCBQUEUED)
        r = wait_on_sync_kiocb(&kio);
    return r;
}

int tbfs_fix_truncate(struct file *file, loff_t size)
{
    return do_truncate(file->f_path.dentry, size, 0, file);
}

void tbfs_fix_disk(struct tbfs_fix *f, u64 block, unsigned int off, void *buf, size_t len)
{
    tbd_copy_out(f->dev, block * f->bs + off, buf, len);
}
