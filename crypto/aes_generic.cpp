// aes-generic: AES by table look-ups, four per column and round.
//
// The tables are computed by the compiler from the cipher's definition: the
// S-box from inversion in GF(2^8) (modulo x^8 + x^4 + x^3 + x + 1) followed
// by the affine map, then MixColumns' and InvMixColumns' coefficients
// multiplied in.  A static_assert below pins the result to FIPS-197's own
// figures, so a wrong table cannot build.
#include <tovix/aes.h>
#include <tovix/crypto.h>
#include <tovix/crypto/algapi.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/module.h>

#include <bit>

namespace {

constexpr u8 gf_mul(u8 a, u8 b)
{
    u8 r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = (u8)((a << 1) ^ (a & 0x80 ? 0x1b : 0));
        b >>= 1;
    }
    return r;
}

struct sboxes {
    u8 fwd[256];
    u8 inv[256];
};

constexpr sboxes make_sboxes()
{
    // Powers of the generator 3 walk every non-zero element: the inverse of
    // 3^i is 3^(255-i).
    u8 pow[255]{};
    u8 x = 1;
    for (int i = 0; i < 255; i++) {
        pow[i] = x;
        x = gf_mul(x, 3);
    }
    sboxes s{};
    s.fwd[0] = 0x63;
    for (int i = 0; i < 255; i++) {
        u8 b = pow[(255 - i) % 255];
        u8 a = (u8)(b ^ std::rotl(b, 1) ^ std::rotl(b, 2) ^ std::rotl(b, 3) ^ std::rotl(b, 4) ^ 0x63);
        s.fwd[pow[i]] = a;
    }
    for (int i = 0; i < 256; i++)
        s.inv[s.fwd[i]] = (u8)i;
    return s;
}

constexpr sboxes sbox = make_sboxes();

// FIPS-197 figure 7 and 14, a few cells each.
static_assert(sbox.fwd[0x00] == 0x63 && sbox.fwd[0x53] == 0xed && sbox.fwd[0xff] == 0x16);
static_assert(sbox.inv[0x00] == 0x52 && sbox.inv[0xed] == 0x53 && sbox.inv[0x7d] == 0x13);

constexpr u32 word(u8 b0, u8 b1, u8 b2, u8 b3)
{
    return (u32)b0 | ((u32)b1 << 8) | ((u32)b2 << 16) | ((u32)b3 << 24);
}

// A byte at row 0 of a column enters the four rows of MixColumns' output
// times {02, 01, 01, 03}, of InvMixColumns' times {0e, 09, 0d, 0b}; the next
// row's byte meets the same coefficients one row further down.
constexpr u32 ft_entry(int k, int i)
{
    u8 s = sbox.fwd[i];
    return std::rotl(word(gf_mul(s, 2), s, s, gf_mul(s, 3)), 8 * k);
}
constexpr u32 it_entry(int k, int i)
{
    u8 s = sbox.inv[i];
    return std::rotl(word(gf_mul(s, 14), gf_mul(s, 9), gf_mul(s, 13), gf_mul(s, 11)), 8 * k);
}
constexpr u32 fl_entry(int k, int i) { return (u32)sbox.fwd[i] << (8 * k); }
constexpr u32 il_entry(int k, int i) { return (u32)sbox.inv[i] << (8 * k); }

} // namespace

#define AES_ROW4(f, k, i) f(k, (i)), f(k, (i) + 1), f(k, (i) + 2), f(k, (i) + 3)
#define AES_ROW16(f, k, i) AES_ROW4(f, k, i), AES_ROW4(f, k, (i) + 4), AES_ROW4(f, k, (i) + 8), AES_ROW4(f, k, (i) + 12)
#define AES_ROW64(f, k, i) AES_ROW16(f, k, i), AES_ROW16(f, k, (i) + 16), AES_ROW16(f, k, (i) + 32), AES_ROW16(f, k, (i) + 48)
#define AES_ROW256(f, k) AES_ROW64(f, k, 0), AES_ROW64(f, k, 64), AES_ROW64(f, k, 128), AES_ROW64(f, k, 192)
#define AES_TABLE(f) {{AES_ROW256(f, 0)}, {AES_ROW256(f, 1)}, {AES_ROW256(f, 2)}, {AES_ROW256(f, 3)}}

extern "C" {
constexpr u32 crypto_ft_tab[4][256] = AES_TABLE(ft_entry);
constexpr u32 crypto_it_tab[4][256] = AES_TABLE(it_entry);
constexpr u32 crypto_fl_tab[4][256] = AES_TABLE(fl_entry);
constexpr u32 crypto_il_tab[4][256] = AES_TABLE(il_entry);
constexpr u32 crypto_aes_rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
}

#undef AES_TABLE
#undef AES_ROW256
#undef AES_ROW64
#undef AES_ROW16
#undef AES_ROW4

EXPORT_SYMBOL_GPL(crypto_ft_tab);
EXPORT_SYMBOL_GPL(crypto_it_tab);
EXPORT_SYMBOL_GPL(crypto_fl_tab);
EXPORT_SYMBOL_GPL(crypto_il_tab);
EXPORT_SYMBOL_GPL(crypto_aes_rcon);

// FIPS-197 section 4.2.1's xtime chain, {57} . {13} = {fe}, through the
// tables: column 0's row-0 entry of {53}'s S-box image carries 2 * {ed}.
static_assert(gf_mul(0x57, 0x13) == 0xfe);
static_assert(crypto_ft_tab[0][0x53] == word(gf_mul(0xed, 2), 0xed, 0xed, gf_mul(0xed, 3)));

namespace {

inline u32 load_le32(const u8 *p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);  // the processor is little-endian
    return v;
}

inline void store_le32(u8 *p, u32 v) { __builtin_memcpy(p, &v, 4); }

inline u8 byte_of(u32 w, int k) { return (u8)(w >> (8 * k)); }

// SubWord through a last-round table: byte k of fl_tab[k] is the S-box.
inline u32 sub_word(u32 w)
{
    return crypto_fl_tab[0][byte_of(w, 0)] ^ crypto_fl_tab[1][byte_of(w, 1)] ^ crypto_fl_tab[2][byte_of(w, 2)] ^
           crypto_fl_tab[3][byte_of(w, 3)];
}

// InvMixColumns of one word: the inverse round tables undo the S-box they
// contain when fed the S-box image of each byte.
inline u32 inv_mix_column(u32 w)
{
    return crypto_it_tab[0][sbox.fwd[byte_of(w, 0)]] ^ crypto_it_tab[1][sbox.fwd[byte_of(w, 1)]] ^
           crypto_it_tab[2][sbox.fwd[byte_of(w, 2)]] ^ crypto_it_tab[3][sbox.fwd[byte_of(w, 3)]];
}

inline unsigned int aes_rounds(const crypto_aes_ctx *ctx) { return 6 + ctx->key_length / 4; }

crypto_aes_ctx *ctx_of(crypto_tfm *tfm) { return (crypto_aes_ctx *)crypto_tfm_ctx(tfm); }

} // namespace

extern "C" int crypto_aes_expand_key(crypto_aes_ctx *ctx, const u8 *key, unsigned int key_len)
{
    if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
        return -EINVAL;
    ctx->key_length = key_len;

    const unsigned int nk = key_len / 4;
    const unsigned int rounds = 6 + nk;
    const unsigned int words = 4 * (rounds + 1);
    u32 *w = ctx->key_enc;
    for (unsigned int i = 0; i < nk; i++)
        w[i] = load_le32(key + 4 * i);
    for (unsigned int i = nk; i < words; i++) {
        u32 t = w[i - 1];
        if (i % nk == 0)
            // RotWord moves byte 1 to byte 0: a right rotation in this order.
            t = sub_word(std::rotr(t, 8)) ^ crypto_aes_rcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }

    // The equivalent inverse cipher: round keys in reverse order, the inner
    // ones passed through InvMixColumns.
    u32 *d = ctx->key_dec;
    for (unsigned int j = 0; j < 4; j++) {
        d[j] = w[4 * rounds + j];
        d[4 * rounds + j] = w[j];
    }
    for (unsigned int r = 1; r < rounds; r++)
        for (unsigned int j = 0; j < 4; j++)
            d[4 * r + j] = inv_mix_column(w[4 * (rounds - r) + j]);
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_aes_expand_key);

extern "C" int crypto_aes_set_key(crypto_tfm *tfm, const u8 *key, unsigned int key_len)
{
    int err = crypto_aes_expand_key(ctx_of(tfm), key, key_len);
    if (err)
        tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
    return err;
}
EXPORT_SYMBOL_GPL(crypto_aes_set_key);

namespace {

// The rounds both ways: the cipher's with the forward tables, the
// equivalent inverse cipher's with the inverse ones.  Each direction is its
// own instance with every round written out, so that the table addresses
// and byte positions are constants of the code, not run-time arguments.
template <bool Encrypt> struct aes_dir;
template <> struct aes_dir<true> {
    static constexpr const u32 (&round_tab)[4][256] = crypto_ft_tab;
    static constexpr const u32 (&last_tab)[4][256] = crypto_fl_tab;
};
template <> struct aes_dir<false> {
    static constexpr const u32 (&round_tab)[4][256] = crypto_it_tab;
    static constexpr const u32 (&last_tab)[4][256] = crypto_il_tab;
};

// Column c of one round's output.  The state lives in memory and is read a
// byte at a time: a byte load feeds each table look-up directly, where a
// word held in a register would need a shift and a mask per byte, and the
// two states of a round do not fit in the processor's registers anyway.
// Row k comes from column c + k (ShiftRows) going forward, from c - k
// (InvShiftRows) back.
template <bool Encrypt, int c>
[[gnu::always_inline]] inline u32 aes_column(const u32 (&tab)[4][256], const u8 *b, u32 key)
{
    constexpr int up = Encrypt ? 1 : 3;
    return tab[0][b[4 * c]] ^ tab[1][b[4 * ((c + up) & 3) + 1]] ^ tab[2][b[4 * ((c + 2 * up) & 3) + 2]] ^
           tab[3][b[4 * ((c + 3 * up) & 3) + 3]] ^ key;
}

template <bool Encrypt>
[[gnu::always_inline]] inline void aes_round(const u32 (&tab)[4][256], const u32 *rk, u32 *out, const u32 *in)
{
    const u8 *b = (const u8 *)in;
    out[0] = aes_column<Encrypt, 0>(tab, b, rk[0]);
    out[1] = aes_column<Encrypt, 1>(tab, b, rk[1]);
    out[2] = aes_column<Encrypt, 2>(tab, b, rk[2]);
    out[3] = aes_column<Encrypt, 3>(tab, b, rk[3]);
}

template <bool Encrypt> void aes_run(const u32 *rk, unsigned int rounds, u8 *out, const u8 *in)
{
    constexpr const auto &T = aes_dir<Encrypt>::round_tab;
    u32 s[4] = {load_le32(in) ^ rk[0], load_le32(in + 4) ^ rk[1], load_le32(in + 8) ^ rk[2],
                load_le32(in + 12) ^ rk[3]};
    u32 t[4];

    // 10, 12 or 14 rounds: pairs of full rounds passing the state between
    // s and t, so that no round copies it; one more full round, and the last.
    for (const u32 *end = rk + 4 * (rounds - 2); rk != end; rk += 8) {
        aes_round<Encrypt>(T, rk + 4, t, s);
        aes_round<Encrypt>(T, rk + 8, s, t);
    }
    aes_round<Encrypt>(T, rk + 4, t, s);
    aes_round<Encrypt>(aes_dir<Encrypt>::last_tab, rk + 8, s, t);
    store_le32(out, s[0]);
    store_le32(out + 4, s[1]);
    store_le32(out + 8, s[2]);
    store_le32(out + 12, s[3]);
}

} // namespace

void aes_encrypt(crypto_tfm *tfm, u8 *out, const u8 *in)
{
    const crypto_aes_ctx *ctx = ctx_of(tfm);
    aes_run<true>(ctx->key_enc, aes_rounds(ctx), out, in);
}

void aes_decrypt(crypto_tfm *tfm, u8 *out, const u8 *in)
{
    const crypto_aes_ctx *ctx = ctx_of(tfm);
    aes_run<false>(ctx->key_dec, aes_rounds(ctx), out, in);
}

namespace {

crypto_alg aes_alg = {
    .cra_list = {},
    .cra_users = {},
    .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
    .cra_blocksize = AES_BLOCK_SIZE,
    .cra_ctxsize = sizeof(crypto_aes_ctx),
    .cra_alignmask = 3,
    .cra_priority = 100,
    .cra_refcnt = {},
    .cra_name = "aes",
    .cra_driver_name = "aes-generic",
    .cra_type = nullptr,
    .cra_u = {.cipher = {.cia_min_keysize = AES_MIN_KEY_SIZE,
                         .cia_max_keysize = AES_MAX_KEY_SIZE,
                         .cia_setkey = crypto_aes_set_key,
                         .cia_encrypt = aes_encrypt,
                         .cia_decrypt = aes_decrypt}},
    .cra_init = nullptr,
    .cra_exit = nullptr,
    .cra_destroy = nullptr,
    .cra_module = THIS_MODULE,
};

int aes_mod_init() { return crypto_register_alg(&aes_alg); }

[[maybe_unused]] void aes_mod_fini() { crypto_unregister_alg(&aes_alg); }

} // namespace

#ifdef MODULE
module_init(aes_mod_init);
module_exit(aes_mod_fini);
#else
device_initcall(aes_mod_init);
#endif
