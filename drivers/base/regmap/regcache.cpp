// The register cache core: defaults (given, or read back from the device
// once), the back-end table, sync with the registered patch, drop, and the
// cache-only and bypass modes.  Every function here but the exported ones
// runs under the map's lock; sync drops it only to wait for asynchronous
// writes.
#include "internal.h"

#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/kernel.h>
#include <tovix/slab.h>
#include <tovix/sort.h>
#include <tovix/string.h>

namespace {

const struct regcache_ops *const cache_types[] = {
    &regcache_rbtree_ops,
    &regcache_lzo_ops,
    &regcache_flat_ops,
};

int regcache_default_cmp(const void *a, const void *b)
{
    const struct reg_default *x = (const struct reg_default *)a, *y = (const struct reg_default *)b;
    return x->reg < y->reg ? -1 : x->reg > y->reg ? 1 : 0;
}

// Defaults from the raw image: every register that is not volatile, in
// ascending order.  Without an image the device is read once for it.
int regcache_hw_init(struct regmap *map)
{
    if (!map->num_reg_defaults_raw)
        return -EINVAL;
    if (!map->reg_defaults_raw) {
        u32 bypass = map->cache_bypass;
        dev_warn(map->dev, "No cache defaults, reading back from HW\n");
        map->cache_bypass = true;
        void *tmp = kmalloc(map->cache_size_raw, GFP_KERNEL_CTX);
        if (!tmp) {
            map->cache_bypass = bypass;
            return -EINVAL;
        }
        int ret = regmap_raw_read(map, 0, tmp, map->cache_size_raw);
        map->cache_bypass = bypass;
        if (ret < 0) {
            kfree(tmp);
            return ret;
        }
        map->reg_defaults_raw = tmp;
        map->cache_free = true;
    }

    unsigned int count = 0;
    for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++)
        if (!regmap_volatile(map, i * map->reg_stride))
            count++;
    map->reg_defaults = (struct reg_default *)kmalloc(count * sizeof(struct reg_default) + 1, GFP_KERNEL_CTX);
    if (!map->reg_defaults) {
        if (map->cache_free) {
            kfree((void *)map->reg_defaults_raw);
            map->reg_defaults_raw = nullptr;
            map->cache_free = false;
        }
        return -ENOMEM;
    }
    unsigned int j = 0;
    for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
        unsigned int reg = i * map->reg_stride;
        if (regmap_volatile(map, reg))
            continue;
        map->reg_defaults[j].reg = reg;
        map->reg_defaults[j].def = regcache_get_val(map, map->reg_defaults_raw, i);
        j++;
    }
    map->num_reg_defaults = count;
    return 0;
}

int regcache_default_sync(struct regmap *map, unsigned int min, unsigned int max)
{
    for (unsigned int reg = min; reg <= max; reg += map->reg_stride) {
        if (!regmap_volatile(map, reg) && regmap_writeable(map, reg)) {
            unsigned int val;
            int ret = regcache_read(map, reg, &val);
            if (ret)
                return ret;
            int idx = regcache_lookup_reg(map, reg);
            if (idx < 0 || map->reg_defaults[idx].def != val) {
                map->cache_bypass = true;
                ret = _regmap_write(map, reg, val);
                map->cache_bypass = false;
                if (ret)
                    return ret;
                dev_dbg(map->dev, "Synced register %#x, value %#x\n", reg, val);
            }
        }
        if (max - reg < (unsigned int)map->reg_stride)
            break;
    }
    return 0;
}

// A register whose cached word must go back to the device: present,
// writeable, and unlike its default (or without one).  Unwriteable
// registers are cached from reads only; writing them back would fail the
// whole sync.
bool regcache_needs_sync(struct regmap *map, unsigned int reg, unsigned int val)
{
    if (!regmap_writeable(map, reg))
        return false;
    int idx = regcache_lookup_reg(map, reg);
    return idx < 0 || map->reg_defaults[idx].def != val;
}

int regcache_sync_block_single(struct regmap *map, void *block, bitmap_word *present, unsigned int base,
                               unsigned int start, unsigned int end)
{
    for (unsigned int i = start; i < end; i++) {
        unsigned int reg = base + i * map->reg_stride;
        if (!test_bit(i, present))
            continue;
        unsigned int val = regcache_get_val(map, block, i);
        if (!regcache_needs_sync(map, reg, val))
            continue;
        map->cache_bypass = true;
        int ret = _regmap_write(map, reg, val);
        map->cache_bypass = false;
        if (ret)
            return ret;
        dev_dbg(map->dev, "Synced register %#x, value %#x\n", reg, val);
    }
    return 0;
}

int regcache_sync_block_raw_flush(struct regmap *map, const void **data, unsigned int base, unsigned int cur)
{
    if (!*data)
        return 0;
    size_t count = (cur - base) / map->reg_stride;
    dev_dbg(map->dev, "Writing %zu bytes for %d registers from 0x%x-0x%x\n", count * map->format.val_bytes,
            (int)count, base, cur - map->reg_stride);
    map->cache_bypass = true;
    int ret = _regmap_raw_write(map, base, *data, count * map->format.val_bytes);
    map->cache_bypass = false;
    *data = nullptr;
    return ret;
}

int regcache_sync_block_raw(struct regmap *map, void *block, bitmap_word *present, unsigned int base,
                            unsigned int start, unsigned int end)
{
    const void *data = nullptr;
    unsigned int run_base = 0;
    for (unsigned int i = start; i < end; i++) {
        unsigned int reg = base + i * map->reg_stride;
        if (!test_bit(i, present) || !regcache_needs_sync(map, reg, regcache_get_val(map, block, i))) {
            int ret = regcache_sync_block_raw_flush(map, &data, run_base, reg);
            if (ret)
                return ret;
            continue;
        }
        if (!data) {
            data = (const u8 *)block + i * map->cache_word_size;
            run_base = reg;
        }
    }
    return regcache_sync_block_raw_flush(map, &data, run_base, base + end * map->reg_stride);
}

} // namespace

unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx)
{
    if (!base)
        return (unsigned int)-EINVAL;
    const u8 *p = (const u8 *)base + idx * map->cache_word_size;
    if (map->format.parse_val)
        return map->format.parse_val(p);
    switch (map->cache_word_size) {
    case 1:
        return *p;
    case 2: {
        u16 v;
        memcpy(&v, p, sizeof(v));
        return v;
    }
    case 4: {
        u32 v;
        memcpy(&v, p, sizeof(v));
        return v;
    }
    default:
        BUG();
    }
    return (unsigned int)-EINVAL;
}

bool regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val)
{
    if (regcache_get_val(map, base, idx) == val)
        return true;
    u8 *p = (u8 *)base + idx * map->cache_word_size;
    if (map->format.format_val) {
        map->format.format_val(p, val, 0);
        return false;
    }
    switch (map->cache_word_size) {
    case 1:
        *p = (u8)val;
        break;
    case 2: {
        u16 v = (u16)val;
        memcpy(p, &v, sizeof(v));
        break;
    }
    case 4: {
        u32 v = val;
        memcpy(p, &v, sizeof(v));
        break;
    }
    default:
        BUG();
    }
    return false;
}

int regcache_lookup_reg(struct regmap *map, unsigned int reg)
{
    if (!map->reg_defaults)
        return -ENOENT;
    unsigned int lo = 0, hi = map->num_reg_defaults;
    while (lo < hi) {
        unsigned int mid = lo + (hi - lo) / 2;
        if (map->reg_defaults[mid].reg == reg)
            return (int)mid;
        if (map->reg_defaults[mid].reg < reg)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -ENOENT;
}

int regcache_init(struct regmap *map, const struct regmap_config *config)
{
    for (unsigned int i = 0; i < config->num_reg_defaults; i++)
        if (config->reg_defaults[i].reg % map->reg_stride)
            return -EINVAL;

    if (map->cache_type == REGCACHE_NONE) {
        map->cache_bypass = true;
        return 0;
    }
    const struct regcache_ops *ops = nullptr;
    for (const struct regcache_ops *t : cache_types) {
        if (t->type == map->cache_type) {
            ops = t;
            break;
        }
    }
    if (!ops) {
        dev_err(map->dev, "Could not match compress type: %d\n", map->cache_type);
        return -EINVAL;
    }

    map->num_reg_defaults = config->num_reg_defaults;
    map->num_reg_defaults_raw = config->num_reg_defaults_raw;
    map->reg_defaults_raw = config->reg_defaults_raw;
    map->cache_word_size = DIV_ROUND_UP(config->val_bits, 8);
    map->cache_size_raw = map->cache_word_size * config->num_reg_defaults_raw;
    map->cache_free = false;
    map->cache = nullptr;
    map->reg_defaults = nullptr;
    map->cache_ops = ops;

    // Without the device's value format, words are kept as native 1-, 2-
    // or 4-byte integers; there is no other size to keep them in.
    if (!ops->read || !ops->write || !ops->name ||
        (!map->format.format_val && map->cache_word_size != 1 && map->cache_word_size != 2 &&
         map->cache_word_size != 4)) {
        map->cache_ops = nullptr;
        return -EINVAL;
    }

    int ret;
    if (config->reg_defaults) {
        if (!config->num_reg_defaults) {
            map->cache_ops = nullptr;
            return -EINVAL;
        }
        map->reg_defaults = (struct reg_default *)kmemdup(
            config->reg_defaults, config->num_reg_defaults * sizeof(struct reg_default), GFP_KERNEL_CTX);
        if (!map->reg_defaults) {
            map->cache_ops = nullptr;
            return -ENOMEM;
        }
        // Looked up by binary search.
        sort(map->reg_defaults, map->num_reg_defaults, sizeof(struct reg_default), regcache_default_cmp, nullptr);
    } else if (map->num_reg_defaults_raw) {
        ret = regcache_hw_init(map);
        if (ret < 0) {
            map->cache_ops = nullptr;
            return ret;
        }
    }

    if (!map->max_register)
        map->max_register = map->num_reg_defaults_raw;

    if (ops->init) {
        dev_dbg(map->dev, "Initializing %s cache\n", ops->name);
        ret = ops->init(map);
        if (ret)
            goto err_free;
    }
    return 0;

err_free:
    kfree(map->reg_defaults);
    map->reg_defaults = nullptr;
    if (map->cache_free)
        kfree((void *)map->reg_defaults_raw);
    map->reg_defaults_raw = nullptr;
    map->cache_free = false;
    map->cache_ops = nullptr;
    return ret;
}

void regcache_exit(struct regmap *map)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return;
    kfree(map->reg_defaults);
    map->reg_defaults = nullptr;
    if (map->cache_free)
        kfree((void *)map->reg_defaults_raw);
    map->reg_defaults_raw = nullptr;
    map->cache_free = false;
    if (map->cache_ops->exit) {
        dev_dbg(map->dev, "Destroying %s cache\n", map->cache_ops->name);
        map->cache_ops->exit(map);
    }
    map->cache_ops = nullptr;
}

int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return -ENOSYS;
    if (regmap_volatile(map, reg))
        return -EINVAL;
    return map->cache_ops->read(map, reg, value);
}

int regcache_write(struct regmap *map, unsigned int reg, unsigned int value)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return 0;
    if (regmap_volatile(map, reg))
        return 0;
    return map->cache_ops->write(map, reg, value);
}

int regcache_sync_block(struct regmap *map, void *block, bitmap_word *cache_present, unsigned int block_base,
                        unsigned int start, unsigned int end)
{
    if (regmap_can_raw_write(map) && !map->use_single_rw)
        return regcache_sync_block_raw(map, block, cache_present, block_base, start, end);
    return regcache_sync_block_single(map, block, cache_present, block_base, start, end);
}

int regcache_sync(struct regmap *map)
{
    if (WARN_ON(map->cache_type == REGCACHE_NONE || !map->cache_ops))
        return -EINVAL;
    int ret = 0;
    map->lock(map->lock_arg);
    u32 bypass = map->cache_bypass;
    if (!map->cache_dirty)
        goto out;
    map->async = true;

    // The patch first, as after a reset.
    map->cache_bypass = true;
    for (int i = 0; i < map->patch_regs; i++) {
        ret = _regmap_write(map, map->patch[i].reg, map->patch[i].def);
        if (ret) {
            dev_err(map->dev, "Failed to write %x = %x: %d\n", map->patch[i].reg, map->patch[i].def, ret);
            goto out;
        }
    }
    map->cache_bypass = false;

    if (map->cache_ops->sync)
        ret = map->cache_ops->sync(map, 0, map->max_register);
    else
        ret = regcache_default_sync(map, 0, map->max_register);
    if (ret == 0)
        map->cache_dirty = false;
out:
    map->async = false;
    map->cache_bypass = bypass;
    map->unlock(map->lock_arg);
    regmap_async_complete(map);
    return ret;
}
EXPORT_SYMBOL_GPL(regcache_sync);

int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max)
{
    if (WARN_ON(map->cache_type == REGCACHE_NONE || !map->cache_ops))
        return -EINVAL;
    int ret = 0;
    map->lock(map->lock_arg);
    u32 bypass = map->cache_bypass;
    if (!map->cache_dirty)
        goto out;
    map->async = true;
    if (map->cache_ops->sync)
        ret = map->cache_ops->sync(map, min, max);
    else
        ret = regcache_default_sync(map, min, max);
out:
    map->async = false;
    map->cache_bypass = bypass;
    map->unlock(map->lock_arg);
    regmap_async_complete(map);
    return ret;
}
EXPORT_SYMBOL_GPL(regcache_sync_region);

int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max)
{
    if (!map->cache_ops || !map->cache_ops->drop)
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = map->cache_ops->drop(map, min, max);
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regcache_drop_region);

void regcache_cache_only(struct regmap *map, bool enable)
{
    map->lock(map->lock_arg);
    WARN_ON(map->cache_bypass && enable);
    map->cache_only = enable;
    map->unlock(map->lock_arg);
}
EXPORT_SYMBOL_GPL(regcache_cache_only);

void regcache_cache_bypass(struct regmap *map, bool enable)
{
    map->lock(map->lock_arg);
    WARN_ON(map->cache_only && enable);
    map->cache_bypass = enable;
    map->unlock(map->lock_arg);
}
EXPORT_SYMBOL_GPL(regcache_cache_bypass);

void regcache_mark_dirty(struct regmap *map)
{
    map->lock(map->lock_arg);
    map->cache_dirty = true;
    map->unlock(map->lock_arg);
}
EXPORT_SYMBOL_GPL(regcache_mark_dirty);
