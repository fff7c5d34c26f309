// Resource trees: who claims which ranges of the I/O port space and of the
// physical address space.
//
// A `resource` covers [start, end] (both inclusive).  The children of a node
// form a singly linked list through `sibling`, sorted by `start`, never
// overlapping and each inside its parent's range.  Nodes are owned by whoever
// inserted them, except the busy nodes that __request_region allocates: the
// tree owns those and frees them on release.
#pragma once

#include <tovix/types.h>

// Type field: what kind of address the range is made of.
#define IORESOURCE_TYPE_BITS 0x00001f00ul
#define IORESOURCE_IO 0x00000100ul
#define IORESOURCE_MEM 0x00000200ul
#define IORESOURCE_IRQ 0x00000400ul
#define IORESOURCE_DMA 0x00000800ul
#define IORESOURCE_BUS 0x00001000ul

#define IORESOURCE_PREFETCH 0x00002000ul   // memory without side effects
#define IORESOURCE_READONLY 0x00004000ul   // memory that cannot be written (ROM)
#define IORESOURCE_SIZEALIGN 0x00040000ul  // must be aligned to its size
#define IORESOURCE_STARTALIGN 0x00080000ul // must be aligned to its start
#define IORESOURCE_MEM_64 0x00100000ul     // a 64-bit memory window
#define IORESOURCE_WINDOW 0x00200000ul     // forwarded by a bridge
#define IORESOURCE_MUXED 0x00400000ul      // taken by several drivers in turn
#define IORESOURCE_EXCLUSIVE 0x08000000ul  // never mapped to user space
#define IORESOURCE_DISABLED 0x10000000ul
#define IORESOURCE_UNSET 0x20000000ul      // no address assigned yet
#define IORESOURCE_BUSY 0x80000000ul       // claimed by a driver

struct device;

extern "C" {

struct resource {
    resource_size_t start;
    resource_size_t end; // inclusive
    const char *name;    // owner, may be null
    unsigned long flags;
    struct resource *parent, *sibling, *child;
};

// The two roots: I/O ports 0..0xffff and the whole 64-bit memory space.
extern struct resource ioport_resource;
extern struct resource iomem_resource;
// Boot option "iomem=": 0 lets user space map busy exclusive memory.
extern int strict_iomem_checks;

// Claims `new` directly under `root`: null on success, else the node it
// collides with (root itself when `new` is malformed or outside root).
struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
int request_resource(struct resource *root, struct resource *new_res);
// Unlinks `old` from its parent; its own children stay attached to it.
int release_resource(struct resource *old);
// Detaches every descendant of r, moving each to start 0 with its size kept.
void release_child_resources(struct resource *r);

// Like request_resource, but `new` may enclose existing nodes, which then
// become its children.
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
int insert_resource(struct resource *parent, struct resource *new_res);
// Inserts `new`, growing it over every node it partly overlaps.
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res);

// Moves or resizes a node in place; 0 or -EBUSY with nothing changed.
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);

typedef resource_size_t (*resource_alignf)(void *data, const struct resource *avail,
                                           resource_size_t size, resource_size_t align);
// The default placement: the candidate start as it is.
resource_size_t simple_align_resource(void *data, const struct resource *avail,
                                      resource_size_t size, resource_size_t align);
// Finds room for `size` bytes inside [min, max] under root and claims it.
int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
                      resource_size_t min, resource_size_t max, resource_size_t align,
                      resource_alignf alignf, void *alignf_data);

// The direct child of root that starts exactly at `start`, or null.
struct resource *lookup_resource(struct resource *root, resource_size_t start);
resource_size_t resource_alignment(struct resource *res);

// Busy regions owned by the tree.  May sleep.
struct resource *__request_region(struct resource *parent, resource_size_t start,
                                  resource_size_t n, const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
int __check_region(struct resource *parent, resource_size_t start, resource_size_t n);

// Regions released automatically when the device goes away.
struct resource *__devm_request_region(struct device *dev, struct resource *parent,
                                       resource_size_t start, resource_size_t n,
                                       const char *name);
void __devm_release_region(struct device *dev, struct resource *parent,
                           resource_size_t start, resource_size_t n);

// Start-up only: claims every unclaimed part of [start, end] under root.
void reserve_region_with_split(struct resource *root, resource_size_t start,
                               resource_size_t end, const char *name);

// Calls func for each run of whole "System RAM" pages in the range.
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
// -1 (with a warning) when a mapping of [addr, addr + size) would straddle
// the edge of a node that no driver holds; else 0.
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
// 1 when the page at addr is busy and exclusive, so user space may not map it.
int iomem_is_exclusive(u64 addr);

// Narrows a candidate window of the free-space search to what the platform
// does not keep for itself; the generic version leaves it as it is.
void arch_remove_reservations(struct resource *avail);

// Boot options "reserve=" and "iomem=".
int reserve_setup(char *str);
int strict_iomem(char *str);

} // extern "C"

static inline resource_size_t resource_size(const struct resource *res)
{
    return res->end - res->start + 1;
}

static inline unsigned long resource_type(const struct resource *res)
{
    return res->flags & IORESOURCE_TYPE_BITS;
}

// r1 covers r2, both being of one type and placed.
static inline bool resource_contains(const struct resource *r1, const struct resource *r2)
{
    if (resource_type(r1) != resource_type(r2))
        return false;
    if ((r1->flags & IORESOURCE_UNSET) || (r2->flags & IORESOURCE_UNSET))
        return false;
    return r1->start <= r2->start && r1->end >= r2->end;
}

// The usual spellings for drivers.
#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) \
    __request_region(&ioport_resource, (start), (n), (name), IORESOURCE_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
    __request_region(&iomem_resource, (start), (n), (name), IORESOURCE_EXCLUSIVE)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
#define check_region(start, n) __check_region(&ioport_resource, (start), (n))
#define check_mem_region(start, n) __check_region(&iomem_resource, (start), (n))
