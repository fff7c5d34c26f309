// The generic pool allocator: chunks of special memory, each with a
// bitmap of granules, handed out without a lock.
//
// Allocation never sleeps and never takes a lock, so an NMI handler may
// allocate while the CPU it interrupted is half-way through an allocation
// of its own: a run is claimed word by word with compare-and-exchange, and
// a word in which any wanted bit is already taken gives the whole attempt
// up (its own bits are returned) for a new search.  The free counts are
// only hints for skipping chunks; the bitmaps decide.
#include <tovix/bitmap.h>
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/genalloc.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

namespace {

size_t chunk_size(const struct gen_pool_chunk *chunk) { return chunk->end_addr - chunk->start_addr + 1; }

// Sets mask_to_set in *word unless one of its bits is set already (busy).
// Another CPU's change between the read and the exchange only means a
// fresh value to judge.
bool set_bits_ll(bitmap_word *word, bitmap_word mask_to_set)
{
    bitmap_word val = __atomic_load_n(word, __ATOMIC_RELAXED);
    do {
        if (val & mask_to_set)
            return false;
        arch_cpu_relax();
    } while (!__atomic_compare_exchange_n(word, &val, val | mask_to_set, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return true;
}

// Clears mask_to_clear in *word unless one of its bits is clear already.
bool clear_bits_ll(bitmap_word *word, bitmap_word mask_to_clear)
{
    bitmap_word val = __atomic_load_n(word, __ATOMIC_RELAXED);
    do {
        if ((val & mask_to_clear) != mask_to_clear)
            return false;
        arch_cpu_relax();
    } while (!__atomic_compare_exchange_n(word, &val, val & ~mask_to_clear, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return true;
}

// Applies op to the bits [start, start + len) a word at a time; the number
// of bits left undone when a word was busy, 0 when all were done.
unsigned long bits_ll(bool (*op)(bitmap_word *, bitmap_word), bitmap_word *map, unsigned long start,
                      unsigned long len)
{
    bitmap_word *p = map + BIT_WORD(start);
    unsigned long bits_in_word = BITMAP_WORD_BITS - start % BITMAP_WORD_BITS;
    bitmap_word mask = BITMAP_FIRST_WORD_MASK(start);
    while (len) {
        if (len < bits_in_word)
            mask &= BITMAP_LAST_WORD_MASK(start + len);
        if (!op(p, mask))
            return len;
        const unsigned long done = len < bits_in_word ? len : bits_in_word;
        len -= done;
        start += done;
        bits_in_word = BITMAP_WORD_BITS;
        mask = ~(bitmap_word)0;
        p++;
    }
    return 0;
}

// What measure gives over every chunk, under the RCU read lock.
template <typename F> size_t sum_over_chunks(struct gen_pool *pool, F measure)
{
    size_t sum = 0;
    struct gen_pool_chunk *chunk;
    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
        sum += measure(chunk);
    rcu_read_unlock();
    return sum;
}

void devm_gen_pool_release(struct device *, void *res) { gen_pool_destroy(*static_cast<struct gen_pool **>(res)); }

} // namespace

extern "C" {

struct gen_pool *gen_pool_create(int min_alloc_order, int)
{
    auto *pool = static_cast<struct gen_pool *>(kmalloc(sizeof(struct gen_pool), GFP_KERNEL_CTX));
    if (!pool)
        return nullptr;
    spin_lock_init(&pool->lock);
    INIT_LIST_HEAD(&pool->chunks);
    pool->min_alloc_order = min_alloc_order;
    pool->algo = gen_pool_first_fit;
    pool->data = nullptr;
    return pool;
}
EXPORT_SYMBOL(gen_pool_create);

int gen_pool_add_virt(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int)
{
    const unsigned long nbits = size >> pool->min_alloc_order;
    const size_t nbytes = sizeof(struct gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(bitmap_word);
    auto *chunk = static_cast<struct gen_pool_chunk *>(kzalloc(nbytes, GFP_KERNEL_CTX));
    if (!chunk)
        return -ENOMEM;
    chunk->phys_addr = phys;
    chunk->start_addr = virt;
    chunk->end_addr = virt + size - 1;
    atomic_set(&chunk->avail, (int)size);

    spin_lock(&pool->lock);
    list_add_rcu(&chunk->next_chunk, &pool->chunks);
    spin_unlock(&pool->lock);
    return 0;
}
EXPORT_SYMBOL(gen_pool_add_virt);

phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
    phys_addr_t paddr = ~(phys_addr_t)0;
    struct gen_pool_chunk *chunk;
    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
    {
        if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
            paddr = chunk->phys_addr + (addr - chunk->start_addr);
            break;
        }
    }
    rcu_read_unlock();
    return paddr;
}
EXPORT_SYMBOL(gen_pool_virt_to_phys);

unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size)
{
    if (size == 0)
        return 0;
    const int order = pool->min_alloc_order;
    const unsigned long nbits = (size + (1UL << order) - 1) >> order;
    unsigned long addr = 0;
    struct gen_pool_chunk *chunk;
    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
    {
        if (size > (size_t)atomic_read(&chunk->avail))
            continue;
        const unsigned long end_bit = chunk_size(chunk) >> order;
        unsigned long start_bit = 0;
        for (;;) {
            start_bit = pool->algo(chunk->bits, end_bit, start_bit, (unsigned int)nbits, pool->data);
            if (start_bit >= end_bit)
                break;
            const unsigned long remain = bits_ll(set_bits_ll, chunk->bits, start_bit, nbits);
            if (!remain)
                break;
            // Another CPU took part of the run: give back what this
            // attempt took and look again from the same place.
            BUG_ON(bits_ll(clear_bits_ll, chunk->bits, start_bit, nbits - remain));
        }
        if (start_bit >= end_bit)
            continue;
        addr = chunk->start_addr + (start_bit << order);
        atomic_sub_return((int)(nbits << order), &chunk->avail);
        break;
    }
    rcu_read_unlock();
    return addr;
}
EXPORT_SYMBOL(gen_pool_alloc);

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, phys_addr_t *dma)
{
    if (!pool)
        return nullptr;
    const unsigned long vaddr = gen_pool_alloc(pool, size);
    if (!vaddr)
        return nullptr;
    if (dma)
        *dma = gen_pool_virt_to_phys(pool, vaddr);
    return reinterpret_cast<void *>(vaddr);
}
EXPORT_SYMBOL(gen_pool_dma_alloc);

void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size)
{
    const int order = pool->min_alloc_order;
    const unsigned long nbits = (size + (1UL << order) - 1) >> order;
    struct gen_pool_chunk *chunk;
    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
    {
        if (addr < chunk->start_addr || addr > chunk->end_addr)
            continue;
        BUG_ON(addr + size - 1 > chunk->end_addr);
        const unsigned long start_bit = (addr - chunk->start_addr) >> order;
        BUG_ON(bits_ll(clear_bits_ll, chunk->bits, start_bit, nbits));
        atomic_add_return((int)(nbits << order), &chunk->avail);
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    BUG();
}
EXPORT_SYMBOL(gen_pool_free);

void gen_pool_for_each_chunk(struct gen_pool *pool,
                             void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data),
                             void *data)
{
    struct gen_pool_chunk *chunk;
    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
        func(pool, chunk, data);
    rcu_read_unlock();
}
EXPORT_SYMBOL(gen_pool_for_each_chunk);

size_t gen_pool_avail(struct gen_pool *pool)
{
    return sum_over_chunks(pool, [](const struct gen_pool_chunk *chunk) { return (size_t)atomic_read(&chunk->avail); });
}
EXPORT_SYMBOL(gen_pool_avail);

size_t gen_pool_size(struct gen_pool *pool) { return sum_over_chunks(pool, chunk_size); }
EXPORT_SYMBOL(gen_pool_size);

void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
    pool->algo = algo ? algo : gen_pool_first_fit;
    pool->data = data;
}
EXPORT_SYMBOL(gen_pool_set_algo);

unsigned long gen_pool_first_fit(bitmap_word *map, unsigned long size, unsigned long start, unsigned int nr, void *)
{
    return bitmap_find_next_zero_area(map, size, start, nr, 0);
}
EXPORT_SYMBOL(gen_pool_first_fit);

unsigned long gen_pool_best_fit(bitmap_word *map, unsigned long size, unsigned long start, unsigned int nr, void *)
{
    unsigned long best_bit = size;
    unsigned long best_len = size + 1;
    unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);
    while (index < size) {
        const unsigned long next_bit = find_next_bit(map, size, index + nr);
        const unsigned long len = next_bit - index;
        if (len < best_len) {
            best_bit = index;
            best_len = len;
            if (len == nr)
                break;
        }
        index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
    }
    return best_bit;
}
EXPORT_SYMBOL(gen_pool_best_fit);

void gen_pool_destroy(struct gen_pool *pool)
{
    const int order = pool->min_alloc_order;
    struct gen_pool_chunk *chunk, *next;
    list_for_each_entry_safe(chunk, next, &pool->chunks, next_chunk)
    {
        list_del(&chunk->next_chunk);
        const unsigned long end_bit = chunk_size(chunk) >> order;
        BUG_ON(find_next_bit(chunk->bits, end_bit, 0) < end_bit);
        kfree(chunk);
    }
    kfree(pool);
}
EXPORT_SYMBOL(gen_pool_destroy);

struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid)
{
    auto **ptr = static_cast<struct gen_pool **>(
        devres_alloc(devm_gen_pool_release, sizeof(struct gen_pool *), GFP_KERNEL_CTX));
    if (!ptr)
        return nullptr;
    struct gen_pool *pool = gen_pool_create(min_alloc_order, nid);
    if (!pool) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = pool;
    devres_add(dev, ptr);
    return pool;
}
EXPORT_SYMBOL(devm_gen_pool_create);

struct gen_pool *dev_get_gen_pool(struct device *dev)
{
    auto **p = static_cast<struct gen_pool **>(devres_find(dev, devm_gen_pool_release, nullptr, nullptr));
    return p ? *p : nullptr;
}
EXPORT_SYMBOL(dev_get_gen_pool);

} // extern "C"
