// 64-bit atomic counters on a 32-bit processor.
//
// Every operation is a loop around a locked 8-byte compare-and-exchange
// (CMPXCHG8B), so none needs a lock, each is safe against other CPUs and
// interrupts, and each is a full memory barrier.
//
// In the kernel the loops live out of line in arch/x86/lib/atomic64_cx8.S
// and take their operands in fixed registers (below), so a call site costs
// no more than the call.  The host test build has no such assembly: there
// the same *_cx8 entry points are ordinary C functions on the compiler's
// __atomic builtins with the same loops and the same answers.
#pragma once

#include <tovix/types.h>

typedef struct {
    // Naturally aligned: CMPXCHG8B on a split cache line would lock the bus.
    s64 counter __aligned(8);
} atomic64_t;

static_assert(sizeof(atomic64_t) == 8 && alignof(atomic64_t) == 8);

#define ATOMIC64_INIT(i) { (i) }

#ifdef TOVIX_HOST

extern "C" {
s64 atomic64_read_cx8(const atomic64_t *v);
void atomic64_set_cx8(atomic64_t *v, s64 i, s64 old_guess);
s64 atomic64_xchg_cx8(atomic64_t *v, s64 i);
s64 atomic64_add_return_cx8(s64 a, atomic64_t *v);
s64 atomic64_sub_return_cx8(s64 a, atomic64_t *v);
s64 atomic64_inc_return_cx8(atomic64_t *v);
s64 atomic64_dec_return_cx8(atomic64_t *v);
s64 atomic64_dec_if_positive_cx8(atomic64_t *v);
int atomic64_add_unless_cx8(atomic64_t *v, s64 a, s64 u);
int atomic64_inc_not_zero_cx8(atomic64_t *v);
}

static inline s64 atomic64_read(const atomic64_t *v) { return atomic64_read_cx8(v); }
static inline void atomic64_set(atomic64_t *v, s64 i) { atomic64_set_cx8(v, i, v->counter); }
static inline s64 atomic64_xchg(atomic64_t *v, s64 n) { return atomic64_xchg_cx8(v, n); }
static inline s64 atomic64_add_return(s64 i, atomic64_t *v) { return atomic64_add_return_cx8(i, v); }
static inline s64 atomic64_sub_return(s64 i, atomic64_t *v) { return atomic64_sub_return_cx8(i, v); }
static inline s64 atomic64_inc_return(atomic64_t *v) { return atomic64_inc_return_cx8(v); }
static inline s64 atomic64_dec_return(atomic64_t *v) { return atomic64_dec_return_cx8(v); }
static inline s64 atomic64_dec_if_positive(atomic64_t *v) { return atomic64_dec_if_positive_cx8(v); }
static inline int atomic64_add_unless(atomic64_t *v, s64 a, s64 u) { return atomic64_add_unless_cx8(v, a, u); }
static inline int atomic64_inc_not_zero(atomic64_t *v) { return atomic64_inc_not_zero_cx8(v); }

#else // the kernel: calls into atomic64_cx8.S

// Register interface of the out-of-line bodies.  They are not C functions
// (no C prototype is declared for them on purpose): every one takes the
// counter's address in %esi and preserves every register except its
// results and the flags.
//   atomic64_read_cx8            -> value in %edx:%eax
//   atomic64_set_cx8             new value in %ecx:%ebx, guessed old value
//                                in %edx:%eax (clobbered)
//   atomic64_xchg_cx8            new value in %ecx:%ebx -> old in %edx:%eax
//   atomic64_add_return_cx8,
//   atomic64_sub_return_cx8      amount in %edx:%eax -> new value in %edx:%eax
//   atomic64_inc_return_cx8,
//   atomic64_dec_return_cx8,
//   atomic64_dec_if_positive_cx8 -> new value (old - 1) in %edx:%eax
//   atomic64_add_unless_cx8      amount in %edx:%eax, excluded value in
//                                %ecx:%ebx -> 1/0 in %eax (%edx clobbered)
//   atomic64_inc_not_zero_cx8    -> 1/0 in %eax

static inline s64 atomic64_read(const atomic64_t *v)
{
    s64 r;
    __asm__ __volatile__("call atomic64_read_cx8" : "=A"(r) : "S"(v) : "memory", "cc");
    return r;
}

static inline void atomic64_set(atomic64_t *v, s64 i)
{
    s64 guess = v->counter;  // a torn read only costs the loop one more pass
    __asm__ __volatile__("call atomic64_set_cx8"
                         : "+A"(guess)
                         : "S"(v), "b"((u32)i), "c"((u32)((u64)i >> 32))
                         : "memory", "cc");
}

static inline s64 atomic64_xchg(atomic64_t *v, s64 n)
{
    s64 o;
    __asm__ __volatile__("call atomic64_xchg_cx8"
                         : "=A"(o)
                         : "S"(v), "b"((u32)n), "c"((u32)((u64)n >> 32))
                         : "memory", "cc");
    return o;
}

static inline s64 atomic64_add_return(s64 i, atomic64_t *v)
{
    __asm__ __volatile__("call atomic64_add_return_cx8" : "+A"(i) : "S"(v) : "memory", "cc");
    return i;
}

static inline s64 atomic64_sub_return(s64 i, atomic64_t *v)
{
    __asm__ __volatile__("call atomic64_sub_return_cx8" : "+A"(i) : "S"(v) : "memory", "cc");
    return i;
}

static inline s64 atomic64_inc_return(atomic64_t *v)
{
    s64 r;
    __asm__ __volatile__("call atomic64_inc_return_cx8" : "=A"(r) : "S"(v) : "memory", "cc");
    return r;
}

static inline s64 atomic64_dec_return(atomic64_t *v)
{
    s64 r;
    __asm__ __volatile__("call atomic64_dec_return_cx8" : "=A"(r) : "S"(v) : "memory", "cc");
    return r;
}

static inline s64 atomic64_dec_if_positive(atomic64_t *v)
{
    s64 r;
    __asm__ __volatile__("call atomic64_dec_if_positive_cx8" : "=A"(r) : "S"(v) : "memory", "cc");
    return r;
}

static inline int atomic64_add_unless(atomic64_t *v, s64 a, s64 u)
{
    __asm__ __volatile__("call atomic64_add_unless_cx8"
                         : "+A"(a)
                         : "S"(v), "b"((u32)u), "c"((u32)((u64)u >> 32))
                         : "memory", "cc");
    return (int)(u32)a;
}

static inline int atomic64_inc_not_zero(atomic64_t *v)
{
    int r;
    __asm__ __volatile__("call atomic64_inc_not_zero_cx8" : "=a"(r) : "S"(v) : "memory", "cc");
    return r;
}

#endif

// The forms without a result.
static inline void atomic64_add(s64 i, atomic64_t *v) { (void)atomic64_add_return(i, v); }
static inline void atomic64_sub(s64 i, atomic64_t *v) { (void)atomic64_sub_return(i, v); }
static inline void atomic64_inc(atomic64_t *v) { (void)atomic64_inc_return(v); }
static inline void atomic64_dec(atomic64_t *v) { (void)atomic64_dec_return(v); }
