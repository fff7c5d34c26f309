// File-system statistics as the i386 statfs, statfs64 and ustat calls
// return them.
#pragma once

#if !defined(TOVIX_HOST)
struct statfs {
    unsigned int f_type;
    unsigned int f_bsize;
    unsigned int f_blocks;
    unsigned int f_bfree;
    unsigned int f_bavail;
    unsigned int f_files;
    unsigned int f_ffree;
    int f_fsid[2];
    unsigned int f_namelen;
    unsigned int f_frsize;
    unsigned int f_flags;
    unsigned int f_spare[4];
};

struct statfs64 {
    unsigned int f_type;
    unsigned int f_bsize;
    unsigned long long f_blocks;
    unsigned long long f_bfree;
    unsigned long long f_bavail;
    unsigned long long f_files;
    unsigned long long f_ffree;
    int f_fsid[2];
    unsigned int f_namelen;
    unsigned int f_frsize;
    unsigned int f_flags;
    unsigned int f_spare[4];
} __attribute__((packed, aligned(4)));

struct ustat {
    int f_tfree;          // free blocks, truncated
    unsigned int f_tinode; // free inodes, truncated
    char f_fname[6];
    char f_fpack[6];
};

static_assert(sizeof(struct statfs) == 64);
static_assert(__builtin_offsetof(struct statfs, f_fsid) == 28);
static_assert(__builtin_offsetof(struct statfs, f_spare) == 48);
static_assert(sizeof(struct statfs64) == 84);
static_assert(__builtin_offsetof(struct statfs64, f_blocks) == 8);
static_assert(__builtin_offsetof(struct statfs64, f_fsid) == 48);
static_assert(__builtin_offsetof(struct statfs64, f_spare) == 68);
static_assert(sizeof(struct ustat) == 20);
static_assert(__builtin_offsetof(struct ustat, f_fpack) == 14);
#endif

// f_flags: always valid; the rest from the mount and the superblock.
#define ST_VALID 0x0020
#define ST_RDONLY 0x0001
#define ST_NOSUID 0x0002
#define ST_NODEV 0x0004
#define ST_NOEXEC 0x0008
#define ST_SYNCHRONOUS 0x0010
#define ST_MANDLOCK 0x0040
#define ST_NOATIME 0x0400
#define ST_NODIRATIME 0x0800
#define ST_RELATIME 0x1000
