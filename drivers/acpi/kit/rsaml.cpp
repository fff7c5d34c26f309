// Resource templates: the AML byte form of _CRS/_PRS/_SRS buffers to the
// kit's typed records and back.
//
// The bytes come from firmware and are not trusted.  Decoding runs twice
// over the template: the first pass checks every descriptor (its length
// against what its type allows and against the bytes left) and adds up
// the record sizes, the second fills a buffer of exactly that size and
// cannot fail.  So a malformed template writes nothing, and the caller's
// buffer is never overrun.  Encoding works the same way over records,
// which may come from drivers and are checked just as closely.
//
// Nothing here sleeps or takes a lock apart from the allocation of an
// ACPI_ALLOCATE_BUFFER result.
#include "rsinternal.h"

#include <tovix/string.h>

namespace {

// Small descriptor item names (bits 6-3 of the tag) and large ones.
constexpr u8 SMALL_IRQ = 0x04, SMALL_DMA = 0x05, SMALL_START_DEP = 0x06, SMALL_END_DEP = 0x07,
             SMALL_IO = 0x08, SMALL_FIXED_IO = 0x09, SMALL_FIXED_DMA = 0x0A, SMALL_VENDOR = 0x0E,
             SMALL_END_TAG = 0x0F;
constexpr u8 LARGE_MEMORY24 = 0x81, LARGE_GENERIC_REG = 0x82, LARGE_VENDOR = 0x84,
             LARGE_MEMORY32 = 0x85, LARGE_FIXED_MEMORY32 = 0x86, LARGE_ADDRESS32 = 0x87,
             LARGE_ADDRESS16 = 0x88, LARGE_EXT_IRQ = 0x89, LARGE_ADDRESS64 = 0x8A,
             LARGE_EXT_ADDRESS64 = 0x8B, LARGE_GPIO = 0x8C, LARGE_SERIAL_BUS = 0x8E;

// Fixed body sizes (bytes after the tag and, for large items, the length).
constexpr u32 EXT_ADDRESS64_BODY = 53, SERIAL_BUS_BODY = 9, GPIO_BODY = 20;
// A GPIO descriptor's fixed header, tag and length included: the offsets
// it holds count from the tag.
constexpr u32 GPIO_HEADER = 3 + GPIO_BODY;
// Serial bus type data each type needs at least (the rest is the vendor's).
constexpr u32 SPI_TYPE_DATA = 9;

static_assert(offsetof(struct acpi_resource, data) == ACPI_RS_SIZE_NO_DATA);

u16 get16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }
u32 get32(const u8 *p) { return (u32)get16(p) | ((u32)get16(p + 2) << 16); }
u64 get64(const u8 *p) { return (u64)get32(p) | ((u64)get32(p + 4) << 32); }
void put16(u8 *p, u16 v) { p[0] = (u8)v; p[1] = (u8)(v >> 8); }
void put32(u8 *p, u32 v) { put16(p, (u16)v); put16(p + 2, (u16)(v >> 16)); }
void put64(u8 *p, u64 v) { put32(p, (u32)v); put32(p + 4, (u32)(v >> 32)); }
u64 get_n(const u8 *p, u32 width) { return width == 2 ? get16(p) : width == 4 ? get32(p) : get64(p); }
void put_n(u8 *p, u64 v, u32 width)
{
    if (width == 2)
        put16(p, (u16)v);
    else if (width == 4)
        put32(p, (u32)v);
    else
        put64(p, v);
}

// Word, DWord and QWord address descriptors differ only in the width of
// their five numbers (granularity, minimum, maximum, translation, length),
// which follow the three flag bytes; the resource source comes after.
template <typename Addr> constexpr u32 address_width = sizeof(Addr::granularity);
template <typename Addr> constexpr u32 address_body = 3 + 5 * address_width<Addr>;

// Record size for a fixed part of `data_bytes` plus `extra` bytes after it.
acpi_size record_size(acpi_size data_bytes, acpi_size extra = 0)
{
    acpi_size n = ACPI_RS_SIZE_NO_DATA + data_bytes + extra;
    if (n < sizeof(struct acpi_resource))
        n = sizeof(struct acpi_resource);
    return acpi_rs::align_up(n);
}

// ---- decoding ------------------------------------------------------------

// One descriptor seen by the checking pass.
struct descriptor {
    u8 item;      // small item name, or the large tag (0x80 | name)
    const u8 *body;
    u32 body_len;
};

// The resource source at the end of an address or extended-IRQ body: an
// index byte, then a string.  A lone index byte carries no source.
struct source_bytes {
    u8 index;
    const u8 *str; // nullptr: none
    u32 str_len;   // without a NUL
};

source_bytes find_source(const u8 *tail, u32 tail_len)
{
    source_bytes s{0, nullptr, 0};
    if (tail_len < 2)
        return s;
    s.index = tail[0];
    s.str = tail + 1;
    while (s.str_len < tail_len - 1 && s.str[s.str_len])
        s.str_len++;
    return s;
}

// Bytes of decoded record after the fixed part for a source (string + NUL).
acpi_size source_extra(const source_bytes &s) { return s.str ? s.str_len + 1 : 0; }

// Where the parts of a GPIO descriptor lie.  Its header gives offsets from
// the tag: the pin table runs up to the resource source, the source up to
// the vendor bytes (or the end), and every part must lie inside the
// descriptor, after the header.
struct gpio_layout {
    const u8 *pin_bytes;
    u32 pins;
    source_bytes source;
    const u8 *vendor;
    u32 vendor_len;
};

acpi_status gpio_parts(const descriptor &d, gpio_layout *l)
{
    if (d.body_len < GPIO_BODY)
        return AE_AML_BAD_RESOURCE_LENGTH;
    const u8 *tag = d.body - 3;
    const u32 total = 3 + d.body_len;
    const u8 *b = d.body;
    u32 pin_off = get16(b + 11), src_off = get16(b + 14), vendor_off = get16(b + 16), vendor_len = get16(b + 18);
    if (pin_off < GPIO_HEADER || src_off < pin_off || src_off > total)
        return AE_AML_BAD_RESOURCE_LENGTH;
    u32 src_end = total;
    if (vendor_len) {
        if (vendor_off < src_off || vendor_off > total || total - vendor_off < vendor_len)
            return AE_AML_BAD_RESOURCE_LENGTH;
        src_end = vendor_off;
    }
    l->pin_bytes = tag + pin_off;
    l->pins = (src_off - pin_off) / 2;
    l->vendor = vendor_len ? tag + vendor_off : nullptr;
    l->vendor_len = vendor_len;
    l->source = source_bytes{b[13], nullptr, 0};
    if (src_end > src_off) {
        l->source.str = tag + src_off;
        while (l->source.str_len < src_end - src_off && l->source.str[l->source.str_len])
            l->source.str_len++;
    }
    return AE_OK;
}

// Where the parts of a serial bus descriptor lie: the type data (whose
// length the descriptor gives) and after it the resource source.  Each
// type's own fields come first in the type data, the vendor's bytes after.
struct serial_layout {
    u8 type;
    const u8 *type_data;
    u32 type_data_len;
    const u8 *vendor;
    u32 vendor_len;
    source_bytes source;
};

acpi_status serial_parts(const descriptor &d, serial_layout *l)
{
    const u32 n = d.body_len;
    if (n < SERIAL_BUS_BODY)
        return AE_AML_BAD_RESOURCE_LENGTH;
    const u8 *b = d.body;
    u32 tdl = get16(b + 7);
    if (n - SERIAL_BUS_BODY < tdl)
        return AE_AML_BAD_RESOURCE_LENGTH;
    l->type = b[2];
    l->type_data = b + SERIAL_BUS_BODY;
    l->type_data_len = tdl;
    u32 own = 0;
    if (l->type == ACPI_RESOURCE_SERIAL_TYPE_SPI) {
        if (tdl < SPI_TYPE_DATA)
            return AE_AML_BAD_RESOURCE_LENGTH;
        own = SPI_TYPE_DATA;
    }
    l->vendor_len = tdl - own;
    l->vendor = l->vendor_len ? l->type_data + own : nullptr;
    // The source has no index byte of its own here: the index is b[1].
    u32 src = SERIAL_BUS_BODY + tdl;
    l->source = source_bytes{b[1], nullptr, 0};
    if (n > src) {
        l->source.str = b + src;
        while (l->source.str_len < n - src && l->source.str[l->source.str_len])
            l->source.str_len++;
    }
    return AE_OK;
}

// Checks one descriptor and gives the size of its record.
acpi_status check_descriptor(const descriptor &d, acpi_size *rec)
{
    const u32 n = d.body_len;
    switch (d.item) {
    case SMALL_IRQ:
        if (n != 2 && n != 3)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(sizeof(acpi_resource_irq));
        return AE_OK;
    case SMALL_DMA:
        if (n != 2)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(sizeof(acpi_resource_dma));
        return AE_OK;
    case SMALL_START_DEP:
        if (n > 1)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(sizeof(acpi_resource_start_dependent));
        return AE_OK;
    case SMALL_END_DEP:
        if (n != 0)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(0);
        return AE_OK;
    case SMALL_IO:
        if (n != 7)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(sizeof(acpi_resource_io));
        return AE_OK;
    case SMALL_FIXED_IO:
        if (n != 3)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(sizeof(acpi_resource_fixed_io));
        return AE_OK;
    case SMALL_FIXED_DMA:
        if (n != 5)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(sizeof(acpi_resource_fixed_dma));
        return AE_OK;
    case SMALL_VENDOR:
    case LARGE_VENDOR:
        if (n == 0)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(offsetof(acpi_resource_vendor, byte_data), n);
        return AE_OK;
    case SMALL_END_TAG:
        if (n > 1)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(sizeof(acpi_resource_end_tag));
        return AE_OK;
    case LARGE_MEMORY24:
    case LARGE_FIXED_MEMORY32:
        if (n != 9)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(sizeof(acpi_resource_memory32));
        return AE_OK;
    case LARGE_MEMORY32:
        if (n != 17)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(sizeof(acpi_resource_memory32));
        return AE_OK;
    case LARGE_GENERIC_REG:
        if (n != 12)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(sizeof(acpi_resource_generic_register));
        return AE_OK;
    case LARGE_ADDRESS16:
    case LARGE_ADDRESS32:
    case LARGE_ADDRESS64: {
        u32 fixed = d.item == LARGE_ADDRESS16   ? address_body<acpi_resource_address16>
                    : d.item == LARGE_ADDRESS32 ? address_body<acpi_resource_address32>
                                                : address_body<acpi_resource_address64>;
        if (n < fixed)
            return AE_AML_BAD_RESOURCE_LENGTH;
        source_bytes s = find_source(d.body + fixed, n - fixed);
        *rec = record_size(sizeof(acpi_resource_address64), source_extra(s));
        return AE_OK;
    }
    case LARGE_EXT_ADDRESS64:
        if (n < EXT_ADDRESS64_BODY)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *rec = record_size(sizeof(acpi_resource_extended_address64));
        return AE_OK;
    case LARGE_EXT_IRQ: {
        if (n < 2)
            return AE_AML_BAD_RESOURCE_LENGTH;
        u32 count = d.body[1];
        if (n < 2 + 4 * count)
            return AE_AML_BAD_RESOURCE_LENGTH;
        source_bytes s = find_source(d.body + 2 + 4 * count, n - 2 - 4 * count);
        acpi_size fixed = offsetof(acpi_resource_extended_irq, interrupts) + 4 * (count ? count : 1);
        if (fixed < sizeof(acpi_resource_extended_irq))
            fixed = sizeof(acpi_resource_extended_irq);
        *rec = record_size(fixed, source_extra(s));
        return AE_OK;
    }
    case LARGE_SERIAL_BUS: {
        serial_layout l;
        acpi_status st = serial_parts(d, &l);
        if (st != AE_OK)
            return st;
        *rec = record_size(sizeof(acpi_resource_spi_serialbus), l.vendor_len + source_extra(l.source));
        return AE_OK;
    }
    case LARGE_GPIO: {
        gpio_layout l;
        acpi_status st = gpio_parts(d, &l);
        if (st != AE_OK)
            return st;
        *rec = record_size(sizeof(acpi_resource_gpio), 2 * l.pins + l.vendor_len + source_extra(l.source));
        return AE_OK;
    }
    default:
        return AE_AML_INVALID_RESOURCE_TYPE;
    }
}

// Splits the template into descriptors, calling fn(descriptor) for each up
// to and including the end tag.  Bytes after the end tag are ignored.
template <typename Fn> acpi_status for_each_descriptor(const u8 *aml, u32 len, Fn fn)
{
    u32 off = 0;
    while (off < len) {
        descriptor d;
        u32 header;
        u8 tag = aml[off];
        if (tag & 0x80) {
            if (len - off < 3)
                return AE_AML_BAD_RESOURCE_LENGTH;
            d.item = tag;
            d.body_len = get16(aml + off + 1);
            header = 3;
        } else {
            d.item = (u8)((tag >> 3) & 0x0F);
            d.body_len = tag & 0x07;
            header = 1;
        }
        if (len - off - header < d.body_len)
            return AE_AML_BAD_RESOURCE_LENGTH;
        d.body = aml + off + header;
        acpi_status st = fn(d);
        if (st != AE_OK)
            return st;
        if (d.item == SMALL_END_TAG)
            return AE_OK;
        off += header + d.body_len;
    }
    return AE_AML_NO_RESOURCE_END_TAG;
}

void fill_address_common(struct acpi_resource_address *a, const u8 *b)
{
    a->resource_type = b[0];
    a->producer_consumer = b[1] & 1;
    a->decode = (b[1] >> 1) & 1;
    a->min_address_fixed = (b[1] >> 2) & 1;
    a->max_address_fixed = (b[1] >> 3) & 1;
    u8 t = b[2];
    if (a->resource_type == ACPI_MEMORY_RANGE) {
        a->info.mem.write_protect = t & 1;
        a->info.mem.caching = (t >> 1) & 3;
        a->info.mem.range_type = (t >> 3) & 3;
        a->info.mem.translation = (t >> 5) & 1;
    } else if (a->resource_type == ACPI_IO_RANGE) {
        a->info.io.range_type = t & 3;
        a->info.io.translation = (t >> 4) & 1;
        a->info.io.translation_type = (t >> 5) & 1;
    } else {
        a->info.type_specific = t;
    }
}

u8 address_flags(const struct acpi_resource_address *a)
{
    return (u8)((a->producer_consumer & 1) | (a->decode & 1) << 1 | (a->min_address_fixed & 1) << 2 |
                (a->max_address_fixed & 1) << 3);
}

u8 address_type_flags(const struct acpi_resource_address *a)
{
    if (a->resource_type == ACPI_MEMORY_RANGE)
        return (u8)((a->info.mem.write_protect & 1) | (a->info.mem.caching & 3) << 1 |
                    (a->info.mem.range_type & 3) << 3 | (a->info.mem.translation & 1) << 5);
    if (a->resource_type == ACPI_IO_RANGE)
        return (u8)((a->info.io.range_type & 3) | (a->info.io.translation & 1) << 4 |
                    (a->info.io.translation_type & 1) << 5);
    return a->info.type_specific;
}

// Copies a source into the record's tail at `tail`.
void fill_source(struct acpi_resource_source *rs, const source_bytes &s, char *tail)
{
    rs->index = s.index;
    if (!s.str) {
        rs->string_length = 0;
        rs->string_ptr = nullptr;
        return;
    }
    memcpy(tail, s.str, s.str_len);
    tail[s.str_len] = '\0';
    rs->string_length = (u16)(s.str_len + 1);
    rs->string_ptr = tail;
}

// Fills one record; `d` has passed check_descriptor and `r` has `rec` bytes.
template <typename Addr> void fill_address(acpi_resource_data &data, Addr &a, const descriptor &d)
{
    constexpr u32 w = address_width<Addr>;
    constexpr u32 body = address_body<Addr>;
    const u8 *b = d.body;
    fill_address_common(&data.address, b);
    a.granularity = (decltype(a.granularity))get_n(b + 3, w);
    a.minimum = (decltype(a.minimum))get_n(b + 3 + w, w);
    a.maximum = (decltype(a.maximum))get_n(b + 3 + 2 * w, w);
    a.translation_offset = (decltype(a.translation_offset))get_n(b + 3 + 3 * w, w);
    a.address_length = (decltype(a.address_length))get_n(b + 3 + 4 * w, w);
    fill_source(&a.resource_source, find_source(b + body, d.body_len - body), reinterpret_cast<char *>(&a + 1));
}

void fill_record(const descriptor &d, struct acpi_resource *r, acpi_size rec)
{
    const u8 *b = d.body;
    r->length = (u32)rec;
    auto &data = r->data;
    switch (d.item) {
    case SMALL_IRQ: {
        r->type = ACPI_RESOURCE_TYPE_IRQ;
        auto &irq = data.irq;
        irq.descriptor_length = (u8)d.body_len;
        u8 flags = d.body_len == 3 ? b[2] : 0x01; // short form: edge, high, exclusive
        irq.triggering = flags & 1;
        irq.polarity = (flags >> 3) & 1;
        irq.shareable = (flags >> 4) & 1;
        irq.wake_capable = (flags >> 5) & 1;
        u16 mask = get16(b);
        for (u8 i = 0; i < 16; i++)
            if (mask & (1u << i))
                irq.interrupts[irq.interrupt_count++] = i;
        break;
    }
    case SMALL_DMA: {
        r->type = ACPI_RESOURCE_TYPE_DMA;
        auto &dma = data.dma;
        for (u8 i = 0; i < 8; i++)
            if (b[0] & (1u << i))
                dma.channels[dma.channel_count++] = i;
        dma.transfer = b[1] & 3;
        dma.bus_master = (b[1] >> 2) & 1;
        dma.type = (b[1] >> 5) & 3;
        break;
    }
    case SMALL_START_DEP:
        r->type = ACPI_RESOURCE_TYPE_START_DEPENDENT;
        data.start_dpf.descriptor_length = (u8)d.body_len;
        // Without the priority byte both priorities are "acceptable".
        data.start_dpf.compatibility_priority = d.body_len ? (b[0] & 3) : 1;
        data.start_dpf.performance_robustness = d.body_len ? ((b[0] >> 2) & 3) : 1;
        break;
    case SMALL_END_DEP:
        r->type = ACPI_RESOURCE_TYPE_END_DEPENDENT;
        break;
    case SMALL_IO:
        r->type = ACPI_RESOURCE_TYPE_IO;
        data.io.io_decode = b[0] & 1;
        data.io.minimum = get16(b + 1);
        data.io.maximum = get16(b + 3);
        data.io.alignment = b[5];
        data.io.address_length = b[6];
        break;
    case SMALL_FIXED_IO:
        r->type = ACPI_RESOURCE_TYPE_FIXED_IO;
        data.fixed_io.address = get16(b) & 0x3FF; // ten address lines decoded
        data.fixed_io.address_length = b[2];
        break;
    case SMALL_FIXED_DMA:
        r->type = ACPI_RESOURCE_TYPE_FIXED_DMA;
        data.fixed_dma.request_lines = get16(b);
        data.fixed_dma.channels = get16(b + 2);
        data.fixed_dma.width = b[4];
        break;
    case SMALL_VENDOR:
    case LARGE_VENDOR:
        r->type = ACPI_RESOURCE_TYPE_VENDOR;
        data.vendor.byte_length = (u16)d.body_len;
        memcpy(data.vendor.byte_data, b, d.body_len);
        break;
    case SMALL_END_TAG:
        r->type = ACPI_RESOURCE_TYPE_END_TAG;
        data.end_tag.checksum = d.body_len ? b[0] : 0;
        break;
    case LARGE_MEMORY24:
        r->type = ACPI_RESOURCE_TYPE_MEMORY24;
        data.memory24.write_protect = b[0] & 1;
        data.memory24.minimum = get16(b + 1);
        data.memory24.maximum = get16(b + 3);
        data.memory24.alignment = get16(b + 5);
        data.memory24.address_length = get16(b + 7);
        break;
    case LARGE_MEMORY32:
        r->type = ACPI_RESOURCE_TYPE_MEMORY32;
        data.memory32.write_protect = b[0] & 1;
        data.memory32.minimum = get32(b + 1);
        data.memory32.maximum = get32(b + 5);
        data.memory32.alignment = get32(b + 9);
        data.memory32.address_length = get32(b + 13);
        break;
    case LARGE_FIXED_MEMORY32:
        r->type = ACPI_RESOURCE_TYPE_FIXED_MEMORY32;
        data.fixed_memory32.write_protect = b[0] & 1;
        data.fixed_memory32.address = get32(b + 1);
        data.fixed_memory32.address_length = get32(b + 5);
        break;
    case LARGE_GENERIC_REG:
        r->type = ACPI_RESOURCE_TYPE_GENERIC_REGISTER;
        data.generic_reg.space_id = b[0];
        data.generic_reg.bit_width = b[1];
        data.generic_reg.bit_offset = b[2];
        data.generic_reg.access_size = b[3];
        data.generic_reg.address = get64(b + 4);
        break;
    case LARGE_ADDRESS16:
        r->type = ACPI_RESOURCE_TYPE_ADDRESS16;
        fill_address(data, data.address16, d);
        break;
    case LARGE_ADDRESS32:
        r->type = ACPI_RESOURCE_TYPE_ADDRESS32;
        fill_address(data, data.address32, d);
        break;
    case LARGE_ADDRESS64:
        r->type = ACPI_RESOURCE_TYPE_ADDRESS64;
        fill_address(data, data.address64, d);
        break;
    case LARGE_EXT_ADDRESS64: {
        r->type = ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64;
        auto &a = data.ext_address64;
        fill_address_common(&data.address, b);
        a.revision_id = b[3];
        a.granularity = get64(b + 5);
        a.minimum = get64(b + 13);
        a.maximum = get64(b + 21);
        a.translation_offset = get64(b + 29);
        a.address_length = get64(b + 37);
        a.type_specific = get64(b + 45);
        break;
    }
    case LARGE_EXT_IRQ: {
        r->type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
        auto &x = data.extended_irq;
        x.producer_consumer = b[0] & 1;
        x.triggering = (b[0] >> 1) & 1;
        x.polarity = (b[0] >> 2) & 1;
        x.shareable = (b[0] >> 3) & 1;
        x.wake_capable = (b[0] >> 4) & 1;
        x.interrupt_count = b[1];
        u32 *ints = x.interrupts; // the record's length covers interrupt_count entries
        for (u32 i = 0; i < x.interrupt_count; i++)
            ints[i] = get32(b + 2 + 4 * i);
        u32 used = 2 + 4 * x.interrupt_count;
        char *tail = reinterpret_cast<char *>(ints + (x.interrupt_count ? x.interrupt_count : 1));
        fill_source(&x.resource_source, find_source(b + used, d.body_len - used), tail);
        break;
    }
    case LARGE_SERIAL_BUS: {
        r->type = ACPI_RESOURCE_TYPE_SERIAL_BUS;
        serial_layout l;
        serial_parts(d, &l);
        auto &s = data.spi_serial_bus;
        s.revision_id = b[0];
        s.type = b[2];
        s.slave_mode = b[3] & 1;
        s.producer_consumer = (b[3] >> 1) & 1;
        s.type_revision_id = b[6];
        s.type_data_length = (u16)l.type_data_len;
        if (l.type == ACPI_RESOURCE_SERIAL_TYPE_SPI) {
            u16 flags = get16(b + 4);
            s.wire_mode = flags & 1;
            s.device_polarity = (flags >> 1) & 1;
            s.connection_speed = get32(l.type_data);
            s.data_bit_length = l.type_data[4];
            s.clock_phase = l.type_data[5];
            s.clock_polarity = l.type_data[6];
            s.device_selection = get16(l.type_data + 7);
        }
        u8 *tail = reinterpret_cast<u8 *>(&s + 1);
        s.vendor_length = (u16)l.vendor_len;
        s.vendor_data = nullptr;
        if (l.vendor_len) {
            memcpy(tail, l.vendor, l.vendor_len);
            s.vendor_data = tail;
            tail += l.vendor_len;
        }
        fill_source(&s.resource_source, l.source, reinterpret_cast<char *>(tail));
        break;
    }
    case LARGE_GPIO: {
        r->type = ACPI_RESOURCE_TYPE_GPIO;
        gpio_layout l;
        gpio_parts(d, &l);
        auto &g = data.gpio;
        g.revision_id = b[0];
        g.connection_type = b[1];
        g.producer_consumer = b[2] & 1;
        u16 flags = get16(b + 4);
        if (g.connection_type == ACPI_RESOURCE_GPIO_TYPE_INT) {
            g.triggering = flags & 1;
            g.polarity = (flags >> 1) & 3;
            g.wake_capable = (flags >> 4) & 1;
        } else {
            g.io_restriction = flags & 3;
        }
        g.shareable = (flags >> 3) & 1;
        g.pin_config = b[6];
        g.drive_strength = get16(b + 7);
        g.debounce_timeout = get16(b + 9);
        // The pin table first: the record's own alignment suits its u16s.
        u16 *pins = reinterpret_cast<u16 *>(&g + 1);
        for (u32 i = 0; i < l.pins; i++)
            pins[i] = get16(l.pin_bytes + 2 * i);
        g.pin_table_length = (u16)l.pins;
        g.pin_table = pins;
        u8 *tail = reinterpret_cast<u8 *>(pins + l.pins);
        g.vendor_length = (u16)l.vendor_len;
        g.vendor_data = nullptr;
        if (l.vendor_len) {
            memcpy(tail, l.vendor, l.vendor_len);
            g.vendor_data = tail;
            tail += l.vendor_len;
        }
        fill_source(&g.resource_source, l.source, reinterpret_cast<char *>(tail));
        break;
    }
    }
}

// ---- encoding ------------------------------------------------------------

// Length of a resource source in AML: index byte, string, NUL; 0 for none.
acpi_status source_aml_length(const struct acpi_resource_source &s, u32 *len)
{
    if (!s.string_ptr || !s.string_length) {
        *len = 0;
        return AE_OK;
    }
    *len = (u32)strnlen(s.string_ptr, s.string_length) + 2;
    return AE_OK;
}

// The string of a source, NUL included, without the index byte (GPIO and
// serial bus descriptors keep the index in their header).
u32 string_bytes(const struct acpi_resource_source &s)
{
    if (!s.string_ptr || !s.string_length)
        return 0;
    return (u32)strnlen(s.string_ptr, s.string_length) + 1;
}

u8 *put_string(u8 *p, const struct acpi_resource_source &s)
{
    u32 n = string_bytes(s);
    if (!n)
        return p;
    memcpy(p, s.string_ptr, n - 1);
    p[n - 1] = 0;
    return p + n;
}

u8 *put_source(u8 *p, const struct acpi_resource_source &s)
{
    if (!s.string_ptr || !s.string_length)
        return p;
    size_t n = strnlen(s.string_ptr, s.string_length);
    *p++ = s.index;
    memcpy(p, s.string_ptr, n);
    p[n] = 0;
    return p + n + 1;
}

// The byte length of one record's AML, or a status for a record that
// cannot be encoded.  `room` is how many bytes of record the caller holds.
template <typename Addr, typename Fits> acpi_status address_length(const Addr &a, Fits fits, u32 *len)
{
    if (!fits(sizeof(a)))
        return AE_AML_BAD_RESOURCE_LENGTH;
    u32 src = 0;
    source_aml_length(a.resource_source, &src);
    *len = 3 + address_body<Addr> + src;
    return AE_OK;
}

acpi_status aml_length(const struct acpi_resource *r, acpi_size room, u32 *len)
{
    const auto &data = r->data;
    auto fits = [&](acpi_size data_bytes) { return ACPI_RS_SIZE_NO_DATA + data_bytes <= room; };
    u32 src = 0;
    switch (r->type) {
    case ACPI_RESOURCE_TYPE_IRQ:
        if (!fits(sizeof(data.irq)) || data.irq.interrupt_count > 16)
            return AE_AML_BAD_RESOURCE_LENGTH;
        for (u32 i = 0; i < data.irq.interrupt_count; i++)
            if (data.irq.interrupts[i] > 15)
                return AE_AML_BAD_RESOURCE_VALUE;
        *len = 1 + (data.irq.descriptor_length == 2 ? 2 : 3);
        return AE_OK;
    case ACPI_RESOURCE_TYPE_DMA:
        if (!fits(sizeof(data.dma)) || data.dma.channel_count > 8)
            return AE_AML_BAD_RESOURCE_LENGTH;
        for (u32 i = 0; i < data.dma.channel_count; i++)
            if (data.dma.channels[i] > 7)
                return AE_AML_BAD_RESOURCE_VALUE;
        *len = 3;
        return AE_OK;
    case ACPI_RESOURCE_TYPE_START_DEPENDENT:
        *len = data.start_dpf.descriptor_length == 0 ? 1 : 2;
        return fits(sizeof(data.start_dpf)) ? AE_OK : AE_AML_BAD_RESOURCE_LENGTH;
    case ACPI_RESOURCE_TYPE_END_DEPENDENT:
        *len = 1;
        return AE_OK;
    case ACPI_RESOURCE_TYPE_IO:
        *len = 8;
        return fits(sizeof(data.io)) ? AE_OK : AE_AML_BAD_RESOURCE_LENGTH;
    case ACPI_RESOURCE_TYPE_FIXED_IO:
        *len = 4;
        return fits(sizeof(data.fixed_io)) ? AE_OK : AE_AML_BAD_RESOURCE_LENGTH;
    case ACPI_RESOURCE_TYPE_FIXED_DMA:
        *len = 6;
        return fits(sizeof(data.fixed_dma)) ? AE_OK : AE_AML_BAD_RESOURCE_LENGTH;
    case ACPI_RESOURCE_TYPE_VENDOR:
        if (!fits(offsetof(acpi_resource_vendor, byte_data) + data.vendor.byte_length) ||
            data.vendor.byte_length == 0)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *len = data.vendor.byte_length <= 7 ? 1 + data.vendor.byte_length : 3 + data.vendor.byte_length;
        return AE_OK;
    case ACPI_RESOURCE_TYPE_END_TAG:
        *len = 2;
        return AE_OK;
    case ACPI_RESOURCE_TYPE_MEMORY24:
        *len = 12;
        return fits(sizeof(data.memory24)) ? AE_OK : AE_AML_BAD_RESOURCE_LENGTH;
    case ACPI_RESOURCE_TYPE_MEMORY32:
        *len = 20;
        return fits(sizeof(data.memory32)) ? AE_OK : AE_AML_BAD_RESOURCE_LENGTH;
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
        *len = 12;
        return fits(sizeof(data.fixed_memory32)) ? AE_OK : AE_AML_BAD_RESOURCE_LENGTH;
    case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
        *len = 15;
        return fits(sizeof(data.generic_reg)) ? AE_OK : AE_AML_BAD_RESOURCE_LENGTH;
    case ACPI_RESOURCE_TYPE_ADDRESS16:
        return address_length(data.address16, fits, len);
    case ACPI_RESOURCE_TYPE_ADDRESS32:
        return address_length(data.address32, fits, len);
    case ACPI_RESOURCE_TYPE_ADDRESS64:
        return address_length(data.address64, fits, len);
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64:
        *len = 3 + EXT_ADDRESS64_BODY;
        return fits(sizeof(data.ext_address64)) ? AE_OK : AE_AML_BAD_RESOURCE_LENGTH;
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
        u32 count = data.extended_irq.interrupt_count;
        if (!fits(offsetof(acpi_resource_extended_irq, interrupts) + 4 * (count ? count : 1)))
            return AE_AML_BAD_RESOURCE_LENGTH;
        source_aml_length(data.extended_irq.resource_source, &src);
        *len = 3 + 2 + 4 * count + src;
        return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_GPIO: {
        const auto &g = data.gpio;
        if (!fits(sizeof(g)) || (g.pin_table_length && !g.pin_table) || (g.vendor_length && !g.vendor_data))
            return AE_AML_BAD_RESOURCE_LENGTH;
        if (g.connection_type > ACPI_RESOURCE_GPIO_TYPE_IO)
            return AE_AML_BAD_RESOURCE_VALUE;
        u32 total = GPIO_HEADER + 2u * g.pin_table_length + string_bytes(g.resource_source) + g.vendor_length;
        if (total - 3 > 0xFFFF)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *len = total;
        return AE_OK;
    }
    case ACPI_RESOURCE_TYPE_SERIAL_BUS: {
        // Only SPI connections are written back: no driver here sets up
        // the others.
        const auto &sb = data.spi_serial_bus;
        if (!fits(sizeof(data.common_serial_bus)))
            return AE_AML_BAD_RESOURCE_LENGTH;
        if (data.common_serial_bus.type != ACPI_RESOURCE_SERIAL_TYPE_SPI)
            return AE_AML_INVALID_RESOURCE_TYPE;
        if (!fits(sizeof(sb)) || (sb.vendor_length && !sb.vendor_data))
            return AE_AML_BAD_RESOURCE_LENGTH;
        u32 total = 3 + SERIAL_BUS_BODY + SPI_TYPE_DATA + sb.vendor_length + string_bytes(sb.resource_source);
        if (total - 3 > 0xFFFF)
            return AE_AML_BAD_RESOURCE_LENGTH;
        *len = total;
        return AE_OK;
    }
    default:
        return AE_AML_INVALID_RESOURCE_TYPE;
    }
}

void put_large_header(u8 *p, u8 tag, u32 len)
{
    p[0] = tag;
    put16(p + 1, (u16)(len - 3));
}

void put_address_common(u8 *p, const struct acpi_resource_address *a)
{
    p[0] = a->resource_type;
    p[1] = address_flags(a);
    p[2] = address_type_flags(a);
}

template <typename Addr> void put_address(u8 *p, u8 tag, u32 len, const acpi_resource_data &data, const Addr &a)
{
    constexpr u32 w = address_width<Addr>;
    put_large_header(p, tag, len);
    put_address_common(p + 3, &data.address);
    put_n(p + 6, a.granularity, w);
    put_n(p + 6 + w, a.minimum, w);
    put_n(p + 6 + 2 * w, a.maximum, w);
    put_n(p + 6 + 3 * w, a.translation_offset, w);
    put_n(p + 6 + 4 * w, a.address_length, w);
    put_source(p + 6 + 5 * w, a.resource_source);
}

void encode_record(const struct acpi_resource *r, u8 *p, u32 len)
{
    const auto &data = r->data;
    switch (r->type) {
    case ACPI_RESOURCE_TYPE_IRQ: {
        u16 mask = 0;
        for (u32 i = 0; i < data.irq.interrupt_count; i++)
            mask |= (u16)(1u << data.irq.interrupts[i]);
        p[0] = (u8)(SMALL_IRQ << 3 | (len - 1));
        put16(p + 1, mask);
        if (len == 4)
            p[3] = (u8)((data.irq.triggering & 1) | (data.irq.polarity & 1) << 3 |
                        (data.irq.shareable & 1) << 4 | (data.irq.wake_capable & 1) << 5);
        break;
    }
    case ACPI_RESOURCE_TYPE_DMA: {
        u8 mask = 0;
        for (u32 i = 0; i < data.dma.channel_count; i++)
            mask |= (u8)(1u << data.dma.channels[i]);
        p[0] = SMALL_DMA << 3 | 2;
        p[1] = mask;
        p[2] = (u8)((data.dma.transfer & 3) | (data.dma.bus_master & 1) << 2 | (data.dma.type & 3) << 5);
        break;
    }
    case ACPI_RESOURCE_TYPE_START_DEPENDENT:
        p[0] = (u8)(SMALL_START_DEP << 3 | (len - 1));
        if (len == 2)
            p[1] = (u8)((data.start_dpf.compatibility_priority & 3) |
                        (data.start_dpf.performance_robustness & 3) << 2);
        break;
    case ACPI_RESOURCE_TYPE_END_DEPENDENT:
        p[0] = SMALL_END_DEP << 3;
        break;
    case ACPI_RESOURCE_TYPE_IO:
        p[0] = SMALL_IO << 3 | 7;
        p[1] = data.io.io_decode & 1;
        put16(p + 2, data.io.minimum);
        put16(p + 4, data.io.maximum);
        p[6] = data.io.alignment;
        p[7] = data.io.address_length;
        break;
    case ACPI_RESOURCE_TYPE_FIXED_IO:
        p[0] = SMALL_FIXED_IO << 3 | 3;
        put16(p + 1, data.fixed_io.address);
        p[3] = data.fixed_io.address_length;
        break;
    case ACPI_RESOURCE_TYPE_FIXED_DMA:
        p[0] = SMALL_FIXED_DMA << 3 | 5;
        put16(p + 1, data.fixed_dma.request_lines);
        put16(p + 3, data.fixed_dma.channels);
        p[5] = data.fixed_dma.width;
        break;
    case ACPI_RESOURCE_TYPE_VENDOR:
        if (data.vendor.byte_length <= 7) {
            p[0] = (u8)(SMALL_VENDOR << 3 | data.vendor.byte_length);
            memcpy(p + 1, data.vendor.byte_data, data.vendor.byte_length);
        } else {
            put_large_header(p, LARGE_VENDOR, len);
            memcpy(p + 3, data.vendor.byte_data, data.vendor.byte_length);
        }
        break;
    case ACPI_RESOURCE_TYPE_END_TAG:
        p[0] = SMALL_END_TAG << 3 | 1;
        p[1] = 0; // no checksum: the whole template is not summed
        break;
    case ACPI_RESOURCE_TYPE_MEMORY24:
        put_large_header(p, LARGE_MEMORY24, len);
        p[3] = data.memory24.write_protect & 1;
        put16(p + 4, data.memory24.minimum);
        put16(p + 6, data.memory24.maximum);
        put16(p + 8, data.memory24.alignment);
        put16(p + 10, data.memory24.address_length);
        break;
    case ACPI_RESOURCE_TYPE_MEMORY32:
        put_large_header(p, LARGE_MEMORY32, len);
        p[3] = data.memory32.write_protect & 1;
        put32(p + 4, data.memory32.minimum);
        put32(p + 8, data.memory32.maximum);
        put32(p + 12, data.memory32.alignment);
        put32(p + 16, data.memory32.address_length);
        break;
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
        put_large_header(p, LARGE_FIXED_MEMORY32, len);
        p[3] = data.fixed_memory32.write_protect & 1;
        put32(p + 4, data.fixed_memory32.address);
        put32(p + 8, data.fixed_memory32.address_length);
        break;
    case ACPI_RESOURCE_TYPE_GENERIC_REGISTER:
        put_large_header(p, LARGE_GENERIC_REG, len);
        p[3] = data.generic_reg.space_id;
        p[4] = data.generic_reg.bit_width;
        p[5] = data.generic_reg.bit_offset;
        p[6] = data.generic_reg.access_size;
        put64(p + 7, data.generic_reg.address);
        break;
    case ACPI_RESOURCE_TYPE_ADDRESS16:
        put_address(p, LARGE_ADDRESS16, len, data, data.address16);
        break;
    case ACPI_RESOURCE_TYPE_ADDRESS32:
        put_address(p, LARGE_ADDRESS32, len, data, data.address32);
        break;
    case ACPI_RESOURCE_TYPE_ADDRESS64:
        put_address(p, LARGE_ADDRESS64, len, data, data.address64);
        break;
    case ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64: {
        const auto &a = data.ext_address64;
        put_large_header(p, LARGE_EXT_ADDRESS64, len);
        put_address_common(p + 3, &data.address);
        p[6] = a.revision_id;
        p[7] = 0;
        put64(p + 8, a.granularity);
        put64(p + 16, a.minimum);
        put64(p + 24, a.maximum);
        put64(p + 32, a.translation_offset);
        put64(p + 40, a.address_length);
        put64(p + 48, a.type_specific);
        break;
    }
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
        const auto &x = data.extended_irq;
        put_large_header(p, LARGE_EXT_IRQ, len);
        p[3] = (u8)((x.producer_consumer & 1) | (x.triggering & 1) << 1 | (x.polarity & 1) << 2 |
                    (x.shareable & 1) << 3 | (x.wake_capable & 1) << 4);
        p[4] = x.interrupt_count;
        const u32 *ints = x.interrupts;
        for (u32 i = 0; i < x.interrupt_count; i++)
            put32(p + 5 + 4 * i, ints[i]);
        put_source(p + 5 + 4 * x.interrupt_count, x.resource_source);
        break;
    }
    case ACPI_RESOURCE_TYPE_GPIO: {
        const auto &g = data.gpio;
        put_large_header(p, LARGE_GPIO, len);
        p[3] = g.revision_id ? g.revision_id : 1;
        p[4] = g.connection_type;
        put16(p + 5, (u16)(g.producer_consumer & 1));
        u16 flags = (u16)((g.shareable & 1) << 3);
        if (g.connection_type == ACPI_RESOURCE_GPIO_TYPE_INT)
            flags |= (u16)((g.triggering & 1) | (g.polarity & 3) << 1 | (g.wake_capable & 1) << 4);
        else
            flags |= (u16)(g.io_restriction & 3);
        put16(p + 7, flags);
        p[9] = g.pin_config;
        put16(p + 10, g.drive_strength);
        put16(p + 12, g.debounce_timeout);
        u32 pin_off = GPIO_HEADER, src_off = pin_off + 2u * g.pin_table_length;
        u32 vendor_off = src_off + string_bytes(g.resource_source);
        put16(p + 14, (u16)pin_off);
        p[16] = g.resource_source.index;
        put16(p + 17, (u16)src_off);
        put16(p + 19, (u16)(g.vendor_length ? vendor_off : 0));
        put16(p + 21, g.vendor_length);
        for (u32 i = 0; i < g.pin_table_length; i++)
            put16(p + pin_off + 2 * i, g.pin_table[i]);
        put_string(p + src_off, g.resource_source);
        if (g.vendor_length)
            memcpy(p + vendor_off, g.vendor_data, g.vendor_length);
        break;
    }
    case ACPI_RESOURCE_TYPE_SERIAL_BUS: {
        const auto &sb = data.spi_serial_bus;
        put_large_header(p, LARGE_SERIAL_BUS, len);
        p[3] = sb.revision_id ? sb.revision_id : 1;
        p[4] = sb.resource_source.index;
        p[5] = ACPI_RESOURCE_SERIAL_TYPE_SPI;
        p[6] = (u8)((sb.slave_mode & 1) | (sb.producer_consumer & 1) << 1);
        put16(p + 7, (u16)((sb.wire_mode & 1) | (sb.device_polarity & 1) << 1));
        p[9] = sb.type_revision_id ? sb.type_revision_id : 1;
        put16(p + 10, (u16)(SPI_TYPE_DATA + sb.vendor_length));
        u8 *t = p + 3 + SERIAL_BUS_BODY;
        put32(t, sb.connection_speed);
        t[4] = sb.data_bit_length;
        t[5] = sb.clock_phase;
        t[6] = sb.clock_polarity;
        put16(t + 7, sb.device_selection);
        t += SPI_TYPE_DATA;
        if (sb.vendor_length)
            memcpy(t, sb.vendor_data, sb.vendor_length);
        put_string(t + sb.vendor_length, sb.resource_source);
        break;
    }
    }
}

// Walks a record list (at most `room` bytes; ~0 for a list trusted to end
// in an end tag), calling fn(record, aml length) for each, the end tag
// included.
template <typename Fn> acpi_status for_each_record(struct acpi_resource *list, acpi_size room, Fn fn)
{
    struct acpi_resource *r = list;
    acpi_size off = 0;
    for (;;) {
        if (room - off < ACPI_RS_SIZE_NO_DATA)
            return AE_AML_NO_RESOURCE_END_TAG;
        if (r->type > ACPI_RESOURCE_TYPE_MAX)
            return AE_AML_INVALID_RESOURCE_TYPE;
        // A record must at least hold its header and step forward.
        if (r->length < ACPI_RS_SIZE_NO_DATA || r->length > room - off)
            return AE_AML_BAD_RESOURCE_LENGTH;
        u32 len;
        acpi_status st = aml_length(r, r->length, &len);
        if (st != AE_OK)
            return st;
        fn(r, len);
        if (r->type == ACPI_RESOURCE_TYPE_END_TAG)
            return AE_OK;
        off += r->length;
        r = ACPI_NEXT_RESOURCE(r);
    }
}

} // namespace

namespace acpi_rs {

acpi_status prepare_output(struct acpi_buffer *buf, acpi_size needed)
{
    if (buf->length == ACPI_ALLOCATE_BUFFER || buf->length == ACPI_ALLOCATE_LOCAL_BUFFER) {
        void *p = acpi_os_allocate_zeroed(needed);
        if (!p)
            return AE_NO_MEMORY;
        buf->pointer = p;
        buf->length = needed;
        return AE_OK;
    }
    if (!buf->pointer || buf->length < needed) {
        buf->length = needed;
        return AE_BUFFER_OVERFLOW;
    }
    memset(buf->pointer, 0, needed);
    buf->length = needed;
    return AE_OK;
}

} // namespace acpi_rs

extern "C" {

acpi_status acpi_rs_decode(const u8 *aml, u32 aml_length, struct acpi_buffer *out)
{
    if (!aml || !out)
        return AE_BAD_PARAMETER;
    acpi_size total = 0;
    acpi_status st = for_each_descriptor(aml, aml_length, [&](const descriptor &d) {
        acpi_size rec;
        acpi_status s = check_descriptor(d, &rec);
        if (s == AE_OK)
            total += rec;
        return s;
    });
    if (st != AE_OK)
        return st;
    st = acpi_rs::prepare_output(out, total);
    if (st != AE_OK)
        return st;
    u8 *p = static_cast<u8 *>(out->pointer);
    for_each_descriptor(aml, aml_length, [&](const descriptor &d) {
        acpi_size rec;
        check_descriptor(d, &rec);
        fill_record(d, reinterpret_cast<struct acpi_resource *>(p), rec);
        p += rec;
        return (acpi_status)AE_OK;
    });
    return AE_OK;
}

acpi_status acpi_buffer_to_resource(u8 *aml_buffer, u16 aml_buffer_length,
                                    struct acpi_resource **resource_ptr)
{
    if (!aml_buffer || !aml_buffer_length || !resource_ptr)
        return AE_BAD_PARAMETER;
    // The first descriptor alone, whether or not an end tag follows it.
    descriptor d;
    u32 header = (aml_buffer[0] & 0x80) ? 3 : 1;
    if (aml_buffer_length < header)
        return AE_AML_BAD_RESOURCE_LENGTH;
    if (header == 3) {
        d.item = aml_buffer[0];
        d.body_len = get16(aml_buffer + 1);
    } else {
        d.item = (u8)((aml_buffer[0] >> 3) & 0x0F);
        d.body_len = aml_buffer[0] & 0x07;
    }
    if (aml_buffer_length - header < d.body_len)
        return AE_AML_BAD_RESOURCE_LENGTH;
    if (d.item == SMALL_END_TAG)
        return AE_AML_NO_RESOURCE_END_TAG;
    d.body = aml_buffer + header;
    acpi_size rec;
    acpi_status st = check_descriptor(d, &rec);
    if (st != AE_OK)
        return st;
    // The record, then an end tag so the result is a list like any other.
    acpi_size end = record_size(sizeof(acpi_resource_end_tag));
    auto *r = static_cast<struct acpi_resource *>(acpi_os_allocate_zeroed(rec + end));
    if (!r)
        return AE_NO_MEMORY;
    fill_record(d, r, rec);
    auto *e = ACPI_NEXT_RESOURCE(r);
    e->type = ACPI_RESOURCE_TYPE_END_TAG;
    e->length = (u32)end;
    *resource_ptr = r;
    return AE_OK;
}

acpi_status acpi_rs_encode_bounded(struct acpi_resource *list, acpi_size list_length,
                                   struct acpi_buffer *out_aml)
{
    if (!list || !out_aml)
        return AE_BAD_PARAMETER;
    acpi_size total = 0;
    acpi_status st = for_each_record(list, list_length, [&](struct acpi_resource *, u32 len) { total += len; });
    if (st != AE_OK)
        return st;
    st = acpi_rs::prepare_output(out_aml, total);
    if (st != AE_OK)
        return st;
    u8 *p = static_cast<u8 *>(out_aml->pointer);
    for_each_record(list, list_length, [&](struct acpi_resource *r, u32 len) {
        encode_record(r, p, len);
        p += len;
    });
    return AE_OK;
}

acpi_status acpi_rs_encode(struct acpi_resource *list, struct acpi_buffer *out_aml)
{
    return acpi_rs_encode_bounded(list, ~(acpi_size)0 / 2, out_aml);
}

} // extern "C"
