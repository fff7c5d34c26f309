// The header every System V IPC object (message queue, semaphore set,
// shared memory segment) starts with: its identity, its owner and creator
// and its permission bits.  The identifier tables, lookups and access
// checks that work on it are in ipc/util.h.
#pragma once

#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/ipc.h>

// Identifiers are seq * IPCMNI + index: at most IPCMNI objects of a kind
// in a namespace.
constexpr int IPCMNI = 32768;

struct kern_ipc_perm {
    spinlock_t lock;
    bool deleted; // re-tested by every path that locks after a lock-free lookup
    int id;
    key_t key;
    kuid_t uid;
    kgid_t gid;
    kuid_t cuid;
    kgid_t cgid;
    umode_t mode; // rwx bits below 0o1000; the kinds keep flags above them
    unsigned long seq;
    void *security;
};
