// Intel microcode images on the host: the checks (with sizes that wrap in
// 32 bits), the match, the scan over a file, the keeping rule and the
// early walk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/slab.h>
#include <tovix/string.h>

#include <tovix/errno.h>
#include <tovix/x86/microcode_intel.h>

namespace {

struct ExtSig {
    u32 sig, pf;
};

// One image: header fields as given, `data_words` words of data, the
// extended table of `ext` when not empty, every checksum made right unless
// a test breaks one afterwards.
struct Image {
    std::vector<u32> w;
    microcode_header_intel *hdr() { return reinterpret_cast<microcode_header_intel *>(w.data()); }
    u8 *bytes() { return reinterpret_cast<u8 *>(w.data()); }
    size_t size() const { return w.size() * 4; }
};

Image make_image(u32 sig, u32 pf, u32 rev, unsigned data_words = 4, std::vector<ExtSig> ext = {},
                 u32 date = 0x07112026)
{
    Image im;
    size_t ext_words = ext.empty() ? 0 : 5 + 3 * ext.size();
    im.w.assign(12 + data_words + ext_words, 0);
    auto *h = im.hdr();
    h->hdrver = 1;
    h->rev = rev;
    h->date = date;
    h->sig = sig;
    h->ldrver = 1;
    h->pf = pf;
    h->datasize = data_words * 4;
    h->totalsize = u32(im.size());
    for (unsigned i = 0; i < data_words; i++)
        im.w[12 + i] = 0x1000 * (i + 1) + rev;
    u32 sum = 0;
    for (unsigned i = 0; i < 12 + data_words; i++)
        sum += im.w[i];
    h->cksum = 0u - sum;
    if (!ext.empty()) {
        u32 *t = &im.w[12 + data_words];
        t[0] = u32(ext.size());
        u32 want = h->sig + h->pf + h->cksum;
        for (size_t i = 0; i < ext.size(); i++) {
            t[5 + 3 * i] = ext[i].sig;
            t[6 + 3 * i] = ext[i].pf;
            t[7 + 3 * i] = want - ext[i].sig - ext[i].pf;
        }
        u32 esum = 0;
        for (size_t i = 0; i < ext_words; i++)
            esum += t[i];
        t[1] = 0u - esum;
    }
    return im;
}

// Fixes the header checksum after a test changed header fields.
void reseal(Image &im)
{
    auto *h = im.hdr();
    h->cksum = 0;
    u64 words = (48 + u64(get_datasize(h))) / 4;
    if (words > im.w.size())
        words = im.w.size();
    u32 sum = 0;
    for (u64 i = 0; i < words; i++)
        sum += im.w[i];
    h->cksum = 0u - sum;
}

std::vector<u8> concat(std::initializer_list<Image *> ims)
{
    std::vector<u8> out;
    for (Image *im : ims)
        out.insert(out.end(), im->bytes(), im->bytes() + im->size());
    return out;
}

int mem_reader(void *to, const void *from, size_t n)
{
    memcpy(to, from, n);
    return 0;
}

const u8 *fault_at;
int faulting_reader(void *to, const void *from, size_t n)
{
    const u8 *f = static_cast<const u8 *>(from);
    if (fault_at >= f && fault_at < f + n)
        return -EFAULT;
    memcpy(to, from, n);
    return 0;
}

class IntelMicrocode : public ::testing::Test {
protected:
    void SetUp() override { host_printk_log().clear(); }
    void TearDown() override { host_fail_allocs_after(-1); }
};

TEST_F(IntelMicrocode, ValidityCheckRefusals)
{
    struct Case {
        const char *name;
        void (*mangle)(Image &);
        int rc;
        const char *msg;
    };
    const Case cases[] = {
        {"plain image", [](Image &) {}, 0, nullptr},
        {"header version 2", [](Image &im) { im.hdr()->hdrver = 2; reseal(im); }, -EINVAL,
         "Unknown microcode update format"},
        {"loader version 0", [](Image &im) { im.hdr()->ldrver = 0; reseal(im); }, -EINVAL,
         "Unknown microcode update format"},
        {"data larger than total", [](Image &im) { im.hdr()->datasize += 4; }, -EINVAL, "Bad data size"},
        // 0xFFFFFFF0 + 48 wraps to 32: in 32 bits it would pass below the
        // total of 64 and the checksum would run over 2^32 bytes.
        {"data size wrapping past total", [](Image &im) { im.hdr()->datasize = 0xFFFFFFF0; }, -EINVAL,
         "Bad data size"},
        // A total below the header itself, with a data size wrapping to it.
        {"total below the header", [](Image &im) { im.hdr()->totalsize = 16; im.hdr()->datasize = 0xFFFFFFE0; },
         -EINVAL, "Bad data size"},
        {"ext table of 10 bytes",
         [](Image &im) {
             u32 total = u32(im.size()) + 10;
             im.w.resize(im.w.size() + 3);
             im.hdr()->totalsize = total;
             reseal(im);
         },
         -EINVAL, "Small exttable size"},
        {"bad header checksum", [](Image &im) { im.w[13] ^= 1; }, -EINVAL, "aborting, bad checksum"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host_printk_log().clear();
        Image im = make_image(0x206a1, 2, 5);
        c.mangle(im);
        EXPECT_EQ(microcode_sanity_check(im.w.data(), 1), c.rc);
        if (c.msg) {
            EXPECT_TRUE(host_printk_logged(c.msg)) << host_printk_text();
        } else {
            EXPECT_EQ(host_printk_text(), "");
        }
        host_printk_log().clear();
        EXPECT_EQ(microcode_sanity_check(im.w.data(), 0), c.rc);
        EXPECT_EQ(host_printk_text(), "") << "messages only when asked";
    }
}

TEST_F(IntelMicrocode, ExtendedTableRefusals)
{
    struct Case {
        const char *name;
        u32 count_or_zero;  // 0: leave the count
        int word;           // table word to flip (-1: none)
        int rc;
        const char *msg;
    };
    // Table words: count, cksum, 3 reserved, then sig/pf/cksum per entry.
    const Case cases[] = {
        {"good table", 0, -1, 0, nullptr},
        {"count one too many", 3, -1, -EFAULT, "Bad exttable size"},
        // 2 + 2^30 entries: 12 * count + 20 wraps to the real 44 bytes.
        {"count wrapping to the size", 0x40000002, -1, -EFAULT, "Bad exttable size"},
        {"bad table checksum", 0, 1, -EINVAL, "bad extended signature table checksum"},
        {"bad entry checksum", 0, 7, -EINVAL, "aborting, bad checksum"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host_printk_log().clear();
        Image im = make_image(0x206a1, 2, 5, 4, {{0x206a7, 1}, {0x306a9, 4}});
        u32 *t = &im.w[12 + 4];
        if (c.count_or_zero) {
            u32 delta = c.count_or_zero - t[0];
            t[0] = c.count_or_zero;
            t[1] -= delta;  // keep the table's sum, so only the size is wrong
        }
        if (c.word == 7) {
            // An entry whose own sum is off while the table's sum holds.
            t[7] += 1;
            t[1] -= 1;
        } else if (c.word >= 0) {
            t[c.word] ^= 0x10;
        }
        EXPECT_EQ(microcode_sanity_check(im.w.data(), 1), c.rc);
        if (c.msg) {
            EXPECT_TRUE(host_printk_logged(c.msg)) << host_printk_text();
        }
    }
}

TEST_F(IntelMicrocode, DefaultSizes)
{
    // Both sizes 0: 2048 bytes with 2000 of data and no extended table.
    Image im;
    im.w.assign(2048 / 4, 0);
    auto *h = im.hdr();
    h->hdrver = h->ldrver = 1;
    h->sig = 0x206a1;
    h->rev = 3;
    h->pf = 2;
    reseal(im);
    EXPECT_EQ(get_totalsize(h), 2048u);
    EXPECT_EQ(get_datasize(h), 2000u);
    EXPECT_EQ(microcode_sanity_check(im.w.data(), 1), 0);
    cpu_signature cs{0x206a1, 2, 1};
    microcode_intel *best = nullptr;
    EXPECT_EQ(scan_microcode_intel(&cs, im.bytes(), im.size(), mem_reader, &best), UCODE_OK);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->hdr.rev, 3u);
    kfree(best);
}

TEST_F(IntelMicrocode, MatchRules)
{
    struct Case {
        const char *name;
        u32 csig, cpf, rev;
        int candidate;
    };
    Image plain = make_image(0x206a1, 0x12, 5);
    Image zero = make_image(0x206a1, 0, 5);
    Image ext = make_image(0x206a1, 0x2, 5, 4, {{0x306a9, 0x10}});
    struct Row {
        Image *im;
        Case c;
    };
    const Row rows[] = {
        {&plain, {"flags share a bit", 0x206a1, 0x2, 4, 1}},
        {&plain, {"no common flag", 0x206a1, 0x4, 4, 0}},
        {&plain, {"processor flags 0, image not", 0x206a1, 0, 4, 0}},
        {&plain, {"other stepping", 0x206a2, 0x2, 4, 0}},
        {&plain, {"equal revision", 0x206a1, 0x2, 5, 0}},
        {&plain, {"newer processor revision", 0x206a1, 0x2, 6, 0}},
        {&zero, {"both flags 0", 0x206a1, 0, 4, 1}},
        {&zero, {"image flags 0, processor not", 0x206a1, 1, 4, 0}},
        {&ext, {"extended signature", 0x306a9, 0x10, 1, 1}},
        {&ext, {"extended signature, other flags", 0x306a9, 0x1, 1, 0}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.c.name);
        EXPECT_EQ(get_matching_microcode(r.c.csig, int(r.c.cpf), r.im->w.data(), int(r.c.rev)), r.c.candidate);
    }
}

TEST_F(IntelMicrocode, ScanChoosesNewestCandidate)
{
    Image old_one = make_image(0x206a1, 2, 3);
    Image newest = make_image(0x206a1, 2, 9, 8);
    Image mid = make_image(0x206a1, 2, 7);
    Image foreign = make_image(0x306a9, 2, 0x20);
    auto file = concat({&old_one, &newest, &foreign, &mid});

    cpu_signature cs{0x206a1, 2, 1};
    microcode_intel *best = nullptr;
    ASSERT_EQ(scan_microcode_intel(&cs, file.data(), file.size(), mem_reader, &best), UCODE_OK);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->hdr.rev, 9u);
    EXPECT_EQ(memcmp(best, newest.bytes(), newest.size()), 0);
    kfree(best);

    cs.rev = 9;  // the processor already has it
    best = nullptr;
    EXPECT_EQ(scan_microcode_intel(&cs, file.data(), file.size(), mem_reader, &best), UCODE_NFOUND);
    EXPECT_EQ(best, nullptr);
}

TEST_F(IntelMicrocode, ScanFailuresRefuseTheWholeFile)
{
    Image good = make_image(0x206a1, 2, 9);
    cpu_signature cs{0x206a1, 2, 1};
    struct Case {
        const char *name;
        std::vector<u8> file;
        const char *msg;
    };
    Image bad_sum = make_image(0x206a1, 2, 4);
    bad_sum.w[12] ^= 1;
    Image wrap = make_image(0x206a1, 2, 4);
    wrap.hdr()->datasize = 0xFFFFFFF0;
    Image tiny = make_image(0x206a1, 2, 4);
    tiny.hdr()->totalsize = 16;
    tiny.hdr()->datasize = 0xFFFFFFE0;
    auto truncated = concat({&good, &good});
    truncated.resize(truncated.size() - 4);
    std::vector<Case> cases = {
        {"truncated last image", truncated, "Bad data in microcode data file"},
        {"bad image after a good one", concat({&good, &bad_sum}), "bad checksum"},
        {"wrapping data size", concat({&good, &wrap}), "Bad data size"},
        {"total below the header", concat({&good, &tiny}), "Bad data size"},
        {"trailing bytes shorter than a header", [&] {
             auto f = concat({&good});
             f.resize(f.size() + 20, 0);
             return f;
         }(), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host_printk_log().clear();
        microcode_intel *best = nullptr;
        EXPECT_EQ(scan_microcode_intel(&cs, c.file.data(), c.file.size(), mem_reader, &best), UCODE_ERROR);
        EXPECT_EQ(best, nullptr);
        if (c.msg) {
            EXPECT_TRUE(host_printk_logged(c.msg)) << host_printk_text();
        }
    }
}

TEST_F(IntelMicrocode, ScanReaderFaultAndAllocationFailure)
{
    Image a = make_image(0x206a1, 2, 5);
    Image b = make_image(0x206a1, 2, 6);
    auto file = concat({&a, &b});
    cpu_signature cs{0x206a1, 2, 1};
    microcode_intel *best = nullptr;

    fault_at = file.data() + a.size() + 60;  // inside the second image's data
    EXPECT_EQ(scan_microcode_intel(&cs, file.data(), file.size(), faulting_reader, &best), UCODE_ERROR);
    EXPECT_EQ(best, nullptr);

    host_fail_allocs_after(1);  // the first image's buffer only
    EXPECT_EQ(scan_microcode_intel(&cs, file.data(), file.size(), mem_reader, &best), UCODE_ERROR);
    EXPECT_EQ(best, nullptr);
}

TEST_F(IntelMicrocode, KeepingRule)
{
    Image a3 = make_image(0x206a1, 0x2, 3);
    Image a5 = make_image(0x206a1, 0x2, 5);
    Image a1 = make_image(0x206a1, 0x2, 1);
    Image a_wide = make_image(0x206a1, 0x6, 8);  // covers flags 2 and 4
    Image a_pf4 = make_image(0x206a1, 0x4, 2);
    Image b = make_image(0x306a9, 0x2, 4);
    Image ext = make_image(0x306a9, 0x10, 9, 4, {{0x206a1, 0x2}});
    struct Case {
        const char *name;
        std::vector<Image *> adds;
        std::vector<Image *> kept;
    };
    const Case cases[] = {
        {"newer replaces", {&a3, &a5}, {&a5}},
        {"older is not added", {&a5, &a1}, {&a5}},
        {"equal is not added", {&a5, &a5}, {&a5}},
        {"uncovered appended", {&a3, &b}, {&a3, &b}},
        {"other flags appended", {&a3, &a_pf4}, {&a3, &a_pf4}},
        {"wider flags cover and replace", {&a3, &a_wide}, {&a_wide, }},
        {"extended signature covers", {&a3, &b, &ext}, {&ext, &b}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        microcode_intel *list[4] = {};
        unsigned n = 0;
        for (Image *im : c.adds)
            n = keep_microcode_image(list, n, 4, reinterpret_cast<microcode_intel *>(im->w.data()));
        ASSERT_EQ(n, c.kept.size());
        for (unsigned i = 0; i < n; i++)
            EXPECT_EQ(list[i], reinterpret_cast<microcode_intel *>(c.kept[i]->w.data())) << i;
    }
    // A full list stays as it is.
    microcode_intel *list[1] = {};
    unsigned n = keep_microcode_image(list, 0, 1, reinterpret_cast<microcode_intel *>(a3.w.data()));
    n = keep_microcode_image(list, n, 1, reinterpret_cast<microcode_intel *>(b.w.data()));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(list[0], reinterpret_cast<microcode_intel *>(a3.w.data()));
}

TEST_F(IntelMicrocode, EarlyWalk)
{
    // Family 6 model 0x2a: stepping and platform are not compared here.
    Image step7 = make_image(0x206a7, 0x10, 4);
    Image step1 = make_image(0x206a1, 0x2, 2);
    Image foreign = make_image(0x306a9, 0x2, 4);
    Image by_ext = make_image(0x306a9, 0x2, 6, 4, {{0x206a5, 0x1}});
    Image bad = make_image(0x206a1, 0x2, 9);
    bad.w[12] ^= 1;
    Image wrap = make_image(0x206a1, 0x2, 9);
    wrap.hdr()->datasize = 0xFFFFFFF0;
    auto truncated = concat({&step1, &step7});
    truncated.resize(truncated.size() - 8);
    struct Case {
        const char *name;
        std::vector<u8> data;
        int rc;
        unsigned count;
    };
    std::vector<Case> cases = {
        {"family and model kept", concat({&step7, &foreign, &step1}), 0, 2},
        {"extended signature kept", concat({&foreign, &by_ext}), 0, 1},
        {"bad image ends the walk", concat({&step7, &bad, &step1}), -EINVAL, 0},
        {"wrapping data size ends the walk", concat({&step7, &wrap}), -EINVAL, 0},
        {"image past the end", truncated, -EINVAL, 0},
        {"empty member", {}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host_printk_log().clear();
        microcode_intel *kept[MAX_UCODE_COUNT];
        unsigned count = 99;
        EXPECT_EQ(scan_microcode_early(c.data.data(), c.data.size(), 0x206a1, kept, &count), c.rc);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(host_printk_text(), "") << "the early walk is silent";
        for (unsigned i = 0; i < count; i++) {
            const u8 *p = reinterpret_cast<const u8 *>(kept[i]);
            EXPECT_TRUE(p >= c.data.data() && p < c.data.data() + c.data.size()) << "kept in place";
        }
    }

    // The early choice among kept images follows the late match.
    auto data = concat({&step7, &step1, &by_ext});
    microcode_intel *kept[MAX_UCODE_COUNT];
    unsigned count = 0;
    ASSERT_EQ(scan_microcode_early(data.data(), data.size(), 0x206a1, kept, &count), 0);
    cpu_signature cs{0x206a1, 0x2, 1};
    microcode_intel *pick = pick_microcode_intel(kept, count, &cs);
    ASSERT_NE(pick, nullptr);
    EXPECT_EQ(pick->hdr.rev, 2u) << "stepping 7 and flags 1 do not match";
    cs.rev = 2;
    EXPECT_EQ(pick_microcode_intel(kept, count, &cs), nullptr);
}

} // namespace
