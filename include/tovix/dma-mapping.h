// DMA mapping: bus addresses for memory handed to devices.
//
// There is no I/O memory-management unit: a bus address is the physical
// address, and the only work is to check that the device reaches it.  The
// device's `dma_mask` (null: the device does no DMA) bounds streaming
// mappings, its `coherent_dma_mask` bounds coherent buffers.  A streaming
// mapping the device cannot reach gives the error value, which
// dma_mapping_error() recognises: a driver must check every mapping and
// never hand that value to its device.
//
// One operation table (`dma_ops`, initially `nommu_dma_ops`) serves every
// device.  Coherent buffers may not be freed with interrupts disabled;
// mappings and syncs may be made from any context.
#pragma once

#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/scatterlist.h>
#include <tovix/types.h>

struct vm_area_struct;

extern "C" {

enum dma_data_direction {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

// Options of one call; nothing on this platform reads them.
struct dma_attrs {
    unsigned long flags[1];
};

struct dma_map_ops {
    void *(*alloc)(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
                   struct dma_attrs *attrs);
    void (*free)(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
                 struct dma_attrs *attrs);
    int (*mmap)(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr,
                size_t size, struct dma_attrs *attrs);
    int (*get_sgtable)(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
                       size_t size, struct dma_attrs *attrs);
    dma_addr_t (*map_page)(struct device *dev, struct page *page, unsigned long offset, size_t size,
                           enum dma_data_direction dir, struct dma_attrs *attrs);
    void (*unmap_page)(struct device *dev, dma_addr_t dma_handle, size_t size, enum dma_data_direction dir,
                       struct dma_attrs *attrs);
    int (*map_sg)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                  struct dma_attrs *attrs);
    void (*unmap_sg)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                     struct dma_attrs *attrs);
    void (*sync_single_for_cpu)(struct device *dev, dma_addr_t dma_handle, size_t size,
                                enum dma_data_direction dir);
    void (*sync_single_for_device)(struct device *dev, dma_addr_t dma_handle, size_t size,
                                   enum dma_data_direction dir);
    void (*sync_sg_for_cpu)(struct device *dev, struct scatterlist *sg, int nents,
                            enum dma_data_direction dir);
    void (*sync_sg_for_device)(struct device *dev, struct scatterlist *sg, int nents,
                               enum dma_data_direction dir);
    int (*mapping_error)(struct device *dev, dma_addr_t dma_addr);
    int (*dma_supported)(struct device *dev, u64 mask);
    int (*set_dma_mask)(struct device *dev, u64 mask);
    int is_phys; // the bus address is the physical address
};

extern struct dma_map_ops *dma_ops;
extern struct dma_map_ops nommu_dma_ops;

// Serves coherent allocations made without a device: ISA reach (24 bits).
extern struct device x86_dma_fallback_dev;

// Set by the boot option "iommu".
extern int no_iommu;
extern int force_iommu;
extern int iommu_merge;
extern int panic_on_overflow;
extern int iommu_sac_force;
extern int forbid_dac; // > 0: no masks above 32 bits; -1: explicitly allowed
extern int iommu_pass_through;
extern int iommu_detected;
// The "iommu" option's parser (start-up).
int iommu_setup(char *p);

int dma_supported(struct device *dev, u64 mask);
int dma_set_mask(struct device *dev, u64 mask);

void *dma_generic_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr, gfp_t flag,
                                 struct dma_attrs *attrs);
void dma_generic_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_addr,
                               struct dma_attrs *attrs);

dma_addr_t nommu_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
                          enum dma_data_direction dir, struct dma_attrs *attrs);
int nommu_map_sg(struct device *hwdev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                 struct dma_attrs *attrs);

// Zeroed memory that the processor and the device see alike; a device
// without a DMA mask gets null.
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);

} // extern "C"

// The value a failed streaming mapping returns.
constexpr dma_addr_t DMA_ERROR_CODE = 0;

constexpr u64 DMA_BIT_MASK(unsigned int n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }
constexpr u64 ISA_DMA_BIT_MASK = DMA_BIT_MASK(24);

static inline struct dma_map_ops *get_dma_ops(struct device *) { return dma_ops; }

static inline bool valid_dma_direction(int dir)
{
    return dir == DMA_BIDIRECTIONAL || dir == DMA_TO_DEVICE || dir == DMA_FROM_DEVICE;
}

static inline bool is_device_dma_capable(const struct device *dev) { return dev->dma_mask != nullptr; }

static inline int dma_set_coherent_mask(struct device *dev, u64 mask)
{
    if (!dma_supported(dev, mask))
        return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}

// ---- Streaming mappings

static inline dma_addr_t dma_map_page(struct device *dev, struct page *page, size_t offset, size_t size,
                                      enum dma_data_direction dir)
{
    BUG_ON(!valid_dma_direction(dir));
    return get_dma_ops(dev)->map_page(dev, page, offset, size, dir, nullptr);
}

static inline void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->unmap_page)
        ops->unmap_page(dev, addr, size, dir, nullptr);
}

// `ptr` is a kernel address of low memory.
static inline dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir)
{
    return dma_map_page(dev, virt_to_page(ptr), reinterpret_cast<unsigned long>(ptr) & ~PAGE_MASK, size, dir);
}

static inline void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    dma_unmap_page(dev, addr, size, dir);
}

// Entries mapped (`dma_address`, `dma_length` filled), 0 on failure.
static inline int dma_map_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir)
{
    BUG_ON(!valid_dma_direction(dir));
    return get_dma_ops(dev)->map_sg(dev, sg, nents, dir, nullptr);
}

static inline void dma_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->unmap_sg)
        ops->unmap_sg(dev, sg, nents, dir, nullptr);
}

static inline int dma_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    if (ops->mapping_error)
        return ops->mapping_error(dev, dma_addr);
    return dma_addr == DMA_ERROR_CODE;
}

static inline void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size,
                                           enum dma_data_direction dir)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->sync_single_for_cpu)
        ops->sync_single_for_cpu(dev, addr, size, dir);
}

static inline void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
                                              enum dma_data_direction dir)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->sync_single_for_device)
        ops->sync_single_for_device(dev, addr, size, dir);
}

static inline void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems,
                                       enum dma_data_direction dir)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->sync_sg_for_cpu)
        ops->sync_sg_for_cpu(dev, sg, nelems, dir);
}

static inline void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems,
                                          enum dma_data_direction dir)
{
    struct dma_map_ops *ops = get_dma_ops(dev);
    BUG_ON(!valid_dma_direction(dir));
    if (ops->sync_sg_for_device)
        ops->sync_sg_for_device(dev, sg, nelems, dir);
}
