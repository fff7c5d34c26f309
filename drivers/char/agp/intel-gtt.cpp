// The translation table of Intel integrated graphics (the GTT): finding
// the chip, sizing and mapping its table, the stolen memory the firmware
// set aside, turning the table on, writing entries, and the fake-AGP
// bridge that serves the AGP core from it.
//
// One instance, `intel_private`, holds the chip; probe and remove are
// serialised by the PCI core and by the graphics driver's start-up, and
// entry writes take no lock (the AGP core's callers, and graphics drivers,
// serialise them).  Every entry write ends with a read of the last entry
// written, so the writes have reached the chip before the caller goes on.
#include "agp.h"
#include "intel-agp.h"

#include <tovix/atomic.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/dma-mapping.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/intel-gtt.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/msr.h>

namespace {

// Bridge configuration registers.
constexpr int I830_GMCH_CTRL = 0x52;     // word: graphics control
constexpr int I810_SMRAM_MISCC = 0x70;   // dword; bit 16: a 32 MiB aperture
constexpr int I915_IFPADDR = 0x60;       // flush page address (bit 0 enabled)
constexpr int I965_IFPADDR = 0x70;       // its 64-bit form: low half here,
constexpr int I965_IFPADDR_HI = 0x74;    // high half here
constexpr u16 I830_GMCH_ENABLED = 1u << 2;
constexpr u16 I830_GMCH_MEM_MASK = 1u << 0; // gen 2: set for a 64 MiB aperture
constexpr u32 I810_GMS_32M = 1u << 16;

// Registers of the graphics device's register window.
constexpr unsigned int I810_PGETBL_CTL = 0x2020;
constexpr unsigned int I965_PGETBL_CTL2 = 0x20C4;
constexpr unsigned int I810_DRAM_CTL = 0x3000;
constexpr unsigned int I830_RDRAM_CHANNEL_TYPE = 0x3010;
constexpr unsigned int I830_HIC = 0x70;
constexpr unsigned int GFX_FLSH_CNTL = 0x2170;
constexpr u32 I810_PGETBL_ENABLED = 1u << 0;
constexpr u32 I965_PGETBL_SIZE_MASK = 0xE;

constexpr u32 I810_PTE_VALID = 1u << 0;
constexpr u32 I810_PTE_LOCAL = 1u << 1;   // with VALID: the i810's local video memory
constexpr u32 I830_PTE_CACHED = 3u << 1;  // snooped

constexpr unsigned long KB = 1024;
constexpr unsigned long MB = 1024 * 1024;

struct intel_gtt_driver {
    unsigned int gen : 8;
    unsigned int is_g33 : 1;
    unsigned int is_pineview : 1;
    unsigned int is_ironlake : 1;
    unsigned int has_pgtbl_enable : 1;
    unsigned int dma_mask_size : 8;
    int (*setup)(void);
    void (*cleanup)(void);
    void (*write_entry)(dma_addr_t addr, unsigned int entry, unsigned int flags);
    bool (*check_flags)(unsigned int flags);
    void (*chipset_flush)(void);
};

struct intel_gtt_private {
    const struct intel_gtt_driver *driver;
    struct pci_dev *pcidev;
    struct pci_dev *bridge_dev;
    u8 __iomem *registers;
    phys_addr_t gtt_phys_addr;
    u32 PGETBL_save;
    u32 __iomem *gtt;
    bool clear_fake_agp;
    int num_dcache_entries;
    void __iomem *i9xx_flush_page;
    char *i81x_gtt_table;
    struct resource ifp_resource;
    int resource_valid;
    struct page *scratch_page;
    phys_addr_t scratch_page_dma;
    int refcount;
    bool needs_dmar;
    phys_addr_t gma_bus_addr;
    unsigned int stolen_size;
    unsigned int gtt_total_entries;
    unsigned int gtt_mappable_entries;
};

constinit struct intel_gtt_private intel_private = {};

const struct intel_gtt_driver &chip() { return *intel_private.driver; }
bool is_g33_class() { return chip().is_g33; }

u32 reg_read(unsigned int reg) { return readl(intel_private.registers + reg); }
void reg_write(unsigned int reg, u32 v) { writel(v, intel_private.registers + reg); }

phys_addr_t bus_address(struct pci_dev *pdev, int bar)
{
    struct pci_bus_region region;
    pcibios_resource_to_bus(pdev->bus, &region, &pdev->resource[bar]);
    return region.start;
}

// ---- entry formats

u32 pte_flags(unsigned int flags, bool gen1)
{
    if (flags == AGP_USER_CACHED_MEMORY)
        return I830_PTE_CACHED | I810_PTE_VALID;
    if (gen1 && flags == AGP_DCACHE_MEMORY)
        return I810_PTE_LOCAL | I810_PTE_VALID;
    return I810_PTE_VALID;
}

u32 pte_i830(dma_addr_t addr, unsigned int flags, bool gen1)
{
    return static_cast<u32>(addr & 0xFFFFF000u) | pte_flags(flags, gen1);
}

// The wide format keeps address bits 32-35 in entry bits 4-7.
u32 pte_i965(dma_addr_t addr, unsigned int flags)
{
    return static_cast<u32>(addr & 0xFFFFF000u) | static_cast<u32>((addr >> 28) & 0xF0) | pte_flags(flags, false);
}

void i810_write_entry(dma_addr_t addr, unsigned int entry, unsigned int flags)
{
    writel(pte_i830(addr, flags, true), intel_private.gtt + entry);
}

void i830_write_entry(dma_addr_t addr, unsigned int entry, unsigned int flags)
{
    writel(pte_i830(addr, flags, false), intel_private.gtt + entry);
}

void i965_write_entry(dma_addr_t addr, unsigned int entry, unsigned int flags)
{
    writel(pte_i965(addr, flags), intel_private.gtt + entry);
}

// The value an entry holds once written for `addr` with `flags`.
u32 pte_value(dma_addr_t addr, unsigned int flags)
{
    const struct intel_gtt_driver &d = chip();
    if (d.write_entry == i965_write_entry)
        return pte_i965(addr, flags);
    return pte_i830(addr, flags, d.write_entry == i810_write_entry);
}

bool i830_check_flags(unsigned int flags)
{
    switch (flags) {
    case 0:
    case AGP_PHYS_MEMORY:
    case AGP_USER_MEMORY:
    case AGP_USER_CACHED_MEMORY:
        return true;
    }
    return false;
}

// ---- chipset flushes

void i830_chipset_flush()
{
    // The chip's write buffers drain only after the CPUs' caches are written back.
    wbinvd_on_all_cpus();
    reg_write(I830_HIC, reg_read(I830_HIC) | (1u << 31));
    // One second at most; a chip that never clears the bit is left alone.
    for (int polls = 0; polls < 20000 && (reg_read(I830_HIC) & (1u << 31)); polls++)
        udelay(50);
}

void i9xx_chipset_flush()
{
    if (intel_private.i9xx_flush_page)
        writel(1, intel_private.i9xx_flush_page);
}

// ---- the flush page of gen 3 and later

int alloc_flush_page_resource()
{
    int ret = pci_bus_alloc_resource(intel_private.bridge_dev->bus, &intel_private.ifp_resource, PAGE_SIZE,
                                     PAGE_SIZE, pci_mem_start, 0, pcibios_align_resource,
                                     intel_private.bridge_dev);
    return ret;
}

void i9xx_setup_flush_32()
{
    u32 temp;
    pci_read_config_dword(intel_private.bridge_dev, I915_IFPADDR, &temp);
    if (!(temp & 1)) {
        if (alloc_flush_page_resource())
            return;
        intel_private.resource_valid = 1;
        pci_write_config_dword(intel_private.bridge_dev, I915_IFPADDR,
                               static_cast<u32>(intel_private.ifp_resource.start) | 1);
        return;
    }
    temp &= ~1u;
    intel_private.ifp_resource.start = temp;
    intel_private.ifp_resource.end = temp + PAGE_SIZE - 1;
    // A firmware reservation may already hold the page; it is used all the same.
    intel_private.resource_valid = request_resource(&iomem_resource, &intel_private.ifp_resource) == 0;
}

void i965_setup_flush_64()
{
    u32 lo, hi;
    pci_read_config_dword(intel_private.bridge_dev, I965_IFPADDR_HI, &hi);
    pci_read_config_dword(intel_private.bridge_dev, I965_IFPADDR, &lo);
    if (!(lo & 1)) {
        if (alloc_flush_page_resource())
            return;
        intel_private.resource_valid = 1;
        u64 start = intel_private.ifp_resource.start;
        pci_write_config_dword(intel_private.bridge_dev, I965_IFPADDR_HI, static_cast<u32>(start >> 32));
        pci_write_config_dword(intel_private.bridge_dev, I965_IFPADDR, static_cast<u32>(start) | 1);
        return;
    }
    u64 addr = ((static_cast<u64>(hi) << 32) | lo) & ~1ull;
    intel_private.ifp_resource.start = addr;
    intel_private.ifp_resource.end = addr + PAGE_SIZE - 1;
    intel_private.resource_valid = request_resource(&iomem_resource, &intel_private.ifp_resource) == 0;
}

void i9xx_setup_flush()
{
    if (intel_private.ifp_resource.start)
        return;
    intel_private.ifp_resource.name = "Intel Flush Page";
    intel_private.ifp_resource.flags = IORESOURCE_MEM;
    if (is_g33_class() || chip().gen >= 4)
        i965_setup_flush_64();
    else
        i9xx_setup_flush_32();
    if (intel_private.ifp_resource.start) {
        intel_private.i9xx_flush_page = ioremap_nocache(intel_private.ifp_resource.start, PAGE_SIZE);
        if (!intel_private.i9xx_flush_page)
            dev_err(&intel_private.pcidev->dev, "can't ioremap flush page - no chipset flushing\n");
    }
}

// ---- per-generation set-up and cleanup

int i810_setup()
{
    intel_private.num_dcache_entries = 0;
    unsigned long table = __get_free_pages(GFP_KERNEL_CTX, 4);
    if (!table)
        return -ENOMEM;
    intel_private.i81x_gtt_table = reinterpret_cast<char *>(table);
    phys_addr_t reg_addr = pci_resource_start(intel_private.pcidev, 1);
    intel_private.registers = static_cast<u8 __iomem *>(ioremap_nocache(reg_addr, 64 * KB));
    if (!intel_private.registers) {
        free_pages(table, 4);
        intel_private.i81x_gtt_table = nullptr;
        return -ENOMEM;
    }
    reg_write(I810_PGETBL_CTL, static_cast<u32>(__pa(table)) | I810_PGETBL_ENABLED);
    intel_private.gtt_phys_addr = reg_addr + 0x10000;
    if (reg_read(I810_DRAM_CTL) & 1) {
        dev_info(&intel_private.pcidev->dev, "detected 4MB dedicated video ram\n");
        intel_private.num_dcache_entries = 1024;
    }
    return 0;
}

void i810_cleanup()
{
    reg_write(I810_PGETBL_CTL, 0);
    if (intel_private.i81x_gtt_table)
        free_pages(reinterpret_cast<unsigned long>(intel_private.i81x_gtt_table), 4);
    intel_private.i81x_gtt_table = nullptr;
}

int i830_setup()
{
    phys_addr_t reg_addr = pci_resource_start(intel_private.pcidev, 1);
    intel_private.registers = static_cast<u8 __iomem *>(ioremap_nocache(reg_addr, 64 * KB));
    if (!intel_private.registers)
        return -ENOMEM;
    intel_private.gtt_phys_addr = reg_addr + 0x10000;
    return 0;
}

int i9xx_setup()
{
    phys_addr_t reg_addr = pci_resource_start(intel_private.pcidev, 0);
    intel_private.registers = static_cast<u8 __iomem *>(ioremap_nocache(reg_addr, 512 * KB));
    if (!intel_private.registers)
        return -ENOMEM;
    if (chip().gen == 3)
        intel_private.gtt_phys_addr = pci_resource_start(intel_private.pcidev, 3);
    else if (chip().gen == 5)
        intel_private.gtt_phys_addr = reg_addr + 2 * MB;
    else
        intel_private.gtt_phys_addr = reg_addr + 512 * KB;
    i9xx_setup_flush();
    return 0;
}

void i9xx_cleanup()
{
    if (intel_private.i9xx_flush_page)
        iounmap(intel_private.i9xx_flush_page);
    intel_private.i9xx_flush_page = nullptr;
    if (intel_private.resource_valid)
        release_resource(&intel_private.ifp_resource);
    intel_private.ifp_resource.start = 0;
    intel_private.ifp_resource.end = 0;
    intel_private.resource_valid = 0;
}

constexpr struct intel_gtt_driver gtt_record(unsigned gen, unsigned g33, unsigned pineview, unsigned ironlake,
                                             unsigned pgtbl_enable, unsigned dma_bits, int (*setup)(void),
                                             void (*cleanup)(void),
                                             void (*write)(dma_addr_t, unsigned int, unsigned int),
                                             void (*flush)(void))
{
    struct intel_gtt_driver d{};
    d.gen = gen;
    d.is_g33 = g33;
    d.is_pineview = pineview;
    d.is_ironlake = ironlake;
    d.has_pgtbl_enable = pgtbl_enable;
    d.dma_mask_size = dma_bits;
    d.setup = setup;
    d.cleanup = cleanup;
    d.write_entry = write;
    d.check_flags = i830_check_flags;
    d.chipset_flush = flush;
    return d;
}

// The i8xx has nothing of its own to undo.
void i830_cleanup() {}

constinit const struct intel_gtt_driver i81x_gtt_driver =
    gtt_record(1, 0, 0, 0, 1, 32, i810_setup, i810_cleanup, i810_write_entry, nullptr);
constinit const struct intel_gtt_driver i8xx_gtt_driver =
    gtt_record(2, 0, 0, 0, 1, 32, i830_setup, i830_cleanup, i830_write_entry, i830_chipset_flush);
constinit const struct intel_gtt_driver i915_gtt_driver =
    gtt_record(3, 0, 0, 0, 1, 32, i9xx_setup, i9xx_cleanup, i830_write_entry, i9xx_chipset_flush);
constinit const struct intel_gtt_driver g33_gtt_driver =
    gtt_record(3, 1, 0, 0, 0, 36, i9xx_setup, i9xx_cleanup, i965_write_entry, i9xx_chipset_flush);
constinit const struct intel_gtt_driver pineview_gtt_driver =
    gtt_record(3, 1, 1, 0, 0, 36, i9xx_setup, i9xx_cleanup, i965_write_entry, i9xx_chipset_flush);
constinit const struct intel_gtt_driver i965_gtt_driver =
    gtt_record(4, 0, 0, 0, 1, 36, i9xx_setup, i9xx_cleanup, i965_write_entry, i9xx_chipset_flush);
constinit const struct intel_gtt_driver g4x_gtt_driver =
    gtt_record(5, 0, 0, 0, 0, 36, i9xx_setup, i9xx_cleanup, i965_write_entry, i9xx_chipset_flush);
constinit const struct intel_gtt_driver ironlake_gtt_driver =
    gtt_record(5, 0, 0, 1, 0, 36, i9xx_setup, i9xx_cleanup, i965_write_entry, i9xx_chipset_flush);

struct intel_gtt_chipset {
    unsigned int gmch_chip_id;
    const char *name;
    const struct intel_gtt_driver *gtt_driver;
};

constinit const struct intel_gtt_chipset intel_gtt_chipsets[] = {
    {0x7121, "i810", &i81x_gtt_driver},
    {0x7123, "i810", &i81x_gtt_driver},
    {0x7125, "i810", &i81x_gtt_driver},
    {0x1132, "i815", &i81x_gtt_driver},
    {0x3577, "830M", &i8xx_gtt_driver},
    {0x2562, "845G", &i8xx_gtt_driver},
    {0x358E, "854", &i8xx_gtt_driver},
    {0x3582, "855GM", &i8xx_gtt_driver},
    {0x2572, "865", &i8xx_gtt_driver},
    {0x258A, "E7221 (i915)", &i915_gtt_driver},
    {0x2582, "915G", &i915_gtt_driver},
    {0x2592, "915GM", &i915_gtt_driver},
    {0x2772, "945G", &i915_gtt_driver},
    {0x27A2, "945GM", &i915_gtt_driver},
    {0x27AE, "945GME", &i915_gtt_driver},
    {0x2972, "946GZ", &i965_gtt_driver},
    {0x2982, "G35", &i965_gtt_driver},
    {0x2992, "965Q", &i965_gtt_driver},
    {0x29A2, "965G", &i965_gtt_driver},
    {0x2A02, "965GM", &i965_gtt_driver},
    {0x2A12, "965GME/GLE", &i965_gtt_driver},
    {0x29C2, "G33", &g33_gtt_driver},
    {0x29B2, "Q35", &g33_gtt_driver},
    {0x29D2, "Q33", &g33_gtt_driver},
    {0xA011, "GMA3150", &pineview_gtt_driver},
    {0xA001, "GMA3150", &pineview_gtt_driver},
    {0x2A42, "GM45", &g4x_gtt_driver},
    {0x2E02, "Eaglelake", &g4x_gtt_driver},
    {0x2E12, "Q45/Q43", &g4x_gtt_driver},
    {0x2E22, "G45/G43", &g4x_gtt_driver},
    {0x2E42, "B43", &g4x_gtt_driver},
    {0x2E92, "B43", &g4x_gtt_driver},
    {0x2E32, "G41", &g4x_gtt_driver},
    {0x0042, "HD Graphics", &ironlake_gtt_driver},
    {0x0046, "HD Graphics", &ironlake_gtt_driver},
};

// ---- sizes

unsigned int mappable_entries()
{
    unsigned long aperture;
    if (chip().gen == 1) {
        u32 smram;
        pci_read_config_dword(intel_private.bridge_dev, I810_SMRAM_MISCC, &smram);
        aperture = (smram & I810_GMS_32M) ? 32 * MB : 64 * MB;
    } else if (chip().gen == 2) {
        u16 gmch;
        pci_read_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, &gmch);
        aperture = (gmch & I830_GMCH_MEM_MASK) ? 64 * MB : 128 * MB;
    } else {
        aperture = static_cast<unsigned long>(pci_resource_len(intel_private.pcidev, 2));
    }
    return static_cast<unsigned int>(aperture >> PAGE_SHIFT);
}

// Gen 5 chips take the table size from the graphics control register.
void ironlake_adjust_pgetbl_size()
{
    u16 gmch;
    pci_read_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, &gmch);
    u32 code;
    switch ((gmch >> 8) & 0xF) {
    case 0x1:
    case 0x9:
        code = 6;
        break;
    case 0x3:
    case 0xB:
        code = 8;
        break;
    case 0xA:
        code = 10;
        break;
    default:
        return;
    }
    reg_write(I965_PGETBL_CTL2, reg_read(I965_PGETBL_CTL2) & ~1u);
    reg_write(I810_PGETBL_CTL, (reg_read(I810_PGETBL_CTL) & ~I965_PGETBL_SIZE_MASK) | code);
}

unsigned int total_entries()
{
    if (!(is_g33_class() || chip().gen == 4 || chip().gen == 5))
        return intel_private.gtt_mappable_entries;
    if (chip().gen == 5)
        ironlake_adjust_pgetbl_size();
    unsigned long size;
    u32 pgetbl = reg_read(I810_PGETBL_CTL);
    switch (pgetbl & I965_PGETBL_SIZE_MASK) {
    case 0:
        size = 512 * KB;
        break;
    case 2:
        size = 256 * KB;
        break;
    case 4:
        size = 128 * KB;
        break;
    case 6:
        size = 1 * MB;
        break;
    case 8:
        size = 2 * MB;
        break;
    case 10:
        size = 1536 * KB;
        break;
    default:
        dev_info(&intel_private.pcidev->dev, "unknown page table size, assuming 512KB\n");
        size = 512 * KB;
        break;
    }
    return static_cast<unsigned int>(size / 4);
}

unsigned int stolen_size(bool *local)
{
    *local = false;
    if (chip().gen == 1)
        return 0;
    u16 gmch;
    pci_read_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, &gmch);
    unsigned long size = 0;
    u16 dev = intel_private.bridge_dev->device;
    if (dev == PCI_DEVICE_ID_INTEL_82830_HB || dev == PCI_DEVICE_ID_INTEL_82845G_HB) {
        switch (gmch & 0x70) {
        case 0x20:
            size = 512 * KB;
            break;
        case 0x30:
            size = 1 * MB;
            break;
        case 0x40:
            size = 8 * MB;
            break;
        case 0x10: {
            static constexpr unsigned long ddt[4] = {0, 16, 32, 64};
            u8 r = readb(intel_private.registers + I830_RDRAM_CHANNEL_TYPE);
            size = (((r >> 5) & 1) + 1) * ddt[(r >> 3) & 3] * MB;
            *local = true;
            break;
        }
        }
    } else {
        static constexpr unsigned long mb[16] = {0, 1, 4, 8, 16, 32, 48, 64, 128, 256, 96, 160, 224, 352, 0, 0};
        size = mb[(gmch >> 4) & 0xF] * MB;
    }
    return static_cast<unsigned int>(size);
}

// ---- scratch page and table set-up

int setup_scratch_page()
{
    struct page *page = alloc_page(GFP_KERNEL_CTX | GFP_ZONE_DMA32 | GFP_ZEROED);
    if (!page)
        return -ENOMEM;
    get_page(page);
    set_pages_uc(page, 1);
    intel_private.scratch_page = page;
    intel_private.scratch_page_dma = page_to_phys(page);
    return 0;
}

void teardown_scratch_page()
{
    struct page *page = intel_private.scratch_page;
    if (!page)
        return;
    set_pages_wb(page, 1);
    put_page(page);
    __free_page(page);
    intel_private.scratch_page = nullptr;
    intel_private.scratch_page_dma = 0;
}

void unmap_gtt_and_registers()
{
    if (intel_private.gtt)
        iounmap(intel_private.gtt);
    intel_private.gtt = nullptr;
    if (intel_private.registers)
        iounmap(intel_private.registers);
    intel_private.registers = nullptr;
}

int intel_gtt_init()
{
    int ret = chip().setup();
    if (ret)
        return ret;

    intel_private.gtt_mappable_entries = mappable_entries();
    intel_private.gtt_total_entries = total_entries();

    intel_private.PGETBL_save = reg_read(I810_PGETBL_CTL) & ~I810_PGETBL_ENABLED;
    if (chip().has_pgtbl_enable)
        intel_private.PGETBL_save |= I810_PGETBL_ENABLED;

    dev_info(&intel_private.bridge_dev->dev, "detected gtt size: %dK total, %dK mappable\n",
             static_cast<int>(intel_private.gtt_total_entries * 4),
             static_cast<int>(intel_private.gtt_mappable_entries * 4));

    unsigned long gtt_bytes = static_cast<unsigned long>(intel_private.gtt_total_entries) * 4;
    if (chip().gen >= 3 && chip().gen <= 5)
        intel_private.gtt = static_cast<u32 __iomem *>(ioremap_wc(intel_private.gtt_phys_addr, gtt_bytes));
    if (!intel_private.gtt)
        intel_private.gtt = static_cast<u32 __iomem *>(ioremap_nocache(intel_private.gtt_phys_addr, gtt_bytes));
    if (!intel_private.gtt) {
        if (chip().cleanup)
            chip().cleanup();
        unmap_gtt_and_registers();
        return -ENOMEM;
    }

    global_cache_flush();

    bool local;
    intel_private.stolen_size = stolen_size(&local);
    if (chip().gen != 1) {
        if (intel_private.stolen_size)
            dev_info(&intel_private.bridge_dev->dev, "detected %dK %s memory\n",
                     static_cast<int>(intel_private.stolen_size / KB), local ? "local" : "stolen");
        else
            dev_info(&intel_private.bridge_dev->dev, "no pre-allocated video memory detected\n");
    }

    ret = setup_scratch_page();
    if (ret) {
        if (chip().cleanup)
            chip().cleanup();
        unmap_gtt_and_registers();
        return ret;
    }

    intel_private.gma_bus_addr = bus_address(intel_private.pcidev, chip().gen <= 2 ? 0 : 2);
    return 0;
}

// Entry writes in a range, then the posting read of its last entry.  A
// range past the table's end is cut at the end: nothing beyond the mapped
// table is ever written.
void clear_entries(unsigned int first, unsigned int count)
{
    unsigned int total = intel_private.gtt_total_entries;
    if (first >= total)
        return;
    if (count > total - first)
        count = total - first;
    if (!count)
        return;
    for (unsigned int i = first; i < first + count; i++)
        chip().write_entry(intel_private.scratch_page_dma, i, 0);
    (void)readl(intel_private.gtt + first + count - 1);
}

// ---- the fake-AGP bridge

constinit const struct aper_size_info_fixed intel_fake_agp_sizes[5] = {
    {32, 8192, 3}, {64, 16384, 4}, {128, 32768, 5}, {256, 65536, 6}, {512, 131072, 7},
};

int intel_fake_agp_fetch_size()
{
    unsigned int aper_mb = static_cast<unsigned int>(
        (static_cast<u64>(intel_private.gtt_mappable_entries) << PAGE_SHIFT) / MB);
    for (int i = 0; i < 5; i++) {
        if (static_cast<unsigned int>(intel_fake_agp_sizes[i].size) == aper_mb) {
            agp_bridge->previous_size = agp_bridge->current_size =
                const_cast<struct aper_size_info_fixed *>(&intel_fake_agp_sizes[i]);
            agp_bridge->aperture_size_idx = i;
            return intel_fake_agp_sizes[i].size;
        }
    }
    return 0;
}

int intel_fake_agp_configure()
{
    if (!intel_enable_gtt())
        return -EIO;
    intel_private.clear_fake_agp = true;
    agp_bridge->gart_bus_addr = static_cast<unsigned long>(intel_private.gma_bus_addr);
    return 0;
}

void intel_fake_agp_enable(struct agp_bridge_data *, u32) {}
void intel_fake_agp_tlbflush(struct agp_memory *) {}

void intel_gtt_cleanup()
{
    if (!intel_private.driver || !intel_private.gtt)
        return;
    if (chip().cleanup)
        chip().cleanup();
    unmap_gtt_and_registers();
    teardown_scratch_page();
}

// The table is the chip's own: the core has nothing to allocate.
int intel_fake_agp_create_gatt_table(struct agp_bridge_data *bridge)
{
    bridge->gatt_table = nullptr;
    bridge->gatt_table_real = nullptr;
    bridge->gatt_bus_addr = 0;
    return 0;
}

int intel_fake_agp_free_gatt_table(struct agp_bridge_data *) { return 0; }

// An entry another block (or the firmware's stolen memory) holds: valid
// and not the scratch page.
bool entries_busy(off_t pg_start, size_t count)
{
    u32 scratch = pte_value(intel_private.scratch_page_dma, 0);
    for (size_t i = 0; i < count; i++) {
        u32 e = readl(intel_private.gtt + pg_start + i);
        if (e != 0 && e != scratch)
            return true;
    }
    return false;
}

int i810_insert_dcache_entries(struct agp_memory *mem, off_t pg_start, int)
{
    if (agp_check_insert_range(pg_start, mem->page_count, intel_private.num_dcache_entries))
        return -EINVAL;
    if (entries_busy(pg_start, mem->page_count))
        return -EBUSY;
    if (!mem->is_flushed)
        global_cache_flush();
    for (off_t i = pg_start; i < pg_start + static_cast<off_t>(mem->page_count); i++)
        chip().write_entry(static_cast<dma_addr_t>(i) << PAGE_SHIFT, static_cast<unsigned int>(i),
                           AGP_DCACHE_MEMORY);
    if (mem->page_count)
        (void)readl(intel_private.gtt + pg_start + mem->page_count - 1);
    return 0;
}

int intel_fake_agp_insert_entries(struct agp_memory *mem, off_t pg_start, int type)
{
    if (intel_private.clear_fake_agp) {
        unsigned int start = intel_private.stolen_size / PAGE_SIZE;
        unsigned int end = intel_private.gtt_mappable_entries;
        if (start < end)
            clear_entries(start, end - start);
        intel_private.clear_fake_agp = false;
    }

    if (chip().gen == 1 && type == static_cast<int>(AGP_DCACHE_MEMORY))
        return i810_insert_dcache_entries(mem, pg_start, type);

    int ret = 0;
    if (mem->page_count == 0)
        goto out;
    ret = -EINVAL;
    if (agp_check_insert_range(pg_start, mem->page_count, static_cast<int>(intel_private.gtt_total_entries)))
        goto out;
    if (type != static_cast<int>(mem->type))
        goto out;
    if (!chip().check_flags(static_cast<unsigned int>(type)))
        goto out;
    ret = -EBUSY;
    if (entries_busy(pg_start, mem->page_count))
        goto out;
    if (!mem->is_flushed)
        global_cache_flush();
    for (size_t i = 0; i < mem->page_count; i++)
        chip().write_entry(page_to_phys(mem->pages[i]), static_cast<unsigned int>(pg_start + i),
                           static_cast<unsigned int>(type));
    (void)readl(intel_private.gtt + pg_start + mem->page_count - 1);
    ret = 0;
out:
    mem->is_flushed = true;
    return ret;
}

int intel_fake_agp_remove_entries(struct agp_memory *mem, off_t pg_start, int)
{
    if (mem->page_count == 0)
        return 0;
    if (agp_check_insert_range(pg_start, mem->page_count, static_cast<int>(intel_private.gtt_total_entries)))
        return -EINVAL;
    clear_entries(static_cast<unsigned int>(pg_start), static_cast<unsigned int>(mem->page_count));
    return 0;
}

struct agp_memory *alloc_dcache_block(size_t pg_count)
{
    if (chip().gen != 1 || pg_count != static_cast<size_t>(intel_private.num_dcache_entries) || !pg_count)
        return nullptr;
    auto *mem = static_cast<struct agp_memory *>(kzalloc(sizeof(struct agp_memory), GFP_KERNEL_CTX));
    if (!mem)
        return nullptr;
    mem->key = agp_get_key();
    if (mem->key < 0) {
        kfree(mem);
        return nullptr;
    }
    mem->page_count = pg_count;
    mem->num_scratch_pages = 0;
    mem->type = AGP_DCACHE_MEMORY;
    return mem;
}

// Four contiguous uncached pages for a chip that needs a physical block.
struct page *i8xx_alloc_pages()
{
    struct page *page = alloc_pages(GFP_KERNEL_CTX | GFP_ZONE_DMA32, 2);
    if (!page)
        return nullptr;
    if (set_pages_uc(page, 4) < 0) {
        set_pages_wb(page, 4);
        __free_pages(page, 2);
        return nullptr;
    }
    get_page(page);
    atomic_inc(&agp_bridge->current_memory_agp);
    return page;
}

void i8xx_destroy_pages(struct page *page)
{
    if (!page)
        return;
    set_pages_wb(page, 4);
    put_page(page);
    __free_pages(page, 2);
    atomic_dec(&agp_bridge->current_memory_agp);
}

struct agp_memory *alloc_physical_block(size_t pg_count)
{
    struct page *page;
    if (pg_count == 1)
        page = agp_bridge->driver->agp_alloc_page(agp_bridge);
    else if (pg_count == 4)
        page = i8xx_alloc_pages();
    else
        return nullptr;
    if (!page)
        return nullptr;
    struct agp_memory *mem = agp_create_memory(static_cast<int>(pg_count));
    if (!mem) {
        if (pg_count == 4) {
            i8xx_destroy_pages(page);
        } else {
            agp_bridge->driver->agp_destroy_page(page, AGP_PAGE_DESTROY_UNMAP);
            agp_bridge->driver->agp_destroy_page(page, AGP_PAGE_DESTROY_FREE);
        }
        return nullptr;
    }
    for (size_t i = 0; i < pg_count; i++)
        mem->pages[i] = page + i;
    mem->page_count = pg_count;
    mem->num_scratch_pages = static_cast<int>(pg_count);
    mem->type = AGP_PHYS_MEMORY;
    mem->physical = static_cast<u32>(page_to_phys(mem->pages[0]));
    return mem;
}

struct agp_memory *intel_fake_agp_alloc_by_type(size_t pg_count, int type)
{
    if (type == static_cast<int>(AGP_DCACHE_MEMORY))
        return alloc_dcache_block(pg_count);
    if (type == static_cast<int>(AGP_PHYS_MEMORY))
        return alloc_physical_block(pg_count);
    return nullptr;
}

void intel_i810_free_by_type(struct agp_memory *curr)
{
    agp_free_key(curr->key);
    if (curr->type == AGP_PHYS_MEMORY) {
        if (curr->page_count == 4) {
            i8xx_destroy_pages(curr->pages[0]);
        } else {
            agp_bridge->driver->agp_destroy_page(curr->pages[0], AGP_PAGE_DESTROY_UNMAP);
            agp_bridge->driver->agp_destroy_page(curr->pages[0], AGP_PAGE_DESTROY_FREE);
        }
    }
    if (curr->pages)
        agp_free_page_array(curr);
    kfree(curr);
}

constexpr struct agp_bridge_driver make_fake_agp_driver()
{
    struct agp_bridge_driver d{};
    d.owner = THIS_MODULE;
    d.aperture_sizes = intel_fake_agp_sizes;
    d.num_aperture_sizes = 5;
    d.size_type = FIXED_APER_SIZE;
    d.needs_scratch_page = false;
    d.masks = nullptr;
    d.fetch_size = intel_fake_agp_fetch_size;
    d.configure = intel_fake_agp_configure;
    d.agp_enable = intel_fake_agp_enable;
    d.cleanup = intel_gtt_cleanup;
    d.tlb_flush = intel_fake_agp_tlbflush;
    d.mask_memory = nullptr;
    d.cache_flush = global_cache_flush;
    d.create_gatt_table = intel_fake_agp_create_gatt_table;
    d.free_gatt_table = intel_fake_agp_free_gatt_table;
    d.insert_memory = intel_fake_agp_insert_entries;
    d.remove_memory = intel_fake_agp_remove_entries;
    d.alloc_by_type = intel_fake_agp_alloc_by_type;
    d.free_by_type = intel_i810_free_by_type;
    d.agp_alloc_page = agp_generic_alloc_page;
    d.agp_alloc_pages = agp_generic_alloc_pages;
    d.agp_destroy_page = agp_generic_destroy_page;
    d.agp_destroy_pages = agp_generic_destroy_pages;
    d.agp_type_to_mask_type = nullptr;
    return d;
}

constinit const struct agp_bridge_driver intel_fake_agp_driver = make_fake_agp_driver();

void attach_fake_agp(struct pci_dev *bridge_pdev, struct agp_bridge_data *bridge)
{
    bridge->driver = &intel_fake_agp_driver;
    bridge->dev_private_data = &intel_private;
    bridge->dev = bridge_pdev;
}

// The graphics device of a row: the given one if its id matches, else the
// first one present that is function 0 of its slot.
struct pci_dev *find_gmch(unsigned int device, struct pci_dev *gpu)
{
    if (gpu)
        return gpu->device == device ? pci_dev_get(gpu) : nullptr;
    // pci_get_device drops the reference of the device it goes on from;
    // the one it answers is the one kept.
    struct pci_dev *dev = pci_get_device(PCI_VENDOR_ID_INTEL, device, nullptr);
    if (dev && PCI_FUNC(dev->devfn) != 0)
        dev = pci_get_device(PCI_VENDOR_ID_INTEL, device, dev);
    return dev;
}

} // namespace

extern "C" {

int intel_gmch_probe(struct pci_dev *bridge_pdev, struct pci_dev *gpu, struct agp_bridge_data *bridge)
{
    if (intel_private.driver) {
        intel_private.refcount++;
        // A bridge registered after a graphics driver's probe still needs its table.
        if (bridge)
            attach_fake_agp(bridge_pdev, bridge);
        return 1;
    }

    const struct intel_gtt_chipset *row = nullptr;
    for (const auto &c : intel_gtt_chipsets) {
        struct pci_dev *dev = find_gmch(c.gmch_chip_id, gpu);
        if (dev) {
            intel_private.pcidev = dev;
            intel_private.driver = c.gtt_driver;
            row = &c;
            break;
        }
    }
    if (!row)
        return 0;

    intel_private.refcount++;
    if (bridge)
        attach_fake_agp(bridge_pdev, bridge);
    intel_private.bridge_dev = pci_dev_get(bridge_pdev);
    dev_info(&bridge_pdev->dev, "Intel %s Chipset\n", row->name);

    u64 mask = DMA_BIT_MASK(chip().dma_mask_size);
    if (dma_set_mask(&intel_private.pcidev->dev, mask))
        dev_err(&intel_private.pcidev->dev, "set gfx device dma mask %d-bit failed!\n",
                static_cast<int>(chip().dma_mask_size));
    else
        intel_private.pcidev->dev.coherent_dma_mask = mask;

    if (intel_gtt_init() != 0) {
        intel_gmch_remove();
        return 0;
    }
    return 1;
}
EXPORT_SYMBOL(intel_gmch_probe);

void intel_gmch_remove(void)
{
    if (intel_private.refcount <= 0)
        return;
    if (--intel_private.refcount)
        return;
    // A graphics driver alone never ran the bridge's cleanup.
    intel_gtt_cleanup();
    if (intel_private.pcidev)
        pci_dev_put(intel_private.pcidev);
    if (intel_private.bridge_dev)
        pci_dev_put(intel_private.bridge_dev);
    // Nothing of this chip is left for the next probe.
    intel_private = intel_gtt_private{};
}
EXPORT_SYMBOL(intel_gmch_remove);

bool intel_enable_gtt(void)
{
    if (!intel_private.driver || !intel_private.gtt)
        return false;
    if (chip().gen == 2) {
        u16 gmch;
        pci_read_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, &gmch);
        gmch |= I830_GMCH_ENABLED;
        pci_write_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, gmch);
        pci_read_config_word(intel_private.bridge_dev, I830_GMCH_CTRL, &gmch);
        if (!(gmch & I830_GMCH_ENABLED)) {
            dev_err(&intel_private.pcidev->dev, "failed to enable the GTT: GMCH_CTRL=%x\n", gmch);
            return false;
        }
    }
    // The write buffers drain before and after the table moves.
    if (chip().gen >= 3)
        reg_write(GFX_FLSH_CNTL, 0);
    reg_write(I810_PGETBL_CTL, intel_private.PGETBL_save);
    if (chip().has_pgtbl_enable && !(reg_read(I810_PGETBL_CTL) & I810_PGETBL_ENABLED)) {
        dev_err(&intel_private.pcidev->dev, "failed to enable the GTT: PGETBL=%x [expected %x]\n",
                reg_read(I810_PGETBL_CTL), intel_private.PGETBL_save);
        return false;
    }
    if (chip().gen >= 3)
        reg_write(GFX_FLSH_CNTL, 0);
    return true;
}
EXPORT_SYMBOL(intel_enable_gtt);

void intel_gtt_get(size_t *gtt_total, size_t *stolen_size, phys_addr_t *mappable_base, unsigned long *mappable_end)
{
    *gtt_total = static_cast<size_t>(intel_private.gtt_total_entries) << PAGE_SHIFT;
    *stolen_size = intel_private.stolen_size;
    *mappable_base = intel_private.gma_bus_addr;
    *mappable_end = static_cast<unsigned long>(intel_private.gtt_mappable_entries) << PAGE_SHIFT;
}
EXPORT_SYMBOL(intel_gtt_get);

void intel_gtt_insert_sg_entries(struct sg_table *st, unsigned int pg_start, unsigned int flags)
{
    if (!intel_private.gtt)
        return;
    unsigned int total = intel_private.gtt_total_entries;
    unsigned int j = pg_start;
    struct scatterlist *sg = st->sgl;
    for (unsigned int i = 0; i < st->nents && sg; i++, sg = sg_next(sg)) {
        unsigned int len = sg_dma_len(sg) >> PAGE_SHIFT;
        // Pages past the table's end have no entry to go to.
        for (unsigned int m = 0; m < len && j < total; m++) {
            dma_addr_t addr = sg_dma_address(sg) + (static_cast<dma_addr_t>(m) << PAGE_SHIFT);
            chip().write_entry(addr, j, flags);
            j++;
        }
    }
    if (j != pg_start)
        (void)readl(intel_private.gtt + j - 1);
}
EXPORT_SYMBOL(intel_gtt_insert_sg_entries);

void intel_gtt_clear_range(unsigned int first_entry, unsigned int num_entries)
{
    if (!intel_private.gtt)
        return;
    clear_entries(first_entry, num_entries);
}
EXPORT_SYMBOL(intel_gtt_clear_range);

void intel_gtt_chipset_flush(void)
{
    if (intel_private.driver && chip().chipset_flush)
        chip().chipset_flush();
}
EXPORT_SYMBOL(intel_gtt_chipset_flush);

} // extern "C"
