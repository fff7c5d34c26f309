// The PC side of PCI: which configuration mechanism the boot probe chose,
// the probe's flag word that the "pci=" words steer, the per-root-bus
// system data, and the early type-1 accessors usable before the core runs.
#pragma once

#include <tovix/pci.h>
#include <tovix/x86/pci_mmcfg.h>
#include <tovix/types.h>

struct acpi_device;
struct acpi_pci_root;
struct irq_routing_table;

// `pci_probe` bits.
#define PCI_PROBE_BIOS 0x0001
#define PCI_PROBE_CONF1 0x0002
#define PCI_PROBE_CONF2 0x0004
#define PCI_PROBE_MMCONF 0x0008
#define PCI_PROBE_MASK 0x000f
#define PCI_PROBE_NOEARLY 0x0010
#define PCI_NO_CHECKS 0x0400
#define PCI_USE_PIRQ_MASK 0x0800
#define PCI_ASSIGN_ROMS 0x1000
#define PCI_BIOS_IRQ_SCAN 0x2000
#define PCI_ASSIGN_ALL_BUSSES 0x4000
#define PCI_CAN_SKIP_ISA_ALIGN 0x8000
#define PCI_USE__CRS 0x10000
#define PCI_CHECK_ENABLE_AMD_MMCONF 0x20000
#define PCI_HAS_IO_ECS 0x40000
#define PCI_NOASSIGN_ROMS 0x80000
#define PCI_ROOT_NO_CRS 0x100000
#define PCI_NOASSIGN_BARS 0x200000

// System data of a root bus (its `sysdata`).
struct pci_sysdata {
    int domain;
    int node;
    struct acpi_device *companion;
};

static inline int pci_sysdata_domain(const void *sysdata)
{
    return sysdata ? static_cast<const struct pci_sysdata *>(sysdata)->domain : 0;
}


extern "C" {

extern unsigned int pci_probe;
extern int pcibios_last_bus;
extern const struct pci_raw_ops *raw_pci_ops;
extern const struct pci_raw_ops *raw_pci_ext_ops;
extern const struct pci_raw_ops pci_direct_conf1;
extern const struct pci_raw_ops pci_direct_conf2;
extern const struct pci_raw_ops pci_mmcfg;
extern const struct pci_raw_ops pci_bios_access;
extern bool port_cf9_safe;
extern int pci_bios_present;
extern int pcibios_enabled;
extern int known_bridge;
extern bool pci_mmcfg_arch_init_failed;
extern bool pci_mmcfg_running_state;
extern struct list_head pci_mmcfg_list;
extern raw_spinlock_t pci_config_lock;
extern int pci_bf_sort;
extern int pci_early_dump_regs;
extern int noioapicquirk;
extern int noioapicreroute;
extern bool pci_use_crs;
extern bool pci_ignore_seg;
extern int pci_routeirq;
extern int pcibios_fw_addr_done;

// Mechanism probe and start-up steps.
int pci_arch_init(void);
int pci_direct_probe(void);
void pci_direct_init(int type);
void pci_pcbios_init(void);
void pci_mmcfg_early_init(void);
void pci_mmcfg_late_init(void);
int pci_mmcfg_late_insert_resources(void);
int pci_parse_mcfg(const void *table, unsigned long len);
struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr);
struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus);
int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, phys_addr_t addr);
int pci_mmconfig_delete(u16 seg, u8 start, u8 end);
bool pci_ext_cfg_avail(void);
int pci_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value);
int pci_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value);

// Early type-1 access: no lock, no bounds check.
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val);
void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val);
int early_pci_allowed(void);
void early_dump_pci_devices(void);

// PCI BIOS interrupt routing.
struct irq_routing_table *pcibios_get_irq_routing_table(void);
int pcibios_set_irq_routing(struct pci_dev *dev, int pin, int irq);

// Host set-up.
int pci_subsys_init(void);
int pci_legacy_init(void);
int pcibios_init(void);
void pcibios_resource_survey(void);
int pcibios_assign_resources(void);
struct pci_bus *pcibios_scan_root(int busnum);
void pcibios_scan_specific_bus(int busn);
int x86_pci_root_bus_node(int bus);
void x86_pci_root_bus_resources(int bus, struct list_head *resources);
struct pci_bus *pci_acpi_scan_root(struct acpi_pci_root *root);
void pci_acpi_crs_quirks(void);
void dmi_check_pciprobe(void);
int pci_acpi_init(void);
char *pcibios_setup(char *str);
resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *dev, int idx);
void pcibios_set_cache_line_size(void);
extern int (*pcibios_enable_irq)(struct pci_dev *dev);
extern void (*pcibios_disable_irq)(struct pci_dev *dev);

} // extern "C"
