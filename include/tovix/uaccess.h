// Access to memory that may fault: user memory, and kernel memory that
// may not be mapped.
//
// Every access that may fault is made by an instruction with an
// exception-table entry; a fault that cannot be resolved resumes at the
// entry's recovery code and the routine reports what it did not manage:
// copies the number of bytes not copied, single values and strings
// -EFAULT.  Copies into the kernel clear what they could not fill, so no
// stale kernel data survives a partly failed read (the _nozero and
// _inatomic forms excepted).  The checked forms test the range against
// the current task's address limit before touching anything; the forms
// with leading underscores leave that to the caller (access_ok).
//
// No lock is taken.  An access may sleep while the fault handler brings a
// page in; with page faults disabled (pagefault_disable) a fault is never
// resolved by sleeping, it fails at once.
#pragma once

#include <type_traits>

#include <tovix/errno.h>
#include <tovix/extable.h>
#include <tovix/preempt.h>
#include <tovix/string.h>
#include <tovix/types.h>
#include <tovix/x86/page.h>
#include <tovix/x86/thread_info.h>

#ifndef __user
#define __user
#endif

// The address limit: a user range [addr, addr + n) is acceptable when it
// does not wrap and ends at or below the current task's limit.  User
// tasks run with USER_DS; kernel code raises it to KERNEL_DS to let the
// same routines reach kernel memory.
#define USER_DS (mm_segment_t{PAGE_OFFSET})

#ifndef TOVIX_HOST
#define KERNEL_DS (mm_segment_t{KERNEL_DS_LIMIT})

// The record at the base of the running task's kernel stack.
static __always_inline struct thread_info *current_thread_info(void)
{
    unsigned long sp;
    __asm__("movl %%esp, %0" : "=r"(sp));
    return (struct thread_info *)(sp & ~(THREAD_SIZE - 1));
}

static inline mm_segment_t get_fs(void) { return current_thread_info()->addr_limit; }
static inline void set_fs(mm_segment_t fs) { current_thread_info()->addr_limit = fs; }
#else
// The host test program keeps one limit of its own, at first the whole
// (64-bit) address space (tests/host/support/uaccess_host.cpp).
#define KERNEL_DS (mm_segment_t{~0ul})
extern "C" {
mm_segment_t get_fs(void);
void set_fs(mm_segment_t fs);
}
#endif

// Whether [addr, addr + n) lies below the limit without wrapping.
static inline bool access_ok(const void __user *addr, unsigned long n)
{
    unsigned long a = (unsigned long)addr, end = a + n;
    return end >= a && end <= get_fs().seg;
}

extern "C" {

// Set by processor identification: copies of 64 bytes or more whose
// source and destination differ in these low address bits use the
// unrolled 64-byte loop instead of word moves.
extern unsigned long movsl_mask;

// Against the current address limit; _copy_from_user clears what it
// could not read (all n bytes for a bad range), _copy_to_user writes
// nothing for a bad range.
unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);
// No limit check.  The _nozero forms leave what they could not read as it
// was; the _nocache forms keep large copies out of the cache.
unsigned long __copy_from_user_ll(void *to, const void __user *from, unsigned long n);
unsigned long __copy_from_user_ll_nozero(void *to, const void __user *from, unsigned long n);
unsigned long __copy_from_user_ll_nocache(void *to, const void __user *from, unsigned long n);
unsigned long __copy_from_user_ll_nocache_nozero(void *to, const void __user *from, unsigned long n);
unsigned long __copy_to_user_ll(void __user *to, const void *from, unsigned long n);
// The bytes not cleared; clear_user returns n for a bad range.
unsigned long clear_user(void __user *to, unsigned long n);
unsigned long __clear_user(void __user *to, unsigned long n);
// From any context, never sleeping: n (nothing copied) for a range not
// wholly below PAGE_OFFSET or when the pipeline's root domain is not the
// one running; else the bytes not copied, the rest of `to` left as it was.
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n);

// The string's length without its NUL, count when count bytes held none
// (dst is then not terminated), 0 for count <= 0, -EFAULT on a fault or
// when the limit comes first.  Up to 3 bytes after the NUL may be written
// too, never beyond count.
long strncpy_from_user(char *dst, const char __user *src, long count);
// The length with the NUL; above n when none lies within n bytes; 0 on a
// fault, for n <= 0, or when the limit comes before a NUL.
long strnlen_user(const char __user *s, long n);
long strlen_user(const char __user *s);

// A copy into a kernel object larger than the object: warns.
void copy_from_user_overflow(void);

// Kernel memory that may not be mapped: 0 or -EFAULT, never an oops.
long __probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);

} // extern "C"

static inline unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    return _copy_to_user(to, from, n);
}
static inline unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n)
{
    return __copy_from_user_ll(to, from, n);
}
static inline unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n)
{
    return __copy_to_user_ll(to, from, n);
}
// For callers with page faults disabled: what was not read stays as it was.
static inline unsigned long __copy_from_user_inatomic(void *to, const void __user *from, unsigned long n)
{
    return __copy_from_user_ll_nozero(to, from, n);
}

// `room` is the size of the object at `to` as the compiler knows it
// ((size_t)-1 when it does not).  A larger copy is refused: the object is
// cleared and nothing is read.
static __always_inline unsigned long __copy_from_user_sized(void *to, const void __user *from, unsigned long n,
                                                            size_t room, bool *warned)
{
    if (likely(room == (size_t)-1 || room >= n))
        return _copy_from_user(to, from, n);
    if (!*warned) {
        *warned = true;
        copy_from_user_overflow();
    }
    memset(to, 0, room);
    return n;
}

// The object size must be taken where `to` is known, and the warning is
// given once for each place that copies: a macro.
#define copy_from_user(to, from, n)                                                                \
    ({                                                                                            \
        static bool __copy_from_user_warned;                                                      \
        __copy_from_user_sized((to), (from), (n), __builtin_object_size((to), 0),                 \
                               &__copy_from_user_warned);                                         \
    })

// ---- Single values: 1, 2, 4 or 8 bytes.
//
// get_user(x, ptr) and put_user(x, ptr) check that the whole object lies
// below the limit; __get_user and __put_user leave that to the caller.
// Each yields 0 or -EFAULT; a failed read stores 0 in x.

#define get_user(x, ptr) __get_user_check((x), (ptr))
#define put_user(x, ptr) __put_user_check((x), (ptr))
#define __get_user(x, ptr) __get_user_nocheck((x), (ptr))
#define __put_user(x, ptr) __put_user_nocheck((x), (ptr))

template <typename T>
inline constexpr bool user_value_size = sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8;

#ifndef TOVIX_HOST
extern "C" {
// The checked single-value routines keep a calling convention of their
// own, so that an inlined get_user or put_user is one call with nothing
// spilled.  Reads take the address in EAX and return 0 or -EFAULT in EAX,
// the value (0 on a fault) in EDX and, for 8 bytes, its high half in ECX.
// Writes take the value in EAX (the high half in EDX), the address in
// ECX, return 0 or -EFAULT in EAX and change EBX.
void __get_user_1(void);
void __get_user_2(void);
void __get_user_4(void);
void __get_user_8(void);
void __put_user_1(void);
void __put_user_2(void);
void __put_user_4(void);
void __put_user_8(void);
}

template <typename X, typename T>
static __always_inline int __get_user_check(X &x, const T __user *ptr)
{
    static_assert(user_value_size<T>, "get_user reads 1, 2, 4 or 8 bytes");
    int err;
    if constexpr (sizeof(T) == 8) {
        unsigned long lo, hi;
        __asm__ __volatile__("call __get_user_8" : "=a"(err), "=d"(lo), "=c"(hi) : "0"(ptr) : "memory");
        x = (X)(T)((u64)hi << 32 | lo);
    } else {
        unsigned long v;
        if constexpr (sizeof(T) == 1)
            __asm__ __volatile__("call __get_user_1" : "=a"(err), "=d"(v) : "0"(ptr) : "memory");
        else if constexpr (sizeof(T) == 2)
            __asm__ __volatile__("call __get_user_2" : "=a"(err), "=d"(v) : "0"(ptr) : "memory");
        else
            __asm__ __volatile__("call __get_user_4" : "=a"(err), "=d"(v) : "0"(ptr) : "memory");
        x = (X)(T)v;
    }
    return err;
}

template <typename X, typename T>
static __always_inline int __put_user_check(X x, T __user *ptr)
{
    static_assert(user_value_size<T>, "put_user writes 1, 2, 4 or 8 bytes");
    int err;
    if constexpr (sizeof(T) == 8) {
        u64 v = (u64)(T)x;
        __asm__ __volatile__("call __put_user_8"
                             : "=a"(err)
                             : "0"((u32)v), "d"((u32)(v >> 32)), "c"(ptr)
                             : "ebx", "memory");
    } else {
        unsigned long v = (unsigned long)(T)x;
        if constexpr (sizeof(T) == 1)
            __asm__ __volatile__("call __put_user_1" : "=a"(err) : "0"(v), "c"(ptr) : "ebx", "memory");
        else if constexpr (sizeof(T) == 2)
            __asm__ __volatile__("call __put_user_2" : "=a"(err) : "0"(v), "c"(ptr) : "ebx", "memory");
        else
            __asm__ __volatile__("call __put_user_4" : "=a"(err) : "0"(v), "c"(ptr) : "ebx", "memory");
    }
    return err;
}

// One load or store of user memory; a fault sets err to -EFAULT (and
// clears the loaded value).
#define __uaccess_load(insn, err, val, ptr)                                            \
    __asm__ __volatile__("1: " insn " (%[p]), %[v]\n"                                  \
                         "2:\n"                                                        \
                         " .section .fixup, \"ax\"\n"                                  \
                         "3: movl %[efault], %[e]\n"                                   \
                         " xorl %[v], %[v]\n"                                          \
                         " jmp 2b\n"                                                   \
                         " .previous\n" _ASM_EXTABLE(1b, 3b)                           \
                         : [e] "+r"(err), [v] "=r"(val)                                \
                         : [p] "r"(ptr), [efault] "i"(-EFAULT)                         \
                         : "memory")
#define __uaccess_store(insn, cons, err, val, ptr)                                     \
    __asm__ __volatile__("1: " insn ", (%[p])\n"                                       \
                         "2:\n"                                                        \
                         " .section .fixup, \"ax\"\n"                                  \
                         "3: movl %[efault], %[e]\n"                                   \
                         " jmp 2b\n"                                                   \
                         " .previous\n" _ASM_EXTABLE(1b, 3b)                           \
                         : [e] "+r"(err)                                               \
                         : [v] cons(val), [p] "r"(ptr), [efault] "i"(-EFAULT)          \
                         : "memory")

template <typename X, typename T>
static __always_inline int __get_user_nocheck(X &x, const T __user *ptr)
{
    static_assert(user_value_size<T>, "__get_user reads 1, 2, 4 or 8 bytes");
    int err = 0;
    if constexpr (sizeof(T) == 8) {
        const u32 __user *half = (const u32 __user *)ptr;
        unsigned long lo, hi;
        __uaccess_load("movl", err, lo, half);
        __uaccess_load("movl", err, hi, half + 1);
        // Both halves or nothing.
        x = err ? (X)(T)0 : (X)(T)((u64)hi << 32 | lo);
    } else {
        unsigned long v;
        if constexpr (sizeof(T) == 1)
            __uaccess_load("movzbl", err, v, ptr);
        else if constexpr (sizeof(T) == 2)
            __uaccess_load("movzwl", err, v, ptr);
        else
            __uaccess_load("movl", err, v, ptr);
        x = (X)(T)v;
    }
    return err;
}

template <typename X, typename T>
static __always_inline int __put_user_nocheck(X x, T __user *ptr)
{
    static_assert(user_value_size<T>, "__put_user writes 1, 2, 4 or 8 bytes");
    int err = 0;
    if constexpr (sizeof(T) == 8) {
        u64 v = (u64)(T)x;
        u32 __user *half = (u32 __user *)ptr;
        __uaccess_store("movl %[v]", "r", err, (u32)v, half);
        if (!err)
            __uaccess_store("movl %[v]", "r", err, (u32)(v >> 32), half + 1);
    } else {
        unsigned long v = (unsigned long)(T)x;
        if constexpr (sizeof(T) == 1)
            __uaccess_store("movb %b[v]", "q", err, v, ptr);
        else if constexpr (sizeof(T) == 2)
            __uaccess_store("movw %w[v]", "r", err, v, ptr);
        else
            __uaccess_store("movl %[v]", "r", err, v, ptr);
    }
    return err;
}
#undef __uaccess_load
#undef __uaccess_store
#else
// The host test program reads and writes single values through its user
// copies, which fault where a test says.
template <typename X, typename T>
static inline int __get_user_check(X &x, const T __user *ptr)
{
    static_assert(user_value_size<T>, "get_user reads 1, 2, 4 or 8 bytes");
    std::remove_cv_t<T> v;
    if (_copy_from_user(&v, ptr, sizeof(v))) {
        x = (X)(T)0;
        return -EFAULT;
    }
    x = (X)v;
    return 0;
}
template <typename X, typename T>
static inline int __put_user_check(X x, T __user *ptr)
{
    static_assert(user_value_size<T>, "put_user writes 1, 2, 4 or 8 bytes");
    T v = (T)x;
    return _copy_to_user(ptr, &v, sizeof(v)) ? -EFAULT : 0;
}
template <typename X, typename T>
static inline int __get_user_nocheck(X &x, const T __user *ptr)
{
    static_assert(user_value_size<T>, "__get_user reads 1, 2, 4 or 8 bytes");
    std::remove_cv_t<T> v;
    if (__copy_from_user_ll(&v, ptr, sizeof(v))) {
        x = (X)(T)0;
        return -EFAULT;
    }
    x = (X)v;
    return 0;
}
template <typename X, typename T>
static inline int __put_user_nocheck(X x, T __user *ptr)
{
    static_assert(user_value_size<T>, "__put_user writes 1, 2, 4 or 8 bytes");
    T v = (T)x;
    return __copy_to_user_ll(ptr, &v, sizeof(v)) ? -EFAULT : 0;
}
#endif

// Page faults taken from here on fail through the exception table instead
// of sleeping (the preemption count says "atomic").
static inline void pagefault_disable(void) { preempt_disable(); }
static inline void pagefault_enable(void) { preempt_enable(); }
