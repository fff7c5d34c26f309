// Hex digits to values and memory to hex-dump text.
#include <tovix/hexdump.h>

#include <tovix/ctype.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Groups come from arbitrary byte offsets: read them without assuming
// alignment.
template <typename T>
T load_group(const u8 *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

} // namespace

int hex_to_bin(char ch)
{
    unsigned char c = static_cast<unsigned char>(ch);

    if (c >= '0' && c <= '9')
        return c - '0';
    // Only 'A'-'F' and 'a'-'f' land in 'a'-'f' once the case bit is set.
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
    while (count--) {
        int hi = hex_to_bin(*src++);
        if (hi < 0)
            return -1;
        int lo = hex_to_bin(*src++);
        if (lo < 0)
            return -1;
        *dst++ = static_cast<u8>((hi << 4) | lo);
    }
    return 0;
}

void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                        size_t linebuflen, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    size_t lx = 0;
    size_t ascii_column;

    if (!linebuflen)
        return;
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    // A group size of 0 (or 3, or -4 ...) would divide by zero or misread
    // the row: show single bytes instead.
    if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
        groupsize = 1;
    if (len > static_cast<size_t>(rowsize))
        len = static_cast<size_t>(rowsize);
    // No row mixes group sizes.
    if (len % static_cast<size_t>(groupsize))
        groupsize = 1;
    if (!len) {
        linebuf[0] = '\0';
        return;
    }

    if (groupsize == 1) {
        size_t j;
        for (j = 0; j < len && lx + 3 <= linebuflen; j++) {
            linebuf[lx++] = hex_digits[ptr[j] >> 4];
            linebuf[lx++] = hex_digits[ptr[j] & 0xf];
            linebuf[lx++] = ' ';
        }
        if (j)
            lx--; // no separator after the last byte
        // Where a full row's text would start, so short rows line up.
        ascii_column = 3 * static_cast<size_t>(rowsize) + 2;
    } else {
        size_t ngroups = len / static_cast<size_t>(groupsize);
        for (size_t j = 0; j < ngroups; j++) {
            const u8 *g = ptr + j * static_cast<size_t>(groupsize);
            const char *sep = j ? " " : "";
            char *at = linebuf + lx;
            size_t room = linebuflen - lx;
            switch (groupsize) {
            case 8:
                lx += scnprintf(at, room, "%s%16.16llx", sep, (unsigned long long)load_group<u64>(g));
                break;
            case 4:
                lx += scnprintf(at, room, "%s%8.8x", sep, (unsigned int)load_group<u32>(g));
                break;
            default:
                lx += scnprintf(at, room, "%s%4.4x", sep, (unsigned int)load_group<u16>(g));
                break;
            }
        }
        ascii_column = (2 * static_cast<size_t>(groupsize) + 1) * ngroups + 2;
    }

    if (ascii) {
        while (lx + 1 < linebuflen && lx + 1 < ascii_column)
            linebuf[lx++] = ' ';
        for (size_t j = 0; j < len && lx + 1 < linebuflen; j++) {
            u8 ch = ptr[j];
            linebuf[lx++] = (ch < 0x80 && isprint(ch)) ? static_cast<char>(ch) : '.';
        }
    }
    linebuf[lx] = '\0';
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    // The widest row: 32 bytes as "xx " less the last space, the gap, the
    // text column and the NUL.
    char linebuf[32 * 3 + 2 + 32 + 1];

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    const size_t row = static_cast<size_t>(rowsize);

    for (size_t i = 0; i < len; i += row) {
        size_t linelen = len - i < row ? len - i : row;
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}
