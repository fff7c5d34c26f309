// Register maps: creation, the wire formats, paging, and every access path
// from the public calls down to the bus.  The cache back ends live in
// regcache*.cpp, the debugfs view in regmap-debugfs*.cpp.
//
// Each public call takes the map's lock for its whole duration (page
// selection and cache updates included); the functions with a leading
// underscore expect it held.  The asynchronous lists have a spinlock of
// their own because buses complete writes from interrupts.
#include "internal.h"

#include <tovix/bug.h>
#include <tovix/byteorder.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/kernel.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// ---- Wire formats.  Values are formatted with a shift of 0; registers
// with the map's pad remainder.

void regmap_format_2_6_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    u8 *out = (u8 *)map->work_buf;
    *out = (u8)((reg << 6) | val);
}

void regmap_format_4_12_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    put_unaligned_be16((u16)(((reg & 0xf) << 12) | val), map->work_buf);
}

void regmap_format_7_9_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    put_unaligned_be16((u16)(((reg & 0x7f) << 9) | val), map->work_buf);
}

void regmap_format_10_14_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    u8 *out = (u8 *)map->work_buf;
    out[2] = (u8)val;
    out[1] = (u8)((val >> 8) | (reg << 6));
    out[0] = (u8)(reg >> 2);
}

void regmap_format_8(void *buf, unsigned int val, unsigned int shift) { *(u8 *)buf = (u8)(val << shift); }

void regmap_format_16_be(void *buf, unsigned int val, unsigned int shift)
{
    put_unaligned_be16((u16)(val << shift), buf);
}

void regmap_format_16_le(void *buf, unsigned int val, unsigned int shift)
{
    u8 *b = (u8 *)buf;
    u16 v = (u16)(val << shift);
    b[0] = (u8)v;
    b[1] = (u8)(v >> 8);
}

void regmap_format_16_native(void *buf, unsigned int val, unsigned int shift)
{
    u16 v = (u16)(val << shift);
    memcpy(buf, &v, sizeof(v));
}

void regmap_format_24(void *buf, unsigned int val, unsigned int shift)
{
    u8 *b = (u8 *)buf;
    val <<= shift;
    b[0] = (u8)(val >> 16);
    b[1] = (u8)(val >> 8);
    b[2] = (u8)val;
}

void regmap_format_32_be(void *buf, unsigned int val, unsigned int shift)
{
    put_unaligned_be32(val << shift, buf);
}

void regmap_format_32_le(void *buf, unsigned int val, unsigned int shift)
{
    u8 *b = (u8 *)buf;
    u32 v = val << shift;
    for (int i = 0; i < 4; i++)
        b[i] = (u8)(v >> (8 * i));
}

void regmap_format_32_native(void *buf, unsigned int val, unsigned int shift)
{
    u32 v = val << shift;
    memcpy(buf, &v, sizeof(v));
}

void regmap_parse_inplace_noop(void *) {}

unsigned int regmap_parse_8(const void *buf) { return *(const u8 *)buf; }

unsigned int regmap_parse_16_be(const void *buf)
{
    const u8 *b = (const u8 *)buf;
    return (unsigned int)b[0] << 8 | b[1];
}

unsigned int regmap_parse_16_le(const void *buf)
{
    const u8 *b = (const u8 *)buf;
    return (unsigned int)b[1] << 8 | b[0];
}

void regmap_parse_16_be_inplace(void *buf)
{
    u16 v;
    memcpy(&v, buf, sizeof(v));
    v = swab16(v);
    memcpy(buf, &v, sizeof(v));
}

unsigned int regmap_parse_16_native(const void *buf)
{
    u16 v;
    memcpy(&v, buf, sizeof(v));
    return v;
}

unsigned int regmap_parse_24(const void *buf)
{
    const u8 *b = (const u8 *)buf;
    return (unsigned int)b[0] << 16 | (unsigned int)b[1] << 8 | b[2];
}

unsigned int regmap_parse_32_be(const void *buf)
{
    const u8 *b = (const u8 *)buf;
    return (unsigned int)b[0] << 24 | (unsigned int)b[1] << 16 | (unsigned int)b[2] << 8 | b[3];
}

unsigned int regmap_parse_32_le(const void *buf)
{
    const u8 *b = (const u8 *)buf;
    return (unsigned int)b[3] << 24 | (unsigned int)b[2] << 16 | (unsigned int)b[1] << 8 | b[0];
}

void regmap_parse_32_be_inplace(void *buf)
{
    u32 v;
    memcpy(&v, buf, sizeof(v));
    v = swab32(v);
    memcpy(buf, &v, sizeof(v));
}

unsigned int regmap_parse_32_native(const void *buf)
{
    u32 v;
    memcpy(&v, buf, sizeof(v));
    return v;
}

// ---- The map's lock.

void regmap_lock_mutex(void *arg) { mutex_lock(&((struct regmap *)arg)->mutex); }
void regmap_unlock_mutex(void *arg) { mutex_unlock(&((struct regmap *)arg)->mutex); }

void regmap_lock_spinlock(void *arg)
{
    struct regmap *map = (struct regmap *)arg;
    unsigned long flags;
    spin_lock_irqsave(&map->spinlock, flags);
    map->spinlock_flags = flags;
}

void regmap_unlock_spinlock(void *arg)
{
    struct regmap *map = (struct regmap *)arg;
    spin_unlock_irqrestore(&map->spinlock, map->spinlock_flags);
}

// The formatted and bus-register paths get the map; a map without a bus
// hands the caller's context to the caller's functions.
void *regmap_context(struct regmap *map) { return map->bus ? map : map->bus_context; }

u8 *work_val(struct regmap *map) { return (u8 *)map->work_buf + map->format.reg_bytes + map->format.pad_bytes; }

// ---- Paged ranges.

bool regmap_range_add(struct regmap *map, struct regmap_range_node *data)
{
    struct rb_node **link = &map->range_tree.rb_node, *parent = nullptr;
    while (*link) {
        struct regmap_range_node *cur = rb_entry(*link, struct regmap_range_node, node);
        parent = *link;
        if (data->range_max < cur->range_min)
            link = &(*link)->rb_left;
        else if (data->range_min > cur->range_max)
            link = &(*link)->rb_right;
        else
            return false;
    }
    rb_link_node(&data->node, parent, link);
    rb_insert_color(&data->node, &map->range_tree);
    return true;
}

struct regmap_range_node *regmap_range_lookup(struct regmap *map, unsigned int reg)
{
    struct rb_node *node = map->range_tree.rb_node;
    while (node) {
        struct regmap_range_node *r = rb_entry(node, struct regmap_range_node, node);
        if (reg < r->range_min)
            node = node->rb_left;
        else if (reg > r->range_max)
            node = node->rb_right;
        else
            return r;
    }
    return nullptr;
}

void regmap_range_exit(struct regmap *map)
{
    struct rb_node *next = rb_first(&map->range_tree);
    while (next) {
        struct regmap_range_node *r = rb_entry(next, struct regmap_range_node, node);
        next = rb_next(&r->node);
        rb_erase(&r->node, &map->range_tree);
        kfree(r);
    }
    kfree(map->selector_work_buf);
    map->selector_work_buf = nullptr;
}

int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change);

// Points the range's selector at reg's page and turns *reg into its window
// address.  A transfer of n > 1 registers must stay inside the range and
// the window.
int regmap_select_page(struct regmap *map, unsigned int *reg, struct regmap_range_node *range, unsigned int n)
{
    unsigned int win_offset = (*reg - range->range_min) % range->window_len;
    unsigned int win_page = (*reg - range->range_min) / range->window_len;
    if (n > 1) {
        if (*reg + n - 1 > range->range_max)
            return -EINVAL;
        if (n > range->window_len - win_offset)
            return -EINVAL;
    }
    // The selector itself, seen through the window, needs no page.
    if (n > 1 || range->window_start + win_offset != range->selector_reg) {
        void *orig = map->work_buf;
        map->work_buf = map->selector_work_buf;
        int ret = _regmap_update_bits(map, range->selector_reg, range->selector_mask,
                                      win_page << range->selector_shift, nullptr);
        map->work_buf = orig;
        if (ret)
            return ret;
    }
    *reg = range->window_start + win_offset;
    return 0;
}

// ---- Low-level paths.

int regmap_raw_read_locked(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
    if (WARN_ON(!map->bus || !map->bus->read || !map->format.format_reg))
        return -EINVAL;
    struct regmap_range_node *range = regmap_range_lookup(map, reg);
    if (range) {
        int ret = regmap_select_page(map, &reg, range, (unsigned int)(val_len / map->format.val_bytes));
        if (ret)
            return ret;
    }
    map->format.format_reg(map->work_buf, reg, map->reg_shift);
    ((u8 *)map->work_buf)[0] |= map->read_flag_mask;
    return map->bus->read(map->bus_context, map->work_buf, map->format.reg_bytes + map->format.pad_bytes, val,
                          val_len);
}

int regmap_bus_read(void *context, unsigned int reg, unsigned int *val)
{
    struct regmap *map = (struct regmap *)context;
    if (!map->format.parse_val)
        return -EINVAL;
    int ret = regmap_raw_read_locked(map, reg, work_val(map), map->format.val_bytes);
    if (ret == 0)
        *val = map->format.parse_val(work_val(map));
    return ret;
}

// A bus without the formatted operations may still lack one of these: the
// access is refused rather than called through a null pointer.
int regmap_bus_reg_read(void *context, unsigned int reg, unsigned int *val)
{
    struct regmap *map = (struct regmap *)context;
    if (!map->bus->reg_read)
        return -EINVAL;
    return map->bus->reg_read(map->bus_context, reg, val);
}

int regmap_bus_reg_write(void *context, unsigned int reg, unsigned int val)
{
    struct regmap *map = (struct regmap *)context;
    if (!map->bus->reg_write)
        return -EINVAL;
    return map->bus->reg_write(map->bus_context, reg, val);
}

int regmap_bus_formatted_write(void *context, unsigned int reg, unsigned int val)
{
    struct regmap *map = (struct regmap *)context;
    if (WARN_ON(!map->bus || !map->format.format_write))
        return -EINVAL;
    struct regmap_range_node *range = regmap_range_lookup(map, reg);
    if (range) {
        int ret = regmap_select_page(map, &reg, range, 1);
        if (ret)
            return ret;
    }
    map->format.format_write(map, reg, val);
    return map->bus->write(map->bus_context, map->work_buf, map->format.buf_size);
}

int regmap_bus_raw_write(void *context, unsigned int reg, unsigned int val)
{
    struct regmap *map = (struct regmap *)context;
    if (WARN_ON(!map->bus || !map->format.format_val))
        return -EINVAL;
    map->format.format_val(work_val(map), val, 0);
    return _regmap_raw_write(map, reg, work_val(map), map->format.val_bytes);
}

int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
    if (!map->cache_bypass) {
        if (regcache_read(map, reg, val) == 0)
            return 0;
    }
    if (map->cache_only)
        return -EBUSY;
    if (!regmap_readable(map, reg))
        return -EIO;
    if (!map->reg_read)
        return -EINVAL;
    int ret = map->reg_read(regmap_context(map), reg, val);
    if (ret == 0 && !map->cache_bypass)
        regcache_write(map, reg, *val);
    return ret;
}

int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change)
{
    unsigned int orig;
    int ret = _regmap_read(map, reg, &orig);
    if (ret)
        return ret;
    unsigned int tmp = (orig & ~mask) | (val & mask);
    bool changed = false;
    if (tmp != orig) {
        ret = _regmap_write(map, reg, tmp);
        changed = ret == 0;
    }
    if (change)
        *change = changed;
    return ret;
}

bool regmap_volatile_range(struct regmap *map, unsigned int reg, size_t num)
{
    for (size_t i = 0; i < num; i++)
        if (!regmap_volatile(map, reg + (unsigned int)i * map->reg_stride))
            return false;
    return true;
}

// Every (register, value) pair formatted back to back in one bus write; the
// write flag goes into the first byte of the whole buffer only.
int regmap_raw_multi_reg_write(struct regmap *map, const struct reg_default *regs, size_t num_regs)
{
    if (!num_regs)
        return -EINVAL;
    size_t reg_bytes = map->format.reg_bytes, pad_bytes = map->format.pad_bytes;
    size_t pair_size = reg_bytes + pad_bytes + map->format.val_bytes;
    size_t len = pair_size * num_regs;
    u8 *buf = (u8 *)kzalloc(len, map->alloc_flags);
    if (!buf)
        return -ENOMEM;
    for (size_t i = 0; i < num_regs; i++) {
        map->format.format_reg(buf + i * pair_size, regs[i].reg, map->reg_shift);
        map->format.format_val(buf + i * pair_size + reg_bytes + pad_bytes, regs[i].def, 0);
    }
    buf[0] |= map->write_flag_mask;
    int ret = map->bus->write(map->bus_context, buf, len);
    kfree(buf);
    return ret;
}

int regmap_multi_reg_write_paged(struct regmap *map, const struct reg_default *regs, size_t num_regs)
{
    struct reg_default *copy = (struct reg_default *)kmemdup(regs, num_regs * sizeof(*regs), map->alloc_flags);
    if (!copy)
        return -ENOMEM;
    int ret = 0;
    size_t first = 0, n = 0;
    bool have_page = false;
    unsigned int this_page = 0;
    for (size_t i = 0; i < num_regs; i++, n++) {
        struct regmap_range_node *range = regmap_range_lookup(map, copy[i].reg);
        if (!range)
            continue;
        unsigned int page = (copy[i].reg - range->range_min) / range->window_len;
        if (have_page && page != this_page && n) {
            ret = regmap_raw_multi_reg_write(map, copy + first, n);
            if (ret)
                goto out;
            first = i;
            n = 0;
        }
        this_page = page;
        have_page = true;
        ret = regmap_select_page(map, &copy[i].reg, range, 1);
        if (ret)
            goto out;
    }
    if (n)
        ret = regmap_raw_multi_reg_write(map, copy + first, n);
out:
    kfree(copy);
    return ret;
}

int _regmap_multi_reg_write(struct regmap *map, const struct reg_default *regs, size_t num_regs)
{
    if (!map->can_multi_write) {
        for (size_t i = 0; i < num_regs; i++) {
            int ret = _regmap_write(map, regs[i].reg, regs[i].def);
            if (ret)
                return ret;
        }
        return 0;
    }
    if (!map->format.parse_inplace)
        return -EINVAL;
    if (map->writeable_reg) {
        for (size_t i = 0; i < num_regs; i++) {
            if (!map->writeable_reg(map->dev, regs[i].reg))
                return -EINVAL;
            if (regs[i].reg % map->reg_stride)
                return -EINVAL;
        }
    }
    if (!map->cache_bypass) {
        for (size_t i = 0; i < num_regs; i++) {
            int ret = regcache_write(map, regs[i].reg, regs[i].def);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", regs[i].reg, ret);
                return ret;
            }
        }
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }
    if (WARN_ON(!map->bus))
        return -EINVAL;
    for (size_t i = 0; i < num_regs; i++)
        if (regmap_range_lookup(map, regs[i].reg))
            return regmap_multi_reg_write_paged(map, regs, num_regs);
    return regmap_raw_multi_reg_write(map, regs, num_regs);
}

// ---- Managed records.

void devm_regmap_release(struct device *, void *res) { regmap_exit(*(struct regmap **)res); }

// The lookup record of regmap_attach_dev(): the map is exited elsewhere.
void dev_get_regmap_release(struct device *, void *) {}

int dev_get_regmap_match(struct device *, void *res, void *data)
{
    struct regmap **r = (struct regmap **)res;
    if (!r || !*r) {
        WARN_ON(!r || !*r);
        return 0;
    }
    // The very name pointer the map was made with: no string comparison.
    if (data)
        return (*r)->name == data;
    return 1;
}

int dev_get_regmap_match_map(struct device *, void *res, void *data) { return *(struct regmap **)res == data; }

void devm_regmap_field_release(struct device *, void *res) { kfree(*(struct regmap_field **)res); }

int devm_regmap_field_match(struct device *, void *res, void *data)
{
    return *(struct regmap_field **)res == data;
}

void regmap_field_init(struct regmap_field *rm_field, struct regmap *regmap, struct reg_field reg_field)
{
    int field_bits = (int)(reg_field.msb - reg_field.lsb + 1);
    rm_field->regmap = regmap;
    rm_field->reg = reg_field.reg;
    rm_field->shift = reg_field.lsb;
    rm_field->mask = (field_bits >= 32 ? ~0u : ((1u << field_bits) - 1)) << reg_field.lsb;
    rm_field->id_size = reg_field.id_size;
    rm_field->id_offset = reg_field.id_offset;
}

enum class endian_use { reg, val };

enum regmap_endian regmap_get_endian(const struct regmap_bus *bus, const struct regmap_config *config, endian_use use)
{
    enum regmap_endian e = use == endian_use::reg ? config->reg_format_endian : config->val_format_endian;
    if (e != REGMAP_ENDIAN_DEFAULT)
        return e;
    if (bus) {
        e = use == endian_use::reg ? bus->reg_format_endian_default : bus->val_format_endian_default;
        if (e != REGMAP_ENDIAN_DEFAULT)
            return e;
    }
    return REGMAP_ENDIAN_BIG;
}

// Chooses the formatters for the config; -EINVAL for a combination the
// wire-format table does not have.
int regmap_choose_formats(struct regmap *map, const struct regmap_bus *bus, const struct regmap_config *config)
{
    enum regmap_endian reg_endian = regmap_get_endian(bus, config, endian_use::reg);
    enum regmap_endian val_endian = regmap_get_endian(bus, config, endian_use::val);
    struct regmap_format &f = map->format;

    switch (config->reg_bits + map->reg_shift) {
    case 2:
        if (config->val_bits == 6)
            f.format_write = regmap_format_2_6_write;
        break;
    case 4:
        if (config->val_bits == 12)
            f.format_write = regmap_format_4_12_write;
        break;
    case 7:
        if (config->val_bits == 9)
            f.format_write = regmap_format_7_9_write;
        break;
    case 10:
        if (config->val_bits == 14)
            f.format_write = regmap_format_10_14_write;
        break;
    case 8:
        f.format_reg = regmap_format_8;
        break;
    case 16:
        if (reg_endian == REGMAP_ENDIAN_BIG)
            f.format_reg = regmap_format_16_be;
        else if (reg_endian == REGMAP_ENDIAN_NATIVE)
            f.format_reg = regmap_format_16_native;
        break;
    case 24:
        if (reg_endian == REGMAP_ENDIAN_BIG)
            f.format_reg = regmap_format_24;
        break;
    case 32:
        if (reg_endian == REGMAP_ENDIAN_BIG)
            f.format_reg = regmap_format_32_be;
        else if (reg_endian == REGMAP_ENDIAN_NATIVE)
            f.format_reg = regmap_format_32_native;
        break;
    default:
        break;
    }
    if (f.format_write) {
        // The combined words are big-endian on the wire and one per transfer.
        if (reg_endian != REGMAP_ENDIAN_BIG || val_endian != REGMAP_ENDIAN_BIG)
            return -EINVAL;
        map->use_single_rw = true;
        return 0;
    }

    if (val_endian == REGMAP_ENDIAN_NATIVE)
        f.parse_inplace = regmap_parse_inplace_noop;
    switch (config->val_bits) {
    case 8:
        f.format_val = regmap_format_8;
        f.parse_val = regmap_parse_8;
        f.parse_inplace = regmap_parse_inplace_noop;
        break;
    case 16:
        if (val_endian == REGMAP_ENDIAN_BIG) {
            f.format_val = regmap_format_16_be;
            f.parse_val = regmap_parse_16_be;
            f.parse_inplace = regmap_parse_16_be_inplace;
        } else if (val_endian == REGMAP_ENDIAN_LITTLE) {
            f.format_val = regmap_format_16_le;
            f.parse_val = regmap_parse_16_le;
            f.parse_inplace = regmap_parse_inplace_noop;
        } else {
            f.format_val = regmap_format_16_native;
            f.parse_val = regmap_parse_16_native;
        }
        break;
    case 24:
        if (val_endian != REGMAP_ENDIAN_BIG)
            return -EINVAL;
        f.format_val = regmap_format_24;
        f.parse_val = regmap_parse_24;
        break;
    case 32:
        if (val_endian == REGMAP_ENDIAN_BIG) {
            f.format_val = regmap_format_32_be;
            f.parse_val = regmap_parse_32_be;
            f.parse_inplace = regmap_parse_32_be_inplace;
        } else if (val_endian == REGMAP_ENDIAN_LITTLE) {
            f.format_val = regmap_format_32_le;
            f.parse_val = regmap_parse_32_le;
            f.parse_inplace = regmap_parse_inplace_noop;
        } else {
            f.format_val = regmap_format_32_native;
            f.parse_val = regmap_parse_32_native;
        }
        break;
    default:
        break;
    }
    if (!f.format_reg || !f.format_val)
        return -EINVAL;
    return 0;
}

int regmap_init_ranges(struct regmap *map, const struct regmap_config *config)
{
    for (unsigned int i = 0; i < config->num_ranges; i++) {
        const struct regmap_range_cfg *cfg = &config->ranges[i];
        if (cfg->range_max < cfg->range_min) {
            dev_err(map->dev, "Invalid range %d: %d < %d\n", i, cfg->range_max, cfg->range_min);
            return -EINVAL;
        }
        if (cfg->range_max > map->max_register) {
            dev_err(map->dev, "Invalid range %d: %d > %d\n", i, cfg->range_max, map->max_register);
            return -EINVAL;
        }
        if (cfg->selector_reg > map->max_register) {
            dev_err(map->dev, "Invalid range %d: selector out of map\n", i);
            return -EINVAL;
        }
        if (cfg->window_len == 0) {
            dev_err(map->dev, "Invalid range %d: window_len 0\n", i);
            return -EINVAL;
        }
        for (unsigned int j = 0; j < config->num_ranges; j++) {
            const struct regmap_range_cfg *other = &config->ranges[j];
            // A range's own selector inside it would have to page itself
            // in: selecting its page would recurse without end.
            if (cfg->range_min <= other->selector_reg && other->selector_reg <= cfg->range_max) {
                dev_err(map->dev, "Range %d: selector for %d in window\n", i, j);
                return -EINVAL;
            }
            if (j == i)
                continue;
            unsigned int win_min = other->window_start;
            unsigned int win_max = other->window_start + other->window_len - 1;
            if (!(win_max < cfg->range_min || win_min > cfg->range_max)) {
                dev_err(map->dev, "Range %d: window for %d in window\n", i, j);
                return -EINVAL;
            }
        }
        struct regmap_range_node *node = (struct regmap_range_node *)kzalloc(sizeof(*node), GFP_KERNEL_CTX);
        if (!node)
            return -ENOMEM;
        node->map = map;
        node->name = cfg->name;
        node->range_min = cfg->range_min;
        node->range_max = cfg->range_max;
        node->selector_reg = cfg->selector_reg;
        node->selector_mask = cfg->selector_mask;
        node->selector_shift = cfg->selector_shift;
        node->window_start = cfg->window_start;
        node->window_len = cfg->window_len;
        if (!regmap_range_add(map, node)) {
            dev_err(map->dev, "Failed to add range %d\n", i);
            kfree(node);
            return -EINVAL;
        }
        if (!map->selector_work_buf) {
            map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL_CTX);
            if (!map->selector_work_buf)
                return -ENOMEM;
        }
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------- classes

bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges)
{
    for (unsigned int i = 0; i < nranges; i++)
        if (reg >= ranges[i].range_min && reg <= ranges[i].range_max)
            return true;
    return false;
}
EXPORT_SYMBOL_GPL(regmap_reg_in_ranges);

bool regmap_check_range_table(struct regmap *, unsigned int reg, const struct regmap_access_table *table)
{
    if (regmap_reg_in_ranges(reg, table->no_ranges, table->n_no_ranges))
        return false;
    if (!table->n_yes_ranges)
        return true;
    return regmap_reg_in_ranges(reg, table->yes_ranges, table->n_yes_ranges);
}
EXPORT_SYMBOL_GPL(regmap_check_range_table);

bool regmap_writeable(struct regmap *map, unsigned int reg)
{
    if (map->max_register && reg > map->max_register)
        return false;
    if (map->writeable_reg)
        return map->writeable_reg(map->dev, reg);
    if (map->wr_table)
        return regmap_check_range_table(map, reg, map->wr_table);
    return true;
}

bool regmap_readable(struct regmap *map, unsigned int reg)
{
    if (map->max_register && reg > map->max_register)
        return false;
    if (map->format.format_write)
        return false;
    if (map->readable_reg)
        return map->readable_reg(map->dev, reg);
    if (map->rd_table)
        return regmap_check_range_table(map, reg, map->rd_table);
    return true;
}

bool regmap_volatile(struct regmap *map, unsigned int reg)
{
    if (!map->format.format_write && !regmap_readable(map, reg))
        return false;
    if (map->volatile_reg)
        return map->volatile_reg(map->dev, reg);
    if (map->volatile_table)
        return regmap_check_range_table(map, reg, map->volatile_table);
    return map->cache_ops == nullptr;
}

bool regmap_precious(struct regmap *map, unsigned int reg)
{
    if (!regmap_readable(map, reg))
        return false;
    if (map->precious_reg)
        return map->precious_reg(map->dev, reg);
    if (map->precious_table)
        return regmap_check_range_table(map, reg, map->precious_table);
    return false;
}

// ---------------------------------------------------------------- create

int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config)
{
    map->dev = dev;
    regmap_debugfs_init(map, config->name);
    struct regmap **m =
        (struct regmap **)devres_alloc(dev_get_regmap_release, sizeof(*m), GFP_KERNEL_CTX);
    if (!m) {
        regmap_debugfs_exit(map);
        return -ENOMEM;
    }
    *m = map;
    devres_add(dev, m);
    return 0;
}
EXPORT_SYMBOL_GPL(regmap_attach_dev);

struct regmap *regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
                           const struct regmap_config *config)
{
    if (!config)
        return (struct regmap *)ERR_PTR(-EINVAL);
    struct regmap *map = (struct regmap *)kzalloc(sizeof(*map), GFP_KERNEL_CTX);
    if (!map)
        return (struct regmap *)ERR_PTR(-ENOMEM);

    map->alloc_flags = GFP_KERNEL_CTX;
    if (config->lock && config->unlock) {
        map->lock = config->lock;
        map->unlock = config->unlock;
        map->lock_arg = config->lock_arg;
    } else if ((bus && bus->fast_io) || config->fast_io) {
        spin_lock_init(&map->spinlock);
        map->lock = regmap_lock_spinlock;
        map->unlock = regmap_unlock_spinlock;
        map->lock_arg = map;
        map->lock_spins = true;
        map->alloc_flags = GFP_ATOMIC_CTX;
    } else {
        mutex_init(&map->mutex);
        map->lock = regmap_lock_mutex;
        map->unlock = regmap_unlock_mutex;
        map->lock_arg = map;
    }
    map->format.reg_bytes = DIV_ROUND_UP(config->reg_bits, 8);
    map->format.pad_bytes = config->pad_bits / 8;
    map->format.val_bytes = DIV_ROUND_UP(config->val_bits, 8);
    map->format.buf_size = DIV_ROUND_UP(config->reg_bits + config->val_bits + config->pad_bits, 8);
    map->reg_shift = config->pad_bits % 8;
    map->reg_stride = config->reg_stride ? config->reg_stride : 1;
    map->use_single_rw = config->use_single_rw;
    map->can_multi_write = config->can_multi_write;
    map->dev = dev;
    map->bus = bus;
    map->bus_context = bus_context;
    map->max_register = config->max_register;
    map->wr_table = config->wr_table;
    map->rd_table = config->rd_table;
    map->volatile_table = config->volatile_table;
    map->precious_table = config->precious_table;
    map->writeable_reg = config->writeable_reg;
    map->readable_reg = config->readable_reg;
    map->volatile_reg = config->volatile_reg;
    map->precious_reg = config->precious_reg;
    map->cache_type = config->cache_type;
    map->name = config->name;
    map->range_tree = RB_ROOT;

    spin_lock_init(&map->async_lock);
    INIT_LIST_HEAD(&map->async_list);
    INIT_LIST_HEAD(&map->async_free);
    init_waitqueue_head(&map->async_waitq);
    INIT_LIST_HEAD(&map->debugfs_off_cache);
    mutex_init(&map->cache_lock);

    if (config->read_flag_mask || config->write_flag_mask) {
        map->read_flag_mask = config->read_flag_mask;
        map->write_flag_mask = config->write_flag_mask;
    } else if (bus) {
        map->read_flag_mask = bus->read_flag_mask;
    }

    int ret;
    if (!bus) {
        map->reg_read = config->reg_read;
        map->reg_write = config->reg_write;
        goto skip_format;
    }
    if (!bus->read || !bus->write) {
        map->reg_read = regmap_bus_reg_read;
        map->reg_write = regmap_bus_reg_write;
        goto skip_format;
    }

    ret = regmap_choose_formats(map, bus, config);
    if (ret)
        goto err_map;
    map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL_CTX);
    if (!map->work_buf) {
        ret = -ENOMEM;
        goto err_map;
    }
    map->reg_read = regmap_bus_read;
    if (map->format.format_write) {
        map->reg_write = regmap_bus_formatted_write;
    } else {
        // The raw writer caches what it sends.
        map->reg_write = regmap_bus_raw_write;
        map->defer_caching = true;
    }

skip_format:
    ret = regmap_init_ranges(map, config);
    if (ret)
        goto err_range;
    ret = regcache_init(map, config);
    if (ret)
        goto err_range;
    if (dev) {
        ret = regmap_attach_dev(dev, map, config);
        if (ret)
            goto err_regcache;
    }
    return map;

err_regcache:
    regcache_exit(map);
err_range:
    regmap_range_exit(map);
    kfree(map->work_buf);
err_map:
    kfree(map);
    return (struct regmap *)ERR_PTR(ret);
}
EXPORT_SYMBOL_GPL(regmap_init);

struct regmap *devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
                                const struct regmap_config *config)
{
    struct regmap **ptr = (struct regmap **)devres_alloc(devm_regmap_release, sizeof(*ptr), GFP_KERNEL_CTX);
    if (!ptr)
        return (struct regmap *)ERR_PTR(-ENOMEM);
    struct regmap *map = regmap_init(dev, bus, bus_context, config);
    if (IS_ERR(map)) {
        devres_free(ptr);
        return map;
    }
    *ptr = map;
    devres_add(dev, ptr);
    return map;
}
EXPORT_SYMBOL_GPL(devm_regmap_init);

int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config)
{
    regcache_exit(map);
    regmap_debugfs_exit(map);

    map->max_register = config->max_register;
    map->writeable_reg = config->writeable_reg;
    map->readable_reg = config->readable_reg;
    map->volatile_reg = config->volatile_reg;
    map->precious_reg = config->precious_reg;
    map->cache_type = config->cache_type;

    regmap_debugfs_init(map, config->name);
    map->cache_bypass = false;
    map->cache_only = false;
    return regcache_init(map, config);
}
EXPORT_SYMBOL_GPL(regmap_reinit_cache);

void regmap_exit(struct regmap *map)
{
    // The device's lookup record goes with the map: dev_get_regmap() must
    // never hand out a map that is gone.  (None is left while the device's
    // own records are being released.)
    if (map->dev)
        devres_release(map->dev, dev_get_regmap_release, dev_get_regmap_match_map, map);
    // Writes still in flight finish first: their completions touch the map.
    regmap_async_complete(map);
    regcache_exit(map);
    regmap_debugfs_exit(map);
    regmap_range_exit(map);
    if (map->bus && map->bus->free_context)
        map->bus->free_context(map->bus_context);
    kfree(map->work_buf);
    while (!list_empty(&map->async_free)) {
        struct regmap_async *async = list_first_entry(&map->async_free, struct regmap_async, list);
        list_del(&async->list);
        kfree(async->work_buf);
        kfree(async);
    }
    kfree(map->patch);
    kfree(map);
}
EXPORT_SYMBOL_GPL(regmap_exit);

struct regmap *dev_get_regmap(struct device *dev, const char *name)
{
    struct regmap **r =
        (struct regmap **)devres_find(dev, dev_get_regmap_release, dev_get_regmap_match, (void *)name);
    return r ? *r : nullptr;
}
EXPORT_SYMBOL_GPL(dev_get_regmap);

// ---------------------------------------------------------------- fields

struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct reg_field reg_field)
{
    // A field past the word or upside down has no mask to shift.
    if (reg_field.msb < reg_field.lsb || reg_field.msb >= 32)
        return (struct regmap_field *)ERR_PTR(-EINVAL);
    struct regmap_field *f = (struct regmap_field *)kzalloc(sizeof(*f), GFP_KERNEL_CTX);
    if (!f)
        return (struct regmap_field *)ERR_PTR(-ENOMEM);
    regmap_field_init(f, regmap, reg_field);
    return f;
}
EXPORT_SYMBOL_GPL(regmap_field_alloc);

void regmap_field_free(struct regmap_field *field) { kfree(field); }
EXPORT_SYMBOL_GPL(regmap_field_free);

struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap, struct reg_field reg_field)
{
    struct regmap_field **ptr =
        (struct regmap_field **)devres_alloc(devm_regmap_field_release, sizeof(*ptr), GFP_KERNEL_CTX);
    if (!ptr)
        return (struct regmap_field *)ERR_PTR(-ENOMEM);
    struct regmap_field *f = regmap_field_alloc(regmap, reg_field);
    if (IS_ERR(f)) {
        devres_free(ptr);
        return f;
    }
    *ptr = f;
    devres_add(dev, ptr);
    return f;
}
EXPORT_SYMBOL_GPL(devm_regmap_field_alloc);

void devm_regmap_field_free(struct device *dev, struct regmap_field *field)
{
    WARN_ON(devres_release(dev, devm_regmap_field_release, devm_regmap_field_match, field));
}
EXPORT_SYMBOL_GPL(devm_regmap_field_free);

int regmap_field_read(struct regmap_field *field, unsigned int *val)
{
    unsigned int reg_val;
    int ret = regmap_read(field->regmap, field->reg, &reg_val);
    if (ret)
        return ret;
    *val = (reg_val & field->mask) >> field->shift;
    return 0;
}
EXPORT_SYMBOL_GPL(regmap_field_read);

int regmap_field_write(struct regmap_field *field, unsigned int val)
{
    return regmap_update_bits(field->regmap, field->reg, field->mask, val << field->shift);
}
EXPORT_SYMBOL_GPL(regmap_field_write);

int regmap_field_update_bits(struct regmap_field *field, unsigned int mask, unsigned int val)
{
    mask = (mask << field->shift) & field->mask;
    return regmap_update_bits(field->regmap, field->reg, mask, val << field->shift);
}
EXPORT_SYMBOL_GPL(regmap_field_update_bits);

int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val)
{
    if (id >= field->id_size)
        return -EINVAL;
    unsigned int reg_val;
    int ret = regmap_read(field->regmap, field->reg + field->id_offset * id, &reg_val);
    if (ret)
        return ret;
    *val = (reg_val & field->mask) >> field->shift;
    return 0;
}
EXPORT_SYMBOL_GPL(regmap_fields_read);

int regmap_fields_write(struct regmap_field *field, unsigned int id, unsigned int val)
{
    if (id >= field->id_size)
        return -EINVAL;
    return regmap_update_bits(field->regmap, field->reg + field->id_offset * id, field->mask, val << field->shift);
}
EXPORT_SYMBOL_GPL(regmap_fields_write);

int regmap_fields_update_bits(struct regmap_field *field, unsigned int id, unsigned int mask, unsigned int val)
{
    if (id >= field->id_size)
        return -EINVAL;
    mask = (mask << field->shift) & field->mask;
    return regmap_update_bits(field->regmap, field->reg + field->id_offset * id, mask, val << field->shift);
}
EXPORT_SYMBOL_GPL(regmap_fields_update_bits);

// ---------------------------------------------------------------- writes

bool regmap_can_raw_write(struct regmap *map)
{
    return map->bus && map->bus->write && map->format.format_val && map->format.format_reg;
}
EXPORT_SYMBOL_GPL(regmap_can_raw_write);

int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    if (WARN_ON(!map->bus || !map->format.format_reg))
        return -EINVAL;
    size_t val_bytes = map->format.val_bytes;
    size_t val_num = val_len / val_bytes;
    const u8 *data = (const u8 *)val;

    if (map->writeable_reg)
        for (size_t i = 0; i < val_num; i++)
            if (!map->writeable_reg(map->dev, reg + (unsigned int)i * map->reg_stride))
                return -EINVAL;

    if (!map->cache_bypass && map->format.parse_val) {
        for (size_t i = 0; i < val_num; i++) {
            unsigned int ival = map->format.parse_val(data + i * val_bytes);
            int ret = regcache_write(map, reg + (unsigned int)i * map->reg_stride, ival);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", reg + (unsigned int)i, ret);
                return ret;
            }
        }
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }

    struct regmap_range_node *range = regmap_range_lookup(map, reg);
    if (range) {
        // A transfer longer than the window's rest goes out a window's
        // worth at a time, each on its own page.
        size_t win_residue = range->window_len - (reg - range->range_min) % range->window_len;
        while (val_num > win_residue) {
            int ret = _regmap_raw_write(map, reg, data, win_residue * val_bytes);
            if (ret)
                return ret;
            reg += (unsigned int)win_residue;
            val_num -= win_residue;
            data += win_residue * val_bytes;
            val_len -= win_residue * val_bytes;
            win_residue = range->window_len - (reg - range->range_min) % range->window_len;
        }
        int ret = regmap_select_page(map, &reg, range, (unsigned int)val_num);
        if (ret)
            return ret;
    }

    size_t hdr = map->format.reg_bytes + map->format.pad_bytes;
    map->format.format_reg(map->work_buf, reg, map->reg_shift);
    ((u8 *)map->work_buf)[0] |= map->write_flag_mask;

    // A single value goes behind the header, so that one write sends both.
    if (data != work_val(map) && val_num == 1) {
        memcpy(work_val(map), data, val_bytes);
        data = work_val(map);
    }

    int ret;
    if (map->async && map->bus->async_write) {
        struct regmap_async *async;
        unsigned long flags;
        spin_lock_irqsave(&map->async_lock, flags);
        async = list_first_entry_or_null(&map->async_free, struct regmap_async, list);
        if (async)
            list_del(&async->list);
        spin_unlock_irqrestore(&map->async_lock, flags);
        if (!async) {
            async = map->bus->async_alloc();
            if (!async)
                return -ENOMEM;
            async->work_buf = kzalloc(map->format.buf_size, map->alloc_flags | GFP_ZONE_DMA);
            if (!async->work_buf) {
                kfree(async);
                return -ENOMEM;
            }
        }
        async->map = map;
        memcpy(async->work_buf, map->work_buf, hdr + val_bytes);

        spin_lock_irqsave(&map->async_lock, flags);
        list_add_tail(&async->list, &map->async_list);
        spin_unlock_irqrestore(&map->async_lock, flags);

        if (data == work_val(map))
            ret = map->bus->async_write(map->bus_context, async->work_buf, hdr, (u8 *)async->work_buf + hdr,
                                        val_len, async);
        else
            ret = map->bus->async_write(map->bus_context, async->work_buf, hdr, data, val_len, async);
        if (ret) {
            dev_err(map->dev, "Failed to schedule write: %d\n", ret);
            spin_lock_irqsave(&map->async_lock, flags);
            list_move(&async->list, &map->async_free);
            spin_unlock_irqrestore(&map->async_lock, flags);
        }
        return ret;
    }

    if (data == work_val(map))
        return map->bus->write(map->bus_context, map->work_buf, hdr + val_len);
    ret = -ENOTSUPP;
    if (map->bus->gather_write)
        ret = map->bus->gather_write(map->bus_context, map->work_buf, hdr, data, val_len);
    if (ret == -ENOTSUPP) {
        size_t len = hdr + val_len;
        u8 *buf = (u8 *)kzalloc(len, map->alloc_flags);
        if (!buf)
            return -ENOMEM;
        memcpy(buf, map->work_buf, map->format.reg_bytes);
        memcpy(buf + hdr, data, val_len);
        ret = map->bus->write(map->bus_context, buf, len);
        kfree(buf);
    }
    return ret;
}

int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    if (!regmap_writeable(map, reg))
        return -EIO;
    if (!map->cache_bypass && !map->defer_caching) {
        int ret = regcache_write(map, reg, val);
        if (ret)
            return ret;
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }
    if (!map->reg_write)
        return -EINVAL;
    return map->reg_write(regmap_context(map), reg, val);
}

int regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    if (reg % map->reg_stride)
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = _regmap_write(map, reg, val);
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_write);

int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val)
{
    if (reg % map->reg_stride)
        return -EINVAL;
    map->lock(map->lock_arg);
    map->async = true;
    int ret = _regmap_write(map, reg, val);
    map->async = false;
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_write_async);

int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    if (!regmap_can_raw_write(map))
        return -EINVAL;
    if (val_len % map->format.val_bytes)
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = _regmap_raw_write(map, reg, val, val_len);
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_raw_write);

int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    if (!regmap_can_raw_write(map))
        return -EINVAL;
    if (val_len % map->format.val_bytes)
        return -EINVAL;
    if (reg % map->reg_stride)
        return -EINVAL;
    map->lock(map->lock_arg);
    map->async = true;
    int ret = _regmap_raw_write(map, reg, val, val_len);
    map->async = false;
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_raw_write_async);

int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count)
{
    size_t val_bytes = map->format.val_bytes;
    if (map->bus && !map->format.parse_inplace)
        return -EINVAL;
    if (reg % map->reg_stride)
        return -EINVAL;

    int ret = 0;
    if (!map->bus || map->use_single_rw) {
        map->lock(map->lock_arg);
        for (size_t i = 0; i < val_count; i++) {
            const u8 *p = (const u8 *)val + i * val_bytes;
            unsigned int ival;
            switch (val_bytes) {
            case 1:
                ival = *p;
                break;
            case 2: {
                u16 v;
                memcpy(&v, p, sizeof(v));
                ival = v;
                break;
            }
            case 4: {
                u32 v;
                memcpy(&v, p, sizeof(v));
                ival = v;
                break;
            }
            default:
                ret = -EINVAL;
                goto out;
            }
            ret = _regmap_write(map, reg + (unsigned int)i * map->reg_stride, ival);
            if (ret)
                goto out;
        }
    out:
        map->unlock(map->lock_arg);
        return ret;
    }

    if (!val_count)
        return -EINVAL;
    u8 *wval = (u8 *)kmemdup(val, val_count * val_bytes, GFP_KERNEL_CTX);
    if (!wval) {
        dev_err(map->dev, "Error in memory allocation\n");
        return -ENOMEM;
    }
    // The in-place parser is its own inverse: CPU order to bus order.
    for (size_t i = 0; i < val_count; i++)
        map->format.parse_inplace(wval + i * val_bytes);
    map->lock(map->lock_arg);
    ret = _regmap_raw_write(map, reg, wval, val_bytes * val_count);
    map->unlock(map->lock_arg);
    kfree(wval);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_bulk_write);

int regmap_multi_reg_write(struct regmap *map, const struct reg_default *regs, int num_regs)
{
    if (num_regs < 0)
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = _regmap_multi_reg_write(map, regs, (size_t)num_regs);
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_multi_reg_write);

int regmap_multi_reg_write_bypassed(struct regmap *map, const struct reg_default *regs, int num_regs)
{
    if (num_regs < 0)
        return -EINVAL;
    map->lock(map->lock_arg);
    u32 bypass = map->cache_bypass;
    map->cache_bypass = true;
    int ret = _regmap_multi_reg_write(map, regs, (size_t)num_regs);
    map->cache_bypass = bypass;
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_multi_reg_write_bypassed);

int regmap_register_patch(struct regmap *map, const struct reg_default *regs, int num_regs)
{
    if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs))
        return 0;
    struct reg_default *p = (struct reg_default *)krealloc(
        map->patch, sizeof(struct reg_default) * (size_t)(map->patch_regs + num_regs), GFP_KERNEL_CTX);
    if (!p)
        return -ENOMEM;
    memcpy(p + map->patch_regs, regs, (size_t)num_regs * sizeof(*regs));
    map->patch = p;
    map->patch_regs += num_regs;

    map->lock(map->lock_arg);
    u32 bypass = map->cache_bypass;
    map->cache_bypass = true;
    map->async = true;
    int ret = _regmap_multi_reg_write(map, regs, (size_t)num_regs);
    map->async = false;
    map->cache_bypass = bypass;
    map->unlock(map->lock_arg);

    regmap_async_complete(map);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_register_patch);

// ---------------------------------------------------------------- reads

int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
    if (reg % map->reg_stride)
        return -EINVAL;
    map->lock(map->lock_arg);
    int ret = _regmap_read(map, reg, val);
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_read);

int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
    size_t val_bytes = map->format.val_bytes;
    if (!map->bus || !map->bus->read || !map->format.format_reg || !map->format.format_val)
        return -EINVAL;
    if (val_len % val_bytes)
        return -EINVAL;
    if (reg % map->reg_stride)
        return -EINVAL;
    size_t val_count = val_len / val_bytes;

    int ret = 0;
    map->lock(map->lock_arg);
    if (regmap_volatile_range(map, reg, val_count) || map->cache_bypass || map->cache_type == REGCACHE_NONE) {
        ret = regmap_raw_read_locked(map, reg, val, val_len);
    } else {
        // Through the cache, one register at a time.
        for (size_t i = 0; i < val_count; i++) {
            unsigned int v;
            ret = _regmap_read(map, reg + (unsigned int)i * map->reg_stride, &v);
            if (ret)
                break;
            map->format.format_val((u8 *)val + i * val_bytes, v, 0);
        }
    }
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_raw_read);

int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count)
{
    size_t val_bytes = map->format.val_bytes;
    bool vol = regmap_volatile_range(map, reg, val_count);
    if (reg % map->reg_stride)
        return -EINVAL;

    int ret = 0;
    if (map->bus && map->format.parse_inplace && (vol || map->cache_type == REGCACHE_NONE)) {
        if (map->use_single_rw) {
            for (size_t i = 0; i < val_count; i++) {
                ret = regmap_raw_read(map, reg + (unsigned int)i * map->reg_stride, (u8 *)val + i * val_bytes,
                                      val_bytes);
                if (ret)
                    return ret;
            }
        } else {
            ret = regmap_raw_read(map, reg, val, val_bytes * val_count);
            if (ret)
                return ret;
        }
        for (size_t i = 0; i < val_count; i++)
            map->format.parse_inplace((u8 *)val + i * val_bytes);
        return 0;
    }
    for (size_t i = 0; i < val_count; i++) {
        unsigned int ival;
        ret = regmap_read(map, reg + (unsigned int)i * map->reg_stride, &ival);
        if (ret)
            return ret;
        // The low bytes of the value, in CPU order.
        memcpy((u8 *)val + i * val_bytes, &ival, val_bytes);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(regmap_bulk_read);

// ---------------------------------------------------------------- update bits

int regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
    map->lock(map->lock_arg);
    int ret = _regmap_update_bits(map, reg, mask, val, nullptr);
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_update_bits);

int regmap_update_bits_async(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
    map->lock(map->lock_arg);
    map->async = true;
    int ret = _regmap_update_bits(map, reg, mask, val, nullptr);
    map->async = false;
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_update_bits_async);

int regmap_update_bits_check(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
                             bool *change)
{
    map->lock(map->lock_arg);
    int ret = _regmap_update_bits(map, reg, mask, val, change);
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_update_bits_check);

int regmap_update_bits_check_async(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
                                   bool *change)
{
    map->lock(map->lock_arg);
    map->async = true;
    int ret = _regmap_update_bits(map, reg, mask, val, change);
    map->async = false;
    map->unlock(map->lock_arg);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_update_bits_check_async);

// ---------------------------------------------------------------- async

void regmap_async_complete_cb(struct regmap_async *async, int ret)
{
    struct regmap *map = async->map;
    unsigned long flags;
    spin_lock_irqsave(&map->async_lock, flags);
    list_move(&async->list, &map->async_free);
    if (ret && !map->async_ret)
        map->async_ret = ret;
    // Woken under the lock: a waiter that sees the list empty may free the
    // map as soon as the lock is dropped.
    if (list_empty(&map->async_list))
        wake_up(&map->async_waitq);
    spin_unlock_irqrestore(&map->async_lock, flags);
}
EXPORT_SYMBOL_GPL(regmap_async_complete_cb);

namespace {

bool regmap_async_is_done(struct regmap *map)
{
    unsigned long flags;
    spin_lock_irqsave(&map->async_lock, flags);
    bool done = list_empty(&map->async_list);
    spin_unlock_irqrestore(&map->async_lock, flags);
    return done;
}

} // namespace

int regmap_async_complete(struct regmap *map)
{
    if (!map->bus || !map->bus->async_write)
        return 0;
    wait_queue_t wait = {0, get_current(), autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    for (;;) {
        prepare_to_wait(&map->async_waitq, &wait, TASK_UNINTERRUPTIBLE);
        if (regmap_async_is_done(map))
            break;
        schedule();
    }
    finish_wait(&map->async_waitq, &wait);

    unsigned long flags;
    spin_lock_irqsave(&map->async_lock, flags);
    int ret = map->async_ret;
    map->async_ret = 0;
    spin_unlock_irqrestore(&map->async_lock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(regmap_async_complete);

// ---------------------------------------------------------------- queries

int regmap_get_val_bytes(struct regmap *map)
{
    if (map->format.format_write)
        return -EINVAL;
    return (int)map->format.val_bytes;
}
EXPORT_SYMBOL_GPL(regmap_get_val_bytes);

int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val)
{
    if (!map->format.parse_val)
        return -EINVAL;
    *val = map->format.parse_val(buf);
    return 0;
}
EXPORT_SYMBOL_GPL(regmap_parse_val);
