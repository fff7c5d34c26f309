// A transform or a hash descriptor with room for an algorithm's context,
// for host tests that call an algorithm's callbacks without the registry.
#pragma once

#include <vector>

#include <tovix/crypto.h>
#include <tovix/string.h>

class host_tfm {
public:
    explicit host_tfm(size_t ctx_size) : mem_((sizeof(crypto_tfm) + ctx_size + 7) / 8)
    {
        memset(mem_.data(), 0xa5, mem_.size() * sizeof(u64));
        tfm()->crt_flags = 0;
        tfm()->__crt_alg = nullptr;
    }
    crypto_tfm *tfm() { return (crypto_tfm *)mem_.data(); }
    void *ctx() { return crypto_tfm_ctx(tfm()); }

private:
    std::vector<u64> mem_;  // 8-byte alignment, as the registry gives
};

class host_shash_desc {
public:
    explicit host_shash_desc(size_t desc_size) : mem_((sizeof(shash_desc) + desc_size + 7) / 8)
    {
        memset(mem_.data(), 0xa5, mem_.size() * sizeof(u64));
        desc()->tfm = nullptr;
        desc()->flags = 0;
    }
    shash_desc *desc() { return (shash_desc *)mem_.data(); }
    void *ctx() { return shash_desc_ctx(desc()); }

private:
    std::vector<u64> mem_;
};
