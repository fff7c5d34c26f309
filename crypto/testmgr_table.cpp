// The self-test descriptors, sorted by algorithm name in byte order, and
// their lookup.  Nothing here runs a test: the table is read-only data the
// manager searches for an algorithm's generic and driver names.
#include "testmgr.h"
#include "testmgr_vectors.h"

#include <tovix/bug.h>
#include <tovix/compiler.h>
#include <tovix/printk.h>
#include <tovix/string.h>

constinit const alg_test_desc alg_test_descs[ALG_TEST_DESCS] = {
    {.alg = "__cbc-cast5-avx", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__cbc-cast6-avx", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__cbc-serpent-avx", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__cbc-serpent-avx2", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__cbc-serpent-sse2", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__cbc-twofish-avx", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-cbc-aes-aesni", .test = alg_test_null, .fips_allowed = 1, .suite = {}},
    {.alg = "__driver-cbc-camellia-aesni", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-cbc-camellia-aesni-avx2", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-cbc-cast5-avx", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-cbc-cast6-avx", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-cbc-serpent-avx", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-cbc-serpent-avx2", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-cbc-serpent-sse2", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-cbc-twofish-avx", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-ecb-aes-aesni", .test = alg_test_null, .fips_allowed = 1, .suite = {}},
    {.alg = "__driver-ecb-camellia-aesni", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-ecb-camellia-aesni-avx2", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-ecb-cast5-avx", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-ecb-cast6-avx", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-ecb-serpent-avx", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-ecb-serpent-avx2", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-ecb-serpent-sse2", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__driver-ecb-twofish-avx", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "__ghash-pclmulqdqni", .test = alg_test_null, .fips_allowed = 1, .suite = {}},
    {.alg = "ansi_cprng", .test = alg_test_cprng, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(md5),ecb(cipher_null))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha1),cbc(aes))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha1),cbc(des))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha1),cbc(des3_ede))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha1),ecb(cipher_null))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha224),cbc(des))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha224),cbc(des3_ede))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha256),cbc(aes))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha256),cbc(des))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha256),cbc(des3_ede))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha384),cbc(des))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha384),cbc(des3_ede))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha512),cbc(aes))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha512),cbc(des))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "authenc(hmac(sha512),cbc(des3_ede))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "cbc(aes)", .test = alg_test_skcipher, .fips_allowed = 1, .suite =
      {.cipher = {.enc = {aes_cbc_enc_tv_template, ARRAY_SIZE(aes_cbc_enc_tv_template)},
                  .dec = {aes_cbc_dec_tv_template, ARRAY_SIZE(aes_cbc_dec_tv_template)}}}},
    {.alg = "cbc(anubis)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "cbc(blowfish)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "cbc(camellia)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "cbc(cast5)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "cbc(cast6)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "cbc(des)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "cbc(des3_ede)", .test = alg_test_skcipher, .fips_allowed = 1, .suite = {}},
    {.alg = "cbc(serpent)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "cbc(twofish)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ccm(aes)", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "cmac(aes)", .test = alg_test_hash, .fips_allowed = 0, .suite =
      {.hash = {aes_cmac128_tv_template, ARRAY_SIZE(aes_cmac128_tv_template)}}},
    {.alg = "cmac(des3_ede)", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "compress_null", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "crc32c", .test = alg_test_crc32c, .fips_allowed = 1, .suite =
      {.hash = {crc32c_tv_template, ARRAY_SIZE(crc32c_tv_template)}}},
    {.alg = "crct10dif", .test = alg_test_hash, .fips_allowed = 1, .suite = {}},
    {.alg = "cryptd(__driver-cbc-aes-aesni)", .test = alg_test_null, .fips_allowed = 1, .suite = {}},
    {.alg = "cryptd(__driver-cbc-camellia-aesni)", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "cryptd(__driver-cbc-camellia-aesni-avx2)", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "cryptd(__driver-cbc-serpent-avx2)", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "cryptd(__driver-ecb-aes-aesni)", .test = alg_test_null, .fips_allowed = 1, .suite = {}},
    {.alg = "cryptd(__driver-ecb-camellia-aesni)", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "cryptd(__driver-ecb-camellia-aesni-avx2)", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "cryptd(__driver-ecb-cast5-avx)", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "cryptd(__driver-ecb-cast6-avx)", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "cryptd(__driver-ecb-serpent-avx)", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "cryptd(__driver-ecb-serpent-avx2)", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "cryptd(__driver-ecb-serpent-sse2)", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "cryptd(__driver-ecb-twofish-avx)", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "cryptd(__driver-gcm-aes-aesni)", .test = alg_test_null, .fips_allowed = 1, .suite = {}},
    {.alg = "cryptd(__ghash-pclmulqdqni)", .test = alg_test_null, .fips_allowed = 1, .suite = {}},
    {.alg = "ctr(aes)", .test = alg_test_skcipher, .fips_allowed = 1, .suite =
      {.cipher = {.enc = {aes_ctr_enc_tv_template, ARRAY_SIZE(aes_ctr_enc_tv_template)},
                  .dec = {aes_ctr_dec_tv_template, ARRAY_SIZE(aes_ctr_dec_tv_template)}}}},
    {.alg = "ctr(blowfish)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ctr(camellia)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ctr(cast5)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ctr(cast6)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ctr(des)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ctr(des3_ede)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ctr(serpent)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ctr(twofish)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "cts(cbc(aes))", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "deflate", .test = alg_test_comp, .fips_allowed = 1, .suite = {}},
    {.alg = "digest_null", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(__aes-aesni)", .test = alg_test_null, .fips_allowed = 1, .suite = {}},
    {.alg = "ecb(aes)", .test = alg_test_skcipher, .fips_allowed = 1, .suite =
      {.cipher = {.enc = {aes_enc_tv_template, ARRAY_SIZE(aes_enc_tv_template)},
                  .dec = {aes_dec_tv_template, ARRAY_SIZE(aes_dec_tv_template)}}}},
    {.alg = "ecb(anubis)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(arc4)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(blowfish)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(camellia)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(cast5)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(cast6)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(cipher_null)", .test = alg_test_null, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(des)", .test = alg_test_skcipher, .fips_allowed = 1, .suite = {}},
    {.alg = "ecb(des3_ede)", .test = alg_test_skcipher, .fips_allowed = 1, .suite = {}},
    {.alg = "ecb(fcrypt)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(khazad)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(seed)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(serpent)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(tea)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(tnepres)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(twofish)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(xeta)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "ecb(xtea)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "gcm(aes)", .test = alg_test_aead, .fips_allowed = 1, .suite =
      {.aead = {.enc = {aes_gcm_enc_tv_template, ARRAY_SIZE(aes_gcm_enc_tv_template)},
                .dec = {aes_gcm_dec_tv_template, ARRAY_SIZE(aes_gcm_dec_tv_template)}}}},
    {.alg = "ghash", .test = alg_test_hash, .fips_allowed = 1, .suite = {}},
    {.alg = "hmac(crc32)", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "hmac(md5)", .test = alg_test_hash, .fips_allowed = 0, .suite =
      {.hash = {hmac_md5_tv_template, ARRAY_SIZE(hmac_md5_tv_template)}}},
    {.alg = "hmac(rmd128)", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "hmac(rmd160)", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "hmac(sha1)", .test = alg_test_hash, .fips_allowed = 1, .suite =
      {.hash = {hmac_sha1_tv_template, ARRAY_SIZE(hmac_sha1_tv_template)}}},
    {.alg = "hmac(sha224)", .test = alg_test_hash, .fips_allowed = 1, .suite =
      {.hash = {hmac_sha224_tv_template, ARRAY_SIZE(hmac_sha224_tv_template)}}},
    {.alg = "hmac(sha256)", .test = alg_test_hash, .fips_allowed = 1, .suite =
      {.hash = {hmac_sha256_tv_template, ARRAY_SIZE(hmac_sha256_tv_template)}}},
    {.alg = "hmac(sha384)", .test = alg_test_hash, .fips_allowed = 1, .suite =
      {.hash = {hmac_sha384_tv_template, ARRAY_SIZE(hmac_sha384_tv_template)}}},
    {.alg = "hmac(sha512)", .test = alg_test_hash, .fips_allowed = 1, .suite =
      {.hash = {hmac_sha512_tv_template, ARRAY_SIZE(hmac_sha512_tv_template)}}},
    {.alg = "lrw(aes)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "lrw(camellia)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "lrw(cast6)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "lrw(serpent)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "lrw(twofish)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "lzo", .test = alg_test_comp, .fips_allowed = 1, .suite =
      {.comp = {.comp = {lzo_comp_tv_template, ARRAY_SIZE(lzo_comp_tv_template)},
                .decomp = {lzo_decomp_tv_template, ARRAY_SIZE(lzo_decomp_tv_template)}}}},
    {.alg = "md4", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "md5", .test = alg_test_hash, .fips_allowed = 0, .suite =
      {.hash = {md5_tv_template, ARRAY_SIZE(md5_tv_template)}}},
    {.alg = "michael_mic", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "ofb(aes)", .test = alg_test_skcipher, .fips_allowed = 1, .suite =
      {.cipher = {.enc = {aes_ofb_enc_tv_template, ARRAY_SIZE(aes_ofb_enc_tv_template)},
                  .dec = {aes_ofb_dec_tv_template, ARRAY_SIZE(aes_ofb_dec_tv_template)}}}},
    {.alg = "pcbc(fcrypt)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "rfc3686(ctr(aes))", .test = alg_test_skcipher, .fips_allowed = 1, .suite = {}},
    {.alg = "rfc4106(gcm(aes))", .test = alg_test_aead, .fips_allowed = 0, .suite = {}},
    {.alg = "rfc4309(ccm(aes))", .test = alg_test_aead, .fips_allowed = 1, .suite = {}},
    {.alg = "rfc4543(gcm(aes))", .test = alg_test_aead, .fips_allowed = 0, .suite = {}},
    {.alg = "rmd128", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "rmd160", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "rmd256", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "rmd320", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "salsa20", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "sha1", .test = alg_test_hash, .fips_allowed = 1, .suite =
      {.hash = {sha1_tv_template, ARRAY_SIZE(sha1_tv_template)}}},
    {.alg = "sha224", .test = alg_test_hash, .fips_allowed = 1, .suite =
      {.hash = {sha224_tv_template, ARRAY_SIZE(sha224_tv_template)}}},
    {.alg = "sha256", .test = alg_test_hash, .fips_allowed = 1, .suite =
      {.hash = {sha256_tv_template, ARRAY_SIZE(sha256_tv_template)}}},
    {.alg = "sha384", .test = alg_test_hash, .fips_allowed = 1, .suite =
      {.hash = {sha384_tv_template, ARRAY_SIZE(sha384_tv_template)}}},
    {.alg = "sha512", .test = alg_test_hash, .fips_allowed = 1, .suite =
      {.hash = {sha512_tv_template, ARRAY_SIZE(sha512_tv_template)}}},
    {.alg = "tgr128", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "tgr160", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "tgr192", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "vmac(aes)", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "wp256", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "wp384", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "wp512", .test = alg_test_hash, .fips_allowed = 0, .suite = {}},
    {.alg = "xcbc(aes)", .test = alg_test_hash, .fips_allowed = 0, .suite =
      {.hash = {aes_xcbc128_tv_template, ARRAY_SIZE(aes_xcbc128_tv_template)}}},
    {.alg = "xts(aes)", .test = alg_test_skcipher, .fips_allowed = 1, .suite = {}},
    {.alg = "xts(camellia)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "xts(cast6)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "xts(serpent)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "xts(twofish)", .test = alg_test_skcipher, .fips_allowed = 0, .suite = {}},
    {.alg = "zlib", .test = alg_test_pcomp, .fips_allowed = 1, .suite = {}},
};

int alg_test_null(const alg_test_desc *, const char *, u32, u32) { return 0; }

int alg_find_test(const char *alg)
{
    int start = 0, end = ALG_TEST_DESCS;
    while (start < end) {
        int i = (start + end) / 2;
        int diff = strcmp(alg_test_descs[i].alg, alg);
        if (diff > 0)
            end = i;
        else if (diff < 0)
            start = i + 1;
        else
            return i;
    }
    return -1;
}

void alg_check_test_descs_order(const alg_test_desc *descs, unsigned int count)
{
    for (unsigned int i = 1; i < count; i++) {
        int diff = strcmp(descs[i - 1].alg, descs[i].alg);
        if (WARN_ON(diff > 0))
            pr_warn("testmgr: alg_test_descs entries in wrong order: '%s' before '%s'\n", descs[i - 1].alg,
                    descs[i].alg);
        if (WARN_ON(diff == 0))
            pr_warn("testmgr: duplicate alg_test_descs entry: '%s'\n", descs[i].alg);
    }
}
