#include <tovix/hash.h>
#include <tovix/jhash.h>

struct fast_hash_ops arch_hash_ops = {jhash, jhash2};

u32 arch_fast_hash(const void *data, u32 len, u32 seed)
{
    return arch_hash_ops.hash(data, len, seed);
}

u32 arch_fast_hash2(const u32 *data, u32 len, u32 seed)
{
    return arch_hash_ops.hash2(data, len, seed);
}

int hashlib_init(void)
{
    setup_arch_fast_hash(&arch_hash_ops);
    return 0;
}
