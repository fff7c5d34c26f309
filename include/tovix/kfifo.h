// Circular FIFOs of fixed-size elements.
//
// The capacity is a power of two, so `in` and `out` are free-running 32-bit
// counters (they wrap modulo 2^32) masked into the buffer: used = in - out.
// A record FIFO (record size 1 or 2, byte elements) stores each record as a
// length header of that many bytes, low byte first, followed by its bytes.
//
// One producer and one consumer need no lock: the producer writes the data
// and then `in`, the consumer reads the data and then `out`.  Several of
// either must be serialised by the caller (the _spinlocked forms do that).
#pragma once

#include <tovix/compiler.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

#include <type_traits>

#ifndef __user
#define __user
#endif

struct scatterlist;

extern "C" {

struct __kfifo {
    u32 in;    // elements ever put in
    u32 out;   // elements ever taken out
    u32 mask;  // capacity - 1; 0 marks an unusable FIFO
    u32 esize; // element size in bytes
    void *data;
};

// capacity = size rounded up to a power of two; -EINVAL when that is below
// 2 or capacity * esize does not fit in 32 bits, -ENOMEM.
int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(struct __kfifo *fifo);
// Over a caller's buffer of `size` bytes: capacity = size / esize rounded
// down to a power of two.
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);

// Element streams: each returns the number of elements copied.
unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);
int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len,
                      unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len,
                    unsigned int *copied);

// Records.
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);
int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len,
                        unsigned int *copied, size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len,
                      unsigned int *copied, size_t recsize);
// DMA straight into the free space / out of the used space: up to len
// elements from `in` / `out`, described in at most nents entries (one per
// physically contiguous run; an area that wraps takes the buffer's start
// in the entries after).  Returns the entries filled; the caller advances
// `in` / `out` after the transfer.  The record forms describe one record's
// bytes after its header, or nothing when it does not fit / is not there.
unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                      size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                       size_t recsize);
// Commit a record that a device wrote at `in` / drop the first record.
void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize);

} // extern "C"

// ---- Typed FIFOs for C++ callers.
//
// kfifo_ptr<T, R> gets its buffer from kfifo_alloc() or kfifo_init();
// kfifo_static<T, Size, R> carries a buffer of Size elements (a power of
// two) and is ready for use as declared, also as a constinit global.  R is
// the record header size: 0 for an element stream, 1 or 2 for records.

template <typename T, unsigned RecSize = 0>
struct kfifo_ptr {
    static_assert(RecSize <= 2, "record headers are 1 or 2 bytes");
    static_assert(RecSize == 0 || sizeof(T) == 1, "records are made of bytes");
    using type = T;
    static constexpr unsigned recsize = RecSize;
    struct __kfifo kfifo;
};

template <typename T, unsigned Size, unsigned RecSize = 0>
struct kfifo_static : kfifo_ptr<T, RecSize> {
    static_assert(Size >= 2 && (Size & (Size - 1)) == 0, "capacity must be a power of two >= 2");
    T buf[Size];
    constexpr kfifo_static() : kfifo_ptr<T, RecSize>{{0, 0, Size - 1, sizeof(T), buf}}, buf{} {}
    kfifo_static(const kfifo_static &) = delete;
    kfifo_static &operator=(const kfifo_static &) = delete;
};

// Byte FIFOs and byte record FIFOs with 1- and 2-byte headers.
using kfifo = kfifo_ptr<unsigned char>;
using kfifo_rec_ptr_1 = kfifo_ptr<unsigned char, 1>;
using kfifo_rec_ptr_2 = kfifo_ptr<unsigned char, 2>;

template <typename T, unsigned R>
inline bool kfifo_initialized(const kfifo_ptr<T, R> *fifo) { return fifo->kfifo.mask != 0; }
template <typename T, unsigned R>
inline unsigned int kfifo_esize(const kfifo_ptr<T, R> *fifo) { return fifo->kfifo.esize; }
template <typename T, unsigned R>
inline unsigned int kfifo_recsize(const kfifo_ptr<T, R> *) { return R; }
template <typename T, unsigned R>
inline unsigned int kfifo_size(const kfifo_ptr<T, R> *fifo) { return fifo->kfifo.mask + 1; }

// Only while nobody else uses the FIFO.
template <typename T, unsigned R>
inline void kfifo_reset(kfifo_ptr<T, R> *fifo) { fifo->kfifo.in = fifo->kfifo.out = 0; }
// Only by the consumer, while the producer is idle.
template <typename T, unsigned R>
inline void kfifo_reset_out(kfifo_ptr<T, R> *fifo) { fifo->kfifo.out = fifo->kfifo.in; }

// Elements (bytes for record FIFOs, headers included) stored now.
template <typename T, unsigned R>
inline unsigned int kfifo_len(const kfifo_ptr<T, R> *fifo)
{
    return READ_ONCE(fifo->kfifo.in) - READ_ONCE(fifo->kfifo.out);
}
template <typename T, unsigned R>
inline bool kfifo_is_empty(const kfifo_ptr<T, R> *fifo) { return kfifo_len(fifo) == 0; }
template <typename T, unsigned R>
inline bool kfifo_is_full(const kfifo_ptr<T, R> *fifo) { return kfifo_len(fifo) > fifo->kfifo.mask; }

// Free elements; for a record FIFO the largest record that fits now.
template <typename T, unsigned R>
inline unsigned int kfifo_avail(const kfifo_ptr<T, R> *fifo)
{
    unsigned int avail = kfifo_size(fifo) - kfifo_len(fifo);
    if (!R)
        return avail;
    return avail <= R ? 0 : __kfifo_max_r(avail - R, R);
}

// Drops the first element or record; nothing on an empty FIFO.
template <typename T, unsigned R>
inline void kfifo_skip(kfifo_ptr<T, R> *fifo)
{
    if (R)
        __kfifo_skip_r(&fifo->kfifo, R);
    else if (!kfifo_is_empty(fifo))
        fifo->kfifo.out++;
}

// Length of the first record, or the element count of a plain FIFO.
template <typename T, unsigned R>
inline unsigned int kfifo_peek_len(kfifo_ptr<T, R> *fifo)
{
    return R ? __kfifo_len_r(&fifo->kfifo, R) : kfifo_len(fifo);
}

template <typename T, unsigned R>
inline int kfifo_alloc(kfifo_ptr<T, R> *fifo, unsigned int size, gfp_t gfp)
{
    return __kfifo_alloc(&fifo->kfifo, size, sizeof(T), gfp);
}
template <typename T, unsigned R>
inline void kfifo_free(kfifo_ptr<T, R> *fifo) { __kfifo_free(&fifo->kfifo); }
template <typename T, unsigned R>
inline int kfifo_init(kfifo_ptr<T, R> *fifo, void *buffer, unsigned int size)
{
    return __kfifo_init(&fifo->kfifo, buffer, size, sizeof(T));
}

// One element (a one-element record for record FIFOs); 1 or 0.
template <typename T, unsigned R>
inline unsigned int kfifo_put(kfifo_ptr<T, R> *fifo, const std::type_identity_t<T> &val)
{
    if (R)
        return __kfifo_in_r(&fifo->kfifo, &val, sizeof(val), R) ? 1 : 0;
    return __kfifo_in(&fifo->kfifo, &val, 1);
}
template <typename T, unsigned R>
inline unsigned int kfifo_get(kfifo_ptr<T, R> *fifo, T *val)
{
    if (R)
        return __kfifo_out_r(&fifo->kfifo, val, sizeof(*val), R) ? 1 : 0;
    return __kfifo_out(&fifo->kfifo, val, 1);
}
template <typename T, unsigned R>
inline unsigned int kfifo_peek(kfifo_ptr<T, R> *fifo, T *val)
{
    if (R)
        return __kfifo_out_peek_r(&fifo->kfifo, val, sizeof(*val), R) ? 1 : 0;
    return __kfifo_out_peek(&fifo->kfifo, val, 1);
}

// n elements (a record of n bytes for record FIFOs); returns what was copied.
template <typename T, unsigned R>
inline unsigned int kfifo_in(kfifo_ptr<T, R> *fifo, const T *buf, unsigned int n)
{
    return R ? __kfifo_in_r(&fifo->kfifo, buf, n, R) : __kfifo_in(&fifo->kfifo, buf, n);
}
template <typename T, unsigned R>
inline unsigned int kfifo_out(kfifo_ptr<T, R> *fifo, T *buf, unsigned int n)
{
    return R ? __kfifo_out_r(&fifo->kfifo, buf, n, R) : __kfifo_out(&fifo->kfifo, buf, n);
}
template <typename T, unsigned R>
inline unsigned int kfifo_out_peek(kfifo_ptr<T, R> *fifo, T *buf, unsigned int n)
{
    return R ? __kfifo_out_peek_r(&fifo->kfifo, buf, n, R) : __kfifo_out_peek(&fifo->kfifo, buf, n);
}

// The same for several producers / consumers sharing `lock`.
template <typename T, unsigned R>
inline unsigned int kfifo_in_spinlocked(kfifo_ptr<T, R> *fifo, const T *buf, unsigned int n,
                                        spinlock_t *lock)
{
    unsigned long flags;
    spin_lock_irqsave(lock, flags);
    unsigned int ret = kfifo_in(fifo, buf, n);
    spin_unlock_irqrestore(lock, flags);
    return ret;
}
template <typename T, unsigned R>
inline unsigned int kfifo_out_spinlocked(kfifo_ptr<T, R> *fifo, T *buf, unsigned int n,
                                         spinlock_t *lock)
{
    unsigned long flags;
    spin_lock_irqsave(lock, flags);
    unsigned int ret = kfifo_out(fifo, buf, n);
    spin_unlock_irqrestore(lock, flags);
    return ret;
}

// User copies: len and *copied in bytes; 0 or -EFAULT.
template <typename T, unsigned R>
inline int kfifo_from_user(kfifo_ptr<T, R> *fifo, const void __user *from, unsigned long len,
                           unsigned int *copied)
{
    return R ? __kfifo_from_user_r(&fifo->kfifo, from, len, copied, R)
             : __kfifo_from_user(&fifo->kfifo, from, len, copied);
}
template <typename T, unsigned R>
inline int kfifo_to_user(kfifo_ptr<T, R> *fifo, void __user *to, unsigned long len,
                         unsigned int *copied)
{
    return R ? __kfifo_to_user_r(&fifo->kfifo, to, len, copied, R)
             : __kfifo_to_user(&fifo->kfifo, to, len, copied);
}
