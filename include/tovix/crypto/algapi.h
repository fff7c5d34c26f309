// The crypto API for implementers: registration, templates and their
// instances, spawns, template parameters, the request queue of
// asynchronous algorithms, the type records, and the per-type helpers for
// algorithm code.
//
// Registration sleeps: it waits for the self-test of the new algorithm.
// Unregistering requires that no transform of the algorithm is left.
// Messages 2 to 4 on crypto_chain are sent with crypto_alg_sem held for
// writing, so a listener never takes that lock.
#pragma once

#include <tovix/crypto.h>
#include <tovix/crypto/walk.h>
#include <tovix/notifier.h>
#include <tovix/rwsem.h>

struct seq_file;
struct sk_buff;

extern "C" {

// ---- Template parameters: an array of attribute pointers, null-ended.

struct rtattr {
    unsigned short rta_len; // header included
    unsigned short rta_type;
};

enum {
    CRYPTOA_UNSPEC = 0,
    CRYPTOA_ALG = 1,
    CRYPTOA_TYPE = 2,
    CRYPTOA_U32 = 3,
};

constexpr unsigned int CRYPTO_MAX_ATTRS = 32;

struct crypto_attr_alg {
    char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
    u32 type;
    u32 mask;
};
struct crypto_attr_u32 {
    u32 num;
};

static inline void *crypto_rta_data(struct rtattr *rta) { return reinterpret_cast<char *>(rta) + 4; }
static inline unsigned int crypto_rta_payload(const struct rtattr *rta) { return rta->rta_len - 4u; }

// ---- Notifier messages on crypto_chain

enum {
    CRYPTO_MSG_ALG_REQUEST = 0,    // a lookup larval
    CRYPTO_MSG_ALG_REGISTER = 1,   // the new algorithm
    CRYPTO_MSG_ALG_UNREGISTER = 2, // the algorithm going
    CRYPTO_MSG_TMPL_REGISTER = 3,
    CRYPTO_MSG_TMPL_UNREGISTER = 4,
};

// ---- Templates, instances, spawns

struct crypto_instance;

struct crypto_template {
    struct list_head list = {};
    struct hlist_head instances = {};
    struct module *module = {};
    struct crypto_instance *(*alloc)(struct rtattr **tb) = {}; // unregistered, or an encoded error
    void (*free)(struct crypto_instance *inst) = {};
    int (*create)(struct crypto_template *tmpl, struct rtattr **tb) = {}; // builds and registers
    char name[CRYPTO_MAX_ALG_NAME] = {};
};

struct crypto_instance {
    struct crypto_alg alg;
    struct crypto_template *tmpl;
    struct hlist_node list;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_spawn {
    struct list_head list; // in the bound algorithm's cra_users
    struct crypto_alg *alg; // null once marked for removal or dropped
    struct crypto_instance *inst;
    const struct crypto_type *frontend;
    u32 mask;
};

// A bounded FIFO of asynchronous requests; its users lock it.
struct crypto_queue {
    struct list_head list;
    struct list_head *backlog; // the first request past the limit, or &list
    unsigned int qlen;
    unsigned int max_qlen;
};

struct crypto_skcipher_spawn {
    struct crypto_spawn base;
};
struct crypto_aead_spawn {
    struct crypto_spawn base;
};
struct crypto_shash_spawn {
    struct crypto_spawn base;
};
struct crypto_ahash_spawn {
    struct crypto_spawn base;
};

// An instance of a hash template: an algorithm record of its kind.
struct shash_instance {
    struct shash_alg alg;
};
struct ahash_instance {
    struct ahash_alg alg;
};

// ---- The registry's globals

extern struct list_head crypto_alg_list;
extern struct rw_semaphore crypto_alg_sem;
extern struct blocking_notifier_head crypto_chain;
extern struct workqueue_struct *kcrypto_wq;

// ---- Type records

extern const struct crypto_type crypto_ablkcipher_type;
extern const struct crypto_type crypto_givcipher_type;
extern const struct crypto_type crypto_blkcipher_type;
extern const struct crypto_type crypto_aead_type;
extern const struct crypto_type crypto_nivaead_type;
extern const struct crypto_type crypto_shash_type;
extern const struct crypto_type crypto_ahash_type;
extern const struct crypto_type crypto_pcomp_type;
extern const struct crypto_type crypto_rng_type;

// ---- Registration

int crypto_register_alg(struct crypto_alg *alg);
int crypto_unregister_alg(struct crypto_alg *alg);
int crypto_register_algs(struct crypto_alg *algs, int count);
int crypto_unregister_algs(struct crypto_alg *algs, int count);

int crypto_register_template(struct crypto_template *tmpl);
void crypto_unregister_template(struct crypto_template *tmpl);
struct crypto_template *crypto_lookup_template(const char *name);

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
int crypto_unregister_instance(struct crypto_alg *alg);

int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);

// Instance with `head` bytes of caller space in front and one spawn in its context.
void *crypto_alloc_instance2(const char *name, struct crypto_alg *alg, unsigned int head);
struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg);

int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst, u32 mask);
int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst,
                       const struct crypto_type *frontend);
void crypto_drop_spawn(struct crypto_spawn *spawn);
struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(struct crypto_spawn *spawn);

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb);
int crypto_check_attr_type(struct rtattr **tb, u32 type);
const char *crypto_attr_alg_name(struct rtattr *rta);
struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend, u32 type, u32 mask);
int crypto_attr_u32(struct rtattr *rta, u32 *num);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request);
void *__crypto_dequeue_request(struct crypto_queue *queue, unsigned int offset);
struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue);
int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm);

// Adds 1 to a big-endian number of `size` bytes.
void crypto_inc(u8 *a, unsigned int size);
void crypto_xor(u8 *dst, const u8 *src, unsigned int size);

// ---- Block ciphers

struct crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask);
int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask);
const char *crypto_default_geniv(const struct crypto_alg *alg);
struct crypto_instance *skcipher_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb, u32 type,
                                             u32 mask);
void skcipher_geniv_free(struct crypto_instance *inst);
int skcipher_geniv_init(struct crypto_tfm *tfm);
void skcipher_geniv_exit(struct crypto_tfm *tfm);

// ---- AEAD

struct crypto_alg *crypto_lookup_aead(const char *name, u32 type, u32 mask);
int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask);
struct crypto_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb, u32 type, u32 mask);
void aead_geniv_free(struct crypto_instance *inst);
int aead_geniv_init(struct crypto_tfm *tfm);
void aead_geniv_exit(struct crypto_tfm *tfm);

// ---- Hashes

int crypto_register_shash(struct shash_alg *alg);
int crypto_unregister_shash(struct shash_alg *alg);
int crypto_register_shashes(struct shash_alg *algs, int count);
int crypto_unregister_shashes(struct shash_alg *algs, int count);
int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst);
void shash_free_instance(struct crypto_instance *inst);
int crypto_init_shash_spawn(struct crypto_shash_spawn *spawn, struct shash_alg *alg, struct crypto_instance *inst);
struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask);

int crypto_register_ahash(struct ahash_alg *alg);
int crypto_unregister_ahash(struct ahash_alg *alg);
int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst);
void ahash_free_instance(struct crypto_instance *inst);
int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn, struct hash_alg_common *alg,
                            struct crypto_instance *inst);
struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask);

// ---- Partial compression

int crypto_register_pcomp(struct pcomp_alg *alg);
int crypto_unregister_pcomp(struct pcomp_alg *alg);

// ---- Reports: one record per type, for a configuration interface

enum crypto_attr_type_t {
    CRYPTOCFGA_UNSPEC = 0,
    CRYPTOCFGA_PRIORITY_VAL = 1,
    CRYPTOCFGA_REPORT_LARVAL = 2,
    CRYPTOCFGA_REPORT_HASH = 3,
    CRYPTOCFGA_REPORT_BLKCIPHER = 4,
    CRYPTOCFGA_REPORT_AEAD = 5,
    CRYPTOCFGA_REPORT_COMPRESS = 6,
    CRYPTOCFGA_REPORT_RNG = 7,
    CRYPTOCFGA_REPORT_CIPHER = 8,
};

struct crypto_report_hash {
    char type[CRYPTO_MAX_ALG_NAME];
    unsigned int blocksize;
    unsigned int digestsize;
};
struct crypto_report_blkcipher {
    char type[CRYPTO_MAX_ALG_NAME];
    char geniv[CRYPTO_MAX_ALG_NAME];
    unsigned int blocksize;
    unsigned int min_keysize;
    unsigned int max_keysize;
    unsigned int ivsize;
};
struct crypto_report_aead {
    char type[CRYPTO_MAX_ALG_NAME];
    char geniv[CRYPTO_MAX_ALG_NAME];
    unsigned int blocksize;
    unsigned int maxauthsize;
    unsigned int ivsize;
};
struct crypto_report_comp {
    char type[CRYPTO_MAX_ALG_NAME];
};
struct crypto_report_rng {
    char type[CRYPTO_MAX_ALG_NAME];
    unsigned int seedsize;
};

} // extern "C"

static_assert(sizeof(struct crypto_report_hash) == 72 && offsetof(struct crypto_report_hash, digestsize) == 68);
static_assert(sizeof(struct crypto_report_blkcipher) == 144 &&
              offsetof(struct crypto_report_blkcipher, ivsize) == 140);
static_assert(sizeof(struct crypto_report_aead) == 140 && offsetof(struct crypto_report_aead, ivsize) == 136);
static_assert(sizeof(struct crypto_report_comp) == 64);
static_assert(sizeof(struct crypto_report_rng) == 68 && offsetof(struct crypto_report_rng, seedsize) == 64);
static_assert(sizeof(struct rtattr) == 4);

// ---- Inline helpers for implementers

static inline void *crypto_instance_ctx(struct crypto_instance *inst) { return inst->__ctx; }
static inline struct crypto_instance *crypto_tfm_alg_instance(struct crypto_tfm *tfm)
{
    return reinterpret_cast<struct crypto_instance *>(tfm->__crt_alg);
}
static inline struct crypto_alg *crypto_spawn_alg_unlocked(struct crypto_spawn *spawn) { return spawn->alg; }

static inline struct crypto_alg *crypto_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
    return crypto_attr_alg2(rta, nullptr, type, mask);
}

// The type field and the asynchronous bit a parameter array asks for.
static inline u32 crypto_requires_sync(u32 type, u32 mask)
{
    return (type ^ CRYPTO_ALG_ASYNC) & mask & CRYPTO_ALG_ASYNC;
}

static inline struct crypto_async_request *crypto_get_backlog(struct crypto_queue *queue)
{
    return queue->backlog == &queue->list ? nullptr
                                          : container_of(queue->backlog, struct crypto_async_request, list);
}

static inline struct crypto_ablkcipher *skcipher_geniv_cipher(struct crypto_ablkcipher *geniv)
{
    return crypto_ablkcipher_crt(geniv)->base;
}
static inline struct ablkcipher_alg *crypto_ablkcipher_alg(struct crypto_ablkcipher *tfm)
{
    return &crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_ablkcipher;
}
static inline void *skcipher_givcrypt_reqctx(struct skcipher_givcrypt_request *req)
{
    return ablkcipher_request_ctx(&req->creq);
}
static inline void skcipher_givcrypt_complete(struct skcipher_givcrypt_request *req, int err)
{
    req->creq.base.complete(&req->creq.base, err);
}
static inline struct crypto_ablkcipher *crypto_spawn_skcipher(struct crypto_skcipher_spawn *spawn)
{
    return __crypto_ablkcipher_cast(
        crypto_spawn_tfm(&spawn->base, CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK));
}
static inline void crypto_drop_skcipher(struct crypto_skcipher_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline struct crypto_alg *crypto_skcipher_spawn_alg(struct crypto_skcipher_spawn *spawn)
{
    return spawn->base.alg;
}
static inline void crypto_set_skcipher_spawn(struct crypto_skcipher_spawn *spawn, struct crypto_instance *inst)
{
    spawn->base.inst = inst;
}

static inline struct crypto_aead *aead_geniv_base(struct crypto_aead *geniv) { return crypto_aead_crt(geniv)->base; }
static inline struct aead_alg *crypto_aead_alg(struct crypto_aead *tfm)
{
    return &crypto_aead_tfm(tfm)->__crt_alg->cra_aead;
}
static inline void *aead_givcrypt_reqctx(struct aead_givcrypt_request *req) { return aead_request_ctx(&req->areq); }
static inline void aead_givcrypt_complete(struct aead_givcrypt_request *req, int err)
{
    req->areq.base.complete(&req->areq.base, err);
}
static inline struct crypto_aead *crypto_spawn_aead(struct crypto_aead_spawn *spawn)
{
    return __crypto_aead_cast(crypto_spawn_tfm(&spawn->base, CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK));
}
static inline void crypto_drop_aead(struct crypto_aead_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline struct crypto_alg *crypto_aead_spawn_alg(struct crypto_aead_spawn *spawn) { return spawn->base.alg; }
static inline void crypto_set_aead_spawn(struct crypto_aead_spawn *spawn, struct crypto_instance *inst)
{
    spawn->base.inst = inst;
}

static inline struct crypto_instance *shash_crypto_instance(struct shash_instance *inst)
{
    return reinterpret_cast<struct crypto_instance *>(&inst->alg.base);
}
static inline void *shash_instance_ctx(struct shash_instance *inst)
{
    return crypto_instance_ctx(shash_crypto_instance(inst));
}
static inline struct shash_instance *shash_alloc_instance(const char *name, struct crypto_alg *alg)
{
    return static_cast<struct shash_instance *>(
        crypto_alloc_instance2(name, alg, sizeof(struct shash_alg) - sizeof(struct crypto_alg)));
}
static inline struct crypto_shash *crypto_spawn_shash(struct crypto_shash_spawn *spawn)
{
    return static_cast<struct crypto_shash *>(crypto_spawn_tfm2(&spawn->base));
}
static inline void crypto_drop_shash(struct crypto_shash_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline struct crypto_instance *ahash_crypto_instance(struct ahash_instance *inst)
{
    return reinterpret_cast<struct crypto_instance *>(&inst->alg.halg.base);
}
static inline void *ahash_instance_ctx(struct ahash_instance *inst)
{
    return crypto_instance_ctx(ahash_crypto_instance(inst));
}
static inline struct ahash_instance *ahash_alloc_instance(const char *name, struct crypto_alg *alg)
{
    return static_cast<struct ahash_instance *>(
        crypto_alloc_instance2(name, alg, sizeof(struct ahash_alg) - sizeof(struct crypto_alg)));
}
static inline struct crypto_ahash *crypto_spawn_ahash(struct crypto_ahash_spawn *spawn)
{
    return static_cast<struct crypto_ahash *>(crypto_spawn_tfm2(&spawn->base));
}
static inline void crypto_drop_ahash(struct crypto_ahash_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline void ahash_request_complete(struct ahash_request *req, int err) { req->base.complete(&req->base, err); }
