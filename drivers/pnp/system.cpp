// The "system" driver: motherboard resource devices (PNP0c01, PNP0c02)
// reserve their ranges in the kernel's resource trees, so that no other
// driver takes them.  The reservations are left not busy: drivers may
// still request sub-ranges of them.
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

const struct pnp_device_id pnp_dev_table[] = {
    {"PNP0c02", 0}, // general ID for reserving resources
    {"PNP0c01", 0}, // memory controller
    {"", 0},
};

void reserve_range(pnp_dev *dev, struct resource *r, int port)
{
    char *regionid = static_cast<char *>(kmalloc(16, GFP_KERNEL_CTX));
    if (!regionid)
        return;
    snprintf(regionid, 16, "pnp %s", dev_name(&dev->dev));

    resource_size_t start = r->start, end = r->end;
    struct resource *res;
    if (port)
        res = request_region(start, end - start + 1, regionid);
    else
        res = request_mem_region(start, end - start + 1, regionid);
    if (res)
        res->flags &= ~IORESOURCE_BUSY;
    else
        kfree(regionid);

    dev_info(&dev->dev, "%pR %s reserved\n", r, res ? "has been" : "could not be");
}

void reserve_resources_of_dev(pnp_dev *dev)
{
    struct resource *res;
    for (unsigned int i = 0; (res = pnp_get_resource(dev, IORESOURCE_IO, i)); i++) {
        if (res->flags & IORESOURCE_DISABLED)
            continue;
        if (res->start == 0)
            continue; // disabled
        if (res->start < 0x100)
            // Below 0x100 only the ISA and motherboard legacy ports live:
            // their own drivers claim them.
            continue;
        if (res->end < res->start)
            continue; // invalid
        reserve_range(dev, res, 1);
    }
    for (unsigned int i = 0; (res = pnp_get_resource(dev, IORESOURCE_MEM, i)); i++) {
        if (res->flags & IORESOURCE_DISABLED)
            continue;
        reserve_range(dev, res, 0);
    }
}

int system_pnp_probe(struct pnp_dev *dev, const struct pnp_device_id *)
{
    reserve_resources_of_dev(dev);
    return 0;
}

} // namespace

struct pnp_driver system_pnp_driver = {
    .name = "system",
    .id_table = pnp_dev_table,
    .flags = PNP_DRIVER_RES_DO_NOT_CHANGE,
    .probe = system_pnp_probe,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {},
};

static int __init pnp_system_init(void) { return pnp_register_driver(&system_pnp_driver); }
fs_initcall(pnp_system_init);
