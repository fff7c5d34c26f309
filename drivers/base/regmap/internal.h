// Register maps inside: the map record, the cache back ends' table and the
// helpers the core, the caches and the debugfs view share.  Nothing here
// is seen by drivers; every function below expects the map's lock held
// unless it says otherwise.
#pragma once

#include <tovix/bitops.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/rbtree.h>
#include <tovix/regmap.h>
#include <tovix/spinlock.h>
#include <tovix/uaccess.h>
#include <tovix/types.h>
#include <tovix/wait.h>

struct dentry;
struct regcache_ops;
struct seq_file;

// A block of consecutive printable registers and the file offsets of its
// first and last byte in the "registers" dump.
struct regmap_debugfs_off_cache {
    struct list_head list;
    loff_t min;
    loff_t max;
    unsigned int base_reg;
    unsigned int max_reg;
};

struct regmap_format {
    size_t buf_size;
    size_t reg_bytes;
    size_t pad_bytes;
    size_t val_bytes;
    void (*format_write)(struct regmap *map, unsigned int reg, unsigned int val);
    void (*format_reg)(void *buf, unsigned int reg, unsigned int shift);
    void (*format_val)(void *buf, unsigned int val, unsigned int shift);
    unsigned int (*parse_val)(const void *buf);
    void (*parse_inplace)(void *buf);
};

struct regmap {
    struct mutex mutex;
    spinlock_t spinlock;
    unsigned long spinlock_flags;
    regmap_lock lock;
    regmap_unlock unlock;
    void *lock_arg;
    bool lock_spins; // the map's own spinlock: nothing may sleep under it
    gfp_t alloc_flags; // for allocations made under the map's lock

    struct device *dev;
    void *work_buf;
    struct regmap_format format;
    const struct regmap_bus *bus;
    void *bus_context;
    const char *name;

    bool async;
    spinlock_t async_lock;
    wait_queue_head_t async_waitq;
    struct list_head async_list; // writes in flight
    struct list_head async_free; // completed records, kept for reuse
    int async_ret;               // first error a completion reported

    struct dentry *debugfs;
    const char *debugfs_name;
    unsigned int debugfs_reg_len;
    unsigned int debugfs_val_len;
    unsigned int debugfs_tot_len;
    struct list_head debugfs_off_cache;
    struct mutex cache_lock; // guards debugfs_off_cache

    unsigned int max_register;
    bool (*writeable_reg)(struct device *dev, unsigned int reg);
    bool (*readable_reg)(struct device *dev, unsigned int reg);
    bool (*volatile_reg)(struct device *dev, unsigned int reg);
    bool (*precious_reg)(struct device *dev, unsigned int reg);
    const struct regmap_access_table *wr_table;
    const struct regmap_access_table *rd_table;
    const struct regmap_access_table *volatile_table;
    const struct regmap_access_table *precious_table;

    int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
    int (*reg_write)(void *context, unsigned int reg, unsigned int val);

    bool defer_caching;

    u8 read_flag_mask;
    u8 write_flag_mask;

    int reg_shift;
    int reg_stride;

    const struct regcache_ops *cache_ops;
    enum regcache_type cache_type;
    unsigned int cache_size_raw;
    unsigned int cache_word_size;
    unsigned int num_reg_defaults;
    unsigned int num_reg_defaults_raw;
    // Flags as 32-bit words: debugfs shows them as they stand.
    u32 cache_only;
    u32 cache_bypass;
    bool cache_free; // reg_defaults_raw was read from the device and is ours
    struct reg_default *reg_defaults;
    const void *reg_defaults_raw;
    void *cache;
    u32 cache_dirty;

    struct reg_default *patch;
    int patch_regs;

    bool use_single_rw;
    bool can_multi_write;

    struct rb_root range_tree;
    void *selector_work_buf;
};

struct regcache_ops {
    const char *name;
    enum regcache_type type;
    int (*init)(struct regmap *map);
    int (*exit)(struct regmap *map);
    void (*debugfs_init)(struct regmap *map);
    int (*read)(struct regmap *map, unsigned int reg, unsigned int *value);
    int (*write)(struct regmap *map, unsigned int reg, unsigned int value);
    int (*sync)(struct regmap *map, unsigned int min, unsigned int max);
    int (*drop)(struct regmap *map, unsigned int min, unsigned int max);
};

struct regmap_range_node {
    struct rb_node node;
    const char *name;
    struct regmap *map;
    unsigned int range_min;
    unsigned int range_max;
    unsigned int selector_reg;
    unsigned int selector_mask;
    int selector_shift;
    unsigned int window_start;
    unsigned int window_len;
};

struct regmap_field {
    struct regmap *regmap;
    unsigned int mask;
    unsigned int shift;
    unsigned int reg;
    unsigned int id_size;
    unsigned int id_offset;
};

extern "C" {

bool regmap_writeable(struct regmap *map, unsigned int reg);
bool regmap_readable(struct regmap *map, unsigned int reg);
bool regmap_volatile(struct regmap *map, unsigned int reg);
bool regmap_precious(struct regmap *map, unsigned int reg);

int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);

// The cache core (regcache.cpp).
int regcache_init(struct regmap *map, const struct regmap_config *config);
void regcache_exit(struct regmap *map);
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value);
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value);
int regcache_sync_block(struct regmap *map, void *block, bitmap_word *cache_present, unsigned int block_base,
                        unsigned int start, unsigned int end);
// Word idx of a raw image or block, in the device's value format when the
// map has one.
unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx);
// True when the word already held val (nothing written).
bool regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val);
// Index of reg in the defaults, or -ENOENT.
int regcache_lookup_reg(struct regmap *map, unsigned int reg);

extern const struct regcache_ops regcache_rbtree_ops;
extern const struct regcache_ops regcache_lzo_ops;
extern const struct regcache_ops regcache_flat_ops;

// The rbtree back end's "rbtree" file text (the map lock is taken here).
int regcache_rbtree_show(struct seq_file *s, struct regmap *map);
// Makes the back end's "rbtree" file (regmap-debugfs.cpp).
void regcache_rbtree_debugfs_init(struct regmap *map);

// The debugfs directory of a map (regmap-debugfs.cpp).
void regmap_debugfs_init(struct regmap *map, const char *name);
void regmap_debugfs_exit(struct regmap *map);

// The texts of the debugfs files (regmap-debugfs-text.cpp).  Each reads
// from *ppos into the user buffer, advances *ppos and returns the bytes
// produced, 0 at the end.
ssize_t regmap_read_debugfs(struct regmap *map, unsigned int from, unsigned int to, char __user *user_buf,
                            size_t count, loff_t *ppos);
ssize_t regmap_access_read(struct regmap *map, char __user *user_buf, size_t count, loff_t *ppos);
ssize_t regmap_reg_ranges_read(struct regmap *map, char __user *user_buf, size_t count, loff_t *ppos);
// Drops the "registers" offsets and the line layout.
void regmap_debugfs_free_dump_cache(struct regmap *map);

} // extern "C"
