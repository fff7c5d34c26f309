// Textual IPv4 and IPv6 addresses.  Pure functions, any context.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/types.h>

extern "C" {

// Lenient dotted quad: up to four parts, each the decimal value of the
// characters up to '.', NUL or newline, with no validation; missing parts
// leave the low-order bytes 0 ("10.1" is 10.1.0.0).
__be32 in_aton(const char *str);

// Strict parsers: 1 and the address written to dst on success, 0 on
// failure.  srclen -1 means up to the NUL.  Parsing ends at the end of
// srclen, at NUL, at delim or at ':' (with delim -1 also at any character
// that cannot belong to the address); *end (if given) is where it stopped.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);

} // extern "C"
