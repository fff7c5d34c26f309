// The legacy option ROMs below 1 MiB: the scan over the BIOS area
// (portable, so the host tests can run it over a byte buffer) and the
// kernel's resources for what it finds.
#pragma once

#include <tovix/types.h>

// The BIOS area the scan covers and its fixed places.
#define ROM_VIDEO_START 0xc0000u
#define ROM_ADAPTER_START 0xc8000u
#define ROM_EXTENSION_START 0xe0000u
#define ROM_EXTENSION_SIZE 0x10000u
#define ROM_SYSTEM_START 0xf0000u
#define ROM_AREA_END 0x100000u
#define ROM_ADAPTER_SLOTS 6

// Reads of the ROM area by physical address. read copies len bytes at phys
// into dst and answers false when any of them cannot be read; the scan
// takes an unreadable byte as no ROM there.
struct rom_reader {
    bool (*read)(void *ctx, u32 phys, void *dst, u32 len);
    void *ctx;
};

struct rom_range {
    u32 start, end; // end inclusive
};

// What the scan found. The video range keeps its default
// (0xc0000-0xc7fff) until a signature moves it; video_found says whether
// it is claimed. The system ROM is always claimed.
struct rom_scan_result {
    struct rom_range video;
    bool video_found;
    bool extension; // 0xe0000-0xeffff
    int nr_adapters;
    struct rom_range adapter[ROM_ADAPTER_SLOTS];
};

// True when the len bytes at phys sum to 0 modulo 256 and all can be read.
bool rom_checksum_ok(const struct rom_reader *r, u32 phys, u32 len);

// Scans the video ROM, the extension ROM and the adapter ROMs.
void rom_scan(const struct rom_reader *r, struct rom_scan_result *out);

// Asked with a vendor and device ID of a ROM's PCI data; true when the
// device in question answers to that pair.
typedef bool (*oprom_match_fn)(const void *dev, u16 vendor, u16 device);

// Index of the first adapter ROM whose PCI data names a vendor and device
// match accepts (its own pair, or for data revision 3 and later the
// vendor with any ID of its device list), or -1.
int rom_find_oprom(const struct rom_reader *r, const struct rom_scan_result *scan, oprom_match_fn match,
                   const void *dev);

#ifndef TOVIX_HOST
struct resource;
// The adapter ROM resource whose PCI data names a device match accepts,
// or null (the PCI layer's lookup for a device and its driver's IDs).
struct resource *find_oprom(oprom_match_fn match, const void *dev);
// Bytes of that ROM, or 0 when none matches.
size_t oprom_size(oprom_match_fn match, const void *dev);

#ifndef __iomem
#define __iomem
#endif
struct pci_dev;
extern "C" {
// The adapter ROM the firmware copied for a PCI device (its PCI data names
// the device's IDs or those of its bound driver's table), mapped uncached,
// or null; pci_unmap_biosrom undoes the mapping.
void __iomem *pci_map_biosrom(struct pci_dev *pdev);
void pci_unmap_biosrom(void __iomem *image);
// Bytes of that ROM, or 0 when the firmware holds none for the device.
size_t pci_biosrom_size(struct pci_dev *pdev);
}
#endif
