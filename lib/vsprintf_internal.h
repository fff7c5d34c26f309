// Converters of the printf engine shared with the pointer-format code.
//
// Each takes the output position buf and the end of the caller's buffer,
// stores a character only while the position is below end, advances the
// position for every character regardless (so the engine can report the
// full length) and returns the new position.
#pragma once

#include <tovix/string.h>
#include <tovix/vsprintf.h>

static inline char *put_char(char *buf, char *end, char c)
{
    if (buf < end)
        *buf = c;
    return buf + 1;
}

static inline char *put_repeat(char *buf, char *end, char c, int count)
{
    while (count-- > 0)
        buf = put_char(buf, end, c);
    return buf;
}

// Copies what fits of len bytes in one block and counts all of them.
static inline char *put_block(char *buf, char *end, const char *s, size_t len)
{
    if (buf < end) {
        size_t room = static_cast<size_t>(end - buf);
        memcpy(buf, s, len < room ? len : room);
    }
    return buf + len;
}

// One integer, with sign, "0x"/"0" prefix, precision and padding per spec.
char *number(char *buf, char *end, u64 num, printf_spec spec);
// One string; a pointer into the first page prints as "(null)".
char *string(char *buf, char *end, const char *s, printf_spec spec);
// Decimal digits of r (below 10^8) into a scratch area of 8 bytes, least
// significant first, without leading zeros but at least one digit.
// Returns the position after the last digit.
char *put_dec_trunc8(char *buf, u32 r);

// The %p conversion.  fmt is the format text after the 'p'; the engine
// skips the letters and digits there whatever the converter made of them.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, printf_spec spec);
