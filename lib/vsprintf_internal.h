// Converters of the printf engine shared with the pointer-format code.
//
// Each takes the output position buf and the end of the caller's buffer,
// stores a character only while the position is below end, advances the
// position for every character regardless (so the engine can report the
// full length) and returns the new position.
#pragma once

#include <tovix/vsprintf.h>

// One integer, with sign, "0x"/"0" prefix, precision and padding per spec.
char *number(char *buf, char *end, u64 num, printf_spec spec);
// One string; a pointer into the first page prints as "(null)".
char *string(char *buf, char *end, const char *s, printf_spec spec);
// Decimal digits of r (below 10^8) into a scratch area of 8 bytes, least
// significant first, without leading zeros but at least one digit.
// Returns the position after the last digit.
char *put_dec_trunc8(char *buf, u32 r);
