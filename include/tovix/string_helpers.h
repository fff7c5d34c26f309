// Text helpers: undoing backslash escapes, and byte counts for people.
#pragma once

#include <tovix/types.h>

// Escape classes that string_unescape undoes.
enum : unsigned int {
    UNESCAPE_SPACE = 0x01,   // \n \r \t \v \f
    UNESCAPE_OCTAL = 0x02,   // \NNN, one to three octal digits
    UNESCAPE_HEX = 0x04,     // \xHH, one or two hex digits
    UNESCAPE_SPECIAL = 0x08, // \" \\ \a \e
    UNESCAPE_ANY = UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL,
};

// Unit systems of string_get_size.
enum string_size_units {
    STRING_UNITS_10 = 0, // B, kB, MB ...: powers of 1000
    STRING_UNITS_2 = 1,  // B, KiB, MiB ...: powers of 1024
};

extern "C" {

// Copies src to dst (size bytes, NUL included) undoing the escapes of the
// classes in flags; an escape of no selected class is copied as it stands.
// Returns the bytes written before the NUL.  dst may equal src.
int string_unescape(const char *src, char *dst, size_t size, unsigned int flags);

// size as three significant figures and a unit ("1.50 KiB", "999 B",
// "10.0 kB") into buf, at most len bytes.  Digits past the third are
// dropped, not rounded.  Returns 0.
int string_get_size(u64 size, enum string_size_units units, char *buf, int len);

} // extern "C"
