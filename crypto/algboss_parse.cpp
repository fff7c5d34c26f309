// The manager's name parser: "template(arg,...)" into a template name and
// a parameter array.  An argument is a run of letters, digits, '-' and '_',
// optionally followed by a parenthesised group that runs to its matching
// ')'; all-digit arguments are numbers (with automatic base), anything else
// names an algorithm.  Allocates nothing.
#include <tovix/crypto/manager.h>
#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/kstrtox.h>
#include <tovix/string.h>

namespace {

inline bool name_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// The length of the run of name characters at p.
size_t name_run(const char *p)
{
    const char *q = p;
    while (name_char(*q))
        q++;
    return size_t(q - p);
}

} // namespace

extern "C" int cryptomgr_parse_name(struct cryptomgr_param *param, const char *name, u32 type, u32 mask)
{
    size_t len = name_run(name);
    if (!len || name[len] != '(')
        return -EINVAL;
    if (len >= sizeof(param->template_))
        return -ENAMETOOLONG;
    memcpy(param->template_, name, len);
    param->template_[len] = 0;

    const char *p = name + len;
    unsigned int i = 0;
    for (;;) {
        const char *arg = ++p; // past '(' or ','
        bool notnum = false;

        size_t run = name_run(p);
        if (!run)
            return -EINVAL;
        for (size_t k = 0; k < run; k++)
            notnum |= !isdigit(static_cast<unsigned char>(p[k]));
        p += run;

        if (*p == '(') {
            int depth = 0;
            for (; *p; p++) {
                if (*p == '(')
                    depth++;
                else if (*p == ')' && !--depth)
                    break;
            }
            if (!*p)
                return -EINVAL;
            p++;
            notnum = true;
        }

        // One slot stays free for the terminating null.
        if (i >= CRYPTO_MAX_ATTRS - 1)
            return -EINVAL;

        size_t arglen = size_t(p - arg);
        if (notnum) {
            auto *alg = &param->attrs[i].alg;
            if (arglen >= sizeof(alg->data.name))
                return -ENAMETOOLONG;
            alg->attr.rta_len = sizeof(*alg);
            alg->attr.rta_type = CRYPTOA_ALG;
            memcpy(alg->data.name, arg, arglen);
            alg->data.name[arglen] = 0;
        } else {
            auto *nu32 = &param->attrs[i].nu32;
            char digits[CRYPTO_MAX_ALG_NAME];
            if (arglen >= sizeof(digits))
                return -ENAMETOOLONG;
            memcpy(digits, arg, arglen);
            digits[arglen] = 0;
            nu32->attr.rta_len = sizeof(*nu32);
            nu32->attr.rta_type = CRYPTOA_U32;
            nu32->data.num = u32(simple_strtoul(digits, nullptr, 0));
        }
        param->tb[i + 1] = &param->attrs[i].attr;
        i++;

        if (*p == ')')
            break;
        if (*p != ',')
            return -EINVAL;
    }

    param->tb[i + 1] = nullptr;

    param->type.attr.rta_len = sizeof(param->type);
    param->type.attr.rta_type = CRYPTOA_TYPE;
    param->type.data.type = type & ~CRYPTO_ALG_TESTED;
    param->type.data.mask = mask & ~CRYPTO_ALG_TESTED;
    param->tb[0] = &param->type.attr;
    return 0;
}
