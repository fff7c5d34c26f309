// I/O cookies: one opaque address for a device register, whether the
// register sits in port space or in memory-mapped space.  The accessors
// decode it at run time:
//
//   0x40000 and above    a kernel virtual address: plain loads and stores
//   0x10001 to 0x3ffff   port (cookie & 0xffff): in/out and their string forms
//   0x10000 and below    invalid: reported, reads give all ones
//
// ioport_map makes port cookies (port 0 lands on 0x10000, the invalid
// range); pci_iomap makes either kind from a BAR.  The report of an
// invalid cookie is a warning at error level, ten times a boot, then
// silence: a driver looping over a dead cookie must not drown the log.
//
// Accessors never sleep.  The mapping helpers and the managed variants
// (released with the device's managed resources, see device.h) sleep:
// process context only.
#pragma once

#include <tovix/io.h>
#include <tovix/types.h>

struct device;
struct pci_dev;
struct resource;

// Standard BARs a managed PCI mapping table holds, one cookie each.
constexpr int PCIM_IOMAP_MAX = 6;

extern "C" {

// ---- accessors (lib/iomap.cpp)
unsigned int ioread8(void __iomem *addr);
unsigned int ioread16(void __iomem *addr);
unsigned int ioread16be(void __iomem *addr);
unsigned int ioread32(void __iomem *addr);
unsigned int ioread32be(void __iomem *addr);
void iowrite8(u8 val, void __iomem *addr);
void iowrite16(u16 val, void __iomem *addr);
void iowrite16be(u16 val, void __iomem *addr);
void iowrite32(u32 val, void __iomem *addr);
void iowrite32be(u32 val, void __iomem *addr);

// count accesses of one register, into or out of consecutive elements.
void ioread8_rep(void __iomem *addr, void *dst, unsigned long count);
void ioread16_rep(void __iomem *addr, void *dst, unsigned long count);
void ioread32_rep(void __iomem *addr, void *dst, unsigned long count);
void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count);

// ---- cookies
// NULL for a port above 0xffff.
void __iomem *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem *addr);
// NULL for an unset or empty BAR, or one that is neither ports nor
// memory; a nonzero maxlen shortens a longer BAR.
void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void __iomem *addr);

// ---- I/O memory helpers
// count 32-bit (64-bit) words, one store per 32 bits, lowest address first.
void __iowrite32_copy(void __iomem *to, const void *from, size_t count);
void __iowrite64_copy(void __iomem *to, const void *from, size_t count);
// 1 when the bytes at io_addr match signature[0..length), else 0.
int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature, int length);

// ---- managed mappings (lib/devres.cpp); NULL on failure
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, unsigned long size);
void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset, unsigned long size);
// Warns when addr is no managed mapping of dev (and unmaps it anyway).
void devm_iounmap(struct device *dev, void __iomem *addr);
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void __iomem *addr);
// Claims and maps a memory resource; an error pointer (-EINVAL for
// anything but memory, -EBUSY when claimed, -ENOMEM) with a line in the
// device's error log.
void __iomem *devm_ioremap_resource(struct device *dev, struct resource *res);
// The same with NULL for every failure.
void __iomem *devm_request_and_ioremap(struct device *dev, struct resource *res);

// ---- managed PCI mappings: a table of PCIM_IOMAP_MAX cookies per device,
// each unmapped when the device's managed resources go.  BAR numbers
// above 5 are a programming error.
void __iomem *const *pcim_iomap_table(struct pci_dev *pdev);
// NULL when the table cannot be made or the BAR is mapped already.
void __iomem *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen);
void pcim_iounmap(struct pci_dev *pdev, void __iomem *addr);
// Claims and maps every BAR of mask; on a failure what was done is undone,
// newest first.  -EINVAL for an empty BAR, the claim's error, -ENOMEM.
int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name);
// The same, claiming the other standard BARs as well.
int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name);
void pcim_iounmap_regions(struct pci_dev *pdev, int mask);

} // extern "C"
