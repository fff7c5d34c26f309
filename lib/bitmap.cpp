// Whole-bitmap operations, region allocation, remapping and the text forms.
#include <tovix/bitmap.h>
#include <tovix/export.h>
#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

namespace {

constexpr unsigned int WORD_BITS = BITMAP_WORD_BITS;

// Words that hold only bits below nbits, and the mask of the partial last
// word (0 when there is none).
inline unsigned int full_words(unsigned int nbits) { return nbits / WORD_BITS; }
inline bitmap_word tail_mask(unsigned int nbits)
{
    return nbits % WORD_BITS ? BITMAP_LAST_WORD_MASK(nbits) : 0;
}

// Word i of src with the bits at and above nbits cleared.
inline bitmap_word word_below(const bitmap_word *src, unsigned int i, unsigned int nbits)
{
    return i == full_words(nbits) ? src[i] & tail_mask(nbits) : src[i];
}

} // namespace

extern "C" {

// ------------------------------------------------------------- comparisons

bool __bitmap_empty(const bitmap_word *bitmap, unsigned int nbits)
{
    unsigned int n = full_words(nbits);
    for (unsigned int i = 0; i < n; i++)
        if (bitmap[i])
            return false;
    return !(tail_mask(nbits) && (bitmap[n] & tail_mask(nbits)));
}

bool __bitmap_full(const bitmap_word *bitmap, unsigned int nbits)
{
    unsigned int n = full_words(nbits);
    for (unsigned int i = 0; i < n; i++)
        if (~bitmap[i])
            return false;
    return !(tail_mask(nbits) && (~bitmap[n] & tail_mask(nbits)));
}

bool __bitmap_equal(const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    unsigned int n = full_words(nbits);
    for (unsigned int i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return !(tail_mask(nbits) && ((a[n] ^ b[n]) & tail_mask(nbits)));
}

bool __bitmap_intersects(const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    unsigned int n = full_words(nbits);
    for (unsigned int i = 0; i < n; i++)
        if (a[i] & b[i])
            return true;
    return tail_mask(nbits) && (a[n] & b[n] & tail_mask(nbits));
}

bool __bitmap_subset(const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    unsigned int n = full_words(nbits);
    for (unsigned int i = 0; i < n; i++)
        if (a[i] & ~b[i])
            return false;
    return !(tail_mask(nbits) && (a[n] & ~b[n] & tail_mask(nbits)));
}

int __bitmap_weight(const bitmap_word *bitmap, unsigned int nbits)
{
    unsigned int n = full_words(nbits);
    int w = 0;
    for (unsigned int i = 0; i < n; i++)
        w += (int)hweight32(bitmap[i]);
    if (tail_mask(nbits))
        w += (int)hweight32(bitmap[n] & tail_mask(nbits));
    return w;
}
EXPORT_SYMBOL(__bitmap_weight);

// -------------------------------------------------------------- logic ops

void __bitmap_complement(bitmap_word *dst, const bitmap_word *src, unsigned int nbits)
{
    unsigned int n = full_words(nbits);
    for (unsigned int i = 0; i < n; i++)
        dst[i] = ~src[i];
    if (tail_mask(nbits))
        dst[n] = ~src[n] & tail_mask(nbits);
}

bool __bitmap_and(bitmap_word *dst, const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    bitmap_word any = 0;
    for (unsigned int i = 0; i < BITS_TO_LONGS(nbits); i++)
        any |= (dst[i] = a[i] & b[i]);
    return any != 0;
}

bool __bitmap_andnot(bitmap_word *dst, const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    bitmap_word any = 0;
    for (unsigned int i = 0; i < BITS_TO_LONGS(nbits); i++)
        any |= (dst[i] = a[i] & ~b[i]);
    return any != 0;
}

void __bitmap_or(bitmap_word *dst, const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    for (unsigned int i = 0; i < BITS_TO_LONGS(nbits); i++)
        dst[i] = a[i] | b[i];
}

void __bitmap_xor(bitmap_word *dst, const bitmap_word *a, const bitmap_word *b, unsigned int nbits)
{
    for (unsigned int i = 0; i < BITS_TO_LONGS(nbits); i++)
        dst[i] = a[i] ^ b[i];
}

// ----------------------------------------------------------------- shifts

// Ascending: every source word read lies at or above the one written, so
// dst may be src.
void __bitmap_shift_right(bitmap_word *dst, const bitmap_word *src, unsigned int shift, unsigned int nbits)
{
    unsigned int lim = BITS_TO_LONGS(nbits);
    unsigned int off = shift / WORD_BITS, rem = shift % WORD_BITS;
    for (unsigned int k = 0; k < lim; k++) {
        bitmap_word w = 0;
        if (off < lim - k) {
            unsigned int i = k + off;
            w = word_below(src, i, nbits) >> rem;
            if (rem && i + 1 < lim)
                w |= word_below(src, i + 1, nbits) << (WORD_BITS - rem);
        }
        dst[k] = w;
    }
    if (tail_mask(nbits))
        dst[lim - 1] &= tail_mask(nbits);
}

// Descending, for the same reason.
void __bitmap_shift_left(bitmap_word *dst, const bitmap_word *src, unsigned int shift, unsigned int nbits)
{
    unsigned int lim = BITS_TO_LONGS(nbits);
    unsigned int off = shift / WORD_BITS, rem = shift % WORD_BITS;
    for (unsigned int k = lim; k-- > 0;) {
        bitmap_word w = 0;
        if (k >= off) {
            unsigned int i = k - off;
            w = src[i] << rem;
            if (rem && i > 0)
                w |= src[i - 1] >> (WORD_BITS - rem);
        }
        dst[k] = w;
    }
    if (tail_mask(nbits))
        dst[lim - 1] &= tail_mask(nbits);
}

// ------------------------------------------------------------------ ranges

void bitmap_set(bitmap_word *map, unsigned int start, unsigned int nr)
{
    const unsigned int end = start + nr;
    bitmap_word *p = map + BIT_WORD(start);
    unsigned int room = WORD_BITS - start % WORD_BITS;
    bitmap_word mask = BITMAP_FIRST_WORD_MASK(start);
    while (nr >= room) {
        *p++ |= mask;
        nr -= room;
        room = WORD_BITS;
        mask = ~(bitmap_word)0;
    }
    if (nr)
        *p |= mask & BITMAP_LAST_WORD_MASK(end);
}

void bitmap_clear(bitmap_word *map, unsigned int start, unsigned int nr)
{
    const unsigned int end = start + nr;
    bitmap_word *p = map + BIT_WORD(start);
    unsigned int room = WORD_BITS - start % WORD_BITS;
    bitmap_word mask = BITMAP_FIRST_WORD_MASK(start);
    while (nr >= room) {
        *p++ &= ~mask;
        nr -= room;
        room = WORD_BITS;
        mask = ~(bitmap_word)0;
    }
    if (nr)
        *p &= ~(mask & BITMAP_LAST_WORD_MASK(end));
}

void bitmap_copy_le(void *dst, const bitmap_word *src, unsigned int nbits)
{
    u8 *out = static_cast<u8 *>(dst);
    for (unsigned int i = 0; i < full_words(nbits); i++) {
        bitmap_word w = src[i];
        for (int b = 0; b < 4; b++)
            *out++ = (u8)(w >> (8 * b));
    }
}

unsigned long bitmap_find_next_zero_area(const bitmap_word *map, unsigned long size,
                                         unsigned long start, unsigned int nr,
                                         unsigned long align_mask)
{
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        index = (index + align_mask) & ~align_mask;
        unsigned long end = index + nr;
        if (end > size)
            return end;
        unsigned long busy = find_next_bit(map, end, index);
        if (busy >= end)
            return index;
        start = busy + 1;
    }
}

} // extern "C"

// ----------------------------------------------------------------- regions

namespace {

enum class region_op { is_free, take, release };

// A block of 2^order bits at pos (a multiple of its size) covers
// ceil(2^order / 32) words, each under the same mask of min(2^order, 32)
// bits shifted to pos % 32.
bool region(bitmap_word *bitmap, unsigned int pos, int order, region_op op)
{
    unsigned int size = 1u << order;
    unsigned int words = BITS_TO_LONGS(size);
    unsigned int span = size < WORD_BITS ? size : WORD_BITS;
    bitmap_word mask = (span == WORD_BITS ? ~(bitmap_word)0 : ((bitmap_word)1 << span) - 1) << (pos % WORD_BITS);
    bitmap_word *p = bitmap + BIT_WORD(pos);

    for (unsigned int i = 0; i < words; i++) {
        switch (op) {
        case region_op::is_free:
            if (p[i] & mask)
                return false;
            break;
        case region_op::take:
            p[i] |= mask;
            break;
        case region_op::release:
            p[i] &= ~mask;
            break;
        }
    }
    return true;
}

} // namespace

extern "C" {

int bitmap_find_free_region(bitmap_word *bitmap, unsigned int nbits, int order)
{
    if (order < 0 || order >= 32)
        return -ENOMEM;
    unsigned int size = 1u << order;
    for (unsigned int pos = 0; pos < nbits && size <= nbits - pos; pos += size) {
        if (!region(bitmap, pos, order, region_op::is_free))
            continue;
        region(bitmap, pos, order, region_op::take);
        return (int)pos;
    }
    return -ENOMEM;
}

int bitmap_allocate_region(bitmap_word *bitmap, unsigned int pos, int order)
{
    if (order < 0 || order >= 32)
        return -EBUSY;
    if (!region(bitmap, pos, order, region_op::is_free))
        return -EBUSY;
    region(bitmap, pos, order, region_op::take);
    return 0;
}

void bitmap_release_region(bitmap_word *bitmap, unsigned int pos, int order)
{
    if (order < 0 || order >= 32)
        return;
    region(bitmap, pos, order, region_op::release);
}

// --------------------------------------------------------------- remapping

int bitmap_pos_to_ord(const bitmap_word *buf, int pos, int nbits)
{
    if (pos < 0 || pos >= nbits || !test_bit((unsigned int)pos, buf))
        return -1;
    return __bitmap_weight(buf, (unsigned int)pos);
}

int bitmap_ord_to_pos(const bitmap_word *buf, int ord, int nbits)
{
    if (ord < 0 || ord >= nbits)
        return 0;
    unsigned long bits = (unsigned long)nbits;
    unsigned long i;
    for (i = find_first_bit(buf, bits); i < bits && ord > 0; i = find_next_bit(buf, bits, i + 1))
        ord--;
    return i < bits ? (int)i : 0;
}

void bitmap_remap(bitmap_word *dst, const bitmap_word *src, const bitmap_word *old_map,
                  const bitmap_word *new_map, unsigned int nbits)
{
    if (dst == src)
        return;
    bitmap_zero(dst, nbits);
    int w = __bitmap_weight(new_map, nbits);
    unsigned long bit;
    for_each_set_bit(bit, src, (unsigned long)nbits) {
        int n = bitmap_pos_to_ord(old_map, (int)bit, (int)nbits);
        if (n < 0 || w == 0)
            __set_bit(bit, dst);
        else
            __set_bit((unsigned int)bitmap_ord_to_pos(new_map, n % w, (int)nbits), dst);
    }
}

int bitmap_bitremap(int oldbit, const bitmap_word *old_map, const bitmap_word *new_map, int nbits)
{
    int w = nbits > 0 ? __bitmap_weight(new_map, (unsigned int)nbits) : 0;
    int n = bitmap_pos_to_ord(old_map, oldbit, nbits);
    if (n < 0 || w == 0)
        return oldbit;
    return bitmap_ord_to_pos(new_map, n % w, nbits);
}

void bitmap_onto(bitmap_word *dst, const bitmap_word *orig, const bitmap_word *relmap, unsigned int nbits)
{
    if (dst == orig)
        return;
    bitmap_zero(dst, nbits);
    unsigned long m = 0, n;
    for_each_set_bit(n, relmap, (unsigned long)nbits) {
        if (test_bit(m, orig))
            __set_bit(n, dst);
        m++;
    }
}

void bitmap_fold(bitmap_word *dst, const bitmap_word *orig, unsigned int sz, unsigned int nbits)
{
    if (dst == orig)
        return;
    bitmap_zero(dst, nbits);
    if (!sz)
        return; // nothing folds onto an empty range
    unsigned long bit;
    for_each_set_bit(bit, orig, (unsigned long)nbits)
        __set_bit(bit % sz, dst);
}

// ------------------------------------------------------------------ output

int bitmap_scnprintf(char *buf, unsigned int len, const bitmap_word *maskp, int nmaskbits)
{
    if (nmaskbits <= 0) {
        if (len)
            buf[0] = '\0';
        return 0;
    }
    // The first chunk carries the top nmaskbits % 32 bits (a whole chunk
    // when the size is a multiple of 32); every chunk starts on a word.
    unsigned int chunk = (unsigned int)nmaskbits % WORD_BITS;
    if (!chunk)
        chunk = WORD_BITS;
    int written = 0;
    if (len)
        buf[0] = '\0';
    const char *sep = "";
    for (int i = (int)BITS_TO_LONGS((unsigned int)nmaskbits) - 1; i >= 0; i--) {
        bitmap_word val = maskp[i];
        if (chunk < WORD_BITS)
            val &= ((bitmap_word)1 << chunk) - 1;
        written += scnprintf(buf + written, len - written, "%s%0*lx", sep, (int)(chunk + 3) / 4,
                             (unsigned long)val);
        chunk = WORD_BITS;
        sep = ",";
    }
    return written;
}

int bitmap_scnlistprintf(char *buf, unsigned int len, const bitmap_word *maskp, int nmaskbits)
{
    if (!len)
        return 0;
    buf[0] = '\0';
    if (nmaskbits <= 0)
        return 0;
    unsigned long size = (unsigned long)nmaskbits;
    int written = 0;
    const char *sep = "";
    for (unsigned long first = find_first_bit(maskp, size); first < size;) {
        unsigned long end = find_next_zero_bit(maskp, size, first + 1);
        unsigned long last = end - 1;
        if (last == first)
            written += scnprintf(buf + written, len - written, "%s%d", sep, (int)first);
        else
            written += scnprintf(buf + written, len - written, "%s%d-%d", sep, (int)first, (int)last);
        sep = ",";
        first = end < size ? find_next_bit(maskp, size, end + 1) : size;
    }
    return written;
}

} // extern "C"

// ----------------------------------------------------------------- parsing

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)(c | 0x20);
    return c - 'a' + 10;
}

// Position of the highest set bit counting from 1.
unsigned int bits_to_hold(bitmap_word v) { return v ? __fls(v) + 1 : 0; }

// A text of at most buflen bytes that ends early at a NUL.  User text is
// read a byte at a time, as far as the parser goes and no further.
struct text_reader {
    const char *p;
    unsigned int left;
    bool user;

    bool more() const { return left > 0; }
    // False when the next byte is user memory that cannot be read.
    bool next(char *c)
    {
        left--;
        if (user)
            return __get_user(*c, p++) == 0;
        *c = *p++;
        return true;
    }
};

int parse_hex(text_reader in, bitmap_word *maskp, int nmaskbits)
{
    unsigned int nbits = nmaskbits > 0 ? (unsigned int)nmaskbits : 0;
    bitmap_zero(maskp, nbits);
    unsigned int total_digits = 0, chunks = 0, needed = 0;
    char c = 0;
    do {
        bitmap_word chunk = 0;
        unsigned int digits = 0;
        while (in.more()) {
            char prev = c;
            if (!in.next(&c))
                return -EFAULT;
            if (isspace(c))
                continue;
            // White space inside the number, not just around it.
            if (total_digits && c && isspace(prev))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            if (!isxdigit(c))
                return -EINVAL;
            if (chunk >> (WORD_BITS - 4))
                return -EOVERFLOW;
            chunk = chunk << 4 | (bitmap_word)hex_value(c);
            digits++;
            total_digits++;
        }
        if (!digits)
            return -EINVAL;
        // Leading zero chunks take no room.
        if (!chunks && !chunk)
            continue;
        chunks++;
        needed += chunks == 1 ? bits_to_hold(chunk) : WORD_BITS;
        if (needed > nbits)
            return -EOVERFLOW;
        __bitmap_shift_left(maskp, maskp, WORD_BITS, nbits);
        maskp[0] |= chunk;
    } while (c == ','); // a comma promises a chunk, whatever ends the text
    return 0;
}

// The list is cut at the first newline by the caller.
int parse_list(text_reader in, bitmap_word *maskp, int nmaskbits)
{
    unsigned int nbits = nmaskbits > 0 ? (unsigned int)nmaskbits : 0;
    bitmap_zero(maskp, nbits);
    // Numbers stop growing here: anything larger is out of range anyway.
    constexpr u64 CAP = 1ull << 33;
    unsigned int total_digits = 0;
    char c = 0;
    do {
        u64 a = 0, b = 0;
        bool in_range = false, expect_digit = true;
        unsigned int digits = 0;
        while (in.more()) {
            char prev = c;
            if (!in.next(&c))
                return -EFAULT;
            if (isspace(c))
                continue;
            if (total_digits && c && isspace(prev))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            if (c == '-') {
                if (expect_digit || in_range)
                    return -EINVAL;
                in_range = true;
                expect_digit = true;
                b = 0;
                continue;
            }
            if (!isdigit(c))
                return -EINVAL;
            b = b * 10 + (u64)(c - '0');
            if (b > CAP)
                b = CAP;
            if (!in_range)
                a = b;
            expect_digit = false;
            digits++;
            total_digits++;
        }
        if (!digits) {
            // Nothing but white space: the empty list.  An empty element
            // among others is a mistake, not bit 0.
            if (!total_digits && c != ',')
                return 0;
            return -EINVAL;
        }
        if (expect_digit) // "N-" with no end
            return -EINVAL;
        if (b < a)
            return -EINVAL;
        if (b >= nbits)
            return -ERANGE;
        bitmap_set(maskp, (unsigned int)a, (unsigned int)(b - a + 1));
    } while (in.more() && c == ',');
    // A text that ends in a comma left an empty last element.
    if (c == ',')
        return -EINVAL;
    return 0;
}

} // namespace

extern "C" {

// User text: the whole buffer must lie below the address limit before
// any of it is read.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, bitmap_word *maskp, int nmaskbits)
{
    if (is_user && !access_ok(buf, buflen))
        return -EFAULT;
    return parse_hex(text_reader{buf, buflen, is_user != 0}, maskp, nmaskbits);
}

int bitmap_parse_user(const char *ubuf, unsigned int ulen, bitmap_word *maskp, int nmaskbits)
{
    return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}

int bitmap_parselist(const char *buf, bitmap_word *maskp, int nmaskbits)
{
    unsigned int len = 0;
    while (buf[len] && buf[len] != '\n')
        len++;
    return parse_list(text_reader{buf, len, false}, maskp, nmaskbits);
}

int bitmap_parselist_user(const char *ubuf, unsigned int ulen, bitmap_word *maskp, int nmaskbits)
{
    if (!access_ok(ubuf, ulen))
        return -EFAULT;
    return parse_list(text_reader{ubuf, ulen, true}, maskp, nmaskbits);
}

// ---------------------------------------------------------------- counting

size_t memweight(const void *ptr, size_t bytes)
{
    const u8 *p = static_cast<const u8 *>(ptr);
    size_t ret = 0;
    for (; bytes && ((uintptr_t)p % sizeof(bitmap_word)); bytes--, p++)
        ret += hweight8(*p);
    // Whole words in slices whose bit count fits the weight's int.
    constexpr size_t SLICE_WORDS = 1u << 20;
    size_t words = bytes / sizeof(bitmap_word);
    bytes -= words * sizeof(bitmap_word);
    while (words) {
        size_t n = words < SLICE_WORDS ? words : SLICE_WORDS;
        ret += (size_t)__bitmap_weight(reinterpret_cast<const bitmap_word *>(p), (unsigned int)(n * WORD_BITS));
        p += n * sizeof(bitmap_word);
        words -= n;
    }
    for (; bytes; bytes--, p++)
        ret += hweight8(*p);
    return ret;
}

} // extern "C"
