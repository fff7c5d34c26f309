// Hexadecimal text: digit values, hex strings to bytes, and the canonical
// hex dump of memory (one row into a buffer, or a whole area into the log).
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

// What print_hex_dump puts before each row.
enum {
    DUMP_PREFIX_NONE = 0,
    DUMP_PREFIX_ADDRESS = 1, // the row's address, as "%p"
    DUMP_PREFIX_OFFSET = 2,  // the row's offset in the area, 8 hex digits
};

extern "C" {

// 0..15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 for anything else.
int hex_to_bin(char ch);
// 2 * count hex digits at src into count bytes at dst, high nibble first.
// 0, or -1 at the first character that is not a hex digit (the bytes
// before it are already written).
int __must_check hex2bin(u8 *dst, const char *src, size_t count);

// Formats at most one row (rowsize 16 or 32; anything else means 16) of
// len bytes at buf into linebuf, never writing past linebuflen bytes, and
// always NUL-terminated when linebuflen is above 0.  groupsize 1, 2, 4 or 8
// (any other value means 1) bytes are shown as one native-endian number;
// a len that is not a multiple of it falls back to single bytes.  With
// ascii, a text column follows, aligned as for a full row.
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                        size_t linebuflen, bool ascii);
// Logs len bytes at buf row by row through printk, each line starting with
// level (a KERN_ marker), prefix_str and the DUMP_PREFIX_ chosen.
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii);

} // extern "C"
