// The boot-time choice of configuration mechanisms: the direct ports first,
// then MMCONFIG from a known host bridge or the MCFG table, then the PCI
// BIOS; a working direct mechanism keeps the first 256 bytes.
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/x86/pci.h>
#include <tovix/gfp.h>
#include <tovix/x86/x86_init.h>

extern "C" {

int pci_arch_init(void)
{
    int type = pci_direct_probe();
    if (!(pci_probe & PCI_PROBE_NOEARLY))
        pci_mmcfg_early_init();
    if (x86_init.pci.arch_init && !x86_init.pci.arch_init())
        return 0;
    pci_pcbios_init();
    pci_direct_init(type);
    if (!raw_pci_ops && !raw_pci_ext_ops)
        pr_err("PCI: Fatal: No config space access function found\n");
    dmi_check_pciprobe();
    return 0;
}
arch_initcall(pci_arch_init);

} // extern "C"
