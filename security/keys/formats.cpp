// The key service's pure pieces (see formats.h): no locks, no allocation,
// no kernel state, so that the host tests run exactly this code.
#include "formats.h"

#include <tovix/vsprintf.h>

namespace {

// One step of the index hash, in 64-bit arithmetic throughout.
uint64_t fold(uint64_t x, uint64_t y)
{
    uint64_t hi = (x >> 32) * y;
    uint64_t lo = (uint64_t)(uint32_t)x * y;
    return lo + ((uint64_t)(uint32_t)hi << 32) + (hi >> 32);
}

// Up to 4 description bytes from `from`, the first lowest, 0 past the end.
uint32_t desc_word(const char *desc, size_t desc_len, size_t from, size_t n)
{
    uint32_t w = 0;
    for (size_t i = 0; i < n && from + i < desc_len; i++)
        w |= (uint32_t)(unsigned char)desc[from + i] << (8 * i);
    return w;
}

// Keyrings always fall into slot 0 of the root and other keys never, so
// that a search's walk over nested keyrings stays in one branch.
uint32_t hash_key_type_and_desc(uint32_t type_addr, bool is_keyring, const char *desc, size_t desc_len)
{
    constexpr uint64_t seed = 9207;
    uint64_t acc = fold(type_addr, desc_len + 13);
    acc = fold(acc, seed);
    for (size_t i = 0; i < desc_len; i += 4) {
        acc = fold(acc, desc_word(desc, desc_len, i, 4));
        acc = fold(acc, seed);
    }
    uint32_t hash = (uint32_t)acc ^ (uint32_t)(acc >> 32);
    if (!is_keyring && (hash & 0xf) == 0)
        hash |= 1u | (hash >> 28);
    else if (is_keyring && (hash & 0xf) != 0)
        hash = (hash + (hash << 4)) & ~0xfu;
    return hash;
}

size_t chunks_for(size_t desc_len) { return desc_len <= 3 ? 3 : 3 + (desc_len - 3 + 3) / 4; }

} // namespace

extern "C" {

uint32_t keyring_index_chunk(uint32_t type_addr, bool is_keyring, const char *desc, size_t desc_len, int level)
{
    switch (level) {
    case 0:
        return hash_key_type_and_desc(type_addr, is_keyring, desc, desc_len);
    case 1:
        return (type_addr << 8) | (uint32_t)desc_len;
    case 2:
        if (desc_len == 0)
            return type_addr >> 24;
        return (desc_word(desc, desc_len, 0, 3) << 8) | (type_addr >> 24);
    default:
        return desc_word(desc, desc_len, 4 * (size_t)level - 9, 4);
    }
}

int keyring_index_diff(uint32_t type_a, bool keyring_a, const char *desc_a, size_t len_a, uint32_t type_b,
                       bool keyring_b, const char *desc_b, size_t len_b)
{
    size_t n = chunks_for(len_a > len_b ? len_a : len_b);
    for (size_t level = 0; level < n; level++) {
        uint32_t x = keyring_index_chunk(type_a, keyring_a, desc_a, len_a, (int)level) ^
                     keyring_index_chunk(type_b, keyring_b, desc_b, len_b, (int)level);
        if (x)
            return (int)(level * 32) + __builtin_ctz(x);
    }
    return -1;
}

void key_timeout_text(char buf[8], long long expiry, long long now)
{
    if (expiry == 0) {
        snprintf(buf, 8, "perm");
        return;
    }
    if (now >= expiry) {
        snprintf(buf, 8, "expd");
        return;
    }
    unsigned long t = (unsigned long)(expiry - now);
    if (t < 60)
        snprintf(buf, 8, "%lus", t);
    else if (t < 60 * 60)
        snprintf(buf, 8, "%lum", t / 60);
    else if (t < 60 * 60 * 24)
        snprintf(buf, 8, "%luh", t / (60 * 60));
    else if (t < 60 * 60 * 24 * 7)
        snprintf(buf, 8, "%lud", t / (60 * 60 * 24));
    else
        snprintf(buf, 8, "%luw", t / (60 * 60 * 24 * 7));
}

int key_describe_text(char *buf, size_t size, const char *type, int uid, int gid, uint32_t perm,
                      const char *description)
{
    int n = snprintf(buf, size, "%s;%d;%d;%08x;%s", type, uid, gid, perm, description ? description : "");
    if (n < 0)
        n = 0;
    if ((size_t)n > size - 1)
        n = (int)(size - 1);
    return n + 1;
}

long key_time_add(long now, unsigned long long seconds)
{
    if (seconds >= (unsigned long long)KEY_TIME_MAX || now + (long long)seconds >= KEY_TIME_MAX)
        return KEY_TIME_MAX;
    return (long)(now + (long long)seconds);
}

} // extern "C"
