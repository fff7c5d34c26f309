// Text to integer conversion.
//
// The strict kstrto* family takes exactly one number, optionally followed by
// a single newline (the way sysfs and proc writes arrive), and reports
// anything else as an error: 0 on success, -EINVAL for malformed text,
// -ERANGE when the value does not fit the result type.  The result is only
// written on success.
//
// The lenient readers (simple_strto*, get_option, memparse) take as many
// digits as they can and report where they stopped; they never fail.
//
// Base 0 means: "0x"/"0X" followed by a hex digit selects 16, any other
// leading '0' selects 8, everything else 10.  Base 16 skips a "0x" prefix.
//
// Widths: `unsigned long` and `long` are 32 bits in the kernel.  The
// conversions into them check the 32-bit range on every build, so the
// host test build (where long is wider) behaves as the kernel does.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

// Marks an address in user space.
#ifndef __user
#define __user
#endif

// Bit 31 of the digit count from _parse_integer: the value overflowed 64 bits.
#define KSTRTOX_OVERFLOW (1U << 31)

extern "C" {

// Steps shared by the strict and the lenient conversions.
// Settles *base (0 -> 8, 10 or 16) and returns where the digits start.
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
// Accumulates digits below base; returns how many were used, ORed with
// KSTRTOX_OVERFLOW when the value did not fit in 64 bits.
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);
// The same, looking at no more than max_chars characters (field widths).
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
                                  size_t max_chars);
// Strict unsigned conversion without the optional leading '+'.
int __must_check _kstrtoull(const char *s, unsigned int base, unsigned long long *res);

int __must_check kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int __must_check kstrtoll(const char *s, unsigned int base, long long *res);
int __must_check _kstrtoul(const char *s, unsigned int base, unsigned long *res);
int __must_check _kstrtol(const char *s, unsigned int base, long *res);
int __must_check kstrtouint(const char *s, unsigned int base, unsigned int *res);
int __must_check kstrtoint(const char *s, unsigned int base, int *res);
int __must_check kstrtou16(const char *s, unsigned int base, u16 *res);
int __must_check kstrtos16(const char *s, unsigned int base, s16 *res);
int __must_check kstrtou8(const char *s, unsigned int base, u8 *res);
int __must_check kstrtos8(const char *s, unsigned int base, s8 *res);

// The same conversions of count bytes of text at the user address s, as a
// write to a sysfs or proc file brings them.  Text longer than the widest
// number of the type (66 bytes for 64-bit types, 34 for 32-bit, 18 for
// 16-bit, 10 for 8-bit) is -EINVAL; -EFAULT when the text cannot be read.
int __must_check kstrtoull_from_user(const char __user *s, size_t count, unsigned int base,
                                     unsigned long long *res);
int __must_check kstrtoll_from_user(const char __user *s, size_t count, unsigned int base, long long *res);
int __must_check kstrtoul_from_user(const char __user *s, size_t count, unsigned int base,
                                    unsigned long *res);
int __must_check kstrtol_from_user(const char __user *s, size_t count, unsigned int base, long *res);
int __must_check kstrtouint_from_user(const char __user *s, size_t count, unsigned int base,
                                      unsigned int *res);
int __must_check kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res);
int __must_check kstrtou16_from_user(const char __user *s, size_t count, unsigned int base, u16 *res);
int __must_check kstrtos16_from_user(const char __user *s, size_t count, unsigned int base, s16 *res);
int __must_check kstrtou8_from_user(const char __user *s, size_t count, unsigned int base, u8 *res);
int __must_check kstrtos8_from_user(const char __user *s, size_t count, unsigned int base, s8 *res);

// Lenient readers.  *endp (if endp is given) gets the position after the
// last character used.  Overflow wraps; no white space is skipped; only the
// signed forms take a leading '-', none takes '+'.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
// Truncated to 32 bits.
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

// Boot option helpers.
// Reads one integer at *str (base 0) and advances *str past it.  Returns
// 0: no integer (*pint untouched), 1: integer ends the option, 2: followed
// by ',' (consumed), 3: followed by '-' (a range; not consumed).
int get_option(char **str, int *pint);
// Reads a comma-separated list of integers and ranges ("1-3,5") into
// ints[1] .. ints[nints - 1]; ints[0] gets the count.  Returns where it stopped.
char *get_options(const char *str, int nints, int *ints);
// A size: a number (base 0) with an optional K, M or G suffix in either
// case.  *retptr (if given) gets the position after the suffix.
unsigned long long memparse(const char *ptr, char **retptr);

// A hardware address "xx:xx:xx:xx:xx:xx" (hex digits of either case) into
// six bytes.  Characters after the 17th are not looked at.  False, with mac
// untouched, when the text is not of that form.
bool mac_pton(const char *s, u8 *mac);

} // extern "C"

static inline int __must_check kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return _kstrtoul(s, base, res);
}

static inline int __must_check kstrtol(const char *s, unsigned int base, long *res)
{
    return _kstrtol(s, base, res);
}
