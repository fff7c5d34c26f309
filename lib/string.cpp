// Byte-string and memory operations.
//
// The hot copy, fill, length, compare and search routines use the x86
// string instructions in the kernel.  The host test build has no business
// running 32-bit string instructions, so each of those has a portable
// twin below with the same contract; everything else is one plain C++
// version shared by both builds.
//
// Counts are size_t throughout and are never reinterpreted as signed: a
// count of 2^31 or more means "that many", not "nothing".
#include <tovix/bug.h>
#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// Word access at any alignment without breaking aliasing rules; the
// compiler turns each into one move.
inline u32 load32(const u8 *p)
{
    u32 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

inline void store32(u8 *p, u32 v) { __builtin_memcpy(p, &v, sizeof(v)); }

inline u16 load16(const u8 *p)
{
    u16 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

inline void store16(u8 *p, u16 v) { __builtin_memcpy(p, &v, sizeof(v)); }

// Hides a pointer's progress from the optimiser.  Without it the compiler
// may recognise a copy or fill loop and replace it by a call to memcpy,
// memmove or memset, which inside those very routines never returns.
template <typename T>
inline void opaque(T *&p)
{
    asm("" : "+r"(p));
}

} // namespace

#ifndef TOVIX_HOST
// ---------------------------------------------------------------------------
// x86 string instructions.  The direction flag is clear on entry to any C
// function; only the backward word move sets it, and clears it again.

void *memcpy(void *to, const void *from, size_t n)
{
    void *d = to;
    const void *s = from;
    size_t words = n / 4, bytes = n % 4;
    asm volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(bytes) : : "memory");
    return to;
}

// Word stores for the aligned middle: a page clear is 1,024 stores, not
// 4,096.  Short fills stay bytes, where aligning would cost more than it
// saves.
void *memset(void *s, int c, size_t n)
{
    void *d = s;
    if (n >= 16) {
        const u32 pattern = (u8)c * 0x01010101u;
        size_t head = -(uintptr_t)s & 3;
        size_t words = (n - head) / 4;
        n = (n - head) % 4;
        asm volatile("rep stosb" : "+D"(d), "+c"(head) : "a"(pattern) : "memory");
        asm volatile("rep stosl" : "+D"(d), "+c"(words) : "a"(pattern) : "memory");
    }
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return s;
}

namespace {

// Word-by-word from the lowest word up.
inline void move_words_up(u8 *d, const u8 *s, size_t words)
{
    asm volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
}

// Word-by-word from the highest word down; d and s address the last word.
inline void move_words_down(u8 *d, const u8 *s, size_t words)
{
    asm volatile("std\n\t"
                 "rep movsl\n\t"
                 "cld"
                 : "+D"(d), "+S"(s), "+c"(words)
                 :
                 : "memory");
}

} // namespace

char *strcpy(char *dest, const char *src)
{
    char *d = dest;
    int ax;
    asm volatile("1:\tlodsb\n\t"
                 "stosb\n\t"
                 "testb %%al, %%al\n\t"
                 "jne 1b"
                 : "+S"(src), "+D"(d), "=&a"(ax)
                 :
                 : "memory", "cc");
    return dest;
}

char *strncpy(char *dest, const char *src, size_t count)
{
    char *d = dest;
    int ax;
    // The count runs down as an unsigned number: the borrow out of 0 ends
    // the copy.  After the terminator, al is 0 and the rest is filled.
    asm volatile("1:\tsub $1, %[n]\n\t"
                 "jb 2f\n\t"
                 "lodsb\n\t"
                 "stosb\n\t"
                 "testb %%al, %%al\n\t"
                 "jne 1b\n\t"
                 "rep stosb\n"
                 "2:"
                 : "+S"(src), "+D"(d), [n] "+c"(count), "=&a"(ax)
                 :
                 : "memory", "cc");
    return dest;
}

char *strncat(char *dest, const char *src, size_t count)
{
    char *d = dest + strlen(dest);
    int ax;
    asm volatile("1:\tsub $1, %[n]\n\t"
                 "jb 2f\n\t"
                 "lodsb\n\t"
                 "stosb\n\t"
                 "testb %%al, %%al\n\t"
                 "jne 1b\n\t"
                 "jmp 3f\n"
                 "2:\tmovb $0, (%[d])\n"
                 "3:"
                 : "+S"(src), [d] "+D"(d), [n] "+c"(count), "=&a"(ax)
                 :
                 : "memory", "cc");
    return dest;
}

int strcmp(const char *a, const char *b)
{
    int res;
    // scasb subtracts b's byte from a's: the borrow says a < b (unsigned).
    asm("1:\tlodsb\n\t"
        "scasb\n\t"
        "jne 2f\n\t"
        "testb %%al, %%al\n\t"
        "jne 1b\n\t"
        "xorl %%eax, %%eax\n\t"
        "jmp 3f\n"
        "2:\tsbbl %%eax, %%eax\n\t"
        "orl $1, %%eax\n"
        "3:"
        : "=&a"(res), "+S"(a), "+D"(b)
        :
        : "memory", "cc");
    return res;
}
EXPORT_SYMBOL(strcmp);

int strncmp(const char *a, const char *b, size_t count)
{
    int res;
    asm("1:\tsub $1, %[n]\n\t"
        "jb 2f\n\t"
        "lodsb\n\t"
        "scasb\n\t"
        "jne 3f\n\t"
        "testb %%al, %%al\n\t"
        "jne 1b\n"
        "2:\txorl %%eax, %%eax\n\t"
        "jmp 4f\n"
        "3:\tsbbl %%eax, %%eax\n\t"
        "orl $1, %%eax\n"
        "4:"
        : "=&a"(res), "+S"(a), "+D"(b), [n] "+c"(count)
        :
        : "memory", "cc");
    return res;
}

char *strchr(const char *s, int c)
{
    int ax = c;
    // ah keeps the byte sought; a miss leaves 1 in the pointer so that the
    // final decrement yields NULL.
    asm("movb %%al, %%ah\n"
        "1:\tlodsb\n\t"
        "cmpb %%ah, %%al\n\t"
        "je 2f\n\t"
        "testb %%al, %%al\n\t"
        "jne 1b\n\t"
        "mov $1, %[p]\n"
        "2:\tdec %[p]"
        : [p] "+S"(s), "+a"(ax)
        :
        : "memory", "cc");
    return const_cast<char *>(s);
}
EXPORT_SYMBOL(strchr);

size_t strlen(const char *s)
{
    const char *p = s;
    size_t n = ~size_t(0);
    asm("repne scasb" : "+D"(p), "+c"(n) : "a"(0) : "memory", "cc");
    // p is one past the terminator.
    return size_t(p - s) - 1;
}

size_t strnlen(const char *s, size_t count)
{
    if (!count)
        return 0;
    const char *p = s;
    // Stops after the terminator or after count bytes, whichever is first.
    asm("repne scasb" : "+D"(p), "+c"(count) : "a"(0) : "memory", "cc");
    size_t seen = size_t(p - s);
    return p[-1] == '\0' ? seen - 1 : seen;
}

void *memchr(const void *s, int c, size_t n)
{
    if (!n)
        return nullptr;
    const u8 *p = static_cast<const u8 *>(s);
    asm("repne scasb" : "+D"(p), "+c"(n) : "a"(c) : "memory", "cc");
    // The scan stops on the match or on the last byte, which may match too.
    return p[-1] == (u8)c ? const_cast<u8 *>(p - 1) : nullptr;
}

void *memscan(void *s, int c, size_t n)
{
    if (!n)
        return s;
    u8 *p = static_cast<u8 *>(s);
    asm("repne scasb" : "+D"(p), "+c"(n) : "a"(c) : "memory", "cc");
    return p[-1] == (u8)c ? p - 1 : p;
}

#else
// ---------------------------------------------------------------------------
// Portable twins of the routines above, for the host test build.

void *memcpy(void *to, const void *from, size_t n)
{
    u8 *d = static_cast<u8 *>(to);
    const u8 *s = static_cast<const u8 *>(from);
    for (size_t words = n / 4; words; --words, d += 4, s += 4) {
        store32(d, load32(s));
        opaque(d);
    }
    for (size_t bytes = n % 4; bytes; --bytes) {
        *d++ = *s++;
        opaque(d);
    }
    return to;
}

// The same split as the target's: bytes to a word boundary, aligned words,
// a byte tail; short fills all bytes.
void *memset(void *s, int c, size_t n)
{
    u8 *d = static_cast<u8 *>(s);
    if (n >= 16) {
        const u32 pattern = (u8)c * 0x01010101u;
        size_t head = -(uintptr_t)s & 3;
        size_t words = (n - head) / 4;
        n = (n - head) % 4;
        for (; head; --head) {
            *d++ = (u8)c;
            opaque(d);
        }
        for (; words; --words, d += 4) {
            store32(d, pattern);
            opaque(d);
        }
    }
    for (; n; --n) {
        *d++ = (u8)c;
        opaque(d);
    }
    return s;
}

namespace {

inline void move_words_up(u8 *d, const u8 *s, size_t words)
{
    for (; words; --words, d += 4, s += 4) {
        store32(d, load32(s));
        opaque(d);
    }
}

inline void move_words_down(u8 *d, const u8 *s, size_t words)
{
    for (; words; --words, d -= 4, s -= 4) {
        store32(d, load32(s));
        opaque(d);
    }
}

} // namespace

char *strcpy(char *dest, const char *src)
{
    char *d = dest;
    while ((*d++ = *src++) != '\0')
        ;
    return dest;
}

char *strncpy(char *dest, const char *src, size_t count)
{
    char *d = dest;
    for (; count; --count) {
        if ((*d++ = *src++) == '\0') {
            memset(d, 0, count - 1);
            break;
        }
    }
    return dest;
}

char *strncat(char *dest, const char *src, size_t count)
{
    char *d = dest + strlen(dest);
    for (; count; --count) {
        if ((*d++ = *src++) == '\0')
            return dest;
    }
    *d = '\0';
    return dest;
}

int strcmp(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        u8 ca = (u8)*a, cb = (u8)*b;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
}

int strncmp(const char *a, const char *b, size_t count)
{
    for (; count; --count, ++a, ++b) {
        u8 ca = (u8)*a, cb = (u8)*b;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            break;
    }
    return 0;
}

char *strchr(const char *s, int c)
{
    for (;; ++s) {
        if (*s == (char)c)
            return const_cast<char *>(s);
        if (!*s)
            return nullptr;
    }
}

size_t strlen(const char *s)
{
    const char *p = s;
    while (*p)
        ++p;
    return size_t(p - s);
}

size_t strnlen(const char *s, size_t count)
{
    size_t n = 0;
    while (n < count && s[n])
        ++n;
    return n;
}

void *memchr(const void *s, int c, size_t n)
{
    const u8 *p = static_cast<const u8 *>(s);
    for (; n; --n, ++p)
        if (*p == (u8)c)
            return const_cast<u8 *>(p);
    return nullptr;
}

void *memscan(void *s, int c, size_t n)
{
    u8 *p = static_cast<u8 *>(s);
    for (; n; --n, ++p)
        if (*p == (u8)c)
            break;
    return p;
}

#endif // TOVIX_HOST

// ---------------------------------------------------------------------------
// memmove: small and misaligned copies use 16-byte blocks and overlapping
// head/tail accesses; only long copies whose addresses agree in their low
// 8 bits are worth the word string move.

namespace {

constexpr size_t MOVE_WORDS_MIN = 680;

// 0 to 15 bytes.  Everything is read before anything is written, so any
// overlap between the two areas is harmless.
inline void move_tail(u8 *d, const u8 *s, size_t n)
{
    if (n >= 8) {
        u32 a = load32(s), b = load32(s + 4);
        u32 y = load32(s + n - 8), z = load32(s + n - 4);
        store32(d, a);
        store32(d + 4, b);
        store32(d + n - 8, y);
        store32(d + n - 4, z);
    } else if (n >= 4) {
        u32 a = load32(s), z = load32(s + n - 4);
        store32(d, a);
        store32(d + n - 4, z);
    } else if (n >= 2) {
        u16 a = load16(s), z = load16(s + n - 2);
        store16(d, a);
        store16(d + n - 2, z);
    } else if (n == 1) {
        *d = *s;
    }
}

} // namespace

void *memmove(void *to, const void *from, size_t n)
{
    u8 *d = static_cast<u8 *>(to);
    const u8 *s = static_cast<const u8 *>(from);
    bool same_low_bits = ((uintptr_t(d) ^ uintptr_t(s)) & 0xff) == 0;

    if (n < 16) {
        move_tail(d, s, n);
        return to;
    }

    if (s >= d) {
        // Forward.  Writes stay below the reads still to come.
        if (n >= MOVE_WORDS_MIN && same_low_bits) {
            u32 last = load32(s + n - 4);
            move_words_up(d, s, n / 4);
            store32(d + n - 4, last); // the 0-3 bytes the words left
            return to;
        }
        for (; n >= 16; n -= 16, d += 16, s += 16) {
            u32 a = load32(s), b = load32(s + 4), c = load32(s + 8), e = load32(s + 12);
            store32(d, a);
            store32(d + 4, b);
            store32(d + 8, c);
            store32(d + 12, e);
            opaque(d);
        }
        move_tail(d, s, n);
        return to;
    }

    // Backward: the destination lies above the source.
    if (n >= MOVE_WORDS_MIN && same_low_bits) {
        u32 first = load32(s);
        move_words_down(d + n - 4, s + n - 4, n / 4);
        store32(d, first); // the 0-3 bytes the words left
        return to;
    }
    for (; n >= 16; n -= 16) {
        const u8 *sb = s + n - 16;
        u8 *db = d + n - 16;
        u32 a = load32(sb), b = load32(sb + 4), c = load32(sb + 8), e = load32(sb + 12);
        store32(db + 12, e);
        store32(db + 8, c);
        store32(db + 4, b);
        store32(db, a);
        opaque(d);
    }
    move_tail(d, s, n);
    return to;
}

// ---------------------------------------------------------------------------
// Byte-loop operations, the same in both builds.

char *strcat(char *dest, const char *src)
{
    strcpy(dest + strlen(dest), src);
    return dest;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const u8 *p = static_cast<const u8 *>(a);
    const u8 *q = static_cast<const u8 *>(b);
    for (; n; --n, ++p, ++q)
        if (*p != *q)
            return int(*p) - int(*q);
    return 0;
}

int strcasecmp(const char *a, const char *b)
{
    int ca, cb;
    do {
        ca = tolower(*a++);
        cb = tolower(*b++);
    } while (ca == cb && ca != 0);
    return ca - cb;
}

int strncasecmp(const char *a, const char *b, size_t n)
{
    int ca = 0, cb = 0;
    while (n--) {
        ca = tolower(*a++);
        cb = tolower(*b++);
        if (ca != cb || ca == 0)
            break;
    }
    return ca - cb;
}

// Folds only bytes that differ; a terminator on either side ends the
// comparison with the raw bytes.
int strnicmp(const char *a, const char *b, size_t n)
{
    int ca = 0, cb = 0;
    for (; n; --n) {
        ca = (u8)*a++;
        cb = (u8)*b++;
        if (!ca || !cb)
            break;
        if (ca == cb)
            continue;
        ca = tolower(ca);
        cb = tolower(cb);
        if (ca != cb)
            break;
    }
    return ca - cb;
}

char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    do {
        if (*s == (char)c)
            last = s;
    } while (*s++);
    return const_cast<char *>(last);
}

char *strchrnul(const char *s, int c)
{
    while (*s && *s != (char)c)
        ++s;
    return const_cast<char *>(s);
}

char *strnchr(const char *s, size_t count, int c)
{
    for (; count && *s; --count, ++s)
        if (*s == (char)c)
            return const_cast<char *>(s);
    return nullptr;
}

char *strstr(const char *haystack, const char *needle)
{
    size_t ln = strlen(needle);
    if (!ln)
        return const_cast<char *>(haystack);
    for (size_t lh = strlen(haystack); lh >= ln; --lh, ++haystack)
        if (!memcmp(haystack, needle, ln))
            return const_cast<char *>(haystack);
    return nullptr;
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
    size_t l2 = strlen(s2);
    if (!l2)
        return const_cast<char *>(s1);
    // A match cannot run over s1's terminator, so never look past it.
    for (size_t l1 = strnlen(s1, len); l1 >= l2; --l1, ++s1)
        if (!memcmp(s1, s2, l2))
            return const_cast<char *>(s1);
    return nullptr;
}

size_t strspn(const char *s, const char *accept)
{
    size_t n = 0;
    for (; s[n]; ++n) {
        const char *a = accept;
        while (*a && *a != s[n])
            ++a;
        if (!*a)
            break;
    }
    return n;
}

size_t strcspn(const char *s, const char *reject)
{
    size_t n = 0;
    for (; s[n]; ++n)
        for (const char *r = reject; *r; ++r)
            if (*r == s[n])
                return n;
    return n;
}

char *strpbrk(const char *s, const char *set)
{
    for (; *s; ++s)
        for (const char *t = set; *t; ++t)
            if (*t == *s)
                return const_cast<char *>(s);
    return nullptr;
}

char *strsep(char **s, const char *delims)
{
    char *start = *s;
    if (!start)
        return nullptr;
    char *end = strpbrk(start, delims);
    if (end)
        *end++ = '\0';
    *s = end;
    return start;
}

size_t strlcpy(char *dest, const char *src, size_t size)
{
    size_t ret = strlen(src);
    if (size) {
        size_t len = ret < size ? ret : size - 1;
        memcpy(dest, src, len);
        dest[len] = '\0';
    }
    return ret;
}

size_t strlcat(char *dest, const char *src, size_t count)
{
    size_t dlen = strnlen(dest, count);
    size_t slen = strlen(src);
    // dest must hold a terminated string shorter than count; anything
    // else is a caller bug that would have us write out of bounds.
    BUG_ON(dlen >= count);
    size_t room = count - dlen - 1;
    size_t len = slen < room ? slen : room;
    memcpy(dest + dlen, src, len);
    dest[dlen + len] = '\0';
    return dlen + slen;
}

char *skip_spaces(const char *s)
{
    while (isspace(*s))
        ++s;
    return const_cast<char *>(s);
}
EXPORT_SYMBOL(skip_spaces);

char *strim(char *s)
{
    size_t len = strlen(s);
    if (!len)
        return s;
    while (len && isspace(s[len - 1]))
        --len;
    s[len] = '\0';
    return skip_spaces(s);
}
EXPORT_SYMBOL(strim);

bool sysfs_streq(const char *a, const char *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    if (*a == *b)
        return true;
    if (!*a && b[0] == '\n' && !b[1])
        return true;
    if (!*b && a[0] == '\n' && !a[1])
        return true;
    return false;
}

int strtobool(const char *s, bool *res)
{
    switch (s[0]) {
    case '1':
    case 'y':
    case 'Y':
        *res = true;
        return 0;
    case '0':
    case 'n':
    case 'N':
        *res = false;
        return 0;
    default:
        return -EINVAL;
    }
}

void *memchr_inv(const void *s, int c, size_t n)
{
    const u8 *p = static_cast<const u8 *>(s);
    const u8 v = (u8)c;
    auto scan = [v](const u8 *q, size_t len) -> void * {
        for (; len; --len, ++q)
            if (*q != v)
                return const_cast<u8 *>(q);
        return nullptr;
    };

    if (n <= 16)
        return scan(p, n);

    const u32 pattern = v * 0x01010101u;
    size_t head = (8 - (uintptr_t(p) & 7)) & 7;
    if (head) {
        if (void *r = scan(p, head))
            return r;
        p += head;
        n -= head;
    }
    for (size_t words = n / 8; words; --words, p += 8)
        if (load32(p) != pattern || load32(p + 4) != pattern)
            return scan(p, 8);
    return scan(p, n % 8);
}

int num_digits(int val)
{
    // Work on the magnitude as unsigned so that INT_MIN needs no care.
    u32 mag = val < 0 ? 0u - u32(val) : u32(val);
    int digits = val < 0 ? 1 : 0;
    do {
        ++digits;
        mag /= 10;
    } while (mag);
    return digits;
}

size_t ucs2_strnlen(const ucs2_char_t *s, size_t maxlength)
{
    size_t n = 0;
    while (n < maxlength && s[n])
        ++n;
    return n;
}

size_t ucs2_strlen(const ucs2_char_t *s) { return ucs2_strnlen(s, ~size_t(0)); }

size_t ucs2_strsize(const ucs2_char_t *s, size_t maxlength)
{
    return ucs2_strnlen(s, maxlength / sizeof(ucs2_char_t)) * sizeof(ucs2_char_t);
}

int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len)
{
    for (; len; --len, ++a, ++b) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (!*a)
            break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Copies into kmalloc memory.

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = kmalloc(len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    return static_cast<char *>(kmemdup(s, strlen(s) + 1, gfp));
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strnlen(s, max);
    char *p = static_cast<char *>(kmalloc(len + 1, gfp));
    if (p) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

// The compiler emits calls to these in any code, modules included.
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(memmove);
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(strlen);
EXPORT_SYMBOL(strlcpy);
