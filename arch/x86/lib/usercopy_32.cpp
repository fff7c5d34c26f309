// The unchecked copies to and from memory that may fault, clearing it, the
// copy that never sleeps, and the string routines; the range checks in
// front of the copies are in lib/usercopy.cpp, the single values in
// getuser.cpp.
//
// Most accesses are one string instruction with an exception-table entry
// whose fixup simply continues after it: a faulting `rep movs` or `rep
// stos` leaves its remaining count in ECX, so the count of bytes not done
// needs no recovery code of its own.  The 64-byte block copies (buffers
// misaligned to each other on processors marked in movsl_mask, and the
// copies that bypass the cache) give each load and store an entry whose
// fixup knows how many bytes of the block were stored.
//
// Nothing here sleeps or takes a lock; with page faults disabled a fault
// fails at once.
#include <tovix/uaccess.h>

#include <tovix/extable.h>
#include <tovix/kernel.h>
#include <tovix/oflux.h>
#include <tovix/string.h>
#include <tovix/x86/cpufeature.h>

extern "C" {
unsigned long movsl_mask;
}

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

// rep stosb / rep stosl of zeros; the bytes or words left.
__always_inline unsigned long zero_bytes(void *&to, unsigned long n)
{
    __asm__ __volatile__("1: rep stosb\n"
                         "2:\n" _ASM_EXTABLE(1b, 2b)
                         : "+c"(n), "+D"(to)
                         : "a"(0)
                         : "memory");
    return n;
}

__always_inline unsigned long zero_words(void *&to, unsigned long n)
{
    __asm__ __volatile__("1: rep stosl\n"
                         "2:\n" _ASM_EXTABLE(1b, 2b)
                         : "+c"(n), "+D"(to)
                         : "a"(0)
                         : "memory");
    return n;
}

// Whole words, then the bytes after them; the bytes left.  A string
// instruction with a zero count still costs its set-up, so none is issued
// for nothing.
__always_inline unsigned long move_rest(void *to, const void *from, unsigned long n)
{
    unsigned long tail = n & 3;
    unsigned long left = move_words(to, from, n / 4);
    if (left)
        return left * 4 + tail;
    return tail ? move_bytes(to, from, tail) : 0;
}

// One 64-byte block as sixteen 32-bit loads and stores, the stores
// non-temporal when asked; the bytes stored before a fault (64 without
// one).  Each word is stored before the next is loaded, so the fixup of
// either access knows exactly how far the block got and nothing past the
// count returned was written.
template <bool NonTemporal>
__always_inline unsigned long move_block(void *to, const void *from)
{
    unsigned long done, w;
#define MOVE_BLOCK(store)                                                                         \
    __asm__ __volatile__(" .irp off, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60\n" \
                         "10: movl \\off(%[src]), %[w]\n"                                        \
                         "11: " store " %[w], \\off(%[dst])\n"                                   \
                         " .pushsection .fixup, \"ax\"\n"                                         \
                         "12: movl $\\off, %[done]\n"                                            \
                         " jmp 20f\n"                                                            \
                         " .popsection\n" _ASM_EXTABLE(10b, 12b) _ASM_EXTABLE(11b, 12b)           \
                         " .endr\n"                                                              \
                         " movl $64, %[done]\n"                                                  \
                         "20:\n"                                                                 \
                         : [done] "=r"(done), [w] "=&r"(w)                                        \
                         : [src] "r"(from), [dst] "r"(to)                                         \
                         : "memory")
    if constexpr (NonTemporal)
        MOVE_BLOCK("movnti");
    else
        MOVE_BLOCK("movl");
#undef MOVE_BLOCK
    return done;
}

// Reads one word at p so its cache line is on the way; false on a fault.
__always_inline bool touch(const void *p)
{
    unsigned long v;
    return __get_user(v, (const unsigned long *)p) == 0;
}

// Buffers misaligned to each other: 64-byte blocks while they last (a
// read first touches the source 32 and 64 bytes ahead while more than 67
// bytes remain), then words and bytes.
unsigned long copy_blocks(void *to, const void *from, unsigned long n, bool reading)
{
    char *d = static_cast<char *>(to);
    const char *s = static_cast<const char *>(from);
    for (; n >= 64; n -= 64, d += 64, s += 64) {
        if (reading && n > 67 && (!touch(s + 32) || !touch(s + 64)))
            return n;
        unsigned long done = move_block<false>(d, s);
        if (done < 64)
            return n - done;
    }
    return move_rest(d, s, n);
}

// The bytes not copied.  Longer copies first bring the destination to an
// 8-byte boundary a byte at a time, then move words, then the tail.
__always_inline unsigned long copy_user(void *to, const void *from, unsigned long n, bool reading)
{
    if (n >= 64 && (((unsigned long)to ^ (unsigned long)from) & movsl_mask)) [[unlikely]]
        return copy_blocks(to, from, n, reading);
    if (n > 7) {
        unsigned long head = -(unsigned long)to & 7;
        if (head) {
            n -= head;
            unsigned long left = move_bytes(to, from, head);
            if (left)
                return left + n;
        }
    }
    return move_rest(to, from, n);
}

// Large reads whose data should not displace the cache: non-temporal
// stores, fenced before the rest is moved the ordinary way.
unsigned long copy_user_nocache(void *to, const void *from, unsigned long n)
{
    if (n <= 64 || !boot_cpu_has(X86_FEATURE_SSE2))
        return copy_user(to, from, n, true);
    char *d = static_cast<char *>(to);
    const char *s = static_cast<const char *>(from);
    unsigned long done = 64;
    for (; n >= 64; n -= 64, d += 64, s += 64) {
        done = move_block<true>(d, s);
        if (done < 64)
            break;
    }
    __asm__ __volatile__("sfence" ::: "memory");
    if (done < 64)
        return n - done;
    return move_rest(d, s, n);
}

// What could not be read is cleared, so no stale kernel data stays in a
// partly filled buffer.
unsigned long clear_tail(void *to, unsigned long n, unsigned long left)
{
    if (left)
        memset((char *)to + (n - left), 0, left);
    return left;
}

// Bit 7 of each byte of the result is set for a zero byte of w; the
// lowest one always marks a real zero (borrows only run upwards).
constexpr unsigned long has_zero(unsigned long w) { return (w - 0x01010101ul) & ~w & 0x80808080ul; }

// The index of the first zero byte that has_zero found.
inline unsigned long first_zero(unsigned long zeros) { return __builtin_ctzl(zeros) / 8; }

// The length with its NUL of the string at src, scanning whole aligned
// words while any of the max bytes of its range remain; 0 on a fault or
// when the range holds no NUL, unless the caller's bound (not the limit)
// ended the range: then bound + 1.
long scan_user_string(unsigned long src, unsigned long max, bool bounded, long bound)
{
    unsigned long align = src & 3;
    const unsigned long *p = (const unsigned long *)(src - align);
    unsigned long w;
    if (__get_user(w, p))
        return 0;
    // The bytes before the string in its first word are not its NUL.
    w |= (1ul << (8 * align)) - 1;
    // Bytes of the string covered by the words read so far.
    for (unsigned long covered = 4 - align;; covered += 4) {
        // A NUL in the last word but past the range still ends the string:
        // the result is then above the caller's bound anyway, and the word
        // lies in the same page as the range's last byte.
        if (unsigned long zeros = has_zero(w))
            return (long)(covered - 4 + first_zero(zeros) + 1);
        if (covered >= max)
            break;
        if (__get_user(w, ++p))
            return 0;
    }
    return bounded ? (long)((unsigned long)bound + 1) : 0;
}

} // namespace

extern "C" {

unsigned long __copy_to_user_ll(void __user *to, const void *from, unsigned long n)
{
    return copy_user(to, from, n, false);
}

unsigned long __copy_from_user_ll_nozero(void *to, const void __user *from, unsigned long n)
{
    return copy_user(to, from, n, true);
}

unsigned long __copy_from_user_ll(void *to, const void __user *from, unsigned long n)
{
    return clear_tail(to, n, copy_user(to, from, n, true));
}

unsigned long __copy_from_user_ll_nocache_nozero(void *to, const void __user *from, unsigned long n)
{
    return copy_user_nocache(to, from, n);
}

unsigned long __copy_from_user_ll_nocache(void *to, const void __user *from, unsigned long n)
{
    return clear_tail(to, n, copy_user_nocache(to, from, n));
}

unsigned long __clear_user(void __user *to, unsigned long n)
{
    unsigned long tail = n & 3;
    unsigned long left = zero_words(to, n / 4);
    if (left)
        return left * 4 + tail;
    return zero_bytes(to, tail);
}

// The domain test needs hardware interrupts off for its moment only; the
// copy itself runs with page faults disabled, so a fault fails instead
// of sleeping.
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n)
{
    unsigned long start = (unsigned long)from, end = start + n;
    if (end < start || end > PAGE_OFFSET)
        return n;
    if (!oflux_root_p())
        return n;
    pagefault_disable();
    unsigned long left = __copy_from_user_ll_nozero(to, from, n);
    pagefault_enable();
    return left;
}

// Reads whole words while at least four bytes may be read; a word that
// faults hands over to the byte loop, which finds the exact place.
long strncpy_from_user(char *dst, const char __user *src, long count)
{
    unsigned long s = (unsigned long)src, limit = get_fs().seg;
    if (count <= 0)
        return 0;
    if (s >= limit)
        return -EFAULT;
    unsigned long max = limit - s < (unsigned long)count ? limit - s : (unsigned long)count;
    unsigned long res = 0;
    for (; max >= 4; res += 4, max -= 4) {
        unsigned long w;
        if (__get_user(w, (const unsigned long *)(s + res)))
            break;
        memcpy(dst + res, &w, 4);
        if (unsigned long zeros = has_zero(w))
            return (long)(res + first_zero(zeros));
    }
    for (; max; res++, max--) {
        char c;
        if (__get_user(c, (const char *)(s + res)))
            return -EFAULT;
        dst[res] = c;
        if (!c)
            return (long)res;
    }
    // count bytes without a NUL, or the limit came first.
    return res == (unsigned long)count ? count : -EFAULT;
}

long strnlen_user(const char __user *s, long n)
{
    unsigned long src = (unsigned long)s, limit = get_fs().seg;
    if (n <= 0 || src >= limit)
        return 0;
    bool bounded = (unsigned long)n <= limit - src;
    return scan_user_string(src, bounded ? (unsigned long)n : limit - src, bounded, n);
}

long strlen_user(const char __user *s)
{
    unsigned long src = (unsigned long)s, limit = get_fs().seg;
    if (src >= limit)
        return 0;
    return scan_user_string(src, limit - src, false, 0);
}

} // extern "C"
