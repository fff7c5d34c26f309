// The key service's pure pieces, free of kernel services so that the host
// tests run the same code: the keyring index chunks and their first
// differing bit, the /proc/keys timeout column, DESCRIBE's text and the
// saturating expiry sum.  Type addresses are 32-bit values here, as on
// the target.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest time value: saturating sums end here.
constexpr long KEY_TIME_MAX = 0x7fffffff;

extern "C" {

// Index chunk `level` of a key of a type at `type_addr` (32 bits on the
// target), keyrings marked by `is_keyring`.
uint32_t keyring_index_chunk(uint32_t type_addr, bool is_keyring, const char *desc, size_t desc_len, int level);
// First differing bit of two index keys in chunk order; -1 when equal.
int keyring_index_diff(uint32_t type_a, bool keyring_a, const char *desc_a, size_t len_a, uint32_t type_b,
                       bool keyring_b, const char *desc_b, size_t len_b);
// The /proc/keys timeout column for an expiry (0: never) at `now`.
void key_timeout_text(char buf[8], long long expiry, long long now);
// DESCRIBE's text "type;uid;gid;perm;description" into buf (at most
// size - 1 characters); answers the length counting the NUL.
int key_describe_text(char *buf, size_t size, const char *type, int uid, int gid, uint32_t perm,
                      const char *description);
// now + seconds in 64 bits, saturated at KEY_TIME_MAX.
long key_time_add(long now, unsigned long long seconds);

} // extern "C"
