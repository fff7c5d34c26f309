// Register maps: one interface to a device's registers whatever the bus.
//
// A driver describes its registers once (address and value widths,
// padding, byte order, read/write flag bits, which registers may be read,
// written, cached or must never be read casually, paged ranges behind a
// selector register, a cache type) and then reads and writes registers by
// number.  The map formats every access into the bytes its bus expects,
// serialises accesses with one lock per map (a mutex, or for fast I/O a
// spinlock taken with interrupts saved, or the caller's own), keeps the
// register cache coherent and shows its state under debugfs "regmap".
//
// Every call returns 0 or a negative error number: -EINVAL for misaligned
// registers, bad lengths, unsupported formats and invalid ranges; -EIO for
// a register outside its readable or writeable class; -EBUSY for a read
// that misses the cache in cache-only mode; -ENOMEM; a bus's own errors
// pass through.  Constructors return the map or an error pointer.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

struct device;
struct regmap;
struct regmap_field;

enum regcache_type {
    REGCACHE_NONE = 0,
    REGCACHE_RBTREE = 1,
    REGCACHE_COMPRESSED = 2,
    REGCACHE_FLAT = 3,
};

enum regmap_endian {
    REGMAP_ENDIAN_DEFAULT = 0,
    REGMAP_ENDIAN_BIG = 1,
    REGMAP_ENDIAN_LITTLE = 2,
    REGMAP_ENDIAN_NATIVE = 3,
};

// A register's value at reset.
struct reg_default {
    unsigned int reg;
    unsigned int def;
};

// Registers range_min .. range_max, both included.
struct regmap_range {
    unsigned int range_min;
    unsigned int range_max;
};

// A register inside a no range is refused; with no yes ranges every other
// register is accepted, else it must lie in one of them.
struct regmap_access_table {
    const struct regmap_range *yes_ranges;
    unsigned int n_yes_ranges;
    const struct regmap_range *no_ranges;
    unsigned int n_no_ranges;
};

typedef void (*regmap_lock)(void *);
typedef void (*regmap_unlock)(void *);

// A virtual range range_min .. range_max seen one page at a time through
// the window window_start .. window_start + window_len - 1; the page is
// chosen by the selector_mask bits (page << selector_shift) of selector_reg.
struct regmap_range_cfg {
    const char *name;
    unsigned int range_min;
    unsigned int range_max;
    unsigned int selector_reg;
    unsigned int selector_mask;
    int selector_shift;
    unsigned int window_start;
    unsigned int window_len;
};

struct regmap_config {
    const char *name;
    int reg_bits;
    int reg_stride; // 0 means 1
    int pad_bits;
    int val_bits;

    bool (*writeable_reg)(struct device *dev, unsigned int reg);
    bool (*readable_reg)(struct device *dev, unsigned int reg);
    bool (*volatile_reg)(struct device *dev, unsigned int reg);
    bool (*precious_reg)(struct device *dev, unsigned int reg);
    regmap_lock lock;
    regmap_unlock unlock;
    void *lock_arg;

    // The register access of a map without a bus.
    int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
    int (*reg_write)(void *context, unsigned int reg, unsigned int val);

    bool fast_io;

    unsigned int max_register; // 0: no limit
    const struct regmap_access_table *wr_table;
    const struct regmap_access_table *rd_table;
    const struct regmap_access_table *volatile_table;
    const struct regmap_access_table *precious_table;
    const struct reg_default *reg_defaults;
    unsigned int num_reg_defaults;
    enum regcache_type cache_type;
    const void *reg_defaults_raw;
    unsigned int num_reg_defaults_raw;

    u8 read_flag_mask;
    u8 write_flag_mask;

    bool use_single_rw;
    bool can_multi_write;

    enum regmap_endian reg_format_endian;
    enum regmap_endian val_format_endian;

    const struct regmap_range_cfg *ranges;
    unsigned int num_ranges;
};

// One write in flight on an asynchronous bus.  A bus may hand out a larger
// record of its own from async_alloc with this one at its start.
struct regmap_async {
    struct list_head list;
    struct regmap *map;
    void *work_buf;
};

typedef int (*regmap_hw_write)(void *context, const void *data, size_t count);
typedef int (*regmap_hw_gather_write)(void *context, const void *reg, size_t reg_len, const void *val,
                                      size_t val_len);
typedef int (*regmap_hw_async_write)(void *context, const void *reg, size_t reg_len, const void *val,
                                     size_t val_len, struct regmap_async *async);
typedef int (*regmap_hw_reg_write)(void *context, unsigned int reg, unsigned int val);
typedef int (*regmap_hw_read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf,
                              size_t val_size);
typedef int (*regmap_hw_reg_read)(void *context, unsigned int reg, unsigned int *val);
typedef void (*regmap_hw_free_context)(void *context);
typedef struct regmap_async *(*regmap_hw_async_alloc)(void);

// The bus under a map.  An asynchronous write is finished by the bus with
// regmap_async_complete_cb(), from any context, interrupts included.
struct regmap_bus {
    bool fast_io;
    regmap_hw_write write;
    regmap_hw_gather_write gather_write;
    regmap_hw_async_write async_write;
    regmap_hw_reg_write reg_write;
    regmap_hw_read read;
    regmap_hw_reg_read reg_read;
    regmap_hw_free_context free_context;
    regmap_hw_async_alloc async_alloc;
    u8 read_flag_mask;
    enum regmap_endian reg_format_endian_default;
    enum regmap_endian val_format_endian_default;
};

// Bits lsb .. msb of reg; the fields calls with an id act on register
// reg + id * id_offset, for id below id_size.
struct reg_field {
    unsigned int reg;
    unsigned int lsb;
    unsigned int msb;
    unsigned int id_size;
    unsigned int id_offset;
};

#define REG_FIELD(_reg, _lsb, _msb) \
    { .reg = (_reg), .lsb = (_lsb), .msb = (_msb), .id_size = 0, .id_offset = 0 }

extern "C" {

struct regmap *regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
                           const struct regmap_config *config);
// Exited when the device goes away.
struct regmap *devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
                                const struct regmap_config *config);
void regmap_exit(struct regmap *map);
int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config);
int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config);
// The first map of the device whose name is this very pointer, or any
// map for a null name.
struct regmap *dev_get_regmap(struct device *dev, const char *name);

int regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val);
int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count);
int regmap_multi_reg_write(struct regmap *map, const struct reg_default *regs, int num_regs);
int regmap_multi_reg_write_bypassed(struct regmap *map, const struct reg_default *regs, int num_regs);
int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len);
int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count);
int regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val);
int regmap_update_bits_async(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val);
int regmap_update_bits_check(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
                             bool *change);
int regmap_update_bits_check_async(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
                                   bool *change);
int regmap_get_val_bytes(struct regmap *map);
// Waits for every asynchronous write; the first error a completion
// reported since the last wait, cleared.
int regmap_async_complete(struct regmap *map);
void regmap_async_complete_cb(struct regmap_async *async, int ret);
bool regmap_can_raw_write(struct regmap *map);
int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val);

// Written at once and again after every cache sync.
int regmap_register_patch(struct regmap *map, const struct reg_default *regs, int num_regs);

bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges);
bool regmap_check_range_table(struct regmap *map, unsigned int reg, const struct regmap_access_table *table);

int regcache_sync(struct regmap *map);
int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max);
int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max);
void regcache_cache_only(struct regmap *map, bool enable);
void regcache_cache_bypass(struct regmap *map, bool enable);
void regcache_mark_dirty(struct regmap *map);

struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct reg_field reg_field);
void regmap_field_free(struct regmap_field *field);
struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap,
                                             struct reg_field reg_field);
void devm_regmap_field_free(struct device *dev, struct regmap_field *field);
int regmap_field_read(struct regmap_field *field, unsigned int *val);
int regmap_field_write(struct regmap_field *field, unsigned int val);
int regmap_field_update_bits(struct regmap_field *field, unsigned int mask, unsigned int val);
int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val);
int regmap_fields_write(struct regmap_field *field, unsigned int id, unsigned int val);
int regmap_fields_update_bits(struct regmap_field *field, unsigned int id, unsigned int mask,
                              unsigned int val);

} // extern "C"
