// aes-generic against FIPS-197: the key schedule's examples of appendix A
// and the cipher examples of appendix C, each key length both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tovix/aes.h>
#include <tovix/crypto.h>
#include <tovix/errno.h>
#include <tovix/string.h>

#include "crypto_host_tfm.h"

namespace {

std::vector<u8> hex(const std::string &s)
{
    std::vector<u8> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((u8)std::stoul(s.substr(i, 2), nullptr, 16));
    return v;
}

// A round-key word as FIPS-197 prints it (first byte first) in the
// schedule's own order.
u32 fips_word(u32 printed) { return __builtin_bswap32(printed); }

struct schedule_case {
    const char *key;
    // Appendix A: the first word the schedule derives, and the last.
    unsigned first_index;
    u32 first_word;
    u32 last_word;
};

TEST(AesGeneric, KeyExpansionMatchesAppendixA)
{
    const schedule_case cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", 4, 0xa0fafe17, 0xb6630ca6},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 6, 0xfe0c91f7, 0x01002202},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 8, 0x9ba35411, 0x706c631e},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        auto key = hex(c.key);
        crypto_aes_ctx ctx;
        memset(&ctx, 0xa5, sizeof(ctx));
        ASSERT_EQ(crypto_aes_expand_key(&ctx, key.data(), key.size()), 0);
        EXPECT_EQ(ctx.key_length, key.size());
        unsigned words = 4 * (6 + key.size() / 4 + 1);
        EXPECT_EQ(memcmp(ctx.key_enc, key.data(), key.size()), 0);
        EXPECT_EQ(ctx.key_enc[c.first_index], fips_word(c.first_word));
        EXPECT_EQ(ctx.key_enc[words - 1], fips_word(c.last_word));
        // The inverse cipher starts from the last round key and ends with
        // the key itself.
        EXPECT_EQ(memcmp(ctx.key_dec, ctx.key_enc + words - 4, 16), 0);
        EXPECT_EQ(memcmp(ctx.key_dec + words - 4, ctx.key_enc, 16), 0);
    }
}

TEST(AesGeneric, AppendixCBothWays)
{
    const struct {
        const char *key, *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    const auto plain = hex("00112233445566778899aabbccddeeff");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        auto key = hex(c.key);
        auto want = hex(c.cipher);
        host_tfm t(sizeof(crypto_aes_ctx));
        ASSERT_EQ(crypto_aes_set_key(t.tfm(), key.data(), key.size()), 0);
        EXPECT_EQ(t.tfm()->crt_flags, 0u);

        // Separate buffers, one byte off alignment, then in place.
        u8 buf[17], out[17];
        memcpy(buf + 1, plain.data(), 16);
        aes_encrypt(t.tfm(), out + 1, buf + 1);
        EXPECT_EQ(std::vector<u8>(out + 1, out + 17), want);
        aes_decrypt(t.tfm(), buf + 1, out + 1);
        EXPECT_EQ(std::vector<u8>(buf + 1, buf + 17), plain);

        aes_encrypt(t.tfm(), buf + 1, buf + 1);
        EXPECT_EQ(std::vector<u8>(buf + 1, buf + 17), want);
        aes_decrypt(t.tfm(), buf + 1, buf + 1);
        EXPECT_EQ(std::vector<u8>(buf + 1, buf + 17), plain);
    }
}

// A wrong length changes nothing in the context and, through the cipher's
// setkey, says why in the transform's result flags.
TEST(AesGeneric, RefusesOtherKeyLengths)
{
    u8 key[33] = {};
    crypto_aes_ctx ctx;
    memset(&ctx, 0x5a, sizeof(ctx));
    const crypto_aes_ctx before = ctx;
    for (unsigned len : {0u, 1u, 15u, 17u, 20u, 23u, 25u, 31u, 33u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(crypto_aes_expand_key(&ctx, key, len), -EINVAL);
        EXPECT_EQ(memcmp(&ctx, &before, sizeof(ctx)), 0);
    }

    host_tfm t(sizeof(crypto_aes_ctx));
    t.tfm()->crt_flags = CRYPTO_TFM_REQ_MAY_SLEEP;
    EXPECT_EQ(crypto_aes_set_key(t.tfm(), key, 20), -EINVAL);
    EXPECT_EQ(t.tfm()->crt_flags, CRYPTO_TFM_REQ_MAY_SLEEP | CRYPTO_TFM_RES_BAD_KEY_LEN);
    EXPECT_EQ(CRYPTO_TFM_RES_BAD_KEY_LEN, 0x200000u);
}

} // namespace
