// The crypto API's portable pieces: constant-time comparison, the counter
// increment and buffer XOR, the manager's name parser, and the scatter,
// block-cipher and hash walks over fake scatterlists (a small frame array
// whose pages the host mappings hand out).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "host_support.h"
#include "mm_host.h"

#include <tovix/crypto.h>
#include <tovix/crypto/algapi.h>
#include <tovix/crypto/manager.h>
#include <tovix/crypto/walk.h>
#include <tovix/errno.h>
#include <tovix/preempt.h>
#include <tovix/scatterlist.h>

// The walks' bounce page: the host has no page allocator of its own, so
// while a test arms it, a page-aligned block from the C library serves.
namespace {
bool g_bounce_armed;
std::set<unsigned long> g_bounce_pages;
} // namespace

extern "C" unsigned long __real___get_free_pages(gfp_t gfp_mask, unsigned int order);
extern "C" void __real_free_pages(unsigned long addr, unsigned int order);

extern "C" unsigned long __wrap___get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    if (!g_bounce_armed)
        return __real___get_free_pages(gfp_mask, order);
    auto addr = reinterpret_cast<unsigned long>(std::aligned_alloc(PAGE_SIZE, PAGE_SIZE << order));
    g_bounce_pages.insert(addr);
    return addr;
}

extern "C" void __wrap_free_pages(unsigned long addr, unsigned int order)
{
    if (!g_bounce_pages.erase(addr)) {
        __real_free_pages(addr, order);
        return;
    }
    std::free(reinterpret_cast<void *>(addr));
}

namespace crypto_api_testing {

namespace {

// ---- Constant-time comparison, counter, XOR

TEST(CryptoMemneq, EqualAreasCompareZeroAndAnyDifferingByteShows)
{
    unsigned char a[40], b[40];
    for (unsigned i = 0; i < sizeof(a); i++)
        a[i] = b[i] = static_cast<unsigned char>(i * 7 + 1);

    for (size_t size = 0; size <= sizeof(a); size++) {
        EXPECT_EQ(__crypto_memneq(a, b, size), 0UL) << "size " << size;
        for (size_t pos = 0; pos < size; pos++) {
            b[pos] ^= 0x80;
            EXPECT_NE(__crypto_memneq(a, b, size), 0UL) << "size " << size << " differing at " << pos;
            b[pos] ^= 0x80;
        }
    }
}

TEST(CryptoMemneq, SixteenEqualBytesAndTheLastOfNineteen)
{
    unsigned char a[20] = {}, b[20] = {};
    // Unaligned starts as well: the word loads must not care.
    EXPECT_EQ(__crypto_memneq(a + 1, b + 3, 16), 0UL);
    b[18] = 1;
    EXPECT_NE(__crypto_memneq(a, b, 19), 0UL);
    EXPECT_EQ(crypto_memneq(a, b, 18), 0);
    EXPECT_EQ(crypto_memneq(a, b, 19), 1);
}

struct inc_row {
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
};

TEST(CryptoInc, BigEndianIncrementCarriesThroughWordsAndBytes)
{
    const inc_row rows[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {{0xff, 0xff, 0xff}, {0, 0, 0}},
        {{0x00, 0xff, 0xff, 0xff, 0xff}, {0x01, 0, 0, 0, 0}},          // word wraps, carry into the byte
        {{0x12, 0x34, 0x56, 0x78, 0xfe}, {0x12, 0x34, 0x56, 0x78, 0xff}}, // no carry leaves the rest
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {{0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff}, {0x01, 0, 0, 1, 0, 0, 0, 0}},
        {{0x7f}, {0x80}},
    };
    for (const inc_row &row : rows) {
        // Behind one byte, so the words are never aligned.
        std::vector<unsigned char> buf(row.in.size() + 2, 0xaa);
        memcpy(buf.data() + 1, row.in.data(), row.in.size());
        crypto_inc(buf.data() + 1, unsigned(row.in.size()));
        EXPECT_EQ(std::vector<unsigned char>(buf.begin() + 1, buf.end() - 1), row.out);
        EXPECT_EQ(buf.front(), 0xaa);
        EXPECT_EQ(buf.back(), 0xaa);
    }
}

TEST(CryptoXor, EveryLengthAndOffsetMatchesBytewiseXor)
{
    for (unsigned off = 0; off < 4; off++) {
        for (unsigned size = 0; size <= 21; size++) {
            unsigned char dst[32], src[32], want[32];
            for (unsigned i = 0; i < 32; i++) {
                dst[i] = static_cast<unsigned char>(0x11 * i + 3);
                src[i] = static_cast<unsigned char>(0x5d ^ (i * 13));
                want[i] = dst[i];
            }
            for (unsigned i = 0; i < size; i++)
                want[off + i] ^= src[3 - off + i];
            crypto_xor(dst + off, src + 3 - off, size);
            EXPECT_EQ(memcmp(dst, want, sizeof(dst)), 0) << "size " << size << " offset " << off;
        }
    }
}

// ---- The manager's name parser

struct parsed_arg {
    bool alg; // else a number
    std::string name;
    unsigned num;
};

struct parse_row {
    const char *name;
    int err;
    const char *tmpl;
    std::vector<parsed_arg> args;
};

void expect_parse(const parse_row &row)
{
    SCOPED_TRACE(row.name);
    auto *param = static_cast<struct cryptomgr_param *>(std::calloc(1, sizeof(struct cryptomgr_param)));
    int err = cryptomgr_parse_name(param, row.name, CRYPTO_ALG_TYPE_BLKCIPHER | CRYPTO_ALG_TESTED,
                                   CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_TESTED);
    ASSERT_EQ(err, row.err);
    if (err) {
        std::free(param);
        return;
    }

    EXPECT_STREQ(param->template_, row.tmpl);
    ASSERT_EQ(param->tb[0], &param->type.attr);
    EXPECT_EQ(param->type.attr.rta_len, 12);
    EXPECT_EQ(param->type.attr.rta_type, CRYPTOA_TYPE);
    EXPECT_EQ(param->type.data.type, CRYPTO_ALG_TYPE_BLKCIPHER) << "the tested bit goes";
    EXPECT_EQ(param->type.data.mask, CRYPTO_ALG_TYPE_MASK);

    for (size_t i = 0; i < row.args.size(); i++) {
        struct rtattr *rta = param->tb[i + 1];
        ASSERT_NE(rta, nullptr) << "argument " << i;
        if (row.args[i].alg) {
            EXPECT_EQ(rta->rta_type, CRYPTOA_ALG);
            EXPECT_EQ(rta->rta_len, 68);
            EXPECT_STREQ(static_cast<struct crypto_attr_alg *>(crypto_rta_data(rta))->name, row.args[i].name.c_str());
        } else {
            EXPECT_EQ(rta->rta_type, CRYPTOA_U32);
            EXPECT_EQ(rta->rta_len, 8);
            EXPECT_EQ(static_cast<struct crypto_attr_u32 *>(crypto_rta_data(rta))->num, row.args[i].num);
        }
    }
    EXPECT_EQ(param->tb[row.args.size() + 1], nullptr);
    std::free(param);
}

TEST(CryptoManagerParse, TemplateNamesAndTheirArguments)
{
    const parse_row rows[] = {
        {"cbc(aes)", 0, "cbc", {{true, "aes", 0}}},
        {"rfc4106(gcm(aes))", 0, "rfc4106", {{true, "gcm(aes)", 0}}},
        {"t(aes,16)", 0, "t", {{true, "aes", 0}, {false, "", 16}}},
        {"t(0x10)", 0, "t", {{true, "0x10", 0}}}, // x is no digit
        {"t(010)", 0, "t", {{false, "", 8}}},      // numbers take their base from the prefix
        {"authenc(hmac(sha1),cbc(aes))", 0, "authenc", {{true, "hmac(sha1)", 0}, {true, "cbc(aes)", 0}}},
        {"a_b-c(d-e_f)", 0, "a_b-c", {{true, "d-e_f", 0}}},
        {"cbc(aes", -EINVAL, nullptr, {}},        // no closing parenthesis
        {"rfc4106(gcm(aes)", -EINVAL, nullptr, {}}, // the group ends the string
        {"cbc()", -EINVAL, nullptr, {}},           // empty argument list
        {"(aes)", -EINVAL, nullptr, {}},           // empty template name
        {"cbc(aes,)", -EINVAL, nullptr, {}},       // empty argument
        {"cbc(,aes)", -EINVAL, nullptr, {}},
        {"cbc(a;b)", -EINVAL, nullptr, {}},        // neither ')' nor ','
        {"cbc", -EINVAL, nullptr, {}},             // no argument list at all
        {"", -EINVAL, nullptr, {}},
    };
    for (const parse_row &row : rows)
        expect_parse(row);
}

TEST(CryptoManagerParse, ThirtyOneArgumentsPassThirtyTwoDoNot)
{
    for (int n : {31, 32}) {
        std::string name = "t(";
        parse_row row{nullptr, n == 31 ? 0 : -EINVAL, "t", {}};
        for (int i = 0; i < n; i++) {
            name += (i ? "," : "") + std::to_string(i + 1);
            row.args.push_back({false, "", unsigned(i + 1)});
        }
        name += ")";
        row.name = name.c_str();
        if (row.err)
            row.args.clear();
        expect_parse(row);
    }
}

TEST(CryptoManagerParse, PartsOfSixtyFourBytesAreTooLong)
{
    std::string long_arg(64, 'a');
    expect_parse({("t(" + long_arg + ")").c_str(), -ENAMETOOLONG, nullptr, {}});
    expect_parse({("t(" + long_arg.substr(1) + ")").c_str(), 0, "t", {{true, long_arg.substr(1), 0}}});
    expect_parse({(long_arg + "(aes)").c_str(), -ENAMETOOLONG, nullptr, {}});
}

// ---- Walks over fake scatterlists

constexpr unsigned FRAMES = 16;

class CryptoWalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = mem_map;
        pages_ = static_cast<struct page *>(std::calloc(FRAMES, sizeof(struct page)));
        mem_map = pages_;
        host_printk_log().clear();
        g_bounce_armed = true;
        for (unsigned pfn = 0; pfn < FRAMES; pfn++)
            for (unsigned i = 0; i < PAGE_SIZE; i++)
                frame(pfn)[i] = static_cast<unsigned char>(pfn * 31 + i * 7);
    }
    void TearDown() override
    {
        g_bounce_armed = false;
        EXPECT_TRUE(g_bounce_pages.empty()) << "a bounce page was not freed";
        EXPECT_EQ(host_kmap_depth(), 0) << "a mapping was left";
        mem_map = saved_;
        std::free(pages_);
        host_mm_free_all();
    }
    struct page *pg(unsigned pfn) { return &pages_[pfn]; }
    unsigned char *frame(unsigned pfn) { return host_frame(pfn); }

    // sg[i] = {pfn, offset, length}, the last marked as the end.
    void set_sg(struct scatterlist *sg, std::initializer_list<std::array<unsigned, 3>> ents)
    {
        sg_init_table(sg, unsigned(ents.size()));
        unsigned i = 0;
        for (const auto &e : ents)
            sg_set_page(&sg[i++], pg(e[0]), e[2], e[1]);
    }

    // 32 bytes whose second block straddles two source segments (20 bytes
    // of frame 1, 12 of frame 2) into one destination run in frame 3;
    // answers what the XOR "cipher" of run_walk leaves there.
    std::vector<unsigned char> set_straddling_sg(struct scatterlist src[2], struct scatterlist dst[1])
    {
        set_sg(src, {{{1, 0, 20}}, {{2, 100, 12}}});
        set_sg(dst, {{{3, 64, 32}}});
        std::vector<unsigned char> want;
        for (unsigned i = 0; i < 20; i++)
            want.push_back(frame(1)[i] ^ 0x5a);
        for (unsigned i = 0; i < 12; i++)
            want.push_back(frame(2)[100 + i] ^ 0x5a);
        return want;
    }

    struct page *pages_ = nullptr;
    struct page *saved_ = nullptr;
};

// A block cipher as the walks see it: geometry only.
struct fake_blkcipher {
    struct crypto_alg alg;
    alignas(8) unsigned char mem[sizeof(struct crypto_tfm) + 64] = {};

    fake_blkcipher(unsigned blocksize, unsigned alignmask, unsigned ivsize)
    {
        alg.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
        alg.cra_blocksize = blocksize;
        alg.cra_alignmask = alignmask;
        alg.cra_blkcipher.ivsize = ivsize;
        tfm()->__crt_alg = &alg;
    }
    struct crypto_tfm *tfm() { return reinterpret_cast<struct crypto_tfm *>(mem); }
    struct crypto_blkcipher *blk() { return __crypto_blkcipher_cast(tfm()); }
};

struct walk_step {
    unsigned nbytes;
    int flags;
    bool operator==(const walk_step &) const = default;
};

// Drives a walk as a cipher would: whole blocks of each step are
// "encrypted" (XOR 0x5a) from source to destination, the rest is left.
int run_walk(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned blocksize,
             std::vector<walk_step> *steps)
{
    int err = blkcipher_walk_virt(desc, walk);
    while (!err && walk->nbytes) {
        unsigned n = walk->nbytes;
        unsigned done = n - n % blocksize;
        steps->push_back({n, walk->flags & (BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_DIFF)});
        for (unsigned i = 0; i < done; i++)
            walk->dst.virt.addr[i] = walk->src.virt.addr[i] ^ 0x5a;
        err = blkcipher_walk_done(desc, walk, int(n - done));
    }
    return err;
}

TEST_F(CryptoWalkTest, BlockAcrossTwoSegmentsTakesOneSlowStep)
{
    fake_blkcipher c(16, 0, 0);
    struct scatterlist src[2], dst[1];
    const std::vector<unsigned char> want = set_straddling_sg(src, dst);
    const unsigned char before = frame(3)[64 + 32];

    struct blkcipher_desc desc = {c.blk(), nullptr, 0};
    struct blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, 32);
    std::vector<walk_step> steps;
    ASSERT_EQ(run_walk(&desc, &walk, 16, &steps), 0);

    // 20 offered in place (16 taken, 4 left), then the straddling block.
    const std::vector<walk_step> expected = {{20, BLKCIPHER_WALK_DIFF}, {16, BLKCIPHER_WALK_SLOW}};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(std::vector<unsigned char>(frame(3) + 64, frame(3) + 96), want);
    EXPECT_EQ(frame(3)[96], before);
    EXPECT_EQ(walk.total, 0u);
}

TEST_F(CryptoWalkTest, PartialBlockIsBadBlockLength)
{
    fake_blkcipher c(16, 0, 0);
    struct scatterlist src[1];
    set_sg(src, {{{1, 0, 15}}});

    struct blkcipher_desc desc = {c.blk(), nullptr, 0};
    struct blkcipher_walk walk;
    blkcipher_walk_init(&walk, src, src, 15);
    EXPECT_EQ(blkcipher_walk_virt(&desc, &walk), -EINVAL);
    EXPECT_TRUE(desc.flags & CRYPTO_TFM_RES_BAD_BLOCK_LEN);
    EXPECT_EQ(walk.nbytes, 0u);
}

TEST_F(CryptoWalkTest, MisalignedSourceGoesThroughTheBouncePage)
{
    fake_blkcipher c(16, 3, 0);
    struct scatterlist src[1], dst[1];
    set_sg(src, {{{1, 1, 48}}}); // odd address
    set_sg(dst, {{{3, 8, 48}}});
    std::vector<unsigned char> want(frame(1) + 1, frame(1) + 49);
    for (auto &b : want)
        b ^= 0x5a;
    std::vector<unsigned char> head(frame(3), frame(3) + 8), tail(frame(3) + 56, frame(3) + 64);

    struct blkcipher_desc desc = {c.blk(), nullptr, 0};
    struct blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, 48);

    ASSERT_EQ(blkcipher_walk_virt(&desc, &walk), 0);
    ASSERT_EQ(walk.nbytes, 48u);
    EXPECT_EQ(walk.flags & BLKCIPHER_WALK_COPY, BLKCIPHER_WALK_COPY);
    ASSERT_EQ(g_bounce_pages.size(), 1u);
    EXPECT_EQ(reinterpret_cast<unsigned long>(walk.src.virt.addr), *g_bounce_pages.begin());
    EXPECT_EQ(walk.src.virt.addr, walk.dst.virt.addr);
    EXPECT_EQ(host_kmap_depth(), 0) << "the bounce step holds no mapping";
    for (unsigned i = 0; i < 48; i++)
        walk.dst.virt.addr[i] ^= 0x5a;
    EXPECT_EQ(blkcipher_walk_done(&desc, &walk, 0), 0);

    EXPECT_EQ(std::vector<unsigned char>(frame(3) + 8, frame(3) + 56), want);
    EXPECT_EQ(std::vector<unsigned char>(frame(3), frame(3) + 8), head);
    EXPECT_EQ(std::vector<unsigned char>(frame(3) + 56, frame(3) + 64), tail);
}

TEST_F(CryptoWalkTest, MisalignedIvIsCopiedAndComesBack)
{
    fake_blkcipher c(16, 7, 16);
    struct scatterlist sg[1];
    set_sg(sg, {{{1, 0, 32}}});
    alignas(8) unsigned char ivbuf[24];
    unsigned char *iv = ivbuf + 1;
    for (unsigned i = 0; i < 16; i++)
        iv[i] = static_cast<unsigned char>(i);

    struct blkcipher_desc desc = {c.blk(), iv, 0};
    struct blkcipher_walk walk;
    blkcipher_walk_init(&walk, sg, sg, 32);
    ASSERT_EQ(blkcipher_walk_virt(&desc, &walk), 0);
    ASSERT_NE(walk.iv, iv);
    EXPECT_EQ(reinterpret_cast<unsigned long>(walk.iv) & 7, 0u);
    EXPECT_EQ(memcmp(walk.iv, iv, 16), 0);
    memset(walk.iv, 0xee, 16); // the algorithm's chaining value
    ASSERT_EQ(blkcipher_walk_done(&desc, &walk, 0), 0);
    for (unsigned i = 0; i < 16; i++)
        EXPECT_EQ(iv[i], 0xee);
}

TEST_F(CryptoWalkTest, AlgorithmErrorEndsTheWalkAndReleasesItsMappings)
{
    fake_blkcipher c(16, 0, 0);
    struct scatterlist src[1], dst[1];
    set_sg(src, {{{1, 0, 64}}});
    set_sg(dst, {{{2, 0, 64}}});

    struct blkcipher_desc desc = {c.blk(), nullptr, 0};
    struct blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, 64);
    ASSERT_EQ(blkcipher_walk_virt(&desc, &walk), 0);
    EXPECT_EQ(host_kmap_depth(), 2);
    EXPECT_EQ(blkcipher_walk_done(&desc, &walk, -EIO), -EIO);
    EXPECT_EQ(walk.total, 0u);
}

TEST_F(CryptoWalkTest, HardInterruptContextIsRefusedAndWarnedOnce)
{
    fake_blkcipher c(16, 0, 0);
    struct scatterlist sg[1];
    set_sg(sg, {{{1, 0, 16}}});
    struct blkcipher_desc desc = {c.blk(), nullptr, 0};
    struct blkcipher_walk walk;

    preempt_count_add(HARDIRQ_OFFSET);
    for (int i = 0; i < 2; i++) {
        blkcipher_walk_init(&walk, sg, sg, 16);
        EXPECT_EQ(blkcipher_walk_virt(&desc, &walk), -EDEADLK);
    }
    preempt_count_sub(HARDIRQ_OFFSET);

    std::string log = host_printk_text();
    size_t first = log.find("blkcipher_walk.cpp");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("blkcipher_walk.cpp", first + 1), std::string::npos) << "warned twice:\n" << log;
}

// The asynchronous walk has no bounce page: the block that straddles two
// segments is gathered into a queued buffer and written out after the
// operation, where it belongs.
TEST_F(CryptoWalkTest, AsyncWalkQueuesTheStraddlingBlock)
{
    fake_blkcipher c(16, 0, 0);
    struct scatterlist src[2], dst[1];
    const std::vector<unsigned char> want = set_straddling_sg(src, dst);

    struct ablkcipher_request req = {};
    req.base.tfm = c.tfm();
    req.info = nullptr;
    struct ablkcipher_walk walk;
    ablkcipher_walk_init(&walk, dst, src, 32);

    ASSERT_EQ(ablkcipher_walk_phys(&req, &walk), 0);
    ASSERT_EQ(walk.nbytes, 20u);
    EXPECT_EQ(walk.flags & ABLKCIPHER_WALK_SLOW, 0);
    EXPECT_EQ(walk.src.page, pg(1));
    EXPECT_EQ(walk.dst.page, pg(3));
    EXPECT_EQ(walk.dst.offset, 64u);
    for (unsigned i = 0; i < 16; i++)
        frame(3)[64 + i] = frame(1)[i] ^ 0x5a;
    ASSERT_EQ(ablkcipher_walk_done(&req, &walk, 4), 0);

    ASSERT_EQ(walk.nbytes, 16u);
    EXPECT_EQ(walk.flags & ABLKCIPHER_WALK_SLOW, ABLKCIPHER_WALK_SLOW);
    ASSERT_FALSE(list_empty(&walk.buffers));
    auto *buf = list_first_entry(&walk.buffers, struct ablkcipher_buffer, entry);
    auto *block = static_cast<unsigned char *>(buf->data);
    // The gathered plaintext: 4 bytes of the first segment, 12 of the second.
    for (unsigned i = 0; i < 16; i++) {
        EXPECT_EQ(block[i] ^ 0x5a, want[16 + i]) << i;
        block[i] ^= 0x5a;
    }
    ASSERT_EQ(ablkcipher_walk_done(&req, &walk, 0), 0);
    EXPECT_EQ(walk.nbytes, 0u);

    // Not yet written: it waits for the operation's end.
    EXPECT_NE(frame(3)[64 + 16], want[16]);
    ablkcipher_walk_complete(&walk);
    EXPECT_TRUE(list_empty(&walk.buffers));
    EXPECT_EQ(std::vector<unsigned char>(frame(3) + 64, frame(3) + 96), want);
}

TEST_F(CryptoWalkTest, ScatterwalkBytesSglen)
{
    struct scatterlist sg[2];
    set_sg(sg, {{{1, 0, 100}}, {{2, 0, 200}}});
    EXPECT_EQ(scatterwalk_bytes_sglen(sg, 100), 1);
    EXPECT_EQ(scatterwalk_bytes_sglen(sg, 250), 2);
    EXPECT_EQ(scatterwalk_bytes_sglen(sg, 300), 2);
    EXPECT_EQ(scatterwalk_bytes_sglen(sg, 50), -1);
    EXPECT_EQ(scatterwalk_bytes_sglen(sg, 400), -1);
}

TEST_F(CryptoWalkTest, MapAndCopyAcrossEntriesAndPages)
{
    struct scatterlist sg[3];
    // The middle entry spans two pages.
    set_sg(sg, {{{1, 4000, 50}}, {{4, 4090, 20}}, {{8, 0, 30}}});
    std::vector<unsigned char> all;
    for (unsigned i = 0; i < 50; i++)
        all.push_back(frame(1)[4000 + i]);
    for (unsigned i = 0; i < 6; i++)
        all.push_back(frame(4)[4090 + i]);
    for (unsigned i = 0; i < 14; i++)
        all.push_back(frame(5)[i]);
    for (unsigned i = 0; i < 30; i++)
        all.push_back(frame(8)[i]);

    for (unsigned start : {0u, 49u, 50u, 55u, 56u, 70u}) {
        unsigned char buf[100] = {};
        unsigned n = 100 - start;
        scatterwalk_map_and_copy(buf, sg, start, n, 0);
        EXPECT_EQ(memcmp(buf, all.data() + start, n), 0) << "from " << start;
    }

    unsigned char out[30];
    for (unsigned i = 0; i < sizeof(out); i++)
        out[i] = static_cast<unsigned char>(0xc0 + i);
    scatterwalk_map_and_copy(out, sg, 45, sizeof(out), 1);
    EXPECT_EQ(frame(1)[4045], 0xc0);
    EXPECT_EQ(frame(4)[4095], 0xc0 + 10);
    EXPECT_EQ(frame(5)[0], 0xc0 + 11);
    EXPECT_EQ(frame(5)[13], 0xc0 + 24);
    EXPECT_EQ(frame(8)[4], 0xc0 + 29);
    EXPECT_EQ(frame(8)[5], all[75]) << "written past the range";
}

// A hash transform as the walk sees it.
struct fake_ahash {
    struct crypto_alg alg;
    alignas(8) unsigned char mem[sizeof(struct crypto_ahash) + 16] = {};

    explicit fake_ahash(unsigned alignmask)
    {
        alg.cra_flags = CRYPTO_ALG_TYPE_AHASH;
        alg.cra_alignmask = alignmask;
        ahash()->base.__crt_alg = &alg;
    }
    struct crypto_ahash *ahash() { return reinterpret_cast<struct crypto_ahash *>(mem); }
};

struct chunk {
    const unsigned char *data;
    unsigned len;
};

std::vector<chunk> hash_chunks(struct ahash_request *req, bool ahash_form)
{
    std::vector<chunk> out;
    struct crypto_hash_walk walk;
    int n = ahash_form ? crypto_ahash_walk_first(req, &walk) : crypto_hash_walk_first(req, &walk);
    while (n > 0) {
        out.push_back({reinterpret_cast<const unsigned char *>(walk.data), unsigned(n)});
        n = crypto_hash_walk_done(&walk, 0);
        if (out.size() > 100)
            break;
    }
    EXPECT_EQ(n, 0);
    return out;
}

TEST_F(CryptoWalkTest, HashWalkHeadToAlignmentThenTheNextPage)
{
    fake_ahash h(3);
    struct scatterlist sg[1];
    set_sg(sg, {{{5, 4093, 100}}});
    struct ahash_request req = {};
    ahash_request_set_tfm(&req, h.ahash());
    ahash_request_set_crypt(&req, sg, nullptr, 100);

    for (bool ahash_form : {false, true}) {
        std::vector<chunk> chunks = hash_chunks(&req, ahash_form);
        ASSERT_EQ(chunks.size(), 2u) << (ahash_form ? "ahash" : "hash");
        EXPECT_EQ(chunks[0].data, frame(5) + 4093);
        EXPECT_EQ(chunks[0].len, 3u);
        EXPECT_EQ(chunks[1].data, frame(6));
        EXPECT_EQ(chunks[1].len, 97u);
    }
}

TEST_F(CryptoWalkTest, HashWalkMisalignedHeadThenTheRestOfThePage)
{
    fake_ahash h(7);
    struct scatterlist sg[2];
    set_sg(sg, {{{5, 13, 200}}, {{9, 4000, 300}}});
    struct ahash_request req = {};
    ahash_request_set_tfm(&req, h.ahash());
    ahash_request_set_crypt(&req, sg, nullptr, 450); // ends inside the second entry

    std::vector<chunk> chunks = hash_chunks(&req, false);
    std::vector<std::pair<const unsigned char *, unsigned>> got, want = {
        {frame(5) + 13, 3}, {frame(5) + 16, 197}, {frame(9) + 4000, 96}, {frame(10), 154}};
    for (const chunk &c : chunks)
        got.push_back({c.data, c.len});
    EXPECT_EQ(got, want);
}

TEST_F(CryptoWalkTest, EmptyHashRequestHasNoChunk)
{
    fake_ahash h(0);
    struct scatterlist sg[1];
    set_sg(sg, {{{5, 0, 10}}});
    struct ahash_request req = {};
    ahash_request_set_tfm(&req, h.ahash());
    ahash_request_set_crypt(&req, sg, nullptr, 0);
    EXPECT_TRUE(hash_chunks(&req, false).empty());
}

} // namespace

} // namespace crypto_api_testing
