// Per-device coherent memory windows: declaring and releasing them, and
// the allocations the architecture's coherent allocator takes from them.
//
// A window's bitmap is changed only under the window's spinlock: drivers
// allocate for one device from several CPUs (a DMA pool on each queue, a
// probe racing an interrupt's refill), and two of them must never be
// handed the same block.  The lock is held for the bitmap alone; zeroing
// a block and mapping pages happen outside it.
#include <climits>

#include <tovix/bitmap.h>
#include <tovix/bug.h>
#include <tovix/dma-coherent.h>
#include <tovix/err.h>
#include <tovix/export.h>
#include <tovix/io.h>
#include <tovix/mm.h>
#include <tovix/pfn.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/processor.h>

namespace {

// The smallest order of pages that holds `size` bytes.
int order_of(size_t size)
{
    int order = 0;
    while ((static_cast<size_t>(PAGE_SIZE) << order) < size)
        order++;
    return order;
}

size_t window_bytes(const dma_coherent_mem *mem) { return static_cast<size_t>(mem->size) << PAGE_SHIFT; }

// Whether [vaddr, vaddr + size) lies inside the window.
bool in_window(const dma_coherent_mem *mem, const void *vaddr, size_t size)
{
    auto base = reinterpret_cast<uintptr_t>(mem->virt_base);
    auto a = reinterpret_cast<uintptr_t>(vaddr);
    return a >= base && a - base < window_bytes(mem) && size <= window_bytes(mem) - (a - base);
}

class bitmap_guard {
public:
    explicit bitmap_guard(dma_coherent_mem *mem) : mem_(mem) { spin_lock_irqsave(&mem_->spinlock, flags_); }
    ~bitmap_guard() { spin_unlock_irqrestore(&mem_->spinlock, flags_); }
    bitmap_guard(const bitmap_guard &) = delete;
    bitmap_guard &operator=(const bitmap_guard &) = delete;

private:
    dma_coherent_mem *mem_;
    unsigned long flags_;
};

} // namespace

extern "C" {

int dma_declare_coherent_memory(struct device *dev, phys_addr_t phys_addr, dma_addr_t device_addr,
                                size_t size, int flags)
{
    if (!dev || !(flags & (DMA_MEMORY_MAP | DMA_MEMORY_IO)) || !size || dev->dma_mem)
        return 0;
    // The bitmap counts whole pages: a tail shorter than a page is not used.
    size_t pages = size >> PAGE_SHIFT;
    if (!pages || pages > static_cast<size_t>(INT_MAX))
        return 0;
    void *base = (void *)ioremap_nocache(phys_addr, pages << PAGE_SHIFT);
    if (!base)
        return 0;
    auto *mem = static_cast<dma_coherent_mem *>(kzalloc(sizeof(dma_coherent_mem), GFP_KERNEL_CTX));
    auto *bitmap = static_cast<bitmap_word *>(kzalloc(BITS_TO_LONGS(pages) * sizeof(bitmap_word), GFP_KERNEL_CTX));
    if (!mem || !bitmap) {
        kfree(bitmap);
        kfree(mem);
        iounmap(base);
        return 0;
    }
    mem->virt_base = base;
    mem->device_base = device_addr;
    mem->pfn_base = PFN_DOWN(phys_addr);
    mem->size = static_cast<int>(pages);
    mem->flags = flags;
    mem->bitmap = bitmap;
    spin_lock_init(&mem->spinlock);
    dev->dma_mem = mem;
    return (flags & DMA_MEMORY_MAP) ? DMA_MEMORY_MAP : DMA_MEMORY_IO;
}
EXPORT_SYMBOL(dma_declare_coherent_memory);

void dma_release_declared_memory(struct device *dev)
{
    struct dma_coherent_mem *mem = dev ? dev->dma_mem : nullptr;
    if (!mem)
        return;
    dev->dma_mem = nullptr;
    iounmap(mem->virt_base);
    kfree(mem->bitmap);
    kfree(mem);
}
EXPORT_SYMBOL(dma_release_declared_memory);

void *dma_mark_declared_memory_occupied(struct device *dev, dma_addr_t device_addr, size_t size)
{
    struct dma_coherent_mem *mem = dev ? dev->dma_mem : nullptr;
    if (!mem)
        return ERR_PTR(-EINVAL);
    size += device_addr & ~PAGE_MASK;
    // A block outside the window would set bits past the bitmap's end.
    if (device_addr < mem->device_base)
        return ERR_PTR(-EINVAL);
    u64 pos = (device_addr - mem->device_base) >> PAGE_SHIFT;
    int order = order_of(size);
    if (pos >= static_cast<u64>(mem->size) || (1ull << order) > static_cast<u64>(mem->size) - pos)
        return ERR_PTR(-EINVAL);
    int err;
    {
        bitmap_guard g(mem);
        err = bitmap_allocate_region(mem->bitmap, static_cast<unsigned int>(pos), order);
    }
    if (err)
        return ERR_PTR(err);
    return static_cast<u8 *>(mem->virt_base) + (pos << PAGE_SHIFT);
}
EXPORT_SYMBOL(dma_mark_declared_memory_occupied);

int dma_alloc_from_coherent(struct device *dev, ssize_t size, dma_addr_t *dma_handle, void **ret)
{
    struct dma_coherent_mem *mem = dev ? dev->dma_mem : nullptr;
    if (!mem)
        return 0;
    *ret = nullptr;
    if (size <= 0 || static_cast<size_t>(size) > window_bytes(mem))
        return mem->flags & DMA_MEMORY_EXCLUSIVE;
    int order = order_of(static_cast<size_t>(size));
    int pageno;
    {
        bitmap_guard g(mem);
        pageno = bitmap_find_free_region(mem->bitmap, static_cast<unsigned int>(mem->size), order);
    }
    if (pageno < 0)
        return mem->flags & DMA_MEMORY_EXCLUSIVE;
    size_t off = static_cast<size_t>(pageno) << PAGE_SHIFT;
    *dma_handle = mem->device_base + off;
    *ret = static_cast<u8 *>(mem->virt_base) + off;
    memset(*ret, 0, static_cast<size_t>(size));
    return 1;
}
EXPORT_SYMBOL(dma_alloc_from_coherent);

int dma_release_from_coherent(struct device *dev, int order, void *vaddr)
{
    struct dma_coherent_mem *mem = dev ? dev->dma_mem : nullptr;
    if (!mem || !in_window(mem, vaddr, 1))
        return 0;
    auto page = static_cast<unsigned int>((static_cast<u8 *>(vaddr) - static_cast<u8 *>(mem->virt_base)) >> PAGE_SHIFT);
    bitmap_guard g(mem);
    bitmap_release_region(mem->bitmap, page, order);
    return 1;
}
EXPORT_SYMBOL(dma_release_from_coherent);

} // extern "C"
