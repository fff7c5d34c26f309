// The flat register cache: one word per register number, 0 .. max_register.
// It needs a bounded map: max_register 0 means "no limit" elsewhere, and
// here would leave a one-entry array that every other register indexes
// past, so such a map is refused.  Runs under the map's lock.
#include "internal.h"

#include <tovix/errno.h>
#include <tovix/slab.h>

namespace {

int regcache_flat_init(struct regmap *map)
{
    if (!map->max_register || map->max_register >= 0x3fffffffu)
        return -EINVAL;
    unsigned int *cache =
        (unsigned int *)kzalloc(((size_t)map->max_register + 1) * sizeof(unsigned int), GFP_KERNEL_CTX);
    if (!cache)
        return -ENOMEM;
    for (unsigned int i = 0; i < map->num_reg_defaults; i++)
        if (map->reg_defaults[i].reg <= map->max_register)
            cache[map->reg_defaults[i].reg] = map->reg_defaults[i].def;
    map->cache = cache;
    return 0;
}

int regcache_flat_exit(struct regmap *map)
{
    kfree(map->cache);
    map->cache = nullptr;
    return 0;
}

// Raw transfers cache every register they cover, checked against nothing
// else: a register past the array is refused here.
int regcache_flat_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
    if (reg > map->max_register)
        return -EINVAL;
    *value = ((unsigned int *)map->cache)[reg];
    return 0;
}

int regcache_flat_write(struct regmap *map, unsigned int reg, unsigned int value)
{
    if (reg > map->max_register)
        return -EINVAL;
    ((unsigned int *)map->cache)[reg] = value;
    return 0;
}

} // namespace

const struct regcache_ops regcache_flat_ops = {
    .name = "flat",
    .type = REGCACHE_FLAT,
    .init = regcache_flat_init,
    .exit = regcache_flat_exit,
    .debugfs_init = nullptr,
    .read = regcache_flat_read,
    .write = regcache_flat_write,
    .sync = nullptr,
    .drop = nullptr,
};
