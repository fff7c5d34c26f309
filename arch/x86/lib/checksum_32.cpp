// The Internet checksum.  Sums are accumulated in 64 bits and folded with
// end-around carry at the end, which on this 32-bit processor compiles to
// the add-with-carry chains the ones'-complement sum wants.
#include <tovix/errno.h>
#include <tovix/x86/checksum.h>

#ifndef TOVIX_HOST
#include <tovix/extable.h>
#endif

namespace {

typedef u32 __attribute__((may_alias, aligned(1))) u32_una;
typedef u16 __attribute__((may_alias, aligned(1))) u16_una;

// Ones'-complement fold of a 64-bit accumulator to 32 bits.
u32 fold32(u64 acc)
{
    acc = (acc & 0xffffffffu) + (acc >> 32);
    acc = (acc & 0xffffffffu) + (acc >> 32);
    return (u32)acc;
}

u32 rol8(u32 x)
{
    return (x << 8) | (x >> 24);
}

// Accesses for the copying checksum: in the kernel each one has an
// exception-table entry, so a fault on user memory (or on anything else)
// comes back as `false` instead of an oops.
#ifndef TOVIX_HOST
template <typename T>
bool load_nofault(const void *p, T *v)
{
    bool ok = true;
    T x;
    __asm__ __volatile__("1: mov %2, %1\n"
                         "2:\n"
                         " .pushsection .fixup, \"ax\"\n"
                         "3: movb $0, %0\n"
                         " xor %1, %1\n"
                         " jmp 2b\n"
                         " .popsection\n" _ASM_EXTABLE(1b, 3b)
                         : "+q"(ok), "=q"(x)
                         : "m"(*(const T __attribute__((may_alias, aligned(1))) *)p));
    *v = x;
    return ok;
}

template <typename T>
bool store_nofault(void *p, T v)
{
    bool ok = true;
    __asm__ __volatile__("1: mov %2, %1\n"
                         "2:\n"
                         " .pushsection .fixup, \"ax\"\n"
                         "3: movb $0, %0\n"
                         " jmp 2b\n"
                         " .popsection\n" _ASM_EXTABLE(1b, 3b)
                         : "+q"(ok), "=m"(*(T __attribute__((may_alias, aligned(1))) *)p)
                         : "q"(v));
    return ok;
}
#else
// The host tests run on memory that does not fault.
template <typename T>
bool load_nofault(const void *p, T *v)
{
    __builtin_memcpy(v, p, sizeof(T));
    return true;
}

template <typename T>
bool store_nofault(void *p, T v)
{
    __builtin_memcpy(p, &v, sizeof(T));
    return true;
}
#endif

} // namespace

__wsum csum_partial(const void *buff, int len, __wsum sum)
{
    const u8 *p = (const u8 *)buff;
    const bool odd = (uintptr_t)p & 1;
    u64 acc = sum;

    if (len <= 0)
        return sum;

    if (odd) {
        // The first byte is the low half of its unit; every later unit is
        // read one byte off.  Rotating the sum by 8 now and again at the
        // end puts each byte in its lane (a rotation by 16 folds to the
        // same checksum).
        acc = rol8(fold32(acc + *p++));
        len--;
    }
    if (((uintptr_t)p & 2) && len >= 2) {
        acc += *(const u16_una *)p;
        p += 2;
        len -= 2;
    }
    for (; len >= 4; len -= 4, p += 4)
        acc += *(const u32_una *)p;
    // The last one to three bytes, as the low end of a zero-padded word.
    u32 tail = 0;
    for (int i = 0; i < len; i++)
        tail |= (u32)p[i] << (8 * i);
    acc += tail;

    u32 result = fold32(acc);
    return odd ? rol8(result) : result;
}

__wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum,
                                 int *src_err_ptr, int *dst_err_ptr)
{
    const u8 *s = (const u8 *)src;
    u8 *d = (u8 *)dst;
    u64 acc = sum;
    int n = len;

    // Whole words, whatever the alignment of either side.
    for (; n >= 4; n -= 4, s += 4, d += 4) {
        u32 w;
        if (!load_nofault(s, &w))
            goto src_fault;
        if (!store_nofault(d, w))
            goto dst_fault;
        acc += w;
    }
    // A 2-byte unit, then a last byte.  With both, the unit goes to the
    // upper half and the byte to the low half of one word (the unit's
    // lanes fold the same either way).
    if (n > 0) {
        u32 tail = 0;
        if (n & 2) {
            u16 h;
            if (!load_nofault(s, &h))
                goto src_fault;
            if (!store_nofault(d, h))
                goto dst_fault;
            tail = h;
            s += 2;
            d += 2;
        }
        if (n & 1) {
            u8 b;
            if (!load_nofault(s, &b))
                goto src_fault;
            if (!store_nofault(d, b))
                goto dst_fault;
            tail = (tail << 16) | b;
        }
        acc += tail;
    }
    return fold32(acc);

src_fault:
    *src_err_ptr = -EFAULT;
    // Leave nothing of the source's old contents half-copied.
    for (int i = 0; i < len; i++)
        store_nofault((u8 *)dst + i, (u8)0);
    return fold32(acc);

dst_fault:
    *dst_err_ptr = -EFAULT;
    return fold32(acc);
}
