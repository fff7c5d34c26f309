// The crypto API: cryptographic transforms by algorithm name.
//
// An algorithm (`crypto_alg`) is one implementation of a named function
// ("aes", "cbc(aes)"), registered in one global list.  A user asks for a
// name with a type and a mask and gets a transform (`crypto_tfm`, or a
// typed frontend around one) that carries its own key and state; the
// lookup picks the tested implementation of highest priority, loading a
// module or building a template instance when none is there.  The
// transform holds a reference on its algorithm and on its module until it
// is freed, so an algorithm in use never goes away under it.
//
// Allocation may sleep (lookups take a sleeping lock, load modules and
// wait for builds and self-tests); the operations of a transform don't,
// unless the request says it may (CRYPTO_TFM_REQ_MAY_SLEEP).  Errors are
// negative error numbers or pointers that encode one.
//
// This header holds what users and implementers share: the records of
// every algorithm type (the unions in `crypto_alg` and `crypto_tfm` need
// them all), the typed frontends and their small inline operations.
// Registration, templates, spawns and walks are <tovix/crypto/algapi.h>.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/compiler.h>
#include <tovix/err.h>
#include <tovix/list.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/types.h>

struct module;
struct rtattr;
struct seq_file;
struct sk_buff;
struct scatterlist;

extern "C" {

// ---- The flag word of an algorithm

constexpr u32 CRYPTO_ALG_TYPE_MASK = 0x0000000f;
constexpr u32 CRYPTO_ALG_TYPE_CIPHER = 0x00000001;
constexpr u32 CRYPTO_ALG_TYPE_COMPRESS = 0x00000002;
constexpr u32 CRYPTO_ALG_TYPE_AEAD = 0x00000003;
constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER = 0x00000004;
constexpr u32 CRYPTO_ALG_TYPE_ABLKCIPHER = 0x00000005;
constexpr u32 CRYPTO_ALG_TYPE_GIVCIPHER = 0x00000006;
constexpr u32 CRYPTO_ALG_TYPE_DIGEST = 0x00000008;
constexpr u32 CRYPTO_ALG_TYPE_HASH = 0x00000008;
constexpr u32 CRYPTO_ALG_TYPE_SHASH = 0x00000009;
constexpr u32 CRYPTO_ALG_TYPE_AHASH = 0x0000000a;
constexpr u32 CRYPTO_ALG_TYPE_RNG = 0x0000000c;
constexpr u32 CRYPTO_ALG_TYPE_PCOMPRESS = 0x0000000f;

// Group masks: 0xe takes hash and shash (the older hash interface), 0xc
// takes every hash type, and every block cipher type.
constexpr u32 CRYPTO_ALG_TYPE_HASH_MASK = 0x0000000e;
constexpr u32 CRYPTO_ALG_TYPE_AHASH_MASK = 0x0000000c;
constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER_MASK = 0x0000000c;

constexpr u32 CRYPTO_ALG_LARVAL = 0x00000010;
constexpr u32 CRYPTO_ALG_DEAD = 0x00000020;
constexpr u32 CRYPTO_ALG_DYING = 0x00000040;
constexpr u32 CRYPTO_ALG_ASYNC = 0x00000080;
constexpr u32 CRYPTO_ALG_NEED_FALLBACK = 0x00000100;
constexpr u32 CRYPTO_ALG_GENIV = 0x00000200;
constexpr u32 CRYPTO_ALG_TESTED = 0x00000400;
constexpr u32 CRYPTO_ALG_INSTANCE = 0x00000800;

// ---- Transform flags: bits 8-19 requests by the user, 20-31 results

constexpr u32 CRYPTO_TFM_REQ_MASK = 0x000fff00;
constexpr u32 CRYPTO_TFM_RES_MASK = 0xfff00000;
constexpr u32 CRYPTO_TFM_REQ_WEAK_KEY = 0x00000100;
constexpr u32 CRYPTO_TFM_REQ_MAY_SLEEP = 0x00000200;
constexpr u32 CRYPTO_TFM_REQ_MAY_BACKLOG = 0x00000400;
constexpr u32 CRYPTO_TFM_RES_WEAK_KEY = 0x00100000;
constexpr u32 CRYPTO_TFM_RES_BAD_KEY_LEN = 0x00200000;
constexpr u32 CRYPTO_TFM_RES_BAD_KEY_SCHED = 0x00400000;
constexpr u32 CRYPTO_TFM_RES_BAD_BLOCK_LEN = 0x00800000;
constexpr u32 CRYPTO_TFM_RES_BAD_FLAGS = 0x01000000;

constexpr unsigned int CRYPTO_MAX_ALG_NAME = 64;

// Context areas of transforms and requests start on this boundary.
constexpr unsigned int CRYPTO_MINALIGN = 8;
#define CRYPTO_MINALIGN_ATTR __aligned(8)

struct crypto_tfm;
struct crypto_type;
struct crypto_alg;
struct crypto_async_request;
struct ablkcipher_request;
struct skcipher_givcrypt_request;
struct aead_request;
struct aead_givcrypt_request;
struct blkcipher_desc;
struct hash_desc;
struct crypto_ablkcipher;
struct crypto_aead;
struct crypto_blkcipher;
struct crypto_hash;
struct crypto_rng;

typedef void (*crypto_completion_t)(struct crypto_async_request *req, int err);

// The head of every asynchronous request.  `flags` are request flags
// (CRYPTO_TFM_REQ_MAY_SLEEP, CRYPTO_TFM_REQ_MAY_BACKLOG).
struct crypto_async_request {
    struct list_head list;
    crypto_completion_t complete;
    void *data;
    struct crypto_tfm *tfm;
    u32 flags;
};

// ---- Per-type descriptions in `cra_u`

struct ablkcipher_alg {
    int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen) = {};
    int (*encrypt)(struct ablkcipher_request *req) = {};
    int (*decrypt)(struct ablkcipher_request *req) = {};
    int (*givencrypt)(struct skcipher_givcrypt_request *req) = {};
    int (*givdecrypt)(struct skcipher_givcrypt_request *req) = {};
    const char *geniv = {}; // preferred IV-generator template, or null
    unsigned int min_keysize = {};
    unsigned int max_keysize = {};
    unsigned int ivsize = {};
};

struct aead_alg {
    int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen) = {};
    int (*setauthsize)(struct crypto_aead *tfm, unsigned int authsize) = {};
    int (*encrypt)(struct aead_request *req) = {};
    int (*decrypt)(struct aead_request *req) = {};
    int (*givencrypt)(struct aead_givcrypt_request *req) = {};
    int (*givdecrypt)(struct aead_givcrypt_request *req) = {};
    const char *geniv = {};
    unsigned int ivsize = {};
    unsigned int maxauthsize = {};
};

struct blkcipher_alg {
    int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen) = {};
    int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes) = {};
    int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes) = {};
    const char *geniv = {};
    unsigned int min_keysize = {};
    unsigned int max_keysize = {};
    unsigned int ivsize = {};
};

struct cipher_alg {
    unsigned int cia_min_keysize = {};
    unsigned int cia_max_keysize = {};
    int (*cia_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen) = {};
    void (*cia_encrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src) = {};
    void (*cia_decrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src) = {};
};

// `dlen` is in/out: the room at `dst` in, the bytes produced out.
struct compress_alg {
    int (*coa_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                        unsigned int *dlen) = {};
    int (*coa_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                          unsigned int *dlen) = {};
};

struct rng_alg {
    int (*rng_make_random)(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen) = {};
    int (*rng_reset)(struct crypto_rng *tfm, u8 *seed, unsigned int slen) = {};
    unsigned int seedsize = {};
};

#define cra_ablkcipher cra_u.ablkcipher
#define cra_aead cra_u.aead
#define cra_blkcipher cra_u.blkcipher
#define cra_cipher cra_u.cipher
#define cra_compress cra_u.compress
#define cra_rng cra_u.rng

// One algorithm implementation: static in the code that provides it, or
// allocated for a template instance.  Fields in this order.
struct crypto_alg {
    struct list_head cra_list = {};  // in crypto_alg_list
    struct list_head cra_users = {}; // spawns bound to this algorithm
    u32 cra_flags = {};
    unsigned int cra_blocksize = {}; // at most 512
    unsigned int cra_ctxsize = {};
    unsigned int cra_alignmask = {}; // 2^n - 1
    int cra_priority = {};           // larger wins; lookup larvals carry -1
    atomic_t cra_refcnt = {};
    char cra_name[CRYPTO_MAX_ALG_NAME] = {};
    char cra_driver_name[CRYPTO_MAX_ALG_NAME] = {};
    const struct crypto_type *cra_type = {}; // null for the cipher and compressor frontends
    union {
        struct ablkcipher_alg ablkcipher;
        struct aead_alg aead;
        struct blkcipher_alg blkcipher;
        struct cipher_alg cipher;
        struct compress_alg compress;
        struct rng_alg rng;
    } cra_u = {};
    int (*cra_init)(struct crypto_tfm *tfm) = {};
    void (*cra_exit)(struct crypto_tfm *tfm) = {};
    void (*cra_destroy)(struct crypto_alg *alg) = {};
    struct module *cra_module = {};
};

// ---- Per-type operation records in `crt_u`

struct ablkcipher_tfm {
    int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct ablkcipher_request *req);
    int (*decrypt)(struct ablkcipher_request *req);
    int (*givencrypt)(struct skcipher_givcrypt_request *req);
    int (*givdecrypt)(struct skcipher_givcrypt_request *req);
    struct crypto_ablkcipher *base; // where requests go
    unsigned int ivsize;
    unsigned int reqsize; // context bytes after an ablkcipher_request
};

struct aead_tfm {
    int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct aead_request *req);
    int (*decrypt)(struct aead_request *req);
    int (*givencrypt)(struct aead_givcrypt_request *req);
    int (*givdecrypt)(struct aead_givcrypt_request *req);
    struct crypto_aead *base;
    unsigned int ivsize;
    unsigned int authsize;
    unsigned int reqsize;
};

struct blkcipher_tfm {
    void *iv; // the transform's own IV buffer
    int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes);
    int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes);
};

struct cipher_tfm {
    int (*cit_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    void (*cit_encrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
    void (*cit_decrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

// The older synchronous hash interface over scatterlists.
struct hash_tfm {
    int (*init)(struct hash_desc *desc);
    int (*update)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nsg);
    int (*final)(struct hash_desc *desc, u8 *out);
    int (*digest)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nsg, u8 *out);
    int (*setkey)(struct crypto_hash *tfm, const u8 *key, unsigned int keylen);
    unsigned int digestsize;
};

struct compress_tfm {
    int (*cot_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                        unsigned int *dlen);
    int (*cot_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                          unsigned int *dlen);
};

struct rng_tfm {
    int (*rng_gen_random)(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen);
    int (*rng_reset)(struct crypto_rng *tfm, u8 *seed, unsigned int slen);
};

#define crt_ablkcipher crt_u.ablkcipher
#define crt_aead crt_u.aead
#define crt_blkcipher crt_u.blkcipher
#define crt_cipher crt_u.cipher
#define crt_hash crt_u.hash
#define crt_compress crt_u.compress
#define crt_rng crt_u.rng

// A transform: a 48-byte header, then the algorithm's context.
struct crypto_tfm {
    u32 crt_flags;
    union {
        struct ablkcipher_tfm ablkcipher;
        struct aead_tfm aead;
        struct blkcipher_tfm blkcipher;
        struct cipher_tfm cipher;
        struct hash_tfm hash;
        struct compress_tfm compress;
        struct rng_tfm rng;
    } crt_u;
    void (*exit)(struct crypto_tfm *tfm); // set by a type whose transform owns another
    struct crypto_alg *__crt_alg;
    void *__crt_ctx[] CRYPTO_MINALIGN_ATTR;
};

// How an algorithm type builds and shows its transforms.  Static, one per
// type.  A typed frontend rewrites a caller's type as
// (type & maskclear) | type and the mask as (mask & maskclear) | maskset.
struct crypto_type {
    unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask) = {};
    unsigned int (*extsize)(struct crypto_alg *alg) = {};
    int (*init)(struct crypto_tfm *tfm, u32 type, u32 mask) = {};
    int (*init_tfm)(struct crypto_tfm *tfm) = {};
    void (*show)(struct seq_file *m, struct crypto_alg *alg) = {};
    int (*report)(struct sk_buff *skb, struct crypto_alg *alg) = {};
    struct crypto_alg *(*lookup)(const char *name, u32 type, u32 mask) = {};
    unsigned int type = {};
    unsigned int maskclear = {};
    unsigned int maskset = {};
    unsigned int tfmsize = {}; // bytes of the frontend's structure before its crypto_tfm
};

// ---- Requests and descriptors

struct ablkcipher_request {
    struct crypto_async_request base;
    unsigned int nbytes;
    void *info; // the IV; the chaining value after completion
    struct scatterlist *src;
    struct scatterlist *dst;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct skcipher_givcrypt_request {
    u64 seq;
    u8 *giv; // where the generated IV goes
    struct ablkcipher_request creq;
};

struct aead_request {
    struct crypto_async_request base;
    unsigned int assoclen;
    unsigned int cryptlen;
    u8 *iv;
    struct scatterlist *assoc;
    struct scatterlist *src;
    struct scatterlist *dst;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct aead_givcrypt_request {
    u64 seq;
    u8 *giv;
    struct aead_request areq;
};

struct blkcipher_desc {
    struct crypto_blkcipher *tfm;
    void *info; // the caller's IV
    u32 flags;
};

struct cipher_desc {
    struct crypto_tfm *tfm;
    void (*crfn)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
    unsigned int (*prfn)(const struct cipher_desc *desc, u8 *dst, const u8 *src, unsigned int nbytes);
    void *info;
};

struct hash_desc {
    struct crypto_hash *tfm;
    u32 flags;
};

// ---- Typed frontends over the base interface

struct crypto_ablkcipher { struct crypto_tfm base; };
struct crypto_aead { struct crypto_tfm base; };
struct crypto_blkcipher { struct crypto_tfm base; };
struct crypto_cipher { struct crypto_tfm base; };
struct crypto_comp { struct crypto_tfm base; };
struct crypto_hash { struct crypto_tfm base; };
struct crypto_rng { struct crypto_tfm base; };

// ---- Hashes

struct shash_desc;
struct crypto_shash;
struct crypto_ahash;
struct ahash_request;

// A synchronous hash on linear buffers; `descsize` bytes of state live in
// the caller's descriptor.
struct shash_alg {
    int (*init)(struct shash_desc *desc) = {};
    int (*update)(struct shash_desc *desc, const u8 *data, unsigned int len) = {};
    int (*final)(struct shash_desc *desc, u8 *out) = {};
    int (*finup)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) = {};
    int (*digest)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) = {};
    int (*export_)(struct shash_desc *desc, void *out) = {};
    int (*import)(struct shash_desc *desc, const void *in) = {};
    int (*setkey)(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) = {};
    unsigned int descsize = {};
    unsigned int digestsize = {};
    unsigned int statesize = {};
    struct crypto_alg base = {};
};

struct shash_desc {
    struct crypto_shash *tfm;
    u32 flags;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_shash {
    unsigned int descsize;
    struct crypto_tfm base; // 8 bytes in
};

struct hash_alg_common {
    unsigned int digestsize = {};
    unsigned int statesize = {};
    struct crypto_alg base = {};
};

struct ahash_alg {
    int (*init)(struct ahash_request *req) = {};
    int (*update)(struct ahash_request *req) = {};
    int (*final)(struct ahash_request *req) = {};
    int (*finup)(struct ahash_request *req) = {};
    int (*digest)(struct ahash_request *req) = {};
    int (*export_)(struct ahash_request *req, void *out) = {};
    int (*import)(struct ahash_request *req, const void *in) = {};
    int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen) = {};
    struct hash_alg_common halg = {};
};

struct crypto_ahash {
    int (*init)(struct ahash_request *req);
    int (*update)(struct ahash_request *req);
    int (*final)(struct ahash_request *req);
    int (*finup)(struct ahash_request *req);
    int (*digest)(struct ahash_request *req);
    int (*export_)(struct ahash_request *req, void *out);
    int (*import)(struct ahash_request *req, const void *in);
    int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
    unsigned int reqsize;
    struct crypto_tfm base; // 40 bytes in
};

struct ahash_request {
    struct crypto_async_request base;
    unsigned int nbytes;
    struct scatterlist *src;
    u8 *result;
    void *priv; // the caller's fields while a misaligned result is bounced
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

// ---- Partial compression

// The windows; the algorithm advances them.
struct comp_request {
    const void *next_in;
    void *next_out;
    unsigned int avail_in;
    unsigned int avail_out;
};

struct crypto_pcomp {
    struct crypto_tfm base; // at the start
};

struct pcomp_alg {
    int (*compress_setup)(struct crypto_pcomp *tfm, const void *params, unsigned int len) = {};
    int (*compress_init)(struct crypto_pcomp *tfm) = {};
    int (*compress_update)(struct crypto_pcomp *tfm, struct comp_request *req) = {};
    int (*compress_final)(struct crypto_pcomp *tfm, struct comp_request *req) = {};
    int (*decompress_setup)(struct crypto_pcomp *tfm, const void *params, unsigned int len) = {};
    int (*decompress_init)(struct crypto_pcomp *tfm) = {};
    int (*decompress_update)(struct crypto_pcomp *tfm, struct comp_request *req) = {};
    int (*decompress_final)(struct crypto_pcomp *tfm, struct comp_request *req) = {};
    struct crypto_alg base = {};
};

// ---- The registry's entry points

extern int fips_enabled;

struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask);
void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm);
int crypto_has_alg(const char *name, u32 type, u32 mask);

// 0 when the areas are equal; the time taken does not depend on the bytes.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);

// Typed allocators.
struct crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask);
struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
struct crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask);

int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize);

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(struct shash_desc *desc, u8 *out);
int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);

int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_final(struct ahash_request *req);
int crypto_ahash_finup(struct ahash_request *req);
int crypto_ahash_digest(struct ahash_request *req);

// The default random number generator, shared by the IV generators.
extern struct crypto_rng *crypto_default_rng;
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);

// The self-test of one implementation: 0 when it passed or has no test.
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);

} // extern "C"

#ifndef TOVIX_HOST
static_assert(sizeof(struct crypto_tfm) == 48, "the transform header modules see");
static_assert(offsetof(struct crypto_tfm, __crt_alg) == 44);
static_assert(offsetof(struct crypto_shash, base) == 8, "crypto_shash_type's tfmsize");
static_assert(offsetof(struct crypto_ahash, base) == 40, "crypto_ahash_type's tfmsize");
static_assert(offsetof(struct crypto_pcomp, base) == 0);
static_assert(offsetof(struct crypto_alg, cra_name) == 40);
static_assert(offsetof(struct crypto_alg, cra_type) == 168);
#endif

// ---- Small inline operations

static inline void crypto_free_tfm(struct crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }

static inline const char *crypto_tfm_alg_name(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_name; }
static inline const char *crypto_tfm_alg_driver_name(struct crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_driver_name;
}
static inline int crypto_tfm_alg_priority(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_priority; }
static inline u32 crypto_tfm_alg_type(struct crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_flags & CRYPTO_ALG_TYPE_MASK;
}
static inline unsigned int crypto_tfm_alg_blocksize(struct crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_blocksize;
}
static inline unsigned int crypto_tfm_alg_alignmask(struct crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_alignmask;
}
static inline u32 crypto_tfm_get_flags(struct crypto_tfm *tfm) { return tfm->crt_flags; }
static inline void crypto_tfm_set_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags |= flags; }
static inline void crypto_tfm_clear_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags &= ~flags; }
static inline void *crypto_tfm_ctx(struct crypto_tfm *tfm) { return tfm->__crt_ctx; }
static inline unsigned int crypto_tfm_ctx_alignment(void) { return CRYPTO_MINALIGN; }
static inline void *crypto_tfm_ctx_aligned(struct crypto_tfm *tfm)
{
    unsigned long addr = reinterpret_cast<unsigned long>(crypto_tfm_ctx(tfm));
    unsigned long align = crypto_tfm_alg_alignmask(tfm);
    if (align <= crypto_tfm_ctx_alignment())
        align = 1;
    else
        align += 1;
    return reinterpret_cast<void *>((addr + align - 1) & ~(align - 1));
}

static inline int crypto_memneq(const void *a, const void *b, size_t size)
{
    return __crypto_memneq(a, b, size) != 0UL ? 1 : 0;
}

// -- single-block cipher (type 1)

static inline struct crypto_cipher *__crypto_cipher_cast(struct crypto_tfm *tfm)
{
    return reinterpret_cast<struct crypto_cipher *>(tfm);
}
static inline struct crypto_cipher *crypto_alloc_cipher(const char *alg_name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_CIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return reinterpret_cast<struct crypto_cipher *>(crypto_alloc_base(alg_name, type, mask));
}
static inline struct crypto_tfm *crypto_cipher_tfm(struct crypto_cipher *tfm) { return &tfm->base; }
static inline void crypto_free_cipher(struct crypto_cipher *tfm) { crypto_free_tfm(crypto_cipher_tfm(tfm)); }
static inline struct cipher_tfm *crypto_cipher_crt(struct crypto_cipher *tfm)
{
    return &crypto_cipher_tfm(tfm)->crt_cipher;
}
static inline unsigned int crypto_cipher_blocksize(struct crypto_cipher *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_cipher_tfm(tfm));
}
static inline unsigned int crypto_cipher_alignmask(struct crypto_cipher *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_cipher_tfm(tfm));
}
static inline u32 crypto_cipher_get_flags(struct crypto_cipher *tfm)
{
    return crypto_tfm_get_flags(crypto_cipher_tfm(tfm));
}
static inline void crypto_cipher_set_flags(struct crypto_cipher *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_cipher_tfm(tfm), flags);
}
static inline void crypto_cipher_clear_flags(struct crypto_cipher *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_cipher_tfm(tfm), flags);
}
static inline int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
    return crypto_cipher_crt(tfm)->cit_setkey(crypto_cipher_tfm(tfm), key, keylen);
}
static inline void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
    crypto_cipher_crt(tfm)->cit_encrypt_one(crypto_cipher_tfm(tfm), dst, src);
}
static inline void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
    crypto_cipher_crt(tfm)->cit_decrypt_one(crypto_cipher_tfm(tfm), dst, src);
}

// -- one-shot compressor (type 2)

static inline struct crypto_comp *crypto_alloc_comp(const char *alg_name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_COMPRESS;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return reinterpret_cast<struct crypto_comp *>(crypto_alloc_base(alg_name, type, mask));
}
static inline struct crypto_tfm *crypto_comp_tfm(struct crypto_comp *tfm) { return &tfm->base; }
static inline void crypto_free_comp(struct crypto_comp *tfm) { crypto_free_tfm(crypto_comp_tfm(tfm)); }
static inline int crypto_comp_compress(struct crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                       unsigned int *dlen)
{
    return crypto_comp_tfm(tfm)->crt_compress.cot_compress(crypto_comp_tfm(tfm), src, slen, dst, dlen);
}
static inline int crypto_comp_decompress(struct crypto_comp *tfm, const u8 *src, unsigned int slen,
                                         u8 *dst, unsigned int *dlen)
{
    return crypto_comp_tfm(tfm)->crt_compress.cot_decompress(crypto_comp_tfm(tfm), src, slen, dst, dlen);
}

// -- asynchronous block cipher (types 4 to 6 through the asynchronous interface)

static inline struct crypto_tfm *crypto_ablkcipher_tfm(struct crypto_ablkcipher *tfm) { return &tfm->base; }
static inline struct crypto_ablkcipher *__crypto_ablkcipher_cast(struct crypto_tfm *tfm)
{
    return reinterpret_cast<struct crypto_ablkcipher *>(tfm);
}
static inline void crypto_free_ablkcipher(struct crypto_ablkcipher *tfm)
{
    crypto_free_tfm(crypto_ablkcipher_tfm(tfm));
}
static inline struct ablkcipher_tfm *crypto_ablkcipher_crt(struct crypto_ablkcipher *tfm)
{
    return &crypto_ablkcipher_tfm(tfm)->crt_ablkcipher;
}
static inline unsigned int crypto_ablkcipher_ivsize(struct crypto_ablkcipher *tfm)
{
    return crypto_ablkcipher_crt(tfm)->ivsize;
}
static inline unsigned int crypto_ablkcipher_blocksize(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_ablkcipher_tfm(tfm));
}
static inline unsigned int crypto_ablkcipher_alignmask(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_ablkcipher_tfm(tfm));
}
static inline unsigned int crypto_ablkcipher_reqsize(struct crypto_ablkcipher *tfm)
{
    return crypto_ablkcipher_crt(tfm)->reqsize;
}
static inline u32 crypto_ablkcipher_get_flags(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_get_flags(crypto_ablkcipher_tfm(tfm));
}
static inline void crypto_ablkcipher_set_flags(struct crypto_ablkcipher *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_ablkcipher_tfm(tfm), flags);
}
static inline void crypto_ablkcipher_clear_flags(struct crypto_ablkcipher *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_ablkcipher_tfm(tfm), flags);
}
static inline void *crypto_ablkcipher_ctx(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_ctx(crypto_ablkcipher_tfm(tfm));
}
static inline int crypto_ablkcipher_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
    struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(tfm);
    return crt->setkey(crt->base, key, keylen);
}
static inline struct crypto_ablkcipher *crypto_ablkcipher_reqtfm(struct ablkcipher_request *req)
{
    return __crypto_ablkcipher_cast(req->base.tfm);
}
static inline int crypto_ablkcipher_encrypt(struct ablkcipher_request *req)
{
    return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_ablkcipher_decrypt(struct ablkcipher_request *req)
{
    return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->decrypt(req);
}
static inline void *ablkcipher_request_ctx(struct ablkcipher_request *req) { return req->__ctx; }
static inline void ablkcipher_request_set_tfm(struct ablkcipher_request *req, struct crypto_ablkcipher *tfm)
{
    req->base.tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_crt(tfm)->base);
}
static inline struct ablkcipher_request *ablkcipher_request_cast(struct crypto_async_request *req)
{
    return reinterpret_cast<struct ablkcipher_request *>(req);
}
static inline struct ablkcipher_request *ablkcipher_request_alloc(struct crypto_ablkcipher *tfm, gfp_t gfp)
{
    auto *req = static_cast<struct ablkcipher_request *>(
        kmalloc(sizeof(struct ablkcipher_request) + crypto_ablkcipher_reqsize(tfm), gfp));
    if (likely(req))
        ablkcipher_request_set_tfm(req, tfm);
    return req;
}
static inline void ablkcipher_request_free(struct ablkcipher_request *req) { kzfree(req); }
static inline void ablkcipher_request_set_callback(struct ablkcipher_request *req, u32 flags,
                                                   crypto_completion_t complete, void *data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void ablkcipher_request_set_crypt(struct ablkcipher_request *req, struct scatterlist *src,
                                                struct scatterlist *dst, unsigned int nbytes, void *iv)
{
    req->src = src;
    req->dst = dst;
    req->nbytes = nbytes;
    req->info = iv;
}

// Give-IV requests through the IV generator's own transform.
static inline int crypto_skcipher_givencrypt(struct skcipher_givcrypt_request *req)
{
    struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(&req->creq));
    return crt->givencrypt(req);
}
static inline int crypto_skcipher_givdecrypt(struct skcipher_givcrypt_request *req)
{
    struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(&req->creq));
    return crt->givdecrypt(req);
}
static inline void skcipher_givcrypt_set_tfm(struct skcipher_givcrypt_request *req,
                                             struct crypto_ablkcipher *tfm)
{
    req->creq.base.tfm = crypto_ablkcipher_tfm(tfm);
}
static inline void skcipher_givcrypt_set_callback(struct skcipher_givcrypt_request *req, u32 flags,
                                                  crypto_completion_t complete, void *data)
{
    ablkcipher_request_set_callback(&req->creq, flags, complete, data);
}
static inline void skcipher_givcrypt_set_crypt(struct skcipher_givcrypt_request *req,
                                               struct scatterlist *src, struct scatterlist *dst,
                                               unsigned int nbytes, void *iv)
{
    ablkcipher_request_set_crypt(&req->creq, src, dst, nbytes, iv);
}
static inline void skcipher_givcrypt_set_giv(struct skcipher_givcrypt_request *req, u8 *giv, u64 seq)
{
    req->giv = giv;
    req->seq = seq;
}

// -- synchronous block cipher (type 4 through its own interface)

static inline struct crypto_blkcipher *__crypto_blkcipher_cast(struct crypto_tfm *tfm)
{
    return reinterpret_cast<struct crypto_blkcipher *>(tfm);
}
static inline struct crypto_blkcipher *crypto_alloc_blkcipher(const char *alg_name, u32 type, u32 mask)
{
    type &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
    type |= CRYPTO_ALG_TYPE_BLKCIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC;
    return __crypto_blkcipher_cast(crypto_alloc_base(alg_name, type, mask));
}
static inline struct crypto_tfm *crypto_blkcipher_tfm(struct crypto_blkcipher *tfm) { return &tfm->base; }
static inline void crypto_free_blkcipher(struct crypto_blkcipher *tfm)
{
    crypto_free_tfm(crypto_blkcipher_tfm(tfm));
}
static inline struct blkcipher_tfm *crypto_blkcipher_crt(struct crypto_blkcipher *tfm)
{
    return &crypto_blkcipher_tfm(tfm)->crt_blkcipher;
}
static inline struct blkcipher_alg *crypto_blkcipher_alg(struct crypto_blkcipher *tfm)
{
    return &crypto_blkcipher_tfm(tfm)->__crt_alg->cra_blkcipher;
}
static inline unsigned int crypto_blkcipher_ivsize(struct crypto_blkcipher *tfm)
{
    return crypto_blkcipher_alg(tfm)->ivsize;
}
static inline unsigned int crypto_blkcipher_blocksize(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_blkcipher_tfm(tfm));
}
static inline unsigned int crypto_blkcipher_alignmask(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_blkcipher_tfm(tfm));
}
static inline u32 crypto_blkcipher_get_flags(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_get_flags(crypto_blkcipher_tfm(tfm));
}
static inline void crypto_blkcipher_set_flags(struct crypto_blkcipher *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_blkcipher_tfm(tfm), flags);
}
static inline void crypto_blkcipher_clear_flags(struct crypto_blkcipher *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_blkcipher_tfm(tfm), flags);
}
static inline void *crypto_blkcipher_ctx(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_ctx(crypto_blkcipher_tfm(tfm));
}
static inline int crypto_blkcipher_setkey(struct crypto_blkcipher *tfm, const u8 *key, unsigned int keylen)
{
    return crypto_blkcipher_crt(tfm)->setkey(crypto_blkcipher_tfm(tfm), key, keylen);
}
static inline int crypto_blkcipher_encrypt_iv(struct blkcipher_desc *desc, struct scatterlist *dst,
                                              struct scatterlist *src, unsigned int nbytes)
{
    return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt_iv(struct blkcipher_desc *desc, struct scatterlist *dst,
                                              struct scatterlist *src, unsigned int nbytes)
{
    return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}
// With the transform's own IV.
static inline int crypto_blkcipher_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                                           struct scatterlist *src, unsigned int nbytes)
{
    desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
    return crypto_blkcipher_encrypt_iv(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                                           struct scatterlist *src, unsigned int nbytes)
{
    desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
    return crypto_blkcipher_decrypt_iv(desc, dst, src, nbytes);
}

// -- AEAD (type 3)

static inline struct crypto_tfm *crypto_aead_tfm(struct crypto_aead *tfm) { return &tfm->base; }
static inline struct crypto_aead *__crypto_aead_cast(struct crypto_tfm *tfm)
{
    return reinterpret_cast<struct crypto_aead *>(tfm);
}
static inline void crypto_free_aead(struct crypto_aead *tfm) { crypto_free_tfm(crypto_aead_tfm(tfm)); }
static inline struct aead_tfm *crypto_aead_crt(struct crypto_aead *tfm) { return &crypto_aead_tfm(tfm)->crt_aead; }
static inline unsigned int crypto_aead_ivsize(struct crypto_aead *tfm) { return crypto_aead_crt(tfm)->ivsize; }
static inline unsigned int crypto_aead_authsize(struct crypto_aead *tfm)
{
    return crypto_aead_crt(tfm)->authsize;
}
static inline unsigned int crypto_aead_blocksize(struct crypto_aead *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_aead_tfm(tfm));
}
static inline unsigned int crypto_aead_alignmask(struct crypto_aead *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_aead_tfm(tfm));
}
static inline unsigned int crypto_aead_reqsize(struct crypto_aead *tfm) { return crypto_aead_crt(tfm)->reqsize; }
static inline u32 crypto_aead_get_flags(struct crypto_aead *tfm) { return crypto_tfm_get_flags(crypto_aead_tfm(tfm)); }
static inline void crypto_aead_set_flags(struct crypto_aead *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_aead_tfm(tfm), flags);
}
static inline void crypto_aead_clear_flags(struct crypto_aead *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_aead_tfm(tfm), flags);
}
static inline void *crypto_aead_ctx(struct crypto_aead *tfm) { return crypto_tfm_ctx(crypto_aead_tfm(tfm)); }
static inline int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
    struct aead_tfm *crt = crypto_aead_crt(tfm);
    return crt->setkey(crt->base, key, keylen);
}
static inline struct crypto_aead *crypto_aead_reqtfm(struct aead_request *req)
{
    return __crypto_aead_cast(req->base.tfm);
}
static inline int crypto_aead_encrypt(struct aead_request *req)
{
    return crypto_aead_crt(crypto_aead_reqtfm(req))->encrypt(req);
}
static inline int crypto_aead_decrypt(struct aead_request *req)
{
    return crypto_aead_crt(crypto_aead_reqtfm(req))->decrypt(req);
}
static inline void *aead_request_ctx(struct aead_request *req) { return req->__ctx; }
static inline void aead_request_set_tfm(struct aead_request *req, struct crypto_aead *tfm)
{
    req->base.tfm = crypto_aead_tfm(crypto_aead_crt(tfm)->base);
}
static inline struct aead_request *aead_request_alloc(struct crypto_aead *tfm, gfp_t gfp)
{
    auto *req = static_cast<struct aead_request *>(kmalloc(sizeof(struct aead_request) + crypto_aead_reqsize(tfm), gfp));
    if (likely(req))
        aead_request_set_tfm(req, tfm);
    return req;
}
static inline void aead_request_free(struct aead_request *req) { kzfree(req); }
static inline void aead_request_set_callback(struct aead_request *req, u32 flags, crypto_completion_t complete,
                                             void *data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void aead_request_set_crypt(struct aead_request *req, struct scatterlist *src,
                                          struct scatterlist *dst, unsigned int cryptlen, u8 *iv)
{
    req->src = src;
    req->dst = dst;
    req->cryptlen = cryptlen;
    req->iv = iv;
}
static inline void aead_request_set_assoc(struct aead_request *req, struct scatterlist *assoc,
                                          unsigned int assoclen)
{
    req->assoc = assoc;
    req->assoclen = assoclen;
}
static inline int crypto_aead_givencrypt(struct aead_givcrypt_request *req)
{
    return crypto_aead_crt(crypto_aead_reqtfm(&req->areq))->givencrypt(req);
}
static inline int crypto_aead_givdecrypt(struct aead_givcrypt_request *req)
{
    return crypto_aead_crt(crypto_aead_reqtfm(&req->areq))->givdecrypt(req);
}

// -- the older hash interface (types 8 and 9 through mask 0xe)

static inline struct crypto_hash *__crypto_hash_cast(struct crypto_tfm *tfm)
{
    return reinterpret_cast<struct crypto_hash *>(tfm);
}
static inline struct crypto_hash *crypto_alloc_hash(const char *alg_name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    mask &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_HASH;
    mask |= CRYPTO_ALG_TYPE_HASH_MASK;
    return __crypto_hash_cast(crypto_alloc_base(alg_name, type, mask));
}
static inline struct crypto_tfm *crypto_hash_tfm(struct crypto_hash *tfm) { return &tfm->base; }
static inline void crypto_free_hash(struct crypto_hash *tfm) { crypto_free_tfm(crypto_hash_tfm(tfm)); }
static inline struct hash_tfm *crypto_hash_crt(struct crypto_hash *tfm) { return &crypto_hash_tfm(tfm)->crt_hash; }
static inline unsigned int crypto_hash_digestsize(struct crypto_hash *tfm)
{
    return crypto_hash_crt(tfm)->digestsize;
}
static inline unsigned int crypto_hash_alignmask(struct crypto_hash *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_hash_tfm(tfm));
}
static inline int crypto_hash_init(struct hash_desc *desc) { return crypto_hash_crt(desc->tfm)->init(desc); }
static inline int crypto_hash_update(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes)
{
    return crypto_hash_crt(desc->tfm)->update(desc, sg, nbytes);
}
static inline int crypto_hash_final(struct hash_desc *desc, u8 *out)
{
    return crypto_hash_crt(desc->tfm)->final(desc, out);
}
static inline int crypto_hash_digest(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes, u8 *out)
{
    return crypto_hash_crt(desc->tfm)->digest(desc, sg, nbytes, out);
}
static inline int crypto_hash_setkey(struct crypto_hash *hash, const u8 *key, unsigned int keylen)
{
    return crypto_hash_crt(hash)->setkey(hash, key, keylen);
}

// -- shash (type 9)

static inline struct crypto_tfm *crypto_shash_tfm(struct crypto_shash *tfm) { return &tfm->base; }
static inline struct crypto_shash *__crypto_shash_cast(struct crypto_tfm *tfm)
{
    return reinterpret_cast<struct crypto_shash *>(reinterpret_cast<char *>(tfm) -
                                                   offsetof(struct crypto_shash, base));
}
static inline void crypto_free_shash(struct crypto_shash *tfm) { crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm)); }
static inline struct shash_alg *__crypto_shash_alg(struct crypto_alg *alg)
{
    return reinterpret_cast<struct shash_alg *>(reinterpret_cast<char *>(alg) - offsetof(struct shash_alg, base));
}
static inline struct shash_alg *crypto_shash_alg(struct crypto_shash *tfm)
{
    return __crypto_shash_alg(crypto_shash_tfm(tfm)->__crt_alg);
}
static inline unsigned int crypto_shash_descsize(struct crypto_shash *tfm) { return tfm->descsize; }
static inline unsigned int crypto_shash_digestsize(struct crypto_shash *tfm)
{
    return crypto_shash_alg(tfm)->digestsize;
}
static inline unsigned int crypto_shash_statesize(struct crypto_shash *tfm)
{
    return crypto_shash_alg(tfm)->statesize;
}
static inline unsigned int crypto_shash_blocksize(struct crypto_shash *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_shash_tfm(tfm));
}
static inline unsigned int crypto_shash_alignmask(struct crypto_shash *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_shash_tfm(tfm));
}
static inline u32 crypto_shash_get_flags(struct crypto_shash *tfm) { return crypto_tfm_get_flags(crypto_shash_tfm(tfm)); }
static inline void crypto_shash_set_flags(struct crypto_shash *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_shash_tfm(tfm), flags);
}
static inline void crypto_shash_clear_flags(struct crypto_shash *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_shash_tfm(tfm), flags);
}
static inline void *crypto_shash_ctx(struct crypto_shash *tfm) { return crypto_tfm_ctx(crypto_shash_tfm(tfm)); }
static inline void *shash_desc_ctx(struct shash_desc *desc) { return desc->__ctx; }
static inline int crypto_shash_init(struct shash_desc *desc) { return crypto_shash_alg(desc->tfm)->init(desc); }
static inline int crypto_shash_export(struct shash_desc *desc, void *out)
{
    return crypto_shash_alg(desc->tfm)->export_(desc, out);
}
static inline int crypto_shash_import(struct shash_desc *desc, const void *in)
{
    return crypto_shash_alg(desc->tfm)->import(desc, in);
}

// -- ahash (type 0xa, and every shash through it)

static inline struct crypto_tfm *crypto_ahash_tfm(struct crypto_ahash *tfm) { return &tfm->base; }
static inline struct crypto_ahash *__crypto_ahash_cast(struct crypto_tfm *tfm)
{
    return reinterpret_cast<struct crypto_ahash *>(reinterpret_cast<char *>(tfm) -
                                                   offsetof(struct crypto_ahash, base));
}
static inline void crypto_free_ahash(struct crypto_ahash *tfm) { crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm)); }
static inline struct hash_alg_common *__crypto_hash_alg_common(struct crypto_alg *alg)
{
    return reinterpret_cast<struct hash_alg_common *>(reinterpret_cast<char *>(alg) -
                                                      offsetof(struct hash_alg_common, base));
}
static inline struct hash_alg_common *crypto_hash_alg_common(struct crypto_ahash *tfm)
{
    return __crypto_hash_alg_common(crypto_ahash_tfm(tfm)->__crt_alg);
}
static inline unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm)
{
    return crypto_hash_alg_common(tfm)->digestsize;
}
static inline unsigned int crypto_ahash_statesize(struct crypto_ahash *tfm)
{
    return crypto_hash_alg_common(tfm)->statesize;
}
static inline unsigned int crypto_ahash_alignmask(struct crypto_ahash *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_ahash_tfm(tfm));
}
static inline unsigned int crypto_ahash_reqsize(struct crypto_ahash *tfm) { return tfm->reqsize; }
static inline u32 crypto_ahash_get_flags(struct crypto_ahash *tfm) { return crypto_tfm_get_flags(crypto_ahash_tfm(tfm)); }
static inline void crypto_ahash_set_flags(struct crypto_ahash *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_ahash_tfm(tfm), flags);
}
static inline void crypto_ahash_clear_flags(struct crypto_ahash *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_ahash_tfm(tfm), flags);
}
static inline void *crypto_ahash_ctx(struct crypto_ahash *tfm) { return crypto_tfm_ctx(crypto_ahash_tfm(tfm)); }
static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req)
{
    return __crypto_ahash_cast(req->base.tfm);
}
static inline void *ahash_request_ctx(struct ahash_request *req) { return req->__ctx; }
static inline int crypto_ahash_init(struct ahash_request *req) { return crypto_ahash_reqtfm(req)->init(req); }
static inline int crypto_ahash_update(struct ahash_request *req) { return crypto_ahash_reqtfm(req)->update(req); }
static inline int crypto_ahash_export(struct ahash_request *req, void *out)
{
    return crypto_ahash_reqtfm(req)->export_(req, out);
}
static inline int crypto_ahash_import(struct ahash_request *req, const void *in)
{
    return crypto_ahash_reqtfm(req)->import(req, in);
}
static inline void ahash_request_set_tfm(struct ahash_request *req, struct crypto_ahash *tfm)
{
    req->base.tfm = crypto_ahash_tfm(tfm);
}
static inline struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp)
{
    auto *req = static_cast<struct ahash_request *>(kmalloc(sizeof(struct ahash_request) + crypto_ahash_reqsize(tfm), gfp));
    if (likely(req))
        ahash_request_set_tfm(req, tfm);
    return req;
}
static inline void ahash_request_free(struct ahash_request *req) { kzfree(req); }
static inline struct ahash_request *ahash_request_cast(struct crypto_async_request *req)
{
    return reinterpret_cast<struct ahash_request *>(req);
}
static inline void ahash_request_set_callback(struct ahash_request *req, u32 flags, crypto_completion_t complete,
                                              void *data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src, u8 *result,
                                           unsigned int nbytes)
{
    req->src = src;
    req->nbytes = nbytes;
    req->result = result;
}

// -- partial compression (type 0xf)

static inline struct crypto_tfm *crypto_pcomp_tfm(struct crypto_pcomp *tfm) { return &tfm->base; }
static inline void crypto_free_pcomp(struct crypto_pcomp *tfm) { crypto_destroy_tfm(tfm, crypto_pcomp_tfm(tfm)); }
static inline struct pcomp_alg *__crypto_pcomp_alg(struct crypto_alg *alg)
{
    return reinterpret_cast<struct pcomp_alg *>(reinterpret_cast<char *>(alg) - offsetof(struct pcomp_alg, base));
}
static inline struct pcomp_alg *crypto_pcomp_alg(struct crypto_pcomp *tfm)
{
    return __crypto_pcomp_alg(crypto_pcomp_tfm(tfm)->__crt_alg);
}
static inline int crypto_compress_setup(struct crypto_pcomp *tfm, const void *params, unsigned int len)
{
    return crypto_pcomp_alg(tfm)->compress_setup(tfm, params, len);
}
static inline int crypto_compress_init(struct crypto_pcomp *tfm) { return crypto_pcomp_alg(tfm)->compress_init(tfm); }
static inline int crypto_compress_update(struct crypto_pcomp *tfm, struct comp_request *req)
{
    return crypto_pcomp_alg(tfm)->compress_update(tfm, req);
}
static inline int crypto_compress_final(struct crypto_pcomp *tfm, struct comp_request *req)
{
    return crypto_pcomp_alg(tfm)->compress_final(tfm, req);
}
static inline int crypto_decompress_setup(struct crypto_pcomp *tfm, const void *params, unsigned int len)
{
    return crypto_pcomp_alg(tfm)->decompress_setup(tfm, params, len);
}
static inline int crypto_decompress_init(struct crypto_pcomp *tfm)
{
    return crypto_pcomp_alg(tfm)->decompress_init(tfm);
}
static inline int crypto_decompress_update(struct crypto_pcomp *tfm, struct comp_request *req)
{
    return crypto_pcomp_alg(tfm)->decompress_update(tfm, req);
}
static inline int crypto_decompress_final(struct crypto_pcomp *tfm, struct comp_request *req)
{
    return crypto_pcomp_alg(tfm)->decompress_final(tfm, req);
}

// -- random number generators (type 0xc)

static inline struct crypto_rng *__crypto_rng_cast(struct crypto_tfm *tfm)
{
    return reinterpret_cast<struct crypto_rng *>(tfm);
}
static inline struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_RNG;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return __crypto_rng_cast(crypto_alloc_base(alg_name, type, mask));
}
static inline struct crypto_tfm *crypto_rng_tfm(struct crypto_rng *tfm) { return &tfm->base; }
static inline void crypto_free_rng(struct crypto_rng *tfm) { crypto_free_tfm(crypto_rng_tfm(tfm)); }
static inline struct rng_alg *crypto_rng_alg(struct crypto_rng *tfm)
{
    return &crypto_rng_tfm(tfm)->__crt_alg->cra_rng;
}
static inline struct rng_tfm *crypto_rng_crt(struct crypto_rng *tfm) { return &crypto_rng_tfm(tfm)->crt_rng; }
static inline int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
    return crypto_rng_crt(tfm)->rng_gen_random(tfm, rdata, dlen);
}
static inline int crypto_rng_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
    return crypto_rng_crt(tfm)->rng_reset(tfm, seed, slen);
}
static inline unsigned int crypto_rng_seedsize(struct crypto_rng *tfm) { return crypto_rng_alg(tfm)->seedsize; }
