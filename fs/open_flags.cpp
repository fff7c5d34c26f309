// Translating the flags and mode of an open into the lookup request that
// opening by path carries out: the flags kept for the open itself, the
// permission mask, the lookup's intent and its flags.  Shared by the open
// system calls and the kernel-internal opens; portable (host-tested).
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/namei.h>

extern "C" {

int build_open_flags(int flags, umode_t mode, struct open_flags *op)
{
    static constexpr int acc_by_mode[4] = {PERM_READ, PERM_WRITE, PERM_READ | PERM_WRITE, PERM_READ | PERM_WRITE};
    int acc_mode;

    if (flags & (O_CREAT | __O_TMPFILE))
        op->mode = (umode_t)((mode & S_IALLUGO) | S_IFREG);
    else
        op->mode = 0;

    // Never stored: the descriptor carries close-on-exec, and only the
    // kernel's own opens may ask for no notification.
    flags &= ~((int)FM_NONOTIFY | O_CLOEXEC);
    // O_SYNC given as its own bit still means data-synchronous.
    if (flags & __O_SYNC)
        flags |= O_DSYNC;

    if (flags & __O_TMPFILE) {
        if ((flags & (__O_TMPFILE | O_DIRECTORY | O_CREAT)) != O_TMPFILE)
            return -EINVAL;
        acc_mode = PERM_OPEN | acc_by_mode[flags & O_ACCMODE];
        // An unnamed file no one can write would stay empty.
        if (!(acc_mode & PERM_WRITE))
            return -EINVAL;
    } else if (flags & O_PATH) {
        flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
        acc_mode = 0;
    } else {
        acc_mode = PERM_OPEN | acc_by_mode[flags & O_ACCMODE];
    }

    op->open_flag = flags;
    if (flags & O_TRUNC)
        acc_mode |= PERM_WRITE;
    if (flags & O_APPEND)
        acc_mode |= PERM_APPEND;
    op->acc_mode = acc_mode;

    op->intent = (flags & O_PATH) ? 0 : (int)LK_OPEN;
    if (flags & O_CREAT) {
        op->intent |= LK_CREATE;
        if (flags & O_EXCL)
            op->intent |= LK_EXCL;
    }

    int lookup_flags = 0;
    if (flags & O_DIRECTORY)
        lookup_flags |= LK_DIRECTORY;
    if (!(flags & O_NOFOLLOW))
        lookup_flags |= LK_FOLLOW;
    op->lookup_flags = lookup_flags;
    return 0;
}

} // extern "C"
