// The algorithm manager's build request: the parameter array a template
// receives, parsed from a name such as "cbc(aes)" or "t(aes,16)".
#pragma once

#include <tovix/crypto/algapi.h>

struct crypto_larval;

extern "C" {

struct cryptomgr_param {
    struct rtattr *tb[CRYPTO_MAX_ATTRS + 2]; // type attribute, arguments, null

    struct {
        struct rtattr attr;
        struct crypto_attr_type data;
    } type;

    union {
        struct rtattr attr;
        struct {
            struct rtattr attr;
            struct crypto_attr_alg data;
        } alg;
        struct {
            struct rtattr attr;
            struct crypto_attr_u32 data;
        } nu32;
    } attrs[CRYPTO_MAX_ATTRS];

    char template_[CRYPTO_MAX_ALG_NAME]; // "template" is a C++ keyword

    struct crypto_larval *larval;

    u32 otype;
    u32 omask;
};

// Fills the template name, the type attribute (type and mask without the
// tested bit) and one attribute per argument.  0, or -EINVAL for a name
// that is not template(arg,...) with at most 31 arguments,
// -ENAMETOOLONG for a part of 64 bytes or more.
int cryptomgr_parse_name(struct cryptomgr_param *param, const char *name, u32 type, u32 mask);

} // extern "C"
