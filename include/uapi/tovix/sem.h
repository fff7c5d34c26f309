// System V semaphore sets as programs see them: the operation element of
// semop, the two status layouts of semctl, the limits record and the
// commands and flags.
#pragma once

#include <uapi/tovix/ipc.h>

// sem_flg: the operation is reverted when the process exits.
#define SEM_UNDO 0x1000

// semctl commands beyond the common IPC_* ones.
#define GETPID 11
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SEM_STAT 18
#define SEM_INFO 19

// Default limits (the namespace's own are in kernel.sem) and fixed ones.
#define SEMMNI 128
#define SEMMSL 250
#define SEMMNS (SEMMNI * SEMMSL)
#define SEMOPM 32
#define SEMVMX 32767
#define SEMAEM SEMVMX
#define SEMUME SEMOPM
#define SEMMNU SEMMNS
#define SEMMAP SEMMNS
#define SEMUSZ 20

// One element of semop.
struct sembuf {
    unsigned short sem_num;
    short sem_op;
    short sem_flg;
};

// The status record with IPC_64: times are a 32-bit word and a spare one.
struct semid64_ds {
    struct ipc64_perm sem_perm;
    unsigned int sem_otime;
    unsigned int __unused1;
    unsigned int sem_ctime;
    unsigned int __unused2;
    unsigned int sem_nsems;
    unsigned int __unused3;
    unsigned int __unused4;
};

// The old status record; the four list words are always 0.
struct semid_ds {
    struct ipc_perm sem_perm;
    int sem_otime;
    int sem_ctime;
    unsigned int sem_base;
    unsigned int sem_pending;
    unsigned int sem_pending_last;
    unsigned int undo;
    unsigned short sem_nsems;
};

// IPC_INFO and SEM_INFO.
struct seminfo {
    int semmap;
    int semmni;
    int semmns;
    int semmnu;
    int semmsl;
    int semopm;
    int semume;
    int semusz;
    int semvmx;
    int semaem;
};

static_assert(sizeof(struct sembuf) == 6);
static_assert(__builtin_offsetof(struct sembuf, sem_op) == 2);
static_assert(__builtin_offsetof(struct sembuf, sem_flg) == 4);
static_assert(sizeof(struct semid64_ds) == 64);
static_assert(__builtin_offsetof(struct semid64_ds, sem_otime) == 36);
static_assert(__builtin_offsetof(struct semid64_ds, sem_ctime) == 44);
static_assert(__builtin_offsetof(struct semid64_ds, sem_nsems) == 52);
static_assert(__builtin_offsetof(struct semid64_ds, __unused4) == 60);
static_assert(sizeof(struct semid_ds) == 44);
static_assert(__builtin_offsetof(struct semid_ds, sem_otime) == 16);
static_assert(__builtin_offsetof(struct semid_ds, sem_ctime) == 20);
static_assert(__builtin_offsetof(struct semid_ds, sem_base) == 24);
static_assert(__builtin_offsetof(struct semid_ds, undo) == 36);
static_assert(__builtin_offsetof(struct semid_ds, sem_nsems) == 40);
static_assert(sizeof(struct seminfo) == 40);
static_assert(__builtin_offsetof(struct seminfo, semaem) == 36);
