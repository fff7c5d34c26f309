// Copies to and from memory that may fault, and the length of a string
// there.
//
// Each access that may fault is one string-move or load instruction with
// an exception-table entry whose fixup simply continues after it: a
// faulting `rep movs` leaves its remaining count in ECX, so the count of
// bytes not done needs no recovery code of its own.  The routines never
// sleep and take no lock; with page faults disabled a fault fails at once.
//
// Copies of 64 bytes or more between mutually misaligned buffers use the
// same string moves; an unrolled loop for them is a possible refinement.
#include <tovix/uaccess.h>

#include <tovix/extable.h>
#include <tovix/kernel.h>
#include <tovix/string.h>

namespace {

// rep movsb over n bytes; the bytes left when a fault stopped it.
__always_inline unsigned long move_bytes(void *&to, const void *&from, unsigned long n)
{
    __asm__ __volatile__("1: rep movsb\n"
                         "2:\n" _ASM_EXTABLE(1b, 2b)
                         : "+c"(n), "+D"(to), "+S"(from)
                         :
                         : "memory");
    return n;
}

// rep movsl over n words; the words left when a fault stopped it.
__always_inline unsigned long move_words(void *&to, const void *&from, unsigned long n)
{
    __asm__ __volatile__("1: rep movsl\n"
                         "2:\n" _ASM_EXTABLE(1b, 2b)
                         : "+c"(n), "+D"(to), "+S"(from)
                         :
                         : "memory");
    return n;
}

// One aligned word; false on a fault.
__always_inline bool load_word(unsigned long addr, unsigned long *val)
{
    int ok = 1;
    unsigned long v = 0;
    __asm__ __volatile__("1: movl (%2), %1\n"
                         "2:\n"
                         " .section .fixup, \"ax\"\n"
                         "3: xorl %0, %0\n"
                         " jmp 2b\n"
                         " .previous\n" _ASM_EXTABLE(1b, 3b)
                         : "+r"(ok), "+r"(v)
                         : "r"(addr));
    *val = v;
    return ok;
}

// The bytes not copied.  Longer copies first bring the destination to an
// 8-byte boundary a byte at a time, then move words, then the tail.
unsigned long copy_user(void *to, const void *from, unsigned long n)
{
    if (n > 7) {
        unsigned long head = -(unsigned long)to & 7;
        n -= head;
        unsigned long left = move_bytes(to, from, head);
        if (left)
            return left + n;
    }
    unsigned long tail = n & 3;
    unsigned long left = move_words(to, from, n / 4);
    if (left)
        return left * 4 + tail;
    return move_bytes(to, from, tail);
}

// Bit 7 of each byte of the result is set for a zero byte of w; the
// lowest one always marks a real zero (borrows only run upwards).
constexpr unsigned long zero_bytes(unsigned long w) { return (w - 0x01010101ul) & ~w & 0x80808080ul; }

} // namespace

extern "C" {

unsigned long __copy_to_user_ll(void *to, const void *from, unsigned long n) { return copy_user(to, from, n); }

unsigned long __copy_from_user_ll_nozero(void *to, const void *from, unsigned long n)
{
    return copy_user(to, from, n);
}

// What could not be read is cleared, so no stale kernel data stays in a
// partly filled buffer.
unsigned long __copy_from_user_ll(void *to, const void *from, unsigned long n)
{
    unsigned long left = copy_user(to, from, n);
    if (left)
        memset((char *)to + (n - left), 0, left);
    return left;
}

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
    if (access_ok(from, n))
        return __copy_from_user_ll(to, from, n);
    memset(to, 0, n);
    return n;
}

unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
    if (access_ok(to, n))
        return __copy_to_user_ll(to, from, n);
    return n;
}

// Scans whole aligned words: the bytes before s in its first word are
// made non-zero, and the count is kept relative to that word's start.
long strnlen_user(const char *s, long n)
{
    unsigned long src = (unsigned long)s, limit = get_fs().seg;
    if (n <= 0 || src >= limit)
        return 0;
    unsigned long max = limit - src < (unsigned long)n ? limit - src : (unsigned long)n;
    unsigned long align = src & 3;
    src -= align;
    max += align;

    unsigned long word;
    if (!load_word(src, &word))
        return 0;
    word |= (1ul << (8 * align)) - 1;

    unsigned long res = 0;
    for (;;) {
        unsigned long zeros = zero_bytes(word);
        if (zeros)
            return (long)(res + __builtin_ctzl(zeros) / 8 + 1 - align);
        res += 4;
        if (max < 4)
            break;
        max -= 4;
        if (!load_word(src + res, &word))
            return 0;
    }
    res -= align;
    // Out of room: at the caller's bound that means "longer than n"; at
    // the address limit, a string that does not end where it may be read.
    if (res >= (unsigned long)n)
        return n + 1;
    return 0;
}

} // extern "C"
