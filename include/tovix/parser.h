// Table-driven matching of option tokens ("uid=%u", "mode=%o", "%s") as
// mount options and similar key=value lists use it, the typed readers of
// the captured arguments, and a '*'/'?' glob matcher.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>

// One row of a match table.  The last row has a NULL pattern: it matches
// anything and its token is the answer for "no match".
struct match_token {
    int token;
    const char *pattern;
};

using match_table_t = match_token[];

// At most this many arguments are captured per pattern; a pattern with
// more conversions never matches.
enum { MAX_OPT_ARGS = 3 };

// One captured argument: [from, to) inside the caller's string, not
// NUL-terminated.
struct substring_t {
    char *from;
    char *to;
};

extern "C" {

// Token of the first row whose pattern matches all of s; args (room for
// MAX_OPT_ARGS) receives the captured arguments.  Conversions: %s (the
// rest of s, or at most the width given as in %2s), %d, %u, %o, %x, and
// %% for a literal '%'.
int match_token(char *s, const struct match_token table[], substring_t args[]);

// Converts an argument as a number in base 0 (match_int), 8 or 16: 0 and
// *result on success, -EINVAL when no digit was read, -ERANGE when the
// value does not fit an int, -ENOMEM when no scratch copy can be made.
int match_int(substring_t *s, int *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);
// An argument as a user or group id of ns (a mount option's "uid=" or
// "gid="): 0 and *result, or -EINVAL when it is no number or ns maps no id
// to it.
int match_uid(substring_t *s, struct user_namespace *ns, kuid_t *result);
int match_gid(substring_t *s, struct user_namespace *ns, kgid_t *result);

// Copies the argument as strlcpy would (at most size - 1 bytes and a NUL
// when size is above 0); returns the argument's length.
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
// A new kmalloc'd NUL-terminated copy of the argument, or NULL.
char *match_strdup(const substring_t *s);

// True when all of str matches pattern: '*' matches any run of characters
// (also none), '?' any one character.
bool match_wildcard(const char *pattern, const char *str);

} // extern "C"
