// Per-device coherent memory, managed DMA memory and the common DMA
// helpers.
//
// A driver may declare a window of device-local or reserved memory; that
// device's coherent allocations are then served from it first, in aligned
// power-of-two blocks of pages, and only a window without the exclusive
// flag lets an allocation that does not fit fall back to the general
// allocator.  The window's bitmap has a spinlock of its own: allocations
// and frees for one device may come from several CPUs at once.
#pragma once

#include <tovix/types.h>
#include <tovix/bitmap.h>
#include <tovix/device.h>
#include <tovix/dma-mapping.h>

struct vm_area_struct;
struct sg_table;

// Declaration flags.
#define DMA_MEMORY_MAP 0x01       // the window is ordinary memory a mapping can reach
#define DMA_MEMORY_IO 0x02        // the window is I/O memory
#define DMA_MEMORY_INCLUDES_CHILDREN 0x04 // children may share it (not acted on)
#define DMA_MEMORY_EXCLUSIVE 0x08 // what does not fit must not go elsewhere

// The device's `dma_mem`.
struct dma_coherent_mem {
    void *virt_base;   // kernel mapping of the window, uncached
    u64 device_base;   // the window as the device sees it
    unsigned long pfn_base;
    int size;          // pages
    int flags;
    bitmap_word *bitmap; // a bit per page, set = in use
    spinlock_t spinlock;   // over bitmap
};

// The managed record of one allocation.
struct dma_devres {
    size_t size;
    void *vaddr;
    dma_addr_t dma_handle;
};

extern "C" {

// ---- per-device memory
// DMA_MEMORY_MAP or DMA_MEMORY_IO on success, 0 on failure.
int dma_declare_coherent_memory(struct device *dev, phys_addr_t phys_addr, dma_addr_t device_addr,
                                size_t size, int flags);
void dma_release_declared_memory(struct device *dev);
void *dma_mark_declared_memory_occupied(struct device *dev, dma_addr_t device_addr, size_t size);
// 0: the device has no window.  Otherwise *ret is the block or NULL, and
// the result is 1 on success or the window's exclusive flag on failure.
int dma_alloc_from_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret);
int dma_release_from_coherent(struct device *dev, int order, void *vaddr);
int dma_mmap_from_coherent(struct device *dev, struct vm_area_struct *vma, void *vaddr, size_t size, int *ret);

// ---- managed memory
void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
int dmam_declare_coherent_memory(struct device *dev, phys_addr_t phys_addr, dma_addr_t device_addr,
                                 size_t size, int flags);
void dmam_release_declared_memory(struct device *dev);

// ---- common helpers
int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr,
                    size_t size);
int dma_common_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
                           size_t size);

} // extern "C"
