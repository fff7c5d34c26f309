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

// Bit 31 of the digit count from _parse_integer: the value overflowed 64 bits.
#define KSTRTOX_OVERFLOW (1U << 31)

extern "C" {

// Steps shared by the strict and the lenient conversions.
// Settles *base (0 -> 8, 10 or 16) and returns where the digits start.
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
// Accumulates digits below base; returns how many were used, ORed with
// KSTRTOX_OVERFLOW when the value did not fit in 64 bits.
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);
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

} // extern "C"

static inline int __must_check kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return _kstrtoul(s, base, res);
}

static inline int __must_check kstrtol(const char *s, unsigned int base, long *res)
{
    return _kstrtol(s, base, res);
}
