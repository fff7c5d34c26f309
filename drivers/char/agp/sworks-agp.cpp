// ServerWorks CNB20 host bridges ("agpgart-serverworks"): the aperture and
// register BARs live on the bridge's function 1, whose register window
// takes the two-level table's directory.  Directory entries outside the
// aperture point at a scratch directory so that no stray access reaches
// a random page.
#include "chipset-agp.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/jiffies.h>
#include <tovix/module.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/x86/processor.h>

namespace {

constexpr int SVWRKS_COMMAND = 0x04;    // 16-bit, in the register window
constexpr int SVWRKS_GATTBASE = 0x04;   // dword
constexpr int SVWRKS_DIRFLUSH = 0x0c;
constexpr int SVWRKS_POSTFLUSH = 0x14;
constexpr int SVWRKS_TLBFLUSH_CTRL = 0x02; // byte
constexpr int SVWRKS_AGP_ENABLE = 0x60;
constexpr int SVWRKS_CACHING = 0x4b;
constexpr int SVWRKS_FEATURE = 0x68;

using serverworks_page_map = agp_lvl2_page_map;

struct serverworks_private : agp_lvl2_tables {
    struct pci_dev *svrwrks_dev;
    volatile u8 __iomem *registers;
    serverworks_page_map scratch_dir;
    int gart_addr_ofs;
    int mm_addr_ofs;
};

constinit serverworks_private serverworks_private_data = {};
constinit serverworks_page_map sworks_directory = {};

constexpr struct aper_size_info_lvl2 serverworks_sizes[7] = {
    {2048, 524288, 0x80000000}, {1024, 262144, 0xc0000000}, {512, 131072, 0xe0000000}, {256, 65536, 0xf0000000},
    {128, 32768, 0xf8000000},   {64, 16384, 0xfc000000},    {32, 8192, 0xfe000000},
};

constexpr struct gatt_mask serverworks_masks[] = {{.mask = 1, .type = 0}};

// The aperture BAR answers its size through the bits a write of
// 0xFE000000 leaves set.
int serverworks_fetch_size(void)
{
    struct pci_dev *dev = serverworks_private_data.svrwrks_dev;
    int ofs = serverworks_private_data.gart_addr_ofs;
    u32 saved, temp;
    pci_read_config_dword(dev, ofs, &saved);
    pci_write_config_dword(dev, ofs, 0xfe000000);
    pci_read_config_dword(dev, ofs, &temp);
    pci_write_config_dword(dev, ofs, saved);
    temp &= 0xfe000000;

    const auto *sizes = agp_size_as<aper_size_info_lvl2>(agp_bridge->driver->aperture_sizes);
    for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
        if (temp == sizes[i].size_value) {
            agp_bridge->previous_size = agp_bridge->current_size = (void *)(sizes + i);
            agp_bridge->aperture_size_idx = i;
            return sizes[i].size;
        }
    }
    return 0;
}

// Waits while the register still reads 1: false after 3 s.
template <class Read> bool wait_while_one(Read read)
{
    unsigned long timeout = jiffies + 3 * HZ;
    while (read() == 1) {
        if (time_after(jiffies, timeout))
            return false;
        cpu_relax();
    }
    return true;
}

void serverworks_tlbflush(struct agp_memory *)
{
    volatile u8 __iomem *regs = serverworks_private_data.registers;
    writeb(1, regs + SVWRKS_POSTFLUSH);
    if (!wait_while_one([regs] { return (u32)readb(regs + SVWRKS_POSTFLUSH); }))
        dev_err(&agp_bridge->dev->dev, "TLB post flush took more than 3 seconds\n");
    writel(1, regs + SVWRKS_DIRFLUSH);
    if (!wait_while_one([regs] { return readl(regs + SVWRKS_DIRFLUSH); }))
        dev_err(&agp_bridge->dev->dev, "TLB Dir flush took more than 3 seconds\n");
}

int serverworks_configure(void)
{
    struct pci_dev *svr = serverworks_private_data.svrwrks_dev;
    u32 temp;
    pci_read_config_dword(svr, serverworks_private_data.mm_addr_ofs, &temp);
    temp &= PCI_BASE_ADDRESS_MEM_MASK;
    auto *regs = static_cast<volatile u8 __iomem *>(ioremap_nocache(temp, 4096));
    if (!regs) {
        dev_err(&agp_bridge->dev->dev, "can't ioremap(%#x)\n", temp);
        return -ENOMEM;
    }
    serverworks_private_data.registers = regs;

    writeb(0x0a, regs + SVWRKS_TLBFLUSH_CTRL);
    (void)readb(regs + SVWRKS_TLBFLUSH_CTRL);
    writel((u32)agp_bridge->gatt_bus_addr, regs + SVWRKS_GATTBASE);
    (void)readl(regs + SVWRKS_GATTBASE);
    u16 cap_reg = readw(regs + SVWRKS_COMMAND);
    writew((u16)((cap_reg & ~7u) | 4), regs + SVWRKS_COMMAND);
    (void)readw(regs + SVWRKS_COMMAND);

    u8 enable;
    pci_read_config_byte(svr, SVWRKS_AGP_ENABLE, &enable);
    pci_write_config_byte(svr, SVWRKS_AGP_ENABLE, (u8)(enable | 1));
    serverworks_tlbflush(nullptr);

    struct pci_dev *dev = agp_bridge->dev;
    agp_bridge->capndx = pci_find_capability(dev, PCI_CAP_ID_AGP);
    pci_read_config_dword(dev, agp_bridge->capndx + PCI_AGP_STATUS, &agp_bridge->mode);

    u8 b;
    pci_read_config_byte(dev, SVWRKS_CACHING, &b);
    pci_write_config_byte(dev, SVWRKS_CACHING, (u8)(b & ~3u));
    pci_read_config_byte(dev, SVWRKS_FEATURE, &b);
    pci_write_config_byte(dev, SVWRKS_FEATURE, (u8)(b | 0x40));
    return 0;
}

void serverworks_cleanup(void)
{
    if (!serverworks_private_data.registers)
        return;
    serverworks_tlbflush(nullptr);
    iounmap(serverworks_private_data.registers);
    serverworks_private_data.registers = nullptr;
}

int serverworks_free_gatt_table(struct agp_bridge_data *bridge)
{
    agp_lvl2_free_tables(&serverworks_private_data);
    agp_lvl2_free_directory(bridge, &sworks_directory);
    agp_lvl2_free_page_map(&serverworks_private_data.scratch_dir);
    return 0;
}

int serverworks_create_gatt_table(struct agp_bridge_data *bridge)
{
    const auto *size = agp_size_as<aper_size_info_lvl2>(bridge->current_size);
    serverworks_page_map *scratch = &serverworks_private_data.scratch_dir;
    if (agp_lvl2_create_page_map(scratch, (u32)bridge->scratch_page))
        return -ENOMEM;
    if (agp_lvl2_create_directory(bridge, &sworks_directory, (u32)(__pa(scratch->real) | 1))) {
        agp_lvl2_free_page_map(scratch);
        return -ENOMEM;
    }
    if (agp_lvl2_create_tables(bridge, &serverworks_private_data, size->num_entries)) {
        agp_lvl2_free_directory(bridge, &sworks_directory);
        agp_lvl2_free_page_map(scratch);
        return -ENOMEM;
    }
    u32 temp;
    pci_read_config_dword(serverworks_private_data.svrwrks_dev, serverworks_private_data.gart_addr_ofs, &temp);
    bridge->gart_bus_addr = temp & PCI_BASE_ADDRESS_MEM_MASK;
    agp_lvl2_point_directory(bridge, &serverworks_private_data);
    return 0;
}

bool sworks_types_ok(struct agp_memory *mem, int type) { return type == 0 && mem->type == 0; }

int serverworks_insert_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    return agp_lvl2_insert(mem->bridge, &serverworks_private_data, mem, pg_start, sworks_types_ok(mem, type), true);
}

int serverworks_remove_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    return agp_lvl2_remove(mem->bridge, &serverworks_private_data, mem, pg_start, sworks_types_ok(mem, type), true);
}

// The bridge's function 1 carries the AGP status and command; fast writes
// and AGP 3 mode are never used.
void serverworks_agp_enable(struct agp_bridge_data *bridge, u32 mode)
{
    struct pci_dev *svr = serverworks_private_data.svrwrks_dev;
    u32 command;
    pci_read_config_dword(svr, bridge->capndx + PCI_AGP_STATUS, &command);
    command = agp_collect_device_status(bridge, mode, command);
    command &= ~0x10u; // fast writes
    command &= ~0x08u; // AGP 3 mode
    command |= 0x100;
    pci_write_config_dword(svr, bridge->capndx + PCI_AGP_COMMAND, command);
    agp_device_command(command, false);
}

constinit const struct agp_bridge_driver sworks_driver = {
    .owner = THIS_MODULE,
    .aperture_sizes = serverworks_sizes,
    .num_aperture_sizes = 7,
    .size_type = LVL2_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = false,
    .masks = serverworks_masks,
    .fetch_size = serverworks_fetch_size,
    .configure = serverworks_configure,
    .agp_enable = serverworks_agp_enable,
    .cleanup = serverworks_cleanup,
    .tlb_flush = serverworks_tlbflush,
    .mask_memory = agp_generic_mask_memory,
    .cache_flush = global_cache_flush,
    .create_gatt_table = serverworks_create_gatt_table,
    .free_gatt_table = serverworks_free_gatt_table,
    .insert_memory = serverworks_insert_memory,
    .remove_memory = serverworks_remove_memory,
    .alloc_by_type = agp_generic_alloc_by_type,
    .free_by_type = agp_generic_free_by_type,
    .agp_alloc_page = agp_generic_alloc_page,
    .agp_alloc_pages = agp_generic_alloc_pages,
    .agp_destroy_page = agp_generic_destroy_page,
    .agp_destroy_pages = agp_generic_destroy_pages,
    .agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

int agp_serverworks_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    int cap_ptr = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    switch (pdev->device) {
    case 0x0006:
        dev_err(&pdev->dev, "ServerWorks CNB20HE is unsupported due to lack of documentation\n");
        return -ENODEV;
    case 0x0007:
    case 0x0008:
    case 0x0009:
        break;
    default:
        if (cap_ptr)
            dev_err(&pdev->dev, "unsupported Serverworks chipset [%04x/%04x]\n", pdev->vendor, pdev->device);
        return -ENODEV;
    }

    struct pci_dev *bridge_dev = pci_get_domain_bus_and_slot(0, pdev->bus->number, PCI_DEVFN(0, 1));
    if (!bridge_dev) {
        dev_info(&pdev->dev, "can't find secondary device\n");
        return -ENODEV;
    }
    serverworks_private_data.svrwrks_dev = bridge_dev;
    serverworks_private_data.gart_addr_ofs = 0x10;

    u32 temp, temp2;
    pci_read_config_dword(bridge_dev, 0x10, &temp);
    if (temp & PCI_BASE_ADDRESS_MEM_TYPE_64) {
        pci_read_config_dword(bridge_dev, 0x14, &temp2);
        if (temp2) {
            dev_info(&pdev->dev, "64 bit aperture address, but top bits are not zero; disabling AGP\n");
            goto fail;
        }
        serverworks_private_data.mm_addr_ofs = 0x18;
    } else {
        serverworks_private_data.mm_addr_ofs = 0x14;
    }
    pci_read_config_dword(bridge_dev, serverworks_private_data.mm_addr_ofs, &temp);
    if (temp & PCI_BASE_ADDRESS_MEM_TYPE_64) {
        pci_read_config_dword(bridge_dev, serverworks_private_data.mm_addr_ofs + 4, &temp2);
        if (temp2) {
            dev_info(&pdev->dev, "64 bit MMIO address, but top bits are not zero; disabling AGP\n");
            goto fail;
        }
    }

    {
        struct agp_bridge_data *bridge = agp_alloc_bridge();
        if (!bridge) {
            pci_dev_put(bridge_dev);
            serverworks_private_data.svrwrks_dev = nullptr;
            return -ENOMEM;
        }
        bridge->driver = &sworks_driver;
        bridge->dev_private_data = &serverworks_private_data;
        bridge->dev = pci_dev_get(pdev);
        pci_set_drvdata(pdev, bridge);
        int r = agp_add_bridge(bridge);
        if (r) {
            pci_dev_put(pdev);
            pci_dev_put(bridge_dev);
            serverworks_private_data.svrwrks_dev = nullptr;
        }
        return r;
    }

fail:
    pci_dev_put(bridge_dev);
    serverworks_private_data.svrwrks_dev = nullptr;
    return -ENODEV;
}

void agp_serverworks_remove(struct pci_dev *pdev)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    struct pci_dev *held = bridge->dev;
    agp_remove_bridge(bridge);
    agp_put_bridge(bridge);
    pci_dev_put(held);
    pci_dev_put(serverworks_private_data.svrwrks_dev);
    serverworks_private_data.svrwrks_dev = nullptr;
}

constinit const struct pci_device_id agp_serverworks_pci_table[] = {AGP_HOST_BRIDGE(0x1166, PCI_ANY_ID), {}};


} // namespace

constinit struct pci_driver agp_serverworks_pci_driver =
    agp_pci_driver("agpgart-serverworks", agp_serverworks_pci_table, agp_serverworks_probe, agp_serverworks_remove);

namespace {
int agp_serverworks_init(void)
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_serverworks_pci_driver);
}
device_initcall(agp_serverworks_init);

} // namespace
