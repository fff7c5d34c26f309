// Finding memory-mapped configuration regions (known host bridges, then the
// ACPI MCFG table), checking that firmware reserved them, and adding or
// removing them at run time.  The list changes under `pci_mmcfg_lock`;
// accessors read it under RCU.  Access itself is in mmconfig_32.cpp.
#include <tovix/acpi.h>
#include <tovix/acpi/actbl1.h>
#include <tovix/acpi/kit_rs.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/mutex.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/init.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/pci.h>
#include <tovix/gfp.h>
#include <tovix/x86/processor.h>

extern "C" {
LIST_HEAD(pci_mmcfg_list);
int known_bridge;
bool pci_mmcfg_arch_init_failed;
bool pci_mmcfg_running_state;
int pci_mmcfg_arch_init(void);
void pci_mmcfg_arch_free(void);
int pci_mmcfg_arch_map(struct pci_mmcfg_region *cfg);
void pci_mmcfg_arch_unmap(struct pci_mmcfg_region *cfg);
}

namespace {

DEFINE_MUTEX(pci_mmcfg_lock);

void pci_mmconfig_remove(struct pci_mmcfg_region *cfg)
{
    if (cfg->res.parent)
        release_resource(&cfg->res);
    list_del(&cfg->list);
    kfree(cfg);
}

void free_all_mmcfg(void)
{
    pci_mmcfg_arch_free();
    while (!list_empty(&pci_mmcfg_list))
        pci_mmconfig_remove(list_first_entry(&pci_mmcfg_list, struct pci_mmcfg_region, list));
}

struct pci_mmcfg_region *pci_mmconfig_alloc(int segment, int start, int end, u64 addr)
{
    if (addr == 0)
        return nullptr;
    auto *cfg = static_cast<struct pci_mmcfg_region *>(kzalloc(sizeof(struct pci_mmcfg_region), GFP_KERNEL_CTX));
    if (!cfg)
        return nullptr;
    cfg->address = addr;
    cfg->segment = (u16)segment;
    cfg->start_bus = (u8)start;
    cfg->end_bus = (u8)end;
    pci_mmcfg_region_describe(cfg);
    return cfg;
}

// ---- host bridges that reveal their region in their own registers

const char *pci_mmcfg_e7520(void)
{
    u32 win;
    raw_pci_ops->read(0, 0, PCI_DEVFN(0, 0), 0xce, 2, &win);
    win = win & 0xf000;
    if (win == 0x0000 || win == 0xf000)
        return nullptr;
    if (pci_mmconfig_add(0, 0, 255, (u64)win << 16) == nullptr)
        return nullptr;
    return "Intel Corporation E7520 Memory Controller Hub";
}

const char *pci_mmcfg_intel_945(void)
{
    u32 pciexbar, mask = 0, len = 0;
    raw_pci_ops->read(0, 0, PCI_DEVFN(0, 0), 0x48, 4, &pciexbar);
    if (!(pciexbar & 1))
        return nullptr;
    switch ((pciexbar >> 1) & 3) {
    case 0:
        mask = 0xf0000000u;
        len = 0x10000000u;
        break;
    case 1:
        mask = 0xf8000000u;
        len = 0x08000000u;
        break;
    case 2:
        mask = 0xfc000000u;
        len = 0x04000000u;
        break;
    default:
        return nullptr;
    }
    // Firmware that places it off a 256 MiB boundary, or at the top, is
    // known to be wrong about it.
    if ((pciexbar & mask) & 0x0c000000u)
        return nullptr;
    if ((pciexbar & mask) == 0xf0000000u)
        return nullptr;
    if (pci_mmconfig_add(0, 0, (int)(len >> 20) - 1, pciexbar & mask) == nullptr)
        return nullptr;
    return "Intel Corporation 945G/GZ/P/PL Express Memory Controller Hub";
}

const char *pci_mmcfg_amd_fam10h(void)
{
    if (!(pci_probe & PCI_CHECK_ENABLE_AMD_MMCONF))
        return nullptr;
    u64 msr = rdmsrl(0xc0010058);
    if (!(msr & 1))
        return nullptr;
    u64 base = msr & (0xfffffffull << 20);
    unsigned int busnbits = (unsigned int)((msr >> 2) & 0x0f);
    if (!busnbits)
        return nullptr;
    unsigned int segnbits = 0;
    if (busnbits > 8) {
        segnbits = busnbits - 8;
        busnbits = 8;
    }
    int end_bus = (1 << busnbits) - 1;
    for (unsigned int i = 0; i < (1u << segnbits); i++) {
        if (pci_mmconfig_add((int)i, 0, end_bus, base + ((u64)i << 28)) == nullptr) {
            free_all_mmcfg();
            return nullptr;
        }
    }
    return "AMD Family 10h NB";
}

bool mcp55_checked;

const char *pci_mmcfg_nvidia_mcp55(void)
{
    static constexpr u32 extcfg_base_mask[] = {0x7ff8, 0x7ffc, 0x7ffe, 0x7fff};
    static constexpr int extcfg_sizebus[] = {0x100, 0x80, 0x40, 0x20};
    if (!acpi_disabled || !list_empty(&pci_mmcfg_list) || mcp55_checked)
        return nullptr;
    mcp55_checked = true;
    for (unsigned int bus = 0; bus < 256; bus++) {
        u32 l;
        raw_pci_ops->read(0, bus, PCI_DEVFN(0, 0), 0, 4, &l);
        if ((l & 0xffff) != PCI_VENDOR_ID_NVIDIA || (l >> 16) != PCI_DEVICE_ID_NVIDIA_MCP55_BRIDGE_V4)
            continue;
        u32 extcfg;
        raw_pci_ops->read(0, bus, PCI_DEVFN(0, 0), 0x90, 4, &extcfg);
        if (!(extcfg & 0x80000000u))
            continue;
        unsigned int size_index = (extcfg >> 28) & 3;
        u64 base = (u64)(extcfg & extcfg_base_mask[size_index]) << 25;
        int start = (extcfg >> 16) & 0xff;
        int end = start + extcfg_sizebus[size_index] - 1;
        pci_mmconfig_add(0, start, end, base);
    }
    if (list_empty(&pci_mmcfg_list))
        return nullptr;
    return "nVidia MCP55";
}

struct pci_mmcfg_hostbridge_probe {
    u32 bus;
    u32 devfn;
    u32 vendor;
    u32 device;
    const char *(*probe)(void);
};

constinit const pci_mmcfg_hostbridge_probe pci_mmcfg_probes[] = {
    {0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_INTEL, PCI_DEVICE_ID_INTEL_MCH_PA, pci_mmcfg_e7520},
    {0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_INTEL, PCI_DEVICE_ID_INTEL_82945G_HB, pci_mmcfg_intel_945},
    {0, PCI_DEVFN(0x18, 0), PCI_VENDOR_ID_AMD, 0x1200, pci_mmcfg_amd_fam10h},
    {0xff, PCI_DEVFN(0, 0), PCI_VENDOR_ID_AMD, 0x1200, pci_mmcfg_amd_fam10h},
    {0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_NVIDIA, PCI_DEVICE_ID_NVIDIA_MCP55_BRIDGE_V4, pci_mmcfg_nvidia_mcp55},
};

bool pci_mmcfg_check_hostbridge(void)
{
    if (!raw_pci_ops)
        return false;
    free_all_mmcfg();
    for (const auto &p : pci_mmcfg_probes) {
        u32 l;
        raw_pci_ops->read(0, p.bus, p.devfn, 0, 4, &l);
        if ((l & 0xffff) != p.vendor || (l >> 16) != p.device)
            continue;
        const char *name = p.probe();
        if (name)
            pr_info("PCI: %s with MMCONFIG support\n", name);
    }
    pci_mmcfg_repair(&pci_mmcfg_list);
    return !list_empty(&pci_mmcfg_list);
}

// ---- the MCFG table

int dmi_bios_year(void)
{
    int year = 0;
    if (!dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr))
        return 0;
    return year;
}

bool acpi_mcfg_check_entry(const struct acpi_table_mcfg *mcfg, const struct acpi_mcfg_allocation *cfg)
{
    if (cfg->address < 0xffffffffull)
        return true;
    if (!strncmp(mcfg->header.oem_id, "SGI", 3))
        return true;
    if (mcfg->header.revision >= 1 && dmi_bios_year() >= 2010)
        return true;
    pr_err("PCI: MCFG region for %04x [bus %02x-%02x] at %#llx is above 4GB, ignored\n", cfg->pci_segment,
           cfg->start_bus_number, cfg->end_bus_number, (unsigned long long)cfg->address);
    return false;
}

int pci_parse_mcfg_table(struct acpi_table_header *header)
{
    if (!header)
        return -EINVAL;
    return pci_parse_mcfg(header, header->length);
}

// ---- reservation checks

bool e820_covers(u64 start, u64 end, void *) { return e820_all_mapped(start, end, E820_RESERVED); }

// [start, end) of the region asked about, and whether a motherboard
// resource seen so far covers it.
struct mcfg_cover {
    u64 start, end;
    bool covered;
};

acpi_status check_mcfg_resource(struct acpi_resource *res, void *data)
{
    mcfg_cover *c = static_cast<mcfg_cover *>(data);
    u64 min, len;
    if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) {
        min = res->data.fixed_memory32.address;
        len = res->data.fixed_memory32.address_length;
    } else if (res->type == ACPI_RESOURCE_TYPE_ADDRESS32 || res->type == ACPI_RESOURCE_TYPE_ADDRESS64) {
        struct acpi_resource_address64 a;
        if (ACPI_FAILURE(acpi_resource_to_address64(res, &a)) || a.resource_type != ACPI_MEMORY_RANGE ||
            !a.address_length)
            return AE_OK;
        min = a.minimum;
        len = a.address_length;
    } else {
        return AE_OK;
    }
    if (len && min <= c->start && c->end <= min + len) {
        c->covered = true;
        return AE_CTRL_TERMINATE;
    }
    return AE_OK;
}

acpi_status find_mboard_resource(acpi_handle handle, u32, void *data, void **)
{
    mcfg_cover *c = static_cast<mcfg_cover *>(data);
    acpi_walk_resources(handle, "_CRS", check_mcfg_resource, c);
    return c->covered ? AE_CTRL_TERMINATE : AE_OK;
}

bool acpi_mboard_covers(u64 start, u64 end, void *)
{
    mcfg_cover c = {start, end, false};
    acpi_get_devices("PNP0C01", find_mboard_resource, &c, nullptr);
    if (!c.covered)
        acpi_get_devices("PNP0C02", find_mboard_resource, &c, nullptr);
    return c.covered;
}

// The region checked against one source of reservations, shrunk (halving
// down to 16 MiB) to what that source covers.
bool is_mmconf_reserved(bool (*covers)(u64, u64, void *), struct device *dev, struct pci_mmcfg_region *cfg,
                        const char *method)
{
    u64 addr = cfg->res.start;
    u64 old_size = cfg->res.end - cfg->res.start + 1;
    u64 size = pci_mmcfg_reserved_size(addr, old_size, covers, nullptr);
    if (size == 0)
        return false;
    if (dev)
        dev_info(dev, "MMCONFIG at %pR reserved in %s\n", &cfg->res, method);
    else
        pr_info("PCI: MMCONFIG at %pR reserved in %s\n", &cfg->res, method);
    if (old_size != size) {
        pci_mmcfg_region_shrink(cfg, size);
        if (dev)
            dev_info(dev, "MMCONFIG at %pR (base %#lx) (size reduced!)\n", &cfg->res, (unsigned long)cfg->address);
        else
            pr_info("PCI: MMCONFIG for %04x [bus%02x-%02x] at %pR (base %#lx) (size reduced!)\n", cfg->segment,
                    cfg->start_bus, cfg->end_bus, &cfg->res, (unsigned long)cfg->address);
    }
    return true;
}

} // namespace

extern "C" bool pci_mmcfg_check_reserved(struct device *dev, struct pci_mmcfg_region *cfg, bool early)
{
    if (!early && !acpi_disabled) {
        if (is_mmconf_reserved(acpi_mboard_covers, dev, cfg, "ACPI motherboard resources"))
            return true;
        if (dev)
            dev_info(dev, "[Firmware Info]: MMCONFIG at %pR not reserved in ACPI motherboard resources\n", &cfg->res);
        else
            pr_info("PCI: [Firmware Info]: MMCONFIG at %pR not reserved in ACPI motherboard resources\n", &cfg->res);
    }
    if (pci_mmcfg_running_state)
        return true;
    if (raw_pci_ops)
        return is_mmconf_reserved(e820_covers, dev, cfg, "E820");
    return false;
}

namespace {

void pci_mmcfg_reject_broken(bool early)
{
    struct pci_mmcfg_region *cfg;
    list_for_each_entry(cfg, &pci_mmcfg_list, list) {
        if (!pci_mmcfg_check_reserved(nullptr, cfg, early)) {
            pr_info("PCI: not using MMCONFIG\n");
            free_all_mmcfg();
            return;
        }
    }
}

void __pci_mmcfg_init(bool early)
{
    pci_mmcfg_reject_broken(early);
    if (list_empty(&pci_mmcfg_list))
        return;
    if (pcibios_last_bus < 0) {
        struct pci_mmcfg_region *cfg;
        list_for_each_entry(cfg, &pci_mmcfg_list, list) {
            if (cfg->segment)
                break;
            pcibios_last_bus = cfg->end_bus;
        }
    }
    if (pci_mmcfg_arch_init()) {
        pci_probe = (pci_probe & ~PCI_PROBE_MASK) | PCI_PROBE_MMCONF;
    } else {
        free_all_mmcfg();
        pci_mmcfg_arch_init_failed = true;
    }
}

} // namespace

extern "C" {

struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr)
{
    struct pci_mmcfg_region *cfg = pci_mmconfig_alloc(segment, start, end, addr);
    if (!cfg)
        return nullptr;
    mutex_lock(&pci_mmcfg_lock);
    pci_mmcfg_list_insert(&pci_mmcfg_list, cfg);
    mutex_unlock(&pci_mmcfg_lock);
    pr_info("PCI: MMCONFIG for domain %04x [bus %02x-%02x] at %pR (base %#lx)\n", segment, start, end, &cfg->res,
            (unsigned long)addr);
    return cfg;
}

struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus)
{
    struct pci_mmcfg_region *cfg;
    list_for_each_entry(cfg, &pci_mmcfg_list, list) {
        if (cfg->segment == segment && cfg->start_bus <= bus && bus <= cfg->end_bus)
            return cfg;
    }
    return nullptr;
}

int pci_parse_mcfg(const void *table, unsigned long len)
{
    free_all_mmcfg();
    if (!table)
        return -EINVAL;
    auto *mcfg = static_cast<const struct acpi_table_mcfg *>(table);
    unsigned long entries = 0;
    if (len > sizeof(*mcfg))
        entries = (len - sizeof(*mcfg)) / sizeof(struct acpi_mcfg_allocation);
    if (entries == 0) {
        pr_err("PCI: MMCONFIG has no entries\n");
        return -ENODEV;
    }
    auto *cfg_table = reinterpret_cast<const struct acpi_mcfg_allocation *>(mcfg + 1);
    for (unsigned long i = 0; i < entries; i++) {
        const struct acpi_mcfg_allocation *cfg = &cfg_table[i];
        if (!acpi_mcfg_check_entry(mcfg, cfg)) {
            free_all_mmcfg();
            return -ENODEV;
        }
        if (pci_mmconfig_add(cfg->pci_segment, cfg->start_bus_number, cfg->end_bus_number, cfg->address) ==
            nullptr) {
            pr_warn("PCI: no memory for MCFG entries\n");
            free_all_mmcfg();
            return -ENOMEM;
        }
    }
    return 0;
}

void pci_mmcfg_early_init(void)
{
    if (pci_probe & PCI_PROBE_NOEARLY)
        return;
    if (!(pci_probe & PCI_PROBE_MMCONF))
        return;
    if (pci_mmcfg_check_hostbridge())
        known_bridge = 1;
    if (!known_bridge)
        acpi_table_parse(ACPI_SIG_MCFG, pci_parse_mcfg_table);
    __pci_mmcfg_init(true);
}

void pci_mmcfg_late_init(void)
{
    if ((pci_probe & PCI_PROBE_MMCONF) == 0)
        return;
    if (known_bridge)
        return;
    if ((pci_probe & (PCI_PROBE_MASK & ~PCI_PROBE_MMCONF)) == 0)
        return;
    acpi_table_parse(ACPI_SIG_MCFG, pci_parse_mcfg_table);
    __pci_mmcfg_init(false);
}

int pci_mmcfg_late_insert_resources(void)
{
    pci_mmcfg_running_state = true;
    if ((pci_probe & PCI_PROBE_MMCONF) == 0 || list_empty(&pci_mmcfg_list))
        return 1;
    struct pci_mmcfg_region *cfg;
    list_for_each_entry(cfg, &pci_mmcfg_list, list) {
        if (!cfg->res.parent)
            insert_resource(&iomem_resource, &cfg->res);
    }
    return 0;
}
late_initcall(pci_mmcfg_late_insert_resources);

int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, phys_addr_t addr)
{
    if (!(pci_probe & PCI_PROBE_MMCONF) || pci_mmcfg_arch_init_failed)
        return -ENODEV;
    if (start > end)
        return -EINVAL;
    mutex_lock(&pci_mmcfg_lock);
    struct pci_mmcfg_region *cfg = pci_mmconfig_lookup(seg, start);
    if (cfg) {
        if (cfg->end_bus < end)
            dev_info(dev, "[Firmware Info]: MMCONFIG for domain %04x [bus %02x-%02x] only partially covers this "
                          "bridge\n",
                     cfg->segment, cfg->start_bus, cfg->end_bus);
        mutex_unlock(&pci_mmcfg_lock);
        return -EEXIST;
    }
    if (!addr) {
        mutex_unlock(&pci_mmcfg_lock);
        return -EINVAL;
    }
    int rc = -EBUSY;
    cfg = pci_mmconfig_alloc(seg, start, end, addr);
    if (cfg == nullptr) {
        dev_warn(dev, "fail to add MMCONFIG (out of memory)\n");
        rc = -ENOMEM;
    } else if (!pci_mmcfg_check_reserved(dev, cfg, false)) {
        dev_warn(dev, "[Firmware Bug]: MMCONFIG %pR isn't reserved\n", &cfg->res);
    } else {
        struct resource *tmp = nullptr;
        if (pci_mmcfg_running_state)
            tmp = insert_resource_conflict(&iomem_resource, &cfg->res);
        if (tmp) {
            dev_warn(dev, "MMCONFIG %pR conflicts with %s %pR\n", &cfg->res, tmp->name, tmp);
        } else if (pci_mmcfg_arch_map(cfg)) {
            dev_warn(dev, "fail to map MMCONFIG %pR.\n", &cfg->res);
        } else {
            pci_mmcfg_list_insert(&pci_mmcfg_list, cfg);
            dev_info(dev, "MMCONFIG at %pR (base %#lx)\n", &cfg->res, (unsigned long)addr);
            cfg = nullptr;
            rc = 0;
        }
    }
    if (cfg) {
        if (cfg->res.parent)
            release_resource(&cfg->res);
        kfree(cfg);
    }
    mutex_unlock(&pci_mmcfg_lock);
    return rc;
}

int pci_mmconfig_delete(u16 seg, u8 start, u8 end)
{
    mutex_lock(&pci_mmcfg_lock);
    struct pci_mmcfg_region *cfg;
    list_for_each_entry(cfg, &pci_mmcfg_list, list) {
        if (cfg->segment == seg && cfg->start_bus == start && cfg->end_bus == end) {
            list_del_rcu(&cfg->list);
            synchronize_rcu();
            pci_mmcfg_arch_unmap(cfg);
            if (cfg->res.parent)
                release_resource(&cfg->res);
            mutex_unlock(&pci_mmcfg_lock);
            kfree(cfg);
            return 0;
        }
    }
    mutex_unlock(&pci_mmcfg_lock);
    return -ENOENT;
}

} // extern "C"
