// The rootfs suites' view of a path: what a program learns through the
// stat, read, readlink and directory-reading calls.
#pragma once

#include <tovix/types.h>

struct rootfs_node {
    unsigned int mode;
    unsigned int uid, gid;
    unsigned long long ino;
    unsigned int nlink;
    unsigned int rdev_major, rdev_minor;
    long long size;
    long mtime;
};

struct rootfs_dirent {
    char name[32];
    unsigned char type;
};

// The object at path itself (a final symbolic link not followed): 0 or the error.
int rootfs_lstat(const char *path, struct rootfs_node *n);
// Up to size bytes of the file at path, following links: the count or the error.
long rootfs_read(const char *path, char *buf, unsigned long size);
// The link's target, NUL-terminated in buf: its length or the error.
long rootfs_readlink(const char *path, char *buf, unsigned long size);
// The filesystem type (statfs's magic number) of the one at path, or the error.
long rootfs_statfs_type(const char *path);
// The directory's entries, at most max of them: their number or the error.
int rootfs_list(const char *path, struct rootfs_dirent *out, int max);
