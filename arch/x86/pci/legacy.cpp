// Creating root buses without ACPI: bus 0 by a blind scan, and further
// host bridges ("peer buses") found by probing bus numbers up to the last
// one firmware reported.  Also the ordered start-up step of the subsystem.
#include <tovix/init.h>
#include <tovix/pci.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>
#include <tovix/x86/pci.h>
#include <tovix/x86/x86_init.h>

namespace {

void pcibios_fixup_peer_bridges(void)
{
    if (pcibios_last_bus <= 0 || pcibios_last_bus > 0xff)
        return;
    pr_debug("PCI: Peer bridge fixup\n");
    for (int n = 0; n <= pcibios_last_bus; n++)
        pcibios_scan_specific_bus(n);
}

} // namespace

extern "C" {

int pci_legacy_init(void)
{
    if (!raw_pci_ops) {
        pr_info("PCI: System does not support PCI\n");
        return 0;
    }
    pr_info("PCI: Probing PCI hardware\n");
    pcibios_scan_root(0);
    return 0;
}

void pcibios_scan_specific_bus(int busn)
{
    if (pci_find_bus(0, busn))
        return;
    for (unsigned int devfn = 0; devfn < 256; devfn += 8) {
        u32 l;
        if (!raw_pci_read(0, (unsigned int)busn, devfn, PCI_VENDOR_ID, 2, &l) && l != 0x0000 && l != 0xffff) {
            pr_info("PCI: Discovered peer bus %02x\n", busn);
            pcibios_scan_root(busn);
            return;
        }
    }
}

int pci_subsys_init(void)
{
    // ACPI interrupt routing, when it is there, also creates the roots.
    if (x86_init.pci.init())
        pci_legacy_init();
    pcibios_fixup_peer_bridges();
    x86_init.pci.init_irq();
    pcibios_init();
    return 0;
}
subsys_initcall(pci_subsys_init);

} // extern "C"
