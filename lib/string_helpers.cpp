// Backslash escapes undone, and byte counts with units.
#include <tovix/string_helpers.h>

#include <tovix/hexdump.h>
#include <tovix/vsprintf.h>

namespace {

bool is_octal_digit(char c)
{
    return c >= '0' && c <= '7';
}

// Each reader looks at the text after the backslash; on success it writes
// one byte, moves *src past the escape and returns true.

bool unescape_space(const char **src, char **dst)
{
    char c;
    switch (**src) {
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'v': c = '\v'; break;
    case 'f': c = '\f'; break;
    default: return false;
    }
    *(*dst)++ = c;
    (*src)++;
    return true;
}

bool unescape_octal(const char **src, char **dst)
{
    const char *p = *src;
    if (!is_octal_digit(*p))
        return false;
    unsigned int num = static_cast<unsigned int>(*p++ - '0');
    // Up to three digits, but a value of 32 or more takes no further
    // digit: "\101" is 'A', "\400" is ' ' followed by '0'.
    while (num < 32 && is_octal_digit(*p) && p - *src < 3)
        num = num * 8 + static_cast<unsigned int>(*p++ - '0');
    *(*dst)++ = static_cast<char>(num);
    *src = p;
    return true;
}

bool unescape_hex(const char **src, char **dst)
{
    const char *p = *src;
    if (*p++ != 'x')
        return false;
    int num = hex_to_bin(*p);
    if (num < 0)
        return false;
    p++;
    int lo = hex_to_bin(*p);
    if (lo >= 0) {
        num = num * 16 + lo;
        p++;
    }
    *(*dst)++ = static_cast<char>(num);
    *src = p;
    return true;
}

bool unescape_special(const char **src, char **dst)
{
    char c;
    switch (**src) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case 'a': c = '\a'; break;
    case 'e': c = '\033'; break;
    default: return false;
    }
    *(*dst)++ = c;
    (*src)++;
    return true;
}

} // namespace

int string_unescape(const char *src, char *dst, size_t size, unsigned int flags)
{
    char *out = dst;

    if (!size)
        return 0;
    // size counts down one per step and one more per escape; the last unit
    // is kept for the NUL.
    while (*src && --size) {
        if (src[0] == '\\' && src[1] != '\0' && size > 1) {
            src++;
            size--;
            if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
                continue;
            if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
                continue;
            if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
                continue;
            if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
                continue;
            // No class took it: keep the backslash, and the next byte as
            // plain text.
            *out++ = '\\';
        }
        *out++ = *src++;
    }
    *out = '\0';
    return static_cast<int>(out - dst);
}

int string_get_size(u64 size, enum string_size_units units, char *buf, int len)
{
    static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    static const char *const *const units_str[] = {units_10, units_2};
    static const unsigned int divisor[] = {1000, 1024};
    constexpr unsigned int last_unit = 8;

    const unsigned int u = units == STRING_UNITS_2 ? 1 : 0;
    const unsigned int div = divisor[u];
    unsigned int i = 0;
    u64 remainder = 0;
    char fraction[8] = "";

    if (size >= div) {
        while (size >= div && i < last_unit) {
            remainder = size % div;
            size /= div;
            i++;
        }
        // Three significant figures: as many fraction digits as the
        // integer part lacks, cut (not rounded) from the last remainder.
        unsigned int need = 0;
        for (u64 scaled = size; scaled < 100; scaled *= 10)
            need++;
        if (need) {
            snprintf(fraction, sizeof(fraction), ".%03u",
                     static_cast<unsigned int>(remainder * 1000 / div));
            fraction[need + 1] = '\0';
        }
    }

    snprintf(buf, len < 0 ? 0 : static_cast<size_t>(len), "%llu%s %s",
             static_cast<unsigned long long>(size), fraction, units_str[u][i]);
    return 0;
}
