#include <tovix/bitrev.h>
#include <tovix/export.h>

namespace {

constexpr u8 reverse_bits(u8 b)
{
    u8 r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i))
            r |= (u8)(0x80u >> i);
    return r;
}

struct rev_table {
    u8 t[256];
};

constexpr rev_table make_table()
{
    rev_table x{};
    for (int i = 0; i < 256; i++)
        x.t[i] = reverse_bits((u8)i);
    return x;
}

constexpr rev_table table = make_table();
static_assert(table.t[0x01] == 0x80 && table.t[0x0f] == 0xf0 && table.t[0xa5] == 0xa5);

} // namespace

// The exported table carries the values the compiler computed above.
#define R4(i) table.t[(i)], table.t[(i) + 1], table.t[(i) + 2], table.t[(i) + 3]
#define R16(i) R4(i), R4((i) + 4), R4((i) + 8), R4((i) + 12)
#define R64(i) R16(i), R16((i) + 16), R16((i) + 32), R16((i) + 48)
extern "C" constinit const u8 byte_rev_table[256] = {R64(0), R64(64), R64(128), R64(192)};
#undef R64
#undef R16
#undef R4

u16 bitrev16(u16 x)
{
    return (u16)((bitrev8(x & 0xff) << 8) | bitrev8(x >> 8));
}

u32 bitrev32(u32 x)
{
    return ((u32)bitrev16(x & 0xffff) << 16) | bitrev16(x >> 16);
}
EXPORT_SYMBOL(bitrev32);
