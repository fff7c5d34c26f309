// The checksum same-page merging keeps of a candidate page, on fixed
// pages.  The expected words come from lookup3's word hash computed
// outside this tree: a wrong seed, word count, byte order or a tail word
// dropped from the final mix changes every one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <tovix/ksm_checksum.h>

namespace {

void fill_bytes(uint32_t *w, unsigned char b)
{
    auto *p = (unsigned char *)w;
    std::fill(p, p + 4096, b);
}

struct fixed_page {
    const char *name;
    void (*fill)(uint32_t *w);
    uint32_t checksum;
};

const fixed_page kPages[] = {
    {"zeros", [](uint32_t *w) { fill_bytes(w, 0x00); }, 0x61574272u},
    {"ones", [](uint32_t *w) { fill_bytes(w, 0xff); }, 0x8602b83eu},
    {"a5 bytes", [](uint32_t *w) { fill_bytes(w, 0xa5); }, 0x2c516174u},
    {"word index", [](uint32_t *w) { for (uint32_t i = 0; i < 1024; i++) w[i] = i; }, 0x01af8c25u},
    {"byte index",
     [](uint32_t *w) {
         auto *b = (unsigned char *)w;
         for (int i = 0; i < 4096; i++)
             b[i] = (unsigned char)i;
     },
     0xff35631bu},
    // The last word is the one the final mix takes alone.
    {"word index, last bit flipped",
     [](uint32_t *w) {
         for (uint32_t i = 0; i < 1024; i++)
             w[i] = i;
         w[1023] ^= 1;
     },
     0x4edcaf97u},
    {"word index, first top bit flipped",
     [](uint32_t *w) {
         for (uint32_t i = 0; i < 1024; i++)
             w[i] = i;
         w[0] ^= 0x80000000u;
     },
     0x4d5a454fu},
};

TEST(KsmChecksum, FixedPages)
{
    std::vector<uint32_t> page(1024);
    for (const fixed_page &p : kPages) {
        p.fill(page.data());
        EXPECT_EQ(ksm_page_checksum(page.data()), p.checksum) << p.name;
    }
}

// Only the page's own 4096 bytes count: what lies around it does not.
TEST(KsmChecksum, ReadsExactlyOnePage)
{
    std::vector<uint32_t> buf(3 * 1024, 0xdeadbeefu);
    fill_bytes(buf.data() + 1024, 0x00);
    EXPECT_EQ(ksm_page_checksum(buf.data() + 1024), 0x61574272u);
}

} // namespace
