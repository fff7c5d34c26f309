// Chipset fix-ups that must run before the PCI layer exists, found by a
// type-1 walk over bus 0.  The table holds no chipset this kernel knows to
// need one this early, so the walk ends at the first function; it stays so
// that a row added later is met.
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/x86/chipset_quirks.h>
#include <tovix/x86/pci.h>

namespace {

struct chipset {
    u32 vendor;
    u32 device;
    u32 class_; // base and sub-class
    u32 class_mask;
    void (*f)(int num, int slot, int func);
};

const struct chipset early_qrk[] = {
    {0, 0, 0, 0, nullptr},
};

// Applies the matching rows to one function; false when the slot has no
// further functions.
bool check_dev_quirk(int num, int slot, int func)
{
    u16 vendor = read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_VENDOR_ID);
    if (vendor == 0xffff)
        return false;
    u16 device = read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_DEVICE_ID);
    u16 class_ = read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_CLASS_DEVICE);
    for (const struct chipset *q = early_qrk; q->f; q++) {
        if ((q->vendor == PCI_ANY_ID || q->vendor == vendor) && (q->device == PCI_ANY_ID || q->device == device) &&
            !((q->class_ ^ class_) & q->class_mask))
            q->f(num, slot, func);
    }
    u8 type = read_pci_config_byte((u8)num, (u8)slot, (u8)func, PCI_HEADER_TYPE);
    return func != 0 || (type & 0x80);
}

} // namespace

extern "C" void early_quirks(void)
{
    if (!early_pci_allowed())
        return;
    for (int slot = 0; slot < 32; slot++)
        for (int func = 0; func < 8; func++)
            if (!check_dev_quirk(0, slot, func))
                break;
}
