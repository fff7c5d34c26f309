// The rootfs suites' view of a path, through the kernel's own calls (PID 1
// may hand them kernel buffers).
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/string.h>
#include <uapi/tovix/fcntl.h>

#include "initramfs_view.h"

int rootfs_lstat(const char *path, struct rootfs_node *n)
{
    struct path p;
    const int err = kern_path(path, 0, &p);
    if (err)
        return err;
    const struct inode *inode = p.dentry->d_inode;
    n->mode = inode->i_mode;
    n->uid = __kuid_val(inode->i_uid);
    n->gid = __kgid_val(inode->i_gid);
    n->ino = inode->i_ino;
    n->nlink = inode->i_nlink;
    n->rdev_major = inode->i_rdev >> 20;
    n->rdev_minor = inode->i_rdev & 0xfffff;
    n->size = inode->i_size;
    n->mtime = inode->i_mtime.tv_sec;
    path_put(&p);
    return 0;
}

long rootfs_read(const char *path, char *buf, unsigned long size)
{
    const long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long total = 0;
    while ((unsigned long)total < size) {
        const long n = sys_read((unsigned int)fd, buf + total, size - (unsigned long)total);
        if (n <= 0) {
            if (n < 0)
                total = n;
            break;
        }
        total += n;
    }
    sys_close((unsigned int)fd);
    return total;
}

long rootfs_readlink(const char *path, char *buf, unsigned long size)
{
    struct path p;
    const int err = kern_path(path, 0, &p);
    if (err)
        return err;
    const struct inode *inode = p.dentry->d_inode;
    long n = -EINVAL;
    if (inode->i_op->readlink)
        n = inode->i_op->readlink(p.dentry, buf, (int)size - 1);
    path_put(&p);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

namespace {

struct list_ctx {
    struct dir_context ctx;
    struct rootfs_dirent *out;
    int max, n;
};

int list_one(void *c, const char *name, int len, loff_t, u64, unsigned type)
{
    auto *l = static_cast<list_ctx *>(c);
    if (l->n == l->max)
        return -EOVERFLOW;
    struct rootfs_dirent *d = &l->out[l->n++];
    const int keep = len < (int)sizeof(d->name) - 1 ? len : (int)sizeof(d->name) - 1;
    memcpy(d->name, name, keep);
    d->name[keep] = '\0';
    d->type = (unsigned char)type;
    return 0;
}

} // namespace

int rootfs_list(const char *path, struct rootfs_dirent *out, int max)
{
    struct file *f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    list_ctx l = {{list_one, 0}, out, max, 0};
    int err = 0;
    int before;
    do {
        before = l.n;
        mutex_lock(&file_inode(f)->i_mutex);
        err = f->f_op->iterate(f, &l.ctx);
        mutex_unlock(&file_inode(f)->i_mutex);
        f->f_pos = l.ctx.pos;
    } while (!err && l.n != before && l.n < max);
    fput(f);
    return err ? err : l.n;
}
