// What an AGP chipset driver sees of the core: the bridge record, the
// driver's operation table, the aperture-size tables and the generic
// operations most drivers put in their tables.  Drivers allocate a bridge
// (`agp_alloc_bridge`), fill `driver`, `dev` and `capndx`, and register it
// (`agp_add_bridge`); they remove it with `agp_remove_bridge` and free it
// with `agp_put_bridge`.
//
// Every insert and remove, generic or chipset-specific, first checks its
// range with `agp_check_insert_range`: a negative first entry, a range
// past the entries or a range that wraps is -EINVAL before any entry is
// touched.
#pragma once

#include <tovix/agp_backend.h>
#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>

struct module;
struct page;

enum aper_size_type {
    U8_APER_SIZE = 0,
    U16_APER_SIZE = 1,
    U32_APER_SIZE = 2,
    LVL2_APER_SIZE = 3,
    FIXED_APER_SIZE = 4,
};

// Every size record begins with `size` (MB) and `num_entries` (GATT
// entries), so generic code reads those two whatever the table's type.
struct aper_size_info_8 {
    int size;
    int num_entries;
    int page_order;
    u8 size_value;
};

struct aper_size_info_16 {
    int size;
    int num_entries;
    int page_order;
    u16 size_value;
};

struct aper_size_info_32 {
    int size;
    int num_entries;
    int page_order;
    u32 size_value;
};

struct aper_size_info_lvl2 {
    int size;
    int num_entries;
    u32 size_value;
};

struct aper_size_info_fixed {
    int size;
    int num_entries;
    int page_order;
};

// The leading fields every size record shares.
struct aper_size_info_common {
    int size;
    int num_entries;
};

struct gatt_mask {
    unsigned long mask;
    u32 type;
};

struct agp_bridge_driver {
    struct module *owner;
    const void *aperture_sizes;
    int num_aperture_sizes;
    enum aper_size_type size_type;
    bool cant_use_aperture;
    bool needs_scratch_page;
    const struct gatt_mask *masks;
    int (*fetch_size)(void);
    int (*configure)(void);
    void (*agp_enable)(struct agp_bridge_data *bridge, u32 mode);
    void (*cleanup)(void);
    void (*tlb_flush)(struct agp_memory *mem);
    unsigned long (*mask_memory)(struct agp_bridge_data *bridge, dma_addr_t addr, int type);
    void (*cache_flush)(void);
    int (*create_gatt_table)(struct agp_bridge_data *bridge);
    int (*free_gatt_table)(struct agp_bridge_data *bridge);
    int (*insert_memory)(struct agp_memory *mem, off_t pg_start, int type);
    int (*remove_memory)(struct agp_memory *mem, off_t pg_start, int type);
    struct agp_memory *(*alloc_by_type)(size_t page_count, int type);
    void (*free_by_type)(struct agp_memory *mem);
    struct page *(*agp_alloc_page)(struct agp_bridge_data *bridge);
    int (*agp_alloc_pages)(struct agp_bridge_data *bridge, struct agp_memory *mem, size_t count);
    void (*agp_destroy_page)(struct page *page, int flags);
    void (*agp_destroy_pages)(struct agp_memory *mem);
    int (*agp_type_to_mask_type)(struct agp_bridge_data *bridge, int type);
};

struct agp_bridge_data {
    const struct agp_version *version;
    const struct agp_bridge_driver *driver;
    const struct vm_operations_struct *vm_ops;
    void *previous_size;
    void *current_size;
    void *dev_private_data;
    struct pci_dev *dev;
    u32 *gatt_table;
    u32 *gatt_table_real;
    unsigned long scratch_page;
    struct page *scratch_page_page;
    dma_addr_t scratch_page_dma;
    unsigned long gart_bus_addr;
    unsigned long gatt_bus_addr;
    u32 mode;
    enum chipset_type type;
    unsigned long *key_list;
    atomic_t current_memory_agp;
    atomic_t agp_in_use;
    int max_memory_agp;
    int aperture_size_idx;
    int capndx;
    int flags;
    char major_version;
    char minor_version;
    struct list_head list;
    u32 apbase_config;
    struct list_head mapped_list;
    spinlock_t mapped_lock;
};

// Errata bits of `flags`.
constexpr int AGP_ERRATA_FASTWRITES = 1;
constexpr int AGP_ERRATA_SBA = 2;
constexpr int AGP_ERRATA_1X = 4;

// `agp_destroy_page` flags.
constexpr int AGP_PAGE_DESTROY_UNMAP = 1; // back to write-back caching
constexpr int AGP_PAGE_DESTROY_FREE = 2;  // give the page back

// AGP capability registers, offsets from `capndx`.
constexpr int AGPSTAT = 0x4;
constexpr int AGPCMD = 0x8;
constexpr int AGPNISTAT = 0xc;
constexpr int AGPCTRL = 0x10;
constexpr int AGPAPSIZE = 0x14;
constexpr int AGPNEPG = 0x16;
constexpr int AGPGARTLO = 0x18;
constexpr int AGPGARTHI = 0x1c;
constexpr int AGPNICMD = 0x20;

constexpr u32 AGPSTAT_MODE_3_0 = 1u << 3;
constexpr u32 AGPCTRL_GTLBEN = 1u << 7;
constexpr u32 AGPCTRL_APERENB = 1u << 8;

// Reserved bits of a mode, cleared before a mode is shown to users.
constexpr u32 AGP2_RESERVED_MASK = 0x00FFFCC8;
constexpr u32 AGP3_RESERVED_MASK = 0x00FF00C4;

// Keys of one bridge: 16384 bytes of bitmap.
constexpr int MAXKEY = 4096 * 32;

// GATT entries of the bridge's current size, whatever the size type.
inline int agp_current_num_entries(const struct agp_bridge_data *bridge)
{
    return static_cast<const struct aper_size_info_common *>(bridge->current_size)->num_entries;
}

// Aperture size in MB of the bridge's current size.
inline int agp_current_size_mb(const struct agp_bridge_data *bridge)
{
    return static_cast<const struct aper_size_info_common *>(bridge->current_size)->size;
}

extern "C" {

extern struct list_head agp_bridges;
extern struct agp_bridge_data *(*agp_find_bridge)(struct pci_dev *pdev);
extern u32 *agp_gatt_table;
extern const struct aper_size_info_16 agp3_generic_sizes[11];

// Registration.
struct agp_bridge_data *agp_alloc_bridge(void);
void agp_put_bridge(struct agp_bridge_data *bridge);
int agp_add_bridge(struct agp_bridge_data *bridge);
void agp_remove_bridge(struct agp_bridge_data *bridge);
struct agp_bridge_data *agp_generic_find_bridge(struct pci_dev *pdev);
int agp_num_entries(void);

// The allocation limit in pages for a machine of `mem_mb` MB of RAM.
int agp_find_max_mb(unsigned long mem_mb);

// The range check of every insert and remove: 0, or -EINVAL for a negative
// `pg_start`, a range past `num_entries` or one that wraps.
int agp_check_insert_range(off_t pg_start, size_t page_count, int num_entries);

// Memory blocks and keys.
struct agp_memory *agp_create_memory(int scratch_pages);
void agp_alloc_page_array(size_t size, struct agp_memory *mem);
void agp_free_page_array(struct agp_memory *mem);
void agp_free_key(int key);
int agp_get_key(void);

// Generic table entries.
int agp_generic_create_gatt_table(struct agp_bridge_data *bridge);
int agp_generic_free_gatt_table(struct agp_bridge_data *bridge);
int agp_generic_insert_memory(struct agp_memory *mem, off_t pg_start, int type);
int agp_generic_remove_memory(struct agp_memory *mem, off_t pg_start, int type);
struct agp_memory *agp_generic_alloc_by_type(size_t page_count, int type);
void agp_generic_free_by_type(struct agp_memory *curr);
struct agp_memory *agp_generic_alloc_user(size_t page_count, int type);
struct page *agp_generic_alloc_page(struct agp_bridge_data *bridge);
int agp_generic_alloc_pages(struct agp_bridge_data *bridge, struct agp_memory *mem, size_t num_pages);
void agp_generic_destroy_page(struct page *page, int flags);
void agp_generic_destroy_pages(struct agp_memory *mem);
unsigned long agp_generic_mask_memory(struct agp_bridge_data *bridge, dma_addr_t addr, int type);
int agp_generic_type_to_mask_type(struct agp_bridge_data *bridge, int type);
void global_cache_flush(void);

// AGP 3.0 generic register operations (on `agp_bridge`).
int agp3_generic_fetch_size(void);
int agp3_generic_configure(void);
void agp3_generic_tlbflush(struct agp_memory *mem);
void agp3_generic_cleanup(void);

// Mode negotiation and isochronous set-up (their own units).
void agp_generic_enable(struct agp_bridge_data *bridge, u32 requested_mode);
u32 agp_collect_device_status(struct agp_bridge_data *bridge, u32 requested_mode, u32 bridge_agpstat);
void agp_device_command(u32 bridge_agpstat, bool agp_v3);
void get_agp_version(struct agp_bridge_data *bridge);
int agp_3_5_enable(struct agp_bridge_data *bridge);

// The device file, made with the first bridge and removed with the last.
int agp_frontend_initialize(void);
void agp_frontend_cleanup(void);

} // extern "C"
