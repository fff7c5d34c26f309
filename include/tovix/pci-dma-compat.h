// DMA masks for PCI drivers: the device-model calls on a function's device.
#pragma once

#include <tovix/dma-mapping.h>
#include <tovix/pci.h>

extern "C" {
// Final fix-up of VIA PCI-to-PCI bridges: DAC behind them is unreliable,
// so masks above 32 bits are refused unless "iommu=usedac" said otherwise.
void via_no_dac(struct pci_dev *pdev);
}

// 0, or -EIO when the function cannot use the mask.
static inline int pci_set_dma_mask(struct pci_dev *pdev, u64 mask) { return dma_set_mask(&pdev->dev, mask); }
static inline int pci_set_consistent_dma_mask(struct pci_dev *pdev, u64 mask)
{
    return dma_set_coherent_mask(&pdev->dev, mask);
}
