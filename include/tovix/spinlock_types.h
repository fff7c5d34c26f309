// Lock layouts.  Every lock here is all zero when free, so static and
// zero-filled locks need no initialiser.
#pragma once

#include <tovix/types.h>

// A ticket lock in two bytes: `head` is the ticket being served, `tail` the
// next ticket handed out.  Free when they are equal.  Tickets are 8 bits and
// wrap at 256, which is plenty for the processors this system runs on.
typedef struct arch_spinlock {
    union {
        u16 head_tail;
        struct {
            u8 head;
            u8 tail;
        } tickets;
    };
} arch_spinlock_t;

#define __ARCH_SPIN_LOCK_UNLOCKED {{0}}
#define TICKET_SHIFT 8
#define TICKET_LOCK_INC 0x100u

typedef struct raw_spinlock {
    arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct spinlock {
    union {
        struct raw_spinlock rlock;
    };
} spinlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name) {__ARCH_SPIN_LOCK_UNLOCKED}
#define __RAW_SPIN_LOCK_INITIALIZER(name) __RAW_SPIN_LOCK_UNLOCKED(name)
#define __SPIN_LOCK_UNLOCKED(name) {{__RAW_SPIN_LOCK_UNLOCKED(name)}}

#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

// The queued reader-writer lock.  `cnts`: bits 0-7 the writer byte (0 none,
// 1 a writer waits for the readers to drain, 0xff write-locked), bits 8-31
// the readers, 0x100 each.  `lock` queues the contending waiters.
struct qrwlock {
    u32 cnts;
    arch_spinlock_t lock;
};
typedef struct qrwlock arch_rwlock_t;

#define _QW_WAITING 1u
#define _QW_LOCKED 0xffu
#define _QW_WMASK 0xffu
#define _QR_SHIFT 8
#define _QR_BIAS (1u << _QR_SHIFT)

#define __ARCH_RW_LOCK_UNLOCKED {0, __ARCH_SPIN_LOCK_UNLOCKED}

typedef struct rwlock {
    arch_rwlock_t raw_lock;
} rwlock_t;

#define __RW_LOCK_UNLOCKED(name) {__ARCH_RW_LOCK_UNLOCKED}
#define DEFINE_RWLOCK(name) rwlock_t name = __RW_LOCK_UNLOCKED(name)

static_assert(sizeof(arch_spinlock_t) == 2);
static_assert(sizeof(spinlock_t) == 2);
static_assert(sizeof(rwlock_t) == 8);
