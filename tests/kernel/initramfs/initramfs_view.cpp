// The rootfs suites' view of a path, through the system calls a program
// would make (PID 1 may hand them kernel buffers).
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/namei.h>
#include <tovix/string.h>
#include <uapi/tovix/dirent.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/statfs.h>

#include "initramfs_view.h"

int rootfs_lstat(const char *path, struct rootfs_node *n)
{
    struct stat64 st;
    const long err = sys_lstat64(path, &st);
    if (err)
        return (int)err;
    const dev_t rdev = new_decode_dev((u32)st.st_rdev);
    n->mode = st.st_mode;
    n->uid = st.st_uid;
    n->gid = st.st_gid;
    n->ino = st.st_ino;
    n->nlink = st.st_nlink;
    n->rdev_major = MAJOR(rdev);
    n->rdev_minor = MINOR(rdev);
    n->size = st.st_size;
    n->mtime = st.st_mtime;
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
    const long n = sys_readlink(path, buf, (int)size - 1);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

int rootfs_list(const char *path, struct rootfs_dirent *out, int max)
{
    const long fd = sys_open(path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0)
        return (int)fd;
    // Small on purpose: the listing takes several calls.
    alignas(8) char buf[96];
    int n = 0;
    long got;
    while ((got = sys_getdents64((unsigned int)fd, reinterpret_cast<struct tovix_dirent64 *>(buf), sizeof(buf))) > 0) {
        for (long off = 0; off < got;) {
            const auto *d = reinterpret_cast<const struct tovix_dirent64 *>(buf + off);
            if (n == max) {
                sys_close((unsigned int)fd);
                return -EOVERFLOW;
            }
            strlcpy(out[n].name, d->d_name, sizeof(out[n].name));
            out[n].type = d->d_type;
            n++;
            off += d->d_reclen;
        }
    }
    sys_close((unsigned int)fd);
    return got < 0 ? (int)got : n;
}

long rootfs_statfs_type(const char *path)
{
    struct statfs st;
    const long err = sys_statfs(path, &st);
    return err ? err : (long)st.f_type;
}
