// Pieces the plain digests share: an unkeyed hash whose state is all of
// its descriptor context and travels out and back in as it is.
#pragma once

#include <tovix/crypto.h>
#include <tovix/string.h>

template <typename State>
int crypto_digest_export_state(struct shash_desc *desc, void *out)
{
    memcpy(out, shash_desc_ctx(desc), sizeof(State));
    return 0;
}

template <typename State>
int crypto_digest_import_state(struct shash_desc *desc, const void *in)
{
    memcpy(shash_desc_ctx(desc), in, sizeof(State));
    return 0;
}

// The operations of a plain digest, as its descriptor takes them.
struct crypto_digest_ops {
    int (*init)(struct shash_desc *desc);
    int (*update)(struct shash_desc *desc, const u8 *data, unsigned int len);
    int (*final)(struct shash_desc *desc, u8 *out);
    int (*export_)(struct shash_desc *desc, void *out);
    int (*import)(struct shash_desc *desc, const void *in);
};

// The descriptor of a plain digest over `State`.  An empty driver name is
// left for the registry to form ("name-generic").
template <typename State>
constexpr shash_alg crypto_digest_alg(const crypto_digest_ops &ops, unsigned int digestsize, unsigned int blocksize,
                                      const char *name, const char *driver_name, struct module *owner)
{
    shash_alg alg = {};
    alg.init = ops.init;
    alg.update = ops.update;
    alg.final = ops.final;
    alg.export_ = ops.export_;
    alg.import = ops.import;
    alg.descsize = sizeof(State);
    alg.digestsize = digestsize;
    alg.statesize = sizeof(State);
    alg.base.cra_flags = CRYPTO_ALG_TYPE_SHASH;
    alg.base.cra_blocksize = blocksize;
    for (unsigned int i = 0; name[i]; i++)
        alg.base.cra_name[i] = name[i];
    for (unsigned int i = 0; driver_name[i]; i++)
        alg.base.cra_driver_name[i] = driver_name[i];
    alg.base.cra_module = owner;
    return alg;
}
