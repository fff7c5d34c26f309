// The devices controller's rule grammar, list matching and "list" lines.
// Portable: no allocation, no locks (the host tests run this code).
#include <tovix/device_cgroup_rules.h>
#include <tovix/errno.h>
#include <tovix/rculist.h>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A major or minor: "*", or at most 11 decimal digits that fit 32 bits.
const char *parse_number(const char *p, u32 *out)
{
    if (*p == '*') {
        *out = DEVCG_ANY;
        return p + 1;
    }
    u64 v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (++digits > 11)
            return nullptr;
        v = v * 10 + (u64)(*p - '0');
    }
    if (!digits || v > 0xffffffffull)
        return nullptr;
    *out = (u32)v;
    return p;
}

// Whether `ex` is of the asked type: an asked block needs the block bit,
// an asked char the char bit.
bool type_covers(const struct dev_exception_item *ex, short type)
{
    if ((type & DEVCG_DEV_BLOCK) && !(ex->type & DEVCG_DEV_BLOCK))
        return false;
    if ((type & DEVCG_DEV_CHAR) && !(ex->type & DEVCG_DEV_CHAR))
        return false;
    return true;
}

char *put_number(char *p, u32 v)
{
    if (v == DEVCG_ANY) {
        *p++ = '*';
        return p;
    }
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *p++ = digits[--n];
    return p;
}

} // namespace

extern "C" {

int devcg_parse_rule(const char *buf, struct devcg_rule *rule)
{
    *rule = {};
    switch (buf[0]) {
    case 'a':
        if (buf[1])
            return -EINVAL;
        rule->all = true;
        return 0;
    case 'b':
        rule->ex.type = DEVCG_DEV_BLOCK;
        break;
    case 'c':
        rule->ex.type = DEVCG_DEV_CHAR;
        break;
    default:
        return -EINVAL;
    }
    const char *p = buf + 1;
    if (!is_space(*p++))
        return -EINVAL;
    p = parse_number(p, &rule->ex.major);
    if (!p || *p++ != ':')
        return -EINVAL;
    p = parse_number(p, &rule->ex.minor);
    if (!p || !is_space(*p++))
        return -EINVAL;
    for (int count = 0; count < 3 && *p && *p != '\n'; count++, p++) {
        switch (*p) {
        case 'r':
            rule->ex.access |= DEVCG_ACC_READ;
            break;
        case 'w':
            rule->ex.access |= DEVCG_ACC_WRITE;
            break;
        case 'm':
            rule->ex.access |= DEVCG_ACC_MKNOD;
            break;
        default:
            return -EINVAL;
        }
    }
    // Whatever follows the access letters is no part of a rule.
    if (*p && *p != '\n')
        return -EINVAL;
    return 0;
}

bool devcg_match_full(const struct list_head *exceptions, short type, u32 major, u32 minor, short access)
{
    const struct dev_exception_item *ex;
    list_for_each_entry_rcu (ex, exceptions, list) {
        if (!type_covers(ex, type))
            continue;
        if (ex->major != DEVCG_ANY && ex->major != major)
            continue;
        if (ex->minor != DEVCG_ANY && ex->minor != minor)
            continue;
        if (access & ~READ_ONCE(ex->access))
            continue;
        return true;
    }
    return false;
}

bool devcg_match_partial(const struct list_head *exceptions, short type, u32 major, u32 minor, short access)
{
    const struct dev_exception_item *ex;
    list_for_each_entry_rcu (ex, exceptions, list) {
        if (!type_covers(ex, type))
            continue;
        if (ex->major != DEVCG_ANY && major != DEVCG_ANY && ex->major != major)
            continue;
        if (ex->minor != DEVCG_ANY && minor != DEVCG_ANY && ex->minor != minor)
            continue;
        if (!(access & READ_ONCE(ex->access)))
            continue;
        return true;
    }
    return false;
}

bool devcg_allows(enum devcg_behavior behavior, const struct list_head *exceptions, short type, u32 major,
                  u32 minor, short access)
{
    // Default allow: the exceptions are refusals, any overlap refuses.
    // Otherwise they are grants, and one must grant all that is asked.
    if (behavior == DEVCG_DEFAULT_ALLOW)
        return !devcg_match_partial(exceptions, type, major, minor, access);
    return devcg_match_full(exceptions, type, major, minor, access);
}

bool devcg_verify_new_ex(enum devcg_behavior behavior, const struct list_head *exceptions,
                         const struct dev_exception_item *ex, enum devcg_behavior child_behavior)
{
    if (behavior == DEVCG_DEFAULT_ALLOW) {
        if (child_behavior == DEVCG_DEFAULT_ALLOW)
            return true;
        return !devcg_match_partial(exceptions, ex->type, ex->major, ex->minor, ex->access);
    }
    return devcg_match_full(exceptions, ex->type, ex->major, ex->minor, ex->access);
}

size_t devcg_format_exception(const struct dev_exception_item *ex, char *buf)
{
    char *p = buf;
    switch (ex->type) {
    case DEVCG_DEV_ALL:
        *p++ = 'a';
        break;
    case DEVCG_DEV_CHAR:
        *p++ = 'c';
        break;
    case DEVCG_DEV_BLOCK:
        *p++ = 'b';
        break;
    default:
        *p++ = 'X';
        break;
    }
    *p++ = ' ';
    p = put_number(p, ex->major);
    *p++ = ':';
    p = put_number(p, ex->minor);
    *p++ = ' ';
    short access = READ_ONCE(ex->access);
    if (access & DEVCG_ACC_READ)
        *p++ = 'r';
    if (access & DEVCG_ACC_WRITE)
        *p++ = 'w';
    if (access & DEVCG_ACC_MKNOD)
        *p++ = 'm';
    *p++ = '\n';
    *p = '\0';
    return (size_t)(p - buf);
}

} // extern "C"
