// The AGP core as its users see it: graphics drivers and the device file
// take the bridge (`agp_backend_acquire`), learn its aperture
// (`agp_copy_info`), allocate blocks of pages, bind them at a page of the
// aperture and unbind and free them again.
//
// The core takes no lock around allocation, bind, unbind or table changes:
// callers serialise them (the device file holds its mutex for every
// command).  `agp_in_use` and the page counters are atomic, and keys are
// taken and given back with atomic bit operations.
//
// Memory types: 0 is normal memory (one GATT entry per page from the page
// allocator), 1 to 0xFFFF are chipset types served by the driver's
// `alloc_by_type`, AGP_USER_TYPES and above only record their type (the
// owner fills the page array).
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

struct pci_dev;
struct page;
struct scatterlist;
struct vm_operations_struct;
struct agp_bridge_data;

enum chipset_type {
    NOT_SUPPORTED = 0,
    SUPPORTED = 1,
};

constexpr u32 AGP_NORMAL_MEMORY = 0;
constexpr u32 AGP_USER_TYPES = 0x10000;

struct agp_version {
    u16 major;
    u16 minor;
};

// What a user of the bridge learns of it.
struct agp_kern_info {
    struct agp_version version;
    struct pci_dev *device;
    enum chipset_type chipset;
    unsigned long mode;
    unsigned long aper_base;
    size_t aper_size; // MB, less the reserved bottom of the aperture
    int max_memory;   // pages
    int current_memory;
    bool cant_use_aperture;
    unsigned long page_mask;
    const struct vm_operations_struct *vm_ops;
};

// A block of pages; unbound when created, bound and unbound any number of
// times at its own type, unbound before it is freed.
struct agp_memory {
    struct agp_memory *next; // the device file's per-controller pool
    struct agp_memory *prev;
    struct agp_bridge_data *bridge;
    struct page **pages;
    size_t page_count;     // pages actually held
    int key;
    int num_scratch_pages; // pages of the page array (1024 references each)
    off_t pg_start;        // first GATT entry while bound
    u32 type;
    u32 physical;
    bool is_bound;
    bool is_flushed;
    struct list_head mapped_list;
    struct scatterlist *sg_list;
    int num_sg;
};

extern "C" {

// The bridge single-bridge users and the generic operations act on.
extern struct agp_bridge_data *agp_bridge;
// Bytes at the bottom of the aperture kept from users (0 unless a driver sets it).
extern int agp_memory_reserved;
// Boot option "agp=off" / "agp=try_unsupported".
extern int agp_off;
extern int agp_try_unsupported_boot;

struct agp_bridge_data *agp_backend_acquire(struct pci_dev *pdev);
void agp_backend_release(struct agp_bridge_data *bridge);
int agp_copy_info(struct agp_bridge_data *bridge, struct agp_kern_info *info);
struct agp_memory *agp_allocate_memory(struct agp_bridge_data *bridge, size_t page_count, u32 type);
void agp_free_memory(struct agp_memory *curr);
int agp_bind_memory(struct agp_memory *curr, off_t pg_start);
int agp_unbind_memory(struct agp_memory *curr);
void agp_enable(struct agp_bridge_data *bridge, u32 mode);

} // extern "C"
