// File types and permission bits of a mode word.
#pragma once

// A host test may already have the C library's spelling of the same values.
#ifndef S_IFMT
#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000

#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001
#endif

#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)

// utimensat's special nanosecond values: the current time, or leave the
// time as it is.
#ifndef UTIME_NOW
#define UTIME_NOW ((1l << 30) - 1l)
#define UTIME_OMIT ((1l << 30) - 2l)
#endif

#if !defined(TOVIX_HOST)
// The three i386 layouts of a file's attributes.  Device numbers: the old
// layouts carry (major << 8) | minor, stat64 the wide encoding
// (minor & 0xff) | (major << 8) | ((minor & ~0xff) << 12).

struct __old_kernel_stat {
    unsigned short st_dev;
    unsigned short st_ino;
    unsigned short st_mode;
    unsigned short st_nlink;
    unsigned short st_uid;
    unsigned short st_gid;
    unsigned short st_rdev;
    unsigned short __pad;
    unsigned int st_size;
    unsigned int st_atime;
    unsigned int st_mtime;
    unsigned int st_ctime;
};

struct stat {
    unsigned int st_dev;
    unsigned int st_ino;
    unsigned short st_mode;
    unsigned short st_nlink;
    unsigned short st_uid;
    unsigned short st_gid;
    unsigned int st_rdev;
    unsigned int st_size;
    unsigned int st_blksize;
    unsigned int st_blocks;
    unsigned int st_atime;
    unsigned int st_atime_nsec;
    unsigned int st_mtime;
    unsigned int st_mtime_nsec;
    unsigned int st_ctime;
    unsigned int st_ctime_nsec;
    unsigned int __unused4;
    unsigned int __unused5;
};

struct stat64 {
    unsigned long long st_dev;
    unsigned char __pad0[4];
    unsigned int __st_ino; // low 32 bits of st_ino
    unsigned int st_mode;
    unsigned int st_nlink;
    unsigned int st_uid;
    unsigned int st_gid;
    unsigned long long st_rdev;
    unsigned char __pad3[4];
    long long st_size;
    unsigned int st_blksize;
    unsigned long long st_blocks;
    unsigned int st_atime;
    unsigned int st_atime_nsec;
    unsigned int st_mtime;
    unsigned int st_mtime_nsec;
    unsigned int st_ctime;
    unsigned int st_ctime_nsec;
    unsigned long long st_ino;
} __attribute__((packed, aligned(4)));

static_assert(sizeof(struct __old_kernel_stat) == 32);
static_assert(__builtin_offsetof(struct __old_kernel_stat, st_size) == 16);
static_assert(__builtin_offsetof(struct __old_kernel_stat, st_ctime) == 28);
static_assert(sizeof(struct stat) == 64);
static_assert(__builtin_offsetof(struct stat, st_rdev) == 16);
static_assert(__builtin_offsetof(struct stat, st_atime) == 32);
static_assert(__builtin_offsetof(struct stat, st_ctime_nsec) == 52);
static_assert(sizeof(struct stat64) == 96);
static_assert(__builtin_offsetof(struct stat64, __st_ino) == 12);
static_assert(__builtin_offsetof(struct stat64, st_rdev) == 32);
static_assert(__builtin_offsetof(struct stat64, st_size) == 44);
static_assert(__builtin_offsetof(struct stat64, st_blksize) == 52);
static_assert(__builtin_offsetof(struct stat64, st_blocks) == 56);
static_assert(__builtin_offsetof(struct stat64, st_atime) == 64);
static_assert(__builtin_offsetof(struct stat64, st_ino) == 88);
#endif
