// Chipset fix-ups of the platform: HPET blocks the firmware left off,
// interrupt balancing that one memory-controller family does in hardware,
// and the AMD northbridges (one per node) with their GART flush and L3
// partitioning.
#pragma once

#include <tovix/ioport.h>
#include <tovix/pci.h>
#include <tovix/types.h>

enum force_hpet_resume_kind {
    NONE_FORCE_HPET_RESUME = 0,
    OLD_ICH_FORCE_HPET_RESUME = 1,
    ICH_FORCE_HPET_RESUME = 2,
    VT8237_FORCE_HPET_RESUME = 3,
    NVIDIA_FORCE_HPET_RESUME = 4,
    ATI_FORCE_HPET_RESUME = 5,
};

#define AMD_NB_GART 0x1
#define AMD_NB_L3_INDEX_DISABLE 0x2
#define AMD_NB_L3_PARTITIONING 0x4

struct amd_l3_cache {
    unsigned int indices;
    u8 subcaches[4];
};

struct amd_northbridge {
    struct pci_dev *misc; // function 3
    struct pci_dev *link; // function 4, may be NULL
    struct amd_l3_cache l3_cache;
};

struct amd_northbridge_info {
    u16 num;
    u64 flags;
    struct amd_northbridge *nb;
};

extern "C" {

extern unsigned long force_hpet_address;
extern enum force_hpet_resume_kind force_hpet_resume_type;
extern int hpet_msi_disable;
extern struct amd_northbridge_info amd_northbridges;

void force_hpet_resume(void);

// The PCI fix-up rows' hooks.
void ich_force_enable_hpet(struct pci_dev *dev);
void old_ich_force_enable_hpet(struct pci_dev *dev);
void old_ich_force_enable_hpet_user(struct pci_dev *dev);
void vt8237_force_enable_hpet(struct pci_dev *dev);
void ati_force_enable_hpet(struct pci_dev *dev);
void nvidia_force_enable_hpet(struct pci_dev *dev);
void force_disable_hpet_msi(struct pci_dev *dev);
void quirk_intel_irqbalance(struct pci_dev *dev);
void amd_disable_seq_and_redirect_scrub(struct pci_dev *dev);

int amd_cache_northbridges(void);
void amd_flush_garts(void);
struct resource *amd_get_mmconfig_range(struct resource *res);
int amd_get_subcaches(int cpu);
int amd_set_subcaches(int cpu, unsigned long mask);
static inline bool amd_nb_has_feature(unsigned int feature) { return (amd_northbridges.flags & feature) == feature; }

// The MMCONFIG window an AMD processor's base-address MSR describes:
// bit 0 enables it, bits 47-20 are its base, bits 5-2 the bus-number bits
// (2^n MiB).  NULL when disabled.
static inline struct resource *amd_mmconfig_msr_range(u64 msr, struct resource *res)
{
    if (!(msr & 1))
        return nullptr;
    u64 base = msr & (0xfffffffull << 20);
    unsigned int segn_busn_bits = (unsigned int)(msr >> 2) & 0xf;
    res->flags = IORESOURCE_MEM;
    res->start = base;
    res->end = base + (1ull << (segn_busn_bits + 20)) - 1;
    return res;
}

// Runs the early fix-up table over bus 0 before the PCI layer exists.
void early_quirks(void);

} // extern "C"
