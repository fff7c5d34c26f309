// _CRS descriptors to the kernel's resource records: memory, I/O,
// address-space windows and interrupts (registered with the interrupt
// layer on the way), and the list of a device's current resources that
// platform devices and PnP are built from.
#include <tovix/acpi_bus.h>
#include <tovix/acpi/kit_rs.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ioport.h>
#include <tovix/list.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/io_apic.h>

#include "internal.h"

namespace {

struct res_proc_context {
    struct list_head *list;
    int (*preproc)(struct acpi_resource *, void *);
    void *preproc_data;
    int count;
    int error;
};

acpi_status acpi_dev_new_resource_entry(const struct resource *r, struct res_proc_context *c)
{
    auto *rentry = static_cast<struct resource_list_entry *>(
        kmalloc(sizeof(struct resource_list_entry), GFP_KERNEL_CTX));
    if (!rentry) {
        c->error = -ENOMEM;
        return AE_NO_MEMORY;
    }
    rentry->res = *r;
    list_add_tail(&rentry->node, c->list);
    c->count++;
    return AE_OK;
}

acpi_status acpi_dev_process_resource(struct acpi_resource *ares, void *context)
{
    auto *c = static_cast<struct res_proc_context *>(context);
    if (c->preproc) {
        int ret = c->preproc(ares, c->preproc_data);
        if (ret < 0) {
            c->error = ret;
            return AE_CTRL_TERMINATE;
        }
        if (ret > 0)
            return AE_OK;
    }
    struct resource r = {};
    if (acpi_dev_resource_memory(ares, &r) || acpi_dev_resource_io(ares, &r) ||
        acpi_dev_resource_address_space(ares, &r) || acpi_dev_resource_ext_address_space(ares, &r))
        return acpi_dev_new_resource_entry(&r, c);
    for (int i = 0; acpi_dev_resource_interrupt(ares, i, &r); i++) {
        acpi_status status = acpi_dev_new_resource_entry(&r, c);
        if (ACPI_FAILURE(status))
            return status;
    }
    return AE_OK;
}

void acpi_dev_memresource_set(struct resource *res, u64 start, u64 len, u8 write_protect)
{
    res->start = (resource_size_t)start;
    res->end = (resource_size_t)(start + len - 1);
    res->flags = IORESOURCE_MEM;
    if (write_protect == ACPI_READ_WRITE_MEMORY)
        res->flags |= ACPI_RES_MEM_WRITEABLE;
    if (len == 0)
        res->flags |= IORESOURCE_DISABLED;
}

void acpi_dev_ioresource_set(struct resource *res, u64 start, u64 len, u8 io_decode)
{
    u64 end = start + len - 1;
    res->start = (resource_size_t)start;
    res->end = (resource_size_t)end;
    res->flags = IORESOURCE_IO;
    if (io_decode == ACPI_DECODE_16)
        res->flags |= ACPI_RES_IO_16BIT_ADDR;
    if (end < start || end >= 0x10003)
        res->flags |= IORESOURCE_DISABLED;
}

// One 64-bit address-space record to a resource (shared by the plain and
// the extended forms).
void acpi_dev_addr_to_resource(struct resource *res, u8 resource_type, u8 producer_consumer,
                               u64 minimum, u64 maximum, u64 granularity,
                               const union acpi_resource_attribute *info)
{
    res->start = (resource_size_t)minimum;
    res->end = (resource_size_t)maximum;
    u64 len = maximum - minimum + 1;
    switch (resource_type) {
    case ACPI_MEMORY_RANGE:
        res->flags = IORESOURCE_MEM;
        if (info->mem.write_protect == ACPI_READ_WRITE_MEMORY)
            res->flags |= ACPI_RES_MEM_WRITEABLE;
        if (len == 0)
            res->flags |= IORESOURCE_DISABLED;
        break;
    case ACPI_IO_RANGE: {
        res->flags = IORESOURCE_IO;
        if (granularity != 0xFFF)
            res->flags |= ACPI_RES_IO_16BIT_ADDR;
        u64 end = minimum + len - 1;
        if (end < minimum || end >= 0x10003)
            res->flags |= IORESOURCE_DISABLED;
        break;
    }
    case ACPI_BUS_NUMBER_RANGE:
        res->flags = IORESOURCE_BUS;
        break;
    default:
        res->flags = 0;
        break;
    }
    if ((resource_type == ACPI_MEMORY_RANGE || resource_type == ACPI_IO_RANGE) &&
        producer_consumer == ACPI_PRODUCER)
        res->flags |= IORESOURCE_WINDOW;
}

} // namespace

extern "C" {

bool acpi_dev_resource_memory(struct acpi_resource *ares, struct resource *res)
{
    u64 start, len;
    u8 write_protect;
    switch (ares->type) {
    case ACPI_RESOURCE_TYPE_MEMORY24:
        // The descriptor counts in units of 256 bytes.
        start = (u64)ares->data.memory24.minimum << 8;
        len = (u64)ares->data.memory24.address_length << 8;
        write_protect = ares->data.memory24.write_protect;
        break;
    case ACPI_RESOURCE_TYPE_MEMORY32:
        start = ares->data.memory32.minimum;
        len = ares->data.memory32.address_length;
        write_protect = ares->data.memory32.write_protect;
        break;
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
        start = ares->data.fixed_memory32.address;
        len = ares->data.fixed_memory32.address_length;
        write_protect = ares->data.fixed_memory32.write_protect;
        break;
    default:
        return false;
    }
    if (!start && !len)
        return false;
    acpi_dev_memresource_set(res, start, len, write_protect);
    return true;
}



bool acpi_dev_resource_io(struct acpi_resource *ares, struct resource *res)
{
    switch (ares->type) {
    case ACPI_RESOURCE_TYPE_IO:
        if (!ares->data.io.minimum && !ares->data.io.address_length)
            return false;
        acpi_dev_ioresource_set(res, ares->data.io.minimum, ares->data.io.address_length,
                                ares->data.io.io_decode);
        return true;
    case ACPI_RESOURCE_TYPE_FIXED_IO:
        if (!ares->data.fixed_io.address && !ares->data.fixed_io.address_length)
            return false;
        acpi_dev_ioresource_set(res, ares->data.fixed_io.address,
                                ares->data.fixed_io.address_length, ACPI_DECODE_10);
        return true;
    default:
        return false;
    }
}


bool acpi_dev_resource_address_space(struct acpi_resource *ares, struct resource *res)
{
    switch (ares->type) {
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
        break;
    default:
        return false;
    }
    struct acpi_resource_address64 addr;
    if (ACPI_FAILURE(acpi_resource_to_address64(ares, &addr)))
        return true;
    acpi_dev_addr_to_resource(res, addr.resource_type, addr.producer_consumer, addr.minimum,
                              addr.maximum, addr.granularity, &addr.info);
    return true;
}

bool acpi_dev_resource_ext_address_space(struct acpi_resource *ares, struct resource *res)
{
    if (ares->type != ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64)
        return false;
    const struct acpi_resource_extended_address64 *a = &ares->data.ext_address64;
    acpi_dev_addr_to_resource(res, a->resource_type, a->producer_consumer, a->minimum, a->maximum,
                              a->granularity, &a->info);
    return true;
}

unsigned long acpi_dev_irq_flags(u8 triggering, u8 polarity, u8 shareable)
{
    unsigned long flags;
    if (triggering == ACPI_LEVEL_SENSITIVE)
        flags = polarity == ACPI_ACTIVE_LOW ? ACPI_RES_IRQ_LOWLEVEL : ACPI_RES_IRQ_HIGHLEVEL;
    else
        flags = polarity == ACPI_ACTIVE_LOW ? ACPI_RES_IRQ_LOWEDGE : ACPI_RES_IRQ_HIGHEDGE;
    if (shareable == ACPI_SHARED)
        flags |= ACPI_RES_IRQ_SHAREABLE;
    return flags | IORESOURCE_IRQ;
}

} // extern "C"

namespace {

void acpi_dev_irqresource_disabled(struct resource *res, u32 gsi)
{
    res->start = gsi;
    res->end = gsi;
    res->flags = IORESOURCE_IRQ | IORESOURCE_DISABLED;
}

void acpi_dev_get_irqresource(struct resource *res, u32 gsi, u8 triggering, u8 polarity,
                              u8 shareable, bool legacy)
{
    // Interrupts 0 (the timer) and 2 (the cascade) are never a device's.
    if (gsi == 0 || gsi == 2) {
        acpi_dev_irqresource_disabled(res, gsi);
        return;
    }
    int trig, pol;
    if (legacy && !acpi_get_override_irq(gsi, &trig, &pol)) {
        u8 t = trig ? ACPI_LEVEL_SENSITIVE : ACPI_EDGE_SENSITIVE;
        u8 p = pol ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH;
        if (triggering != t || polarity != p) {
            pr_warn("ACPI: IRQ %d override to %s, %s\n", gsi, t ? "edge" : "level",
                    p ? "low" : "high");
            triggering = t;
            polarity = p;
        }
    }
    res->flags = acpi_dev_irq_flags(triggering, polarity, shareable);
    int irq = acpi_register_gsi(nullptr, gsi, triggering, polarity);
    if (irq >= 0) {
        res->start = (resource_size_t)irq;
        res->end = (resource_size_t)irq;
    } else {
        acpi_dev_irqresource_disabled(res, gsi);
    }
}

} // namespace

extern "C" {

bool acpi_dev_resource_interrupt(struct acpi_resource *ares, int index, struct resource *res)
{
    switch (ares->type) {
    case ACPI_RESOURCE_TYPE_IRQ: {
        const struct acpi_resource_irq *irq = &ares->data.irq;
        if (index < 0 || index >= irq->interrupt_count) {
            acpi_dev_irqresource_disabled(res, 0);
            return false;
        }
        acpi_dev_get_irqresource(res, irq->interrupts[index], irq->triggering, irq->polarity,
                                 irq->shareable, true);
        return true;
    }
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
        const struct acpi_resource_extended_irq *ext_irq = &ares->data.extended_irq;
        if (index < 0 || index >= ext_irq->interrupt_count) {
            acpi_dev_irqresource_disabled(res, 0);
            return false;
        }
        acpi_dev_get_irqresource(res, ext_irq->interrupts[index], ext_irq->triggering,
                                 ext_irq->polarity, ext_irq->shareable, false);
        return true;
    }
    default:
        return false;
    }
}

void acpi_dev_free_resource_list(struct list_head *list)
{
    struct resource_list_entry *rentry, *tmp;
    list_for_each_entry_safe(rentry, tmp, list, node) {
        list_del(&rentry->node);
        kfree(rentry);
    }
}

int acpi_dev_get_resources(struct acpi_device *adev, struct list_head *list,
                           int (*preproc)(struct acpi_resource *, void *), void *preproc_data)
{
    if (!adev || !adev->handle || !list_empty(list))
        return -EINVAL;
    if (!acpi_has_method(adev->handle, "_CRS"))
        return 0;
    struct res_proc_context c = {list, preproc, preproc_data, 0, 0};
    acpi_status status = acpi_walk_resources(adev->handle, "_CRS", acpi_dev_process_resource, &c);
    if (ACPI_FAILURE(status) || c.error) {
        acpi_dev_free_resource_list(list);
        return c.error ? c.error : -EIO;
    }
    return c.count;
}

} // extern "C"
