// DMA mapping for PCI drivers: the device-model calls on a PCI function's
// device.  A null function stands for "no device" (the ISA reach of the
// fallback device for coherent buffers, no check for mappings).
#pragma once

#include <tovix/dma-mapping.h>
#include <tovix/pci.h>

extern "C" {
// Final fix-up of VIA PCI-to-PCI bridges: DAC behind them is unreliable,
// so masks above 32 bits are refused unless "iommu=usedac" said otherwise.
void via_no_dac(struct pci_dev *pdev);
}

static inline struct device *pci_dma_dev(struct pci_dev *pdev) { return pdev ? &pdev->dev : nullptr; }

static inline int pci_dma_supported(struct pci_dev *pdev, u64 mask) { return dma_supported(pci_dma_dev(pdev), mask); }
static inline int pci_set_dma_mask(struct pci_dev *pdev, u64 mask) { return dma_set_mask(&pdev->dev, mask); }
static inline int pci_set_consistent_dma_mask(struct pci_dev *pdev, u64 mask)
{
    return dma_set_coherent_mask(&pdev->dev, mask);
}

static inline void *pci_alloc_consistent(struct pci_dev *pdev, size_t size, dma_addr_t *dma_handle)
{
    return dma_alloc_coherent(pci_dma_dev(pdev), size, dma_handle, GFP_ATOMIC_CTX);
}
static inline void pci_free_consistent(struct pci_dev *pdev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
    dma_free_coherent(pci_dma_dev(pdev), size, vaddr, dma_handle);
}

static inline dma_addr_t pci_map_single(struct pci_dev *pdev, void *ptr, size_t size, int direction)
{
    return dma_map_single(pci_dma_dev(pdev), ptr, size, static_cast<enum dma_data_direction>(direction));
}
static inline void pci_unmap_single(struct pci_dev *pdev, dma_addr_t addr, size_t size, int direction)
{
    dma_unmap_single(pci_dma_dev(pdev), addr, size, static_cast<enum dma_data_direction>(direction));
}
static inline dma_addr_t pci_map_page(struct pci_dev *pdev, struct page *page, unsigned long offset, size_t size,
                                      int direction)
{
    return dma_map_page(pci_dma_dev(pdev), page, offset, size, static_cast<enum dma_data_direction>(direction));
}
static inline void pci_unmap_page(struct pci_dev *pdev, dma_addr_t addr, size_t size, int direction)
{
    dma_unmap_page(pci_dma_dev(pdev), addr, size, static_cast<enum dma_data_direction>(direction));
}
static inline int pci_map_sg(struct pci_dev *pdev, struct scatterlist *sg, int nents, int direction)
{
    return dma_map_sg(pci_dma_dev(pdev), sg, nents, static_cast<enum dma_data_direction>(direction));
}
static inline void pci_unmap_sg(struct pci_dev *pdev, struct scatterlist *sg, int nents, int direction)
{
    dma_unmap_sg(pci_dma_dev(pdev), sg, nents, static_cast<enum dma_data_direction>(direction));
}
static inline int pci_dma_mapping_error(struct pci_dev *pdev, dma_addr_t addr)
{
    return dma_mapping_error(pci_dma_dev(pdev), addr);
}
