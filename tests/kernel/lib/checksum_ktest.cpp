// Checksums, hashes and 64-bit atomics as the 32-bit image runs them:
// the published check values again, the copying checksum's fault paths
// (which only the kernel can take), the CRC-32C instruction on the real
// processor, and the register interface of the CMPXCHG8B routines.
#include <tovix/atomic64.h>
#include <tovix/bitrev.h>
#include <tovix/crc32.h>
#include <tovix/cryptohash.h>
#include <tovix/errno.h>
#include <tovix/hash.h>
#include <tovix/jhash.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/checksum.h>
#include <tovix/x86/processor.h>

namespace {

const unsigned char kDigits[] = "123456789";

void crc_check_values(ktest *t)
{
    KT_EXPECT_EQ(t, ~crc32_le(~0u, kDigits, 9), 0xcbf43926u);
    KT_EXPECT_EQ(t, ~__crc32c_le(~0u, kDigits, 9), 0xe3069283u);
    KT_EXPECT_EQ(t, ~crc32_be(~0u, kDigits, 9), 0xfc891918u);

    // Alignment and splitting do not change the result.
    static unsigned char buf[64];
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (unsigned char)(i * 7 + 3);
    u32 whole = crc32_le(~0u, buf + 1, 50);
    static unsigned char moved[64];
    memcpy(moved + 4, buf + 1, 50);
    KT_EXPECT_EQ(t, crc32_le(~0u, moved + 4, 50), whole);
    KT_EXPECT_EQ(t, crc32_le(crc32_le(~0u, buf + 1, 13), buf + 14, 37), whole);

    // Combination of two blocks computed from zero.
    u32 a = __crc32c_le(0, buf, 20), b = __crc32c_le(0, buf + 20, 33);
    KT_EXPECT_EQ(t, __crc32c_le_combine(a, b, 33), __crc32c_le(0, buf, 53));
    KT_EXPECT_EQ(t, crc32_le_combine(crc32_le(0, buf, 20), crc32_le(0, buf + 20, 33), 33),
                 crc32_le(0, buf, 53));
    KT_EXPECT_EQ(t, crc32_le_combine(a, b, 0), a);

    KT_EXPECT_EQ(t, bitrev32(1), 0x80000000u);
    KT_EXPECT_EQ(t, bitrev16(1), 0x8000);
}

u16 fold(u32 sum)
{
    u64 s = sum;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)s;
}

void csum_odd_and_even(ktest *t)
{
    static const u8 rfc[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    static u8 buf[80] __aligned(8);
    for (int shift = 0; shift < 4; shift++) {
        memcpy(buf + shift, rfc, 8);
        KT_EXPECT_EQ(t, fold(csum_partial(buf + shift, 8, 0)), 0xf2dd);
    }
    for (int i = 0; i < 70; i++)
        buf[i] = (u8)(i * 37 + 11);
    u16 even = fold(csum_partial(buf + 2, 67, 0));
    memmove(buf + 1, buf + 2, 67);
    KT_EXPECT_EQ(t, fold(csum_partial(buf + 1, 67, 0)), even);

    static u8 dst[80];
    int serr = 0, derr = 0;
    u32 sum = csum_partial_copy_generic(buf + 1, dst + 3, 67, 0, &serr, &derr);
    KT_EXPECT_EQ(t, serr, 0);
    KT_EXPECT_EQ(t, derr, 0);
    KT_EXPECT_EQ(t, fold(sum), even);
    KT_EXPECT_EQ(t, memcmp(dst + 3, buf + 1, 67), 0);
}

// Not mapped by the boot page tables: a fault that the exception table
// catches (through the early trap path until the trap table exists).
u8 *const kUnmapped = reinterpret_cast<u8 *>(0xa0000000ul);

void csum_copy_faults(ktest *t)
{
    static u8 src[32], dst[32];
    for (int i = 0; i < 32; i++)
        src[i] = (u8)(i + 1);

    // Unreadable source: -EFAULT there, and all of the destination cleared.
    memset(dst, 0xee, sizeof(dst));
    int serr = 0, derr = 0;
    u32 sum = csum_partial_copy_generic(kUnmapped, dst, 24, 0x1234, &serr, &derr);
    KT_EXPECT_EQ(t, serr, -EFAULT);
    KT_EXPECT_EQ(t, derr, 0);
    KT_EXPECT_EQ(t, sum, 0x1234u);
    int nonzero = 0;
    for (int i = 0; i < 24; i++)
        nonzero += dst[i] != 0;
    KT_EXPECT_EQ(t, nonzero, 0);
    KT_EXPECT_EQ(t, dst[24], 0xee);

    // Unwritable destination: -EFAULT there, the source error untouched.
    serr = derr = 0;
    csum_partial_copy_generic(src, kUnmapped, 24, 0, &serr, &derr);
    KT_EXPECT_EQ(t, serr, 0);
    KT_EXPECT_EQ(t, derr, -EFAULT);

    // Both tail sizes fault the same way.
    serr = derr = 0;
    csum_partial_copy_generic(kUnmapped, dst, 3, 0, &serr, &derr);
    KT_EXPECT_EQ(t, serr, -EFAULT);
    serr = derr = 0;
    csum_partial_copy_generic(src, kUnmapped + 1, 1, 0, &serr, &derr);
    KT_EXPECT_EQ(t, derr, -EFAULT);
}

void digests(ktest *t)
{
    // The padded one-block "abc" message.
    static char block[64];
    memset(block, 0, sizeof(block));
    memcpy(block, "abc", 3);
    block[3] = (char)0x80;

    block[63] = 24;  // SHA-1: bit length, big-endian
    u32 digest[SHA_DIGEST_WORDS], ws[SHA_WORKSPACE_WORDS];
    sha_init(digest);
    sha_transform(digest, block, ws);
    KT_EXPECT_EQ(t, digest[0], 0xa9993e36u);
    KT_EXPECT_EQ(t, digest[4], 0x9cd0d89du);

    block[63] = 0;
    block[56] = 24;  // MD5: bit length, little-endian
    u32 in[16];
    memcpy(in, block, 64);
    u32 hash[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    md5_transform(hash, in);
    // 90 01 50 98 3c d2 4f b0 ... as little-endian words
    KT_EXPECT_EQ(t, hash[0], 0x98500190u);
    KT_EXPECT_EQ(t, hash[1], 0xb04fd23cu);

    KT_EXPECT_EQ(t, jhash("Four score and seven years ago", 30, 0), 0x17770551u);
    KT_EXPECT_EQ(t, jhash("", 0, 0xdeadbeef), 0xbd5b7ddeu);
}

bool cpuid_sse42()
{
    u32 a = 1, b, c, d;
    __asm__("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
    return c & (1u << 20);
}

void crc32c_instruction(ktest *t)
{
    if (!cpuid_sse42()) {
        printk(KERN_INFO "checksum: no SSE4.2, CRC-32C instruction not checked\n");
        return;
    }
    static const unsigned char data[] = "the quick brown fox jumps";  // 25 bytes
    u32 h = 0x1234;
    for (int i = 0; i < 24; i += 4)
        h = __crc32c_le(h, data + i, 4);
    const unsigned char last[4] = {data[24], 0, 0, 0};
    h = __crc32c_le(h, last, 4);
    KT_EXPECT_EQ(t, intel_crc4_2_hash(data, 25, 0x1234), h);

    // The start-up choice follows the processor's capability words.
    arch_hash_ops = {jhash, jhash2};
    hashlib_init();
    bool reported = boot_cpu_data.x86_capability[4] & (1u << 20);
    KT_EXPECT_EQ(t, arch_fast_hash(data, 25, 7), reported ? intel_crc4_2_hash(data, 25, 7) : jhash(data, 25, 7));
    arch_hash_ops = {jhash, jhash2};
}

// ---------------------------------------------------------------- atomic64

constexpr s64 kLowMax = 0x00000000ffffffffLL;
constexpr s64 kHighOne = 0x0000000100000000LL;

void atomic64_operations(ktest *t)
{
    static atomic64_t v = ATOMIC64_INIT(kLowMax);
    KT_EXPECT_EQ(t, atomic64_read(&v), kLowMax);
    KT_EXPECT_EQ(t, atomic64_add_return(1, &v), kHighOne);
    KT_EXPECT_EQ(t, atomic64_dec_return(&v), kLowMax);
    KT_EXPECT_EQ(t, atomic64_inc_return(&v), kHighOne);
    KT_EXPECT_EQ(t, atomic64_sub_return(kHighOne + 1, &v), -1);
    KT_EXPECT_EQ(t, atomic64_sub_return(-kHighOne, &v), kLowMax);
    atomic64_set(&v, 0x123456789abcdef0LL);
    KT_EXPECT_EQ(t, v.counter, 0x123456789abcdef0LL);
    KT_EXPECT_EQ(t, atomic64_xchg(&v, -5), 0x123456789abcdef0LL);
    KT_EXPECT_EQ(t, atomic64_read(&v), -5);

    atomic64_set(&v, 0);
    KT_EXPECT_EQ(t, atomic64_dec_if_positive(&v), -1);
    KT_EXPECT_EQ(t, v.counter, 0);
    atomic64_set(&v, 1);
    KT_EXPECT_EQ(t, atomic64_dec_if_positive(&v), 0);
    KT_EXPECT_EQ(t, v.counter, 0);
    atomic64_set(&v, kHighOne);
    KT_EXPECT_EQ(t, atomic64_dec_if_positive(&v), kLowMax);
    KT_EXPECT_EQ(t, v.counter, kLowMax);

    atomic64_set(&v, 0);
    KT_EXPECT_EQ(t, atomic64_inc_not_zero(&v), 0);
    KT_EXPECT_EQ(t, v.counter, 0);
    atomic64_set(&v, kHighOne);
    KT_EXPECT_EQ(t, atomic64_inc_not_zero(&v), 1);
    KT_EXPECT_EQ(t, v.counter, kHighOne + 1);

    atomic64_set(&v, 7);
    KT_EXPECT_EQ(t, atomic64_add_unless(&v, 3, 7), 0);
    KT_EXPECT_EQ(t, v.counter, 7);
    KT_EXPECT_EQ(t, atomic64_add_unless(&v, kHighOne, kHighOne + 7), 1);
    KT_EXPECT_EQ(t, v.counter, kHighOne + 7);
}

// Every register in and out of one CMPXCHG8B routine: %eax/%edx/%ebx/%ecx
// carry the operands, %esi the counter, %edi a marker.
struct regs {
    u32 eax, edx, ebx, ecx, esi, edi;
};

#define CALL_CX8(fn, r)                                                           \
    __asm__ __volatile__("call " #fn                                              \
                         : "+a"((r).eax), "+d"((r).edx), "+b"((r).ebx), "+c"((r).ecx), \
                           "+S"((r).esi), "+D"((r).edi)                           \
                         :                                                        \
                         : "memory", "cc")

void atomic64_register_interface(ktest *t)
{
    static atomic64_t v;
    const u32 vp = (u32)(uintptr_t)&v, marker = 0x5a5aa5a5;
    // Operands: A = %edx:%eax, B = %ecx:%ebx.
    const regs in = {0x00000002, 0x00000001, 0x0000000a, 0x0000000b, vp, marker};

    // Routines that answer in %edx:%eax keep %ebx, %ecx, %esi, %edi.
    struct {
        const char *name;
        s64 start, want_result, want_counter;
    } pairs[] = {
        {"read", 0x700000001LL, 0x700000001LL, 0x700000001LL},
        {"xchg", 0x700000001LL, 0x700000001LL, 0xb0000000aLL},
        {"add_return", 0x1fffffffeLL, 0x300000000LL, 0x300000000LL},
        {"sub_return", 0x300000000LL, 0x1fffffffeLL, 0x1fffffffeLL},
        {"inc_return", kLowMax, kHighOne, kHighOne},
        {"dec_return", kHighOne, kLowMax, kLowMax},
        {"dec_if_positive", 0, -1, 0},
    };
    for (unsigned i = 0; i < ARRAY_SIZE(pairs); i++) {
        v.counter = pairs[i].start;
        regs r = in;
        switch (i) {
        case 0: CALL_CX8(atomic64_read_cx8, r); break;
        case 1: CALL_CX8(atomic64_xchg_cx8, r); break;
        case 2: CALL_CX8(atomic64_add_return_cx8, r); break;
        case 3: CALL_CX8(atomic64_sub_return_cx8, r); break;
        case 4: CALL_CX8(atomic64_inc_return_cx8, r); break;
        case 5: CALL_CX8(atomic64_dec_return_cx8, r); break;
        case 6: CALL_CX8(atomic64_dec_if_positive_cx8, r); break;
        }
        s64 result = (s64)(((u64)r.edx << 32) | r.eax);
        if (result != pairs[i].want_result || v.counter != pairs[i].want_counter)
            ktest_fail(t, __FILE__, __LINE__, "%s: result %llx counter %llx", pairs[i].name,
                       (unsigned long long)result, (unsigned long long)v.counter);
        if (r.ebx != in.ebx || r.ecx != in.ecx || r.esi != in.esi || r.edi != in.edi)
            ktest_fail(t, __FILE__, __LINE__, "%s changed a register it does not answer in", pairs[i].name);
    }

    // set: stores %ecx:%ebx whatever the guess in %edx:%eax.
    v.counter = 0x123456789LL;
    regs r = in;
    CALL_CX8(atomic64_set_cx8, r);
    KT_EXPECT_EQ(t, v.counter, 0xb0000000aLL);
    KT_EXPECT(t, r.ebx == in.ebx && r.ecx == in.ecx && r.esi == in.esi && r.edi == in.edi);

    // The truth-valued ones answer in %eax and keep the rest (add_unless
    // may use %edx).
    v.counter = 0xb0000000aLL;  // equals B: no add
    r = in;
    CALL_CX8(atomic64_add_unless_cx8, r);
    KT_EXPECT_EQ(t, r.eax, 0);
    KT_EXPECT_EQ(t, v.counter, 0xb0000000aLL);
    KT_EXPECT(t, r.ebx == in.ebx && r.ecx == in.ecx && r.esi == in.esi && r.edi == in.edi);
    v.counter = 0xa0000000aLL;  // low halves equal B's, high ones do not
    r = in;
    CALL_CX8(atomic64_add_unless_cx8, r);
    KT_EXPECT_EQ(t, r.eax, 1);
    KT_EXPECT_EQ(t, v.counter, 0xb0000000cLL);

    v.counter = kHighOne;
    r = in;
    CALL_CX8(atomic64_inc_not_zero_cx8, r);
    KT_EXPECT_EQ(t, r.eax, 1);
    KT_EXPECT_EQ(t, v.counter, kHighOne + 1);
    KT_EXPECT(t, r.edx == in.edx && r.ebx == in.ebx && r.ecx == in.ecx && r.esi == in.esi && r.edi == in.edi);
}

} // namespace

KTEST_SUITE(checksum, KTEST_CASE(crc_check_values), KTEST_CASE(csum_odd_and_even),
            KTEST_CASE(csum_copy_faults), KTEST_CASE(digests), KTEST_CASE(crc32c_instruction),
            KTEST_CASE(atomic64_operations), KTEST_CASE(atomic64_register_interface));
