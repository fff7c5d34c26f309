// Sumivo's words and names.
//
// Every name the policy compares is one word: a byte 0x21-0x7E other than
// the backslash stands for itself, a backslash is written "\\", any other
// byte as a backslash and three octal digits.  Policy may use patterns in
// the place of words.  This header holds the word and pattern routines,
// the lexical helpers every policy parser shares, and the builders of
// object names (util.cpp is portable, realpath.cpp kernel-only).
//
// Nothing here takes sumivo_policy_lock except sumivo_get_domainname and
// sumivo_parse_name_union / sumivo_parse_number_union (through the shared
// name and group stores).  The name builders may sleep.
#pragma once

#include "common.h"

struct path;

// ---- Words and names
// Whether string[0..len) is a valid word (escapes, repetition marks).
bool sumivo_correct_word2(const char *string, size_t len);
// Whether the whole string is a valid word.
bool sumivo_correct_word(const char *string);
// A valid word that begins with '/'.
bool sumivo_correct_path(const char *filename);
// Whether the buffer's first blank-separated word is "<word>".
bool sumivo_domain_def(const char *buffer);
// A namespace word followed by valid paths, the last one a valid path.
bool sumivo_correct_domain(const char *domainname);
// Cuts the domain name off param->data (up to the first word after the
// first that does not begin with '/'), advances data past it and returns
// its shared name, or NULL when it is not a valid domain name.
const struct sumivo_path_info *sumivo_get_domainname(struct sumivo_acl_param *param);
// Computes hash, const_len, is_dir and is_patterned of ptr->name.
void sumivo_fill_path_info(struct sumivo_path_info *ptr);
// Whether the name matches the pattern (equality for an unpatterned one).
// Fixed stack and time bounded by the product of the two lengths; a wide
// pattern component or a deep name takes scratch memory (it may sleep),
// and without it the answer is no match.
bool sumivo_path_matches_wildcards(const struct sumivo_path_info *filename,
                                   const struct sumivo_path_info *pattern);
// Every check walks its domain's entries through this, and most patterns
// are plain names: those end at the hash, without the wildcard matcher's
// frame.
static inline bool sumivo_path_matches_pattern(const struct sumivo_path_info *filename,
                                               const struct sumivo_path_info *pattern)
{
    if (!pattern->is_patterned)
        return sumivo_pathcmp_equal(filename, pattern);
    return sumivo_path_matches_wildcards(filename, pattern);
}

// ---- Lexical routines of the policy parsers
// The text up to the next blank (terminated there); data moves past it.
char *sumivo_read_token(struct sumivo_acl_param *param);
// If *src begins with find, moves *src past it and returns true.
bool sumivo_str_starts(char **src, const char *find);
// In place: drops leading and trailing non-printable bytes, folds every
// inner run of them into one blank.
void sumivo_normalize_line(char *buffer);
// Parses a number at *str with its radix ("0x" hex, "0" + digit octal,
// else decimal); returns SUMIVO_VALUE_TYPE_*, INVALID (text unchanged)
// when no digit was read or the number does not fit an unsigned long.
u8 sumivo_parse_ulong(unsigned long *result, char **str);
// Prints value in the radix of type ("type(%u)" for an unknown type).
void sumivo_print_ulong(char *buffer, const int buffer_len, const unsigned long value, const u8 type);
// "@group", or "N" / "N-M" (each with its radix, M >= N); false if invalid.
bool sumivo_parse_number_union(struct sumivo_acl_param *param, struct sumivo_number_union *ptr);
// "@group", or a valid word made a shared name; false if invalid.
bool sumivo_parse_name_union(struct sumivo_acl_param *param, struct sumivo_name_union *ptr);
// The policy name (or group member) that matches name, or NULL.
const struct sumivo_path_info *sumivo_path_matches_group(const struct sumivo_path_info *pathname,
                                                         const struct sumivo_group *group);
static inline const struct sumivo_path_info *sumivo_compare_name_union(const struct sumivo_path_info *name,
                                                                       const struct sumivo_name_union *ptr)
{
    if (ptr->group)
        return sumivo_path_matches_group(name, ptr->group);
    return sumivo_path_matches_pattern(name, ptr->filename) ? ptr->filename : nullptr;
}
// Whether value lies in the union's range (or a member's of its group).
bool sumivo_compare_number_union(const unsigned long value, const struct sumivo_number_union *ptr);
// Drop the references a union holds.
void sumivo_put_name_union(struct sumivo_name_union *ptr);
void sumivo_put_number_union(struct sumivo_number_union *ptr);
// Whether keyword first occurs at the start of string or right after '/'.
bool sumivo_permstr(const char *string, const char *keyword);
// Seconds since 1970-01-01 00:00 UTC to a calendar date (negative: 1970).
void sumivo_convert_time(s64 seconds, struct sumivo_time *stamp);
// "yes" or "no".
const char *sumivo_yesno(const unsigned int value);

// ---- Names of objects (kernel only)
// An encoded copy of str[0..str_len) with 10 spare bytes; NULL for NULL
// or when memory is short; "" for a length of 0 or less.
char *sumivo_encode2(const char *str, int str_len);
// sumivo_encode2 over the whole string; NULL for NULL.
char *sumivo_encode(const char *str);
// The encoded name of a VFS path (kfree it); NULL when it cannot be
// built, after a rate-limited warning.
char *sumivo_realpath_from_path(const struct path *path);
// The name of pathname looked up without following a final symlink.
char *sumivo_realpath_nofollow(const char *pathname);
// Fills buf with the path's name and its facts; false when none.
bool sumivo_get_realpath(struct sumivo_path_info *buf, const struct path *path);
// Appends '/' in place to a name from sumivo_encode2 that lacks one.
void sumivo_add_slash(struct sumivo_path_info *buf);
// The encoded name of the current process's executable, or NULL.
char *sumivo_get_exe(void);

