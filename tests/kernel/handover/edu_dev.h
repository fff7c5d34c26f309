// QEMU's `edu` test device as an interrupt source for the hand-over
// suites: found by raw configuration cycles (no PCI layer), raised through
// its register and served (its line lowered) by the handler.
#pragma once

#include <tovix/io.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/x86/io.h>

namespace {

struct edu_dev {
    volatile u8 __iomem *regs;
    unsigned int irq;
};
edu_dev edu;

constexpr unsigned int EDU_STATUS = 0x24;
constexpr unsigned int EDU_RAISE = 0x60;
constexpr unsigned int EDU_LOWER = 0x64;

inline u32 edu_conf_read(unsigned int slot, unsigned int reg)
{
    outl(0x80000000u | slot << 11 | (reg & 0xfc), 0xcf8);
    u32 v;
    __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"((u16)0xcfc));
    return v;
}

inline bool edu_find(ktest *t)
{
    if (edu.regs)
        return true;
    for (unsigned int slot = 0; slot < 32; slot++) {
        u32 id = edu_conf_read(slot, 0);
        if ((id & 0xffff) != 0x1234 || (id >> 16) != 0x11e8)
            continue;
        edu.irq = edu_conf_read(slot, 0x3c) & 0xff;
        // ACPI's interrupt links start disabled: enabling the function
        // through the PCI core routes its pin, and its IRQ is the routed one.
        struct pci_dev *pdev = pci_get_slot(pci_find_bus(0, 0), PCI_DEVFN(slot, 0));
        if (pdev) {
            if (!pci_enable_device(pdev))
                edu.irq = pdev->irq;
            pci_dev_put(pdev);
        }
        edu.regs = static_cast<volatile u8 __iomem *>(ioremap_nocache(edu_conf_read(slot, 0x10) & ~0xfu, 4096));
        KT_EXPECT(t, edu.regs != nullptr);
        return edu.regs != nullptr;
    }
    ktest_fail(t, __FILE__, __LINE__, "no edu device on bus 0 (boot with -device edu)");
    return false;
}

inline void edu_raise() { writel(1, edu.regs + EDU_RAISE); }

// An interrupt it raised is taken back, which lowers its line.
inline bool edu_serve()
{
    u32 status = readl(edu.regs + EDU_STATUS);
    if (!status)
        return false;
    writel(status, edu.regs + EDU_LOWER);
    return true;
}

} // namespace
