// Crypto API micro-benchmarks, run in the kernel by "ktest=bench_crypto"
// (`make bench`, under -icount shift=0: the time-stamp counter counts guest
// instructions).  The floor of the first three is a bare copy of the same
// 4 KiB in the same run: MD5 and SHA-1 of 4 KiB through
// crypto_shash_digest, and AES-128 of 4 KiB as 256 single-block
// encryptions.  MD5 through the older hash interface over two scatterlist
// entries stands against the synchronous hash's figure.
#include "kernel_bench.h"

#include <tovix/crypto.h>
#include <tovix/err.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

using bench::per_op;
using bench::report;
constexpr unsigned int BYTES = 4096;

struct buffers {
    u8 *src, *dst;
};

// Two pages of patterned data; false when they cannot be had.
bool get_buffers(buffers &b)
{
    b.src = (u8 *)__get_free_page(GFP_KERNEL_CTX);
    b.dst = (u8 *)__get_free_page(GFP_KERNEL_CTX);
    if (b.src)
        for (unsigned int i = 0; i < BYTES; i++)
            b.src[i] = (u8)(i * 31 + 7);
    return b.src && b.dst;
}

void put_buffers(buffers &b)
{
    free_page((unsigned long)b.src);
    free_page((unsigned long)b.dst);
}

unsigned long copy_floor(buffers &b)
{
    return per_op([&] { memcpy(b.dst, b.src, BYTES); }, "crypto_copy4k");
}

// The shash figure of a hash over 4 KiB; 0 when it cannot be had.
unsigned long shash_ticks(ktest *t, const char *name, const char *key, buffers &b)
{
    struct crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (IS_ERR(tfm))
        return 0;
    auto *desc = (struct shash_desc *)kzalloc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL_CTX);
    unsigned long ticks = 0;
    KT_EXPECT(t, desc != nullptr);
    if (desc) {
        desc->tfm = tfm;
        bool failed = false;
        ticks = per_op([&] { failed |= crypto_shash_digest(desc, b.src, BYTES, b.dst) != 0; }, key);
        KT_EXPECT(t, !failed);
        kfree(desc);
    }
    crypto_free_shash(tfm);
    return ticks;
}

void md5_sha1_digest_4k(ktest *t)
{
    buffers b{};
    KT_EXPECT(t, get_buffers(b));
    if (b.src && b.dst) {
        unsigned long floor = copy_floor(b);
        report("md5 4 KiB crypto_shash_digest", "crypto_md5_4k", shash_ticks(t, "md5", "crypto_md5_4k", b), floor);
        report("sha1 4 KiB crypto_shash_digest", "crypto_sha1_4k", shash_ticks(t, "sha1", "crypto_sha1_4k", b),
               floor);
    }
    put_buffers(b);
}

void aes128_4k_single_blocks(ktest *t)
{
    buffers b{};
    struct crypto_cipher *tfm = crypto_alloc_cipher("aes", 0, 0);
    KT_EXPECT(t, get_buffers(b) && !IS_ERR(tfm));
    if (b.src && b.dst && !IS_ERR(tfm)) {
        unsigned long floor = copy_floor(b);
        KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, b.src, 16), 0);
        unsigned long ticks = per_op([&] {
            for (unsigned int at = 0; at < BYTES; at += 16)
                crypto_cipher_encrypt_one(tfm, b.dst + at, b.src + at);
        }, "crypto_aes128_4k");
        report("aes-128 4 KiB, 256 blocks", "crypto_aes128_4k", ticks, floor);
    }
    if (!IS_ERR(tfm))
        crypto_free_cipher(tfm);
    put_buffers(b);
}

void md5_older_interface_two_entries(ktest *t)
{
    buffers b{};
    struct crypto_tfm *base = crypto_alloc_base("md5", CRYPTO_ALG_TYPE_HASH, 0x8e);
    KT_EXPECT(t, get_buffers(b) && !IS_ERR(base));
    if (b.src && b.dst && !IS_ERR(base)) {
        unsigned long floor = shash_ticks(t, "md5", nullptr, b);
        struct hash_desc hdesc = {__crypto_hash_cast(base), 0};
        struct scatterlist sg[2];
        sg_init_table(sg, 2);
        sg_set_page(&sg[0], virt_to_page(b.src), 1024, 0);
        sg_set_page(&sg[1], virt_to_page(b.src), BYTES - 1024, 1024);
        bool failed = false;
        unsigned long ticks =
            per_op([&] { failed |= crypto_hash_digest(&hdesc, sg, BYTES, b.dst) != 0; }, "crypto_md5_hash_sg");
        KT_EXPECT(t, !failed);
        report("md5 4 KiB, older interface, 2 sg", "crypto_md5_hash_sg", ticks, floor);
    }
    if (!IS_ERR(base))
        crypto_free_tfm(base);
    put_buffers(b);
}

} // namespace

KTEST_SUITE(bench_crypto, KTEST_CASE(md5_sha1_digest_4k), KTEST_CASE(aes128_4k_single_blocks),
            KTEST_CASE(md5_older_interface_two_entries));
