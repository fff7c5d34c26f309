// PnP ACPI resources: _CRS to current resources, _PRS to options, and the
// current resources back to an _SRS template.  The decoded descriptors are
// the kit's; their conversion to kernel resources is the ACPI resource
// layer's.  Callers hold the device (enumeration, or the device's lock).
#include <tovix/acpi.h>
#include <tovix/acpi_bus.h>
#include <tovix/bitops.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/pci_irq.h>

#include "pnpacpi.h"

namespace {

unsigned char dma_flags(pnp_dev *dev, int type, int bus_master, int transfer)
{
    int flags = 0;
    if (bus_master)
        flags |= IORESOURCE_DMA_MASTER;
    switch (type) {
    case 0: // compatible
        flags |= IORESOURCE_DMA_COMPATIBLE;
        break;
    case 1:
        flags |= IORESOURCE_DMA_TYPEA;
        break;
    case 2:
        flags |= IORESOURCE_DMA_TYPEB;
        break;
    case 3:
        flags |= IORESOURCE_DMA_TYPEF;
        break;
    default:
        dev_err(&dev->dev, "invalid DMA type %d\n", type);
        flags |= IORESOURCE_DMA_COMPATIBLE;
    }
    switch (transfer) {
    case 0:
        flags |= IORESOURCE_DMA_8BIT;
        break;
    case 1:
        flags |= IORESOURCE_DMA_8AND16BIT;
        break;
    case 2:
        flags |= IORESOURCE_DMA_16BIT;
        break;
    default:
        dev_err(&dev->dev, "invalid DMA transfer type %d\n", transfer);
        flags |= IORESOURCE_DMA_8AND16BIT;
    }
    return (unsigned char)flags;
}

// The HP vendor descriptor that carries a memory range (base, length).
const u8 hp_ccsr_uuid[16] = {0xf9, 0xad, 0xe9, 0x69, 0x4f, 0x92, 0x5f, 0xab,
                             0xf6, 0x4a, 0x24, 0xd2, 0x01, 0x37, 0x0e, 0xad};

void pnpacpi_parse_allocated_vendor(pnp_dev *dev, struct acpi_resource_vendor *vendor)
{
    // Byte 0 is the UUID subtype, bytes 1-16 the UUID, then the data.
    if (vendor->byte_length < 17 || vendor->byte_data[0] != 0x02 ||
        memcmp(&vendor->byte_data[1], hp_ccsr_uuid, 16) != 0)
        return;
    int length = vendor->byte_length - 17;
    if (length != 16) {
        dev_err(&dev->dev, "wrong vendor descriptor size; expected %d, found %d bytes\n", 16, length);
        return;
    }
    u64 start, len;
    memcpy(&start, &vendor->byte_data[17], sizeof(start));
    memcpy(&len, &vendor->byte_data[25], sizeof(len));
    pnp_add_mem_resource(dev, (resource_size_t)start, (resource_size_t)(start + len - 1), 0);
}

acpi_status pnpacpi_allocated_resource(struct acpi_resource *res, void *data)
{
    auto *dev = static_cast<pnp_dev *>(data);
    struct resource r{};

    if (acpi_dev_resource_address_space(res, &r) || acpi_dev_resource_ext_address_space(res, &r)) {
        pnp_add_resource(dev, &r);
        return AE_OK;
    }

    r.flags = 0;
    if (acpi_dev_resource_interrupt(res, 0, &r)) {
        if (!(r.flags & IORESOURCE_DISABLED))
            pcibios_penalize_isa_irq((int)r.start, 1);
        pnp_add_resource(dev, &r);
        for (int i = 1; acpi_dev_resource_interrupt(res, i, &r); i++) {
            if (!(r.flags & IORESOURCE_DISABLED))
                pcibios_penalize_isa_irq((int)r.start, 1);
            pnp_add_resource(dev, &r);
        }
        if (res->type == ACPI_RESOURCE_TYPE_IRQ && res->data.irq.interrupt_count > 1 && pnp_can_write(dev)) {
            dev_warn(&dev->dev, "multiple interrupts in _CRS descriptor; configuration can't be changed\n");
            dev->capabilities &= ~PNP_WRITE;
        }
        if (res->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ && res->data.extended_irq.interrupt_count > 1 &&
            pnp_can_write(dev)) {
            dev_warn(&dev->dev, "multiple interrupts in _CRS descriptor; configuration can't be changed\n");
            dev->capabilities &= ~PNP_WRITE;
        }
        return AE_OK;
    } else if (r.flags & IORESOURCE_DISABLED) {
        pnp_add_irq_resource(dev, 0, IORESOURCE_DISABLED);
        return AE_OK;
    }

    switch (res->type) {
    case ACPI_RESOURCE_TYPE_MEMORY24:
    case ACPI_RESOURCE_TYPE_MEMORY32:
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
        if (acpi_dev_resource_memory(res, &r))
            pnp_add_resource(dev, &r);
        break;
    case ACPI_RESOURCE_TYPE_IO:
    case ACPI_RESOURCE_TYPE_FIXED_IO:
        if (acpi_dev_resource_io(res, &r))
            pnp_add_resource(dev, &r);
        break;
    case ACPI_RESOURCE_TYPE_DMA: {
        struct acpi_resource_dma *dma = &res->data.dma;
        if (dma->channel_count == 0 || dma->channels[0] == 0xff) {
            pnp_add_dma_resource(dev, dma->channels[0], IORESOURCE_DISABLED);
        } else {
            unsigned char flags = dma_flags(dev, dma->type, dma->bus_master, dma->transfer);
            pnp_add_dma_resource(dev, dma->channels[0], flags);
        }
        break;
    }
    case ACPI_RESOURCE_TYPE_VENDOR:
        pnpacpi_parse_allocated_vendor(dev, &res->data.vendor);
        break;
    case ACPI_RESOURCE_TYPE_START_DEPENDENT:
    case ACPI_RESOURCE_TYPE_END_DEPENDENT:
    case ACPI_RESOURCE_TYPE_END_TAG:
    case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
        break;
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
        // A range the conversion refused (a bus number range, a zero
        // length): nothing to add.
        break;
    default:
        dev_warn(&dev->dev, "unknown resource type %d in _CRS\n", res->type);
        return AE_ERROR;
    }
    return AE_OK;
}

// ---- options

void pnpacpi_parse_irq_option(pnp_dev *dev, unsigned int option_flags, struct acpi_resource_irq *p)
{
    struct pnp_irq_mask map;
    bitmap_zero(map.bits, PNP_IRQ_NR);
    for (int i = 0; i < p->interrupt_count; i++) {
        if (p->interrupts[i])
            __set_bit(p->interrupts[i], map.bits);
    }
    unsigned char flags = (unsigned char)acpi_dev_irq_flags(p->triggering, p->polarity, p->shareable);
    pnp_register_irq_resource(dev, option_flags, &map, flags);
}

void pnpacpi_parse_ext_irq_option(pnp_dev *dev, unsigned int option_flags, struct acpi_resource_extended_irq *p)
{
    struct pnp_irq_mask map;
    bitmap_zero(map.bits, PNP_IRQ_NR);
    for (int i = 0; i < p->interrupt_count; i++) {
        if (p->interrupts[i]) {
            if (p->interrupts[i] < PNP_IRQ_NR)
                __set_bit(p->interrupts[i], map.bits);
            else
                dev_err(&dev->dev, "ignoring IRQ %d option (too large for %d entry bitmap)\n", p->interrupts[i],
                        PNP_IRQ_NR);
        }
    }
    unsigned char flags = (unsigned char)acpi_dev_irq_flags(p->triggering, p->polarity, p->shareable);
    pnp_register_irq_resource(dev, option_flags, &map, flags);
}

void pnpacpi_parse_dma_option(pnp_dev *dev, unsigned int option_flags, struct acpi_resource_dma *p)
{
    unsigned char map = 0;
    for (int i = 0; i < p->channel_count; i++) {
        if (p->channels[i] < 8)
            map |= (unsigned char)(1u << p->channels[i]);
    }
    unsigned char flags = dma_flags(dev, p->type, p->bus_master, p->transfer);
    pnp_register_dma_resource(dev, option_flags, map, flags);
}

void pnpacpi_parse_address_option(pnp_dev *dev, unsigned int option_flags, struct acpi_resource *r)
{
    struct acpi_resource_address64 addr, *p = &addr;
    if (r->type == ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64) {
        struct acpi_resource_extended_address64 *e = &r->data.ext_address64;
        p->resource_type = e->resource_type;
        p->info = e->info;
        p->minimum = e->minimum;
        p->address_length = e->address_length;
    } else {
        acpi_status status = acpi_resource_to_address64(r, p);
        if (ACPI_FAILURE(status)) {
            dev_warn(&dev->dev, "can't convert resource type %d\n", r->type);
            return;
        }
    }
    if (p->address_length == 0)
        return;

    if (p->resource_type == ACPI_MEMORY_RANGE) {
        unsigned char flags = 0;
        if (p->info.mem.write_protect == ACPI_READ_WRITE_MEMORY)
            flags = IORESOURCE_MEM_WRITEABLE;
        pnp_register_mem_resource(dev, option_flags, p->minimum, p->minimum, 0, p->address_length, flags);
    } else if (p->resource_type == ACPI_IO_RANGE) {
        pnp_register_port_resource(dev, option_flags, p->minimum, p->minimum, 0, p->address_length,
                                   IORESOURCE_IO_FIXED);
    }
}

struct acpipnp_parse_option_s {
    pnp_dev *dev;
    unsigned int option_flags;
};

acpi_status pnpacpi_option_resource(struct acpi_resource *res, void *data)
{
    auto *parse_data = static_cast<acpipnp_parse_option_s *>(data);
    pnp_dev *dev = parse_data->dev;
    unsigned int option_flags = parse_data->option_flags;

    switch (res->type) {
    case ACPI_RESOURCE_TYPE_IRQ:
        pnpacpi_parse_irq_option(dev, option_flags, &res->data.irq);
        break;
    case ACPI_RESOURCE_TYPE_DMA:
        pnpacpi_parse_dma_option(dev, option_flags, &res->data.dma);
        break;
    case ACPI_RESOURCE_TYPE_START_DEPENDENT: {
        int priority;
        switch (res->data.start_dpf.compatibility_priority) {
        case 0:
            priority = PNP_RES_PRIORITY_PREFERRED;
            break;
        case 1:
            priority = PNP_RES_PRIORITY_ACCEPTABLE;
            break;
        case 2:
            priority = PNP_RES_PRIORITY_FUNCTIONAL;
            break;
        default:
            priority = PNP_RES_PRIORITY_INVALID;
            break;
        }
        parse_data->option_flags = pnp_new_dependent_set(dev, priority);
        break;
    }
    case ACPI_RESOURCE_TYPE_END_DEPENDENT:
        parse_data->option_flags = 0;
        break;
    case ACPI_RESOURCE_TYPE_IO: {
        struct acpi_resource_io *io = &res->data.io;
        if (io->address_length)
            pnp_register_port_resource(dev, option_flags, io->minimum, io->maximum, io->alignment,
                                       io->address_length,
                                       io->io_decode == ACPI_DECODE_16 ? IORESOURCE_IO_16BIT_ADDR : 0);
        break;
    }
    case ACPI_RESOURCE_TYPE_FIXED_IO: {
        struct acpi_resource_fixed_io *io = &res->data.fixed_io;
        if (io->address_length)
            pnp_register_port_resource(dev, option_flags, io->address, io->address, 0, io->address_length,
                                       IORESOURCE_IO_FIXED);
        break;
    }
    case ACPI_RESOURCE_TYPE_VENDOR:
    case ACPI_RESOURCE_TYPE_END_TAG:
        break;
    case ACPI_RESOURCE_TYPE_MEMORY24: {
        struct acpi_resource_memory24 *p = &res->data.memory24;
        if (p->address_length)
            pnp_register_mem_resource(dev, option_flags, p->minimum, p->maximum, p->alignment, p->address_length,
                                      p->write_protect == ACPI_READ_WRITE_MEMORY ? IORESOURCE_MEM_WRITEABLE : 0);
        break;
    }
    case ACPI_RESOURCE_TYPE_MEMORY32: {
        struct acpi_resource_memory32 *p = &res->data.memory32;
        if (p->address_length)
            pnp_register_mem_resource(dev, option_flags, p->minimum, p->maximum, p->alignment, p->address_length,
                                      p->write_protect == ACPI_READ_WRITE_MEMORY ? IORESOURCE_MEM_WRITEABLE : 0);
        break;
    }
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32: {
        struct acpi_resource_fixed_memory32 *p = &res->data.fixed_memory32;
        if (p->address_length)
            pnp_register_mem_resource(dev, option_flags, p->address, p->address, 0, p->address_length,
                                      p->write_protect == ACPI_READ_WRITE_MEMORY ? IORESOURCE_MEM_WRITEABLE : 0);
        break;
    }
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
        pnpacpi_parse_address_option(dev, option_flags, res);
        break;
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
        pnpacpi_parse_ext_irq_option(dev, option_flags, &res->data.extended_irq);
        break;
    case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
        break;
    default:
        if (res->type > ACPI_RESOURCE_TYPE_GENERIC_REGISTER) {
            dev_warn(&dev->dev, "unknown resource type %d in _PRS\n", res->type);
            return AE_ERROR;
        }
        break;
    }
    return AE_OK;
}

// The descriptor types an _SRS template carries.
bool pnpacpi_supported_resource(struct acpi_resource *res)
{
    switch (res->type) {
    case ACPI_RESOURCE_TYPE_IRQ:
    case ACPI_RESOURCE_TYPE_DMA:
    case ACPI_RESOURCE_TYPE_IO:
    case ACPI_RESOURCE_TYPE_FIXED_IO:
    case ACPI_RESOURCE_TYPE_MEMORY24:
    case ACPI_RESOURCE_TYPE_MEMORY32:
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
        return true;
    }
    return false;
}

acpi_status pnpacpi_count_resources(struct acpi_resource *res, void *data)
{
    int *res_cnt = static_cast<int *>(data);
    if (pnpacpi_supported_resource(res))
        (*res_cnt)++;
    return AE_OK;
}

// Template records are whole decoded records, so the kit may read any
// field of any type from them.
constexpr u32 kRecordSize = sizeof(struct acpi_resource);

acpi_status pnpacpi_type_resources(struct acpi_resource *res, void *data)
{
    auto **resource = static_cast<struct acpi_resource **>(data);
    if (pnpacpi_supported_resource(res)) {
        (*resource)->type = res->type;
        (*resource)->length = kRecordSize;
        if (res->type == ACPI_RESOURCE_TYPE_IRQ)
            (*resource)->data.irq.descriptor_length = res->data.irq.descriptor_length;
        (*resource)++;
    }
    return AE_OK;
}

void encode_irq(pnp_dev *dev, struct acpi_resource *resource, struct resource *p)
{
    struct acpi_resource_irq *irq = &resource->data.irq;
    if (!p || (p->flags & IORESOURCE_DISABLED)) {
        irq->interrupt_count = 0;
        return;
    }
    u8 triggering, polarity;
    switch (p->flags & (IORESOURCE_IRQ_HIGHEDGE | IORESOURCE_IRQ_LOWEDGE | IORESOURCE_IRQ_HIGHLEVEL |
                        IORESOURCE_IRQ_LOWLEVEL)) {
    case IORESOURCE_IRQ_HIGHEDGE:
        triggering = ACPI_EDGE_SENSITIVE;
        polarity = ACPI_ACTIVE_HIGH;
        break;
    case IORESOURCE_IRQ_LOWEDGE:
        triggering = ACPI_EDGE_SENSITIVE;
        polarity = ACPI_ACTIVE_LOW;
        break;
    case IORESOURCE_IRQ_HIGHLEVEL:
        triggering = ACPI_LEVEL_SENSITIVE;
        polarity = ACPI_ACTIVE_HIGH;
        break;
    case IORESOURCE_IRQ_LOWLEVEL:
        triggering = ACPI_LEVEL_SENSITIVE;
        polarity = ACPI_ACTIVE_LOW;
        break;
    default:
        dev_err(&dev->dev, "can't encode invalid IRQ mode %#x\n", (unsigned int)p->flags);
        triggering = ACPI_EDGE_SENSITIVE;
        polarity = ACPI_ACTIVE_HIGH;
    }
    irq->triggering = triggering;
    irq->polarity = polarity;
    irq->shareable = (p->flags & IORESOURCE_IRQ_SHAREABLE) ? ACPI_SHARED : ACPI_EXCLUSIVE;
    irq->interrupt_count = 1;
    irq->interrupts[0] = (u8)p->start;
}

void encode_ext_irq(pnp_dev *dev, struct acpi_resource *resource, struct resource *p)
{
    struct acpi_resource_extended_irq *ext = &resource->data.extended_irq;
    // The same flags as a plain IRQ record, read through one.
    struct acpi_resource tmp{};
    encode_irq(dev, &tmp, p);
    if (!p || (p->flags & IORESOURCE_DISABLED)) {
        ext->interrupt_count = 0;
        return;
    }
    ext->producer_consumer = ACPI_CONSUMER;
    ext->triggering = tmp.data.irq.triggering;
    ext->polarity = tmp.data.irq.polarity;
    ext->shareable = tmp.data.irq.shareable;
    ext->interrupt_count = 1;
    ext->interrupts[0] = (u32)p->start;
}

void encode_dma(struct acpi_resource *resource, struct resource *p)
{
    struct acpi_resource_dma *dma = &resource->data.dma;
    if (!p || (p->flags & IORESOURCE_DISABLED)) {
        dma->channel_count = 0;
        return;
    }
    switch (p->flags & IORESOURCE_DMA_SPEED_MASK) {
    case IORESOURCE_DMA_TYPEA:
        dma->type = 1;
        break;
    case IORESOURCE_DMA_TYPEB:
        dma->type = 2;
        break;
    case IORESOURCE_DMA_TYPEF:
        dma->type = 3;
        break;
    default:
        dma->type = 0;
    }
    switch (p->flags & IORESOURCE_DMA_TYPE_MASK) {
    case IORESOURCE_DMA_8BIT:
        dma->transfer = 0;
        break;
    case IORESOURCE_DMA_8AND16BIT:
        dma->transfer = 1;
        break;
    default:
        dma->transfer = 2;
    }
    dma->bus_master = (p->flags & IORESOURCE_DMA_MASTER) ? 1 : 0;
    dma->channel_count = 1;
    dma->channels[0] = (u8)p->start;
}

void encode_io(struct acpi_resource *resource, struct resource *p)
{
    struct acpi_resource_io *io = &resource->data.io;
    if (!p || (p->flags & IORESOURCE_DISABLED)) {
        io->minimum = io->maximum = 0;
        io->address_length = 0;
        return;
    }
    io->io_decode = (p->flags & IORESOURCE_IO_16BIT_ADDR) ? ACPI_DECODE_16 : ACPI_DECODE_10;
    io->minimum = (u16)p->start;
    io->maximum = (u16)p->end;
    io->alignment = 0;
    io->address_length = (u8)resource_size(p);
}

void encode_fixed_io(struct acpi_resource *resource, struct resource *p)
{
    struct acpi_resource_fixed_io *fixed_io = &resource->data.fixed_io;
    if (!p || (p->flags & IORESOURCE_DISABLED)) {
        fixed_io->address = 0;
        fixed_io->address_length = 0;
        return;
    }
    fixed_io->address = (u16)p->start;
    fixed_io->address_length = (u8)resource_size(p);
}

void encode_mem24(struct acpi_resource *resource, struct resource *p)
{
    struct acpi_resource_memory24 *memory24 = &resource->data.memory24;
    if (!p || (p->flags & IORESOURCE_DISABLED)) {
        memory24->minimum = memory24->maximum = 0;
        memory24->address_length = 0;
        return;
    }
    memory24->write_protect = (p->flags & IORESOURCE_MEM_WRITEABLE) ? ACPI_READ_WRITE_MEMORY : ACPI_READ_ONLY_MEMORY;
    memory24->minimum = (u16)p->start;
    memory24->maximum = (u16)p->end;
    memory24->alignment = 0;
    memory24->address_length = (u16)resource_size(p);
}

void encode_mem32(struct acpi_resource *resource, struct resource *p)
{
    struct acpi_resource_memory32 *memory32 = &resource->data.memory32;
    if (!p || (p->flags & IORESOURCE_DISABLED)) {
        memory32->minimum = memory32->maximum = 0;
        memory32->address_length = 0;
        return;
    }
    memory32->write_protect = (p->flags & IORESOURCE_MEM_WRITEABLE) ? ACPI_READ_WRITE_MEMORY : ACPI_READ_ONLY_MEMORY;
    memory32->minimum = (u32)p->start;
    memory32->maximum = (u32)p->end;
    memory32->alignment = 0;
    memory32->address_length = (u32)resource_size(p);
}

void encode_fixed_mem32(struct acpi_resource *resource, struct resource *p)
{
    struct acpi_resource_fixed_memory32 *fixed_memory32 = &resource->data.fixed_memory32;
    if (!p || (p->flags & IORESOURCE_DISABLED)) {
        fixed_memory32->address = 0;
        fixed_memory32->address_length = 0;
        return;
    }
    fixed_memory32->write_protect =
        (p->flags & IORESOURCE_MEM_WRITEABLE) ? ACPI_READ_WRITE_MEMORY : ACPI_READ_ONLY_MEMORY;
    fixed_memory32->address = (u32)p->start;
    fixed_memory32->address_length = (u32)resource_size(p);
}

} // namespace

int pnpacpi_parse_allocated_resource(struct pnp_dev *dev)
{
    auto *acpi_dev = static_cast<struct acpi_device *>(dev->data);
    acpi_handle handle = acpi_dev->handle;

    dev_dbg(&dev->dev, "parse allocated resources\n");
    pnp_init_resources(dev);

    acpi_status status = acpi_walk_resources(handle, "_CRS", pnpacpi_allocated_resource, dev);
    if (ACPI_FAILURE(status)) {
        if (status != AE_NOT_FOUND)
            dev_err(&dev->dev, "can't evaluate _CRS: %d", status);
        return -EPERM;
    }
    return 0;
}

int pnpacpi_parse_resource_option_data(struct pnp_dev *dev)
{
    auto *acpi_dev = static_cast<struct acpi_device *>(dev->data);
    acpi_handle handle = acpi_dev->handle;

    dev_dbg(&dev->dev, "parse resource options\n");
    acpipnp_parse_option_s parse_data{dev, 0};
    acpi_status status = acpi_walk_resources(handle, "_PRS", pnpacpi_option_resource, &parse_data);
    if (ACPI_FAILURE(status)) {
        if (status != AE_NOT_FOUND)
            dev_err(&dev->dev, "can't evaluate _PRS: %d", status);
        return -EPERM;
    }
    return 0;
}

int pnpacpi_build_resource_template(struct pnp_dev *dev, struct acpi_buffer *buffer)
{
    auto *acpi_dev = static_cast<struct acpi_device *>(dev->data);
    acpi_handle handle = acpi_dev->handle;
    int res_cnt = 0;

    acpi_status status = acpi_walk_resources(handle, "_CRS", pnpacpi_count_resources, &res_cnt);
    if (ACPI_FAILURE(status)) {
        dev_err(&dev->dev, "can't evaluate _CRS: %d\n", status);
        return -EINVAL;
    }
    if (!res_cnt)
        return -EINVAL;

    buffer->length = (acpi_size)kRecordSize * (res_cnt + 1);
    buffer->pointer = kzalloc(buffer->length, GFP_KERNEL_CTX);
    if (!buffer->pointer)
        return -ENOMEM;

    auto *resource = static_cast<struct acpi_resource *>(buffer->pointer);
    status = acpi_walk_resources(handle, "_CRS", pnpacpi_type_resources, &resource);
    if (ACPI_FAILURE(status)) {
        kfree(buffer->pointer);
        buffer->pointer = nullptr;
        dev_err(&dev->dev, "can't evaluate _CRS: %d\n", status);
        return -EINVAL;
    }
    // The last record closes the list.
    resource->type = ACPI_RESOURCE_TYPE_END_TAG;
    resource->length = kRecordSize;
    return 0;
}

int pnpacpi_encode_resources(struct pnp_dev *dev, struct acpi_buffer *buffer)
{
    auto *resource = static_cast<struct acpi_resource *>(buffer->pointer);
    unsigned int res_cnt = (unsigned int)(buffer->length / kRecordSize) - 1;
    unsigned int port = 0, irq = 0, dma = 0, mem = 0;

    dev_dbg(&dev->dev, "encode %d resources\n", res_cnt);
    while (res_cnt--) {
        switch (resource->type) {
        case ACPI_RESOURCE_TYPE_IRQ:
            encode_irq(dev, resource, pnp_get_resource(dev, IORESOURCE_IRQ, irq));
            irq++;
            break;
        case ACPI_RESOURCE_TYPE_DMA:
            encode_dma(resource, pnp_get_resource(dev, IORESOURCE_DMA, dma));
            dma++;
            break;
        case ACPI_RESOURCE_TYPE_IO:
            encode_io(resource, pnp_get_resource(dev, IORESOURCE_IO, port));
            port++;
            break;
        case ACPI_RESOURCE_TYPE_FIXED_IO:
            encode_fixed_io(resource, pnp_get_resource(dev, IORESOURCE_IO, port));
            port++;
            break;
        case ACPI_RESOURCE_TYPE_MEMORY24:
            encode_mem24(resource, pnp_get_resource(dev, IORESOURCE_MEM, mem));
            mem++;
            break;
        case ACPI_RESOURCE_TYPE_MEMORY32:
            encode_mem32(resource, pnp_get_resource(dev, IORESOURCE_MEM, mem));
            mem++;
            break;
        case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
            encode_fixed_mem32(resource, pnp_get_resource(dev, IORESOURCE_MEM, mem));
            mem++;
            break;
        case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
            encode_ext_irq(dev, resource, pnp_get_resource(dev, IORESOURCE_IRQ, irq));
            irq++;
            break;
        default:
            dev_warn(&dev->dev, "can't encode unknown resource type %d\n", resource->type);
            return -EINVAL;
        }
        resource++;
    }
    return 0;
}
