// VIA PCI-to-PCI bridges mishandle dual-address cycles: once one is found,
// devices may not set masks above 32 bits unless the "iommu" option
// explicitly allowed DAC ("usedac") or already forbade it ("nodac").
#include <tovix/pci-dma-compat.h>
#include <tovix/pci_ids.h>

extern "C" void via_no_dac(struct pci_dev *pdev)
{
    if (forbid_dac == 0) {
        dev_info(&pdev->dev, "disabling DAC on VIA PCI bridge\n");
        forbid_dac = 1;
    }
}
DECLARE_PCI_FIXUP_CLASS_FINAL(PCI_VENDOR_ID_VIA, PCI_ANY_ID, PCI_CLASS_BRIDGE_PCI, 8, via_no_dac);
