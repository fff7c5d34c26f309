// The legacy option ROMs below 1 MiB (video, adapter, extension and
// system ROMs) in the memory resource tree, and the lookup of a PCI
// device's ROM among the adapter ROMs.
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/pci.h>
#include <tovix/uaccess.h>
#include <tovix/x86/page.h>
#include <tovix/x86/probe_roms.h>
#include <tovix/x86/setup.h>

namespace {

constexpr unsigned long kRomFlags = IORESOURCE_BUSY | IORESOURCE_READONLY | IORESOURCE_MEM;

constexpr resource rom_resource(const char *name, resource_size_t start, resource_size_t end)
{
    return resource{start, end, name, kRomFlags, nullptr, nullptr, nullptr};
}

resource video_rom_resource = rom_resource("Video ROM", ROM_VIDEO_START, ROM_ADAPTER_START - 1);
resource extension_rom_resource =
    rom_resource("Extension ROM", ROM_EXTENSION_START, ROM_EXTENSION_START + ROM_EXTENSION_SIZE - 1);
resource system_rom_resource = rom_resource("System ROM", ROM_SYSTEM_START, ROM_AREA_END - 1);
resource adapter_rom_resources[ROM_ADAPTER_SLOTS] = {
    rom_resource("Adapter ROM", ROM_ADAPTER_START, 0), rom_resource("Adapter ROM", 0, 0),
    rom_resource("Adapter ROM", 0, 0),                 rom_resource("Adapter ROM", 0, 0),
    rom_resource("Adapter ROM", 0, 0),                 rom_resource("Adapter ROM", 0, 0),
};

// Written once by probe_roms on the boot CPU before any other CPU runs;
// only read afterwards.
rom_scan_result rom_found;

// The ROM area lies in the direct mapping; a page that is not there (or
// faults) reads as no ROM.
bool read_bios_area(void *, u32 phys, void *dst, u32 len)
{
    return probe_kernel_read(dst, __va(phys), len) == 0;
}

const rom_reader bios_area = {read_bios_area, nullptr};

// A PCI device answers to its own IDs and to every entry of its bound
// driver's ID table (up to the first without a vendor): a ROM may be
// written for the family the driver serves.
bool pci_dev_answers(const void *dev, u16 vendor, u16 device)
{
    const auto *pdev = static_cast<const struct pci_dev *>(dev);
    if (pdev->vendor == vendor && pdev->device == device)
        return true;
    const struct pci_driver *drv = pdev->driver;
    if (!drv || !drv->id_table)
        return false;
    for (const struct pci_device_id *id = drv->id_table; id->vendor; id++)
        if (id->vendor == vendor && id->device == device)
            return true;
    return false;
}

} // namespace

extern "C" void probe_roms(void)
{
    rom_scan(&bios_area, &rom_found);

    if (rom_found.video_found) {
        video_rom_resource.start = rom_found.video.start;
        video_rom_resource.end = rom_found.video.end;
        request_resource(&iomem_resource, &video_rom_resource);
    }
    request_resource(&iomem_resource, &system_rom_resource);
    if (rom_found.extension)
        request_resource(&iomem_resource, &extension_rom_resource);
    for (int i = 0; i < rom_found.nr_adapters; i++) {
        adapter_rom_resources[i].start = rom_found.adapter[i].start;
        adapter_rom_resources[i].end = rom_found.adapter[i].end;
        request_resource(&iomem_resource, &adapter_rom_resources[i]);
    }
}

struct resource *find_oprom(oprom_match_fn match, const void *dev)
{
    int i = rom_find_oprom(&bios_area, &rom_found, match, dev);
    return i < 0 ? nullptr : &adapter_rom_resources[i];
}

size_t oprom_size(oprom_match_fn match, const void *dev)
{
    const resource *r = find_oprom(match, dev);
    return r ? size_t(r->end - r->start + 1) : 0;
}

extern "C" {

void __iomem *pci_map_biosrom(struct pci_dev *pdev)
{
    const struct resource *oprom = find_oprom(pci_dev_answers, pdev);
    if (!oprom)
        return nullptr;
    return ioremap_nocache(oprom->start, (unsigned long)resource_size(oprom));
}

void pci_unmap_biosrom(void __iomem *image) { iounmap(image); }

size_t pci_biosrom_size(struct pci_dev *pdev) { return oprom_size(pci_dev_answers, pdev); }

} // extern "C"
