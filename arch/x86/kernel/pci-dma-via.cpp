// VIA PCI-to-PCI bridges mishandle dual-address cycles: once one is found,
// devices may not set masks above 32 bits unless the "iommu" option
// explicitly allowed DAC ("usedac") or already forbade it ("nodac").  The
// hook runs from the final fix-up table.
#include <tovix/pci-dma-compat.h>
#include <tovix/pci_ids.h>

extern "C" void via_no_dac(struct pci_dev *pdev)
{
    if (forbid_dac == 0) {
        dev_info(&pdev->dev, "disabling DAC on VIA PCI bridge\n");
        forbid_dac = 1;
    }
}
