// Hashing with the CRC-32C instruction of SSE4.2: one instruction per word.
#include <tovix/hash.h>

#ifndef TOVIX_HOST
#include <tovix/x86/processor.h>
#endif

namespace {

// Capability word 4 is CPUID leaf 1's ECX; bit 20 is SSE4.2.
constexpr int kCapWordSse42 = 4;
constexpr u32 kCapBitSse42 = 1u << 20;

bool cpu_has_sse42()
{
#ifndef TOVIX_HOST
    return boot_cpu_data.x86_capability[kCapWordSse42] & kCapBitSse42;
#else
    (void)kCapWordSse42;
    (void)kCapBitSse42;
    return __builtin_cpu_supports("sse4.2");
#endif
}

// The processor's CRC-32C accumulate of one 32-bit word (no inversion).
inline u32 crc32c_u32(u32 crc, u32 val)
{
    __asm__("crc32l %1, %0" : "+r"(crc) : "rm"(val));
    return crc;
}

typedef u32 __attribute__((may_alias, aligned(1))) u32_una;

} // namespace

u32 intel_crc4_2_hash(const void *data, u32 len, u32 seed)
{
    const u8 *p = (const u8 *)data;
    u32 h = seed;

    for (; len >= 4; len -= 4, p += 4)
        h = crc32c_u32(h, *(const u32_una *)p);
    if (len) {
        // The last 1 to 3 bytes, little-endian in a zero-extended word.
        u32 w = 0;
        for (u32 i = 0; i < len; i++)
            w |= (u32)p[i] << (8 * i);
        h = crc32c_u32(h, w);
    }
    return h;
}

u32 intel_crc4_2_hash2(const u32 *data, u32 len, u32 seed)
{
    u32 h = seed;
    for (u32 i = 0; i < len; i++)
        h = crc32c_u32(h, data[i]);
    return h;
}

void setup_arch_fast_hash(struct fast_hash_ops *ops)
{
    if (cpu_has_sse42()) {
        ops->hash = intel_crc4_2_hash;
        ops->hash2 = intel_crc4_2_hash2;
    }
}
