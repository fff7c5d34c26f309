// Type-1 configuration access for the time before the PCI core exists:
// no lock (one processor runs), no bounds check, bus/slot/function given
// apart.  Also the "earlydump" listing of every function's first 256 bytes.
#include <tovix/printk.h>
#include <tovix/x86/io.h>
#include <tovix/x86/pci.h>
#include <tovix/gfp.h>

namespace {

constexpr u32 early_address(u8 bus, u8 slot, u8 func, u8 offset)
{
    return 0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | offset;
}

} // namespace

extern "C" {

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
    outl(early_address(bus, slot, func, offset), 0xcf8);
    return inl(0xcfc);
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
    outl(early_address(bus, slot, func, offset), 0xcf8);
    return inb((u16)(0xcfc + (offset & 3)));
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
    outl(early_address(bus, slot, func, offset), 0xcf8);
    return inw((u16)(0xcfc + (offset & 2)));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
    outl(early_address(bus, slot, func, offset), 0xcf8);
    outl(val, 0xcfc);
}

void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val)
{
    outl(early_address(bus, slot, func, offset), 0xcf8);
    outb(val, (u16)(0xcfc + (offset & 3)));
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
    outl(early_address(bus, slot, func, offset), 0xcf8);
    outw(val, (u16)(0xcfc + (offset & 2)));
}

int early_pci_allowed(void)
{
    return (pci_probe & (PCI_PROBE_CONF1 | PCI_PROBE_NOEARLY)) == PCI_PROBE_CONF1;
}

void early_dump_pci_devices(void)
{
    if (!early_pci_allowed())
        return;
    for (unsigned int bus = 0; bus < 256; bus++) {
        for (unsigned int slot = 0; slot < 32; slot++) {
            for (unsigned int func = 0; func < 8; func++) {
                u32 class_ = read_pci_config((u8)bus, (u8)slot, (u8)func, PCI_CLASS_REVISION);
                if (class_ == 0xffffffff)
                    continue;
                pr_info("pci 0000:%02x:%02x.%d config space:", bus, slot, func);
                for (unsigned int i = 0; i < 256; i += 4) {
                    if (!(i & 0x0f))
                        pr_cont("\n  %02x:", i);
                    u32 val = read_pci_config((u8)bus, (u8)slot, (u8)func, (u8)i);
                    for (unsigned int j = 0; j < 4; j++) {
                        pr_cont(" %02x", val & 0xff);
                        val >>= 8;
                    }
                }
                pr_cont("\n");
                if (func == 0) {
                    u8 type = read_pci_config_byte((u8)bus, (u8)slot, 0, PCI_HEADER_TYPE);
                    if (!(type & 0x80))
                        break;
                }
            }
        }
    }
}

} // extern "C"
