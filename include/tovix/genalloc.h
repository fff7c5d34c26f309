// Pools over memory the page and slab allocators do not manage (on-chip
// buffers, firmware areas, the hardware-error handler's NMI reserve).
//
// A pool is a list of chunks, newest first; in each chunk's bitmap one bit
// stands for 2^min_alloc_order bytes.  Allocating and freeing take no lock:
// bitmap words change only by compare-and-exchange and each chunk's free
// count atomically, so both may run in any context, NMI handlers included,
// and race freely.  Only adding a chunk takes the pool's lock (and may
// sleep); chunks stay until gen_pool_destroy, which must not race anything.
#pragma once

#include <tovix/bitops.h>
#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>

struct device;

extern "C" {

struct gen_pool;

// A fit function: the first bit of a free run of `nr` bits at or after
// `start` in a map of `size` bits, or a value >= size when there is none.
typedef unsigned long (*genpool_algo_t)(bitmap_word *map, unsigned long size, unsigned long start,
                                        unsigned int nr, void *data);

struct gen_pool {
    spinlock_t lock;        // chunk addition only
    struct list_head chunks; // RCU list of gen_pool_chunk, newest first
    int min_alloc_order;    // log2 of the bytes one bit stands for
    genpool_algo_t algo;
    void *data;             // the fit function's argument
};

struct gen_pool_chunk {
    struct list_head next_chunk;
    atomic_t avail;          // free bytes
    phys_addr_t phys_addr;   // of the first byte
    unsigned long start_addr; // virtual address of the first byte
    unsigned long end_addr;   // and of the last (inclusive)
    bitmap_word bits[];      // one bit per granule, allocated with the chunk
};

// An empty first-fit pool; NULL when out of memory.  nid is accepted for
// the interface's sake: there is one node.
struct gen_pool *gen_pool_create(int min_alloc_order, int nid);
// Adds size bytes at virt (physical phys), all free; 0 or -ENOMEM.  May sleep.
int gen_pool_add_virt(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid);
// The physical address of virt inside a chunk, or all ones.
phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr);
// size bytes rounded up to whole granules, or 0 (also for size 0).  Any context.
unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size);
// As gen_pool_alloc, also storing the physical address through dma when
// it is not NULL; NULL for a NULL pool.
void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, phys_addr_t *dma);
// Returns what gen_pool_alloc gave.  A range outside one chunk, or not
// wholly allocated, is a fatal programming error.  Any context.
void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size);
// func(pool, chunk, data) for every chunk, under the RCU read lock.
void gen_pool_for_each_chunk(struct gen_pool *pool,
                             void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data),
                             void *data);
// Free bytes, and all bytes, over every chunk.
size_t gen_pool_avail(struct gen_pool *pool);
size_t gen_pool_size(struct gen_pool *pool);
// Installs a fit function and its argument; NULL restores first fit.
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data);
// The first free run at or after start.
unsigned long gen_pool_first_fit(bitmap_word *map, unsigned long size, unsigned long start, unsigned int nr,
                                 void *data);
// The smallest free run large enough (the first of equal ones); an exact
// fit ends the search.
unsigned long gen_pool_best_fit(bitmap_word *map, unsigned long size, unsigned long start, unsigned int nr,
                                void *data);
// Frees every chunk and the pool; a chunk with a bit still set is a fatal
// programming error.
void gen_pool_destroy(struct gen_pool *pool);
// A pool destroyed with the device's managed resources; NULL when the
// pool or its record cannot be had.
struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid);
// The pool devm_gen_pool_create made for dev, or NULL.
struct gen_pool *dev_get_gen_pool(struct device *dev);

} // extern "C"
