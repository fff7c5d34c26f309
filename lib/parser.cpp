// Option token matching and the glob matcher.
#include <tovix/parser.h>

#include <climits>

#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/kstrtox.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// How far a number reaches at s, as simple_strto* reads it: *to gets the
// end.  False when not one digit was read (a lone '-' included).
bool scan_number(char *s, bool is_signed, unsigned int base, char **to)
{
    char *digits = s;
    if (is_signed && *digits == '-')
        digits++;
    char *end;
    simple_strtoull(digits, &end, base);
    if (end == digits)
        return false;
    *to = end;
    return true;
}

// Does pattern p match all of s?  Captured arguments go to args.
bool match_one(char *s, const char *p, substring_t args[])
{
    int argc = 0;

    if (!p)
        return true;

    for (;;) {
        const char *meta = strchr(p, '%');
        if (!meta)
            return strcmp(p, s) == 0;

        size_t literal = static_cast<size_t>(meta - p);
        if (strncmp(p, s, literal) != 0)
            return false;
        s += literal;
        p = meta + 1;

        if (*p == '%') {
            if (*s != '%')
                return false;
            s++;
            p++;
            continue;
        }

        if (argc == MAX_OPT_ARGS)
            return false;

        size_t width = SIZE_MAX;
        if (isdigit(*p)) {
            char *end;
            width = simple_strtoul(p, &end, 10);
            p = end;
        }

        substring_t *arg = &args[argc];
        arg->from = s;
        switch (*p++) {
        case 's': {
            size_t rest = strlen(s);
            if (!rest)
                return false;
            arg->to = s + (rest < width ? rest : width);
            break;
        }
        case 'd':
            if (!scan_number(s, true, 0, &arg->to))
                return false;
            break;
        case 'u':
            if (!scan_number(s, false, 0, &arg->to))
                return false;
            break;
        case 'o':
            if (!scan_number(s, false, 8, &arg->to))
                return false;
            break;
        case 'x':
            if (!scan_number(s, false, 16, &arg->to))
                return false;
            break;
        default:
            return false;
        }
        s = arg->to;
        argc++;
    }
}

// Converts the NUL-terminated text buf leniently (trailing text is
// ignored), but refuses a value that an int cannot hold instead of
// handing back its wrapped remains.
int parse_int_arg(const char *buf, unsigned int base, int *result)
{
    bool negative = *buf == '-';
    const char *p = negative ? buf + 1 : buf;
    const char *digits = _parse_integer_fixup_radix(p, &base);
    unsigned long long value;
    unsigned int rv = _parse_integer(digits, base, &value);

    // A skipped "0x" in base 16 counts as having read the 0, as for
    // simple_strtol.
    if (digits == p && (rv & ~KSTRTOX_OVERFLOW) == 0)
        return -EINVAL;
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (negative) {
        if (value > static_cast<unsigned long long>(INT_MAX) + 1)
            return -ERANGE;
        *result = static_cast<int>(-static_cast<long long>(value));
    } else {
        if (value > static_cast<unsigned long long>(INT_MAX))
            return -ERANGE;
        *result = static_cast<int>(value);
    }
    return 0;
}

int match_number(substring_t *s, int *result, unsigned int base)
{
    char *buf = match_strdup(s);
    if (!buf)
        return -ENOMEM;
    int ret = parse_int_arg(buf, base, result);
    kfree(buf);
    return ret;
}

} // namespace

int match_token(char *s, const struct match_token table[], substring_t args[])
{
    const struct match_token *row = table;
    while (!match_one(s, row->pattern, args))
        row++;
    return row->token;
}

int match_int(substring_t *s, int *result)
{
    return match_number(s, result, 0);
}

int match_octal(substring_t *s, int *result)
{
    return match_number(s, result, 8);
}

int match_hex(substring_t *s, int *result)
{
    return match_number(s, result, 16);
}

int match_uid(substring_t *s, struct user_namespace *ns, kuid_t *result)
{
    int option;
    if (match_int(s, &option))
        return -EINVAL;
    kuid_t uid = make_kuid(ns, static_cast<uid_t>(option));
    if (!uid_valid(uid))
        return -EINVAL;
    *result = uid;
    return 0;
}

int match_gid(substring_t *s, struct user_namespace *ns, kgid_t *result)
{
    int option;
    if (match_int(s, &option))
        return -EINVAL;
    kgid_t gid = make_kgid(ns, static_cast<gid_t>(option));
    if (!gid_valid(gid))
        return -EINVAL;
    *result = gid;
    return 0;
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
    size_t ret = static_cast<size_t>(src->to - src->from);
    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dest, src->from, len);
        dest[len] = '\0';
    }
    return ret;
}

char *match_strdup(const substring_t *s)
{
    size_t len = static_cast<size_t>(s->to - s->from);
    char *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL_CTX));
    if (p) {
        memcpy(p, s->from, len);
        p[len] = '\0';
    }
    return p;
}

bool match_wildcard(const char *pattern, const char *str)
{
    const char *s = str;
    const char *p = pattern;
    // Where to resume after the latest '*' when a literal fails: one
    // character further in str each time.
    const char *star_pattern = nullptr;
    const char *star_str = nullptr;

    while (*s) {
        if (*p == '?') {
            s++;
            p++;
        } else if (*p == '*') {
            p++;
            if (!*p)
                return true; // a trailing '*' takes everything left
            star_pattern = p;
            star_str = s;
        } else if (*p == *s) {
            s++;
            p++;
        } else {
            if (!star_pattern)
                return false;
            s = ++star_str;
            p = star_pattern;
        }
    }
    // str is used up: only '*'s may be left, however many.
    while (*p == '*')
        p++;
    return !*p;
}
