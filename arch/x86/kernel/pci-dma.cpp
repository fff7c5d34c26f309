// DMA mapping without an I/O MMU: the operation table every device uses,
// the mask checks, the generic coherent allocator and the "iommu" boot
// option.  A bus address is the physical address; mapping only checks
// that the device reaches it, so nothing here keeps state per mapping and
// every path but the coherent allocator may run in any context.
#include <tovix/bug.h>
#include <tovix/dma-coherent.h>
#include <tovix/dma-mapping.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/printk.h>
#include <tovix/string.h>

namespace {

// The smallest order of pages that holds size bytes.
unsigned int order_for(size_t size)
{
    unsigned int order = 0;
    while ((static_cast<size_t>(PAGE_SIZE) << order) < size)
        order++;
    return order;
}

// Whether the device reaches [bus, bus + size).  Only devices that claim
// the whole 32-bit space report, since for them a miss is a surprise.
bool check_addr(const char *name, struct device *hwdev, dma_addr_t bus, size_t size)
{
    if (!hwdev)
        return true;
    if (!hwdev->dma_mask)
        return false;
    u64 mask = *hwdev->dma_mask;
    dma_addr_t last = bus + (size ? size - 1 : 0);
    if (last >= bus && last <= mask)
        return true;
    if (mask >= DMA_BIT_MASK(32))
        printk(KERN_ERR "nommu_%s: overflow %Lx+%zu of device mask %Lx\n", name,
               static_cast<unsigned long long>(bus), size, static_cast<unsigned long long>(mask));
    return false;
}

// Nothing to write back: the processor's caches snoop DMA on this platform.
void nommu_sync_single_for_device(struct device *, dma_addr_t, size_t, enum dma_data_direction) {}
void nommu_sync_sg_for_device(struct device *, struct scatterlist *, int, enum dma_data_direction) {}

} // namespace

extern "C" {

int no_iommu;
int force_iommu;
int iommu_merge;
int panic_on_overflow;
int iommu_sac_force;
int forbid_dac;
int iommu_pass_through;
int iommu_detected;

struct dma_map_ops nommu_dma_ops = {
    .alloc = dma_generic_alloc_coherent,
    .free = dma_generic_free_coherent,
    .mmap = nullptr,
    .get_sgtable = nullptr,
    .map_page = nommu_map_page,
    .unmap_page = nullptr,
    .map_sg = nommu_map_sg,
    .unmap_sg = nullptr,
    .sync_single_for_cpu = nullptr,
    .sync_single_for_device = nommu_sync_single_for_device,
    .sync_sg_for_cpu = nullptr,
    .sync_sg_for_device = nommu_sync_sg_for_device,
    .mapping_error = nullptr,
    .dma_supported = nullptr,
    .set_dma_mask = nullptr,
    .is_phys = 1,
};

struct dma_map_ops *dma_ops = &nommu_dma_ops;

// Only its name and masks are ever read; the rest stays zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct device x86_dma_fallback_dev = {
    .init_name = "fallback device",
    .dma_mask = &x86_dma_fallback_dev.coherent_dma_mask,
    .coherent_dma_mask = ISA_DMA_BIT_MASK,
};
#pragma GCC diagnostic pop

int dma_supported(struct device *dev, u64 mask)
{
    struct dma_map_ops *ops = get_dma_ops(dev);

    if (mask > 0xffffffffULL && forbid_dac > 0) {
        dev_info(dev, "PCI: Disallowing DAC for device\n");
        return 0;
    }
    if (ops->dma_supported)
        return ops->dma_supported(dev, mask);
    if (mask < DMA_BIT_MASK(24))
        return 0;
    if (iommu_sac_force && mask >= DMA_BIT_MASK(40)) {
        dev_info(dev, "Force SAC with mask %Lx\n", static_cast<unsigned long long>(mask));
        return 0;
    }
    return 1;
}

int dma_set_mask(struct device *dev, u64 mask)
{
    if (!dev->dma_mask || !dma_supported(dev, mask))
        return -EIO;
    *dev->dma_mask = mask;
    return 0;
}

// A buffer that ends exactly at the limit is reachable: the check is on
// its last byte.
void *dma_generic_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr, gfp_t flag,
                                 struct dma_attrs *)
{
    u64 limit = static_cast<u32>(dev->coherent_dma_mask);
    if (!limit)
        limit = (flag & GFP_ZONE_DMA) ? DMA_BIT_MASK(24) : DMA_BIT_MASK(32);
    // The buffer is handed back by its kernel address: low memory only.
    flag &= ~(GFP_ZEROED | GFP_ZONE_HIGHMEM);
    unsigned int order = order_for(size);

    for (;;) {
        struct page *page = alloc_pages(flag, order);
        if (!page)
            return nullptr;
        dma_addr_t addr = page_to_phys(page);
        if (addr + size - 1 <= limit) {
            void *vaddr = lowmem_page_address(page);
            memset(vaddr, 0, size);
            *dma_addr = addr;
            return vaddr;
        }
        __free_pages(page, order);
        if (limit >= DMA_BIT_MASK(32) || (flag & GFP_ZONE_DMA))
            return nullptr;
        flag = (flag & ~GFP_ZONE_DMA32) | GFP_ZONE_DMA;
    }
}

void dma_generic_free_coherent(struct device *, size_t size, void *vaddr, dma_addr_t, struct dma_attrs *)
{
    free_pages(reinterpret_cast<unsigned long>(vaddr), order_for(size));
}

dma_addr_t nommu_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
                          enum dma_data_direction, struct dma_attrs *)
{
    dma_addr_t bus = page_to_phys(page) + offset;
    WARN_ON(size == 0);
    if (!check_addr("map_single", dev, bus, size))
        return DMA_ERROR_CODE;
    return bus;
}

int nommu_map_sg(struct device *hwdev, struct scatterlist *sg, int nents, enum dma_data_direction,
                 struct dma_attrs *)
{
    WARN_ON(nents <= 0 || sg[0].length == 0);
    if (nents <= 0)
        return 0;
    for (struct scatterlist *s : sg_entries{sg, static_cast<unsigned int>(nents)}) {
        BUG_ON(!sg_page(s));
        s->dma_address = sg_phys(s);
        if (!check_addr("map_sg", hwdev, s->dma_address, s->length))
            return 0;
        s->dma_length = s->length;
    }
    return nents;
}

void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    // The buffer needs a kernel address, and the zone follows the mask.
    gfp &= ~(GFP_ZONE_DMA | GFP_ZONE_HIGHMEM | GFP_ZONE_DMA32);
    // The device's own window first; an exclusive one that is full ends
    // the call without a buffer.
    void *memory;
    if (dma_alloc_from_coherent(dev, static_cast<ssize_t>(size), dma_handle, &memory))
        return memory;
    if (!dev)
        dev = &x86_dma_fallback_dev;
    if (!is_device_dma_capable(dev))
        return nullptr;
    if (dev->coherent_dma_mask <= DMA_BIT_MASK(24))
        gfp |= GFP_ZONE_DMA;
    struct dma_map_ops *ops = get_dma_ops(dev);
    if (!ops->alloc)
        return nullptr;
    return ops->alloc(dev, size, dma_handle, gfp, nullptr);
}
EXPORT_SYMBOL(dma_alloc_coherent);

void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
    WARN_ON(irqs_disabled());
    if (!vaddr)
        return;
    if (dma_release_from_coherent(dev, static_cast<int>(order_for(size)), vaddr))
        return;
    if (!dev)
        dev = &x86_dma_fallback_dev;
    struct dma_map_ops *ops = get_dma_ops(dev);
    if (ops->free)
        ops->free(dev, size, vaddr, dma_handle, nullptr);
}
EXPORT_SYMBOL(dma_free_coherent);

} // extern "C"

// "iommu=": each word is compared with every known word over the known
// word's length, so one word may set several ("forcesac" is also "force").
namespace {

struct iommu_word {
    const char *word;
    void (*apply)();
    bool last; // parsing stops after it
};

constexpr iommu_word iommu_words[] = {
    {"off", [] { no_iommu = 1; }, false},
    {"force", [] { force_iommu = 1; }, false},
    {"noforce", [] { iommu_merge = 0; force_iommu = 0; }, false},
    {"biomerge", [] { iommu_merge = 1; force_iommu = 1; }, false},
    {"panic", [] { panic_on_overflow = 1; }, false},
    {"nopanic", [] { panic_on_overflow = 0; }, false},
    {"merge", [] { iommu_merge = 1; force_iommu = 1; }, false},
    {"nomerge", [] { iommu_merge = 0; }, false},
    {"forcesac", [] { iommu_sac_force = 1; }, false},
    {"allowdac", [] { forbid_dac = 0; }, false},
    {"nodac", [] { forbid_dac = 1; }, false},
    {"usedac", [] { forbid_dac = -1; }, true},
    {"pt", [] { iommu_pass_through = 1; }, false},
};

} // namespace

extern "C" int iommu_setup(char *p)
{
    iommu_merge = 1;
    if (!p)
        return -EINVAL;
    while (*p) {
        for (const iommu_word &w : iommu_words) {
            if (strncmp(p, w.word, strlen(w.word)))
                continue;
            w.apply();
            if (w.last)
                return 1;
        }
        p += strcspn(p, ",");
        if (*p == ',')
            ++p;
    }
    return 0;
}
early_param("iommu", iommu_setup);
