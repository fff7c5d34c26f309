// The component hash and the component scanner: known values, agreement of
// the two at every length and alignment, terminators and bytes that look
// like terminators, and names that end just before an unmapped page.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../../fs/name_hash.h"

namespace {

u32 hashlen_hash(u64 hl) { return (u32)hl; }
u32 hashlen_len(u64 hl) { return (u32)(hl >> 32); }

// The hash as the name bytes define it, a byte at a time: every fourth
// byte completes a word that is added and multiplied by 9; a partial last
// word is only added.
uint32_t reference_hash(const unsigned char *s, size_t len)
{
    uint32_t hash = 0, word = 0;
    for (size_t i = 0; i < len; i++) {
        word |= (uint32_t)s[i] << (8 * (i % 4));
        if (i % 4 == 3) {
            hash = (hash + word) * 9u;
            word = 0;
        }
    }
    return hash + word;
}

unsigned name_len(const char *s) { return (unsigned)std::string(s).size(); }

uint32_t hash_of(const char *s) { return full_name_hash((const unsigned char *)s, name_len(s)); }

TEST(NameHash, KnownValues)
{
    struct {
        const char *name;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 0x61},
        {"abcd", 0x877E7569u}, // 0x64636261 * 9
        {"abcde", 0x877E75CEu},
        {"abcdefgh", (uint32_t)((0x877E7569u + 0x68676665u) * 9u)},
    };
    for (auto &c : cases) {
        EXPECT_EQ(hash_of(c.name), c.hash) << c.name;
        EXPECT_EQ(hashlen_hash(hash_name(c.name)), c.hash) << c.name;
        EXPECT_EQ(hashlen_len(hash_name(c.name)), name_len(c.name)) << c.name;
    }
}

// The same component hashes the same wherever it sits in a path.
TEST(NameHash, IndependentOfPosition)
{
    const char *path = "/usr/lib/abcde/x";
    u64 hl = hash_name(path + 9);
    EXPECT_EQ(hashlen_len(hl), 5u);
    EXPECT_EQ(hashlen_hash(hl), 0x877E75CEu);
}

// Lengths 0-40 at every alignment of a word (and of a double word), ended
// by NUL or by '/', with bytes that tempt a word-at-a-time search: 0x01 and
// 0x80 (borrow and high-bit false hits), '/'+1 and '/'|0x80.
TEST(NameHash, ScannerAgreesWithFullHash)
{
    std::mt19937 rng(17);
    const unsigned char tempting[] = {0x01, 0x80, 0x2e, 0x30, 0xaf, 0xff, 0x7f, 'a'};
    std::vector<unsigned char> buf(64 + 16);
    for (unsigned len = 0; len <= 40; len++)
        for (unsigned align = 0; align < 8; align++)
            for (char term : {'\0', '/'})
                for (int round = 0; round < 4; round++) {
                    std::fill(buf.begin(), buf.end(), 0x5a);
                    unsigned char *name = buf.data() + align;
                    for (unsigned i = 0; i < len; i++) {
                        unsigned char c = round == 0 ? (unsigned char)('a' + i % 26)
                                                     : tempting[rng() % sizeof(tempting)];
                        if (round == 3)
                            c = (unsigned char)(1 + rng() % 255);
                        if (c == '/')
                            c = '.';
                        name[i] = c;
                    }
                    name[len] = (unsigned char)term;
                    u64 hl = hash_name((const char *)name);
                    ASSERT_EQ(hashlen_len(hl), len) << "align " << align << " term " << (int)term;
                    ASSERT_EQ(hashlen_hash(hl), full_name_hash(name, len))
                        << "len " << len << " align " << align << " round " << round;
                    ASSERT_EQ(full_name_hash(name, len), reference_hash(name, len));
                }
}

// A component ended by the last byte of a page whose successor is not
// mapped: the scanner must not read across the page end.
TEST(NameHash, NameEndingAtPageEnd)
{
    long page = sysconf(_SC_PAGESIZE);
    ASSERT_EQ(page, 4096);
    auto *area = (unsigned char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    for (unsigned len = 0; len <= 40; len++)
        for (char term : {'\0', '/'}) {
            // The terminator is the page's last byte ...
            unsigned char *name = area + page - 1 - len;
            for (unsigned i = 0; i < len; i++)
                name[i] = (unsigned char)('A' + (i * 7) % 50);
            name[len] = (unsigned char)term;
            u64 hl = hash_name((const char *)name);
            EXPECT_EQ(hashlen_len(hl), len);
            EXPECT_EQ(hashlen_hash(hl), reference_hash(name, len));
            // ... or one of the last three, followed by more name-like bytes.
            for (unsigned back = 1; back <= 3 && len >= back; back++) {
                unsigned char *n2 = area + page - 1 - len;
                n2[len - back] = (unsigned char)term;
                hl = hash_name((const char *)n2);
                EXPECT_EQ(hashlen_len(hl), len - back);
                EXPECT_EQ(hashlen_hash(hl), reference_hash(n2, len - back));
                n2[len - back] = 'q';
            }
        }
    munmap(area, 2 * page);
}

} // namespace
