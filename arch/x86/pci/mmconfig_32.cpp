// Memory-mapped configuration access on a 32-bit kernel: one fixed kernel
// page is pointed, uncached, at the function's 4 KiB of configuration
// space.  The page, the physical frame it shows and the processor that last
// pointed it are shared state, all under `pci_config_lock`.
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/percpu.h>
#include <tovix/spinlock.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/pci.h>
#include <tovix/gfp.h>
#include <tovix/x86/pgtable_types.h>
#include <tovix/x86/tlbflush.h>

#include "raw_args.h"

namespace {

u32 mmcfg_last_accessed_device;
int mmcfg_last_accessed_cpu = -1;

// The physical base of (seg, bus, devfn), or 0 when no region covers it.
u64 get_base_addr(unsigned int seg, int bus, unsigned int devfn)
{
    rcu_read_lock();
    struct pci_mmcfg_region *cfg = pci_mmconfig_lookup((int)seg, bus);
    u64 addr = cfg ? cfg->address : 0;
    rcu_read_unlock();
    if (!addr)
        return 0;
    return addr + PCI_MMCFG_BUS_OFFSET(bus) + ((u64)devfn << 12);
}

// Points the fixed page at `base`; the caller holds pci_config_lock.
void pci_exp_set_dev_base(u64 base)
{
    u32 dev_base = (u32)(base >> 12);
    int cpu = raw_smp_processor_id();
    if (dev_base != mmcfg_last_accessed_device || cpu != mmcfg_last_accessed_cpu) {
        mmcfg_last_accessed_device = dev_base;
        mmcfg_last_accessed_cpu = cpu;
        native_set_fixmap(FIX_PCIE_MCFG, base, __pgprot(__PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT));
        __flush_tlb_one(fix_to_virt(FIX_PCIE_MCFG));
    }
}

volatile u8 *mmcfg_page(int reg) { return reinterpret_cast<volatile u8 *>(fix_to_virt(FIX_PCIE_MCFG) + reg); }

int pci_mmcfg_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
    if (!pci_raw_reaches(bus, devfn, reg, 4095)) {
        *value = ~0u;
        return -EINVAL;
    }
    u64 base = get_base_addr(seg, (int)bus, devfn);
    if (!base) {
        *value = ~0u;
        return -EINVAL;
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_config_lock, flags);
    pci_exp_set_dev_base(base);
    switch (len) {
    case 1:
        *value = *mmcfg_page(reg);
        break;
    case 2:
        *value = *reinterpret_cast<volatile u16 *>(mmcfg_page(reg));
        break;
    case 4:
        *value = *reinterpret_cast<volatile u32 *>(mmcfg_page(reg));
        break;
    }
    raw_spin_unlock_irqrestore(&pci_config_lock, flags);
    return 0;
}

int pci_mmcfg_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
    if (!pci_raw_reaches(bus, devfn, reg, 4095))
        return -EINVAL;
    u64 base = get_base_addr(seg, (int)bus, devfn);
    if (!base)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_config_lock, flags);
    pci_exp_set_dev_base(base);
    switch (len) {
    case 1:
        *mmcfg_page(reg) = (u8)value;
        break;
    case 2:
        *reinterpret_cast<volatile u16 *>(mmcfg_page(reg)) = (u16)value;
        break;
    case 4:
        *reinterpret_cast<volatile u32 *>(mmcfg_page(reg)) = value;
        break;
    }
    raw_spin_unlock_irqrestore(&pci_config_lock, flags);
    return 0;
}

} // namespace

extern "C" {

const struct pci_raw_ops pci_mmcfg = {
    .read = pci_mmcfg_read,
    .write = pci_mmcfg_write,
};

int pci_mmcfg_arch_init(void)
{
    pr_info("PCI: Using MMCONFIG for extended config space\n");
    raw_pci_ext_ops = &pci_mmcfg;
    return 1;
}

void pci_mmcfg_arch_free(void) {}

int pci_mmcfg_arch_map(struct pci_mmcfg_region *) { return 0; }

void pci_mmcfg_arch_unmap(struct pci_mmcfg_region *)
{
    unsigned long flags;
    // Forget the page so that the next access maps afresh.
    raw_spin_lock_irqsave(&pci_config_lock, flags);
    mmcfg_last_accessed_device = 0;
    mmcfg_last_accessed_cpu = -1;
    raw_spin_unlock_irqrestore(&pci_config_lock, flags);
}

} // extern "C"
