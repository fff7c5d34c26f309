// Which frame buffer is the primary display: the one on the VGA device
// the machine booted on.  Firmware frame buffers based at the legacy VGA
// window give way to such a device even without overlapping ranges.
#include <tovix/fb.h>
#include <tovix/pci.h>
#include <tovix/vgaarb.h>

// The arbiter may be absent from an image; without it no default device
// is known and the shadowed-ROM flag decides.
#pragma weak vga_default_device

extern "C" int fb_is_primary_device(struct fb_info *info)
{
    struct device *device = info->device;
    if (!device || device->bus != &pci_bus_type)
        return 0;

    struct pci_dev *pci_dev = to_pci_dev(device);
    struct pci_dev *default_device = vga_default_device ? vga_default_device() : nullptr;
    if (default_device)
        return pci_dev == default_device ? 1 : 0;

    return (pci_dev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW) ? 1 : 0;
}
