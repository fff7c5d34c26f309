// The texts of a map's debugfs files: the "registers" and range dumps, the
// "access" table and the "range" list of printable blocks.  Nothing here
// creates files (regmap-debugfs.cpp does); values are read through the
// ordinary locked path, and the offset cache of the "registers" dump is
// guarded by the map's cache_lock.
//
// A dump line is the register in reg_len hexadecimal digits, ": ", the
// value in val_len digits (or as many "X" when it cannot be read) and a
// line end: tot_len bytes.  Only printable registers (readable, not
// precious) take lines, so a file offset maps to a register through the
// blocks of consecutive printable registers.
#include "internal.h"

#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

unsigned int hex_digits(unsigned int v)
{
    unsigned int n = 1;
    while (v >>= 4)
        n++;
    return n;
}

bool regmap_printable(struct regmap *map, unsigned int reg)
{
    return regmap_readable(map, reg) && !regmap_precious(map, reg);
}

void regmap_calc_tot_len(struct regmap *map)
{
    if (map->debugfs_tot_len)
        return;
    map->debugfs_reg_len = hex_digits(map->max_register);
    map->debugfs_val_len = 2 * (unsigned int)map->format.val_bytes;
    map->debugfs_tot_len = map->debugfs_reg_len + map->debugfs_val_len + 3;
}

void free_off_cache_locked(struct regmap *map)
{
    while (!list_empty(&map->debugfs_off_cache)) {
        struct regmap_debugfs_off_cache *c =
            list_first_entry(&map->debugfs_off_cache, struct regmap_debugfs_off_cache, list);
        list_del(&c->list);
        kfree(c);
    }
}

// The blocks of printable registers 0 .. max_register; on allocation
// failure none (the dump then starts at register 0).
void build_off_cache_locked(struct regmap *map)
{
    struct regmap_debugfs_off_cache *c = nullptr;
    loff_t p = 0;
    unsigned int last = 0;
    for (unsigned int i = 0; i <= map->max_register; i += map->reg_stride) {
        if (!regmap_printable(map, i)) {
            if (c) {
                c->max = p - 1;
                c->max_reg = last;
                list_add_tail(&c->list, &map->debugfs_off_cache);
                c = nullptr;
            }
        } else {
            if (!c) {
                c = (struct regmap_debugfs_off_cache *)kzalloc(sizeof(*c), GFP_KERNEL_CTX);
                if (!c) {
                    free_off_cache_locked(map);
                    return;
                }
                c->min = p;
                c->base_reg = i;
            }
            p += map->debugfs_tot_len;
            last = i;
        }
        if (map->max_register - i < (unsigned int)map->reg_stride)
            break;
    }
    if (c) {
        c->max = p - 1;
        c->max_reg = last;
        list_add_tail(&c->list, &map->debugfs_off_cache);
    }
}

// The register to start the whole map's dump at for file position pos,
// and in *line the file offset of its line.
unsigned int dump_start(struct regmap *map, loff_t pos, loff_t *line)
{
    mutex_lock(&map->cache_lock);
    if (list_empty(&map->debugfs_off_cache))
        build_off_cache_locked(map);
    unsigned int reg = 0;
    *line = 0;
    struct regmap_debugfs_off_cache *c;
    list_for_each_entry(c, &map->debugfs_off_cache, list) {
        if (pos >= c->min && pos <= c->max) {
            loff_t idx = (pos - c->min) / map->debugfs_tot_len;
            *line = c->min + idx * map->debugfs_tot_len;
            reg = c->base_reg + (unsigned int)idx * map->reg_stride;
            mutex_unlock(&map->cache_lock);
            return reg;
        }
        *line = c->max;
        reg = c->max_reg;
    }
    mutex_unlock(&map->cache_lock);
    return reg;
}

// A reader may offer any count: the text of one read is built in at most
// this much (whole lines; the reader comes back for the rest), so a large
// buffer gets text instead of -ENOMEM.
constexpr size_t kReadChunk = 64 * 1024;

size_t read_chunk(size_t count) { return count < kReadChunk ? count : kReadChunk; }

ssize_t copy_out(char __user *user_buf, const char *buf, size_t n, loff_t *ppos)
{
    if (copy_to_user(user_buf, buf, n))
        return -EFAULT;
    *ppos += (loff_t)n;
    return (ssize_t)n;
}

} // namespace

ssize_t regmap_read_debugfs(struct regmap *map, unsigned int from, unsigned int to, char __user *user_buf,
                            size_t count, loff_t *ppos)
{
    if (*ppos < 0 || !count)
        return -EINVAL;
    count = read_chunk(count);
    char *buf = (char *)kmalloc(count, GFP_KERNEL_CTX);
    if (!buf)
        return -ENOMEM;
    regmap_calc_tot_len(map);

    loff_t p = 0;
    unsigned int start = from;
    if (!from)
        start = dump_start(map, *ppos, &p);

    size_t buf_pos = 0;
    const unsigned int tot = map->debugfs_tot_len;
    char line[48];
    // Values wider than a register word have no line of their own.
    if (tot > sizeof(line)) {
        kfree(buf);
        return -EINVAL;
    }
    for (unsigned int i = start; i <= to; i += map->reg_stride) {
        if (regmap_printable(map, i)) {
            if (p >= *ppos) {
                if (buf_pos + tot > count)
                    break;
                unsigned int val;
                int n = snprintf(line, sizeof(line), "%.*x: ", (int)map->debugfs_reg_len, i - from);
                if (regmap_read(map, i, &val) == 0)
                    n += snprintf(line + n, sizeof(line) - n, "%.*x", (int)map->debugfs_val_len, val);
                else {
                    memset(line + n, 'X', map->debugfs_val_len);
                    n += (int)map->debugfs_val_len;
                }
                line[n++] = '\n';
                memcpy(buf + buf_pos, line, tot);
                buf_pos += tot;
            }
            p += tot;
        }
        if (to - i < (unsigned int)map->reg_stride)
            break;
    }
    ssize_t ret = copy_out(user_buf, buf, buf_pos, ppos);
    kfree(buf);
    return ret;
}

ssize_t regmap_access_read(struct regmap *map, char __user *user_buf, size_t count, loff_t *ppos)
{
    if (*ppos < 0 || !count)
        return -EINVAL;
    count = read_chunk(count);
    char *buf = (char *)kmalloc(count, GFP_KERNEL_CTX);
    if (!buf)
        return -ENOMEM;
    const unsigned int reg_len = hex_digits(map->max_register);
    const size_t tot = reg_len + 10;
    loff_t p = 0;
    size_t buf_pos = 0;
    for (unsigned int i = 0; i <= map->max_register; i += map->reg_stride) {
        bool r = regmap_readable(map, i), w = regmap_writeable(map, i);
        if (r || w) {
            if (p >= *ppos) {
                // More than a line and its terminator must stay free.
                if (count - buf_pos <= reg_len + 11)
                    break;
                char line[40];
                snprintf(line, sizeof(line), "%.*x: %c %c %c %c\n", (int)reg_len, i, r ? 'y' : 'n', w ? 'y' : 'n',
                         regmap_volatile(map, i) ? 'y' : 'n', regmap_precious(map, i) ? 'y' : 'n');
                memcpy(buf + buf_pos, line, tot);
                buf_pos += tot;
            }
            p += (loff_t)tot;
        }
        if (map->max_register - i < (unsigned int)map->reg_stride)
            break;
    }
    ssize_t ret = copy_out(user_buf, buf, buf_pos, ppos);
    kfree(buf);
    return ret;
}

ssize_t regmap_reg_ranges_read(struct regmap *map, char __user *user_buf, size_t count, loff_t *ppos)
{
    if (*ppos < 0 || !count)
        return -EINVAL;
    count = read_chunk(count);
    char *buf = (char *)kmalloc(count, GFP_KERNEL_CTX);
    if (!buf)
        return -ENOMEM;
    regmap_calc_tot_len(map);
    loff_t unused;
    dump_start(map, 0, &unused);

    loff_t p = 0;
    size_t buf_pos = 0;
    mutex_lock(&map->cache_lock);
    struct regmap_debugfs_off_cache *c;
    list_for_each_entry(c, &map->debugfs_off_cache, list) {
        char entry[24];
        size_t len = (size_t)snprintf(entry, sizeof(entry), "%x-%x", c->base_reg, c->max_reg);
        if (p >= *ppos) {
            if (buf_pos + len + 1 > count)
                break;
            memcpy(buf + buf_pos, entry, len);
            buf[buf_pos + len] = '\n';
            buf_pos += len + 1;
        }
        p += (loff_t)(len + 1);
    }
    mutex_unlock(&map->cache_lock);
    ssize_t ret = copy_out(user_buf, buf, buf_pos, ppos);
    kfree(buf);
    return ret;
}

void regmap_debugfs_free_dump_cache(struct regmap *map)
{
    mutex_lock(&map->cache_lock);
    free_off_cache_locked(map);
    mutex_unlock(&map->cache_lock);
    map->debugfs_tot_len = 0;
}
