// Fast general-purpose 32-bit hashes for hash tables: lookup3 everywhere,
// replaced at start-up by the processor's CRC-32C instruction where it has
// one.  The values differ between the two, so never store them anywhere
// that outlives the boot.
#pragma once

#include <tovix/types.h>

struct fast_hash_ops {
    u32 (*hash)(const void *data, u32 len, u32 seed);
    u32 (*hash2)(const u32 *data, u32 len, u32 seed);
};

extern "C" {
// { jhash, jhash2 } until the architecture installs better ones; set once
// at start-up, before any user.
extern struct fast_hash_ops arch_hash_ops;

// Hash of len bytes / of len 32-bit words.
u32 arch_fast_hash(const void *data, u32 len, u32 seed);
u32 arch_fast_hash2(const u32 *data, u32 len, u32 seed);

// The CRC-32C-instruction hashes (the processor must report SSE4.2).
u32 intel_crc4_2_hash(const void *data, u32 len, u32 seed);
u32 intel_crc4_2_hash2(const u32 *data, u32 len, u32 seed);

// Installs the instruction-based pair into ops when the processor has it.
void setup_arch_fast_hash(struct fast_hash_ops *ops);
// Start-up: lets the architecture choose arch_hash_ops.
int hashlib_init(void);
}
