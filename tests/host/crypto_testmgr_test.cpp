// The self-test table: its order and size, each descriptor's kind, FIPS
// flag and vector counts against the manager's list, the lookup, the order
// check's warnings, and the vectors' own lengths.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../../crypto/testmgr.h"

#include <tovix/string.h>

#include "host_support.h"

namespace {

using test_fn = int (*)(const alg_test_desc *, const char *, u32, u32);

struct listed {
    const char *alg;
    test_fn test;
    bool fips_allowed;
    unsigned int first, second;  // enc/dec, comp/decomp, or vectors
};

// The manager's list, sorted.
const listed listing[] = {
    {"__cbc-cast5-avx", alg_test_null, false, 0, 0},
    {"__cbc-cast6-avx", alg_test_null, false, 0, 0},
    {"__cbc-serpent-avx", alg_test_null, false, 0, 0},
    {"__cbc-serpent-avx2", alg_test_null, false, 0, 0},
    {"__cbc-serpent-sse2", alg_test_null, false, 0, 0},
    {"__cbc-twofish-avx", alg_test_null, false, 0, 0},
    {"__driver-cbc-aes-aesni", alg_test_null, true, 0, 0},
    {"__driver-cbc-camellia-aesni", alg_test_null, false, 0, 0},
    {"__driver-cbc-camellia-aesni-avx2", alg_test_null, false, 0, 0},
    {"__driver-cbc-cast5-avx", alg_test_null, false, 0, 0},
    {"__driver-cbc-cast6-avx", alg_test_null, false, 0, 0},
    {"__driver-cbc-serpent-avx", alg_test_null, false, 0, 0},
    {"__driver-cbc-serpent-avx2", alg_test_null, false, 0, 0},
    {"__driver-cbc-serpent-sse2", alg_test_null, false, 0, 0},
    {"__driver-cbc-twofish-avx", alg_test_null, false, 0, 0},
    {"__driver-ecb-aes-aesni", alg_test_null, true, 0, 0},
    {"__driver-ecb-camellia-aesni", alg_test_null, false, 0, 0},
    {"__driver-ecb-camellia-aesni-avx2", alg_test_null, false, 0, 0},
    {"__driver-ecb-cast5-avx", alg_test_null, false, 0, 0},
    {"__driver-ecb-cast6-avx", alg_test_null, false, 0, 0},
    {"__driver-ecb-serpent-avx", alg_test_null, false, 0, 0},
    {"__driver-ecb-serpent-avx2", alg_test_null, false, 0, 0},
    {"__driver-ecb-serpent-sse2", alg_test_null, false, 0, 0},
    {"__driver-ecb-twofish-avx", alg_test_null, false, 0, 0},
    {"__ghash-pclmulqdqni", alg_test_null, true, 0, 0},
    {"ansi_cprng", alg_test_cprng, true, 6, 0},
    {"authenc(hmac(md5),ecb(cipher_null))", alg_test_aead, true, 2, 2},
    {"authenc(hmac(sha1),cbc(aes))", alg_test_aead, true, 7, 0},
    {"authenc(hmac(sha1),cbc(des))", alg_test_aead, true, 1, 0},
    {"authenc(hmac(sha1),cbc(des3_ede))", alg_test_aead, true, 1, 0},
    {"authenc(hmac(sha1),ecb(cipher_null))", alg_test_aead, true, 2, 2},
    {"authenc(hmac(sha224),cbc(des))", alg_test_aead, true, 1, 0},
    {"authenc(hmac(sha224),cbc(des3_ede))", alg_test_aead, true, 1, 0},
    {"authenc(hmac(sha256),cbc(aes))", alg_test_aead, true, 7, 0},
    {"authenc(hmac(sha256),cbc(des))", alg_test_aead, true, 1, 0},
    {"authenc(hmac(sha256),cbc(des3_ede))", alg_test_aead, true, 1, 0},
    {"authenc(hmac(sha384),cbc(des))", alg_test_aead, true, 1, 0},
    {"authenc(hmac(sha384),cbc(des3_ede))", alg_test_aead, true, 1, 0},
    {"authenc(hmac(sha512),cbc(aes))", alg_test_aead, true, 7, 0},
    {"authenc(hmac(sha512),cbc(des))", alg_test_aead, true, 1, 0},
    {"authenc(hmac(sha512),cbc(des3_ede))", alg_test_aead, true, 1, 0},
    {"cbc(aes)", alg_test_skcipher, true, 5, 5},
    {"cbc(anubis)", alg_test_skcipher, false, 2, 2},
    {"cbc(blowfish)", alg_test_skcipher, false, 2, 2},
    {"cbc(camellia)", alg_test_skcipher, false, 3, 3},
    {"cbc(cast5)", alg_test_skcipher, false, 1, 1},
    {"cbc(cast6)", alg_test_skcipher, false, 1, 1},
    {"cbc(des)", alg_test_skcipher, false, 6, 5},
    {"cbc(des3_ede)", alg_test_skcipher, true, 2, 2},
    {"cbc(serpent)", alg_test_skcipher, false, 1, 1},
    {"cbc(twofish)", alg_test_skcipher, false, 5, 5},
    {"ccm(aes)", alg_test_aead, true, 8, 7},
    {"cmac(aes)", alg_test_hash, false, 6, 0},
    {"cmac(des3_ede)", alg_test_hash, false, 4, 0},
    {"compress_null", alg_test_null, false, 0, 0},
    {"crc32c", alg_test_crc32c, true, 15, 0},
    {"crct10dif", alg_test_hash, true, 3, 0},
    {"cryptd(__driver-cbc-aes-aesni)", alg_test_null, true, 0, 0},
    {"cryptd(__driver-cbc-camellia-aesni)", alg_test_null, false, 0, 0},
    {"cryptd(__driver-cbc-camellia-aesni-avx2)", alg_test_null, false, 0, 0},
    {"cryptd(__driver-cbc-serpent-avx2)", alg_test_null, false, 0, 0},
    {"cryptd(__driver-ecb-aes-aesni)", alg_test_null, true, 0, 0},
    {"cryptd(__driver-ecb-camellia-aesni)", alg_test_null, false, 0, 0},
    {"cryptd(__driver-ecb-camellia-aesni-avx2)", alg_test_null, false, 0, 0},
    {"cryptd(__driver-ecb-cast5-avx)", alg_test_null, false, 0, 0},
    {"cryptd(__driver-ecb-cast6-avx)", alg_test_null, false, 0, 0},
    {"cryptd(__driver-ecb-serpent-avx)", alg_test_null, false, 0, 0},
    {"cryptd(__driver-ecb-serpent-avx2)", alg_test_null, false, 0, 0},
    {"cryptd(__driver-ecb-serpent-sse2)", alg_test_null, false, 0, 0},
    {"cryptd(__driver-ecb-twofish-avx)", alg_test_null, false, 0, 0},
    {"cryptd(__driver-gcm-aes-aesni)", alg_test_null, true, 0, 0},
    {"cryptd(__ghash-pclmulqdqni)", alg_test_null, true, 0, 0},
    {"ctr(aes)", alg_test_skcipher, true, 5, 5},
    {"ctr(blowfish)", alg_test_skcipher, false, 2, 2},
    {"ctr(camellia)", alg_test_skcipher, false, 2, 2},
    {"ctr(cast5)", alg_test_skcipher, false, 2, 2},
    {"ctr(cast6)", alg_test_skcipher, false, 2, 2},
    {"ctr(des)", alg_test_skcipher, false, 2, 2},
    {"ctr(des3_ede)", alg_test_skcipher, false, 2, 2},
    {"ctr(serpent)", alg_test_skcipher, false, 2, 2},
    {"ctr(twofish)", alg_test_skcipher, false, 2, 2},
    {"cts(cbc(aes))", alg_test_skcipher, false, 6, 6},
    {"deflate", alg_test_comp, true, 2, 2},
    {"digest_null", alg_test_null, false, 0, 0},
    {"ecb(__aes-aesni)", alg_test_null, true, 0, 0},
    {"ecb(aes)", alg_test_skcipher, true, 4, 4},
    {"ecb(anubis)", alg_test_skcipher, false, 5, 5},
    {"ecb(arc4)", alg_test_skcipher, false, 7, 7},
    {"ecb(blowfish)", alg_test_skcipher, false, 7, 7},
    {"ecb(camellia)", alg_test_skcipher, false, 4, 4},
    {"ecb(cast5)", alg_test_skcipher, false, 4, 4},
    {"ecb(cast6)", alg_test_skcipher, false, 4, 4},
    {"ecb(cipher_null)", alg_test_null, false, 0, 0},
    {"ecb(des)", alg_test_skcipher, true, 11, 5},
    {"ecb(des3_ede)", alg_test_skcipher, true, 4, 4},
    {"ecb(fcrypt)", alg_test_skcipher, false, 1, 1},
    {"ecb(khazad)", alg_test_skcipher, false, 5, 5},
    {"ecb(seed)", alg_test_skcipher, false, 4, 4},
    {"ecb(serpent)", alg_test_skcipher, false, 5, 5},
    {"ecb(tea)", alg_test_skcipher, false, 4, 4},
    {"ecb(tnepres)", alg_test_skcipher, false, 4, 4},
    {"ecb(twofish)", alg_test_skcipher, false, 4, 4},
    {"ecb(xeta)", alg_test_skcipher, false, 4, 4},
    {"ecb(xtea)", alg_test_skcipher, false, 4, 4},
    {"gcm(aes)", alg_test_aead, true, 9, 8},
    {"ghash", alg_test_hash, true, 1, 0},
    {"hmac(crc32)", alg_test_hash, false, 6, 0},
    {"hmac(md5)", alg_test_hash, false, 7, 0},
    {"hmac(rmd128)", alg_test_hash, false, 7, 0},
    {"hmac(rmd160)", alg_test_hash, false, 7, 0},
    {"hmac(sha1)", alg_test_hash, true, 7, 0},
    {"hmac(sha224)", alg_test_hash, true, 4, 0},
    {"hmac(sha256)", alg_test_hash, true, 10, 0},
    {"hmac(sha384)", alg_test_hash, true, 4, 0},
    {"hmac(sha512)", alg_test_hash, true, 4, 0},
    {"lrw(aes)", alg_test_skcipher, false, 8, 8},
    {"lrw(camellia)", alg_test_skcipher, false, 8, 8},
    {"lrw(cast6)", alg_test_skcipher, false, 1, 1},
    {"lrw(serpent)", alg_test_skcipher, false, 8, 8},
    {"lrw(twofish)", alg_test_skcipher, false, 8, 8},
    {"lzo", alg_test_comp, true, 2, 2},
    {"md4", alg_test_hash, false, 7, 0},
    {"md5", alg_test_hash, false, 7, 0},
    {"michael_mic", alg_test_hash, false, 6, 0},
    {"ofb(aes)", alg_test_skcipher, true, 1, 1},
    {"pcbc(fcrypt)", alg_test_skcipher, false, 5, 5},
    {"rfc3686(ctr(aes))", alg_test_skcipher, true, 7, 6},
    {"rfc4106(gcm(aes))", alg_test_aead, false, 7, 7},
    {"rfc4309(ccm(aes))", alg_test_aead, true, 7, 10},
    {"rfc4543(gcm(aes))", alg_test_aead, false, 1, 2},
    {"rmd128", alg_test_hash, false, 10, 0},
    {"rmd160", alg_test_hash, false, 10, 0},
    {"rmd256", alg_test_hash, false, 8, 0},
    {"rmd320", alg_test_hash, false, 8, 0},
    {"salsa20", alg_test_skcipher, false, 5, 0},
    {"sha1", alg_test_hash, true, 6, 0},
    {"sha224", alg_test_hash, true, 5, 0},
    {"sha256", alg_test_hash, true, 5, 0},
    {"sha384", alg_test_hash, true, 6, 0},
    {"sha512", alg_test_hash, true, 6, 0},
    {"tgr128", alg_test_hash, false, 6, 0},
    {"tgr160", alg_test_hash, false, 6, 0},
    {"tgr192", alg_test_hash, false, 6, 0},
    {"vmac(aes)", alg_test_hash, false, 11, 0},
    {"wp256", alg_test_hash, false, 8, 0},
    {"wp384", alg_test_hash, false, 8, 0},
    {"wp512", alg_test_hash, false, 8, 0},
    {"xcbc(aes)", alg_test_hash, false, 6, 0},
    {"xts(aes)", alg_test_skcipher, true, 5, 5},
    {"xts(camellia)", alg_test_skcipher, false, 5, 5},
    {"xts(cast6)", alg_test_skcipher, false, 1, 1},
    {"xts(serpent)", alg_test_skcipher, false, 5, 5},
    {"xts(twofish)", alg_test_skcipher, false, 5, 5},
    {"zlib", alg_test_pcomp, true, 2, 2},
};

// Suites that carry their whole count; the others are short of it (their
// publications give fewer vectors, or none is written yet).
const std::set<std::string> full_suites = {
    "cbc(aes)", "ctr(aes)", "ecb(aes)", "ofb(aes)", "md5", "sha1", "hmac(md5)", "hmac(sha1)",
    "hmac(sha224)", "hmac(sha384)", "hmac(sha512)", "cmac(aes)", "xcbc(aes)", "lzo",
};

void counts_of(const alg_test_desc &d, unsigned int *a, unsigned int *b)
{
    *a = *b = 0;
    if (d.test == alg_test_aead) {
        *a = d.suite.aead.enc.count;
        *b = d.suite.aead.dec.count;
    } else if (d.test == alg_test_skcipher) {
        *a = d.suite.cipher.enc.count;
        *b = d.suite.cipher.dec.count;
    } else if (d.test == alg_test_comp) {
        *a = d.suite.comp.comp.count;
        *b = d.suite.comp.decomp.count;
    } else if (d.test == alg_test_pcomp) {
        *a = d.suite.pcomp.comp.count;
        *b = d.suite.pcomp.decomp.count;
    } else if (d.test == alg_test_hash || d.test == alg_test_crc32c) {
        *a = d.suite.hash.count;
    } else if (d.test == alg_test_cprng) {
        *a = d.suite.cprng.count;
    }
}

TEST(TestmgrTable, MatchesTheManagersList)
{
    static_assert(ARRAY_SIZE(listing) == ALG_TEST_DESCS);
    for (unsigned int i = 0; i < ALG_TEST_DESCS; i++) {
        const alg_test_desc &d = alg_test_descs[i];
        const listed &l = listing[i];
        SCOPED_TRACE(l.alg);
        ASSERT_STREQ(d.alg, l.alg);
        EXPECT_EQ(d.test, l.test);
        EXPECT_EQ(d.fips_allowed, l.fips_allowed ? 1 : 0);
        unsigned int a, b;
        counts_of(d, &a, &b);
        if (full_suites.count(l.alg) || (!l.first && !l.second)) {
            EXPECT_EQ(a, l.first);
            EXPECT_EQ(b, l.second);
        } else {
            EXPECT_LE(a, l.first);
            EXPECT_LE(b, l.second);
            EXPECT_TRUE(a < l.first || b < l.second) << "a full suite missing from full_suites";
        }
    }
}

TEST(TestmgrTable, SortedWithoutDuplicatesAndFound)
{
    for (unsigned int i = 1; i < ALG_TEST_DESCS; i++)
        EXPECT_LT(strcmp(alg_test_descs[i - 1].alg, alg_test_descs[i].alg), 0) << alg_test_descs[i].alg;
    for (unsigned int i = 0; i < ALG_TEST_DESCS; i++)
        EXPECT_EQ(alg_find_test(alg_test_descs[i].alg), (int)i) << alg_test_descs[i].alg;
    for (const char *absent : {"", "aes", "ecb(aes", "cbc(aes))", "zzz", "_", "md5-generic", "lzo-generic"})
        EXPECT_EQ(alg_find_test(absent), -1) << absent;
}

TEST(TestmgrTable, OrderCheckWarnsAboutBadNeighbours)
{
    host_printk_log().clear();
    alg_check_test_descs_order(alg_test_descs, ALG_TEST_DESCS);
    EXPECT_EQ(host_printk_text(), "");

    const alg_test_desc bad[] = {
        {.alg = "md5", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
        {.alg = "md4", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
        {.alg = "sha1", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
        {.alg = "sha1", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    };
    host_printk_log().clear();
    alg_check_test_descs_order(bad, ARRAY_SIZE(bad));
    EXPECT_TRUE(host_printk_logged("testmgr: alg_test_descs entries in wrong order: 'md5' before 'md4'"))
        << host_printk_text();
    EXPECT_TRUE(host_printk_logged("testmgr: duplicate alg_test_descs entry: 'sha1'")) << host_printk_text();
    EXPECT_FALSE(host_printk_logged("'md4' before 'sha1'"));
}

// Where the procedures put chunk k of a chunked vector in their eight test
// pages, and the byte after it they keep to catch overruns.
constexpr unsigned int chunk_at[MAX_TAP] = {32, 32400, 1, 8193, 22222, 17101, 27333, 3000};

template <typename Tap> void expect_chunks_apart(const Tap *tap, unsigned int np)
{
    for (unsigned int a = 0; a < np; a++) {
        const unsigned int start = chunk_at[a], end = start + tap[a] + 1;
        EXPECT_LE((start & 4095) + tap[a], 4096u) << "chunk " << a << " crosses its page";
        for (unsigned int b = 0; b < a; b++)
            EXPECT_TRUE(end <= chunk_at[b] || chunk_at[b] + tap[b] + 1 <= start)
                << "chunks " << b << " and " << a << " overlap";
    }
}

// Each vector's fields agree with each other: chunks add up to the data and
// lie apart in the test pages, a cipher's output is as long as its input, a
// key length is the key's.
TEST(TestmgrTable, VectorsAreConsistent)
{
    for (unsigned int i = 0; i < ALG_TEST_DESCS; i++) {
        const alg_test_desc &d = alg_test_descs[i];
        SCOPED_TRACE(d.alg);
        if (d.test == alg_test_hash) {
            for (unsigned int v = 0; v < d.suite.hash.count; v++) {
                const hash_testvec &t = d.suite.hash.vecs[v];
                SCOPED_TRACE(v);
                if (t.np) {
                    unsigned int sum = 0;
                    for (unsigned int k = 0; k < t.np; k++)
                        sum += t.tap[k];
                    EXPECT_EQ(sum, t.psize);
                    expect_chunks_apart(t.tap, t.np);
                } else {
                    EXPECT_LE(t.psize, 4096u);
                }
                EXPECT_EQ(t.ksize ? 1 : 0, t.key ? 1 : 0);
            }
        } else if (d.test == alg_test_skcipher) {
            for (const auto *suite : {&d.suite.cipher.enc, &d.suite.cipher.dec}) {
                for (unsigned int v = 0; v < suite->count; v++) {
                    const cipher_testvec &t = suite->vecs[v];
                    SCOPED_TRACE(v);
                    EXPECT_EQ(t.ilen, t.rlen);
                    EXPECT_EQ(t.ilen % 16, 0);
                    EXPECT_TRUE(t.klen == 16 || t.klen == 24 || t.klen == 32);
                    if (t.np) {
                        unsigned int sum = 0;
                        for (int k = 0; k < t.np; k++)
                            sum += t.tap[k];
                        EXPECT_EQ(sum, t.ilen);
                        expect_chunks_apart(t.tap, t.np);
                    }
                }
            }
        } else if (d.test == alg_test_comp) {
            for (const auto *suite : {&d.suite.comp.comp, &d.suite.comp.decomp})
                for (unsigned int v = 0; v < suite->count; v++) {
                    EXPECT_LE(suite->vecs[v].inlen, (int)COMP_BUF_SIZE);
                    EXPECT_LE(suite->vecs[v].outlen, (int)COMP_BUF_SIZE);
                }
        }
    }
}

} // namespace
