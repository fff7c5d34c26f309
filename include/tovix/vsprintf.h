// The kernel's printf engine and its thin wrappers.
//
// All entry points return character counts without the terminating NUL.
// The engine never writes past the caller's buffer and needs no locks, so
// it may be called from any context.
#pragma once

#include <tovix/compiler.h>
#include <tovix/stdarg.h>
#include <tovix/types.h>

// What one decoded format item is.  The values are fixed: the decoder
// leaves the type in printf_spec between calls and resumes from it.
enum format_type : u8 {
    FORMAT_TYPE_NONE = 0, // a run of literal text
    FORMAT_TYPE_WIDTH = 1,
    FORMAT_TYPE_PRECISION = 2,
    FORMAT_TYPE_CHAR = 3,
    FORMAT_TYPE_STR = 4,
    FORMAT_TYPE_PTR = 5,
    FORMAT_TYPE_PERCENT_CHAR = 6,
    FORMAT_TYPE_INVALID = 7,
    FORMAT_TYPE_LONG_LONG = 8,
    FORMAT_TYPE_ULONG = 9,
    FORMAT_TYPE_LONG = 10,
    FORMAT_TYPE_UBYTE = 11,
    FORMAT_TYPE_BYTE = 12,
    FORMAT_TYPE_USHORT = 13,
    FORMAT_TYPE_SHORT = 14,
    FORMAT_TYPE_UINT = 15,
    FORMAT_TYPE_INT = 16,
    FORMAT_TYPE_SIZE_T = 17,
    FORMAT_TYPE_PTRDIFF = 18,
};

// Flag bits of printf_spec::flags.
constexpr u8 FMT_ZERO = 0x01;  // pad with zeros
constexpr u8 FMT_SIGN = 0x02;  // signed conversion
constexpr u8 FMT_PLUS = 0x04;  // show '+'
constexpr u8 FMT_SPACE = 0x08; // show ' ' for non-negative values
constexpr u8 FMT_LEFT = 0x10;  // left-justify
constexpr u8 FMT_LOWER = 0x20; // lower-case hex and "0x"; the ASCII case bit
constexpr u8 FMT_ALT = 0x40;   // "0x" or "0" prefix

// The decoded state of one conversion, passed by value to the converters.
// Width and precision are 16-bit: larger values wrap modulo 65536.
struct printf_spec {
    format_type type;
    u8 flags;
    u8 base;      // 8, 10 or 16
    u8 qualifier; // length modifier character, 255 when none
    s16 field_width; // -1: none
    s16 precision;   // -1: none
};
// Every converter copies it, so it stays one 8-byte value.
static_assert(sizeof(printf_spec) == 8, "printf_spec grew");

extern "C" {
__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
// Like vsnprintf, but returns what was actually stored (at most size - 1).
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
// The caller guarantees room for the whole text.
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);
// Formats into a fresh kmalloc buffer (free with kfree); NULL when memory is short.
__printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
// Decimal digits of num, no sign and no NUL; 0 and nothing written when
// they do not fit in size bytes.
int num_to_str(char *buf, int size, unsigned long long num);
}

// The argument of "%pV": a nested format with its own argument list, so a
// wrapper can hand its caller's message down whole:
//     va_format vaf = {fmt, &args};
//     printk(KERN_ERR "%s: %pV", name, &vaf);
struct va_format {
    const char *fmt;
    va_list *va;
};

extern "C" {
// Who may see "%pK" pointers: 0 everyone, 1 readers with the syslog
// capability whose effective IDs are their real ones, else nobody.
extern int kptr_restrict;
// Start-up: one warning line naming the %p extensions still printed as
// bare pointers (the converters themselves never log: printk would recurse).
void vsprintf_report_holes(void);
}

// Formatted input.  Returns the number of conversions stored (%n is not
// one); parsing stops at the first mismatch or at the end of the input.
// Integer conversions without "ll" are 32 bits wide whatever the argument
// type ("%lu" of 4294967296 stores 0); widths bound the characters read.
extern "C" {
__scanf(2, 0) int vsscanf(const char *buf, const char *fmt, va_list args);
__scanf(2, 3) int sscanf(const char *buf, const char *fmt, ...);
}
