// DMA pools: small, equally sized blocks of coherent DMA memory for one
// device, each with its kernel and its bus address.
//
// A pool cuts units of at least one page, taken from the device's coherent
// allocator, into blocks of `size` bytes aligned to `align`, and never lets
// a block cross a multiple of `boundary` (for hardware that cannot cross a
// 4 KiB line, say).  Units are kept once made.  dma_pool_alloc without
// GFP_MAY_WAIT and dma_pool_free may run in interrupt context; creation and
// destruction sleep.  A device's pools are listed in its "pools" file.
#pragma once

#include <tovix/device.h>
#include <tovix/gfp.h>
#include <tovix/types.h>

extern "C" {

struct dma_pool;

// Null on bad sizes (`align` and a non-zero `boundary` powers of two, the
// boundary at least the block size) or no memory.  `align` 0 means 1;
// `boundary` 0 means no boundary inside a unit.
struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                 size_t boundary);
// Units with blocks still out are reported and their memory left alone.
void dma_pool_destroy(struct dma_pool *pool);
void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);

// Pools destroyed with the device's resources.
struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                  size_t allocation);
void dmam_pool_destroy(struct dma_pool *pool);

} // extern "C"
