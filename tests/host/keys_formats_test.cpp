// The key service's pure pieces on the host: the keyring index chunks with
// fixed type addresses (hash values worked out apart from this code, the
// slot rule for keyrings and other keys, the layout of the later chunks),
// the first differing bit at each field of the index (found on real hash
// collisions), the /proc/keys timeout column, DESCRIBE's text, and the
// saturating expiry sum.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "../../security/keys/formats.h"

namespace {

constexpr uint32_t TYPE_A = 0xc1234560;
constexpr uint32_t TYPE_B = 0xc0de0040;

uint32_t chunk(uint32_t type, bool keyring, const std::string &d, int level)
{
    return keyring_index_chunk(type, keyring, d.data(), d.size(), level);
}

int diff(uint32_t ta, bool ka, const std::string &a, uint32_t tb, bool kb, const std::string &b)
{
    return keyring_index_diff(ta, ka, a.data(), a.size(), tb, kb, b.data(), b.size());
}

TEST(KeyringIndex, HashOfFixedTypeAddresses)
{
    struct {
        uint32_t type;
        bool keyring;
        const char *desc;
        uint32_t hash;
    } cases[] = {
        {TYPE_A, false, "abc", 0xc07d2c63},
        {TYPE_A, true, "abc", 0xc84ff290},        // moved into slot 0
        {TYPE_A, false, "k10", 0xa42dc35b},       // raw 0xa42dc350: moved out of slot 0
        {TYPE_A, false, "", 0x35b5ab9c},
        {TYPE_B, false, "_uid.0", 0x0079b9fe},
        {TYPE_B, true, "_uid_ses.1000", 0x7fe2c500},
    };
    for (const auto &c : cases)
        EXPECT_EQ(chunk(c.type, c.keyring, c.desc, 0), c.hash) << c.desc << " keyring " << c.keyring;
}

TEST(KeyringIndex, KeyringsAlwaysInSlotZeroOtherKeysNever)
{
    for (uint32_t type : {TYPE_A, TYPE_B, 0xdeadbee0u, 0x00000010u}) {
        for (int i = 0; i < 3000; i++) {
            std::string d = "desc" + std::to_string(i * 7919);
            EXPECT_EQ(chunk(type, true, d, 0) & 0xf, 0u) << d;
            EXPECT_NE(chunk(type, false, d, 0) & 0xf, 0u) << d;
        }
    }
}

TEST(KeyringIndex, LaterChunksCarryLengthTypeAndDescription)
{
    const std::string d = "abcdefgh";
    EXPECT_EQ(chunk(TYPE_A, false, d, 1), (TYPE_A << 8) | 8u);
    EXPECT_EQ(chunk(TYPE_A, false, d, 2), 0x636261c1u);  // "abc", then the type's top byte
    EXPECT_EQ(chunk(TYPE_A, false, d, 3), 0x67666564u);  // "defg"
    EXPECT_EQ(chunk(TYPE_A, false, d, 4), 0x00000068u);  // "h", zero-padded
    EXPECT_EQ(chunk(TYPE_A, false, d, 5), 0u);
    EXPECT_EQ(chunk(TYPE_A, false, "", 2), 0xc1u);
    EXPECT_EQ(chunk(TYPE_A, false, "ab", 2), 0x006261c1u);
}

// Two index keys whose hashes (chunk 0) collide: found by search, so the
// first difference lies in a later field.
struct collision {
    std::string a, b;
    uint32_t type_a, type_b;
};

collision find_collision(bool vary_type, bool same_length)
{
    std::unordered_map<uint32_t, std::pair<std::string, uint32_t>> seen;
    for (uint32_t i = 0;; i++) {
        std::string d;
        uint32_t type = TYPE_A;
        if (vary_type) {
            d = "same";
            type = TYPE_A + 16 * i;
        } else if (same_length) {
            char buf[16];
            snprintf(buf, sizeof(buf), "c%07u", i);
            d = buf;
        } else {
            d = std::string(1 + i % 5, 'x') + std::to_string(i);
        }
        uint32_t h = chunk(type, false, d, 0);
        auto it = seen.find(h);
        if (it != seen.end() && (same_length || vary_type || it->second.first.size() != d.size()))
            return {it->second.first, d, it->second.second, type};
        seen.emplace(h, std::make_pair(d, type));
    }
}

TEST(KeyringIndex, FirstDifferingBitOfEachField)
{
    EXPECT_EQ(diff(TYPE_A, false, "abc", TYPE_A, false, "abc"), -1);

    // Different hashes: a bit of the hash.
    int d = diff(TYPE_A, false, "abc", TYPE_A, false, "abd");
    uint32_t x = chunk(TYPE_A, false, "abc", 0) ^ chunk(TYPE_A, false, "abd", 0);
    EXPECT_EQ(d, __builtin_ctz(x));

    // Lengths from bit 32.
    collision len = find_collision(false, false);
    EXPECT_EQ(diff(TYPE_A, false, len.a, TYPE_A, false, len.b),
              32 + __builtin_ctz((unsigned)(len.a.size() ^ len.b.size())))
        << len.a << " " << len.b;

    // Type addresses from bit 40.
    collision type = find_collision(true, true);
    EXPECT_EQ(diff(type.type_a, false, "same", type.type_b, false, "same"),
              40 + __builtin_ctz(type.type_a ^ type.type_b));

    // Description bytes from bit 72, each byte's bits low to high.
    collision desc = find_collision(false, true);
    size_t i = 0;
    while (desc.a[i] == desc.b[i])
        i++;
    EXPECT_EQ(diff(TYPE_A, false, desc.a, TYPE_A, false, desc.b),
              (int)(72 + 8 * i) + __builtin_ctz((unsigned)(unsigned char)(desc.a[i] ^ desc.b[i])))
        << desc.a << " " << desc.b;
}

TEST(KeyTimeoutColumn, Units)
{
    const long long now = 1767000000;
    struct {
        long long expiry;
        const char *text;
    } cases[] = {
        {0, "perm"},
        {now, "expd"},
        {now - 5, "expd"},
        {now + 1, "1s"},
        {now + 59, "59s"},
        {now + 60, "1m"},
        {now + 90, "1m"},
        {now + 3599, "59m"},
        {now + 3600, "1h"},
        {now + 86399, "23h"},
        {now + 2 * 86400, "2d"},
        {now + 7 * 86400 - 1, "6d"},
        {now + 30 * 86400, "4w"},
        {0x7fffffff, "629w"},  // the furthest expiry, from this moment
    };
    for (const auto &c : cases) {
        char buf[8];
        key_timeout_text(buf, c.expiry, now);
        EXPECT_STREQ(buf, c.text) << c.expiry - now;
    }
}

TEST(KeyDescribeText, FieldsAndLimit)
{
    char buf[4096];
    EXPECT_EQ(key_describe_text(buf, sizeof(buf), "user", 1000, 1000, 0x3f010000, "abc"), 28);
    EXPECT_STREQ(buf, "user;1000;1000;3f010000;abc");

    EXPECT_EQ(key_describe_text(buf, sizeof(buf), "keyring", 0, -1, 0x1f3f0000, nullptr), 23);
    EXPECT_STREQ(buf, "keyring;0;-1;1f3f0000;");

    EXPECT_EQ(key_describe_text(buf, sizeof(buf), "logon", 65534, 7, 0x3, "svc:x"), 29);
    EXPECT_STREQ(buf, "logon;65534;7;00000003;svc:x");

    // A long description is cut at 4095 characters, the NUL counted.
    std::string desc(4095, 'd');
    EXPECT_EQ(key_describe_text(buf, sizeof(buf), "user", 0, 0, 0, desc.c_str()), 4096);
    EXPECT_EQ(strlen(buf), 4095u);
}

TEST(KeyTimeAdd, SaturatesAtTheLargestTime)
{
    const long now = 1767000000;
    EXPECT_EQ(key_time_add(now, 0), now);
    EXPECT_EQ(key_time_add(now, 30), now + 30);
    EXPECT_EQ(key_time_add(now, 0x7fffffff - now - 1), 0x7ffffffe);
    EXPECT_EQ(key_time_add(now, 0x7fffffff - now), KEY_TIME_MAX);
    EXPECT_EQ(key_time_add(now, 4000000000ull), KEY_TIME_MAX);   // the unsigned timeout's range
    EXPECT_EQ(key_time_add(0x7fffffff, 300), KEY_TIME_MAX);      // the collector's expiry + delay
    EXPECT_EQ(key_time_add(now, ~0ull), KEY_TIME_MAX);
}

} // namespace
