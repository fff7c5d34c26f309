// The built-in algorithms through the crypto API in the image itself, on
// the i386 lzo2 the image links: "aes" as a single-block cipher (FIPS-197
// appendix C.1, a 20-byte key refused with its result flag), "md5" and
// "sha1" as synchronous hashes (an export mid-message imported into another
// descriptor), and "lzo" into rooms at and below the worst case with guard
// bytes after them.  Each allocation finds the tested generic driver.
// HMACs, an ECB and a CBC of the suite's own pass the table's RFC 2202,
// FIPS-197 and SP 800-38A vectors, and a broken HMAC fails them, as a
// broken "sha1" does, which is then never found.  FIPS mode keeps md5 out,
// and stops the system when the broken "sha1" fails.  A partial
// compressor of the suite's own goes through the pcomp interface, and an
// MD5 of its own that completes every step later, from a work item, passes
// the table's RFC 1321 vectors through the hash procedure's waits.  A GCM
// of the suite's own, which takes its IV from the caller, gets its IV
// generator from a template of the suite's own on first use; the
// generator's test runs the table's GCM vectors through the AEAD procedure,
// and a CRC32C of the suite's own passes the CRC32C procedure.
#include <initializer_list>
#include <tovix/binfmts.h>
#include <tovix/crypto.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fips.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/pid_namespace.h>
#include <uapi/tovix/fcntl.h>
#include <tovix/ktest.h>
#include <tovix/aes.h>
#include <tovix/crypto/algapi.h>
#include <tovix/crypto/walk.h>
#include <tovix/lzo.h>
#include <tovix/md5.h>
#include <tovix/mm.h>
#include <tovix/scatterlist.h>
#include <tovix/sha.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/completion.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>

namespace {

const u8 aes_key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const u8 aes_plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const u8 aes_cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                           0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

// Allocates `name` through `alloc` and expects `driver` behind it; nullptr
// (the failure recorded) when the allocation fails.
template <typename Tfm>
Tfm *alloc_expecting(ktest *t, Tfm *(*alloc)(const char *, u32, u32), crypto_tfm *(*base)(Tfm *), const char *name,
                     const char *driver)
{
    Tfm *tfm = alloc(name, 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (IS_ERR(tfm))
        return nullptr;
    KT_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(base(tfm)), driver);
    return tfm;
}

void aes_single_block(ktest *t)
{
    crypto_cipher *tfm = alloc_expecting(t, crypto_alloc_cipher, crypto_cipher_tfm, "aes", "aes-generic");
    if (!tfm)
        return;
    KT_EXPECT_EQ(t, crypto_cipher_blocksize(tfm), 16u);
    KT_EXPECT_EQ(t, crypto_cipher_alignmask(tfm), 3u);

    u8 buf[16];
    KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, aes_key, sizeof(aes_key)), 0);
    crypto_cipher_encrypt_one(tfm, buf, aes_plain);
    KT_EXPECT(t, !memcmp(buf, aes_cipher, 16));
    crypto_cipher_decrypt_one(tfm, buf, buf);
    KT_EXPECT(t, !memcmp(buf, aes_plain, 16));

    u8 long_key[20] = {};
    crypto_cipher_clear_flags(tfm, ~0u);
    KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, long_key, sizeof(long_key)), -EINVAL);
    KT_EXPECT_EQ(t, crypto_cipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN, CRYPTO_TFM_RES_BAD_KEY_LEN);
    crypto_free_cipher(tfm);
}

// A descriptor with its state, allocated for the transform.
shash_desc *desc_for(crypto_shash *tfm)
{
    auto *d = (shash_desc *)kmalloc(sizeof(shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL_CTX);
    if (d) {
        d->tfm = tfm;
        d->flags = 0;
    }
    return d;
}

void hashes_export_and_import(ktest *t)
{
    static const char msg[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const struct {
        const char *name, *driver;
        unsigned int size, state;
        u8 digest[20];
    } rows[] = {
        {"md5", "md5-generic", 16, 88,
         {0x82, 0x15, 0xef, 0x07, 0x96, 0xa2, 0x0b, 0xca, 0xaa, 0xe1, 0x16, 0xd3, 0x87, 0x6c, 0x66, 0x4a}},
        {"sha1", "sha1-generic", 20, 92,
         {0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae, 0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5,
          0xe5, 0x46, 0x70, 0xf1}},
    };
    for (const auto &r : rows) {
        crypto_shash *tfm = alloc_expecting(t, crypto_alloc_shash, crypto_shash_tfm, r.name, r.driver);
        if (!tfm)
            continue;
        KT_EXPECT_EQ(t, crypto_shash_digestsize(tfm), r.size);
        KT_EXPECT_EQ(t, crypto_shash_descsize(tfm), r.state);
        KT_EXPECT_EQ(t, crypto_shash_statesize(tfm), r.state);
        // Neither takes a key.
        KT_EXPECT_EQ(t, crypto_shash_setkey(tfm, (const u8 *)msg, 16), -ENOSYS);

        shash_desc *a = desc_for(tfm), *b = desc_for(tfm);
        u8 *state = (u8 *)kmalloc(crypto_shash_statesize(tfm), GFP_KERNEL_CTX);
        u8 out[20];
        KT_EXPECT(t, a && b && state);
        if (a && b && state) {
            KT_EXPECT_EQ(t, crypto_shash_init(a), 0);
            KT_EXPECT_EQ(t, crypto_shash_update(a, (const u8 *)msg, 21), 0);
            KT_EXPECT_EQ(t, crypto_shash_export(a, state), 0);
            memset(shash_desc_ctx(b), 0x5a, crypto_shash_descsize(tfm));
            KT_EXPECT_EQ(t, crypto_shash_import(b, state), 0);
            KT_EXPECT_EQ(t, crypto_shash_update(b, (const u8 *)msg + 21, sizeof(msg) - 1 - 21), 0);
            KT_EXPECT_EQ(t, crypto_shash_final(b, out), 0);
            KT_EXPECT(t, !memcmp(out, r.digest, r.size));
        }
        kfree(state);
        kfree(b);
        kfree(a);
        crypto_free_shash(tfm);
    }
}

void lzo_rooms_below_worst_case(ktest *t)
{
    crypto_comp *tfm = alloc_expecting(t, crypto_alloc_comp, crypto_comp_tfm, "lzo", "lzo-generic");
    if (!tfm)
        return;

    // Incompressible input: its output is longer than it is.
    constexpr unsigned int n = 4096, guard = 64;
    const unsigned int worst = (unsigned int)lzo1x_worst_compress(n);
    u8 *in = (u8 *)vmalloc(n), *out = (u8 *)vmalloc(worst + guard), *back = (u8 *)vmalloc(n + guard);
    KT_EXPECT(t, in && out && back);
    if (in && out && back) {
        u32 x = 12345;
        for (unsigned int i = 0; i < n; i++) {
            x = x * 1103515245 + 12345;
            in[i] = (u8)(x >> 16);
        }
        unsigned int full = worst;
        KT_EXPECT_EQ(t, crypto_comp_compress(tfm, in, n, out, &full), 0);
        KT_EXPECT(t, full > n && full <= worst);

        const unsigned int rooms[] = {full, full - 1, n, 17};
        for (unsigned int room : rooms) {
            memset(out, 0xcc, worst + guard);
            unsigned int dlen = room;
            int err = crypto_comp_compress(tfm, in, n, out, &dlen);
            KT_EXPECT_EQ(t, err, room >= full ? 0 : -EINVAL);
            KT_EXPECT_EQ(t, dlen, room >= full ? full : room);
            bool intact = true;
            for (unsigned int i = room; i < worst + guard; i++)
                intact &= out[i] == 0xcc;
            KT_EXPECT(t, intact);
        }

        // The exact-room output comes back whole; one byte short of it or
        // of the room to decompress into is refused.
        unsigned int dlen = full;
        KT_EXPECT_EQ(t, crypto_comp_compress(tfm, in, n, out, &dlen), 0);
        unsigned int blen = n;
        KT_EXPECT_EQ(t, crypto_comp_decompress(tfm, out, full, back, &blen), 0);
        KT_EXPECT_EQ(t, blen, n);
        KT_EXPECT(t, !memcmp(back, in, n));
        blen = n;
        KT_EXPECT_EQ(t, crypto_comp_decompress(tfm, out, full - 1, back, &blen), -EINVAL);
        blen = n - 1;
        KT_EXPECT_EQ(t, crypto_comp_decompress(tfm, out, full, back, &blen), -EINVAL);
    }
    vfree(back);
    vfree(out);
    vfree(in);
    crypto_free_comp(tfm);
}

// Under "fips=1" md5's entry, which FIPS does not allow, fails its test at
// registration: md5 cannot be had, while sha1 and aes can.  Without it,
// all three can.
void fips_mode_leaves_md5_out(ktest *t)
{
    crypto_shash *md5 = crypto_alloc_shash("md5", 0, 0);
    KT_EXPECT_EQ(t, IS_ERR(md5), fips_enabled != 0);
    if (!IS_ERR(md5))
        crypto_free_shash(md5);
    crypto_shash *sha1 = crypto_alloc_shash("sha1", 0, 0);
    KT_EXPECT(t, !IS_ERR(sha1));
    if (!IS_ERR(sha1))
        crypto_free_shash(sha1);
    crypto_cipher *aes = crypto_alloc_cipher("aes", 0, 0);
    KT_EXPECT(t, !IS_ERR(aes));
    if (!IS_ERR(aes))
        crypto_free_cipher(aes);
}

// "md5" through the older hash interface (type 8, mask 0x8e, as the TCP
// signature pool takes it) over two scatterlist entries, the second
// starting mid-page, against the synchronous hash of their concatenation.
void md5_older_interface_over_two_entries(ktest *t)
{
    struct crypto_tfm *base = crypto_alloc_base("md5", CRYPTO_ALG_TYPE_HASH, 0x8e);
    struct crypto_shash *shash = crypto_alloc_shash("md5", 0, 0);
    u8 *buf = (u8 *)kmalloc(300, GFP_KERNEL_CTX);
    KT_EXPECT(t, !IS_ERR(base) && !IS_ERR(shash) && buf);
    if (!IS_ERR(base) && !IS_ERR(shash) && buf) {
        for (unsigned int i = 0; i < 300; i++)
            buf[i] = (u8)(i * 7 + 1);
        shash_desc *d = desc_for(shash);
        u8 want[MD5_DIGEST_SIZE], got[MD5_DIGEST_SIZE];
        KT_EXPECT_EQ(t, crypto_shash_digest(d, buf, 300, want), 0);
        kfree(d);

        struct crypto_hash *hash = __crypto_hash_cast(base);
        struct hash_desc hdesc = {hash, 0};
        struct scatterlist sg[2];
        sg_init_table(sg, 2);
        // A small allocation lies within one page.
        for (unsigned int i = 0; i < 2; i++) {
            u8 *p = buf + (i ? 77 : 0);
            sg_set_page(&sg[i], virt_to_page(p), i ? 223 : 77, (unsigned long)p & (PAGE_SIZE - 1));
        }
        KT_EXPECT_EQ(t, crypto_hash_digestsize(hash), MD5_DIGEST_SIZE);
        KT_EXPECT_EQ(t, crypto_hash_digest(&hdesc, sg, 300, got), 0);
        KT_EXPECT_EQ(t, memcmp(got, want, MD5_DIGEST_SIZE), 0);
        // The same in steps: init, one entry per update, final.
        memset(got, 0, sizeof(got));
        KT_EXPECT_EQ(t, crypto_hash_init(&hdesc), 0);
        KT_EXPECT_EQ(t, crypto_hash_update(&hdesc, &sg[0], 77), 0);
        KT_EXPECT_EQ(t, crypto_hash_update(&hdesc, &sg[1], 223), 0);
        KT_EXPECT_EQ(t, crypto_hash_final(&hdesc, got), 0);
        KT_EXPECT_EQ(t, memcmp(got, want, MD5_DIGEST_SIZE), 0);
    }
    kfree(buf);
    if (!IS_ERR(shash))
        crypto_free_shash(shash);
    if (!IS_ERR(base))
        crypto_free_tfm(base);
}

// HMAC (RFC 2104) over a built-in hash, as a keyed synchronous hash of
// the suite's own: registering it runs the table's RFC 2202 vectors
// through the hash procedure's keyed, one-shot and stepwise paths.  A
// broken one, whose digest has its last bit flipped, fails them.
template <typename State, int (*Init)(shash_desc *), int (*Update)(shash_desc *, const u8 *, unsigned int),
          int (*Final)(shash_desc *, u8 *), unsigned int DigestSize, bool Broken>
struct hmac_of {
    static constexpr unsigned int block = 64;

    struct ctx {
        State ipad, opad;  // the hash states after each padded key block
    };

    // A descriptor over a bare state, for the key schedule.
    struct bare_desc {
        alignas(8) char mem[sizeof(shash_desc) + sizeof(State)];
        shash_desc *desc() { return (shash_desc *)mem; }
        State *state() { return (State *)shash_desc_ctx(desc()); }
    };

    static ctx *ctx_of(crypto_shash *tfm) { return (ctx *)crypto_shash_ctx(tfm); }
    static State *state_of(shash_desc *desc) { return (State *)shash_desc_ctx(desc); }

    static int setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen)
    {
        bare_desc d{};
        u8 k[block] = {};
        if (keylen > block) {
            Init(d.desc());
            Update(d.desc(), key, keylen);
            Final(d.desc(), k);
        } else {
            memcpy(k, key, keylen);
        }
        const struct {
            u8 pad;
            State *out;
        } sides[] = {{0x36, &ctx_of(tfm)->ipad}, {0x5c, &ctx_of(tfm)->opad}};
        for (const auto &side : sides) {
            u8 padded[block];
            for (unsigned int i = 0; i < block; i++)
                padded[i] = k[i] ^ side.pad;
            Init(d.desc());
            Update(d.desc(), padded, block);
            memcpy(side.out, d.state(), sizeof(State));
        }
        return 0;
    }
    static int init(shash_desc *desc)
    {
        memcpy(state_of(desc), &ctx_of(desc->tfm)->ipad, sizeof(State));
        return 0;
    }
    static int final(shash_desc *desc, u8 *out)
    {
        u8 inner[DigestSize];
        Final(desc, inner);
        memcpy(state_of(desc), &ctx_of(desc->tfm)->opad, sizeof(State));
        Update(desc, inner, DigestSize);
        Final(desc, out);
        if (Broken)
            out[DigestSize - 1] ^= 1;
        return 0;
    }

    static void make(shash_alg *alg, const char *name, const char *driver)
    {
        *alg = shash_alg{};
        alg->init = init;
        alg->update = Update;
        alg->final = final;
        alg->setkey = setkey;
        alg->descsize = sizeof(State);
        alg->digestsize = DigestSize;
        alg->base.cra_flags = CRYPTO_ALG_TYPE_SHASH;
        alg->base.cra_blocksize = block;
        alg->base.cra_ctxsize = sizeof(ctx);
        strlcpy(alg->base.cra_name, name, sizeof(alg->base.cra_name));
        strlcpy(alg->base.cra_driver_name, driver, sizeof(alg->base.cra_driver_name));
    }
};

using hmac_md5 = hmac_of<md5_state, md5_init, md5_update, md5_final, MD5_DIGEST_SIZE, false>;
using hmac_sha1 = hmac_of<sha1_state, sha1_init, crypto_sha1_update, sha1_final, SHA1_DIGEST_SIZE, false>;
using hmac_sha1_broken = hmac_of<sha1_state, sha1_init, crypto_sha1_update, sha1_final, SHA1_DIGEST_SIZE, true>;

// Registered, tested, and found by driver name only when the test passed.
bool registers_tested(ktest *t, shash_alg *alg)
{
    KT_EXPECT_EQ(t, crypto_register_shash(alg), 0);
    crypto_shash *tfm = crypto_alloc_shash(alg->base.cra_driver_name, 0, 0);
    bool found = !IS_ERR(tfm);
    if (found)
        crypto_free_shash(tfm);
    KT_EXPECT_EQ(t, crypto_unregister_shash(alg), 0);
    return found;
}

// ECB over aes-generic as an asynchronous block cipher of the suite's
// own, which answers at once: registering it runs FIPS-197's vectors
// through the block-cipher procedure's four passes (in place, to another
// buffer, one byte in, and past its alignment mask).
int ecb_setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
    return crypto_aes_set_key(crypto_ablkcipher_tfm(tfm), key, keylen);
}

// Runs `block` over each block of a copy of the request's data, in order,
// and writes the copy out to the destination.
template <typename Block>
int aes_mode_crypt(ablkcipher_request *req, Block block)
{
    crypto_tfm *tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_reqtfm(req));
    if (req->nbytes % AES_BLOCK_SIZE)
        return -EINVAL;
    u8 *buf = (u8 *)kmalloc(req->nbytes ? req->nbytes : 1, GFP_KERNEL_CTX);
    if (!buf)
        return -ENOMEM;
    scatterwalk_map_and_copy(buf, req->src, 0, req->nbytes, 0);
    for (unsigned int k = 0; k < req->nbytes; k += AES_BLOCK_SIZE)
        block(tfm, buf + k);
    scatterwalk_map_and_copy(buf, req->dst, 0, req->nbytes, 1);
    kfree(buf);
    return 0;
}

int ecb_crypt(ablkcipher_request *req, void (*block)(crypto_tfm *, u8 *, const u8 *))
{
    return aes_mode_crypt(req, [block](crypto_tfm *tfm, u8 *b) { block(tfm, b, b); });
}

// An asynchronous block cipher over aes-generic's key schedule.
void aes_ablkcipher_fill(crypto_alg *alg, const char *name, const char *driver_name,
                         int (*encrypt)(ablkcipher_request *), int (*decrypt)(ablkcipher_request *),
                         unsigned int ivsize)
{
    *alg = crypto_alg{};
    alg->cra_flags = CRYPTO_ALG_TYPE_ABLKCIPHER;
    alg->cra_blocksize = AES_BLOCK_SIZE;
    alg->cra_ctxsize = sizeof(crypto_aes_ctx);
    alg->cra_alignmask = 3;
    strlcpy(alg->cra_name, name, sizeof(alg->cra_name));
    strlcpy(alg->cra_driver_name, driver_name, sizeof(alg->cra_driver_name));
    alg->cra_type = &crypto_ablkcipher_type;
    alg->cra_ablkcipher.setkey = ecb_setkey;
    alg->cra_ablkcipher.encrypt = encrypt;
    alg->cra_ablkcipher.decrypt = decrypt;
    alg->cra_ablkcipher.min_keysize = AES_MIN_KEY_SIZE;
    alg->cra_ablkcipher.max_keysize = AES_MAX_KEY_SIZE;
    alg->cra_ablkcipher.ivsize = ivsize;
}

int ecb_encrypt(ablkcipher_request *req) { return ecb_crypt(req, aes_encrypt); }
int ecb_decrypt(ablkcipher_request *req) { return ecb_crypt(req, aes_decrypt); }

void ecb_aes_vectors_pass(ktest *t)
{
    static crypto_alg ecb;
    aes_ablkcipher_fill(&ecb, "ecb(aes)", "ecb-aes-ktest", ecb_encrypt, ecb_decrypt, 0);

    KT_EXPECT_EQ(t, crypto_register_alg(&ecb), 0);
    crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("ecb-aes-ktest", 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (!IS_ERR(tfm))
        crypto_free_ablkcipher(tfm);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&ecb), 0);
}

// CBC over aes-generic the same way, with its IV in the request.  It needs
// an IV, so registering it tests nothing: the first lookup of "cbc(aes)"
// builds its IV generator, whose test runs SP 800-38A's vectors, the
// chunked ones over scatterlists too, through the generator's plain
// encryption and decryption.
int cbc_crypt(ablkcipher_request *req, bool enc)
{
    u8 *iv = (u8 *)req->info;
    return aes_mode_crypt(req, [iv, enc](crypto_tfm *tfm, u8 *b) {
        if (enc) {
            crypto_xor(b, iv, AES_BLOCK_SIZE);
            aes_encrypt(tfm, b, b);
            memcpy(iv, b, AES_BLOCK_SIZE);
        } else {
            u8 next[AES_BLOCK_SIZE];
            memcpy(next, b, AES_BLOCK_SIZE);
            aes_decrypt(tfm, b, b);
            crypto_xor(b, iv, AES_BLOCK_SIZE);
            memcpy(iv, next, AES_BLOCK_SIZE);
        }
    });
}

int cbc_encrypt(ablkcipher_request *req) { return cbc_crypt(req, true); }
int cbc_decrypt(ablkcipher_request *req) { return cbc_crypt(req, false); }

void cbc_aes_vectors_pass_through_its_generator(ktest *t)
{
    static crypto_alg cbc;
    aes_ablkcipher_fill(&cbc, "cbc(aes)", "cbc-aes-ktest", cbc_encrypt, cbc_decrypt, AES_BLOCK_SIZE);

    KT_EXPECT_EQ(t, crypto_register_alg(&cbc), 0);
    crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (!IS_ERR(tfm)) {
        KT_EXPECT_EQ(t, crypto_ablkcipher_ivsize(tfm), AES_BLOCK_SIZE);
        crypto_free_ablkcipher(tfm);
    }
    KT_EXPECT_EQ(t, crypto_unregister_alg(&cbc), 0);
}

void hmac_vectors_pass(ktest *t)
{
    static shash_alg md5, sha1;
    hmac_md5::make(&md5, "hmac(md5)", "hmac-md5-ktest");
    hmac_sha1::make(&sha1, "hmac(sha1)", "hmac-sha1-ktest");
    KT_EXPECT(t, registers_tested(t, &md5));
    KT_EXPECT(t, registers_tested(t, &sha1));
}

void broken_hmac_fails_its_vectors(ktest *t)
{
    static shash_alg broken;
    hmac_sha1_broken::make(&broken, "hmac(sha1)", "hmac-sha1-ktest-broken");
    KT_EXPECT(t, !registers_tested(t, &broken));
}

// The whole of /proc/crypto, NUL-terminated, or nullptr.
char *read_proc_crypto()
{
    struct vfsmount *proc = init_pid_ns.proc_mnt;
    if (proc == nullptr)
        return nullptr;
    struct file *f = file_open_root(proc->mnt_root, proc, "crypto", O_RDONLY);
    if (IS_ERR(f))
        return nullptr;
    constexpr long size = 16384;
    char *text = (char *)kzalloc(size, GFP_KERNEL_CTX);
    long at = 0;
    while (text && at < size - 1) {
        int n = kernel_read(f, at, text + at, (unsigned long)(size - 1 - at));
        if (n <= 0)
            break;
        at += n;
    }
    fput(f);
    return text;
}

// The selftest line of the block whose driver line names driver, or
// nullptr (the value is copied into out).
const char *selftest_of(const char *text, const char *driver, char *out, size_t size)
{
    char want[96];
    snprintf(want, sizeof(want), "\ndriver       : %s\n", driver);
    const char *at = strstr(text, want);
    if (!at)
        return nullptr;
    const char *line = strstr(at, "\nselftest     : ");
    const char *end = strstr(at + 1, "\n\n");
    if (!line || (end && line > end))
        return nullptr;
    line += strlen("\nselftest     : ");
    size_t n = 0;
    while (line[n] && line[n] != '\n' && n + 1 < size) {
        out[n] = line[n];
        n++;
    }
    out[n] = '\0';
    return out;
}

// A "sha1" whose digests have their last bit flipped, above sha1-generic
// in priority so that a lookup would prefer it: its test fails, it stays
// listed as untested, and neither its generic name nor its driver name
// finds it.  In FIPS mode the failure stops the system.
int broken_sha1_final(shash_desc *desc, u8 *out)
{
    sha1_final(desc, out);
    out[SHA1_DIGEST_SIZE - 1] ^= 1;
    return 0;
}

void broken_sha1_never_found(ktest *t)
{
    static shash_alg broken;
    broken = shash_alg{};
    broken.init = sha1_init;
    broken.update = crypto_sha1_update;
    broken.final = broken_sha1_final;
    broken.descsize = sizeof(sha1_state);
    broken.digestsize = SHA1_DIGEST_SIZE;
    broken.base.cra_flags = CRYPTO_ALG_TYPE_SHASH;
    broken.base.cra_blocksize = SHA1_BLOCK_SIZE;
    broken.base.cra_priority = 300;
    strlcpy(broken.base.cra_name, "sha1", sizeof(broken.base.cra_name));
    strlcpy(broken.base.cra_driver_name, "sha1-ktest-broken", sizeof(broken.base.cra_driver_name));

    KT_EXPECT_EQ(t, crypto_register_shash(&broken), 0);
    KT_EXPECT_EQ(t, broken.base.cra_flags & CRYPTO_ALG_TESTED, 0u);
    for (const char *name : {"sha1", "sha1-ktest-broken"}) {
        crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
        KT_EXPECT(t, !IS_ERR(tfm) == !strcmp(name, "sha1"));
        if (!IS_ERR(tfm)) {
            KT_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "sha1-generic");
            crypto_free_shash(tfm);
        }
    }
    KT_EXPECT(t, crypto_has_alg("sha1-ktest-broken", 0, 0) == 0);

    char *text = read_proc_crypto();
    KT_EXPECT(t, text != nullptr);
    if (text) {
        char state[16];
        const char *broken_state = selftest_of(text, "sha1-ktest-broken", state, sizeof(state));
        KT_EXPECT(t, broken_state != nullptr);
        if (broken_state)
            KT_EXPECT_STREQ(t, broken_state, "unknown");
        const char *generic_state = selftest_of(text, "sha1-generic", state, sizeof(state));
        KT_EXPECT(t, generic_state != nullptr);
        if (generic_state)
            KT_EXPECT_STREQ(t, generic_state, "passed");
        kfree(text);
    }
    KT_EXPECT_EQ(t, crypto_unregister_shash(&broken), 0);
}

// A partial compressor of the suite's own, for the road no built-in takes:
// "stored" data, the input copied as it is as far as each output window
// allows, and a final byte 0xff that ends the stream.  Each step returns
// the bytes it wrote; the caller moves its windows along.
int stored_setup(struct crypto_pcomp *, const void *, unsigned int) { return 0; }
int stored_init(struct crypto_pcomp *) { return 0; }

int stored_copy(struct comp_request *req)
{
    unsigned int n = req->avail_in < req->avail_out ? req->avail_in : req->avail_out;
    memcpy(req->next_out, req->next_in, n);
    req->next_in = (const u8 *)req->next_in + n;
    req->next_out = (u8 *)req->next_out + n;
    req->avail_in -= n;
    req->avail_out -= n;
    return (int)n;
}

int stored_update(struct crypto_pcomp *, struct comp_request *req) { return stored_copy(req); }

int stored_compress_final(struct crypto_pcomp *, struct comp_request *req)
{
    if (req->avail_in)
        return -EINVAL;
    if (!req->avail_out)
        return -ENOSPC;
    *(u8 *)req->next_out = 0xff;
    req->next_out = (u8 *)req->next_out + 1;
    req->avail_out--;
    return 1;
}

// Decompression stops at the end byte, which is not copied.
int stored_decompress_update(struct crypto_pcomp *, struct comp_request *req)
{
    unsigned int stop = 0;
    while (stop < req->avail_in && ((const u8 *)req->next_in)[stop] != 0xff)
        stop++;
    unsigned int rest = req->avail_in - stop;
    req->avail_in = stop;
    int n = stored_copy(req);
    req->avail_in += rest;
    return n;
}

int stored_decompress_final(struct crypto_pcomp *, struct comp_request *req)
{
    return req->avail_in == 1 && *(const u8 *)req->next_in == 0xff ? 0 : -EINVAL;
}

// One direction through output windows of `window` bytes: the bytes
// written, or an error.
int pcomp_run(struct crypto_pcomp *tfm, bool compress, const u8 *in, unsigned int len, u8 *out, unsigned int window)
{
    struct comp_request req = {in, out, len, 0};
    int total = 0;
    while (req.avail_in) {
        req.avail_out = window;
        int n = compress ? crypto_compress_update(tfm, &req) : crypto_decompress_update(tfm, &req);
        if (n < 0)
            return n;
        if (n == 0)
            break;
        total += n;
    }
    req.avail_out = window;
    int n = compress ? crypto_compress_final(tfm, &req) : crypto_decompress_final(tfm, &req);
    return n < 0 ? n : total + n;
}

void partial_compressor_through_windows(ktest *t)
{
    static pcomp_alg stored;
    stored = pcomp_alg{};
    stored.compress_setup = stored_setup;
    stored.compress_init = stored_init;
    stored.compress_update = stored_update;
    stored.compress_final = stored_compress_final;
    stored.decompress_setup = stored_setup;
    stored.decompress_init = stored_init;
    stored.decompress_update = stored_decompress_update;
    stored.decompress_final = stored_decompress_final;
    strlcpy(stored.base.cra_name, "ktest_stored", sizeof(stored.base.cra_name));
    strlcpy(stored.base.cra_driver_name, "ktest_stored-generic", sizeof(stored.base.cra_driver_name));
    KT_EXPECT_EQ(t, crypto_register_pcomp(&stored), 0);

    // Its block in /proc/crypto: untested (no table entry) and of type pcomp.
    char *text = read_proc_crypto();
    KT_EXPECT(t, text && strstr(text, "\ndriver       : ktest_stored-generic\nmodule       : kernel\n"));
    KT_EXPECT(t, text && strstr(text, "ktest_stored-generic\nmodule       : kernel\npriority     : 0\n"));
    KT_EXPECT(t, text && strstr(text, "type         : pcomp\n"));
    kfree(text);

    struct crypto_pcomp *tfm = crypto_alloc_pcomp("ktest_stored", 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (!IS_ERR(tfm)) {
        u8 in[50], packed[64], back[64];
        for (unsigned int i = 0; i < sizeof(in); i++)
            in[i] = (u8)(i * 5);
        KT_EXPECT_EQ(t, crypto_compress_setup(tfm, nullptr, 0), 0);
        KT_EXPECT_EQ(t, crypto_compress_init(tfm), 0);
        KT_EXPECT_EQ(t, pcomp_run(tfm, true, in, sizeof(in), packed, 7), 51);
        KT_EXPECT_EQ(t, memcmp(packed, in, sizeof(in)), 0);
        KT_EXPECT_EQ(t, packed[50], 0xff);
        KT_EXPECT_EQ(t, crypto_decompress_setup(tfm, nullptr, 0), 0);
        KT_EXPECT_EQ(t, crypto_decompress_init(tfm), 0);
        KT_EXPECT_EQ(t, pcomp_run(tfm, false, packed, 51, back, 9), 50);
        KT_EXPECT_EQ(t, memcmp(back, in, sizeof(in)), 0);
        // A stream cut before its end byte does not finish.
        KT_EXPECT_EQ(t, pcomp_run(tfm, false, packed, 50, back, 64), -EINVAL);
        crypto_free_pcomp(tfm);
    }
    KT_EXPECT_EQ(t, crypto_unregister_pcomp(&stored), 0);
}

// ---- A true asynchronous hash: MD5 whose every step (init, update,
// final, digest) runs later in a work item, which then calls the request's
// callback.  It has no finup of its own, so the API's default one chains
// its update and final through their callbacks, and with alignment mask 3
// a result at an odd address is bounced and copied out from the callback.

struct amd5_ctx {
    struct ahash_request *req;
    struct work_struct work;
    int (*step)(struct ahash_request *req);
    alignas(8) char desc[sizeof(shash_desc) + sizeof(md5_state)];
};

atomic_t amd5_steps;

amd5_ctx *amd5_of(struct ahash_request *req) { return (amd5_ctx *)ahash_request_ctx(req); }
shash_desc *amd5_desc(struct ahash_request *req) { return (shash_desc *)amd5_of(req)->desc; }

int amd5_do_init(struct ahash_request *req) { return md5_init(amd5_desc(req)); }

int amd5_do_update(struct ahash_request *req)
{
    struct crypto_hash_walk walk;
    int n = crypto_hash_walk_first(req, &walk);
    while (n > 0) {
        md5_update(amd5_desc(req), (const u8 *)walk.data, (unsigned int)n);
        n = crypto_hash_walk_done(&walk, 0);
    }
    return n;
}

int amd5_do_final(struct ahash_request *req)
{
    // The API hands an algorithm with a mask only aligned results.
    if ((unsigned long)req->result & 3)
        return -EFAULT;
    return md5_final(amd5_desc(req), req->result);
}

int amd5_do_digest(struct ahash_request *req)
{
    return amd5_do_init(req) ?: amd5_do_update(req) ?: amd5_do_final(req);
}

void amd5_work(struct work_struct *work)
{
    amd5_ctx *ctx = container_of(work, amd5_ctx, work);
    struct ahash_request *req = ctx->req;
    int err = ctx->step(req);
    atomic_inc(&amd5_steps);
    req->base.complete(&req->base, err);
}

int amd5_later(struct ahash_request *req, int (*step)(struct ahash_request *))
{
    amd5_ctx *ctx = amd5_of(req);
    ctx->req = req;
    ctx->step = step;
    INIT_WORK(&ctx->work, amd5_work);
    queue_work(system_wq, &ctx->work);
    return -EINPROGRESS;
}

int amd5_init(struct ahash_request *req) { return amd5_later(req, amd5_do_init); }
int amd5_update(struct ahash_request *req) { return amd5_later(req, amd5_do_update); }
int amd5_final(struct ahash_request *req) { return amd5_later(req, amd5_do_final); }
int amd5_digest(struct ahash_request *req) { return amd5_later(req, amd5_do_digest); }

int amd5_cra_init(struct crypto_tfm *tfm)
{
    __crypto_ahash_cast(tfm)->reqsize = sizeof(amd5_ctx);
    return 0;
}

struct amd5_wait {
    struct completion done;
    int err;
};

void amd5_done(struct crypto_async_request *req, int err)
{
    auto *w = (amd5_wait *)req->data;
    w->err = err;
    complete(&w->done);
}

// The outcome of a step that must have gone asynchronous.
int amd5_wait_for(ktest *t, amd5_wait *w, int ret)
{
    KT_EXPECT_EQ(t, ret, -EINPROGRESS);
    if (ret != -EINPROGRESS)
        return ret;
    wait_for_completion(&w->done);
    reinit_completion(&w->done);
    return w->err;
}

void async_md5_passes_its_vectors_completing_later(ktest *t)
{
    static struct ahash_alg alg;
    alg = ahash_alg{};
    alg.init = amd5_init;
    alg.update = amd5_update;
    alg.final = amd5_final;
    alg.digest = amd5_digest;
    alg.halg.digestsize = MD5_DIGEST_SIZE;
    alg.halg.base.cra_flags = CRYPTO_ALG_ASYNC;
    alg.halg.base.cra_blocksize = 64;
    alg.halg.base.cra_alignmask = 3;
    alg.halg.base.cra_init = amd5_cra_init;
    strlcpy(alg.halg.base.cra_name, "md5", sizeof(alg.halg.base.cra_name));
    strlcpy(alg.halg.base.cra_driver_name, "md5-ktest-async", sizeof(alg.halg.base.cra_driver_name));

    // Registering runs md5's vectors against it; every step went through
    // the work item.
    atomic_set(&amd5_steps, 0);
    KT_EXPECT_EQ(t, crypto_register_ahash(&alg), 0);
    KT_EXPECT(t, alg.halg.base.cra_flags & CRYPTO_ALG_TESTED);
    KT_EXPECT(t, atomic_read(&amd5_steps) >= 2 * 7 * 4);
    // Synchronous callers never get it.
    struct crypto_shash *sync = crypto_alloc_shash("md5", 0, 0);
    KT_EXPECT(t, !IS_ERR(sync));
    if (!IS_ERR(sync)) {
        KT_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_shash_tfm(sync)), "md5-generic");
        crypto_free_shash(sync);
    }

    struct crypto_ahash *tfm = crypto_alloc_ahash("md5-ktest-async", 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (!IS_ERR(tfm)) {
        static const u8 abc_md5[MD5_DIGEST_SIZE] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                                    0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
        struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL_CTX);
        char *data = (char *)kmalloc(3, GFP_KERNEL_CTX);
        KT_EXPECT(t, req && data);
        if (req && data) {
            static amd5_wait w;
            init_completion(&w.done);
            memcpy(data, "abc", 3);
            struct scatterlist sg;
            sg_init_one(&sg, data, 3);
            u8 out[MD5_DIGEST_SIZE + 8] __aligned(4);
            ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, amd5_done, &w);

            // The one-shot digest into an odd address: exactly the digest
            // lands there, copied from the callback.
            memset(out, 0xcc, sizeof(out));
            ahash_request_set_crypt(req, &sg, out + 1, 3);
            KT_EXPECT_EQ(t, amd5_wait_for(t, &w, crypto_ahash_digest(req)), 0);
            KT_EXPECT(t, req->result == out + 1);
            KT_EXPECT_EQ(t, out[0], 0xcc);
            KT_EXPECT_EQ(t, memcmp(out + 1, abc_md5, MD5_DIGEST_SIZE), 0);
            for (unsigned int i = 1 + MD5_DIGEST_SIZE; i < sizeof(out); i++)
                KT_EXPECT_EQ(t, out[i], 0xcc);

            // init, then the default finup: its update completes later and
            // its callback runs the final, which completes later too.
            memset(out, 0xcc, sizeof(out));
            KT_EXPECT_EQ(t, amd5_wait_for(t, &w, crypto_ahash_init(req)), 0);
            atomic_set(&amd5_steps, 0);
            KT_EXPECT_EQ(t, amd5_wait_for(t, &w, crypto_ahash_finup(req)), 0);
            KT_EXPECT_EQ(t, atomic_read(&amd5_steps), 2);
            KT_EXPECT(t, req->result == out + 1);
            KT_EXPECT_EQ(t, out[0], 0xcc);
            KT_EXPECT_EQ(t, memcmp(out + 1, abc_md5, MD5_DIGEST_SIZE), 0);
            KT_EXPECT_EQ(t, out[1 + MD5_DIGEST_SIZE], 0xcc);
        }
        kfree(data);
        ahash_request_free(req);
        crypto_free_ahash(tfm);
    }
    KT_EXPECT_EQ(t, crypto_unregister_ahash(&alg), 0);
}

// ---- GCM over aes-generic as an AEAD of the suite's own that needs its IV
// from the caller (a "nivaead", 12-byte IVs, tags up to 16 bytes), naming
// a generator template of the suite's own: the sequence number, big-endian,
// as the IV.  Registering it tests nothing (it has an IV); its first
// allocation builds the generator instance under the same names, whose
// test runs the table's GCM vectors through the AEAD procedure's passes.

struct gcm_ctx {
    crypto_aes_ctx aes;  // first: aes_encrypt takes the transform's context as its key
    u8 h[16];            // the hash key, E(K, 0)
};

atomic_t gcm_encrypts, gcm_decrypts, gcm_refusals;

// x = x * h in GF(2^128), in GCM's bit order (the first bit is the
// polynomial's constant term).
void gf128_mul(u8 *x, const u8 *h)
{
    u8 z[16] = {}, v[16];
    memcpy(v, h, 16);
    for (unsigned int i = 0; i < 128; i++) {
        if (x[i / 8] & (0x80 >> (i % 8)))
            crypto_xor(z, v, 16);
        const bool carry = v[15] & 1;
        for (unsigned int k = 15; k > 0; k--)
            v[k] = (u8)((v[k] >> 1) | (v[k - 1] << 7));
        v[0] >>= 1;
        if (carry)
            v[0] ^= 0xe1;
    }
    memcpy(x, z, 16);
}

// GHASH over data, zero-padded to whole blocks.
void ghash(u8 *y, const u8 *h, const u8 *data, unsigned int len)
{
    for (unsigned int at = 0; at < len; at += 16) {
        for (unsigned int i = 0; i < 16 && at + i < len; i++)
            y[i] ^= data[at + i];
        gf128_mul(y, h);
    }
}

int gcm_setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
    auto *ctx = (gcm_ctx *)crypto_aead_ctx(tfm);
    int err = crypto_aes_expand_key(&ctx->aes, key, keylen);
    if (err)
        return err;
    const u8 zero[16] = {};
    aes_encrypt(crypto_aead_tfm(tfm), ctx->h, zero);
    return 0;
}

int gcm_crypt(aead_request *req, bool enc)
{
    crypto_aead *tfm = crypto_aead_reqtfm(req);
    auto *ctx = (gcm_ctx *)crypto_aead_ctx(tfm);
    const unsigned int authsize = crypto_aead_authsize(tfm);
    if (!enc && req->cryptlen < authsize)
        return -EINVAL;
    const unsigned int len = enc ? req->cryptlen : req->cryptlen - authsize;
    // The associated data, the text and the tag, one after the other.
    u8 *buf = (u8 *)kmalloc(req->assoclen + len + 16, GFP_KERNEL_CTX);
    if (!buf)
        return -ENOMEM;
    u8 *text = buf + req->assoclen, *tag = text + len;
    scatterwalk_map_and_copy(buf, req->assoc, 0, req->assoclen, 0);
    scatterwalk_map_and_copy(text, req->src, 0, len + (enc ? 0 : authsize), 0);

    u8 counter[16], y[16] = {}, block[16];
    memcpy(counter, req->iv, 12);
    memset(counter + 12, 0, 4);
    counter[15] = 1;
    ghash(y, ctx->h, buf, req->assoclen);
    if (!enc)
        ghash(y, ctx->h, text, len);
    u8 j0[16];
    memcpy(j0, counter, 16);
    for (unsigned int at = 0; at < len; at += 16) {
        crypto_inc(counter + 12, 4);
        aes_encrypt(crypto_aead_tfm(tfm), block, counter);
        for (unsigned int i = 0; i < 16 && at + i < len; i++)
            text[at + i] ^= block[i];
    }
    if (enc)
        ghash(y, ctx->h, text, len);
    u8 lengths[16];
    const u64 bits[2] = {(u64)req->assoclen * 8, (u64)len * 8};
    for (unsigned int i = 0; i < 16; i++)
        lengths[i] = (u8)(bits[i / 8] >> (56 - 8 * (i % 8)));
    ghash(y, ctx->h, lengths, 16);
    aes_encrypt(crypto_aead_tfm(tfm), block, j0);
    crypto_xor(block, y, 16);

    int err = 0;
    if (enc) {
        memcpy(tag, block, authsize);
        scatterwalk_map_and_copy(text, req->dst, 0, len + authsize, 1);
        atomic_inc(&gcm_encrypts);
    } else if (crypto_memneq(block, tag, authsize)) {
        err = -EBADMSG;
        atomic_inc(&gcm_refusals);
    } else {
        scatterwalk_map_and_copy(text, req->dst, 0, len, 1);
        atomic_inc(&gcm_decrypts);
    }
    kfree(buf);
    return err;
}

int gcm_encrypt(aead_request *req) { return gcm_crypt(req, true); }
int gcm_decrypt(aead_request *req) { return gcm_crypt(req, false); }

int gcm_setauthsize(crypto_aead *, unsigned int authsize) { return authsize < 4 ? -EINVAL : 0; }

// The generator: the request's own sub-request, in its context, goes to
// the AEAD under the generator with the sequence number as IV.
crypto_template seqgen_tmpl;
atomic_t seqgen_builds;

int seqgen_givencrypt(aead_givcrypt_request *req)
{
    crypto_aead *geniv = crypto_aead_reqtfm(&req->areq);
    const unsigned int ivsize = crypto_aead_ivsize(geniv);
    auto *sub = (aead_request *)aead_givcrypt_reqctx(req);
    memset(req->giv, 0, ivsize);
    for (unsigned int i = 0; i < 8 && i < ivsize; i++)
        req->giv[ivsize - 1 - i] = (u8)(req->seq >> (8 * i));
    aead_request_set_tfm(sub, geniv);
    aead_request_set_callback(sub, req->areq.base.flags, req->areq.base.complete, req->areq.base.data);
    aead_request_set_crypt(sub, req->areq.src, req->areq.dst, req->areq.cryptlen, req->giv);
    aead_request_set_assoc(sub, req->areq.assoc, req->areq.assoclen);
    return crypto_aead_encrypt(sub);
}

int seqgen_init(crypto_tfm *tfm)
{
    int err = aead_geniv_init(tfm);
    if (!err)
        tfm->crt_aead.reqsize += sizeof(aead_request);
    return err;
}

crypto_instance *seqgen_alloc(rtattr **tb)
{
    crypto_instance *inst = aead_geniv_alloc(&seqgen_tmpl, tb, 0, 0);
    if (IS_ERR(inst))
        return inst;
    atomic_inc(&seqgen_builds);
    inst->alg.cra_aead.givencrypt = seqgen_givencrypt;
    inst->alg.cra_init = seqgen_init;
    inst->alg.cra_exit = aead_geniv_exit;
    return inst;
}

// One GCM operation through a plain request of the generator transform.
int gcm_once(crypto_aead *tfm, bool enc, u8 *data, unsigned int len, u8 *iv)
{
    aead_request *req = aead_request_alloc(tfm, GFP_KERNEL_CTX);
    if (!req)
        return -ENOMEM;
    scatterlist sg, asg;
    sg_init_one(&sg, data, len + (enc ? crypto_aead_authsize(tfm) : 0));
    sg_init_one(&asg, data, 0);
    aead_request_set_callback(req, 0, nullptr, nullptr);
    aead_request_set_crypt(req, &sg, &sg, len, iv);
    aead_request_set_assoc(req, &asg, 0);
    int err = enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
    aead_request_free(req);
    return err;
}

void gcm_aes_vectors_pass_through_its_own_generator(ktest *t)
{
    strlcpy(seqgen_tmpl.name, "ktest_seqgen", sizeof(seqgen_tmpl.name));
    seqgen_tmpl.alloc = seqgen_alloc;
    seqgen_tmpl.free = aead_geniv_free;
    KT_EXPECT_EQ(t, crypto_register_template(&seqgen_tmpl), 0);

    static crypto_alg gcm;
    gcm = crypto_alg{};
    gcm.cra_flags = CRYPTO_ALG_TYPE_AEAD;
    gcm.cra_blocksize = 1;
    gcm.cra_ctxsize = sizeof(gcm_ctx);
    gcm.cra_type = &crypto_nivaead_type;
    strlcpy(gcm.cra_name, "gcm(aes)", sizeof(gcm.cra_name));
    strlcpy(gcm.cra_driver_name, "gcm-aes-ktest", sizeof(gcm.cra_driver_name));
    gcm.cra_aead.setkey = gcm_setkey;
    gcm.cra_aead.setauthsize = gcm_setauthsize;
    gcm.cra_aead.encrypt = gcm_encrypt;
    gcm.cra_aead.decrypt = gcm_decrypt;
    gcm.cra_aead.geniv = "ktest_seqgen";
    gcm.cra_aead.ivsize = 12;
    gcm.cra_aead.maxauthsize = 16;
    atomic_set(&seqgen_builds, 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&gcm), 0);
    KT_EXPECT_EQ(t, atomic_read(&seqgen_builds), 0);

    atomic_set(&gcm_encrypts, 0);
    atomic_set(&gcm_decrypts, 0);
    atomic_set(&gcm_refusals, 0);
    crypto_aead *tfm = crypto_alloc_aead("gcm(aes)", 0, 0);
    KT_EXPECT(t, !IS_ERR(tfm));
    if (!IS_ERR(tfm)) {
        crypto_alg *alg = crypto_aead_tfm(tfm)->__crt_alg;
        KT_EXPECT(t, alg != &gcm);
        KT_EXPECT(t, alg->cra_type == &crypto_aead_type);
        KT_EXPECT_EQ(t, alg->cra_flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV | CRYPTO_ALG_TESTED),
                     CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV | CRYPTO_ALG_TESTED);
        KT_EXPECT_STREQ(t, alg->cra_name, "gcm(aes)");
        KT_EXPECT_STREQ(t, alg->cra_driver_name, "gcm-aes-ktest");
        KT_EXPECT_STREQ(t, crypto_tfm_alg_instance(crypto_aead_tfm(tfm))->tmpl->name, "ktest_seqgen");
        KT_EXPECT_EQ(t, atomic_read(&seqgen_builds), 1);
        // The test went through both directions in each of its three
        // passes, and the tampered tag was refused in each.
        KT_EXPECT(t, atomic_read(&gcm_encrypts) >= 3);
        KT_EXPECT(t, atomic_read(&gcm_decrypts) >= 3);
        KT_EXPECT_EQ(t, atomic_read(&gcm_refusals), 3);

        // The generator: sequence number 1 as the IV, and what it encrypts
        // decrypts with that IV.
        const u8 key[16] = {0x11, 0x22};
        KT_EXPECT_EQ(t, crypto_aead_setkey(tfm, key, sizeof(key)), 0);
        KT_EXPECT_EQ(t, crypto_aead_setauthsize(tfm, 16), 0);
        auto *greq = (aead_givcrypt_request *)kzalloc(sizeof(aead_givcrypt_request) + crypto_aead_reqsize(tfm),
                                                      GFP_KERNEL_CTX);
        u8 *data = (u8 *)kmalloc(48, GFP_KERNEL_CTX);
        KT_EXPECT(t, greq && data);
        if (greq && data) {
            for (unsigned int i = 0; i < 32; i++)
                data[i] = (u8)(i * 3);
            u8 giv[12], iv[12];
            scatterlist sg, asg;
            sg_init_one(&sg, data, 48);
            sg_init_one(&asg, data, 0);
            greq->areq.base.tfm = crypto_aead_tfm(tfm);
            aead_request_set_callback(&greq->areq, 0, nullptr, nullptr);
            aead_request_set_crypt(&greq->areq, &sg, &sg, 32, iv);
            aead_request_set_assoc(&greq->areq, &asg, 0);
            greq->giv = giv;
            greq->seq = 1;
            KT_EXPECT_EQ(t, crypto_aead_givencrypt(greq), 0);
            const u8 seq1[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            KT_EXPECT_EQ(t, memcmp(giv, seq1, 12), 0);
            KT_EXPECT_EQ(t, gcm_once(tfm, false, data, 48, giv), 0);
            bool back = true;
            for (unsigned int i = 0; i < 32; i++)
                back &= data[i] == (u8)(i * 3);
            KT_EXPECT(t, back);
        }
        kfree(data);
        kfree(greq);
        crypto_free_aead(tfm);
    }
    // The generator instance goes with the AEAD under it.
    KT_EXPECT_EQ(t, crypto_unregister_alg(&gcm), 0);
    KT_EXPECT(t, !crypto_has_alg("gcm(aes)", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK));
    crypto_unregister_template(&seqgen_tmpl);
}

// ---- CRC32C (the Castagnoli polynomial, reflected) as a synchronous hash
// of the suite's own: registering it runs the CRC32C procedure, the hash
// vectors and then a state set by hand, which finalises to its complement.
// The descriptor holds the running register alone.

u32 *crc_of(shash_desc *desc) { return (u32 *)shash_desc_ctx(desc); }

int crc32c_init(shash_desc *desc)
{
    *crc_of(desc) = ~0u;
    return 0;
}

int crc32c_update(shash_desc *desc, const u8 *data, unsigned int len)
{
    u32 crc = *crc_of(desc);
    for (unsigned int i = 0; i < len; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (crc & 1 ? 0x82f63b78u : 0);
    }
    *crc_of(desc) = crc;
    return 0;
}

int crc32c_final(shash_desc *desc, u8 *out)
{
    const u32 result = ~*crc_of(desc);  // the register's bytes, lowest first
    memcpy(out, &result, sizeof(result));
    return 0;
}

void make_crc32c(shash_alg *alg, const char *driver, int (*init)(shash_desc *),
                 int (*update)(shash_desc *, const u8 *, unsigned int), int (*final)(shash_desc *, u8 *))
{
    *alg = shash_alg{};
    alg->init = init;
    alg->update = update;
    alg->final = final;
    alg->descsize = sizeof(u32);
    alg->digestsize = sizeof(u32);
    alg->base.cra_blocksize = 1;
    strlcpy(alg->base.cra_name, "crc32c", sizeof(alg->base.cra_name));
    strlcpy(alg->base.cra_driver_name, driver, sizeof(alg->base.cra_driver_name));
}

void crc32c_passes_its_procedure(ktest *t)
{
    static shash_alg crc;
    make_crc32c(&crc, "crc32c-ktest", crc32c_init, crc32c_update, crc32c_final);
    KT_EXPECT(t, registers_tested(t, &crc));
}

// One that keeps the register complemented in its descriptor gets every
// digest right, so it passes the vectors, but finalising a state set by
// hand shows the difference: the procedure fails it.
int crc32c_inverted_init(shash_desc *desc)
{
    *crc_of(desc) = 0;
    return 0;
}

int crc32c_inverted_update(shash_desc *desc, const u8 *data, unsigned int len)
{
    *crc_of(desc) = ~*crc_of(desc);
    crc32c_update(desc, data, len);
    *crc_of(desc) = ~*crc_of(desc);
    return 0;
}

int crc32c_inverted_final(shash_desc *desc, u8 *out)
{
    memcpy(out, crc_of(desc), sizeof(u32));
    return 0;
}

void crc32c_with_another_state_fails(ktest *t)
{
    static shash_alg inverted;
    make_crc32c(&inverted, "crc32c-ktest-inverted", crc32c_inverted_init, crc32c_inverted_update,
                crc32c_inverted_final);
    KT_EXPECT(t, !registers_tested(t, &inverted));
}

} // namespace

KTEST_SUITE(crypto_fips_broken, KTEST_CASE(broken_sha1_never_found));
KTEST_SUITE(crypto_fips, KTEST_CASE(fips_mode_leaves_md5_out));
KTEST_SUITE(crypto_algs_broken, KTEST_CASE(broken_hmac_fails_its_vectors), KTEST_CASE(broken_sha1_never_found),
            KTEST_CASE(crc32c_with_another_state_fails));
KTEST_SUITE(crypto_algs, KTEST_CASE(aes_single_block), KTEST_CASE(hashes_export_and_import),
            KTEST_CASE(lzo_rooms_below_worst_case), KTEST_CASE(hmac_vectors_pass),
            KTEST_CASE(md5_older_interface_over_two_entries), KTEST_CASE(partial_compressor_through_windows),
            KTEST_CASE(ecb_aes_vectors_pass), KTEST_CASE(cbc_aes_vectors_pass_through_its_generator),
            KTEST_CASE(async_md5_passes_its_vectors_completing_later),
            KTEST_CASE(gcm_aes_vectors_pass_through_its_own_generator), KTEST_CASE(crc32c_passes_its_procedure));
