// Text to integer conversion: the strict kstrto* family for values that
// user space writes to sysfs/proc files and that boot and module parameters
// carry, and the lenient readers used by boot options.
#include <tovix/kstrtox.h>
#include <tovix/export.h>

#include <climits>

#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/hexdump.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            // "0x" only means hex when a hex digit follows; "0x" alone is
            // the octal 0 followed by an 'x'.
            if (tolower(s[1]) == 'x' && isxdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && tolower(s[1]) == 'x')
        s += 2;
    return s;
}

unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
                                  size_t max_chars)
{
    unsigned long long value = 0;
    unsigned int rv = 0;
    bool overflow = false;

    for (; max_chars; s++, rv++, max_chars--) {
        unsigned int c = (unsigned char)*s;
        unsigned int lc = c | 0x20; // ASCII lower case
        unsigned int digit;

        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (lc >= 'a' && lc <= 'f')
            digit = lc - 'a' + 10;
        else
            break;
        if (digit >= base)
            break;
        // The division is slow on the 32-bit target: only pay for it once
        // the value comes near the top.
        if (unlikely(value & (~0ULL << 60))) {
            if (value > (ULLONG_MAX - digit) / base)
                overflow = true;
        }
        // Keeps going after an overflow (wrapping) so the caller learns
        // where the digits end.
        value = value * base + digit;
    }
    *res = value;
    return overflow ? rv | KSTRTOX_OVERFLOW : rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res)
{
    return _parse_integer_limit(s, base, res, SIZE_MAX);
}

int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    unsigned long long value;
    unsigned int rv;

    s = _parse_integer_fixup_radix(s, &base);
    rv = _parse_integer(s, base, &value);
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = value;
    return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    if (s[0] == '+')
        s++;
    return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long tmp;
    int rv;

    if (s[0] == '-') {
        rv = _kstrtoull(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        // Magnitudes up to 2^63 fit; "-0" is plain zero.
        if (tmp > (unsigned long long)LLONG_MAX + 1)
            return -ERANGE;
        *res = (long long)(0ULL - tmp);
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if (tmp > (unsigned long long)LLONG_MAX)
            return -ERANGE;
        *res = (long long)tmp;
    }
    return 0;
}

namespace {

// Converts with the 64-bit function and keeps the value only if the
// narrower type holds it unchanged.
template <typename Narrow>
int kstrto_unsigned(const char *s, unsigned int base, Narrow *res)
{
    unsigned long long tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp != (Narrow)tmp)
        return -ERANGE;
    *res = (Narrow)tmp;
    return 0;
}

template <typename Narrow>
int kstrto_signed(const char *s, unsigned int base, Narrow *res)
{
    long long tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp != (Narrow)tmp)
        return -ERANGE;
    *res = (Narrow)tmp;
    return 0;
}

} // namespace

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    u32 tmp;
    int rv = kstrto_unsigned<u32>(s, base, &tmp);
    if (rv == 0)
        *res = tmp;
    return rv;
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
    s32 tmp;
    int rv = kstrto_signed<s32>(s, base, &tmp);
    if (rv == 0)
        *res = tmp;
    return rv;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    return kstrto_unsigned<unsigned int>(s, base, res);
}
EXPORT_SYMBOL(kstrtouint);

int kstrtoint(const char *s, unsigned int base, int *res)
{
    return kstrto_signed<int>(s, base, res);
}

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
    return kstrto_unsigned<u16>(s, base, res);
}

int kstrtos16(const char *s, unsigned int base, s16 *res)
{
    return kstrto_signed<s16>(s, base, res);
}

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
    return kstrto_unsigned<u8>(s, base, res);
}

int kstrtos8(const char *s, unsigned int base, s8 *res)
{
    return kstrto_signed<s8>(s, base, res);
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    unsigned long long result;
    unsigned int rv;

    cp = _parse_integer_fixup_radix(cp, &base);
    rv = _parse_integer(cp, base, &result);
    cp += rv & ~KSTRTOX_OVERFLOW;
    if (endp)
        *endp = const_cast<char *>(cp);
    return result;
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return (long long)(0ULL - simple_strtoull(cp + 1, endp, base));
    return (long long)simple_strtoull(cp, endp, base);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return (u32)simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return (s32)(0U - (u32)simple_strtoull(cp + 1, endp, base));
    return (s32)(u32)simple_strtoull(cp, endp, base);
}

int get_option(char **str, int *pint)
{
    char *cur = *str;
    char *end;
    long value;

    if (!cur || !*cur)
        return 0;
    value = simple_strtol(cur, &end, 0);
    // A lone '-' moves the cursor without reading a digit: no integer.
    if (end == cur || (*cur == '-' && end == cur + 1))
        return 0;
    *pint = (int)value;
    *str = end;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

namespace {

// Expands "lower-upper" at *str (pointing at the '-') into pint[0],
// pint[1], ... for lower .. upper - 1, storing at most room values.  The
// upper bound itself is left for the next get_option.  Returns the span
// (upper - lower), negative when the range runs backwards.
long long get_range(char **str, int *pint, int room)
{
    (*str)++;
    long long lower = *pint;
    long long upper = simple_strtol(*str, nullptr, 0);
    long long span = upper - lower;
    for (long long x = lower; x < upper && room > 0; x++, room--)
        *pint++ = (int)x;
    return span;
}

} // namespace

char *get_options(const char *str, int nints, int *ints)
{
    char *cur = const_cast<char *>(str);
    int i = 1;

    while (i < nints) {
        int res = get_option(&cur, ints + i);
        if (res == 0)
            break;
        if (res == 3) {
            long long span = get_range(&cur, ints + i, nints - i);
            if (span < 0)
                break;
            // The upper bound is read by the next pass, so it is not
            // counted here.  A range that does not fit fills the array.
            if (span >= nints - i) {
                i = nints;
                break;
            }
            i += (int)span;
            continue;
        }
        i++;
        if (res == 1)
            break;
    }
    ints[0] = i - 1;
    return cur;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
    char *endptr;
    unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

    switch (*endptr) {
    case 'G':
    case 'g':
        ret <<= 10;
        [[fallthrough]];
    case 'M':
    case 'm':
        ret <<= 10;
        [[fallthrough]];
    case 'K':
    case 'k':
        ret <<= 10;
        endptr++;
        break;
    default:
        break;
    }
    if (retptr)
        *retptr = endptr;
    return ret;
}

namespace {

// The _from_user forms: the text is copied into a local buffer sized for
// the widest number of the type (a sign or prefix, one digit per bit, a
// newline) and converted there.  Text that does not fit cannot be a valid
// number of the type, so it is refused before the copy instead of being
// cut down to a prefix that might convert.
template <size_t BufSize, typename T>
int kstrto_from_user(const char __user *us, size_t count, unsigned int base, T *res,
                     int (*convert)(const char *, unsigned int, T *))
{
    char buf[BufSize];

    if (count > sizeof(buf) - 1)
        return -EINVAL;
    if (copy_from_user(buf, us, count))
        return -EFAULT;
    buf[count] = '\0';
    return convert(buf, base, res);
}

// Buffer sizes by width: sign or prefix + one digit per bit + newline + NUL.
constexpr size_t USER_BUF_64 = 67;
constexpr size_t USER_BUF_32 = 35;
constexpr size_t USER_BUF_16 = 19;
constexpr size_t USER_BUF_8 = 11;

} // namespace

int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base, unsigned long long *res)
{
    return kstrto_from_user<USER_BUF_64>(s, count, base, res, kstrtoull);
}

int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base, long long *res)
{
    return kstrto_from_user<USER_BUF_64>(s, count, base, res, kstrtoll);
}

int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base, unsigned long *res)
{
    return kstrto_from_user<USER_BUF_32>(s, count, base, res, _kstrtoul);
}

int kstrtol_from_user(const char __user *s, size_t count, unsigned int base, long *res)
{
    return kstrto_from_user<USER_BUF_32>(s, count, base, res, _kstrtol);
}

int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base, unsigned int *res)
{
    return kstrto_from_user<USER_BUF_32>(s, count, base, res, kstrtouint);
}

int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res)
{
    return kstrto_from_user<USER_BUF_32>(s, count, base, res, kstrtoint);
}

int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base, u16 *res)
{
    return kstrto_from_user<USER_BUF_16>(s, count, base, res, kstrtou16);
}

int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base, s16 *res)
{
    return kstrto_from_user<USER_BUF_16>(s, count, base, res, kstrtos16);
}

int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base, u8 *res)
{
    return kstrto_from_user<USER_BUF_8>(s, count, base, res, kstrtou8);
}

int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base, s8 *res)
{
    return kstrto_from_user<USER_BUF_8>(s, count, base, res, kstrtos8);
}

bool mac_pton(const char *s, u8 *mac)
{
    // Validate everything first: a malformed address leaves mac untouched.
    if (strnlen(s, 17) < 17)
        return false;
    for (int i = 0; i < 6; i++) {
        if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
            return false;
        if (i != 5 && s[i * 3 + 2] != ':')
            return false;
    }
    for (int i = 0; i < 6; i++)
        mac[i] = (u8)((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
    return true;
}
