// Character-set tables and the Unicode transformation formats.
//
// A table translates one character set to and from 16-bit Unicode and
// carries its case maps.  Tables register in one list guarded by a
// spinlock; the built-in "default" table (Latin-1 one to one) heads it
// from the start and is never removed.  load_nls finds a table by name or
// alias and pins the module that owns it, asking the module loader for
// "nls_<name>" when it is absent; unload_nls lets go of that pin.
//
// The UTF-8 / UTF-32 / UTF-16 conversions are pure functions of their
// arguments (portable, host-tested).  UTF-8 is decoded strictly: overlong
// forms, surrogates and values past U+10FFFF are refused.
//
// C++'s wchar_t is a 32-bit built-in type on this target, so the 16-bit
// code unit the tables and the UTF-16 routines use is char16_t.
#pragma once

#include <tovix/types.h>

struct module;

typedef u32 unicode_t;

enum utf16_endian {
    UTF16_HOST_ENDIAN = 0,
    UTF16_LITTLE_ENDIAN = 1,
    UTF16_BIG_ENDIAN = 2,
};

struct nls_table {
    const char *charset;
    const char *alias; // null when the set has one name only
    // Bytes written to `out` (at most boundlen), or a negative error.
    int (*uni2char)(char16_t uni, unsigned char *out, int boundlen);
    // Bytes of `rawstring` consumed (at most boundlen), or a negative error.
    int (*char2uni)(const unsigned char *rawstring, int boundlen, char16_t *uni);
    const unsigned char *charset2lower; // 256 entries each
    const unsigned char *charset2upper;
    struct module *owner;
    struct nls_table *next; // the registry's link; null while unregistered
};

// Longest character-set sequence one code unit may need.
constexpr int NLS_MAX_CHARSET_SIZE = 6;

extern "C" {
// ---- fs/nls/nls_base.cpp: the registry.
// Adds `nls` (owned by `owner`) at the head: 0, or -EBUSY when it is
// registered already or its link is in use.
int __register_nls(struct nls_table *nls, struct module *owner);
// 0, or -EINVAL when `nls` is not registered.
int unregister_nls(struct nls_table *nls);
// The table named (or aliased) `charset` with its module pinned, loading
// "nls_<charset>" once if it is absent; null when there is none.
struct nls_table *load_nls(char *charset);
// Lets go of load_nls's pin (null allowed).
void unload_nls(struct nls_table *nls);
// "utf8" when it can be had, else the built-in table.
struct nls_table *load_nls_default(void);

// ---- fs/nls/nls_utf.cpp: the transformation formats.
// Bytes of one UTF-8 sequence consumed (value in *pu), or -1.
int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu);
// Bytes written for `u` (at most maxout), 0 for a null `s`, or -1.
int utf32_to_utf8(unicode_t u, u8 *s, int maxout);
// UTF-8 text (up to inlen bytes or a zero byte) as code units in the
// order `endian` names: units written (at most maxout), or -EINVAL for an
// invalid sequence.
int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, char16_t *pwcs, int maxout);
// UTF-16 text (up to inlen units or a zero unit) as UTF-8: bytes written
// (at most maxout).  Broken pairs are skipped, never replaced.
int utf16s_to_utf8s(const char16_t *pwcs, int inlen, enum utf16_endian endian, u8 *s, int maxout);
}

#define register_nls(nls) __register_nls((nls), THIS_MODULE)
