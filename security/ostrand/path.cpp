// Ostrand's path names: the text a (mount, dentry) pair is matched as.
//
// A name is built at the end of a buffer owned by the caller; when it does
// not fit, the buffer doubles and the name is built again, up to
// "ostrand.path_max".  Nothing here holds a lock across the build or
// sleeps with one: the VFS builders take their own sequence locks, and
// the task's root is read with a reference under its file-system lock.
#include "include/path.h"

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../../fs/mount.h"
#include "include/params.h"

namespace {

constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;

// Where `name` would start after putting `prefix` in front of it, or NULL
// when the buffer has no room left before it.
char *prepend_prefix(char *buf, char *name, const char *prefix)
{
    const size_t len = strlen(prefix);
    if ((size_t)(name - buf) < len)
        return nullptr;
    name -= len;
    memcpy(name, prefix, len);
    return name;
}

// One attempt in `buflen` bytes.  `*name` is set whenever a name exists,
// also on -ENOENT and -EACCES; it stays NULL on every other failure.
int build_name(const struct path *path, char *buf, int buflen, const char **name, u32 flags)
{
    struct dentry *dentry = path->dentry;
    bool connected = true;
    char *res;

    *name = nullptr;

    // A mount attached nowhere (pipes, sockets, kernel-internal trees):
    // the path inside its file system is all there is.
    if (path->mnt->mnt_flags & MNTF_INTERNAL) {
        res = dentry_path_raw(dentry, buf, buflen);
        if (IS_ERR(res))
            return PTR_ERR(res);
        // Proc's sysctl files reached that way read as they do under /proc.
        if (dentry->d_sb->s_magic == PROC_SUPER_MAGIC && strncmp(res, "/sys/", 5) == 0) {
            res = prepend_prefix(buf, res, "/proc");
            if (!res)
                return -ENAMETOOLONG;
        }
        *name = res;
        return 0;
    }

    if (flags & PATH_CHROOT_REL) {
        struct path root;
        get_fs_root(current->fs, &root);
        res = __d_path(path, &root, buf, buflen);
        path_put(&root);
    } else {
        res = d_absolute_path(path, buf, buflen);
        if (!our_mnt(path->mnt))
            connected = false;
    }

    if (res == ERR_PTR(-ENAMETOOLONG))
        return -ENAMETOOLONG;
    if (IS_ERR_OR_NULL(res)) {
        // Outside the root asked for: named by its dentry chain alone.
        connected = false;
        res = dentry_path_raw(dentry, buf, buflen);
        if (IS_ERR(res))
            return PTR_ERR(res);
    }
    if (!our_mnt(path->mnt))
        connected = false;

    if (d_unlinked(dentry) && dentry->d_inode && !(flags & PATH_MEDIATE_DELETED)) {
        *name = res;
        return -ENOENT;
    }

    if (!connected && !(flags & PATH_CONNECT_PATH) &&
        !((flags & PATH_CHROOT_REL) && (flags & PATH_CHROOT_NSCONNECT) && our_mnt(path->mnt))) {
        // Without its leading slash no rule written for an absolute
        // path can match it.
        if (*res == '/')
            res++;
        *name = res;
        return -EACCES;
    }

    *name = res;
    return 0;
}

const char *info_for(int error)
{
    switch (error) {
    case -ENOENT:
        return "Failed name lookup - deleted entry";
    case -EACCES:
        return "Failed name lookup - disconnected path";
    case -ENAMETOOLONG:
        return "Failed name lookup - name too long";
    default:
        return "Failed name lookup";
    }
}

} // namespace

extern "C" int ozr_path_name(const struct path *path, int flags, char **buffer, const char **name,
                             const char **info)
{
    *buffer = nullptr;
    *name = nullptr;
    if (info)
        *info = nullptr;

    const u32 pflags = (u32)flags;
    unsigned int size = OZR_PATH_BUFFER_MIN;
    for (;;) {
        char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL_CTX));
        if (!buf)
            return -ENOMEM;
        // A directory's slash goes into the byte kept back here.
        const int room = (pflags & PATH_IS_DIR) ? (int)size - 1 : (int)size;
        const char *str;
        int error = build_name(path, buf, room, &str, pflags);
        if (error == -ENAMETOOLONG) {
            kfree(buf);
            size *= 2;
            if (size > ostrand_path_max) {
                if (info)
                    *info = info_for(-ENAMETOOLONG);
                return -ENAMETOOLONG;
            }
            continue;
        }
        if (!str) {
            kfree(buf);
            if (info)
                *info = info_for(error);
            return error;
        }
        if (!error && (pflags & PATH_IS_DIR) && strcmp(str, "/") != 0) {
            // The name ends at buf[size - 2]: its terminator turns into
            // the slash and the kept-back byte ends the name.
            buf[size - 2] = '/';
            buf[size - 1] = '\0';
        }
        if (error && info)
            *info = info_for(error);
        *buffer = buf;
        *name = str;
        return error;
    }
}
