// Single-bit operations, bit search and population counts.
//
// A bitmap is an array of 32-bit words: bit n is bit n % 32 of word n / 32.
// The word type is u32 in both builds (the host's unsigned long is 64 bits,
// and the host tests must see the target's geometry).
//
// The plain names (set_bit, test_and_clear_bit, ...) are atomic: in the image
// they are lock-prefixed instructions and full barriers; the names with two
// leading underscores are ordinary read-modify-write sequences for words no
// one else can touch at the same time.
#pragma once

#include <tovix/alternative.h>
#include <tovix/types.h>

using bitmap_word = u32;

#define BITMAP_WORD_BITS 32u
// Word index and in-word mask of bit nr.
#define BIT_WORD(nr) ((nr) / BITMAP_WORD_BITS)
#define BIT_MASK(nr) ((bitmap_word)1 << ((nr) % BITMAP_WORD_BITS))
// Words that hold nr bits (words of a bitmap: the target's 32-bit longs).
#define BITS_TO_LONGS(nr) (((nr) + BITMAP_WORD_BITS - 1) / BITMAP_WORD_BITS)
#define DECLARE_BITMAP(name, bits) bitmap_word name[BITS_TO_LONGS(bits)]

// ------------------------------------------------------------------ atomic

#ifdef TOVIX_HOST
#define __TOVIX_BITOP(op, nr, addr) \
    __atomic_##op(&(addr)[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST)
#endif

static __always_inline void set_bit(unsigned long nr, volatile bitmap_word *addr)
{
#ifdef TOVIX_HOST
    __TOVIX_BITOP(fetch_or, nr, addr);
#else
    __asm__ __volatile__(LOCK_PREFIX "orl %1, %0"
                         : "+m"(addr[BIT_WORD(nr)])
                         : "ir"(BIT_MASK(nr))
                         : "memory", "cc");
#endif
}

static __always_inline void clear_bit(unsigned long nr, volatile bitmap_word *addr)
{
#ifdef TOVIX_HOST
    __atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
#else
    __asm__ __volatile__(LOCK_PREFIX "andl %1, %0"
                         : "+m"(addr[BIT_WORD(nr)])
                         : "ir"(~BIT_MASK(nr))
                         : "memory", "cc");
#endif
}

static __always_inline void change_bit(unsigned long nr, volatile bitmap_word *addr)
{
#ifdef TOVIX_HOST
    __TOVIX_BITOP(fetch_xor, nr, addr);
#else
    __asm__ __volatile__(LOCK_PREFIX "xorl %1, %0"
                         : "+m"(addr[BIT_WORD(nr)])
                         : "ir"(BIT_MASK(nr))
                         : "memory", "cc");
#endif
}

#ifndef TOVIX_HOST
// "bt{s,r,c} with lock", the old bit comes back in the carry flag.
#define __TOVIX_TEST_AND_OP(insn, nr, addr)                                          \
    ({                                                                              \
        bool __old;                                                                 \
        __asm__ __volatile__(LOCK_PREFIX "" insn " %2, %1"                                \
                             : "=@ccc"(__old), "+m"((addr)[BIT_WORD(nr)])           \
                             : "Ir"((bitmap_word)((nr) % BITMAP_WORD_BITS))         \
                             : "memory");                                           \
        __old;                                                                      \
    })
#endif

static __always_inline bool test_and_set_bit(unsigned long nr, volatile bitmap_word *addr)
{
#ifdef TOVIX_HOST
    return __TOVIX_BITOP(fetch_or, nr, addr) & BIT_MASK(nr);
#else
    return __TOVIX_TEST_AND_OP("btsl", nr, addr);
#endif
}

static __always_inline bool test_and_clear_bit(unsigned long nr, volatile bitmap_word *addr)
{
#ifdef TOVIX_HOST
    return __atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
#else
    return __TOVIX_TEST_AND_OP("btrl", nr, addr);
#endif
}

static __always_inline bool test_and_change_bit(unsigned long nr, volatile bitmap_word *addr)
{
#ifdef TOVIX_HOST
    return __TOVIX_BITOP(fetch_xor, nr, addr) & BIT_MASK(nr);
#else
    return __TOVIX_TEST_AND_OP("btcl", nr, addr);
#endif
}

// Bit locks: taking one is an acquire, dropping it a release.  On x86 the
// locked instruction already orders both ways; the unlock side needs only
// the compiler barrier of a plain store.
static __always_inline bool test_and_set_bit_lock(unsigned long nr, volatile bitmap_word *addr)
{
    return test_and_set_bit(nr, addr);
}

static __always_inline void clear_bit_unlock(unsigned long nr, volatile bitmap_word *addr)
{
    clear_bit(nr, addr);
}

#undef __TOVIX_BITOP
#undef __TOVIX_TEST_AND_OP

// --------------------------------------------------------------- non-atomic

static __always_inline bool test_bit(unsigned long nr, const volatile bitmap_word *addr)
{
    return (addr[BIT_WORD(nr)] >> (nr % BITMAP_WORD_BITS)) & 1;
}

static __always_inline void __set_bit(unsigned long nr, volatile bitmap_word *addr)
{
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] | BIT_MASK(nr);
}

static __always_inline void __clear_bit(unsigned long nr, volatile bitmap_word *addr)
{
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] & ~BIT_MASK(nr);
}

static __always_inline void __change_bit(unsigned long nr, volatile bitmap_word *addr)
{
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] ^ BIT_MASK(nr);
}

static __always_inline bool __test_and_set_bit(unsigned long nr, volatile bitmap_word *addr)
{
    bitmap_word old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old | BIT_MASK(nr);
    return old & BIT_MASK(nr);
}

static __always_inline bool __test_and_clear_bit(unsigned long nr, volatile bitmap_word *addr)
{
    bitmap_word old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old & ~BIT_MASK(nr);
    return old & BIT_MASK(nr);
}

static __always_inline bool __test_and_change_bit(unsigned long nr, volatile bitmap_word *addr)
{
    bitmap_word old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old ^ BIT_MASK(nr);
    return old & BIT_MASK(nr);
}

// Releases a bit lock that no one else can write while it is held.
static __always_inline void __clear_bit_unlock(unsigned long nr, volatile bitmap_word *addr)
{
    barrier();
    __clear_bit(nr, addr);
}

// ------------------------------------------------------------- single word

// Index of the lowest set bit; word must not be 0.
static __always_inline unsigned int __ffs(bitmap_word word)
{
    return (unsigned int)__builtin_ctz(word);
}

// Index of the lowest clear bit; word must not be all ones.
static __always_inline unsigned int ffz(bitmap_word word)
{
    return __ffs(~word);
}

// Index of the highest set bit; word must not be 0.
static __always_inline unsigned int __fls(bitmap_word word)
{
    return 31u - (unsigned int)__builtin_clz(word);
}

// Position of the highest set bit counting from 1; 0 when x is 0.
static __always_inline int fls(int x)
{
    return x ? 32 - __builtin_clz((unsigned int)x) : 0;
}

// The same for a 64-bit value: 1..64, or 0.
static __always_inline int fls64(u64 x)
{
    u32 high = (u32)(x >> 32);
    return high ? fls((int)high) + 32 : fls((int)(u32)x);
}

// ---------------------------------------------------------------- counting

extern "C" {
// The software population counts; each counts only the low 8/16/32/64 bits
// of its argument.  In the image they clobber no register but the result,
// so a call site may be rewritten into a population-count instruction.
#ifdef TOVIX_HOST
#define __TOVIX_HWEIGHT_ABI
#else
#define __TOVIX_HWEIGHT_ABI __attribute__((no_caller_saved_registers))
#endif
__TOVIX_HWEIGHT_ABI unsigned int __sw_hweight8(unsigned int w);
__TOVIX_HWEIGHT_ABI unsigned int __sw_hweight16(unsigned int w);
__TOVIX_HWEIGHT_ABI unsigned int __sw_hweight32(unsigned int w);
__TOVIX_HWEIGHT_ABI unsigned long __sw_hweight64(u64 w);

// Compiler support routines.  The single-word forms count in a 32-bit
// value (ctz of 0 is undefined, clz of 0 is 32); the double-word forms take
// the 64-bit value the compiler passes them (ctz of 0 is undefined, clz of
// 0 is 64).
int __ctzsi2(u32 val);
int __ctzdi2(u64 val);
int __clzsi2(u32 val);
int __clzdi2(u64 val);
}

// Constants are counted by the compiler; anything else by the routines above.
static __always_inline unsigned int hweight8(unsigned int w)
{
    return __builtin_constant_p(w) ? (unsigned int)__builtin_popcount(w & 0xffu) : __sw_hweight8(w);
}

static __always_inline unsigned int hweight16(unsigned int w)
{
    return __builtin_constant_p(w) ? (unsigned int)__builtin_popcount(w & 0xffffu) : __sw_hweight16(w);
}

static __always_inline unsigned int hweight32(unsigned int w)
{
    return __builtin_constant_p(w) ? (unsigned int)__builtin_popcount(w) : __sw_hweight32(w);
}

static __always_inline unsigned long hweight64(u64 w)
{
    return __builtin_constant_p(w) ? (unsigned long)__builtin_popcountll(w) : __sw_hweight64(w);
}

// ------------------------------------------------------------------ search

extern "C" {
// Searches of the bits [0, size); each returns size when nothing is found,
// and bits at or above size are never reported.
unsigned long find_next_bit(const bitmap_word *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const bitmap_word *addr, unsigned long size, unsigned long offset);
unsigned long find_first_bit(const bitmap_word *addr, unsigned long size);
unsigned long find_first_zero_bit(const bitmap_word *addr, unsigned long size);
// The highest set bit.
unsigned long find_last_bit(const bitmap_word *addr, unsigned long size);
}

#define for_each_set_bit(bit, addr, size)                        \
    for ((bit) = find_first_bit((addr), (size)); (bit) < (size); \
         (bit) = find_next_bit((addr), (size), (bit) + 1))

#define for_each_clear_bit(bit, addr, size)                           \
    for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size); \
         (bit) = find_next_zero_bit((addr), (size), (bit) + 1))
