// Fast user-space locks: the futex call's commands and flags, the layout
// of a priority-inheritance lock word, the wake-op encoding and the robust
// list a thread registers so that its locks are released when it dies.
#pragma once

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2 // gone: answers -ENOSYS
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12

// Or-ed into the command: the word is used by one address space only, and
// a wait's absolute timeout is on the realtime clock.
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))

#define FUTEX_WAIT_PRIVATE (FUTEX_WAIT | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAKE_PRIVATE (FUTEX_WAKE | FUTEX_PRIVATE_FLAG)
#define FUTEX_LOCK_PI_PRIVATE (FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_UNLOCK_PI_PRIVATE (FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_TRYLOCK_PI_PRIVATE (FUTEX_TRYLOCK_PI | FUTEX_PRIVATE_FLAG)

// A PI (and robust) lock word: owner's thread ID, owner died, waiters.
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_TID_MASK 0x3fffffffu

#define FUTEX_BITSET_MATCH_ANY 0xffffffffu

// Wake-op: bits 28-30 operation, bit 31 "operand is 1 << oparg", bits
// 24-27 comparison of the old value, bits 12-23 oparg, 0-11 cmparg (both
// 12-bit signed).
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
#define FUTEX_OP_OPARG_SHIFT 8 // in the 4-bit op field given to FUTEX_OP
#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5
#define FUTEX_OP(op, oparg, cmp, cmparg)                                                        \
    ((((unsigned)(op) & 0xf) << 28) | (((unsigned)(cmp) & 0xf) << 24) |                          \
     (((unsigned)(oparg) & 0xfff) << 12) | ((unsigned)(cmparg) & 0xfff))

// Robust lists live in user memory; bit 0 of every pointer marks a PI lock.
struct robust_list {
    struct robust_list *next;
};

struct robust_list_head {
    struct robust_list list;
    long futex_offset;                    // the lock word is at entry + this
    struct robust_list *list_op_pending; // being locked or unlocked now, or NULL
};

// Entries beyond this many are not followed (a corrupt or circular list).
#define ROBUST_LIST_LIMIT 2048

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct robust_list_head) == 12);
static_assert(__builtin_offsetof(struct robust_list_head, futex_offset) == 4);
static_assert(__builtin_offsetof(struct robust_list_head, list_op_pending) == 8);
#endif
static_assert(FUTEX_WAIT == 0 && FUTEX_WAKE == 1 && FUTEX_REQUEUE == 3 && FUTEX_CMP_REQUEUE == 4);
static_assert(FUTEX_WAKE_OP == 5 && FUTEX_LOCK_PI == 6 && FUTEX_UNLOCK_PI == 7 && FUTEX_TRYLOCK_PI == 8);
static_assert(FUTEX_WAIT_BITSET == 9 && FUTEX_WAKE_BITSET == 10);
static_assert(FUTEX_WAIT_REQUEUE_PI == 11 && FUTEX_CMP_REQUEUE_PI == 12);
static_assert(FUTEX_PRIVATE_FLAG == 128 && FUTEX_CLOCK_REALTIME == 256);
