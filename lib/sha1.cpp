// The SHA-1 compression function (FIPS 180-1), with the 80-word message
// schedule rolled through 16 words of caller-supplied workspace.
//
// The 80 steps are written out: the looped form, which chose each step's
// function and constant at run time and moved all five working variables
// every step, took twice the instructions.  Unrolled, each step updates two
// variables in place and the names rotate instead.
#include <tovix/byteorder.h>
#include <tovix/cryptohash.h>

#include <bit>

namespace {

// Schedule word t, left in the workspace's slot t mod 16.  The step numbers
// are constants once unrolled, so the choice and the indices fold away.
[[gnu::always_inline]] inline u32 schedule(u32 *W, const char *data, int t)
{
    u32 w;
    if (t < 16)
        w = get_unaligned_be32(data + 4 * t);
    else
        w = std::rotl(W[(t + 13) & 15] ^ W[(t + 8) & 15] ^ W[(t + 2) & 15] ^ W[t & 15], 1);
    W[t & 15] = w;
    return w;
}

[[gnu::always_inline]] inline u32 sha_ch(u32 b, u32 c, u32 d) { return d ^ (b & (c ^ d)); }
[[gnu::always_inline]] inline u32 sha_parity(u32 b, u32 c, u32 d) { return b ^ c ^ d; }
[[gnu::always_inline]] inline u32 sha_maj(u32 b, u32 c, u32 d) { return (b & c) + (d & (b ^ c)); }

} // namespace

// One step: the new first variable lands in e's place, and b turns into the
// new third; the caller passes the names one position on for the next step.
#define SHA_STEP(f, k, t, a, b, c, d, e)                                                                       \
    do {                                                                                                      \
        (e) += std::rotl((a), 5) + f((b), (c), (d)) + (k) + schedule(W, data, (t));                          \
        (b) = std::rotl((b), 30);                                                                             \
    } while (0)

// Five steps bring the names back to where they started.
#define SHA_FIVE(f, k, t)                                                                                      \
    do {                                                                                                      \
        SHA_STEP(f, k, (t), a, b, c, d, e);                                                                   \
        SHA_STEP(f, k, (t) + 1, e, a, b, c, d);                                                               \
        SHA_STEP(f, k, (t) + 2, d, e, a, b, c);                                                               \
        SHA_STEP(f, k, (t) + 3, c, d, e, a, b);                                                               \
        SHA_STEP(f, k, (t) + 4, b, c, d, e, a);                                                               \
    } while (0)

#define SHA_TWENTY(f, k, t)                                                                                    \
    do {                                                                                                      \
        SHA_FIVE(f, k, (t));                                                                                  \
        SHA_FIVE(f, k, (t) + 5);                                                                              \
        SHA_FIVE(f, k, (t) + 10);                                                                             \
        SHA_FIVE(f, k, (t) + 15);                                                                             \
    } while (0)

void sha_init(u32 *buf)
{
    buf[0] = 0x67452301;
    buf[1] = 0xefcdab89;
    buf[2] = 0x98badcfe;
    buf[3] = 0x10325476;
    buf[4] = 0xc3d2e1f0;
}

void sha_transform(u32 *digest, const char *data, u32 *array)
{
    u32 *W = array;
    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

    SHA_TWENTY(sha_ch, 0x5a827999u, 0);
    SHA_TWENTY(sha_parity, 0x6ed9eba1u, 20);
    SHA_TWENTY(sha_maj, 0x8f1bbcdcu, 40);
    SHA_TWENTY(sha_parity, 0xca62c1d6u, 60);

    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}

#undef SHA_TWENTY
#undef SHA_FIVE
#undef SHA_STEP
