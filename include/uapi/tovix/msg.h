// System V message queues as programs see them: the status records of a
// queue in both layouts, the limits record, the message buffer and the
// flags and commands of msgrcv and msgctl.
#pragma once

#include <uapi/tovix/ipc.h>

// msgctl commands beyond the common ones.
#define MSG_STAT 11 // status by table index; answers the identifier
#define MSG_INFO 12 // limits with the current totals

// msgrcv flags.
#define MSG_NOERROR 010000 // truncate a long message instead of failing
#define MSG_EXCEPT 020000  // the first message whose type differs
#define MSG_COPY 040000    // copy the message at a position, leave it queued

// Defaults and fixed values of the limits.
#define MSGMNI 16     // least number of queues
#define MSGMAX 8192   // largest message
#define MSGMNB 16384  // default queue capacity in bytes
#define MSGPOOL (MSGMNI * MSGMNB / 1024)
#define MSGTQL MSGMNB
#define MSGMAP MSGMNB
#define MSGSSZ 16
#define MSGSEG 16384

// A message as msgsnd takes it and msgrcv fills it: the type, then the text.
struct msgbuf {
    long mtype;
    char mtext[1];
};

// Queue status in the 64-bit layout (with IPC_64).  Each time is 32 bits
// followed by an unused word.
struct msqid64_ds {
    struct ipc64_perm msg_perm;
    long msg_stime;
    unsigned long __unused1;
    long msg_rtime;
    unsigned long __unused2;
    long msg_ctime;
    unsigned long __unused3;
    unsigned long msg_cbytes;
    unsigned long msg_qnum;
    unsigned long msg_qbytes;
    int msg_lspid;
    int msg_lrpid;
    unsigned long __unused4;
    unsigned long __unused5;
};

// Queue status in the old layout: 16-bit counts (clamped to 65535) beside
// the full byte count and capacity.
struct msqid_ds {
    struct ipc_perm msg_perm;
    unsigned long msg_first; // always 0
    unsigned long msg_last;  // always 0
    long msg_stime;
    long msg_rtime;
    long msg_ctime;
    unsigned long msg_lcbytes;
    unsigned long msg_lqbytes;
    unsigned short msg_cbytes;
    unsigned short msg_qnum;
    unsigned short msg_qbytes;
    unsigned short msg_lspid;
    unsigned short msg_lrpid;
};

// Limits (IPC_INFO) or limits with the current totals (MSG_INFO).
struct msginfo {
    int msgpool;
    int msgmap;
    int msgmax;
    int msgmnb;
    int msgmni;
    int msgssz;
    int msgtql;
    unsigned short msgseg;
};

#if !defined(TOVIX_HOST)
static_assert(__builtin_offsetof(struct msgbuf, mtext) == 4);
static_assert(sizeof(struct msqid64_ds) == 88);
static_assert(__builtin_offsetof(struct msqid64_ds, msg_stime) == 36);
static_assert(__builtin_offsetof(struct msqid64_ds, msg_rtime) == 44);
static_assert(__builtin_offsetof(struct msqid64_ds, msg_ctime) == 52);
static_assert(__builtin_offsetof(struct msqid64_ds, msg_cbytes) == 60);
static_assert(__builtin_offsetof(struct msqid64_ds, msg_qbytes) == 68);
static_assert(__builtin_offsetof(struct msqid64_ds, msg_lrpid) == 76);
static_assert(__builtin_offsetof(struct msqid64_ds, __unused5) == 84);
static_assert(sizeof(struct msqid_ds) == 56);
static_assert(__builtin_offsetof(struct msqid_ds, msg_first) == 16);
static_assert(__builtin_offsetof(struct msqid_ds, msg_stime) == 24);
static_assert(__builtin_offsetof(struct msqid_ds, msg_lcbytes) == 36);
static_assert(__builtin_offsetof(struct msqid_ds, msg_lqbytes) == 40);
static_assert(__builtin_offsetof(struct msqid_ds, msg_cbytes) == 44);
static_assert(__builtin_offsetof(struct msqid_ds, msg_qnum) == 46);
static_assert(__builtin_offsetof(struct msqid_ds, msg_qbytes) == 48);
static_assert(__builtin_offsetof(struct msqid_ds, msg_lspid) == 50);
static_assert(__builtin_offsetof(struct msqid_ds, msg_lrpid) == 52);
static_assert(sizeof(struct msginfo) == 32);
static_assert(__builtin_offsetof(struct msginfo, msgtql) == 24);
static_assert(__builtin_offsetof(struct msginfo, msgseg) == 28);
#endif
