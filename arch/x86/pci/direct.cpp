// The two port-based configuration mechanisms (type 1 through 0xCF8/0xCFC,
// type 2 through 0xCF8/0xCFA and the 0xC000 window) and the probe that
// decides whether either works on this machine.  Each access holds
// `pci_config_lock` with interrupts saved: the address and data ports are
// one shared state machine across all processors.
#include <tovix/dmi.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/kernel.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/x86/io.h>
#include <tovix/x86/pci.h>
#include <tovix/gfp.h>

#include "raw_args.h"

extern "C" {
DEFINE_RAW_SPINLOCK(pci_config_lock);
bool port_cf9_safe;
}

namespace {

constexpr u32 pci_conf1_address(unsigned int bus, unsigned int devfn, int reg)
{
    return 0x80000000u | (bus << 16) | (devfn << 8) | ((u32)reg & 0xfc) | (((u32)reg & 0xf00) << 16);
}

// One access of `len` bytes (1, 2 or 4) at a data port; any other width
// touches nothing and leaves *value as it was.
void port_read(int len, u16 port, u32 *value)
{
    switch (len) {
    case 1:
        *value = inb(port);
        break;
    case 2:
        *value = inw(port);
        break;
    case 4:
        *value = inl(port);
        break;
    }
}

void port_write(int len, u16 port, u32 value)
{
    switch (len) {
    case 1:
        outb((u8)value, port);
        break;
    case 2:
        outw((u16)value, port);
        break;
    case 4:
        outl(value, port);
        break;
    }
}

// Type 1 data port for an access: 0xCFC plus the register's byte lane,
// which a word access takes from bit 1 alone and a dword access ignores.
constexpr u16 pci_conf1_data_port(int reg, int len) { return (u16)(0xcfc + (reg & (4 - len) & 3)); }

int pci_conf1_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
    if (seg || !pci_raw_reaches(bus, devfn, reg, 4095)) {
        *value = ~0u;
        return -EINVAL;
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_config_lock, flags);
    outl(pci_conf1_address(bus, devfn, reg), 0xcf8);
    port_read(len, pci_conf1_data_port(reg, len), value);
    raw_spin_unlock_irqrestore(&pci_config_lock, flags);
    return 0;
}

int pci_conf1_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
    if (seg || !pci_raw_reaches(bus, devfn, reg, 4095))
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_config_lock, flags);
    outl(pci_conf1_address(bus, devfn, reg), 0xcf8);
    port_write(len, pci_conf1_data_port(reg, len), value);
    raw_spin_unlock_irqrestore(&pci_config_lock, flags);
    return 0;
}

constexpr u8 pci_conf2_enable(unsigned int func) { return (u8)(0xf0 | (func << 1)); }
constexpr u16 pci_conf2_port(unsigned int dev, int reg) { return (u16)(0xc000 | (dev << 8) | reg); }

int pci_conf2_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
    WARN_ON(seg);
    if (!pci_raw_reaches(bus, devfn, reg, 255)) {
        *value = ~0u;
        return -EINVAL;
    }
    unsigned int dev = PCI_SLOT(devfn), fn = PCI_FUNC(devfn);
    if (dev & 0x10)
        return PCIBIOS_DEVICE_NOT_FOUND;
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_config_lock, flags);
    outb(pci_conf2_enable(fn), 0xcf8);
    outb((u8)bus, 0xcfa);
    port_read(len, pci_conf2_port(dev, reg), value);
    outb(0, 0xcf8);
    raw_spin_unlock_irqrestore(&pci_config_lock, flags);
    return 0;
}

int pci_conf2_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
    WARN_ON(seg);
    if (!pci_raw_reaches(bus, devfn, reg, 255))
        return -EINVAL;
    unsigned int dev = PCI_SLOT(devfn), fn = PCI_FUNC(devfn);
    if (dev & 0x10)
        return PCIBIOS_DEVICE_NOT_FOUND;
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_config_lock, flags);
    outb(pci_conf2_enable(fn), 0xcf8);
    outb((u8)bus, 0xcfa);
    port_write(len, pci_conf2_port(dev, reg), value);
    outb(0, 0xcf8);
    raw_spin_unlock_irqrestore(&pci_config_lock, flags);
    return 0;
}

// Chipsets that answer on the ports without being PCI would otherwise be
// taken for a bus; anything with a host bridge, a display or a well-known
// vendor on bus 0 passes.  Firmware from after 2000 is trusted outright.
int pci_sanity_check(const struct pci_raw_ops *o)
{
    if (pci_probe & PCI_NO_CHECKS)
        return 1;
    int year;
    if (dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr) && year > 2000)
        return 1;
    for (unsigned int devfn = 0; devfn < 0x100; devfn++) {
        u32 x;
        if (o->read(0, 0, devfn, PCI_CLASS_DEVICE, 2, &x))
            continue;
        if (x == PCI_CLASS_BRIDGE_HOST || x == PCI_CLASS_DISPLAY_VGA)
            return 1;
        if (o->read(0, 0, devfn, PCI_VENDOR_ID, 2, &x))
            continue;
        if (x == PCI_VENDOR_ID_INTEL || x == PCI_VENDOR_ID_COMPAQ)
            return 1;
    }
    return 0;
}

int pci_check_type1(void)
{
    int works = 0;
    unsigned long flags = arch_local_irq_save();
    outb(0x01, 0xcfb);
    u32 saved = inl(0xcf8);
    outl(0x80000000u, 0xcf8);
    if (inl(0xcf8) == 0x80000000u && pci_sanity_check(&pci_direct_conf1))
        works = 1;
    outl(saved, 0xcf8);
    arch_local_irq_restore(flags);
    return works;
}

int pci_check_type2(void)
{
    int works = 0;
    unsigned long flags = arch_local_irq_save();
    outb(0x00, 0xcfb);
    outb(0x00, 0xcf8);
    outb(0x00, 0xcfa);
    if (inb(0xcf8) == 0x00 && inb(0xcfa) == 0x00 && pci_sanity_check(&pci_direct_conf2))
        works = 1;
    arch_local_irq_restore(flags);
    return works;
}

} // namespace

extern "C" {

const struct pci_raw_ops pci_direct_conf1 = {
    .read = pci_conf1_read,
    .write = pci_conf1_write,
};

const struct pci_raw_ops pci_direct_conf2 = {
    .read = pci_conf2_read,
    .write = pci_conf2_write,
};

void pci_direct_init(int type)
{
    if (type == 0)
        return;
    pr_info("PCI: Using configuration type %d for base access\n", type);
    if (type == 1) {
        raw_pci_ops = &pci_direct_conf1;
        if (raw_pci_ext_ops)
            return;
        if (!(pci_probe & PCI_HAS_IO_ECS))
            return;
        pr_info("PCI: Using configuration type 1 for extended access\n");
        raw_pci_ext_ops = &pci_direct_conf1;
        return;
    }
    raw_pci_ops = &pci_direct_conf2;
}

int pci_direct_probe(void)
{
    if (pci_probe & PCI_PROBE_CONF1) {
        struct resource *region = request_region(0xcf8, 8, "PCI conf1");
        if (region) {
            if (pci_check_type1()) {
                raw_pci_ops = &pci_direct_conf1;
                port_cf9_safe = true;
                return 1;
            }
            release_region(0xcf8, 8);
        }
    }
    if (pci_probe & PCI_PROBE_CONF2) {
        struct resource *region = request_region(0xcf8, 4, "PCI conf2");
        if (!region)
            return 0;
        struct resource *area = request_region(0xc000, 0x1000, "PCI conf2");
        if (area) {
            if (pci_check_type2()) {
                raw_pci_ops = &pci_direct_conf2;
                port_cf9_safe = true;
                return 2;
            }
            release_region(0xc000, 0x1000);
        }
        release_region(0xcf8, 4);
    }
    return 0;
}

} // extern "C"
