// A function's expansion ROM: mapping it (or the legacy shadow of the
// primary video ROM) into the kernel, finding how much of the mapping the
// chain of images really covers, and switching ROM decoding on and off.
//
// The image headers come from the device, so nothing in them is trusted:
// every pointer is checked against the mapped length before it is read,
// and an image that claims no length ends the chain.
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/x86/page.h>

#include "pci_core.h"

namespace {

// The legacy copy of the primary video ROM: C000:0 up to E000:0.
constexpr resource_size_t VIDEO_ROM_SHADOW = 0xc0000;
constexpr size_t VIDEO_ROM_SHADOW_SIZE = 0x20000;

// Offsets in an image header and in its PCI data structure.
constexpr size_t ROM_HDR_DATA_PTR = 24;  // 16-bit pointer to the data structure
constexpr size_t ROM_HDR_MIN = ROM_HDR_DATA_PTR + 2;
constexpr size_t PCIR_IMAGE_LEN = 16;    // 16-bit length in 512-byte units
constexpr size_t PCIR_INDICATOR = 21;    // bit 7: last image
constexpr size_t PCIR_MIN = 24;

} // namespace

extern "C" {

int pci_enable_rom(struct pci_dev *pdev)
{
    struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
    struct pci_bus_region region;
    u32 rom_addr;

    if (!res->flags)
        return -1;
    pcibios_resource_to_bus(pdev->bus, &region, res);
    pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
    rom_addr &= ~PCI_ROM_ADDRESS_MASK;
    rom_addr |= (u32)region.start | PCI_ROM_ADDRESS_ENABLE;
    pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
    return 0;
}

void pci_disable_rom(struct pci_dev *pdev)
{
    u32 rom_addr;
    pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
    rom_addr &= ~(u32)PCI_ROM_ADDRESS_ENABLE;
    pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
}

size_t pci_get_rom_size(struct pci_dev *pdev, void __iomem *rom, size_t size)
{
    const volatile u8 __iomem *base = static_cast<const volatile u8 __iomem *>(rom);
    size_t image = 0;

    // Each step reads only what has been checked to lie inside the
    // mapping; `image` never exceeds `size` at the top of the loop.
    while (image <= size && size - image >= ROM_HDR_MIN) {
        const volatile u8 __iomem *hdr = base + image;
        if (readb(hdr) != 0x55) {
            dev_err(&pdev->dev, "Invalid ROM contents\n");
            break;
        }
        if (readb(hdr + 1) != 0xaa)
            break;
        size_t pds = image + readw(hdr + ROM_HDR_DATA_PTR);
        if (pds > size || size - pds < PCIR_MIN)
            break;
        const volatile u8 __iomem *pcir = base + pds;
        if (readb(pcir) != 'P' || readb(pcir + 1) != 'C' || readb(pcir + 2) != 'I' || readb(pcir + 3) != 'R')
            break;
        bool last = readb(pcir + PCIR_INDICATOR) & 0x80;
        size_t length = (size_t)readw(pcir + PCIR_IMAGE_LEN) * 512;
        // An image of no length would be found again and again.
        if (length == 0)
            break;
        if (length > size - image) {
            image = size;
            break;
        }
        image += length;
        if (last)
            break;
    }
    return image < size ? image : size;
}

void __iomem *pci_map_rom(struct pci_dev *pdev, size_t *size)
{
    struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
    resource_size_t start;
    void __iomem *rom;

    if (res->flags & IORESOURCE_ROM_SHADOW) {
        start = VIDEO_ROM_SHADOW;
        *size = VIDEO_ROM_SHADOW_SIZE;
    } else if (res->flags & (IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY)) {
        *size = (size_t)resource_size(res);
        return reinterpret_cast<void __iomem *>((unsigned long)res->start);
    } else {
        if (!res->parent && pci_assign_resource(pdev, PCI_ROM_RESOURCE))
            return nullptr;
        start = res->start;
        *size = (size_t)pci_resource_len(pdev, PCI_ROM_RESOURCE);
        if (*size == 0)
            return nullptr;
        if (pci_enable_rom(pdev))
            return nullptr;
    }

    rom = ioremap(start, *size);
    if (!rom) {
        if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW | IORESOURCE_ROM_COPY)))
            pci_disable_rom(pdev);
        return nullptr;
    }
    *size = pci_get_rom_size(pdev, rom, *size);
    return rom;
}

void pci_unmap_rom(struct pci_dev *pdev, void __iomem *rom)
{
    struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
    if (res->flags & (IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY))
        return;
    iounmap(rom);
    if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW)))
        pci_disable_rom(pdev);
}

void pci_cleanup_rom(struct pci_dev *pdev)
{
    struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
    if (res->flags & IORESOURCE_ROM_COPY) {
        kfree(reinterpret_cast<void *>((unsigned long)res->start));
        res->flags |= IORESOURCE_UNSET;
        res->flags &= ~IORESOURCE_ROM_COPY;
        res->start = 0;
        res->end = 0;
    }
}

void __iomem *pci_platform_rom(struct pci_dev *pdev, size_t *size)
{
    if (pdev->rom && pdev->romlen) {
        *size = pdev->romlen;
        return reinterpret_cast<void __iomem *>(__va(pdev->rom));
    }
    return nullptr;
}

} // extern "C"
