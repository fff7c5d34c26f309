// The DMA helpers around coherent memory: user mappings of a window's
// blocks and of ordinary coherent buffers, one-entry scatter tables, and
// coherent memory recorded as managed resources, freed when the driver
// goes.  Kernel only: they reach the page tables and the device's
// resource list.
#include <tovix/bug.h>
#include <tovix/dma-coherent.h>
#include <tovix/export.h>
#include <tovix/mm.h>
#include <tovix/scatterlist.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/processor.h>

namespace {

bool in_window(const dma_coherent_mem *mem, const void *vaddr, size_t size)
{
    size_t bytes = static_cast<size_t>(mem->size) << PAGE_SHIFT;
    auto base = reinterpret_cast<uintptr_t>(mem->virt_base);
    auto a = reinterpret_cast<uintptr_t>(vaddr);
    return a >= base && a - base < bytes && size <= bytes - (a - base);
}

void dmam_coherent_release(struct device *dev, void *res)
{
    auto *r = static_cast<dma_devres *>(res);
    dma_free_coherent(dev, r->size, r->vaddr, r->dma_handle);
}

// This platform's non-coherent memory is coherent memory.
void dmam_noncoherent_release(struct device *dev, void *res) { dmam_coherent_release(dev, res); }

int dmam_match(struct device *, void *res, void *match_data)
{
    auto *r = static_cast<dma_devres *>(res);
    auto *m = static_cast<dma_devres *>(match_data);
    if (r->vaddr != m->vaddr)
        return 0;
    WARN_ON(r->size != m->size || r->dma_handle != m->dma_handle);
    return 1;
}

void dmam_coherent_decl_release(struct device *dev, void *) { dma_release_declared_memory(dev); }

void *dmam_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, dr_release_t release)
{
    auto *dr = static_cast<dma_devres *>(devres_alloc(release, sizeof(dma_devres), gfp));
    if (!dr)
        return nullptr;
    void *vaddr = dma_alloc_coherent(dev, size, dma_handle, gfp);
    if (!vaddr) {
        devres_free(dr);
        return nullptr;
    }
    dr->vaddr = vaddr;
    dr->dma_handle = *dma_handle;
    dr->size = size;
    devres_add(dev, dr);
    return vaddr;
}

void dmam_free(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle, dr_release_t release)
{
    dma_devres match = {size, vaddr, dma_handle};
    dma_free_coherent(dev, size, vaddr, dma_handle);
    WARN_ON(devres_destroy(dev, release, dmam_match, &match));
}

} // namespace

extern "C" {

int dma_mmap_from_coherent(struct device *dev, struct vm_area_struct *vma, void *vaddr, size_t size, int *ret)
{
    struct dma_coherent_mem *mem = dev ? dev->dma_mem : nullptr;
    if (!mem || !in_window(mem, vaddr, size))
        return 0;
    unsigned long start = (static_cast<u8 *>(vaddr) - static_cast<u8 *>(mem->virt_base)) >> PAGE_SHIFT;
    unsigned long user_count = vma_pages(vma);
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long off = vma->vm_pgoff;
    *ret = -ENXIO;
    if (off < count && user_count <= count - off)
        *ret = remap_pfn_range(vma, vma->vm_start, mem->pfn_base + start + off, user_count << PAGE_SHIFT,
                               vma->vm_page_prot);
    return 1;
}
EXPORT_SYMBOL(dma_mmap_from_coherent);

void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    return dmam_alloc(dev, size, dma_handle, gfp, dmam_coherent_release);
}
EXPORT_SYMBOL(dmam_alloc_coherent);

void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
    dmam_free(dev, size, vaddr, dma_handle, dmam_coherent_release);
}
EXPORT_SYMBOL(dmam_free_coherent);

void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
    return dmam_alloc(dev, size, dma_handle, gfp, dmam_noncoherent_release);
}
EXPORT_SYMBOL(dmam_alloc_noncoherent);

void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
    dmam_free(dev, size, vaddr, dma_handle, dmam_noncoherent_release);
}
EXPORT_SYMBOL(dmam_free_noncoherent);

int dmam_declare_coherent_memory(struct device *dev, phys_addr_t phys_addr, dma_addr_t device_addr,
                                 size_t size, int flags)
{
    void *res = devres_alloc(dmam_coherent_decl_release, 0, GFP_KERNEL_CTX);
    if (!res)
        return -ENOMEM;
    int rc = dma_declare_coherent_memory(dev, phys_addr, device_addr, size, flags);
    if (rc)
        devres_add(dev, res);
    else
        devres_free(res);
    return rc;
}
EXPORT_SYMBOL(dmam_declare_coherent_memory);

void dmam_release_declared_memory(struct device *dev)
{
    WARN_ON(devres_destroy(dev, dmam_coherent_decl_release, nullptr, nullptr));
}
EXPORT_SYMBOL(dmam_release_declared_memory);

int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t, size_t size)
{
    int ret = -ENXIO;
    unsigned long user_count = vma_pages(vma);
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long off = vma->vm_pgoff;
    if (boot_cpu_data.x86 > 3)
        vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
    if (dma_mmap_from_coherent(dev, vma, cpu_addr, size, &ret))
        return ret;
    if (off < count && user_count <= count - off)
        ret = remap_pfn_range(vma, vma->vm_start, page_to_pfn(virt_to_page(cpu_addr)) + off,
                              user_count << PAGE_SHIFT, vma->vm_page_prot);
    return ret;
}
EXPORT_SYMBOL(dma_common_mmap);

int dma_common_get_sgtable(struct device *, struct sg_table *sgt, void *cpu_addr, dma_addr_t, size_t size)
{
    int ret = sg_alloc_table(sgt, 1, GFP_KERNEL_CTX);
    if (ret)
        return ret;
    sg_set_page(sgt->sgl, virt_to_page(cpu_addr), static_cast<unsigned int>(PAGE_ALIGN(size)), 0);
    return 0;
}
EXPORT_SYMBOL(dma_common_get_sgtable);

} // extern "C"
