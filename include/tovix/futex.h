// Futexes: the key that names a user word across address spaces, the
// wake-op decoding, and the calls the rest of the kernel makes (the system
// call, robust-list and PI-state release when a task lets go of its memory).
// The key hash and the wake-op arithmetic are portable (host-tested).
#pragma once

#include <tovix/errno.h>
#include <tovix/jhash.h>
#include <tovix/types.h>
#include <uapi/tovix/futex.h>

#ifndef __user
#define __user
#endif

struct inode;
struct mm_struct;
struct task_struct;
struct timespec;

// Three views of one three-word key.  offset: the word's byte offset in its
// page, plus FUT_OFF_INODE (an inode and page index: file and shared-memory
// pages) or FUT_OFF_MMSHARED (an mm and address, holding an mm reference:
// a non-private futex on an anonymous page); neither: a private futex.
union futex_key {
    struct {
        unsigned long pgoff;
        struct inode *inode;
        int offset;
    } shared;
    struct {
        unsigned long address;
        struct mm_struct *mm;
        int offset;
    } priv;
    struct {
        unsigned long word;
        void *ptr;
        int offset;
    } both;
};

#define FUT_OFF_INODE 1
#define FUT_OFF_MMSHARED 2

#define FUTEX_KEY_INIT {.both = {0, nullptr, 0}}

static inline bool match_futex(const union futex_key *a, const union futex_key *b)
{
    return a && b && a->both.word == b->both.word && a->both.ptr == b->both.ptr &&
           a->both.offset == b->both.offset;
}

// lookup3 of (word, ptr) seeded with offset; the caller masks it.
static inline u32 futex_key_hash(const union futex_key *key)
{
    u32 w[2] = {(u32)key->both.word, (u32)(unsigned long)key->both.ptr};
    return jhash2(w, 2, (u32)key->both.offset);
}

// A decoded wake-op (FUTEX_OP in uapi/tovix/futex.h).
struct futex_op_args {
    int op;     // FUTEX_OP_SET..XOR, or anything else (refused)
    int cmp;    // FUTEX_OP_CMP_EQ..GE, or anything else (refused after the op)
    int oparg;  // 12-bit signed, or 1 << oparg with the shift flag
    int cmparg; // 12-bit signed
};

static inline struct futex_op_args futex_decode_wake_op(u32 encoded)
{
    struct futex_op_args d;
    d.op = (int)((encoded >> 28) & 7);
    d.cmp = (int)((encoded >> 24) & 15);
    d.oparg = (int)(encoded << 8) >> 20;
    d.cmparg = (int)(encoded << 20) >> 20;
    if (encoded & 0x80000000u)
        d.oparg = (int)(1u << (d.oparg & 31));
    return d;
}

// The new word, or -ENOSYS for an unknown operation.
static inline int futex_wake_op_apply(const struct futex_op_args *d, u32 old, u32 *newval)
{
    switch (d->op) {
    case FUTEX_OP_SET: *newval = (u32)d->oparg; return 0;
    case FUTEX_OP_ADD: *newval = old + (u32)d->oparg; return 0;
    case FUTEX_OP_OR: *newval = old | (u32)d->oparg; return 0;
    case FUTEX_OP_ANDN: *newval = old & ~(u32)d->oparg; return 0;
    case FUTEX_OP_XOR: *newval = old ^ (u32)d->oparg; return 0;
    default: return -ENOSYS;
    }
}

// The comparison of the old value (signed): 1 or 0, -ENOSYS if unknown.
static inline int futex_wake_op_compare(const struct futex_op_args *d, u32 old)
{
    int v = (int)old;
    switch (d->cmp) {
    case FUTEX_OP_CMP_EQ: return v == d->cmparg;
    case FUTEX_OP_CMP_NE: return v != d->cmparg;
    case FUTEX_OP_CMP_LT: return v < d->cmparg;
    case FUTEX_OP_CMP_LE: return v <= d->cmparg;
    case FUTEX_OP_CMP_GT: return v > d->cmparg;
    case FUTEX_OP_CMP_GE: return v >= d->cmparg;
    default: return -ENOSYS;
    }
}

#ifndef TOVIX_HOST
extern "C" {
extern int futex_cmpxchg_enabled;
long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3);
long sys_futex(u32 __user *uaddr, int op, u32 val, struct timespec __user *utime, u32 __user *uaddr2, u32 val3);
long sys_set_robust_list(struct robust_list_head __user *head, size_t len);
long sys_get_robust_list(int pid, struct robust_list_head __user *__user *head_ptr, size_t __user *len_ptr);
void exit_robust_list(struct task_struct *curr);
void exit_pi_state_list(struct task_struct *curr);
}
#endif
