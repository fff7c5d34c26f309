// The self-test manager: `alg_test` finds an implementation's descriptors
// in the table (crypto/testmgr_table.cpp) and runs their known-answer
// procedures against it, one per kind of algorithm.
//
// Runs in the manager's "cryptomgr_test" threads and may sleep anywhere:
// every procedure allocates its transform by driver name, eight pages of
// test buffers and its requests, and waits for asynchronous completions.
// A failure logs what went wrong and returns a negative error; in FIPS
// mode a test that ran and failed stops the system.
#include "testmgr.h"

#include <tovix/crypto.h>
#include <tovix/crypto/algapi.h>
#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fips.h>
#include <tovix/gfp.h>
#include <tovix/hexdump.h>
#include <tovix/mm.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

constexpr unsigned int XBUFSIZE = 8;
constexpr unsigned int MAX_IVLEN = 32;
constexpr unsigned int MAX_DIGEST_SIZE = 64;
constexpr int ENCRYPT = 1;
constexpr int DECRYPT = 0;
// A key that should have been refused was taken: the pass ends there, with
// setkey's own answer, 0.
constexpr int key_mismatch = 2;

// Where chunk k of a chunked vector lies in the eight test pages: spread
// over pages, at odd offsets, some close to a page's end.
constexpr unsigned int IDX[MAX_TAP] = {32, 32400, 1, 8193, 22222, 17101, 27333, 3000};

// Chunks are written one page at a time; a chunk must not cross its page.
inline unsigned int idx_page(unsigned int k) { return IDX[k] >> PAGE_SHIFT; }
inline unsigned int idx_offset(unsigned int k) { return IDX[k] & (PAGE_SIZE - 1); }

// Eight pages of test data, freed with the procedure.
class test_pages {
public:
    test_pages()
    {
        for (unsigned int i = 0; i < XBUFSIZE; i++) {
            page_[i] = (char *)__get_free_page(GFP_KERNEL_CTX);
            if (!page_[i]) {
                release(i);
                ok_ = false;
                return;
            }
        }
        ok_ = true;
    }
    ~test_pages()
    {
        if (ok_)
            release(XBUFSIZE);
    }
    test_pages(const test_pages &) = delete;
    test_pages &operator=(const test_pages &) = delete;

    bool ok() const { return ok_; }
    char *operator[](unsigned int i) { return page_[i]; }
    char *chunk(unsigned int k) { return page_[idx_page(k)] + idx_offset(k); }

private:
    void release(unsigned int n)
    {
        for (unsigned int i = 0; i < n; i++)
            free_page((unsigned long)page_[i]);
    }

    char *page_[XBUFSIZE] = {};
    bool ok_ = false;
};

// An asynchronous request's outcome.
struct tcrypt_result {
    struct completion completion;
    int err;
};

void tcrypt_complete(crypto_async_request *req, int err)
{
    auto *res = (tcrypt_result *)req->data;
    // The request went from the backlog into the queue: the real answer is
    // still to come.
    if (err == -EINPROGRESS)
        return;
    res->err = err;
    complete(&res->completion);
}

void tcrypt_init(tcrypt_result *res)
{
    init_completion(&res->completion);
    res->err = 0;
}

// The outcome of an operation that may have gone asynchronous.
int wait_async_op(tcrypt_result *res, int ret)
{
    if (ret == -EINPROGRESS || ret == -EBUSY) {
        wait_for_completion(&res->completion);
        reinit_completion(&res->completion);
        ret = res->err;
    }
    return ret;
}

void hexdump(const void *buf, unsigned int len)
{
    print_hex_dump(KERN_ERR, "", DUMP_PREFIX_OFFSET, 16, 1, buf, len, true);
}

void sg_set_buf(scatterlist *sg, const void *buf, unsigned int len)
{
    sg_set_page(sg, virt_to_page(buf), len, (unsigned int)((unsigned long)buf & (PAGE_SIZE - 1)));
}

// Bytes after a chunk's expected output that the operation wrote: each
// chunk is followed by a zero byte, when its page has room for one.
unsigned int corrupted_after(const char *end)
{
    unsigned int n = 0;
    while (((unsigned long)(end + n) & (PAGE_SIZE - 1)) && end[n])
        n++;
    return n;
}

// ---------------------------------------------------------------- single-block ciphers

int test_cipher(crypto_cipher *tfm, int enc, const cipher_testvec *vecs, unsigned int count)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm));
    const char *e = enc == ENCRYPT ? "encryption" : "decryption";
    test_pages xbuf;
    if (!xbuf.ok())
        return -ENOMEM;

    int j = 0;
    for (unsigned int i = 0; i < count; i++) {
        const cipher_testvec &v = vecs[i];
        if (v.np)
            continue;
        j++;
        if (WARN_ON(v.ilen > PAGE_SIZE))
            return -EINVAL;
        u8 *data = (u8 *)xbuf[0];
        memcpy(data, v.input, v.ilen);

        crypto_cipher_clear_flags(tfm, ~0u);
        if (v.wk)
            crypto_cipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
        int ret = crypto_cipher_setkey(tfm, (const u8 *)v.key, v.klen);
        if (!ret == (bool)v.fail) {
            pr_err("alg: cipher: setkey failed on test %d for %s: flags=%x\n", j, algo,
                   crypto_cipher_get_flags(tfm));
            return ret;
        }
        if (ret)
            continue;

        const unsigned int bs = crypto_cipher_blocksize(tfm);
        for (unsigned int k = 0; k < v.ilen; k += bs) {
            if (enc == ENCRYPT)
                crypto_cipher_encrypt_one(tfm, data + k, data + k);
            else
                crypto_cipher_decrypt_one(tfm, data + k, data + k);
        }
        if (memcmp(data, v.result, v.rlen)) {
            pr_err("alg: cipher: Test %d failed on %s for %s\n", j, e, algo);
            hexdump(data, v.rlen);
            return -EINVAL;
        }
    }
    return 0;
}

int alg_test_cipher(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    crypto_cipher *tfm = crypto_alloc_cipher(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: cipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return (int)PTR_ERR(tfm);
    }
    const cipher_test_suite &s = desc->suite.cipher;
    int err = 0;
    if (s.enc.vecs)
        err = test_cipher(tfm, ENCRYPT, s.enc.vecs, s.enc.count);
    if (!err && s.dec.vecs)
        err = test_cipher(tfm, DECRYPT, s.dec.vecs, s.dec.count);
    crypto_free_cipher(tfm);
    return err;
}

// ---------------------------------------------------------------- block ciphers

// The outcome of a request, waited for when it went asynchronous.
int skcipher_run(ablkcipher_request *req, tcrypt_result *res, int enc)
{
    int ret = enc == ENCRYPT ? crypto_ablkcipher_encrypt(req) : crypto_ablkcipher_decrypt(req);
    return wait_async_op(res, ret);
}

// One pass over a direction's vectors: in place or into a separate
// destination, with the linear data `align_offset` bytes into its page.
int test_skcipher_pass(crypto_ablkcipher *tfm, int enc, const cipher_testvec *vecs, unsigned int count,
                       bool diff_dst, unsigned int align_offset)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_ablkcipher_tfm(tfm));
    const char *e = enc == ENCRYPT ? "encryption" : "decryption";
    const char *d = diff_dst ? "-ddst" : "";
    const unsigned int ivsize = crypto_ablkcipher_ivsize(tfm);
    test_pages xbuf, xoutbuf;
    if (!xbuf.ok() || !xoutbuf.ok())
        return -ENOMEM;

    tcrypt_result result;
    tcrypt_init(&result);
    ablkcipher_request *req = ablkcipher_request_alloc(tfm, GFP_KERNEL_CTX);
    if (!req) {
        pr_err("alg: skcipher%s: Failed to allocate request for %s\n", d, algo);
        return -ENOMEM;
    }
    ablkcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &result);

    scatterlist sg[MAX_TAP], sgout[MAX_TAP];
    u8 iv[MAX_IVLEN];
    int ret = 0;
    auto load_iv = [&](const cipher_testvec &v) {
        memset(iv, 0, sizeof(iv));
        if (v.iv)
            memcpy(iv, v.iv, ivsize < MAX_IVLEN ? ivsize : MAX_IVLEN);
    };
    // 0 with the key set, 1 when the vector expected the refusal it got,
    // else the pass ends with what setkey answered (key_mismatch for 0).
    auto set_key = [&](const cipher_testvec &v, int j, const char *what) {
        crypto_ablkcipher_clear_flags(tfm, ~0u);
        if (v.wk)
            crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
        int err = crypto_ablkcipher_setkey(tfm, (const u8 *)v.key, v.klen);
        if (!err == (bool)v.fail) {
            pr_err("alg: skcipher%s: setkey failed on %s %d for %s: flags=%x\n", d, what, j, algo,
                   crypto_ablkcipher_get_flags(tfm));
            return err ? err : key_mismatch;
        }
        return err ? 1 : 0;
    };

    int j = 0;
    for (unsigned int i = 0; i < count && !ret; i++) {
        const cipher_testvec &v = vecs[i];
        if (v.np && !v.also_non_np)
            continue;
        j++;
        if (WARN_ON(align_offset + v.ilen > PAGE_SIZE)) {
            ret = -EINVAL;
            break;
        }
        load_iv(v);
        char *data = xbuf[0] + align_offset;
        memcpy(data, v.input, v.ilen);
        int k = set_key(v, j, "test");
        if (k == 1)
            continue;
        if (k) {
            ret = k == key_mismatch ? 0 : k;
            goto done;
        }
        sg_init_one(&sg[0], data, v.ilen);
        if (diff_dst) {
            data = xoutbuf[0] + align_offset;
            sg_init_one(&sgout[0], data, v.ilen);
        }
        ablkcipher_request_set_crypt(req, sg, diff_dst ? sgout : sg, v.ilen, iv);
        ret = skcipher_run(req, &result, enc);
        if (ret) {
            pr_err("alg: skcipher%s: %s failed on test %d for %s: ret=%d\n", d, e, j, algo, -ret);
            break;
        }
        if (memcmp(data, v.result, v.rlen)) {
            pr_err("alg: skcipher%s: Test %d failed on %s for %s\n", d, j, e, algo);
            hexdump(data, v.rlen);
            ret = -EINVAL;
        }
    }

    // Chunked vectors, at the chunk positions only.
    j = 0;
    for (unsigned int i = 0; i < count && !ret && !align_offset; i++) {
        const cipher_testvec &v = vecs[i];
        if (!v.np)
            continue;
        j++;
        load_iv(v);
        int k = set_key(v, j, "chunk test");
        if (k == 1)
            continue;
        if (k) {
            ret = k == key_mismatch ? 0 : k;
            goto done;
        }

        unsigned int temp = 0;
        sg_init_table(sg, v.np);
        if (diff_dst)
            sg_init_table(sgout, v.np);
        for (int c = 0; c < v.np; c++) {
            if (WARN_ON(idx_offset(c) + v.tap[c] > PAGE_SIZE)) {
                ret = -EINVAL;
                break;
            }
            char *q = xbuf.chunk(c);
            memcpy(q, v.input + temp, v.tap[c]);
            if (idx_offset(c) + v.tap[c] < PAGE_SIZE)
                q[v.tap[c]] = 0;
            sg_set_buf(&sg[c], q, v.tap[c]);
            if (diff_dst) {
                q = xoutbuf.chunk(c);
                memset(q, 0, v.tap[c]);
                if (idx_offset(c) + v.tap[c] < PAGE_SIZE)
                    q[v.tap[c]] = 0;
                sg_set_buf(&sgout[c], q, v.tap[c]);
            }
            temp += v.tap[c];
        }
        if (ret)
            break;

        ablkcipher_request_set_crypt(req, sg, diff_dst ? sgout : sg, v.ilen, iv);
        ret = skcipher_run(req, &result, enc);
        if (ret) {
            pr_err("alg: skcipher%s: %s failed on chunk test %d for %s: ret=%d\n", d, e, j, algo, -ret);
            break;
        }

        temp = 0;
        for (int c = 0; c < v.np && !ret; c++) {
            char *q = diff_dst ? xoutbuf.chunk(c) : xbuf.chunk(c);
            if (memcmp(q, v.result + temp, v.tap[c])) {
                pr_err("alg: skcipher%s: Chunk test %d failed on %s at page %u for %s\n", d, j, e, c, algo);
                hexdump(q, v.tap[c]);
                ret = -EINVAL;
                break;
            }
            unsigned int n = corrupted_after(q + v.tap[c]);
            if (n) {
                pr_err("alg: skcipher%s: Result buffer corruption in chunk test %d on %s at page %u for %s: %u bytes:\n",
                       d, j, e, c, algo, n);
                hexdump(q + v.tap[c], n);
                ret = -EINVAL;
            }
            temp += v.tap[c];
        }
    }

done:
    ablkcipher_request_free(req);
    return ret;
}

int test_skcipher(crypto_ablkcipher *tfm, int enc, const cipher_testvec *vecs, unsigned int count)
{
    int ret = test_skcipher_pass(tfm, enc, vecs, count, false, 0);
    if (!ret)
        ret = test_skcipher_pass(tfm, enc, vecs, count, true, 0);
    if (!ret)
        ret = test_skcipher_pass(tfm, enc, vecs, count, true, 1);
    unsigned int alignmask = crypto_ablkcipher_alignmask(tfm);
    if (!ret && alignmask)
        ret = test_skcipher_pass(tfm, enc, vecs, count, true, alignmask + 1);
    return ret;
}

// ---------------------------------------------------------------- AEAD

int aead_run(aead_request *req, tcrypt_result *res, int enc)
{
    int ret = enc == ENCRYPT ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
    return wait_async_op(res, ret);
}

int test_aead_pass(crypto_aead *tfm, int enc, const aead_testvec *vecs, unsigned int count, bool diff_dst,
                   unsigned int align_offset)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm));
    const char *e = enc == ENCRYPT ? "encryption" : "decryption";
    const char *d = diff_dst ? "-ddst" : "";
    const unsigned int ivsize = crypto_aead_ivsize(tfm);
    test_pages xbuf, axbuf, xoutbuf;
    if (!xbuf.ok() || !axbuf.ok() || !xoutbuf.ok())
        return -ENOMEM;

    tcrypt_result result;
    tcrypt_init(&result);
    aead_request *req = aead_request_alloc(tfm, GFP_KERNEL_CTX);
    if (!req) {
        pr_err("alg: aead%s: Failed to allocate request for %s\n", d, algo);
        return -ENOMEM;
    }
    aead_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &result);

    scatterlist sg[MAX_TAP], sgout[MAX_TAP], asg[MAX_TAP];
    u8 iv[MAX_IVLEN];
    int ret = 0;
    auto prepare = [&](const aead_testvec &v, int j, const char *what) {
        memset(iv, 0, sizeof(iv));
        if (v.iv)
            memcpy(iv, v.iv, ivsize < MAX_IVLEN ? ivsize : MAX_IVLEN);
        crypto_aead_clear_flags(tfm, ~0u);
        if (v.wk)
            crypto_aead_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
        int err = crypto_aead_setkey(tfm, (const u8 *)v.key, v.klen);
        if (!err == (bool)v.fail) {
            pr_err("alg: aead%s: setkey failed on %s %d for %s: flags=%x\n", d, what, j, algo,
                   crypto_aead_get_flags(tfm));
            return err ? err : key_mismatch;
        }
        if (err)
            return 1;
        unsigned int authsize = v.rlen > v.ilen ? v.rlen - v.ilen : v.ilen - v.rlen;
        err = crypto_aead_setauthsize(tfm, authsize);
        if (err) {
            pr_err("alg: aead%s: Failed to set authsize to %u on test %d for %s\n", d, authsize, j, algo);
            return err;
        }
        return 0;
    };
    // The outcome against the vector's: 1 when a decryption that had to
    // fail verification did.
    auto check_run = [&](const aead_testvec &v, int j, int err, const char *what) {
        if (err == -EBADMSG && v.novrfy)
            return 1;
        if (!err && v.novrfy) {
            pr_err("alg: aead%s: %s failed on %s %d for %s: ret was 0, expected -EBADMSG\n", d, e, what, j, algo);
            return -EBADMSG;
        }
        if (err) {
            pr_err("alg: aead%s: %s failed on %s %d for %s: ret=%d\n", d, e, what, j, algo, -err);
            return err;
        }
        return 0;
    };

    int j = 0;
    for (unsigned int i = 0; i < count && !ret; i++) {
        const aead_testvec &v = vecs[i];
        if (v.np)
            continue;
        j++;
        const unsigned int authsize = v.rlen > v.ilen ? v.rlen - v.ilen : v.ilen - v.rlen;
        if (WARN_ON(align_offset + v.ilen + authsize > PAGE_SIZE || v.alen > PAGE_SIZE)) {
            ret = -EINVAL;
            break;
        }
        char *input = xbuf[0] + align_offset;
        char *assoc = axbuf[0];
        memcpy(input, v.input, v.ilen);
        memcpy(assoc, v.assoc, v.alen);
        int k = prepare(v, j, "test");
        if (k == 1)
            continue;
        if (k) {
            ret = k == key_mismatch ? 0 : k;
            goto done;
        }
        // Encryption appends the tag: the buffers have room for it.
        const unsigned int room = v.ilen + (enc == ENCRYPT ? authsize : 0);
        char *output = input;
        sg_init_one(&sg[0], input, room);
        if (diff_dst) {
            output = xoutbuf[0] + align_offset;
            sg_init_one(&sgout[0], output, room);
        }
        sg_init_one(&asg[0], assoc, v.alen);
        aead_request_set_crypt(req, sg, diff_dst ? sgout : sg, v.ilen, iv);
        aead_request_set_assoc(req, asg, v.alen);
        k = check_run(v, j, aead_run(req, &result, enc), "test");
        if (k == 1)
            continue;
        if (k) {
            ret = k == key_mismatch ? 0 : k;
            goto done;
        }
        if (memcmp(output, v.result, v.rlen)) {
            pr_err("alg: aead%s: Test %d failed on %s for %s\n", d, j, e, algo);
            hexdump(output, v.rlen);
            ret = -EINVAL;
        }
    }

    j = 0;
    for (unsigned int i = 0; i < count && !ret && !align_offset; i++) {
        const aead_testvec &v = vecs[i];
        if (!v.np)
            continue;
        j++;
        int k = prepare(v, j, "chunk test");
        if (k == 1)
            continue;
        if (k) {
            ret = k;
            break;
        }
        const unsigned int authsize = v.rlen > v.ilen ? v.rlen - v.ilen : v.ilen - v.rlen;

        unsigned int temp = 0;
        sg_init_table(sg, v.np);
        if (diff_dst)
            sg_init_table(sgout, v.np);
        for (int c = 0; c < v.np; c++) {
            // The last chunk takes the tag an encryption appends.
            unsigned int extra = (c == v.np - 1 && enc == ENCRYPT) ? authsize : 0;
            if (WARN_ON(idx_offset(c) + v.tap[c] + extra > PAGE_SIZE)) {
                ret = -EINVAL;
                break;
            }
            char *q = xbuf.chunk(c);
            memcpy(q, v.input + temp, v.tap[c]);
            if (idx_offset(c) + v.tap[c] + extra < PAGE_SIZE)
                q[v.tap[c] + extra] = 0;
            sg_set_buf(&sg[c], q, v.tap[c] + extra);
            if (diff_dst) {
                q = xoutbuf.chunk(c);
                memset(q, 0, v.tap[c] + extra);
                if (idx_offset(c) + v.tap[c] + extra < PAGE_SIZE)
                    q[v.tap[c] + extra] = 0;
                sg_set_buf(&sgout[c], q, v.tap[c] + extra);
            }
            temp += v.tap[c];
        }
        if (ret)
            break;
        temp = 0;
        sg_init_table(asg, v.anp ? v.anp : 1);
        if (!v.anp) {
            memcpy(axbuf[0], v.assoc, v.alen);
            sg_init_one(&asg[0], axbuf[0], v.alen);
        }
        for (int c = 0; c < v.anp; c++) {
            if (WARN_ON(idx_offset(c) + v.atap[c] > PAGE_SIZE)) {
                ret = -EINVAL;
                break;
            }
            char *q = axbuf.chunk(c);
            memcpy(q, v.assoc + temp, v.atap[c]);
            sg_set_buf(&asg[c], q, v.atap[c]);
            temp += v.atap[c];
        }
        if (ret)
            break;

        aead_request_set_crypt(req, sg, diff_dst ? sgout : sg, v.ilen, iv);
        aead_request_set_assoc(req, asg, v.alen);
        k = check_run(v, j, aead_run(req, &result, enc), "chunk test");
        if (k == 1)
            continue;
        if (k) {
            ret = k;
            break;
        }

        temp = 0;
        for (int c = 0; c < v.np && !ret; c++) {
            char *q = diff_dst ? xoutbuf.chunk(c) : xbuf.chunk(c);
            unsigned int n = v.tap[c];
            if (c == v.np - 1)
                n = v.rlen - temp;
            if (memcmp(q, v.result + temp, n)) {
                pr_err("alg: aead%s: Chunk test %d failed on %s at page %u for %s\n", d, j, e, c, algo);
                hexdump(q, n);
                ret = -EINVAL;
                break;
            }
            unsigned int bad = corrupted_after(q + n);
            if (bad) {
                pr_err("alg: aead%s: Result buffer corruption in chunk test %d on %s at page %u for %s: %u bytes:\n",
                       d, j, e, c, algo, bad);
                hexdump(q + n, bad);
                ret = -EINVAL;
            }
            temp += v.tap[c];
        }
    }

done:
    aead_request_free(req);
    return ret;
}

int test_aead(crypto_aead *tfm, int enc, const aead_testvec *vecs, unsigned int count)
{
    int ret = test_aead_pass(tfm, enc, vecs, count, false, 0);
    if (!ret)
        ret = test_aead_pass(tfm, enc, vecs, count, true, 0);
    if (!ret)
        ret = test_aead_pass(tfm, enc, vecs, count, true, 1);
    unsigned int alignmask = crypto_aead_alignmask(tfm);
    if (!ret && alignmask)
        ret = test_aead_pass(tfm, enc, vecs, count, true, alignmask + 1);
    return ret;
}

// ---------------------------------------------------------------- hashes

int test_hash_pass(crypto_ahash *tfm, const hash_testvec *vecs, unsigned int count, bool use_digest,
                   unsigned int align_offset)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm));
    const unsigned int digestsize = crypto_ahash_digestsize(tfm);
    test_pages xbuf;
    if (!xbuf.ok())
        return -ENOMEM;
    if (WARN_ON(digestsize > MAX_DIGEST_SIZE))
        return -EINVAL;

    tcrypt_result tresult;
    tcrypt_init(&tresult);
    ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL_CTX);
    if (!req) {
        pr_err("alg: hash: Failed to allocate request for %s\n", algo);
        return -ENOMEM;
    }
    ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &tresult);

    u8 result[MAX_DIGEST_SIZE];
    scatterlist sg[MAX_TAP];
    int ret = 0;
    int j = 0;
    for (unsigned int i = 0; i < count && !ret; i++) {
        const hash_testvec &v = vecs[i];
        if (v.np)
            continue;
        j++;
        memset(result, 0, sizeof(result));
        if (WARN_ON(align_offset + v.psize > PAGE_SIZE)) {
            ret = -EINVAL;
            break;
        }
        char *data = xbuf[0] + align_offset;
        memcpy(data, v.plaintext, v.psize);
        sg_init_one(&sg[0], data, v.psize);
        if (v.ksize) {
            crypto_ahash_clear_flags(tfm, ~0u);
            ret = crypto_ahash_setkey(tfm, (const u8 *)v.key, v.ksize);
            if (ret) {
                pr_err("alg: hash: setkey failed on test %d for %s: ret=%d\n", j, algo, -ret);
                break;
            }
        }
        ahash_request_set_crypt(req, sg, result, v.psize);
        if (use_digest) {
            ret = wait_async_op(&tresult, crypto_ahash_digest(req));
            if (ret) {
                pr_err("alg: hash: digest failed on test %d for %s: ret=%d\n", j, algo, -ret);
                break;
            }
        } else {
            ret = wait_async_op(&tresult, crypto_ahash_init(req));
            if (ret) {
                pr_err("alt: hash: init failed on test %d for %s: ret=%d\n", j, algo, -ret);
                break;
            }
            ret = wait_async_op(&tresult, crypto_ahash_update(req));
            if (ret) {
                pr_err("alt: hash: update failed on test %d for %s: ret=%d\n", j, algo, -ret);
                break;
            }
            ret = wait_async_op(&tresult, crypto_ahash_final(req));
            if (ret) {
                pr_err("alt: hash: final failed on test %d for %s: ret=%d\n", j, algo, -ret);
                break;
            }
        }
        if (memcmp(result, v.digest, digestsize)) {
            pr_err("alg: hash: Test %d failed for %s\n", j, algo);
            hexdump(result, digestsize);
            ret = -EINVAL;
        }
    }

    j = 0;
    for (unsigned int i = 0; i < count && !ret && !align_offset; i++) {
        const hash_testvec &v = vecs[i];
        if (!v.np)
            continue;
        j++;
        memset(result, 0, sizeof(result));
        unsigned int temp = 0;
        sg_init_table(sg, v.np);
        for (unsigned int c = 0; c < v.np; c++) {
            if (WARN_ON(idx_offset(c) + v.tap[c] > PAGE_SIZE)) {
                ret = -EINVAL;
                break;
            }
            char *q = xbuf.chunk(c);
            memcpy(q, v.plaintext + temp, v.tap[c]);
            sg_set_buf(&sg[c], q, v.tap[c]);
            temp += v.tap[c];
        }
        if (ret)
            break;
        if (v.ksize) {
            crypto_ahash_clear_flags(tfm, ~0u);
            ret = crypto_ahash_setkey(tfm, (const u8 *)v.key, v.ksize);
            if (ret) {
                pr_err("alg: hash: setkey failed on chunking test %d for %s: ret=%d\n", j, algo, -ret);
                break;
            }
        }
        ahash_request_set_crypt(req, sg, result, v.psize);
        ret = wait_async_op(&tresult, crypto_ahash_digest(req));
        if (ret) {
            pr_err("alg: hash: digest failed on chunking test %d for %s: ret=%d\n", j, algo, -ret);
            break;
        }
        if (memcmp(result, v.digest, digestsize)) {
            pr_err("alg: hash: Chunking test %d failed for %s\n", j, algo);
            hexdump(result, digestsize);
            ret = -EINVAL;
        }
    }

    ahash_request_free(req);
    return ret;
}

int test_hash(crypto_ahash *tfm, const hash_testvec *vecs, unsigned int count, bool use_digest)
{
    int ret = test_hash_pass(tfm, vecs, count, use_digest, 0);
    if (!ret)
        ret = test_hash_pass(tfm, vecs, count, use_digest, 1);
    unsigned int alignmask = crypto_ahash_alignmask(tfm);
    if (!ret && alignmask)
        ret = test_hash_pass(tfm, vecs, count, use_digest, alignmask + 1);
    return ret;
}

// ---------------------------------------------------------------- compressors

int test_comp(crypto_comp *tfm, const comp_testvec *ctemplate, const comp_testvec *dtemplate, unsigned int ctcount,
              unsigned int dtcount)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_comp_tfm(tfm));
    u8 *result = (u8 *)kmalloc(COMP_BUF_SIZE, GFP_KERNEL_CTX);
    if (!result)
        return -ENOMEM;

    int ret = 0;
    const struct {
        const comp_testvec *vecs;
        unsigned int count;
        bool compress;
    } dirs[] = {{ctemplate, ctcount, true}, {dtemplate, dtcount, false}};
    for (const auto &dir : dirs) {
        const char *what = dir.compress ? "compression" : "decompression";
        const char *What = dir.compress ? "Compression" : "Decompression";
        for (unsigned int i = 0; i < dir.count && !ret; i++) {
            const comp_testvec &v = dir.vecs[i];
            memset(result, 0, COMP_BUF_SIZE);
            unsigned int dlen = COMP_BUF_SIZE;
            ret = dir.compress ? crypto_comp_compress(tfm, (const u8 *)v.input, v.inlen, result, &dlen)
                               : crypto_comp_decompress(tfm, (const u8 *)v.input, v.inlen, result, &dlen);
            if (ret) {
                pr_err("alg: comp: %s failed on test %d for %s: ret=%d\n", what, i + 1, algo, -ret);
                break;
            }
            if ((int)dlen != v.outlen) {
                pr_err("alg: comp: %s test %d failed for %s: output len = %d\n", What, i + 1, algo, dlen);
                ret = -EINVAL;
                break;
            }
            if (memcmp(result, v.output, dlen)) {
                pr_err("alg: comp: %s test %d failed for %s\n", What, i + 1, algo);
                hexdump(result, dlen);
                ret = -EINVAL;
            }
        }
        if (ret)
            break;
    }
    kfree(result);
    return ret;
}

// ---------------------------------------------------------------- partial compressors

struct pcomp_ops {
    const char *what, *What;
    int (*setup)(crypto_pcomp *tfm, const void *params, unsigned int len);
    int (*init)(crypto_pcomp *tfm);
    int (*update)(crypto_pcomp *tfm, comp_request *req);
    int (*final)(crypto_pcomp *tfm, comp_request *req);
};

int test_pcomp_dir(crypto_pcomp *tfm, const pcomp_ops &ops, const pcomp_testvec *vecs, unsigned int count)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_pcomp_tfm(tfm));
    char *result = (char *)kmalloc(COMP_BUF_SIZE, GFP_KERNEL_CTX);
    if (!result)
        return -ENOMEM;

    int res = 0;
    for (unsigned int i = 0; i < count && !res; i++) {
        const pcomp_testvec &v = vecs[i];
        memset(result, 0, COMP_BUF_SIZE);
        int error = ops.setup(tfm, v.params, v.paramsize);
        if (error) {
            pr_err("alg: pcomp: %s setup failed on test %d for %s: error=%d\n", ops.what, i + 1, algo, error);
            res = error;
            break;
        }
        error = ops.init(tfm);
        if (error) {
            pr_err("alg: pcomp: %s init failed on test %d for %s: error=%d\n", ops.what, i + 1, algo, error);
            res = error;
            break;
        }

        comp_request req;
        req.next_in = v.input;
        req.avail_in = v.inlen / 2;
        req.next_out = result;
        req.avail_out = v.outlen / 2;
        // An update may stop for more input only when it took all it had.
        auto update = [&](int *produced) {
            int r = ops.update(tfm, &req);
            if (r < 0 && (r != -EAGAIN || req.avail_in)) {
                pr_err("alg: pcomp: %s update failed on test %d for %s: error=%d\n", ops.what, i + 1, algo, r);
                return r;
            }
            if (r > 0)
                *produced += r;
            return 0;
        };
        int produced = 0;
        res = update(&produced);
        if (res)
            break;
        // The rest of the input, with the output window as it was.
        req.avail_in += (v.inlen + 1) / 2;
        res = update(&produced);
        if (res)
            break;
        // Then the whole of the output buffer for the final call.
        req.avail_out += COMP_BUF_SIZE - v.outlen / 2;
        error = ops.final(tfm, &req);
        if (error < 0) {
            pr_err("alg: pcomp: %s final failed on test %d for %s: error=%d\n", ops.what, i + 1, algo, error);
            res = error;
            break;
        }
        if (error > 0)
            produced += error;

        int written = (int)(COMP_BUF_SIZE - req.avail_out);
        if (written != v.outlen) {
            pr_err("alg: comp: %s test %d failed for %s: output len = %d (expected %d)\n", ops.What, i + 1, algo,
                   written, v.outlen);
            res = -EINVAL;
            break;
        }
        if (produced != v.outlen) {
            pr_err("alg: comp: %s test %d failed for %s: returned len = %u (expected %d)\n", ops.What, i + 1, algo,
                   (unsigned int)produced, v.outlen);
            res = -EINVAL;
            break;
        }
        if (memcmp(result, v.output, v.outlen)) {
            pr_err("alg: pcomp: %s test %d failed for %s\n", ops.What, i + 1, algo);
            hexdump(result, v.outlen);
            res = -EINVAL;
        }
    }
    kfree(result);
    return res;
}

int test_pcomp(crypto_pcomp *tfm, const pcomp_testvec *ctemplate, const pcomp_testvec *dtemplate, unsigned int ctcount,
               unsigned int dtcount)
{
    static const pcomp_ops comp_ops = {"compression", "Compression", crypto_compress_setup, crypto_compress_init,
                                       crypto_compress_update, crypto_compress_final};
    static const pcomp_ops decomp_ops = {"decompression", "Decompression", crypto_decompress_setup,
                                         crypto_decompress_init, crypto_decompress_update, crypto_decompress_final};
    int res = test_pcomp_dir(tfm, comp_ops, ctemplate, ctcount);
    if (!res)
        res = test_pcomp_dir(tfm, decomp_ops, dtemplate, dtcount);
    return res;
}

// ---------------------------------------------------------------- random number generators

int test_cprng(crypto_rng *tfm, const cprng_testvec *vecs, unsigned int count)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm));
    const unsigned int seedsize = crypto_rng_seedsize(tfm);
    u8 result[32];

    u8 *seed = (u8 *)kmalloc(seedsize ? seedsize : 1, GFP_KERNEL_CTX);
    if (!seed) {
        pr_err("alg: cprng: Failed to allocate seed space for %s\n", algo);
        return -ENOMEM;
    }

    int err = 0;
    for (unsigned int i = 0; i < count; i++) {
        const cprng_testvec &v = vecs[i];
        if (WARN_ON(v.rlen > sizeof(result) || (unsigned int)(v.vlen + v.klen + v.dtlen) > seedsize)) {
            err = -EINVAL;
            break;
        }
        memset(result, 0, sizeof(result));
        memcpy(seed, v.v, v.vlen);
        memcpy(seed + v.vlen, v.key, v.klen);
        memcpy(seed + v.vlen + v.klen, v.dt, v.dtlen);

        err = crypto_rng_reset(tfm, seed, seedsize);
        if (err) {
            pr_err("alg: cprng: Failed to reset rng for %s\n", algo);
            break;
        }
        for (unsigned int j = 0; j < v.loops; j++) {
            err = crypto_rng_get_bytes(tfm, result, v.rlen);
            if (err != v.rlen) {
                pr_err("alg: cprng: Failed to obtain the correct amount of random data for %s (requested %d, got %d)\n",
                       algo, v.rlen, err);
                break;
            }
        }
        if (err != v.rlen) {
            if (err >= 0)
                err = -EINVAL;
            break;
        }
        err = memcmp(result, v.result, v.rlen);
        if (err) {
            pr_err("alg: cprng: Test %d failed for %s\n", i, algo);
            hexdump(result, v.rlen);
            err = -EINVAL;
            break;
        }
    }
    kfree(seed);
    return err;
}

// The table is checked once, by the first test of the boot.  Two racing
// first tests may both check it: that only repeats the warnings.
constinit bool alg_test_descs_checked = false;

} // namespace

// ---------------------------------------------------------------- the procedures by kind

int alg_test_aead(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    crypto_aead *tfm = crypto_alloc_aead(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: aead: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return (int)PTR_ERR(tfm);
    }
    const aead_test_suite &s = desc->suite.aead;
    int err = 0;
    if (s.enc.count)
        err = test_aead(tfm, ENCRYPT, s.enc.vecs, s.enc.count);
    if (!err && s.dec.count)
        err = test_aead(tfm, DECRYPT, s.dec.vecs, s.dec.count);
    crypto_free_aead(tfm);
    return err;
}

int alg_test_skcipher(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    crypto_ablkcipher *tfm = crypto_alloc_ablkcipher(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: skcipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return (int)PTR_ERR(tfm);
    }
    const cipher_test_suite &s = desc->suite.cipher;
    int err = 0;
    if (s.enc.count)
        err = test_skcipher(tfm, ENCRYPT, s.enc.vecs, s.enc.count);
    if (!err && s.dec.count)
        err = test_skcipher(tfm, DECRYPT, s.dec.vecs, s.dec.count);
    crypto_free_ablkcipher(tfm);
    return err;
}

int alg_test_comp(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    crypto_comp *tfm = crypto_alloc_comp(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: comp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return (int)PTR_ERR(tfm);
    }
    const comp_test_suite &s = desc->suite.comp;
    int err = test_comp(tfm, s.comp.vecs, s.decomp.vecs, s.comp.count, s.decomp.count);
    crypto_free_comp(tfm);
    return err;
}

int alg_test_pcomp(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    crypto_pcomp *tfm = crypto_alloc_pcomp(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: pcomp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return (int)PTR_ERR(tfm);
    }
    const pcomp_test_suite &s = desc->suite.pcomp;
    int err = test_pcomp(tfm, s.comp.vecs, s.decomp.vecs, s.comp.count, s.decomp.count);
    crypto_free_pcomp(tfm);
    return err;
}

int alg_test_hash(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    crypto_ahash *tfm = crypto_alloc_ahash(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: hash: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return (int)PTR_ERR(tfm);
    }
    const hash_test_suite &s = desc->suite.hash;
    int err = test_hash(tfm, s.vecs, s.count, true);
    if (!err)
        err = test_hash(tfm, s.vecs, s.count, false);
    crypto_free_ahash(tfm);
    return err;
}

int alg_test_crc32c(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    int err = alg_test_hash(desc, driver, type, mask);
    if (err)
        return err;

    crypto_shash *tfm = crypto_alloc_shash(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: crc32c: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return (int)PTR_ERR(tfm);
    }

    // Finalising a state set by hand gives its complement: the state is
    // the running register, and the result its inverted bytes.
    constexpr u32 state = 0x1c2d3e4f;
    const unsigned int descsize = crypto_shash_descsize(tfm);
    auto *shash = (shash_desc *)kmalloc(sizeof(shash_desc) + (descsize > 4 ? descsize : 4), GFP_KERNEL_CTX);
    if (!shash) {
        crypto_free_shash(tfm);
        return -ENOMEM;
    }
    shash->tfm = tfm;
    shash->flags = 0;
    *(u32 *)shash_desc_ctx(shash) = state;
    u32 val = 0;
    err = crypto_shash_final(shash, (u8 *)&val);
    if (err) {
        pr_err("alg: crc32c: Operation failed for %s: %d\n", driver, err);
    } else if (val != ~state) {
        pr_err("alg: crc32c: Test failed for %s: %d\n", driver, err);
        err = -EINVAL;
    }
    kfree(shash);
    crypto_free_shash(tfm);
    return err;
}

int alg_test_cprng(const alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    crypto_rng *rng = crypto_alloc_rng(driver, type, mask);
    if (IS_ERR(rng)) {
        pr_err("alg: cprng: Failed to load transform for %s: %ld\n", driver, PTR_ERR(rng));
        return (int)PTR_ERR(rng);
    }
    int err = test_cprng(rng, desc->suite.cprng.vecs, desc->suite.cprng.count);
    crypto_free_rng(rng);
    return err;
}

// ---------------------------------------------------------------- the entry point

extern "C" int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
    if (!alg_test_descs_checked) {
        alg_check_test_descs_order(alg_test_descs, ALG_TEST_DESCS);
        alg_test_descs_checked = true;
    }

    int rc;
    if ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
        // A single-block cipher is tested through its ECB vectors, one
        // block at a time.
        char nalg[CRYPTO_MAX_ALG_NAME];
        if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
            return -ENAMETOOLONG;
        int i = alg_find_test(nalg);
        if (i < 0)
            goto notest;
        if (fips_enabled && !alg_test_descs[i].fips_allowed)
            return -EINVAL;
        rc = alg_test_cipher(alg_test_descs + i, driver, type, mask);
    } else {
        int i = alg_find_test(alg);
        int j = alg_find_test(driver);
        if (i < 0 && j < 0)
            goto notest;
        if (fips_enabled &&
            ((i >= 0 && !alg_test_descs[i].fips_allowed) || (j >= 0 && !alg_test_descs[j].fips_allowed)))
            return -EINVAL;
        rc = 0;
        if (i >= 0)
            rc |= alg_test_descs[i].test(alg_test_descs + i, driver, type, mask);
        if (j >= 0 && j != i)
            rc |= alg_test_descs[j].test(alg_test_descs + j, driver, type, mask);
    }

    if (fips_enabled && rc)
        panic("%s: %s alg self test failed in fips mode!\n", driver, alg);
    if (fips_enabled && !rc)
        pr_info("alg: self-tests for %s (%s) passed\n", driver, alg);
    return rc;

notest:
    pr_info("alg: No test for %s (%s)\n", alg, driver);
    return 0;
}
EXPORT_SYMBOL_GPL(alg_test);
