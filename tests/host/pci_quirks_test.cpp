// The PCI fix-up table and a few of its hooks, on made-up functions whose
// configuration spaces live in memory.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host_support.h"
#include "../../drivers/pci/quirks.h"

#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/pci.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/pci.h>

#include "support/pci_cfg_bytes.h"

// ---- made-up functions and the services the quirks reach
namespace {

struct fake_fn {
    struct pci_dev dev;
    u8 cfg[4096];
};

struct pci_bus g_bus0;
std::vector<fake_fn *> g_fns; // in search order
struct claim {
    int nr;
    unsigned long long start, end;
    bool operator==(const claim &) const = default;
};
std::vector<claim> g_claims;
std::vector<std::string> g_pm_checks;
struct raw_write {
    unsigned int bus, devfn;
    int reg;
    u32 val;
    bool operator==(const raw_write &) const = default;
};
std::vector<raw_write> g_raw_writes;

fake_fn *find_fn(struct pci_bus *bus, unsigned int devfn)
{
    for (fake_fn *f : g_fns)
        if (f->dev.bus == bus && f->dev.devfn == devfn)
            return f;
    return nullptr;
}

int cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    fake_fn *f = find_fn(bus, devfn);
    if (!f) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    return cfg_bytes_read(f->cfg, where, size, val);
}

int cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    fake_fn *f = find_fn(bus, devfn);
    return f ? cfg_bytes_write(f->cfg, where, size, val) : PCIBIOS_DEVICE_NOT_FOUND;
}

void log_dev(const struct device *, const char *fmt, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    host_printk_log() += buf;
}

} // namespace

#include "support/pci_bus_accessors.h"

extern "C" {


#define FAKE_DEV_PRINT(name)                                  \
    int name(const struct device *dev, const char *fmt, ...)  \
    {                                                         \
        va_list ap;                                           \
        va_start(ap, fmt);                                    \
        log_dev(dev, fmt, ap);                                \
        va_end(ap);                                           \
        return 0;                                             \
    }
// dev_err, dev_warn and _dev_info come from the shared host support, which
// logs them with the device's name into the host log as well.
FAKE_DEV_PRINT(dev_notice)
// The DMA layer's hook for VIA bridges: only its place in the table is
// checked here.
void via_no_dac(struct pci_dev *) {}
int dev_printk(const char *, const struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_dev(dev, fmt, ap);
    va_end(ap);
    return 0;
}

int pci_claim_resource(struct pci_dev *dev, int nr)
{
    g_claims.push_back({nr, (unsigned long long)dev->resource[nr].start, (unsigned long long)dev->resource[nr].end});
    return 0;
}

void acpi_pm_check_blacklist(struct pci_dev *dev) { g_pm_checks.push_back("black " + std::to_string(dev->revision)); }
void acpi_pm_check_graylist(struct pci_dev *) { g_pm_checks.push_back("gray"); }

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
    bool past = from == nullptr;
    for (fake_fn *f : g_fns) {
        if (!past) {
            past = &f->dev == from;
            continue;
        }
        if ((vendor == PCI_ANY_ID || f->dev.vendor == vendor) && (device == PCI_ANY_ID || f->dev.device == device))
            return &f->dev;
    }
    return nullptr;
}
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
    fake_fn *f = find_fn(bus, devfn);
    return f ? &f->dev : nullptr;
}
struct pci_dev *pci_dev_get(struct pci_dev *dev) { return dev; }
void pci_dev_put(struct pci_dev *) {}

int pci_find_capability(struct pci_dev *dev, int cap)
{
    fake_fn *f = find_fn(dev->bus, dev->devfn);
    if (!f || !(f->cfg[PCI_STATUS] & PCI_STATUS_CAP_LIST))
        return 0;
    u8 pos = f->cfg[PCI_CAPABILITY_LIST];
    for (int ttl = 48; ttl-- && pos >= 0x40; pos = f->cfg[pos + 1])
        if (f->cfg[pos] == cap)
            return pos;
    return 0;
}

void pcibios_bus_to_resource(struct pci_bus *, struct resource *res, struct pci_bus_region *region)
{
    res->start = region->start;
    res->end = region->end;
}

// No VGA arbiter runs here: no default VGA device is known, so the video
// fix-up goes by the function's own decoding.
struct pci_dev *vga_default_device(void) { return nullptr; }

// Services no hook under test reaches.
void pci_msi_off(struct pci_dev *) { ADD_FAILURE() << "pci_msi_off"; }
void __iomem *ioremap_nocache(resource_size_t, unsigned long) { return nullptr; }
void iounmap(volatile void __iomem *) {}
void __iomem *pci_ioremap_bar(struct pci_dev *, int) { return nullptr; }
int pcie_get_readrq(struct pci_dev *) { return 512; }
int pcie_set_readrq(struct pci_dev *, int) { return 0; }
bool pci_wait_for_pending_transaction(struct pci_dev *) { return true; }
int pcie_capability_clear_and_set_word(struct pci_dev *, int, u16, u16) { return 0; }
int pci_save_state(struct pci_dev *) { return 0; }
void pci_restore_state(struct pci_dev *) {}
void msleep(unsigned int) {}
struct pci_bus *pcibios_scan_root(int) { return nullptr; }
struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops)
{
    struct pci_ops *old = bus->ops;
    bus->ops = ops;
    return old;
}
int raw_pci_read(unsigned int, unsigned int, unsigned int, int, int, u32 *val)
{
    *val = ~0u;
    return 0;
}
int raw_pci_write(unsigned int, unsigned int bus, unsigned int devfn, int reg, int, u32 val)
{
    g_raw_writes.push_back({bus, devfn, reg, val});
    return 0;
}
int pci_domain_nr(struct pci_bus *) { return 0; }

int pcie_bus_config;
unsigned int pci_pm_d3_delay = 10;
unsigned char pcibios_max_latency = 255;
int pcibios_last_bus = -1;
unsigned char pci_cache_line_size;
unsigned char pci_dfl_cache_line_size = 64 >> 2;
int noioapicquirk;
int noioapicreroute;
int sis_apic_bug = -1;
int nr_ioapics;
unsigned long hpet_address;
bool initcall_debug;

} // extern "C"

namespace {

// A function on bus 0 with its identity in both the record and the
// configuration space.
fake_fn *add_fn(unsigned int devfn, u16 vendor, u16 device, u32 class_, u8 revision = 0)
{
    auto *f = new fake_fn{};
    f->dev.bus = &g_bus0;
    f->dev.devfn = devfn;
    f->dev.vendor = vendor;
    f->dev.device = device;
    f->dev.class_ = class_;
    f->dev.revision = revision;
    f->dev.cfg_size = 256;
    f->dev.dev.init_name = "fake";
    f->cfg[0] = (u8)vendor;
    f->cfg[1] = (u8)(vendor >> 8);
    f->cfg[2] = (u8)device;
    f->cfg[3] = (u8)(device >> 8);
    f->cfg[PCI_REVISION_ID] = revision;
    f->cfg[PCI_CLASS_PROG] = (u8)class_;
    f->cfg[PCI_CLASS_DEVICE] = (u8)(class_ >> 8);
    f->cfg[PCI_CLASS_DEVICE + 1] = (u8)(class_ >> 16);
    g_fns.push_back(f);
    return f;
}

void put32(fake_fn *f, int where, u32 v)
{
    for (int i = 0; i < 4; i++)
        f->cfg[where + i] = (u8)(v >> (8 * i));
}

class PciQuirks : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        for (fake_fn *f : g_fns)
            delete f;
        g_fns.clear();
        host_printk_log().clear();
        g_claims.clear();
        g_pm_checks.clear();
        g_raw_writes.clear();
        via_vlink_dev_lo = -1;
        asus_hides_smbus = 0;
        via_vlink_dev_hi = 18;
        g_bus0 = pci_bus{};
        pci_pci_problems = 0;
        isa_dma_bridge_buggy = 0;
        pci_apply_fixup_final_quirks = false;
        pci_cache_line_size = 0;
    }
    static int count(const std::string &what)
    {
        int n = 0;
        for (size_t p = host_printk_log().find(what); p != std::string::npos; p = host_printk_log().find(what, p + 1))
            n++;
        return n;
    }
};

struct expected_row {
    enum pci_fixup_pass pass;
    u16 vendor, device;
    u32 class_;
    unsigned int shift;
    void (*hook)(struct pci_dev *);
    const char *name;
};

const expected_row kRows[] = {
    {pci_fixup_early, 0x104c, 0xb800, 0x00000000, 0, fixup_ti816x_class, "fixup_ti816x_class"},
    {pci_fixup_early, 0x1180, 0xe823, 0xffffffff, 0, ricoh_mmc_fixup_r5c832, "ricoh_mmc_fixup_r5c832"},
    {pci_fixup_early, 0x1180, 0xe822, 0xffffffff, 0, ricoh_mmc_fixup_r5c832, "ricoh_mmc_fixup_r5c832"},
    {pci_fixup_early, 0x1180, 0x0832, 0xffffffff, 0, ricoh_mmc_fixup_r5c832, "ricoh_mmc_fixup_r5c832"},
    {pci_fixup_early, 0x1180, 0x0476, 0xffffffff, 0, ricoh_mmc_fixup_rl5c476, "ricoh_mmc_fixup_rl5c476"},
    {pci_fixup_early, 0x8086, 0x2578, 0xffffffff, 0, quirk_unhide_mch_dev6, "quirk_unhide_mch_dev6"},
    {pci_fixup_early, 0x8086, 0x2570, 0xffffffff, 0, quirk_unhide_mch_dev6, "quirk_unhide_mch_dev6"},
    {pci_fixup_early, 0x8086, 0x032c, 0xffffffff, 0, quirk_pcie_pxh, "quirk_pcie_pxh"},
    {pci_fixup_early, 0x8086, 0x032a, 0xffffffff, 0, quirk_pcie_pxh, "quirk_pcie_pxh"},
    {pci_fixup_early, 0x8086, 0x0329, 0xffffffff, 0, quirk_pcie_pxh, "quirk_pcie_pxh"},
    {pci_fixup_early, 0x8086, 0x0321, 0xffffffff, 0, quirk_pcie_pxh, "quirk_pcie_pxh"},
    {pci_fixup_early, 0x8086, 0x0320, 0xffffffff, 0, quirk_pcie_pxh, "quirk_pcie_pxh"},
    {pci_fixup_early, 0x197b, 0x2369, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_early, 0x197b, 0x2368, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_early, 0x197b, 0x2366, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_early, 0x197b, 0x2365, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_early, 0x197b, 0x2364, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_early, 0x197b, 0x2363, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_early, 0x197b, 0x2362, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_early, 0x197b, 0x2361, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_early, 0x197b, 0x2360, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_early, 0x1106, 0xffff, 0x00000101, 8, quirk_no_ata_d3, "quirk_no_ata_d3"},
    {pci_fixup_early, 0x10b9, 0xffff, 0x00000101, 8, quirk_no_ata_d3, "quirk_no_ata_d3"},
    {pci_fixup_early, 0x1002, 0xffff, 0x00000101, 8, quirk_no_ata_d3, "quirk_no_ata_d3"},
    {pci_fixup_early, 0x1166, 0xffff, 0x00000101, 8, quirk_no_ata_d3, "quirk_no_ata_d3"},
    {pci_fixup_early, 0x8086, 0x248a, 0xffffffff, 0, quirk_ide_samemode, "quirk_ide_samemode"},
    {pci_fixup_early, 0x1166, 0x0212, 0xffffffff, 0, quirk_svwks_csb5ide, "quirk_svwks_csb5ide"},
    {pci_fixup_early, 0xffff, 0xffff, 0x00000600, 8, quirk_mmio_always_on, "quirk_mmio_always_on"},
    {pci_fixup_early, 0x1166, 0x0009, 0xffffffff, 0, acpi_pm_check_graylist, "acpi_pm_check_graylist"},
    {pci_fixup_early, 0x8086, 0x24c0, 0xffffffff, 0, acpi_pm_check_graylist, "acpi_pm_check_graylist"},
    {pci_fixup_early, 0x8086, 0x7113, 0xffffffff, 0, acpi_pm_check_blacklist, "acpi_pm_check_blacklist"},
    {pci_fixup_early, 0x1002, 0x4385, 0xffffffff, 0, sb600_disable_hpet_bar, "sb600_disable_hpet_bar"},
    {pci_fixup_early, 0x1078, 0x0100, 0xffffffff, 0, pci_early_fixup_cyrix_5530, "pci_early_fixup_cyrix_5530"},
    {pci_fixup_header, 0x1002, 0x4385, 0xffffffff, 0, force_disable_hpet_msi, "force_disable_hpet_msi"},
    {pci_fixup_header, 0x10de, 0x0367, 0xffffffff, 0, nvidia_force_enable_hpet, "nvidia_force_enable_hpet"},
    {pci_fixup_header, 0x10de, 0x0366, 0xffffffff, 0, nvidia_force_enable_hpet, "nvidia_force_enable_hpet"},
    {pci_fixup_header, 0x10de, 0x0365, 0xffffffff, 0, nvidia_force_enable_hpet, "nvidia_force_enable_hpet"},
    {pci_fixup_header, 0x10de, 0x0364, 0xffffffff, 0, nvidia_force_enable_hpet, "nvidia_force_enable_hpet"},
    {pci_fixup_header, 0x10de, 0x0363, 0xffffffff, 0, nvidia_force_enable_hpet, "nvidia_force_enable_hpet"},
    {pci_fixup_header, 0x10de, 0x0362, 0xffffffff, 0, nvidia_force_enable_hpet, "nvidia_force_enable_hpet"},
    {pci_fixup_header, 0x10de, 0x0361, 0xffffffff, 0, nvidia_force_enable_hpet, "nvidia_force_enable_hpet"},
    {pci_fixup_header, 0x10de, 0x0360, 0xffffffff, 0, nvidia_force_enable_hpet, "nvidia_force_enable_hpet"},
    {pci_fixup_header, 0x10de, 0x0260, 0xffffffff, 0, nvidia_force_enable_hpet, "nvidia_force_enable_hpet"},
    {pci_fixup_header, 0x10de, 0x0051, 0xffffffff, 0, nvidia_force_enable_hpet, "nvidia_force_enable_hpet"},
    {pci_fixup_header, 0x10de, 0x0050, 0xffffffff, 0, nvidia_force_enable_hpet, "nvidia_force_enable_hpet"},
    {pci_fixup_header, 0x1002, 0x4372, 0xffffffff, 0, ati_force_enable_hpet, "ati_force_enable_hpet"},
    {pci_fixup_header, 0x1106, 0x8324, 0xffffffff, 0, vt8237_force_enable_hpet, "vt8237_force_enable_hpet"},
    {pci_fixup_header, 0x1106, 0x3227, 0xffffffff, 0, vt8237_force_enable_hpet, "vt8237_force_enable_hpet"},
    {pci_fixup_header, 0x1106, 0x3177, 0xffffffff, 0, vt8237_force_enable_hpet, "vt8237_force_enable_hpet"},
    {pci_fixup_header, 0x8086, 0x24dc, 0xffffffff, 0, old_ich_force_enable_hpet, "old_ich_force_enable_hpet"},
    {pci_fixup_header, 0x8086, 0x24d0, 0xffffffff, 0, old_ich_force_enable_hpet, "old_ich_force_enable_hpet"},
    {pci_fixup_header, 0x8086, 0x24cc, 0xffffffff, 0, old_ich_force_enable_hpet_user, "old_ich_force_enable_hpet_user"},
    {pci_fixup_header, 0x8086, 0x24c0, 0xffffffff, 0, old_ich_force_enable_hpet_user, "old_ich_force_enable_hpet_user"},
    {pci_fixup_header, 0x8086, 0x248c, 0xffffffff, 0, old_ich_force_enable_hpet_user, "old_ich_force_enable_hpet_user"},
    {pci_fixup_header, 0x8086, 0x2480, 0xffffffff, 0, old_ich_force_enable_hpet_user, "old_ich_force_enable_hpet_user"},
    {pci_fixup_header, 0x8086, 0x25a1, 0xffffffff, 0, old_ich_force_enable_hpet_user, "old_ich_force_enable_hpet_user"},
    {pci_fixup_header, 0x8086, 0x3a16, 0xffffffff, 0, ich_force_enable_hpet, "ich_force_enable_hpet"},
    {pci_fixup_header, 0x8086, 0x2916, 0xffffffff, 0, ich_force_enable_hpet, "ich_force_enable_hpet"},
    {pci_fixup_header, 0x8086, 0x2815, 0xffffffff, 0, ich_force_enable_hpet, "ich_force_enable_hpet"},
    {pci_fixup_header, 0x8086, 0x2811, 0xffffffff, 0, ich_force_enable_hpet, "ich_force_enable_hpet"},
    {pci_fixup_header, 0x8086, 0x27bd, 0xffffffff, 0, ich_force_enable_hpet, "ich_force_enable_hpet"},
    {pci_fixup_header, 0x8086, 0x27b9, 0xffffffff, 0, ich_force_enable_hpet, "ich_force_enable_hpet"},
    {pci_fixup_header, 0x8086, 0x27b8, 0xffffffff, 0, ich_force_enable_hpet, "ich_force_enable_hpet"},
    {pci_fixup_header, 0x8086, 0x2641, 0xffffffff, 0, ich_force_enable_hpet, "ich_force_enable_hpet"},
    {pci_fixup_header, 0x8086, 0x2640, 0xffffffff, 0, ich_force_enable_hpet, "ich_force_enable_hpet"},
    {pci_fixup_header, 0x8086, 0x2670, 0xffffffff, 0, ich_force_enable_hpet, "ich_force_enable_hpet"},
    {pci_fixup_header, 0x1283, 0x8892, 0xffffffff, 0, quirk_use_pcie_bridge_dma_alias, "quirk_use_pcie_bridge_dma_alias"},
    {pci_fixup_header, 0x10e3, 0x8113, 0xffffffff, 0, quirk_use_pcie_bridge_dma_alias, "quirk_use_pcie_bridge_dma_alias"},
    {pci_fixup_header, 0x1b21, 0x1080, 0xffffffff, 0, quirk_use_pcie_bridge_dma_alias, "quirk_use_pcie_bridge_dma_alias"},
    {pci_fixup_header, 0x197b, 0x2392, 0xffffffff, 0, quirk_dma_func1_alias, "quirk_dma_func1_alias"},
    {pci_fixup_header, 0x1103, 0x0642, 0xffffffff, 0, quirk_dma_func1_alias, "quirk_dma_func1_alias"},
    {pci_fixup_header, 0x1b4b, 0x9230, 0xffffffff, 0, quirk_dma_func1_alias, "quirk_dma_func1_alias"},
    {pci_fixup_header, 0x1b4b, 0x91a0, 0xffffffff, 0, quirk_dma_func1_alias, "quirk_dma_func1_alias"},
    {pci_fixup_header, 0x1b4b, 0x917a, 0xffffffff, 0, quirk_dma_func1_alias, "quirk_dma_func1_alias"},
    {pci_fixup_header, 0x1b4b, 0x9172, 0xffffffff, 0, quirk_dma_func1_alias, "quirk_dma_func1_alias"},
    {pci_fixup_header, 0x1b4b, 0x9130, 0xffffffff, 0, quirk_dma_func1_alias, "quirk_dma_func1_alias"},
    {pci_fixup_header, 0x1b4b, 0x9123, 0xffffffff, 0, quirk_dma_func1_alias, "quirk_dma_func1_alias"},
    {pci_fixup_header, 0x1180, 0xe476, 0xffffffff, 0, quirk_dma_func0_alias, "quirk_dma_func0_alias"},
    {pci_fixup_header, 0x1180, 0xe832, 0xffffffff, 0, quirk_dma_func0_alias, "quirk_dma_func0_alias"},
    {pci_fixup_header, 0x10ec, 0x8169, 0xffffffff, 0, quirk_broken_intx_masking, "quirk_broken_intx_masking"},
    {pci_fixup_header, 0x1814, 0x0601, 0xffffffff, 0, quirk_broken_intx_masking, "quirk_broken_intx_masking"},
    {pci_fixup_header, 0x1425, 0x0030, 0xffffffff, 0, quirk_broken_intx_masking, "quirk_broken_intx_masking"},
    {pci_fixup_header, 0x8086, 0x0e0d, 0xffffffff, 0, quirk_intel_ntb, "quirk_intel_ntb"},
    {pci_fixup_header, 0x8086, 0x0e08, 0xffffffff, 0, quirk_intel_ntb, "quirk_intel_ntb"},
    {pci_fixup_header, 0x8086, 0x65fa, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x65f9, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x65f8, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x65f7, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x65e7, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x65e6, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x65e5, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x65e4, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x65e3, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x65e2, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x65c0, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25fa, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25f9, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25f8, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25f7, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25e7, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25e6, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25e5, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25e4, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25e3, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25e2, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25d8, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25d4, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25d0, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x8086, 0x25c0, 0xffffffff, 0, quirk_intel_mc_errata, "quirk_intel_mc_errata"},
    {pci_fixup_header, 0x1924, 0x0710, 0xffffffff, 0, fixup_mpss_256, "fixup_mpss_256"},
    {pci_fixup_header, 0x1924, 0x6703, 0xffffffff, 0, fixup_mpss_256, "fixup_mpss_256"},
    {pci_fixup_header, 0x1924, 0x0703, 0xffffffff, 0, fixup_mpss_256, "fixup_mpss_256"},
    {pci_fixup_header, 0x3388, 0x0020, 0xffffffff, 0, quirk_hotplug_bridge, "quirk_hotplug_bridge"},
    {pci_fixup_header, 0x8086, 0x1460, 0xffffffff, 0, quirk_p64h2_1k_io, "quirk_p64h2_1k_io"},
    {pci_fixup_header, 0x1000, 0x0001, 0xffffffff, 0, fixup_rev1_53c810, "fixup_rev1_53c810"},
    {pci_fixup_header, 0x9710, 0xffff, 0x00000700, 8, quirk_netmos, "quirk_netmos"},
    {pci_fixup_header, 0x1402, 0x2600, 0xffffffff, 0, quirk_plx_pci9050, "quirk_plx_pci9050"},
    {pci_fixup_header, 0x1402, 0x2000, 0xffffffff, 0, quirk_plx_pci9050, "quirk_plx_pci9050"},
    {pci_fixup_header, 0x10b5, 0x9050, 0xffffffff, 0, quirk_plx_pci9050, "quirk_plx_pci9050"},
    {pci_fixup_header, 0x102f, 0x0105, 0xffffffff, 0, quirk_tc86c001_ide, "quirk_tc86c001_ide"},
    {pci_fixup_header, 0x8086, 0x0008, 0xffffffff, 0, quirk_alder_ioapic, "quirk_alder_ioapic"},
    {pci_fixup_header, 0x1106, 0x3227, 0xffffffff, 0, asus_hides_ac97_lpc, "asus_hides_ac97_lpc"},
    {pci_fixup_header, 0x1039, 0x0008, 0xffffffff, 0, quirk_sis_503, "quirk_sis_503"},
    {pci_fixup_header, 0x1039, 0x0018, 0xffffffff, 0, quirk_sis_96x_smbus, "quirk_sis_96x_smbus"},
    {pci_fixup_header, 0x1039, 0x0963, 0xffffffff, 0, quirk_sis_96x_smbus, "quirk_sis_96x_smbus"},
    {pci_fixup_header, 0x1039, 0x0962, 0xffffffff, 0, quirk_sis_96x_smbus, "quirk_sis_96x_smbus"},
    {pci_fixup_header, 0x1039, 0x0961, 0xffffffff, 0, quirk_sis_96x_smbus, "quirk_sis_96x_smbus"},
    {pci_fixup_header, 0x8086, 0x2641, 0xffffffff, 0, asus_hides_smbus_lpc_ich6, "asus_hides_smbus_lpc_ich6"},
    {pci_fixup_header, 0x8086, 0x24d0, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_header, 0x8086, 0x24cc, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_header, 0x8086, 0x248c, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_header, 0x8086, 0x2480, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_header, 0x8086, 0x2440, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_header, 0x8086, 0x24c0, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_header, 0x8086, 0x2410, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_header, 0x8086, 0x1132, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x24c2, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x7123, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x2590, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x3580, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x3340, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x254c, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x255d, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x2578, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x2570, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x2530, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x2560, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x1a30, 0xffffffff, 0, asus_hides_smbus_hostbridge, "asus_hides_smbus_hostbridge"},
    {pci_fixup_header, 0x8086, 0x0482, 0xffffffff, 0, quirk_eisa_bridge, "quirk_eisa_bridge"},
    {pci_fixup_header, 0x1022, 0x7900, 0xffffffff, 0, quirk_amd_ide_mode, "quirk_amd_ide_mode"},
    {pci_fixup_header, 0x1022, 0x7800, 0xffffffff, 0, quirk_amd_ide_mode, "quirk_amd_ide_mode"},
    {pci_fixup_header, 0x1002, 0x4390, 0xffffffff, 0, quirk_amd_ide_mode, "quirk_amd_ide_mode"},
    {pci_fixup_header, 0x1002, 0x4380, 0xffffffff, 0, quirk_amd_ide_mode, "quirk_amd_ide_mode"},
    {pci_fixup_header, 0x1179, 0x0605, 0xffffffff, 0, quirk_transparent_bridge, "quirk_transparent_bridge"},
    {pci_fixup_header, 0x8086, 0x124b, 0xffffffff, 0, quirk_transparent_bridge, "quirk_transparent_bridge"},
    {pci_fixup_header, 0x5544, 0x0001, 0xffffffff, 0, quirk_dunord, "quirk_dunord"},
    {pci_fixup_header, 0x1106, 0x0597, 0xffffffff, 0, quirk_vt82c598_id, "quirk_vt82c598_id"},
    {pci_fixup_header, 0x1106, 0x3337, 0xffffffff, 0, quirk_via_bridge, "quirk_via_bridge"},
    {pci_fixup_header, 0x1106, 0x3227, 0xffffffff, 0, quirk_via_bridge, "quirk_via_bridge"},
    {pci_fixup_header, 0x1106, 0x3177, 0xffffffff, 0, quirk_via_bridge, "quirk_via_bridge"},
    {pci_fixup_header, 0x1106, 0x3109, 0xffffffff, 0, quirk_via_bridge, "quirk_via_bridge"},
    {pci_fixup_header, 0x1106, 0x3147, 0xffffffff, 0, quirk_via_bridge, "quirk_via_bridge"},
    {pci_fixup_header, 0x1106, 0x3074, 0xffffffff, 0, quirk_via_bridge, "quirk_via_bridge"},
    {pci_fixup_header, 0x1106, 0x8231, 0xffffffff, 0, quirk_via_bridge, "quirk_via_bridge"},
    {pci_fixup_header, 0x1106, 0x0686, 0xffffffff, 0, quirk_via_bridge, "quirk_via_bridge"},
    {pci_fixup_header, 0x1106, 0x3057, 0xffffffff, 0, quirk_via_acpi, "quirk_via_acpi"},
    {pci_fixup_header, 0x1106, 0x3040, 0xffffffff, 0, quirk_via_acpi, "quirk_via_acpi"},
    {pci_fixup_header, 0x1106, 0x3177, 0xffffffff, 0, quirk_vt8235_acpi, "quirk_vt8235_acpi"},
    {pci_fixup_header, 0x1106, 0x3057, 0xffffffff, 0, quirk_vt82c686_acpi, "quirk_vt82c686_acpi"},
    {pci_fixup_header, 0x1106, 0x3040, 0xffffffff, 0, quirk_vt82c586_acpi, "quirk_vt82c586_acpi"},
    {pci_fixup_header, 0x8086, 0x3a16, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x2918, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x2916, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x2914, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x2912, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x2815, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x2811, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x2814, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x2812, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x2810, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x27bd, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x27b9, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x27b8, 0xffffffff, 0, quirk_ich7_lpc, "quirk_ich7_lpc"},
    {pci_fixup_header, 0x8086, 0x2641, 0xffffffff, 0, quirk_ich6_lpc, "quirk_ich6_lpc"},
    {pci_fixup_header, 0x8086, 0x2640, 0xffffffff, 0, quirk_ich6_lpc, "quirk_ich6_lpc"},
    {pci_fixup_header, 0x8086, 0x25a1, 0xffffffff, 0, quirk_ich4_lpc_acpi, "quirk_ich4_lpc_acpi"},
    {pci_fixup_header, 0x8086, 0x24d0, 0xffffffff, 0, quirk_ich4_lpc_acpi, "quirk_ich4_lpc_acpi"},
    {pci_fixup_header, 0x8086, 0x24cc, 0xffffffff, 0, quirk_ich4_lpc_acpi, "quirk_ich4_lpc_acpi"},
    {pci_fixup_header, 0x8086, 0x24c0, 0xffffffff, 0, quirk_ich4_lpc_acpi, "quirk_ich4_lpc_acpi"},
    {pci_fixup_header, 0x8086, 0x248c, 0xffffffff, 0, quirk_ich4_lpc_acpi, "quirk_ich4_lpc_acpi"},
    {pci_fixup_header, 0x8086, 0x2480, 0xffffffff, 0, quirk_ich4_lpc_acpi, "quirk_ich4_lpc_acpi"},
    {pci_fixup_header, 0x8086, 0x244c, 0xffffffff, 0, quirk_ich4_lpc_acpi, "quirk_ich4_lpc_acpi"},
    {pci_fixup_header, 0x8086, 0x2440, 0xffffffff, 0, quirk_ich4_lpc_acpi, "quirk_ich4_lpc_acpi"},
    {pci_fixup_header, 0x8086, 0x2420, 0xffffffff, 0, quirk_ich4_lpc_acpi, "quirk_ich4_lpc_acpi"},
    {pci_fixup_header, 0x8086, 0x2410, 0xffffffff, 0, quirk_ich4_lpc_acpi, "quirk_ich4_lpc_acpi"},
    {pci_fixup_header, 0x8086, 0x719b, 0xffffffff, 0, quirk_piix4_acpi, "quirk_piix4_acpi"},
    {pci_fixup_header, 0x8086, 0x7113, 0xffffffff, 0, quirk_piix4_acpi, "quirk_piix4_acpi"},
    {pci_fixup_header, 0x10b9, 0x7101, 0xffffffff, 0, quirk_ali7101_acpi, "quirk_ali7101_acpi"},
    {pci_fixup_header, 0x1022, 0x2090, 0xffffffff, 0, quirk_cs5536_vsa, "quirk_cs5536_vsa"},
    {pci_fixup_header, 0x5333, 0x88f0, 0xffffffff, 0, quirk_s3_64M, "quirk_s3_64M"},
    {pci_fixup_header, 0x5333, 0x8880, 0xffffffff, 0, quirk_s3_64M, "quirk_s3_64M"},
    {pci_fixup_header, 0x1014, 0x034a, 0xffffffff, 0, quirk_extend_bar_to_page, "quirk_extend_bar_to_page"},
    {pci_fixup_header, 0x1014, 0x028c, 0xffffffff, 0, quirk_citrine, "quirk_citrine"},
    {pci_fixup_header, 0x8086, 0x27bc, 0xffffffff, 0, quirk_tigerpoint_bm_sts, "quirk_tigerpoint_bm_sts"},
    {pci_fixup_header, 0x8086, 0x27b9, 0xffffffff, 0, twinhead_reserve_killing_zone, "twinhead_reserve_killing_zone"},
    {pci_fixup_header, 0x1002, 0x4385, 0xffffffff, 0, sb600_hpet_quirk, "sb600_hpet_quirk"},
    {pci_fixup_header, 0x110a, 0x0015, 0xffffffff, 0, pci_siemens_interrupt_controller, "pci_siemens_interrupt_controller"},
    {pci_fixup_header, 0x104c, 0x8032, 0xffffffff, 0, pci_pre_fixup_toshiba_ohci1394, "pci_pre_fixup_toshiba_ohci1394"},
    {pci_fixup_header, 0x1106, 0x3227, 0xffffffff, 0, pci_fixup_msi_k8t_onboard_sound, "pci_fixup_msi_k8t_onboard_sound"},
    {pci_fixup_header, 0x10de, 0x01e0, 0xffffffff, 0, pci_fixup_nforce2, "pci_fixup_nforce2"},
    {pci_fixup_header, 0x8086, 0xffff, 0x00000604, 8, pci_fixup_transparent_bridge, "pci_fixup_transparent_bridge"},
    {pci_fixup_header, 0x1106, 0x3099, 0xffffffff, 0, pci_fixup_via_northbridge_bug, "pci_fixup_via_northbridge_bug"},
    {pci_fixup_header, 0x1106, 0x3112, 0xffffffff, 0, pci_fixup_via_northbridge_bug, "pci_fixup_via_northbridge_bug"},
    {pci_fixup_header, 0x1106, 0x3102, 0xffffffff, 0, pci_fixup_via_northbridge_bug, "pci_fixup_via_northbridge_bug"},
    {pci_fixup_header, 0x1106, 0x0305, 0xffffffff, 0, pci_fixup_via_northbridge_bug, "pci_fixup_via_northbridge_bug"},
    {pci_fixup_header, 0x8086, 0x7113, 0xffffffff, 0, pci_fixup_piix4_acpi, "pci_fixup_piix4_acpi"},
    {pci_fixup_header, 0x1039, 0x5598, 0xffffffff, 0, pci_fixup_latency, "pci_fixup_latency"},
    {pci_fixup_header, 0x1039, 0x5597, 0xffffffff, 0, pci_fixup_latency, "pci_fixup_latency"},
    {pci_fixup_header, 0x1000, 0x0001, 0xffffffff, 0, pci_fixup_ncr53c810, "pci_fixup_ncr53c810"},
    {pci_fixup_header, 0x1060, 0x673a, 0xffffffff, 0, pci_fixup_umc_ide, "pci_fixup_umc_ide"},
    {pci_fixup_header, 0x8086, 0x84c4, 0xffffffff, 0, pci_fixup_i450gx, "pci_fixup_i450gx"},
    {pci_fixup_header, 0x8086, 0x84ca, 0xffffffff, 0, pci_fixup_i450nx, "pci_fixup_i450nx"},
    {pci_fixup_final, 0x1106, 0xffff, 0x00000604, 8, via_no_dac, "via_no_dac"},
    {pci_fixup_final, 0x1022, 0x1533, 0xffffffff, 0, amd_disable_seq_and_redirect_scrub, "amd_disable_seq_and_redirect_scrub"},
    {pci_fixup_final, 0x8086, 0x3590, 0xffffffff, 0, quirk_intel_irqbalance, "quirk_intel_irqbalance"},
    {pci_fixup_final, 0x8086, 0x359e, 0xffffffff, 0, quirk_intel_irqbalance, "quirk_intel_irqbalance"},
    {pci_fixup_final, 0x8086, 0x3592, 0xffffffff, 0, quirk_intel_irqbalance, "quirk_intel_irqbalance"},
    {pci_fixup_final, 0x8086, 0x8c22, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x8c02, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x8c4e, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x8c26, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x8c1c, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x8c18, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x8c20, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x8c2d, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x8c3d, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x8c3a, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x8c31, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x0c0c, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x0412, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x0c00, 0xffffffff, 0, quirk_remove_d3_delay, "quirk_remove_d3_delay"},
    {pci_fixup_final, 0x8086, 0x0152, 0xffffffff, 0, disable_igfx_irq, "disable_igfx_irq"},
    {pci_fixup_final, 0x8086, 0x010a, 0xffffffff, 0, disable_igfx_irq, "disable_igfx_irq"},
    {pci_fixup_final, 0x8086, 0x0102, 0xffffffff, 0, disable_igfx_irq, "disable_igfx_irq"},
    {pci_fixup_final, 0x14e4, 0x163a, 0xffffffff, 0, quirk_brcm_570x_limit_vpd, "quirk_brcm_570x_limit_vpd"},
    {pci_fixup_final, 0x14e4, 0x1639, 0xffffffff, 0, quirk_brcm_570x_limit_vpd, "quirk_brcm_570x_limit_vpd"},
    {pci_fixup_final, 0x14e4, 0x16ac, 0xffffffff, 0, quirk_brcm_570x_limit_vpd, "quirk_brcm_570x_limit_vpd"},
    {pci_fixup_final, 0x14e4, 0x164c, 0xffffffff, 0, quirk_brcm_570x_limit_vpd, "quirk_brcm_570x_limit_vpd"},
    {pci_fixup_final, 0x14e4, 0x16aa, 0xffffffff, 0, quirk_brcm_570x_limit_vpd, "quirk_brcm_570x_limit_vpd"},
    {pci_fixup_final, 0x14e4, 0x164a, 0xffffffff, 0, quirk_brcm_570x_limit_vpd, "quirk_brcm_570x_limit_vpd"},
    {pci_fixup_final, 0x1106, 0x324e, 0xffffffff, 0, quirk_via_cx700_pci_parking_caching, "quirk_via_cx700_pci_parking_caching"},
    {pci_fixup_final, 0x10de, 0x005d, 0xffffffff, 0, quirk_nvidia_ck804_pcie_aer_ext_cap, "quirk_nvidia_ck804_pcie_aer_ext_cap"},
    {pci_fixup_final, 0x8086, 0x1508, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10f4, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10f1, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10ec, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10e1, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10dd, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10db, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10d6, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10c8, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10c7, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10c6, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10b6, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10a9, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0x10a7, 0xffffffff, 0, quirk_disable_aspm_l0s, "quirk_disable_aspm_l0s"},
    {pci_fixup_final, 0x8086, 0xffff, 0x00000200, 8, quirk_e100_interrupt, "quirk_e100_interrupt"},
    {pci_fixup_final, 0x1022, 0x746b, 0xffffffff, 0, quirk_disable_amd_8111_boot_interrupt, "quirk_disable_amd_8111_boot_interrupt"},
    {pci_fixup_final, 0x1022, 0x7458, 0xffffffff, 0, quirk_disable_amd_813x_boot_interrupt, "quirk_disable_amd_813x_boot_interrupt"},
    {pci_fixup_final, 0x1022, 0x7450, 0xffffffff, 0, quirk_disable_amd_813x_boot_interrupt, "quirk_disable_amd_813x_boot_interrupt"},
    {pci_fixup_final, 0x1166, 0x0205, 0xffffffff, 0, quirk_disable_broadcom_boot_interrupt, "quirk_disable_broadcom_boot_interrupt"},
    {pci_fixup_final, 0x8086, 0x25ac, 0xffffffff, 0, quirk_disable_intel_boot_interrupt, "quirk_disable_intel_boot_interrupt"},
    {pci_fixup_final, 0x8086, 0x0332, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_final, 0x8086, 0x0330, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_final, 0x8086, 0x032c, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_final, 0x8086, 0x032a, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_final, 0x8086, 0x0329, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_final, 0x8086, 0x2670, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_final, 0x8086, 0x0372, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_final, 0x8086, 0x0370, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_final, 0x8086, 0x260b, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x260a, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x2609, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x2608, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x2607, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x2606, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x2605, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x2604, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x2603, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x2602, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x2601, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x25fa, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x25f9, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x25f8, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x25f7, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x25e7, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x25e6, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x25e5, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x25e4, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x25e3, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x25e2, 0xffffffff, 0, quirk_intel_pcie_pm, "quirk_intel_pcie_pm"},
    {pci_fixup_final, 0x8086, 0x359e, 0xffffffff, 0, quirk_pcie_mch, "quirk_pcie_mch"},
    {pci_fixup_final, 0x8086, 0x3592, 0xffffffff, 0, quirk_pcie_mch, "quirk_pcie_mch"},
    {pci_fixup_final, 0x8086, 0x3590, 0xffffffff, 0, quirk_pcie_mch, "quirk_pcie_mch"},
    {pci_fixup_final, 0x8086, 0x84cb, 0xffffffff, 0, quirk_disable_pxb, "quirk_disable_pxb"},
    {pci_fixup_final, 0x1078, 0x0001, 0xffffffff, 0, quirk_mediagx_master, "quirk_mediagx_master"},
    {pci_fixup_final, 0x1022, 0x700c, 0xffffffff, 0, quirk_amd_ordering, "quirk_amd_ordering"},
    {pci_fixup_final, 0xffff, 0xffff, 0x00000607, 8, quirk_cardbus_legacy, "quirk_cardbus_legacy"},
    {pci_fixup_final, 0x1022, 0x7450, 0xffffffff, 0, quirk_amd_8131_mmrbc, "quirk_amd_8131_mmrbc"},
    {pci_fixup_final, 0x1039, 0xffff, 0xffffffff, 0, quirk_ioapic_rmw, "quirk_ioapic_rmw"},
    {pci_fixup_final, 0x1022, 0x7410, 0xffffffff, 0, quirk_amd_ioapic, "quirk_amd_ioapic"},
    {pci_fixup_final, 0x1106, 0x3227, 0xffffffff, 0, quirk_via_vt8237_bypass_apic_deassert, "quirk_via_vt8237_bypass_apic_deassert"},
    {pci_fixup_final, 0x1106, 0x0686, 0xffffffff, 0, quirk_via_ioapic, "quirk_via_ioapic"},
    {pci_fixup_final, 0x104c, 0x8231, 0xffffffff, 0, quirk_xio2000a, "quirk_xio2000a"},
    {pci_fixup_final, 0x1002, 0xcab0, 0xffffffff, 0, quirk_ati_exploding_mce, "quirk_ati_exploding_mce"},
    {pci_fixup_final, 0x8086, 0x7192, 0xffffffff, 0, quirk_natoma, "quirk_natoma"},
    {pci_fixup_final, 0x8086, 0x7191, 0xffffffff, 0, quirk_natoma, "quirk_natoma"},
    {pci_fixup_final, 0x8086, 0x7190, 0xffffffff, 0, quirk_natoma, "quirk_natoma"},
    {pci_fixup_final, 0x8086, 0x7181, 0xffffffff, 0, quirk_natoma, "quirk_natoma"},
    {pci_fixup_final, 0x8086, 0x7180, 0xffffffff, 0, quirk_natoma, "quirk_natoma"},
    {pci_fixup_final, 0x8086, 0x1237, 0xffffffff, 0, quirk_natoma, "quirk_natoma"},
    {pci_fixup_final, 0x10b9, 0x1651, 0xffffffff, 0, quirk_alimagik, "quirk_alimagik"},
    {pci_fixup_final, 0x10b9, 0x1647, 0xffffffff, 0, quirk_alimagik, "quirk_alimagik"},
    {pci_fixup_final, 0x1106, 0x0576, 0xffffffff, 0, quirk_vsfx, "quirk_vsfx"},
    {pci_fixup_final, 0x1106, 0x0597, 0xffffffff, 0, quirk_viaetbf, "quirk_viaetbf"},
    {pci_fixup_final, 0x1106, 0x3112, 0xffffffff, 0, quirk_vialatency, "quirk_vialatency"},
    {pci_fixup_final, 0x1106, 0x8391, 0xffffffff, 0, quirk_vialatency, "quirk_vialatency"},
    {pci_fixup_final, 0x1106, 0x0305, 0xffffffff, 0, quirk_vialatency, "quirk_vialatency"},
    {pci_fixup_final, 0x8086, 0x7100, 0xffffffff, 0, quirk_triton, "quirk_triton"},
    {pci_fixup_final, 0x8086, 0x1250, 0xffffffff, 0, quirk_triton, "quirk_triton"},
    {pci_fixup_final, 0x8086, 0x7030, 0xffffffff, 0, quirk_triton, "quirk_triton"},
    {pci_fixup_final, 0x8086, 0x122d, 0xffffffff, 0, quirk_triton, "quirk_triton"},
    {pci_fixup_final, 0x1022, 0x7454, 0xffffffff, 0, quirk_nopciamd, "quirk_nopciamd"},
    {pci_fixup_final, 0x1039, 0x0496, 0xffffffff, 0, quirk_nopcipci, "quirk_nopcipci"},
    {pci_fixup_final, 0x1039, 0x5597, 0xffffffff, 0, quirk_nopcipci, "quirk_nopcipci"},
    {pci_fixup_final, 0x1033, 0x003b, 0xffffffff, 0, quirk_isa_dma_hangs, "quirk_isa_dma_hangs"},
    {pci_fixup_final, 0x1033, 0x002d, 0xffffffff, 0, quirk_isa_dma_hangs, "quirk_isa_dma_hangs"},
    {pci_fixup_final, 0x1033, 0x0001, 0xffffffff, 0, quirk_isa_dma_hangs, "quirk_isa_dma_hangs"},
    {pci_fixup_final, 0x10b9, 0x1533, 0xffffffff, 0, quirk_isa_dma_hangs, "quirk_isa_dma_hangs"},
    {pci_fixup_final, 0x8086, 0x7000, 0xffffffff, 0, quirk_isa_dma_hangs, "quirk_isa_dma_hangs"},
    {pci_fixup_final, 0x1106, 0x0596, 0xffffffff, 0, quirk_isa_dma_hangs, "quirk_isa_dma_hangs"},
    {pci_fixup_final, 0x1106, 0x0586, 0xffffffff, 0, quirk_isa_dma_hangs, "quirk_isa_dma_hangs"},
    {pci_fixup_final, 0x8086, 0x1237, 0xffffffff, 0, quirk_passive_release, "quirk_passive_release"},
    {pci_fixup_final, 0x15b3, 0x5a46, 0xffffffff, 0, quirk_mellanox_tavor, "quirk_mellanox_tavor"},
    {pci_fixup_final, 0x15b3, 0x5a44, 0xffffffff, 0, quirk_mellanox_tavor, "quirk_mellanox_tavor"},
    {pci_fixup_final, 0xffff, 0xffff, 0x00000c03, 8, quirk_usb_early_handoff, "quirk_usb_early_handoff"},
    {pci_fixup_final, 0xffff, 0xffff, 0x00000300, 8, pci_fixup_video, "pci_fixup_video"},
    {pci_fixup_final, 0x8086, 0x359a, 0xffffffff, 0, pcie_rootport_aspm_quirk, "pcie_rootport_aspm_quirk"},
    {pci_fixup_final, 0x8086, 0x3599, 0xffffffff, 0, pcie_rootport_aspm_quirk, "pcie_rootport_aspm_quirk"},
    {pci_fixup_final, 0x8086, 0x3598, 0xffffffff, 0, pcie_rootport_aspm_quirk, "pcie_rootport_aspm_quirk"},
    {pci_fixup_final, 0x8086, 0x3597, 0xffffffff, 0, pcie_rootport_aspm_quirk, "pcie_rootport_aspm_quirk"},
    {pci_fixup_final, 0x8086, 0x3596, 0xffffffff, 0, pcie_rootport_aspm_quirk, "pcie_rootport_aspm_quirk"},
    {pci_fixup_final, 0x8086, 0x3595, 0xffffffff, 0, pcie_rootport_aspm_quirk, "pcie_rootport_aspm_quirk"},
    {pci_fixup_enable, 0x14e4, 0x1657, 0xffffffff, 0, quirk_brcm_5719_limit_mrrs, "quirk_brcm_5719_limit_mrrs"},
    {pci_fixup_enable, 0x1106, 0xffff, 0xffffffff, 0, quirk_via_vlink, "quirk_via_vlink"},
    {pci_fixup_enable, 0x104c, 0x8032, 0xffffffff, 0, pci_post_fixup_toshiba_ohci1394, "pci_post_fixup_toshiba_ohci1394"},
    {pci_fixup_resume, 0x1022, 0x746b, 0xffffffff, 0, quirk_disable_amd_8111_boot_interrupt, "quirk_disable_amd_8111_boot_interrupt"},
    {pci_fixup_resume, 0x1022, 0x7458, 0xffffffff, 0, quirk_disable_amd_813x_boot_interrupt, "quirk_disable_amd_813x_boot_interrupt"},
    {pci_fixup_resume, 0x1022, 0x7450, 0xffffffff, 0, quirk_disable_amd_813x_boot_interrupt, "quirk_disable_amd_813x_boot_interrupt"},
    {pci_fixup_resume, 0x1166, 0x0205, 0xffffffff, 0, quirk_disable_broadcom_boot_interrupt, "quirk_disable_broadcom_boot_interrupt"},
    {pci_fixup_resume, 0x8086, 0x25ac, 0xffffffff, 0, quirk_disable_intel_boot_interrupt, "quirk_disable_intel_boot_interrupt"},
    {pci_fixup_resume, 0x8086, 0x0332, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_resume, 0x8086, 0x0330, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_resume, 0x8086, 0x032c, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_resume, 0x8086, 0x032a, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_resume, 0x8086, 0x0329, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_resume, 0x8086, 0x2670, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_resume, 0x8086, 0x0372, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_resume, 0x8086, 0x0370, 0xffffffff, 0, quirk_reroute_to_boot_interrupts_intel, "quirk_reroute_to_boot_interrupts_intel"},
    {pci_fixup_resume, 0x8086, 0x2641, 0xffffffff, 0, asus_hides_smbus_lpc_ich6_resume, "asus_hides_smbus_lpc_ich6_resume"},
    {pci_fixup_resume, 0x1078, 0x0001, 0xffffffff, 0, quirk_mediagx_master, "quirk_mediagx_master"},
    {pci_fixup_resume, 0x1106, 0x3112, 0xffffffff, 0, quirk_vialatency, "quirk_vialatency"},
    {pci_fixup_resume, 0x1106, 0x8391, 0xffffffff, 0, quirk_vialatency, "quirk_vialatency"},
    {pci_fixup_resume, 0x1106, 0x0305, 0xffffffff, 0, quirk_vialatency, "quirk_vialatency"},
    {pci_fixup_resume, 0x8086, 0x1237, 0xffffffff, 0, quirk_passive_release, "quirk_passive_release"},
    {pci_fixup_resume, 0x1078, 0x0100, 0xffffffff, 0, pci_early_fixup_cyrix_5530, "pci_early_fixup_cyrix_5530"},
    {pci_fixup_resume, 0x1106, 0x3227, 0xffffffff, 0, pci_fixup_msi_k8t_onboard_sound, "pci_fixup_msi_k8t_onboard_sound"},
    {pci_fixup_resume, 0x10de, 0x01e0, 0xffffffff, 0, pci_fixup_nforce2, "pci_fixup_nforce2"},
    {pci_fixup_resume, 0x1106, 0x3099, 0xffffffff, 0, pci_fixup_via_northbridge_bug, "pci_fixup_via_northbridge_bug"},
    {pci_fixup_resume, 0x1106, 0x3112, 0xffffffff, 0, pci_fixup_via_northbridge_bug, "pci_fixup_via_northbridge_bug"},
    {pci_fixup_resume, 0x1106, 0x3102, 0xffffffff, 0, pci_fixup_via_northbridge_bug, "pci_fixup_via_northbridge_bug"},
    {pci_fixup_resume, 0x1106, 0x0305, 0xffffffff, 0, pci_fixup_via_northbridge_bug, "pci_fixup_via_northbridge_bug"},
    {pci_fixup_resume_early, 0x1180, 0xe823, 0xffffffff, 0, ricoh_mmc_fixup_r5c832, "ricoh_mmc_fixup_r5c832"},
    {pci_fixup_resume_early, 0x1180, 0xe822, 0xffffffff, 0, ricoh_mmc_fixup_r5c832, "ricoh_mmc_fixup_r5c832"},
    {pci_fixup_resume_early, 0x1180, 0x0832, 0xffffffff, 0, ricoh_mmc_fixup_r5c832, "ricoh_mmc_fixup_r5c832"},
    {pci_fixup_resume_early, 0x1180, 0x0476, 0xffffffff, 0, ricoh_mmc_fixup_rl5c476, "ricoh_mmc_fixup_rl5c476"},
    {pci_fixup_resume_early, 0x10de, 0x005d, 0xffffffff, 0, quirk_nvidia_ck804_pcie_aer_ext_cap, "quirk_nvidia_ck804_pcie_aer_ext_cap"},
    {pci_fixup_resume_early, 0x197b, 0x2369, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_resume_early, 0x197b, 0x2368, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_resume_early, 0x197b, 0x2366, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_resume_early, 0x197b, 0x2365, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_resume_early, 0x197b, 0x2364, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_resume_early, 0x197b, 0x2363, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_resume_early, 0x197b, 0x2362, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_resume_early, 0x197b, 0x2361, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_resume_early, 0x197b, 0x2360, 0xffffffff, 0, quirk_jmicron_ata, "quirk_jmicron_ata"},
    {pci_fixup_resume_early, 0x1106, 0x3227, 0xffffffff, 0, asus_hides_ac97_lpc, "asus_hides_ac97_lpc"},
    {pci_fixup_resume_early, 0x1039, 0x0008, 0xffffffff, 0, quirk_sis_503, "quirk_sis_503"},
    {pci_fixup_resume_early, 0x1039, 0x0018, 0xffffffff, 0, quirk_sis_96x_smbus, "quirk_sis_96x_smbus"},
    {pci_fixup_resume_early, 0x1039, 0x0963, 0xffffffff, 0, quirk_sis_96x_smbus, "quirk_sis_96x_smbus"},
    {pci_fixup_resume_early, 0x1039, 0x0962, 0xffffffff, 0, quirk_sis_96x_smbus, "quirk_sis_96x_smbus"},
    {pci_fixup_resume_early, 0x1039, 0x0961, 0xffffffff, 0, quirk_sis_96x_smbus, "quirk_sis_96x_smbus"},
    {pci_fixup_resume_early, 0x8086, 0x2641, 0xffffffff, 0, asus_hides_smbus_lpc_ich6_resume_early, "asus_hides_smbus_lpc_ich6_resume_early"},
    {pci_fixup_resume_early, 0x8086, 0x24d0, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_resume_early, 0x8086, 0x24cc, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_resume_early, 0x8086, 0x248c, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_resume_early, 0x8086, 0x2480, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_resume_early, 0x8086, 0x2440, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_resume_early, 0x8086, 0x24c0, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_resume_early, 0x8086, 0x2410, 0xffffffff, 0, asus_hides_smbus_lpc, "asus_hides_smbus_lpc"},
    {pci_fixup_resume_early, 0x1022, 0x7900, 0xffffffff, 0, quirk_amd_ide_mode, "quirk_amd_ide_mode"},
    {pci_fixup_resume_early, 0x1022, 0x7800, 0xffffffff, 0, quirk_amd_ide_mode, "quirk_amd_ide_mode"},
    {pci_fixup_resume_early, 0x1002, 0x4390, 0xffffffff, 0, quirk_amd_ide_mode, "quirk_amd_ide_mode"},
    {pci_fixup_resume_early, 0x1002, 0x4380, 0xffffffff, 0, quirk_amd_ide_mode, "quirk_amd_ide_mode"},
    {pci_fixup_resume_early, 0x8086, 0x84cb, 0xffffffff, 0, quirk_disable_pxb, "quirk_disable_pxb"},
    {pci_fixup_resume_early, 0x1022, 0x700c, 0xffffffff, 0, quirk_amd_ordering, "quirk_amd_ordering"},
    {pci_fixup_resume_early, 0xffff, 0xffff, 0x00000607, 8, quirk_cardbus_legacy, "quirk_cardbus_legacy"},
    {pci_fixup_resume_early, 0x1106, 0x3227, 0xffffffff, 0, quirk_via_vt8237_bypass_apic_deassert, "quirk_via_vt8237_bypass_apic_deassert"},
    {pci_fixup_resume_early, 0x1106, 0x0686, 0xffffffff, 0, quirk_via_ioapic, "quirk_via_ioapic"},
    {pci_fixup_suspend, 0x8086, 0x2641, 0xffffffff, 0, asus_hides_smbus_lpc_ich6_suspend, "asus_hides_smbus_lpc_ich6_suspend"},
};

struct phase_rows {
    enum pci_fixup_pass pass;
    size_t rows;
};

const phase_rows kPhases[] = {
    {pci_fixup_early, 33},  {pci_fixup_header, 189},       {pci_fixup_final, 131},  {pci_fixup_enable, 3},
    {pci_fixup_resume, 26}, {pci_fixup_resume_early, 37}, {pci_fixup_suspend, 1},
};

// Every phase holds its rows in table order, each with its pattern and
// its hook.
TEST_F(PciQuirks, EveryPhaseHoldsItsRowsInOrder)
{
    size_t k = 0;
    for (const auto &ph : kPhases) {
        const struct pci_fixup_range r = pci_fixup_section(ph.pass);
        ASSERT_EQ((size_t)(r.end - r.start), ph.rows) << "phase " << ph.pass;
        for (const struct pci_fixup *f = r.start; f < r.end; f++, k++) {
            const expected_row &e = kRows[k];
            ASSERT_EQ(e.pass, ph.pass);
            EXPECT_EQ(f->vendor, e.vendor) << "row " << k << " " << e.name;
            EXPECT_EQ(f->device, e.device) << "row " << k << " " << e.name;
            EXPECT_EQ(f->class_, e.class_) << "row " << k << " " << e.name;
            EXPECT_EQ(f->class_shift, e.shift) << "row " << k << " " << e.name;
            EXPECT_EQ((void *)f->hook, (void *)e.hook) << "row " << k << " " << e.name;
        }
    }
    EXPECT_EQ(k, sizeof(kRows) / sizeof(kRows[0]));
}

// A function built from a row's pattern matches the row; one that differs
// in the named vendor, device or class does not.  "Any" matches IDs no row
// names, and a shifted class ignores the bits below the shift.
TEST_F(PciQuirks, EachRowMatchesItsPatternAndNotItsNeighbours)
{
    size_t k = 0;
    for (const auto &ph : kPhases) {
        const struct pci_fixup_range r = pci_fixup_section(ph.pass);
        for (const struct pci_fixup *f = r.start; f < r.end; f++, k++) {
            const expected_row &e = kRows[k];
            struct pci_dev d {};
            d.vendor = e.vendor == 0xffff ? 0x1af4 : e.vendor;
            d.device = e.device == 0xffff ? 0x7e57 : e.device;
            d.class_ = e.class_ == PCI_ANY_ID ? 0xff0000 : (e.class_ << e.shift) | (((1u << e.shift) - 1) & 0xa5);
            EXPECT_TRUE(pci_fixup_match(f, &d)) << "row " << k << " " << e.name;

            struct pci_dev n = d;
            if (e.vendor != 0xffff) {
                n.vendor = d.vendor ^ 1;
                EXPECT_FALSE(pci_fixup_match(f, &n)) << "vendor neighbour of row " << k << " " << e.name;
                n = d;
            }
            if (e.device != 0xffff) {
                n.device = d.device ^ 1;
                EXPECT_FALSE(pci_fixup_match(f, &n)) << "device neighbour of row " << k << " " << e.name;
                n = d;
            }
            if (e.class_ != PCI_ANY_ID) {
                n.class_ = d.class_ + (1u << e.shift);
                EXPECT_FALSE(pci_fixup_match(f, &n)) << "class neighbour of row " << k << " " << e.name;
                if (e.shift) {
                    n.class_ = e.class_ << e.shift; // other interface bits
                    EXPECT_TRUE(pci_fixup_match(f, &n)) << "interface of row " << k << " " << e.name;
                }
            }
        }
    }
}

// Host bridges of any vendor are marked as never losing memory decoding
// in the early phase; other classes are not; a pass past the last runs
// nothing.
TEST_F(PciQuirks, AnyVendorHostBridgeRowAndPassesBeyondTheLast)
{
    fake_fn *hb = add_fn(0, 0x1af4, 0x7e57, 0x060000);
    fake_fn *other = add_fn(8, 0x1af4, 0x7e58, 0x060100);
    fake_fn *late = add_fn(16, 0x1af4, 0x7e59, 0x060000);
    pci_fixup_device(pci_fixup_early, &hb->dev);
    pci_fixup_device(pci_fixup_early, &other->dev);
    pci_fixup_device((enum pci_fixup_pass)7, &late->dev);
    pci_fixup_device((enum pci_fixup_pass)100, &late->dev);
    EXPECT_TRUE(hb->dev.mmio_always_on);
    EXPECT_FALSE(other->dev.mmio_always_on);
    EXPECT_FALSE(late->dev.mmio_always_on);
}

// Final fix-ups wait for the start-up step, which runs them once for the
// functions found before it; a function added later runs them itself.
TEST_F(PciQuirks, FinalFixupsWaitForTheStartUpStep)
{
    fake_fn *tavor = add_fn(0, 0x15b3, 0x5a44, 0x060400);
    pci_fixup_device(pci_fixup_final, &tavor->dev);
    EXPECT_FALSE(tavor->dev.broken_parity_status);

    fake_fn *natoma = add_fn(8, 0x8086, 0x1237, 0x060000);
    pci_fixup_device(pci_fixup_final, &natoma->dev);
    EXPECT_EQ(pci_pci_problems, 0u);

    pci_apply_final_quirks();
    EXPECT_TRUE(tavor->dev.broken_parity_status);
    EXPECT_EQ(pci_pci_problems, (unsigned)PCIPCI_NATOMA);
    EXPECT_EQ(count("Limiting direct PCI/PCI transfers"), 1);

    fake_fn *later = add_fn(16, 0x15b3, 0x5a46, 0x060400);
    pci_fixup_device(pci_fixup_final, &later->dev);
    EXPECT_TRUE(later->dev.broken_parity_status);
}

// The system cache-line size: differing values fall back to the default,
// a single value is taken, none gives the default.
TEST_F(PciQuirks, CacheLineSizeFromTheFunctions)
{
    struct {
        std::vector<u8> sizes;
        unsigned int want;
    } cases[] = {
        {{16, 8}, 16},
        {{0, 8, 8}, 8},
        {{0, 0}, 16},
        {{}, 16},
        {{32}, 32},
    };
    for (const auto &c : cases) {
        reset();
        unsigned int devfn = 0;
        for (u8 s : c.sizes) {
            fake_fn *f = add_fn(devfn, 0x1af4, 0x1000, 0xff0000);
            devfn += 8;
            f->cfg[PCI_CACHE_LINE_SIZE] = s;
        }
        pci_apply_final_quirks();
        EXPECT_EQ(pci_cache_line_size, c.want) << "first " << (c.sizes.empty() ? -1 : c.sizes[0]);
    }
    // An architecture's choice stands.
    reset();
    add_fn(0, 0x1af4, 0x1000, 0xff0000)->cfg[PCI_CACHE_LINE_SIZE] = 8;
    pci_cache_line_size = 32;
    pci_apply_final_quirks();
    EXPECT_EQ(pci_cache_line_size, 32);
}

// QEMU's pc: the 440FX limits direct transfers and turns on the PIIX3's
// passive release (once); the PIIX3 and other listed ISA bridges set the
// ISA DMA workaround once.
TEST_F(PciQuirks, NatomaPassiveReleaseAndIsaDmaHangs)
{
    fake_fn *host = add_fn(0, 0x8086, 0x1237, 0x060000, 2);
    fake_fn *piix3 = add_fn(PCI_DEVFN(1, 0), 0x8086, 0x7000, 0x060100);
    fake_fn *via = add_fn(PCI_DEVFN(2, 0), 0x1106, 0x0586, 0x060100);
    piix3->cfg[0x82] = 0x01;
    pci_apply_final_quirks();

    EXPECT_EQ(pci_pci_problems, (unsigned)PCIPCI_NATOMA);
    EXPECT_EQ(piix3->cfg[0x82], 0x03);
    EXPECT_EQ(count("PIIX3: Enabling Passive Release"), 1);
    EXPECT_EQ(isa_dma_bridge_buggy, 1);
    EXPECT_EQ(count("Activating ISA DMA hang workarounds"), 1);

    // Resume runs passive release again; with the bit set it says nothing.
    pci_fixup_device(pci_fixup_resume, &host->dev);
    EXPECT_EQ(count("PIIX3: Enabling Passive Release"), 1);
    piix3->cfg[0x82] = 0x00;
    pci_fixup_device(pci_fixup_resume, &host->dev);
    EXPECT_EQ(piix3->cfg[0x82], 0x02);
    EXPECT_EQ(count("PIIX3: Enabling Passive Release"), 2);
    (void)via;

    // The other Natoma-class flags each set their own bit once.
    fake_fn *triton = add_fn(PCI_DEVFN(3, 0), 0x8086, 0x122d, 0x060000);
    fake_fn *ali = add_fn(PCI_DEVFN(4, 0), 0x10b9, 0x1647, 0x060000);
    pci_fixup_device(pci_fixup_final, &triton->dev);
    pci_fixup_device(pci_fixup_final, &ali->dev);
    EXPECT_EQ(pci_pci_problems, (unsigned)(PCIPCI_NATOMA | PCIPCI_TRITON | PCIPCI_ALIMAGIK));
    EXPECT_EQ(count("Limiting direct PCI/PCI transfers"), 3);
}

// QEMU's PIIX4 power-management function: its ACPI and SMBus ranges are
// claimed as bridge resources 13 and 14, its open device-resource decodes
// reported by size, its interrupt line set to 9; the PM-timer check sees
// its revision in the early phase.
TEST_F(PciQuirks, Piix4AcpiRegionsAndDecodes)
{
    fake_fn *pm = add_fn(PCI_DEVFN(1, 3), 0x8086, 0x7113, 0x068000, 3);
    put32(pm, 0x40, 0x0601);
    put32(pm, 0x90, 0x0701);
    put32(pm, 0x5c, 1u << 29);
    put32(pm, 0x60, 0x00660103); // enabled, mask 0110: 8 ports
    put32(pm, 0x64, 0x00200200); // one enable bit of two: not decoded
    put32(pm, 0x6c, 0xfec00083); // memory, mask 0x30000: 256 KiB
    put32(pm, 0x78, 0x001f0310); // enabled, full mask: 16 ports

    pci_fixup_device(pci_fixup_early, &pm->dev);
    EXPECT_EQ(g_pm_checks, std::vector<std::string>{"black 3"});

    pci_fixup_device(pci_fixup_header, &pm->dev);
    EXPECT_EQ(g_claims, (std::vector<claim>{{13, 0x600, 0x63f}, {14, 0x700, 0x70f}}));
    EXPECT_EQ(count("claimed by PIIX4 ACPI"), 1);
    EXPECT_EQ(count("claimed by PIIX4 SMB"), 1);
    EXPECT_EQ(count("PIIX4 devres B PIO at 0100-0107\n"), 1);
    EXPECT_EQ(count("PIIX4 devres C"), 0);
    EXPECT_EQ(count("PIIX4 devres F MMIO at fec00000-fec3ffff\n"), 1);
    EXPECT_EQ(count("PIIX4 devres G"), 0);
    EXPECT_EQ(count("PIIX4 devres I PIO at 0310-031f\n"), 1);
    EXPECT_EQ(pm->dev.irq, 9u);
    EXPECT_EQ(pm->dev.resource[13].flags & IORESOURCE_IO, IORESOURCE_IO);

    // An unset base claims nothing.
    reset();
    pm = add_fn(PCI_DEVFN(1, 3), 0x8086, 0x7113, 0x068000, 3);
    pci_fixup_device(pci_fixup_header, &pm->dev);
    EXPECT_TRUE(g_claims.empty());
}

// QEMU's q35 LPC bridge: the ACPI and GPIO ranges when their enables are
// set, and each enabled generic decode with its mask.
TEST_F(PciQuirks, Ich7LpcRangesAndGenericDecodes)
{
    fake_fn *lpc = add_fn(PCI_DEVFN(31, 0), 0x8086, 0x2918, 0x060100, 2);
    put32(lpc, 0x40, 0x0601);
    lpc->cfg[0x44] = 0x80;
    put32(lpc, 0x48, 0x0501);
    lpc->cfg[0x4c] = 0x10;
    put32(lpc, 0x84, 0x00fc0a01);
    put32(lpc, 0x88, 0x00040a00); // not enabled
    put32(lpc, 0x90, 0x000c02e9);
    pci_fixup_device(pci_fixup_header, &lpc->dev);
    EXPECT_EQ(g_claims, (std::vector<claim>{{13, 0x600, 0x67f}, {14, 0x500, 0x53f}}));
    EXPECT_EQ(count("ICH7 LPC Generic IO decode 1 PIO at 0a00 (mask 00ff)\n"), 1);
    EXPECT_EQ(count("ICH7 LPC Generic IO decode 2"), 0);
    EXPECT_EQ(count("ICH7 LPC Generic IO decode 4 PIO at 02e8 (mask 000f)\n"), 1);

    reset();
    lpc = add_fn(PCI_DEVFN(31, 0), 0x8086, 0x2918, 0x060100, 2);
    put32(lpc, 0x40, 0x0601);
    lpc->cfg[0x44] = 0x10; // the ICH4 enable bit is not ICH7's
    pci_fixup_device(pci_fixup_header, &lpc->dev);
    EXPECT_TRUE(g_claims.empty());
}

// An NCR 53c810 of class 0 becomes SCSI storage; the second of its two
// header rows finds the class set and says nothing.
TEST_F(PciQuirks, Ncr53c810ClassIsSetOnce)
{
    fake_fn *ncr = add_fn(0, 0x1000, 0x0001, 0x000000, 1);
    pci_fixup_device(pci_fixup_header, &ncr->dev);
    EXPECT_EQ(ncr->dev.class_, 0x010000u);
    EXPECT_EQ(count("NCR 53c810 rev 1 detected; setting PCI class"), 1);
    EXPECT_EQ(count("Fixing NCR 53C810 class code"), 0);
}

// The IDE interface bits of an ICH 248a: exactly one channel in native
// mode forces both to legacy, in the record and in the register.
TEST_F(PciQuirks, IdeSameMode)
{
    const struct {
        u8 prog, want;
    } cases[] = {{0x8a, 0x8a}, {0x8f, 0x8f}, {0x85, 0x85}, {0x81, 0x80}, {0x84, 0x80}, {0x8b, 0x8a}};
    for (const auto &c : cases) {
        reset();
        fake_fn *ide = add_fn(0, 0x8086, 0x248a, 0x010100 | c.prog);
        pci_fixup_device(pci_fixup_early, &ide->dev);
        EXPECT_EQ(ide->cfg[PCI_CLASS_PROG], c.want) << std::hex << (int)c.prog;
        EXPECT_EQ(ide->dev.class_, 0x010100u | c.want) << std::hex << (int)c.prog;
        EXPECT_EQ(count("IDE mode mismatch"), c.prog != c.want ? 1 : 0);
    }
}

// Device-specific resets: the first row naming the device answers, even
// when it cannot reset; no row gives -ENOTTY.
TEST_F(PciQuirks, DeviceSpecificResetMethods)
{
    fake_fn *usb = add_fn(0, 0x8086, 0x2934, 0x0c0300);
    EXPECT_EQ(pci_dev_specific_reset(&usb->dev, 1), -ENOTTY); // no vendor capability
    usb->cfg[PCI_STATUS] = PCI_STATUS_CAP_LIST;
    usb->cfg[PCI_CAPABILITY_LIST] = 0x50;
    usb->cfg[0x50] = PCI_CAP_ID_VNDR;
    EXPECT_EQ(pci_dev_specific_reset(&usb->dev, 1), 0);
    EXPECT_EQ(usb->cfg[0x54], 0); // a probe writes nothing
    EXPECT_EQ(pci_dev_specific_reset(&usb->dev, 0), 0);
    EXPECT_EQ(usb->cfg[0x54], 1);

    fake_fn *net = add_fn(8, 0x8086, 0x100e, 0x020000); // an Intel NIC: the generic row, not USB
    EXPECT_EQ(pci_dev_specific_reset(&net->dev, 1), -ENOTTY);
    fake_fn *t4 = add_fn(16, 0x1425, 0x4401, 0x020000);
    EXPECT_EQ(pci_dev_specific_reset(&t4->dev, 1), 0);
    fake_fn *t3 = add_fn(24, 0x1425, 0x0030, 0x020000);
    EXPECT_EQ(pci_dev_specific_reset(&t3->dev, 1), -ENOTTY);
    fake_fn *vf = add_fn(32, 0x8086, 0x10ed, 0x020000);
    EXPECT_EQ(pci_dev_specific_reset(&vf->dev, 1), 0);
    fake_fn *edu = add_fn(40, 0x1234, 0x11e8, 0x00ff00);
    EXPECT_EQ(pci_dev_specific_reset(&edu->dev, 1), -ENOTTY);
}

// PCH root ports count as isolating only once the enable method ran;
// other Intel ports are unknown to the method.
TEST_F(PciQuirks, IntelPchRootPortAcs)
{
    fake_fn *rp = add_fn(PCI_DEVFN(28, 0), 0x8086, 0x1c10, 0x060400);
    rp->dev.pcie_cap = 0x40;
    rp->dev.pcie_flags_reg = PCI_EXP_TYPE_ROOT_PORT << 4;
    EXPECT_EQ(pci_dev_specific_acs_enabled(&rp->dev, PCI_ACS_SV), 0);
    rp->dev.dev_flags |= PCI_DEV_FLAGS_ACS_ENABLED_QUIRK;
    EXPECT_EQ(pci_dev_specific_acs_enabled(&rp->dev, PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF), 1);
    EXPECT_EQ(pci_dev_specific_acs_enabled(&rp->dev, PCI_ACS_RR | PCI_ACS_EC), 0);

    fake_fn *other = add_fn(PCI_DEVFN(29, 0), 0x8086, 0x1c20, 0x060400);
    other->dev.pcie_cap = 0x40;
    other->dev.pcie_flags_reg = PCI_EXP_TYPE_ROOT_PORT << 4;
    EXPECT_EQ(pci_dev_specific_acs_enabled(&other->dev, PCI_ACS_SV), -ENOTTY);
    fake_fn *ep = add_fn(PCI_DEVFN(30, 0), 0x8086, 0x1c10, 0x060400); // listed ID, not a root port
    EXPECT_EQ(pci_dev_specific_acs_enabled(&ep->dev, PCI_ACS_SV), -ENOTTY);

    // Without the LPC bridge's root complex base the enable method gives
    // up with a warning and leaves the flag clear.
    rp->dev.dev_flags = 0;
    pci_dev_specific_enable_acs(&rp->dev);
    EXPECT_EQ(rp->dev.dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK, 0);
    EXPECT_EQ(count("Failed to enable Intel PCH ACS quirk"), 1);
}

// Ricoh functions other than 0 carry function 0's requester ID; others
// their own.
TEST_F(PciQuirks, DmaSourceOfRicohFunctions)
{
    fake_fn *f0 = add_fn(PCI_DEVFN(9, 0), 0x1180, 0xe476, 0x060700);
    fake_fn *f1 = add_fn(PCI_DEVFN(9, 1), 0x1180, 0xe822, 0x088000);
    fake_fn *edu = add_fn(PCI_DEVFN(10, 1), 0x1234, 0x11e8, 0x00ff00);
    EXPECT_EQ(pci_get_dma_source(&f1->dev), &f0->dev);
    EXPECT_EQ(pci_get_dma_source(&f0->dev), &f0->dev);
    EXPECT_EQ(pci_get_dma_source(&edu->dev), &edu->dev);
}

// A VGA function decoding its ranges has its ROM at the legacy shadow
// when every bridge above it forwards VGA; one bridge without forwarding
// leaves it alone, as does a function that decodes nothing.
TEST_F(PciQuirks, VideoRomShadowNeedsVgaForwardingAbove)
{
    const struct {
        u16 bridge_ctl, command;
        bool shadow;
    } cases[] = {
        {PCI_BRIDGE_CTL_VGA, PCI_COMMAND_MEMORY, true},
        {PCI_BRIDGE_CTL_VGA, PCI_COMMAND_IO, true},
        {0, PCI_COMMAND_MEMORY, false},
        {PCI_BRIDGE_CTL_VGA, 0, false},
    };
    for (const auto &c : cases) {
        reset();
        fake_fn *bridge = add_fn(PCI_DEVFN(5, 0), 0x1b36, 0x0001, 0x060400);
        bridge->dev.hdr_type = PCI_HEADER_TYPE_BRIDGE;
        bridge->cfg[PCI_BRIDGE_CONTROL] = (u8)c.bridge_ctl;
        struct pci_bus child {};
        child.parent = &g_bus0;
        child.self = &bridge->dev;
        child.number = 1;
        fake_fn *vga = add_fn(PCI_DEVFN(0, 0), 0x1234, 0x1111, 0x030000);
        vga->dev.bus = &child;
        vga->cfg[PCI_COMMAND] = (u8)c.command;
        pci_apply_fixup_final_quirks = true;
        pci_fixup_device(pci_fixup_final, &vga->dev);
        EXPECT_EQ(!!(vga->dev.resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW), c.shadow)
            << "bridge control " << c.bridge_ctl << " command " << c.command;
    }
}

// The VIA south bridge's header fix-up names the device numbers of its
// functions; enabling one of those writes its routed IRQ back into the
// interrupt-line register, others are left alone.
TEST_F(PciQuirks, ViaVlinkRangeFromTheSouthBridge)
{
    fake_fn *ac97 = add_fn(PCI_DEVFN(17, 5), 0x1106, 0x3059, 0x040100);
    ac97->dev.irq = 11;
    ac97->cfg[PCI_INTERRUPT_LINE] = 5;
    pci_fixup_device(pci_fixup_enable, &ac97->dev);
    EXPECT_EQ(ac97->cfg[PCI_INTERRUPT_LINE], 5) << "no VLink bridge seen yet";

    fake_fn *sb = add_fn(PCI_DEVFN(17, 0), 0x1106, 0x3227, 0x060100);
    pci_fixup_device(pci_fixup_header, &sb->dev);
    EXPECT_EQ(via_vlink_dev_lo, 15);
    EXPECT_EQ(via_vlink_dev_hi, 18);

    pci_fixup_device(pci_fixup_enable, &ac97->dev);
    EXPECT_EQ(ac97->cfg[PCI_INTERRUPT_LINE], 11);
    EXPECT_EQ(count("VIA VLink IRQ fixup, from 5 to 11"), 1);

    fake_fn *card = add_fn(PCI_DEVFN(9, 0), 0x1106, 0x3044, 0x0c0010);
    card->dev.irq = 10;
    card->cfg[PCI_INTERRUPT_LINE] = 3;
    pci_fixup_device(pci_fixup_enable, &card->dev);
    EXPECT_EQ(card->cfg[PCI_INTERRUPT_LINE], 3) << "slot 9 is outside the south bridge";

    ac97->dev.irq = 16; // an I/O APIC line is not an ISA one
    ac97->cfg[PCI_INTERRUPT_LINE] = 5;
    pci_fixup_device(pci_fixup_enable, &ac97->dev);
    EXPECT_EQ(ac97->cfg[PCI_INTERRUPT_LINE], 5);
}

// Behind the affected root ports, writes to a function's link control
// lose the two ASPM bits; other registers and functions pass unchanged.
TEST_F(PciQuirks, RootPortAspmWritesAreFiltered)
{
    fake_fn *port = add_fn(PCI_DEVFN(3, 0), 0x8086, 0x3597, 0x060400);
    struct pci_bus child {};
    struct pci_ops parent_ops {};
    g_bus0.ops = &parent_ops;
    child.parent = &g_bus0;
    child.self = &port->dev;
    child.number = 2;
    INIT_LIST_HEAD(&child.devices);
    port->dev.subordinate = &child;
    fake_fn *ep = add_fn(PCI_DEVFN(0, 1), 0x8086, 0x1096, 0x020000);
    ep->dev.bus = &child;
    ep->dev.pcie_cap = 0x60;
    list_add_tail(&ep->dev.bus_list, &child.devices);

    pci_apply_fixup_final_quirks = true;
    pci_fixup_device(pci_fixup_final, &port->dev);
    ASSERT_EQ(child.ops, &quirk_pcie_aspm_ops);
    EXPECT_EQ(count("writes to ASPM control bits will be ignored"), 1);

    child.ops->write(&child, ep->dev.devfn, 0x60 + PCI_EXP_LNKCTL, 2, 0x0043);
    child.ops->write(&child, ep->dev.devfn, 0x60 + PCI_EXP_DEVCTL, 2, 0x0003);
    child.ops->write(&child, PCI_DEVFN(0, 0), 0x60 + PCI_EXP_LNKCTL, 2, 0x0003);
    EXPECT_EQ(g_raw_writes, (std::vector<raw_write>{{2, PCI_DEVFN(0, 1), 0x60 + PCI_EXP_LNKCTL, 0x0040},
                                                    {2, PCI_DEVFN(0, 1), 0x60 + PCI_EXP_DEVCTL, 0x0003},
                                                    {2, PCI_DEVFN(0, 0), 0x60 + PCI_EXP_LNKCTL, 0x0003}}));

    // Once the bus is empty the parent's operations come back.
    list_del(&ep->dev.bus_list);
    pci_fixup_device(pci_fixup_final, &port->dev);
    EXPECT_EQ(child.ops, &parent_ops);
}

// JMicron function 0: the mode bits for its device ID, then the header
// type and class as the chip now reports them.
TEST_F(PciQuirks, JmicronAtaModeAndReReadHeader)
{
    const struct {
        u16 device;
        u32 conf1, conf5;
    } cases[] = {
        {0x2360, 0x0002a100, 0},
        {0x2361, 0x00c2a1b3, 0},
        {0x2366, 0x00c2a1b3, 1u << 24},
        {0x2368, 0x00c00000, 0},
    };
    for (const auto &c : cases) {
        reset();
        fake_fn *jm = add_fn(0, 0x197b, c.device, 0x010185);
        put32(jm, 0x40, 0xffffffff);
        put32(jm, 0x80, 0x01000001);
        // What the chip answers once switched: a two-function AHCI part.
        jm->cfg[PCI_HEADER_TYPE] = 0x80;
        put32(jm, PCI_CLASS_REVISION, 0x01060102);
        pci_fixup_device(pci_fixup_early, &jm->dev);
        u32 conf1 = jm->cfg[0x40] | jm->cfg[0x41] << 8 | jm->cfg[0x42] << 16 | (u32)jm->cfg[0x43] << 24;
        u32 conf5 = jm->cfg[0x80] | jm->cfg[0x81] << 8 | jm->cfg[0x82] << 16 | (u32)jm->cfg[0x83] << 24;
        EXPECT_EQ(conf1, (0xffffffffu & ~0x00cff302u) | c.conf1) << std::hex << c.device;
        EXPECT_EQ(conf5, 0x00000001u | c.conf5) << std::hex << c.device;
        EXPECT_EQ(jm->dev.class_, 0x010601u);
        EXPECT_TRUE(jm->dev.multifunction);
        EXPECT_EQ(jm->dev.hdr_type, 0);
    }
    // Function 1 is left as it is.
    reset();
    fake_fn *f1 = add_fn(PCI_DEVFN(0, 1), 0x197b, 0x2360, 0x010185);
    put32(f1, 0x40, 0xffffffff);
    pci_fixup_device(pci_fixup_early, &f1->dev);
    EXPECT_EQ(f1->cfg[0x40], 0xff);
    EXPECT_EQ(f1->dev.class_, 0x010185u);
}

// Boards whose host bridge carries a listed subsystem ID hide the i801
// SMBus function; the LPC bridge's header fix-up shows it again.  A host
// bridge of another board, or a listed ID on another bridge, leaves the
// function hidden.
TEST_F(PciQuirks, AsusHiddenSmbusFollowsTheHostBridge)
{
    const struct {
        u16 bridge, subvendor, subdevice;
        bool listed;
    } cases[] = {
        {0x2570, 0x1043, 0x80f2, true},  {0x3340, 0x144d, 0xc00c, true},  {0x1132, 0x0e11, 0x001a, true},
        {0x2578, 0x103c, 0x12bf, true},  {0x2570, 0x1043, 0x80f3, false}, {0x2578, 0x1043, 0x80f2, false},
        {0x3340, 0x1043, 0xc00c, false},
    };
    for (const auto &c : cases) {
        reset();
        fake_fn *hb = add_fn(0, 0x8086, c.bridge, 0x060000);
        hb->dev.subsystem_vendor = c.subvendor;
        hb->dev.subsystem_device = c.subdevice;
        fake_fn *lpc = add_fn(PCI_DEVFN(31, 0), 0x8086, 0x24d0, 0x060100);
        lpc->cfg[0xf2] = 0x08 | 0x01;
        pci_fixup_device(pci_fixup_header, &hb->dev);
        pci_fixup_device(pci_fixup_header, &lpc->dev);
        EXPECT_EQ(asus_hides_smbus, c.listed ? 1 : 0) << std::hex << c.bridge << " " << c.subvendor << ":" << c.subdevice;
        EXPECT_EQ(lpc->cfg[0xf2], c.listed ? 0x01 : 0x09) << std::hex << c.bridge;
        EXPECT_EQ(count("Enabled i801 SMBus device"), c.listed ? 1 : 0);
    }
}

} // namespace
