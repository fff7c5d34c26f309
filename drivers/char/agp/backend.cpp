// The AGP core's registry: bridges registered by chipset drivers, the one
// `agp_bridge` that single-bridge users act on, the per-bridge set-up and
// teardown (scratch page, aperture size, GATT, key bitmap, chipset
// configuration), the allocation limit and the "agp=" boot option.
//
// Registration and removal run from chipset probes and removes, which the
// driver core serialises; nothing here takes a lock of its own.
#include <tovix/capability.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

#include "agp.h"

namespace {

constexpr struct agp_version agp_current_version = {.major = 0, .minor = 103};

// (system memory MB, AGP limit MB): the limit is interpolated between the
// two rows around the machine's memory and extrapolated past the last.
struct agp_max_row {
    int mem;
    int agp;
};
constexpr agp_max_row maxes_table[9] = {
    {0, 0},       {32, 4},      {64, 28},      {128, 96},     {256, 204},
    {512, 440},   {1024, 942},  {2048, 1920},  {4096, 3932},
};

struct device *bridge_device(struct agp_bridge_data *bridge) { return &bridge->dev->dev; }

// Everything registration set up, in the reverse order; `free_gatt` and
// `free_keys` say how far set-up got.
void agp_backend_cleanup_partial(struct agp_bridge_data *bridge, bool free_gatt, bool free_keys)
{
    const struct agp_bridge_driver *drv = bridge->driver;
    if (drv->needs_scratch_page && bridge->scratch_page_page) {
        drv->agp_destroy_page(bridge->scratch_page_page, AGP_PAGE_DESTROY_UNMAP);
        drv->agp_destroy_page(bridge->scratch_page_page, AGP_PAGE_DESTROY_FREE);
        bridge->scratch_page_page = nullptr;
    }
    if (free_gatt)
        drv->free_gatt_table(bridge);
    if (free_keys) {
        kfree(bridge->key_list);
        bridge->key_list = nullptr;
    }
}

int agp_backend_initialize(struct agp_bridge_data *bridge)
{
    const struct agp_bridge_driver *drv = bridge->driver;
    bridge->version = &agp_current_version;
    bridge->max_memory_agp = agp_find_max_mb(totalram_pages >> (20 - PAGE_SHIFT)) * 256;

    if (drv->needs_scratch_page) {
        struct page *page = drv->agp_alloc_page(bridge);
        if (!page) {
            dev_err(bridge_device(bridge), "can't get memory for scratch page\n");
            return -ENOMEM;
        }
        bridge->scratch_page_page = page;
        bridge->scratch_page_dma = page_to_phys(page);
        bridge->scratch_page = drv->mask_memory(bridge, bridge->scratch_page_dma, 0);
    }

    if (drv->fetch_size() == 0) {
        dev_err(bridge_device(bridge), "can't determine aperture size\n");
        agp_backend_cleanup_partial(bridge, false, false);
        return -EINVAL;
    }
    if (drv->create_gatt_table(bridge)) {
        dev_err(bridge_device(bridge), "can't get memory for graphics translation table\n");
        agp_backend_cleanup_partial(bridge, false, false);
        return -ENOMEM;
    }
    bridge->key_list = static_cast<unsigned long *>(kzalloc(MAXKEY / 8, GFP_KERNEL_CTX));
    if (!bridge->key_list) {
        dev_err(bridge_device(bridge), "can't allocate memory for key lists\n");
        agp_backend_cleanup_partial(bridge, true, false);
        return -ENOMEM;
    }
    if (drv->configure()) {
        dev_err(bridge_device(bridge), "error configuring host chipset\n");
        agp_backend_cleanup_partial(bridge, true, true);
        return -EINVAL;
    }
    INIT_LIST_HEAD(&bridge->mapped_list);
    spin_lock_init(&bridge->mapped_lock);
    return 0;
}

void agp_backend_cleanup(struct agp_bridge_data *bridge)
{
    const struct agp_bridge_driver *drv = bridge->driver;
    if (drv->cleanup)
        drv->cleanup();
    if (drv->free_gatt_table)
        drv->free_gatt_table(bridge);
    kfree(bridge->key_list);
    bridge->key_list = nullptr;
    if (drv->agp_destroy_page && drv->needs_scratch_page && bridge->scratch_page_page) {
        drv->agp_destroy_page(bridge->scratch_page_page, AGP_PAGE_DESTROY_UNMAP);
        drv->agp_destroy_page(bridge->scratch_page_page, AGP_PAGE_DESTROY_FREE);
        bridge->scratch_page_page = nullptr;
    }
}

} // namespace

extern "C" {

LIST_HEAD(agp_bridges);
EXPORT_SYMBOL(agp_bridges);

struct agp_bridge_data *agp_bridge;
EXPORT_SYMBOL(agp_bridge);

int agp_memory_reserved;
EXPORT_SYMBOL_GPL(agp_memory_reserved);

int agp_off;
EXPORT_SYMBOL(agp_off);
int agp_try_unsupported_boot;
EXPORT_SYMBOL(agp_try_unsupported_boot);

struct agp_bridge_data *agp_generic_find_bridge(struct pci_dev *)
{
    if (list_empty(&agp_bridges))
        return nullptr;
    return agp_bridge;
}
EXPORT_SYMBOL(agp_generic_find_bridge);

struct agp_bridge_data *(*agp_find_bridge)(struct pci_dev *) = agp_generic_find_bridge;
EXPORT_SYMBOL(agp_find_bridge);

int agp_find_max_mb(unsigned long mem_mb)
{
    int i = 1;
    while (i < 8 && mem_mb > static_cast<unsigned long>(maxes_table[i].mem))
        i++;
    const agp_max_row &lo = maxes_table[i - 1];
    const agp_max_row &hi = maxes_table[i];
    long long extra = static_cast<long long>(mem_mb - lo.mem) * (hi.agp - lo.agp) / (hi.mem - lo.mem);
    return lo.agp + static_cast<int>(extra);
}
EXPORT_SYMBOL(agp_find_max_mb);

struct agp_bridge_data *agp_backend_acquire(struct pci_dev *pdev)
{
    struct agp_bridge_data *bridge = agp_find_bridge(pdev);
    if (!bridge)
        return nullptr;
    // One user at a time: only the 0 -> 1 step takes the bridge.
    if (atomic_cmpxchg(&bridge->agp_in_use, 0, 1) != 0)
        return nullptr;
    return bridge;
}
EXPORT_SYMBOL(agp_backend_acquire);

void agp_backend_release(struct agp_bridge_data *bridge)
{
    if (bridge)
        atomic_dec(&bridge->agp_in_use);
}
EXPORT_SYMBOL(agp_backend_release);

struct agp_bridge_data *agp_alloc_bridge(void)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(kzalloc(sizeof(struct agp_bridge_data), GFP_KERNEL_CTX));
    if (!bridge)
        return nullptr;
    atomic_set(&bridge->agp_in_use, 0);
    atomic_set(&bridge->current_memory_agp, 0);
    INIT_LIST_HEAD(&bridge->list);
    INIT_LIST_HEAD(&bridge->mapped_list);
    spin_lock_init(&bridge->mapped_lock);
    if (list_empty(&agp_bridges))
        agp_bridge = bridge;
    return bridge;
}
EXPORT_SYMBOL(agp_alloc_bridge);

void agp_put_bridge(struct agp_bridge_data *bridge)
{
    kfree(bridge);
    if (list_empty(&agp_bridges))
        agp_bridge = nullptr;
}
EXPORT_SYMBOL(agp_put_bridge);

int agp_add_bridge(struct agp_bridge_data *bridge)
{
    if (agp_off) {
        agp_put_bridge(bridge);
        return -ENODEV;
    }
    if (!bridge->dev) {
        pr_debug("agpgart: Erk, registering with no pci_dev!\n");
        agp_put_bridge(bridge);
        return -EINVAL;
    }
    if (!try_module_get(bridge->driver->owner)) {
        dev_info(bridge_device(bridge), "can't lock chipset driver\n");
        agp_put_bridge(bridge);
        return -EINVAL;
    }

    int error = agp_backend_initialize(bridge);
    if (error) {
        dev_info(bridge_device(bridge), "agp_backend_initialize() failed\n");
        module_put(bridge->driver->owner);
        agp_put_bridge(bridge);
        return error;
    }

    if (list_empty(&agp_bridges)) {
        error = agp_frontend_initialize();
        if (error) {
            dev_info(bridge_device(bridge), "agp_frontend_initialize() failed\n");
            agp_backend_cleanup(bridge);
            module_put(bridge->driver->owner);
            agp_put_bridge(bridge);
            return error;
        }
        dev_info(bridge_device(bridge), "AGP aperture is %dM @ 0x%lx\n", bridge->driver->fetch_size(),
                 bridge->gart_bus_addr);
    }
    list_add(&bridge->list, &agp_bridges);
    return 0;
}
EXPORT_SYMBOL_GPL(agp_add_bridge);

void agp_remove_bridge(struct agp_bridge_data *bridge)
{
    agp_backend_cleanup(bridge);
    list_del(&bridge->list);
    if (list_empty(&agp_bridges))
        agp_frontend_cleanup();
    module_put(bridge->driver->owner);
}
EXPORT_SYMBOL_GPL(agp_remove_bridge);

} // extern "C"

namespace {

int agp_setup(char *s)
{
    if (!strcmp(s, "off"))
        agp_off = 1;
    if (!strcmp(s, "try_unsupported"))
        agp_try_unsupported_boot = 1;
    return 1;
}
__setup("agp=", agp_setup);

int agp_init(void)
{
    if (!agp_off)
        pr_info("Tovix agpgart interface v%d.%d\n", agp_current_version.major, agp_current_version.minor);
    return 0;
}
device_initcall(agp_init);

} // namespace
