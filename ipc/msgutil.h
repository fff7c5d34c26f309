// The message container shared by System V and POSIX message queues: a
// message's text lives in a chain of pieces that each fit one page-sized
// allocation, so a large message never needs contiguous pages.
//
// A message belongs to one owner at a time (its sender, then a queue, then
// its receiver); nothing here locks.  load_msg and free_msg may sleep.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

#ifndef __user
#define __user
#endif

struct msg_msgseg;

// One message: this header, followed in the same allocation by the first
// DATALEN_MSG bytes of its text.
struct msg_msg {
    struct list_head m_list;
    long m_type;  // System V: the type (>= 1); POSIX: the priority
    size_t m_ts;  // text size in bytes
    struct msg_msgseg *next;
    void *security;
};

// A continuation piece: its link, followed by up to DATALEN_SEG bytes.
struct msg_msgseg {
    struct msg_msgseg *next;
};

constexpr size_t MSG_PIECE_SIZE = 4096;
constexpr size_t DATALEN_MSG = MSG_PIECE_SIZE - sizeof(struct msg_msg);
constexpr size_t DATALEN_SEG = MSG_PIECE_SIZE - sizeof(struct msg_msgseg);
static_assert(DATALEN_MSG == 4072 && DATALEN_SEG == 4092);

// The text that follows a header or a segment.
static inline void *msg_text(struct msg_msg *msg) { return msg + 1; }
static inline void *msgseg_text(struct msg_msgseg *seg) { return seg + 1; }

extern "C" {

// A message holding `len` bytes copied from user memory, with its security
// blob; an error pointer (-ENOMEM, -EFAULT, the security module's error)
// with everything freed.  m_type is left for the caller.
struct msg_msg *load_msg(const void __user *src, size_t len);
// Copies the first `len` bytes of text to user memory: 0, or -1 on a fault.
int store_msg(void __user *dest, struct msg_msg *msg, size_t len);
// Copies src's text, type and size into dst, whose pieces were sized by
// load_msg for dst->m_ts bytes; -EINVAL when that is less than src->m_ts.
struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst);
void free_msg(struct msg_msg *msg);

} // extern "C"
