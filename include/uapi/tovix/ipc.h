// System V IPC as programs see it: the permission records of every object,
// the flags and commands common to the three kinds, and the operations of
// the ipc() multiplexer through which every System V call enters on i386.
#pragma once

typedef int __kernel_key_t;
typedef __kernel_key_t key_t;

#define IPC_PRIVATE ((__kernel_key_t)0)

// Flags of the *get calls (the low 9 bits are the permissions).
#define IPC_CREAT 00001000
#define IPC_EXCL 00002000
#define IPC_NOWAIT 00004000

// Commands common to the three *ctl calls.
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_INFO 3

// Or'ed into a *ctl command: the 64-bit layouts (ipc64_perm and friends).
#define IPC_OLD 0
#define IPC_64 0x0100

// The 64-bit permission record (used with IPC_64).
struct ipc64_perm {
    __kernel_key_t key;
    unsigned int uid;
    unsigned int gid;
    unsigned int cuid;
    unsigned int cgid;
    unsigned short mode;
    unsigned char __pad1[2];
    unsigned short seq;
    unsigned short __pad2;
    unsigned int __unused1;
    unsigned int __unused2;
};

// The old permission record, with 16-bit IDs.
struct ipc_perm {
    __kernel_key_t key;
    unsigned short uid;
    unsigned short gid;
    unsigned short cuid;
    unsigned short cgid;
    unsigned short mode;
    unsigned short seq;
};

// The old calling form of msgrcv through ipc(): buffer and type by pointer.
struct ipc_kludge {
    void *msgp;
    long msgtyp;
};

// Operations of ipc(): the low 16 bits of its first argument; the high 16
// bits are the calling-convention version.
#define SEMOP 1
#define SEMGET 2
#define SEMCTL 3
#define SEMTIMEDOP 4
#define MSGSND 11
#define MSGRCV 12
#define MSGGET 13
#define MSGCTL 14
#define SHMAT 21
#define SHMDT 22
#define SHMGET 23
#define SHMCTL 24

#define IPCCALL(version, op) ((version) << 16 | (op))

#if !defined(TOVIX_HOST)
static_assert(sizeof(struct ipc64_perm) == 36);
static_assert(__builtin_offsetof(struct ipc64_perm, mode) == 20);
static_assert(__builtin_offsetof(struct ipc64_perm, seq) == 24);
static_assert(sizeof(struct ipc_perm) == 16);
static_assert(__builtin_offsetof(struct ipc_perm, mode) == 12);
static_assert(sizeof(struct ipc_kludge) == 8);
#endif
