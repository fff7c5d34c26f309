// System V shared memory as programs see it: the segment records of the
// two shmctl layouts, the limits and usage records, and the flags of
// shmget, shmat and shmctl.
#pragma once

#include <uapi/tovix/ipc.h>

// Limits: the smallest segment, and the defaults of kernel.shmmni,
// kernel.shmmax and kernel.shmall.
#define SHMMIN 1
#define SHMMNI 4096
#define SHMMAX 0xfeffffffUL
#define SHMALL 0xfeffffffUL
#define SHMSEG SHMMNI

// shmget flags above the permission bits and IPC_CREAT/IPC_EXCL.
#define SHM_HUGETLB 04000
#define SHM_NORESERVE 010000
// Bits 26..31 of the shmget flags: log2 of the huge page size (0: default).
#define SHM_HUGE_SHIFT 26
#define SHM_HUGE_MASK 0x3f

// shmat flags.
#define SHM_RDONLY 010000
#define SHM_RND 020000
#define SHM_REMAP 040000
#define SHM_EXEC 0100000

// Flags of a segment's mode above the permission bits: removal pending
// (the last detach destroys it) and locked in memory.
#define SHM_DEST 01000
#define SHM_LOCKED 02000

// shmctl commands beyond IPC_RMID, IPC_SET, IPC_STAT and IPC_INFO.
#define SHM_LOCK 11
#define SHM_UNLOCK 12
#define SHM_STAT 13
#define SHM_INFO 14

// A segment, 64-bit layout (IPC_64).  Each time is 32 bits followed by an
// unused word.
struct shmid64_ds {
    struct ipc64_perm shm_perm;
    unsigned long shm_segsz;
    long shm_atime;
    unsigned long __unused1;
    long shm_dtime;
    unsigned long __unused2;
    long shm_ctime;
    unsigned long __unused3;
    int shm_cpid;
    int shm_lpid;
    unsigned long shm_nattch;
    unsigned long __unused4;
    unsigned long __unused5;
};

// A segment, old layout: process IDs and the attach count cut to 16 bits.
struct shmid_ds {
    struct ipc_perm shm_perm;
    int shm_segsz;
    long shm_atime;
    long shm_dtime;
    long shm_ctime;
    unsigned short shm_cpid;
    unsigned short shm_lpid;
    unsigned short shm_nattch;
    unsigned short shm_unused;
    void *shm_unused2;
    void *shm_unused3;
};

// IPC_INFO, 64-bit layout.
struct shminfo64 {
    unsigned long shmmax;
    unsigned long shmmin;
    unsigned long shmmni;
    unsigned long shmseg;
    unsigned long shmall;
    unsigned long __unused1;
    unsigned long __unused2;
    unsigned long __unused3;
    unsigned long __unused4;
};

// IPC_INFO, old layout.
struct shminfo {
    int shmmax;
    int shmmin;
    int shmmni;
    int shmseg;
    int shmall;
};

// SHM_INFO.
struct shm_info {
    int used_ids;
    unsigned long shm_tot; // pages of all segments
    unsigned long shm_rss; // pages resident
    unsigned long shm_swp; // pages swapped
    unsigned long swap_attempts;
    unsigned long swap_successes;
};

#if !defined(TOVIX_HOST)
static_assert(sizeof(struct shmid64_ds) == 84);
static_assert(__builtin_offsetof(struct shmid64_ds, shm_segsz) == 36);
static_assert(__builtin_offsetof(struct shmid64_ds, shm_atime) == 40);
static_assert(__builtin_offsetof(struct shmid64_ds, shm_dtime) == 48);
static_assert(__builtin_offsetof(struct shmid64_ds, shm_ctime) == 56);
static_assert(__builtin_offsetof(struct shmid64_ds, shm_cpid) == 64);
static_assert(__builtin_offsetof(struct shmid64_ds, shm_lpid) == 68);
static_assert(__builtin_offsetof(struct shmid64_ds, shm_nattch) == 72);
static_assert(sizeof(struct shmid_ds) == 48);
static_assert(__builtin_offsetof(struct shmid_ds, shm_segsz) == 16);
static_assert(__builtin_offsetof(struct shmid_ds, shm_atime) == 20);
static_assert(__builtin_offsetof(struct shmid_ds, shm_ctime) == 28);
static_assert(__builtin_offsetof(struct shmid_ds, shm_cpid) == 32);
static_assert(__builtin_offsetof(struct shmid_ds, shm_nattch) == 36);
static_assert(__builtin_offsetof(struct shmid_ds, shm_unused2) == 40);
static_assert(sizeof(struct shminfo64) == 36);
static_assert(__builtin_offsetof(struct shminfo64, shmall) == 16);
static_assert(sizeof(struct shminfo) == 20);
static_assert(__builtin_offsetof(struct shminfo, shmall) == 16);
static_assert(sizeof(struct shm_info) == 24);
static_assert(__builtin_offsetof(struct shm_info, shm_tot) == 4);
static_assert(__builtin_offsetof(struct shm_info, swap_successes) == 20);
#endif
