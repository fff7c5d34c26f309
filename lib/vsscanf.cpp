// Formatted input: sscanf over kernel strings.
//
// Integers are read leniently, the way simple_strto* reads them: overflow
// wraps, and conversions without the 'll' modifier keep 32 bits.  A field
// width bounds the characters read (sign and "0x" prefix included), so a
// long run of digits is cut at the width, never converted whole first.
#include <tovix/export.h>
#include <tovix/vsprintf.h>

#include <tovix/ctype.h>
#include <tovix/kstrtox.h>
#include <tovix/string.h>

namespace {

// No field width: every character is available.
constexpr size_t NO_LIMIT = SIZE_MAX;
// The default width of %s.
constexpr int STRING_WIDTH_DEFAULT = 32767;

// Decimal field width at *s; advances *s past it.  Accumulates unsigned so
// an absurd width wraps instead of overflowing; only the low 16 bits count.
s16 read_width(const char **s)
{
    unsigned int w = 0;
    while (isdigit(**s))
        w = w * 10 + static_cast<unsigned int>(*(*s)++ - '0');
    return static_cast<s16>(static_cast<u16>(w));
}

// Reads one integer of at most max_chars characters at cp: an optional '-'
// (signed conversions only), the prefix that settles the base, then digits.
// Returns the value (wrapped to 64 bits, negated after a '-') and sets
// *endp after what was used.  A field too short for the prefix and a digit
// yields 0 and uses the whole field.
unsigned long long read_integer(const char *cp, size_t max_chars, bool is_signed, unsigned int base,
                                const char **endp)
{
    bool negative = false;
    if (is_signed && *cp == '-') {
        negative = true;
        cp++;
        max_chars--; // the caller's width is at least 1
    }

    const char *digits = _parse_integer_fixup_radix(cp, &base);
    size_t prefix = static_cast<size_t>(digits - cp);
    unsigned long long value = 0;

    if (prefix < max_chars) {
        unsigned int rv = _parse_integer_limit(digits, base, &value, max_chars - prefix);
        *endp = digits + (rv & ~KSTRTOX_OVERFLOW);
    } else {
        // Here max_chars is below the prefix length, so cp + max_chars
        // stays inside the prefix text.
        *endp = cp + max_chars;
    }
    return negative ? 0ULL - value : value;
}

bool valid_first_digit(char c, unsigned int base)
{
    switch (base) {
    case 16:
        return isxdigit(c);
    case 8:
        return c >= '0' && c <= '7';
    default: // 10, and 0 (the prefix starts with a decimal digit)
        return isdigit(c);
    }
}

} // namespace

int vsscanf(const char *buf, const char *fmt, va_list args)
{
    const char *str = buf;
    int num = 0;

    while (*fmt) {
        // White space in the format takes any amount of white space in the
        // input, including none.
        if (isspace(*fmt)) {
            fmt = skip_spaces(fmt);
            str = skip_spaces(str);
            continue;
        }

        // Literal text must match exactly.
        if (*fmt != '%') {
            if (*fmt++ != *str++)
                break;
            continue;
        }
        fmt++;

        // "%*...": skip one word of input without storing it.
        if (*fmt == '*') {
            if (!*str)
                break;
            while (*fmt && !isspace(*fmt) && *fmt != '%')
                fmt++;
            while (*str && !isspace(*str))
                str++;
            continue;
        }

        s16 field_width = -1;
        if (isdigit(*fmt)) {
            field_width = read_width(&fmt);
            if (field_width <= 0)
                break;
        }

        // 'hh' is kept as 'H' and 'll' as 'L'.
        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z') {
            qualifier = *fmt++;
            if (qualifier == 'h' && *fmt == 'h') {
                qualifier = 'H';
                fmt++;
            } else if (qualifier == 'l' && *fmt == 'l') {
                qualifier = 'L';
                fmt++;
            }
        }

        if (!*fmt)
            break;

        if (*fmt == 'n') {
            // Not a conversion: not counted, and fine at the end of input.
            *va_arg(args, int *) = static_cast<int>(str - buf);
            fmt++;
            continue;
        }

        if (!*str)
            break;

        unsigned int base = 10;
        bool is_signed = false;

        switch (*fmt++) {
        case 'c': {
            char *s = va_arg(args, char *);
            int width = field_width == -1 ? 1 : field_width;
            do {
                *s++ = *str++;
            } while (--width > 0 && *str);
            num++;
            continue;
        }
        case 's': {
            char *s = va_arg(args, char *);
            int width = field_width == -1 ? STRING_WIDTH_DEFAULT : field_width;
            str = skip_spaces(str);
            while (*str && !isspace(*str) && width-- > 0)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case '%':
            if (*str != '%')
                return num;
            str++;
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            is_signed = true;
            break;
        case 'd':
            is_signed = true;
            break;
        case 'u':
            break;
        default:
            return num;
        }

        // An integer: white space first, then a digit of the base (after
        // a '-' for the signed conversions).
        str = skip_spaces(str);
        char first = *str;
        if (is_signed && first == '-')
            first = str[1];
        if (!first || !valid_first_digit(first, base))
            break;

        const char *end;
        unsigned long long value = read_integer(
            str, field_width == -1 ? NO_LIMIT : static_cast<size_t>(field_width), is_signed, base, &end);

        // Without 'll' the conversion is 32 bits wide, whatever the
        // pointer type; the stores below only narrow or widen that value
        // to the argument's own type.
        if (qualifier != 'L')
            value = is_signed ? static_cast<unsigned long long>(static_cast<s32>(value))
                              : static_cast<u32>(value);

        switch (qualifier) {
        case 'H':
            if (is_signed)
                *va_arg(args, signed char *) = static_cast<signed char>(value);
            else
                *va_arg(args, unsigned char *) = static_cast<unsigned char>(value);
            break;
        case 'h':
            if (is_signed)
                *va_arg(args, short *) = static_cast<short>(value);
            else
                *va_arg(args, unsigned short *) = static_cast<unsigned short>(value);
            break;
        case 'l':
            if (is_signed)
                *va_arg(args, long *) = static_cast<long>(static_cast<long long>(value));
            else
                *va_arg(args, unsigned long *) = static_cast<unsigned long>(value);
            break;
        case 'L':
            if (is_signed)
                *va_arg(args, long long *) = static_cast<long long>(value);
            else
                *va_arg(args, unsigned long long *) = value;
            break;
        case 'z':
        case 'Z':
            if (is_signed)
                *va_arg(args, ssize_t *) = static_cast<ssize_t>(static_cast<long long>(value));
            else
                *va_arg(args, size_t *) = static_cast<size_t>(value);
            break;
        default:
            if (is_signed)
                *va_arg(args, int *) = static_cast<int>(static_cast<long long>(value));
            else
                *va_arg(args, unsigned int *) = static_cast<unsigned int>(value);
            break;
        }
        num++;
        str = end;
    }
    return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsscanf(buf, fmt, args);
    va_end(args);
    return n;
}
EXPORT_SYMBOL(sscanf);
