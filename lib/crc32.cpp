// CRC-32 with slice-by-8 tables: eight table lookups fold in eight bytes
// at once, for 8 KiB of tables per variant.  The tables are computed by the
// compiler.
//
// The MSB-first variant keeps its register byte-swapped: in that form its
// byte step has the same shape as the reflected one, so one loop serves all
// three variants on this little-endian processor.
#include <tovix/crc32.h>
#include <tovix/export.h>

namespace {

constexpr u32 kPolyLe = 0xedb88320;   // CRC-32, reflected
constexpr u32 kPolyCLe = 0x82f63b78;  // CRC-32C, reflected
constexpr u32 kPolyBe = 0x04c11db7;   // CRC-32, MSB first

struct crc_tables {
    u32 t[8][256];
};

// Tables 1..7 from table 0: table k advances a byte through k more zero
// bytes.
constexpr void fill_slices(crc_tables &x)
{
    for (int k = 1; k < 8; k++)
        for (int i = 0; i < 256; i++)
            x.t[k][i] = (x.t[k - 1][i] >> 8) ^ x.t[0][x.t[k - 1][i] & 0xff];
}

constexpr crc_tables make_le(u32 poly)
{
    crc_tables x{};
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i;
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ (crc & 1 ? poly : 0);
        x.t[0][i] = crc;
    }
    fill_slices(x);
    return x;
}

constexpr crc_tables make_be(u32 poly)
{
    crc_tables x{};
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i << 24;
        for (int b = 0; b < 8; b++)
            crc = (crc << 1) ^ (crc & 0x80000000u ? poly : 0);
        x.t[0][i] = __builtin_bswap32(crc);
    }
    fill_slices(x);
    return x;
}

constexpr crc_tables crc32table_le = make_le(kPolyLe);
constexpr crc_tables crc32ctable_le = make_le(kPolyCLe);
constexpr crc_tables crc32table_be = make_be(kPolyBe);

// Catch a wrong table at build time: the check values of each variant.
constexpr u32 slow_crc(const crc_tables &x, u32 crc, const char *s)
{
    for (; *s; s++)
        crc = (crc >> 8) ^ x.t[0][(crc ^ (u8)*s) & 0xff];
    return crc;
}
static_assert(~slow_crc(crc32table_le, ~0u, "123456789") == 0xcbf43926);
static_assert(~slow_crc(crc32ctable_le, ~0u, "123456789") == 0xe3069283);
static_assert(~__builtin_bswap32(slow_crc(crc32table_be, ~0u, "123456789")) == 0xfc891918);

// Loads of whole words from a byte buffer.
typedef u32 __attribute__((may_alias)) u32_alias;

u32 crc32_body(u32 crc, const unsigned char *p, size_t len, const u32 (*t)[256])
{
    // Byte at a time up to a word boundary.
    for (; len && ((uintptr_t)p & 3); len--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];

    // Eight bytes per step: the first word folds into the register, the
    // second is looked up as it stands.
    for (; len >= 8; len -= 8, p += 8) {
        u32 w1 = ((const u32_alias *)p)[0];
        u32 w2 = ((const u32_alias *)p)[1];
        crc ^= w1;
        crc = t[7][crc & 0xff] ^ t[6][(crc >> 8) & 0xff] ^ t[5][(crc >> 16) & 0xff] ^
              t[4][crc >> 24] ^ t[3][w2 & 0xff] ^ t[2][(w2 >> 8) & 0xff] ^
              t[1][(w2 >> 16) & 0xff] ^ t[0][w2 >> 24];
    }

    while (len--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    return crc;
}

// The GF(2) method: a 32x32 bit matrix is the operator "append n zero
// bits"; squaring doubles n.
u32 gf2_matrix_times(const u32 *mat, u32 vec)
{
    u32 sum = 0;
    for (; vec; vec >>= 1, mat++)
        if (vec & 1)
            sum ^= *mat;
    return sum;
}

void gf2_matrix_square(u32 *square, const u32 *mat)
{
    for (int n = 0; n < 32; n++)
        square[n] = gf2_matrix_times(mat, mat[n]);
}

u32 crc32_generic_combine(u32 crc1, u32 crc2, size_t len2, u32 poly)
{
    u32 even[32], odd[32];

    if (len2 == 0)
        return crc1;

    // One zero bit: shift right, folding in the polynomial for bit 0.
    odd[0] = poly;
    for (int n = 1; n < 32; n++)
        odd[n] = 1u << (n - 1);

    gf2_matrix_square(even, odd);  // two zero bits
    gf2_matrix_square(odd, even);  // four zero bits

    // Then one, two, four, ... zero bytes, applied for each set bit of len2.
    do {
        gf2_matrix_square(even, odd);
        if ((len2 & 1) && crc1)
            crc1 = gf2_matrix_times(even, crc1);
        len2 >>= 1;
        if (!len2)
            break;
        gf2_matrix_square(odd, even);
        if ((len2 & 1) && crc1)
            crc1 = gf2_matrix_times(odd, crc1);
        len2 >>= 1;
    } while (len2);

    return crc1 ^ crc2;
}

} // namespace

u32 crc32_le(u32 crc, unsigned char const *p, size_t len)
{
    return crc32_body(crc, p, len, crc32table_le.t);
}
EXPORT_SYMBOL(crc32_le);

u32 __crc32c_le(u32 crc, unsigned char const *p, size_t len)
{
    return crc32_body(crc, p, len, crc32ctable_le.t);
}

u32 crc32_be(u32 crc, unsigned char const *p, size_t len)
{
    return __builtin_bswap32(crc32_body(__builtin_bswap32(crc), p, len, crc32table_be.t));
}

u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2)
{
    return crc32_generic_combine(crc1, crc2, len2, kPolyLe);
}

u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2)
{
    return crc32_generic_combine(crc1, crc2, len2, kPolyCLe);
}
