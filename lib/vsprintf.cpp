// The kernel's printf engine.
//
// vsnprintf decodes the format one item at a time into a printf_spec and
// hands each conversion to a converter.  Converters walk an output position
// towards the end of the caller's buffer, storing only what fits but
// counting everything, so the caller learns the full length of a truncated
// text.  There is no floating point, and no 64-bit division: the target is
// a 32-bit processor, so decimal digits come from reciprocal
// multiplications and octal/hex digits from shifts.

#include <climits>

#include <tovix/bug.h>
#include <tovix/export.h>
#include <tovix/ctype.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "vsprintf_internal.h"

namespace {

constexpr u8 QUALIFIER_NONE = 255;

// Upper case only: FMT_LOWER (the ASCII case bit) lowers the letters and
// leaves the digits alone.
constexpr char hex_digits[16 + 1] = "0123456789ABCDEF";

// One-shot warning of an ignored %n.  A plain flag: two first offences
// racing may both warn.
bool warned_percent_n;

// Exactly four digits of q (below 10000), least significant first.
char *put_dec_full4(char *buf, u32 q)
{
    u32 r = (q * 0xccd) >> 15;
    buf[0] = static_cast<char>('0' + (q - r * 10));
    q = (r * 0xcd) >> 11;
    buf[1] = static_cast<char>('0' + (r - q * 10));
    r = (q * 0xcd) >> 11;
    buf[2] = static_cast<char>('0' + (q - r * 10));
    buf[3] = static_cast<char>('0' + r);
    return buf + 4;
}

// q / 10000 for the group sums of put_dec (all below 1.13e9, where this
// reciprocal is exact); q % 10000 goes out as four digits.
u32 put_dec_group(char *&buf, u32 q)
{
    u32 carry = static_cast<u32>((static_cast<u64>(q) * 0x346dc5d7) >> 43);
    buf = put_dec_full4(buf, q - carry * 10000);
    return carry;
}

// Decimal digits of any 64-bit n, least significant first.  Above 10^8 the
// value is split into 16-bit pieces d0..d3 and recombined in base 10000,
// using 2^16 = 6'5536, 2^32 = 42'9496'7296 and 2^48 = 281'4749'7671'0656;
// every intermediate sum fits in 32 bits.
char *put_dec(char *buf, u64 n)
{
    if (n < 100000000)
        return put_dec_trunc8(buf, static_cast<u32>(n));

    u32 d0 = static_cast<u32>(n) & 0xffff;
    u32 d1 = static_cast<u32>(n) >> 16;
    u32 d2 = static_cast<u32>(n >> 32) & 0xffff;
    u32 d3 = static_cast<u32>(n >> 48);

    u32 q = d0 + 5536 * d1 + 7296 * d2 + 656 * d3;
    q = put_dec_group(buf, q);
    q += 6 * d1 + 9496 * d2 + 7671 * d3;
    q = put_dec_group(buf, q);
    q += 42 * d2 + 4749 * d3;
    q = put_dec_group(buf, q);
    q += 281 * d3;
    if (q)
        return put_dec_trunc8(buf, q);
    // The twelve digits written end in the number's leading zeros; n is at
    // least 10^8, so a non-zero digit stops the walk.
    while (buf[-1] == '0')
        --buf;
    return buf;
}

// Reads a decimal digit string; the caller keeps the low 16 bits.
unsigned int skip_atoi(const char **s)
{
    unsigned int i = 0;
    while (isdigit(**s))
        i = i * 10 + static_cast<unsigned int>(*(*s)++ - '0');
    return i;
}

// Decodes one format item into spec and returns how many format bytes it
// used.  After a '*' the caller fetches the argument and calls again with
// spec->type still FORMAT_TYPE_WIDTH or FORMAT_TYPE_PRECISION, which
// resumes the same conversion.
int format_decode(const char *fmt, printf_spec *spec)
{
    const char *start = fmt;

    if (spec->type == FORMAT_TYPE_WIDTH) {
        if (spec->field_width < 0) {
            spec->field_width = static_cast<s16>(-spec->field_width);
            spec->flags |= FMT_LEFT;
        }
        spec->type = FORMAT_TYPE_NONE;
        goto precision;
    }
    if (spec->type == FORMAT_TYPE_PRECISION) {
        if (spec->precision < 0)
            spec->precision = 0;
        spec->type = FORMAT_TYPE_NONE;
        goto qualifier;
    }

    spec->type = FORMAT_TYPE_NONE;
    while (*fmt && *fmt != '%')
        ++fmt;
    if (fmt != start || !*fmt)
        return static_cast<int>(fmt - start);

    spec->flags = 0;
    for (;;) {
        ++fmt; // the '%' first, then each flag
        switch (*fmt) {
        case ' ': spec->flags |= FMT_SPACE; continue;
        case '#': spec->flags |= FMT_ALT; continue;
        case '+': spec->flags |= FMT_PLUS; continue;
        case '-': spec->flags |= FMT_LEFT; continue;
        case '0': spec->flags |= FMT_ZERO; continue;
        default: break;
        }
        break;
    }

    spec->field_width = -1;
    if (isdigit(*fmt)) {
        spec->field_width = static_cast<s16>(skip_atoi(&fmt));
    } else if (*fmt == '*') {
        spec->type = FORMAT_TYPE_WIDTH;
        return static_cast<int>(++fmt - start);
    }

precision:
    spec->precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (isdigit(*fmt)) {
            spec->precision = static_cast<s16>(skip_atoi(&fmt));
            if (spec->precision < 0)
                spec->precision = 0;
        } else if (*fmt == '*') {
            spec->type = FORMAT_TYPE_PRECISION;
            return static_cast<int>(++fmt - start);
        }
        // A '.' with neither is dropped: no precision, not precision 0.
    }

qualifier:
    spec->qualifier = QUALIFIER_NONE;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' ||
        *fmt == 't') {
        spec->qualifier = static_cast<u8>(*fmt++);
        if (spec->qualifier == *fmt) {
            if (spec->qualifier == 'l') {
                spec->qualifier = 'L';
                ++fmt;
            } else if (spec->qualifier == 'h') {
                spec->qualifier = 'H';
                ++fmt;
            }
        }
    }

    spec->base = 10;
    switch (*fmt) {
    case 'c':
        spec->type = FORMAT_TYPE_CHAR;
        return static_cast<int>(++fmt - start);
    case 's':
        spec->type = FORMAT_TYPE_STR;
        return static_cast<int>(++fmt - start);
    case 'p':
        // Left in place: the caller skips it together with the extension.
        spec->type = FORMAT_TYPE_PTR;
        return static_cast<int>(fmt - start);
    case '%':
        spec->type = FORMAT_TYPE_PERCENT_CHAR;
        return static_cast<int>(++fmt - start);
    case 'o':
        spec->base = 8;
        break;
    case 'x':
        spec->flags |= FMT_LOWER;
        spec->base = 16;
        break;
    case 'X':
        spec->base = 16;
        break;
    case 'd':
    case 'i':
        spec->flags |= FMT_SIGN;
        break;
    case 'u':
        break;
    case 'n':
        // Nothing is ever stored through the argument; the caller skips it.
        if (!warned_percent_n) {
            warned_percent_n = true;
            printk(KERN_WARNING "Please remove ignored %%n in '%s'\n", fmt);
        }
        [[fallthrough]];
    default:
        // Not consumed: the character and the rest print as literal text.
        spec->type = FORMAT_TYPE_INVALID;
        return static_cast<int>(fmt - start);
    }

    bool is_signed = spec->flags & FMT_SIGN;
    switch (spec->qualifier) {
    case 'L': spec->type = FORMAT_TYPE_LONG_LONG; break;
    case 'l': spec->type = is_signed ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG; break;
    case 'z':
    case 'Z': spec->type = FORMAT_TYPE_SIZE_T; break;
    case 't': spec->type = FORMAT_TYPE_PTRDIFF; break;
    case 'H': spec->type = is_signed ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE; break;
    case 'h': spec->type = is_signed ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT; break;
    default: spec->type = is_signed ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT; break;
    }
    return static_cast<int>(++fmt - start);
}

} // namespace

char *put_dec_trunc8(char *buf, u32 r)
{
    u32 q;

    // Exact for r below about 1.07e9.
    while (r >= 10000) {
        q = static_cast<u32>((static_cast<u64>(r) * 0x1999999a) >> 32);
        *buf++ = static_cast<char>('0' + (r - q * 10));
        r = q;
    }
    // r < 10000: 16-bit, then 11-bit reciprocals, each exact in its range.
    q = (r * 0x199a) >> 16;
    *buf++ = static_cast<char>('0' + (r - q * 10));
    r = q;
    while (r) {
        q = (r * 0xcd) >> 11;
        *buf++ = static_cast<char>('0' + (r - q * 10));
        r = q;
    }
    return buf;
}

char *number(char *buf, char *end, u64 num, printf_spec spec)
{
    char tmp[66];
    char sign = 0;
    const char locase = static_cast<char>(spec.flags & FMT_LOWER);
    const bool need_prefix = (spec.flags & FMT_ALT) && (spec.base == 8 || spec.base == 16);
    int field_width = spec.field_width;
    int precision = spec.precision;

    if (spec.flags & FMT_SIGN) {
        if (static_cast<s64>(num) < 0) {
            sign = '-';
            num = -num;
            --field_width;
        } else if (spec.flags & FMT_PLUS) {
            sign = '+';
            --field_width;
        } else if (spec.flags & FMT_SPACE) {
            sign = ' ';
            --field_width;
        }
    }

    // "0x" even for zero; an octal zero already starts with its '0'.
    const bool put_prefix = need_prefix && (spec.base == 16 || num != 0);
    if (put_prefix)
        field_width -= spec.base == 16 ? 2 : 1;

    int i = 0;
    if (num < spec.base) {
        tmp[i++] = static_cast<char>(hex_digits[num] | locase);
    } else if (spec.base != 10) {
        const unsigned int shift = spec.base == 16 ? 4 : 3;
        const unsigned int mask = spec.base - 1u;
        do {
            tmp[i++] = static_cast<char>(hex_digits[num & mask] | locase);
            num >>= shift;
        } while (num);
    } else {
        i = static_cast<int>(put_dec(tmp, num) - tmp);
    }

    if (i > precision)
        precision = i;
    field_width -= precision;

    if (!(spec.flags & (FMT_ZERO | FMT_LEFT))) {
        buf = put_repeat(buf, end, ' ', field_width);
        field_width = 0;
    }
    if (sign)
        buf = put_char(buf, end, sign);
    if (put_prefix) {
        buf = put_char(buf, end, '0');
        if (spec.base == 16)
            buf = put_char(buf, end, static_cast<char>('X' | locase));
    }
    // Left justification never zero-pads: its width goes after the digits.
    if (!(spec.flags & FMT_LEFT)) {
        buf = put_repeat(buf, end, (spec.flags & FMT_ZERO) ? '0' : ' ', field_width);
        field_width = 0;
    }
    buf = put_repeat(buf, end, '0', precision - i);
    while (--i >= 0)
        buf = put_char(buf, end, tmp[i]);
    return put_repeat(buf, end, ' ', field_width);
}

char *string(char *buf, char *end, const char *s, printf_spec spec)
{
    if (reinterpret_cast<uintptr_t>(s) < 4096)
        s = "(null)";

    // -1 (no precision) becomes the largest bound: read to the NUL.
    size_t bound = static_cast<size_t>(static_cast<ssize_t>(spec.precision));
    int len = static_cast<int>(strnlen(s, bound));
    int pad = spec.field_width - len;

    if (!(spec.flags & FMT_LEFT)) {
        buf = put_repeat(buf, end, ' ', pad);
        pad = 0;
    }
    buf = put_block(buf, end, s, static_cast<size_t>(len));
    return put_repeat(buf, end, ' ', pad);
}

extern "C" {

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    // A size that reads as a negative int is a caller's bug: the buffer
    // is left alone.
    if (WARN_ON_ONCE(size > static_cast<size_t>(INT_MAX)))
        return 0;

    char *str = buf;
    uintptr_t end_addr = reinterpret_cast<uintptr_t>(buf) + size;
    if (end_addr < reinterpret_cast<uintptr_t>(buf)) {
        // A buffer "as large as needed" at a high address: stop at the top.
        end_addr = UINTPTR_MAX;
        size = end_addr - reinterpret_cast<uintptr_t>(buf);
    }
    char *end = reinterpret_cast<char *>(end_addr);

    printf_spec spec = {};
    spec.type = FORMAT_TYPE_NONE;

    while (*fmt) {
        const char *item = fmt;
        fmt += format_decode(fmt, &spec);

        switch (spec.type) {
        case FORMAT_TYPE_NONE:
            str = put_block(str, end, item, static_cast<size_t>(fmt - item));
            break;

        case FORMAT_TYPE_WIDTH:
            spec.field_width = static_cast<s16>(va_arg(args, int));
            break;

        case FORMAT_TYPE_PRECISION:
            spec.precision = static_cast<s16>(va_arg(args, int));
            break;

        case FORMAT_TYPE_CHAR: {
            int pad = spec.field_width - 1;
            if (!(spec.flags & FMT_LEFT)) {
                str = put_repeat(str, end, ' ', pad);
                pad = 0;
            }
            str = put_char(str, end, static_cast<char>(static_cast<unsigned char>(va_arg(args, int))));
            str = put_repeat(str, end, ' ', pad);
            break;
        }

        case FORMAT_TYPE_STR:
            str = string(str, end, va_arg(args, const char *), spec);
            break;

        case FORMAT_TYPE_PTR:
            str = pointer(fmt + 1, str, end, va_arg(args, void *), spec);
            while (isalnum(*fmt))
                ++fmt;
            break;

        case FORMAT_TYPE_INVALID:
            // %n is shown, not obeyed; its pointer argument is still taken
            // so that the conversions after it get their own arguments.
            if (*fmt == 'n')
                (void)va_arg(args, void *);
            [[fallthrough]];
        case FORMAT_TYPE_PERCENT_CHAR:
            str = put_char(str, end, '%');
            break;

        default: {
            // Integers: long is 32 bits on this system, so every type but
            // long long arrives as one 32-bit word.
            u64 num;
            switch (spec.type) {
            case FORMAT_TYPE_LONG_LONG:
                num = va_arg(args, unsigned long long);
                break;
            case FORMAT_TYPE_LONG:
            case FORMAT_TYPE_INT:
                num = static_cast<u64>(static_cast<s64>(va_arg(args, s32)));
                break;
            // Widened with its sign only for a signed conversion: "%tx" of
            // a negative difference shows its 32 bits, not 64.
            case FORMAT_TYPE_PTRDIFF:
            case FORMAT_TYPE_SIZE_T:
                if (spec.flags & FMT_SIGN)
                    num = static_cast<u64>(static_cast<s64>(va_arg(args, s32)));
                else
                    num = va_arg(args, u32);
                break;
            case FORMAT_TYPE_UBYTE:
                num = static_cast<u8>(va_arg(args, u32));
                break;
            case FORMAT_TYPE_BYTE:
                num = static_cast<u64>(static_cast<s64>(static_cast<s8>(va_arg(args, u32))));
                break;
            case FORMAT_TYPE_USHORT:
                num = static_cast<u16>(va_arg(args, u32));
                break;
            case FORMAT_TYPE_SHORT:
                num = static_cast<u64>(static_cast<s64>(static_cast<s16>(va_arg(args, u32))));
                break;
            default: // FORMAT_TYPE_UINT, FORMAT_TYPE_ULONG
                num = va_arg(args, u32);
                break;
            }
            str = number(str, end, num, spec);
            break;
        }
        }
    }

    if (size > 0) {
        if (str < end)
            *str = '\0';
        else
            end[-1] = '\0';
    }
    return static_cast<int>(str - buf);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}
EXPORT_SYMBOL(snprintf);

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    int n = vsnprintf(buf, size, fmt, args);
    if (likely(static_cast<size_t>(n) < size))
        return n;
    return size ? static_cast<int>(size - 1) : 0;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
    return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, INT_MAX, fmt, args);
    va_end(args);
    return n;
}
EXPORT_SYMBOL(sprintf);

char *kvasprintf(gfp_t gfp, const char *fmt, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    int len = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);

    char *p = static_cast<char *>(kmalloc(static_cast<size_t>(len) + 1, gfp));
    if (!p)
        return nullptr;
    vsnprintf(p, static_cast<size_t>(len) + 1, fmt, args);
    return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *p = kvasprintf(gfp, fmt, args);
    va_end(args);
    return p;
}

int num_to_str(char *buf, int size, unsigned long long num)
{
    char tmp[sizeof(num) * 3]; // 20 digits at most
    int len;

    if (num <= 9) {
        tmp[0] = static_cast<char>('0' + num);
        len = 1;
    } else if (num <= 99999999) {
        len = static_cast<int>(put_dec_trunc8(tmp, static_cast<u32>(num)) - tmp);
    } else {
        len = static_cast<int>(put_dec(tmp, num) - tmp);
    }

    if (len > size)
        return 0;
    for (int i = 0; i < len; ++i)
        buf[i] = tmp[len - 1 - i];
    return len;
}

} // extern "C"
