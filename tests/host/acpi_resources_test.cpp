// The kit's resource templates: every descriptor type decoded from bytes
// and encoded back to the same bytes, malformed templates refused without
// reading or writing past either buffer, walks, the 64-bit address form,
// and _PRT values turned into routing records.
//
// Inputs live in exactly-sized heap blocks so that the sanitizer sees any
// read past their end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tovix/acpi/kit_rs.h>
#include <tovix/string.h>

extern "C" {
void *acpi_os_allocate(acpi_size size) { return malloc(size); }
void *acpi_os_allocate_zeroed(acpi_size size) { return calloc(1, size); }
void acpi_os_free(void *p) { free(p); }
}

namespace {

using bytes = std::vector<u8>;

const bytes END_TAG = {0x79, 0x00};

bytes with_end(bytes b)
{
    b.insert(b.end(), END_TAG.begin(), END_TAG.end());
    b.shrink_to_fit();
    return b;
}

// Decodes into an allocated buffer; the caller frees it.
acpi_status decode(const bytes &in, acpi_buffer *out)
{
    // A private exact-size copy: the sanitizer guards its end.
    u8 *copy = static_cast<u8 *>(malloc(in.size() ? in.size() : 1));
    if (!in.empty())
        memcpy(copy, in.data(), in.size());
    out->length = ACPI_ALLOCATE_BUFFER;
    out->pointer = nullptr;
    acpi_status st = acpi_rs_decode(copy, (u32)in.size(), out);
    free(copy);
    return st;
}

std::vector<acpi_resource *> records(const acpi_buffer &buf)
{
    std::vector<acpi_resource *> v;
    auto *r = static_cast<acpi_resource *>(buf.pointer);
    for (;;) {
        v.push_back(r);
        if (r->type == ACPI_RESOURCE_TYPE_END_TAG)
            return v;
        r = ACPI_NEXT_RESOURCE(r);
    }
}

struct descriptor_case {
    const char *name;
    bytes aml; // one descriptor, without the end tag
    u32 type;
    void (*check)(const acpi_resource_data &d);
    bool encodes = true;
};

const descriptor_case descriptor_cases[] = {
    {"irq short form", {0x22, 0x10, 0x00}, ACPI_RESOURCE_TYPE_IRQ,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.irq.interrupt_count, 1);
         EXPECT_EQ(d.irq.interrupts[0], 4);
         EXPECT_EQ(d.irq.triggering, ACPI_EDGE_SENSITIVE);
         EXPECT_EQ(d.irq.polarity, ACPI_ACTIVE_HIGH);
         EXPECT_EQ(d.irq.shareable, ACPI_EXCLUSIVE);
     }},
    {"irq with flags", {0x23, 0x20, 0x0C, 0x18}, ACPI_RESOURCE_TYPE_IRQ,
     [](const acpi_resource_data &d) {
         ASSERT_EQ(d.irq.interrupt_count, 3);
         EXPECT_EQ(d.irq.interrupts[0], 5);
         EXPECT_EQ(d.irq.interrupts[1], 10);
         EXPECT_EQ(d.irq.interrupts[2], 11);
         EXPECT_EQ(d.irq.triggering, ACPI_LEVEL_SENSITIVE);
         EXPECT_EQ(d.irq.polarity, ACPI_ACTIVE_LOW);
         EXPECT_EQ(d.irq.shareable, ACPI_SHARED);
     }},
    {"irq without interrupts", {0x23, 0x00, 0x00, 0x01}, ACPI_RESOURCE_TYPE_IRQ,
     [](const acpi_resource_data &d) { EXPECT_EQ(d.irq.interrupt_count, 0); }},
    {"dma", {0x2A, 0x04, 0x25}, ACPI_RESOURCE_TYPE_DMA,
     [](const acpi_resource_data &d) {
         ASSERT_EQ(d.dma.channel_count, 1);
         EXPECT_EQ(d.dma.channels[0], 2);
         EXPECT_EQ(d.dma.transfer, 1);
         EXPECT_EQ(d.dma.bus_master, 1);
         EXPECT_EQ(d.dma.type, 1);
     }},
    {"start dependent, no priority byte", {0x30}, ACPI_RESOURCE_TYPE_START_DEPENDENT,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.start_dpf.compatibility_priority, 1);
         EXPECT_EQ(d.start_dpf.performance_robustness, 1);
     }},
    {"start dependent with priorities", {0x31, 0x09}, ACPI_RESOURCE_TYPE_START_DEPENDENT,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.start_dpf.compatibility_priority, 1);
         EXPECT_EQ(d.start_dpf.performance_robustness, 2);
     }},
    {"end dependent", {0x38}, ACPI_RESOURCE_TYPE_END_DEPENDENT, [](const acpi_resource_data &) {}},
    {"io", {0x47, 0x01, 0xF8, 0x03, 0xF8, 0x03, 0x01, 0x08}, ACPI_RESOURCE_TYPE_IO,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.io.io_decode, ACPI_DECODE_16);
         EXPECT_EQ(d.io.minimum, 0x3F8);
         EXPECT_EQ(d.io.maximum, 0x3F8);
         EXPECT_EQ(d.io.alignment, 1);
         EXPECT_EQ(d.io.address_length, 8);
     }},
    {"fixed io", {0x4B, 0x60, 0x00, 0x01}, ACPI_RESOURCE_TYPE_FIXED_IO,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.fixed_io.address, 0x60);
         EXPECT_EQ(d.fixed_io.address_length, 1);
     }},
    {"fixed dma", {0x55, 0x01, 0x00, 0x02, 0x00, 0x02}, ACPI_RESOURCE_TYPE_FIXED_DMA,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.fixed_dma.request_lines, 1);
         EXPECT_EQ(d.fixed_dma.channels, 2);
         EXPECT_EQ(d.fixed_dma.width, 2);
     }},
    {"vendor short", {0x73, 0xA1, 0xA2, 0xA3}, ACPI_RESOURCE_TYPE_VENDOR,
     [](const acpi_resource_data &d) {
         ASSERT_EQ(d.vendor.byte_length, 3);
         EXPECT_EQ(d.vendor.byte_data[0], 0xA1);
         EXPECT_EQ(((const u8 *)d.vendor.byte_data)[2], 0xA3);
     }},
    {"vendor long", {0x84, 0x09, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ACPI_RESOURCE_TYPE_VENDOR,
     [](const acpi_resource_data &d) {
         ASSERT_EQ(d.vendor.byte_length, 9);
         EXPECT_EQ(((const u8 *)d.vendor.byte_data)[8], 9);
     }},
    {"memory24", {0x81, 0x09, 0x00, 0x01, 0x00, 0x0D, 0xFF, 0x0D, 0x00, 0x01, 0x01, 0x00},
     ACPI_RESOURCE_TYPE_MEMORY24,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.memory24.write_protect, ACPI_READ_WRITE_MEMORY);
         EXPECT_EQ(d.memory24.minimum, 0x0D00);
         EXPECT_EQ(d.memory24.maximum, 0x0DFF);
         EXPECT_EQ(d.memory24.alignment, 0x0100);
         EXPECT_EQ(d.memory24.address_length, 0x0001);
     }},
    {"memory32",
     {0x85, 0x11, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0xFF, 0xFF, 0x0D, 0x00, 0x00, 0x10, 0x00, 0x00,
      0x00, 0x00, 0x02, 0x00},
     ACPI_RESOURCE_TYPE_MEMORY32,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.memory32.write_protect, ACPI_READ_ONLY_MEMORY);
         EXPECT_EQ(d.memory32.minimum, 0x000C0000u);
         EXPECT_EQ(d.memory32.maximum, 0x000DFFFFu);
         EXPECT_EQ(d.memory32.alignment, 0x1000u);
         EXPECT_EQ(d.memory32.address_length, 0x20000u);
     }},
    {"fixed memory32", {0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xD0, 0xFE, 0x00, 0x04, 0x00, 0x00},
     ACPI_RESOURCE_TYPE_FIXED_MEMORY32,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.fixed_memory32.write_protect, ACPI_READ_WRITE_MEMORY);
         EXPECT_EQ(d.fixed_memory32.address, 0xFED00000u);
         EXPECT_EQ(d.fixed_memory32.address_length, 0x400u);
     }},
    {"generic register",
     {0x82, 0x0C, 0x00, 0x01, 0x08, 0x00, 0x01, 0xF9, 0x0C, 0, 0, 0, 0, 0, 0},
     ACPI_RESOURCE_TYPE_GENERIC_REGISTER,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.generic_reg.space_id, 1);
         EXPECT_EQ(d.generic_reg.bit_width, 8);
         EXPECT_EQ(d.generic_reg.access_size, 1);
         EXPECT_EQ(d.generic_reg.address, 0xCF9u);
     }},
    {"word bus number",
     {0x88, 0x0D, 0x00, 0x02, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01},
     ACPI_RESOURCE_TYPE_ADDRESS16,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.address16.resource_type, ACPI_BUS_NUMBER_RANGE);
         EXPECT_EQ(d.address16.producer_consumer, ACPI_PRODUCER);
         EXPECT_EQ(d.address16.min_address_fixed, ACPI_ADDRESS_FIXED);
         EXPECT_EQ(d.address16.max_address_fixed, ACPI_ADDRESS_FIXED);
         EXPECT_EQ(d.address16.minimum, 0);
         EXPECT_EQ(d.address16.maximum, 0xFF);
         EXPECT_EQ(d.address16.address_length, 0x100);
         EXPECT_EQ(d.address16.resource_source.string_length, 0);
         EXPECT_EQ(d.address16.resource_source.string_ptr, nullptr);
     }},
    {"word io with a resource source",
     {0x88, 0x13, 0x00, 0x01, 0x0C, 0x03, 0x00, 0x00, 0x00, 0x0D, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF3,
      0x02, 'L', 'N', 'K', 'S', 0x00},
     ACPI_RESOURCE_TYPE_ADDRESS16,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.address16.resource_type, ACPI_IO_RANGE);
         EXPECT_EQ(d.address16.info.io.range_type, 3);
         EXPECT_EQ(d.address16.minimum, 0x0D00);
         EXPECT_EQ(d.address16.maximum, 0xFFFF);
         EXPECT_EQ(d.address16.address_length, 0xF300);
         EXPECT_EQ(d.address16.resource_source.index, 2);
         EXPECT_EQ(d.address16.resource_source.string_length, 5);
         EXPECT_STREQ(d.address16.resource_source.string_ptr, "LNKS");
     }},
    {"dword memory",
     {0x87, 0x17, 0x00, 0x00, 0x0C, 0x03, 0, 0, 0, 0, 0x00, 0x00, 0x0A, 0x00, 0xFF, 0xFF, 0x0B, 0x00, 0, 0,
      0, 0, 0x00, 0x00, 0x02, 0x00},
     ACPI_RESOURCE_TYPE_ADDRESS32,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.address32.resource_type, ACPI_MEMORY_RANGE);
         EXPECT_EQ(d.address32.info.mem.write_protect, ACPI_READ_WRITE_MEMORY);
         EXPECT_EQ(d.address32.info.mem.caching, ACPI_CACHABLE_MEMORY);
         EXPECT_EQ(d.address32.minimum, 0xA0000u);
         EXPECT_EQ(d.address32.maximum, 0xBFFFFu);
         EXPECT_EQ(d.address32.address_length, 0x20000u);
     }},
    {"qword memory prefetchable",
     {0x8A, 0x2B, 0x00, 0x00, 0x0C, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0xFF, 0xFF,
      0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0},
     ACPI_RESOURCE_TYPE_ADDRESS64,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.address64.info.mem.caching, ACPI_PREFETCHABLE_MEMORY);
         EXPECT_EQ(d.address64.minimum, 0x100000000ull);
         EXPECT_EQ(d.address64.maximum, 0x1FFFFFFFFull);
         EXPECT_EQ(d.address64.address_length, 0x100000000ull);
     }},
    {"extended address64",
     {0x8B, 0x35, 0x00, 0x00, 0x0C, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0,
      0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x34, 0x12,
      0, 0, 0, 0, 0, 0},
     ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.ext_address64.revision_id, 1);
         EXPECT_EQ(d.ext_address64.minimum, 0x100000000ull);
         EXPECT_EQ(d.ext_address64.type_specific, 0x1234u);
     }},
    {"extended irq as on a link",
     {0x89, 0x0E, 0x00, 0x09, 0x03, 5, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0},
     ACPI_RESOURCE_TYPE_EXTENDED_IRQ,
     [](const acpi_resource_data &d) {
         const auto &x = d.extended_irq;
         EXPECT_EQ(x.producer_consumer, ACPI_CONSUMER);
         EXPECT_EQ(x.triggering, ACPI_LEVEL_SENSITIVE);
         EXPECT_EQ(x.polarity, ACPI_ACTIVE_HIGH);
         EXPECT_EQ(x.shareable, ACPI_SHARED);
         ASSERT_EQ(x.interrupt_count, 3);
         const u32 *ints = x.interrupts;
         EXPECT_EQ(ints[0], 5u);
         EXPECT_EQ(ints[1], 10u);
         EXPECT_EQ(ints[2], 11u);
     }},
    {"extended irq with a source",
     {0x89, 0x0C, 0x00, 0x07, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 'L', 'N', 'K', 'A', 0x00},
     ACPI_RESOURCE_TYPE_EXTENDED_IRQ,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.extended_irq.triggering, ACPI_EDGE_SENSITIVE);
         EXPECT_EQ(d.extended_irq.polarity, ACPI_ACTIVE_LOW);
         EXPECT_EQ(d.extended_irq.interrupts[0], 16u);
         EXPECT_STREQ(d.extended_irq.resource_source.string_ptr, "LNKA");
     }},
    {"extended irq without interrupts", {0x89, 0x02, 0x00, 0x01, 0x00}, ACPI_RESOURCE_TYPE_EXTENDED_IRQ,
     [](const acpi_resource_data &d) { EXPECT_EQ(d.extended_irq.interrupt_count, 0); }},
    {"serial bus (header only)",
     {0x8E, 0x13, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x06, 0x00, 0x80, 0x1A, 0x06, 0x00,
      0x50, 0x00, 'I', '2', 'C', 0x00},
     ACPI_RESOURCE_TYPE_SERIAL_BUS,
     [](const acpi_resource_data &d) {
         EXPECT_EQ(d.common_serial_bus.type, 1);
         EXPECT_EQ(d.common_serial_bus.producer_consumer, 1);
         EXPECT_EQ(d.common_serial_bus.type_data_length, 6);
     },
     false},
};

TEST(AcpiResourceTemplate, EachDescriptorDecodesAndEncodesBack)
{
    for (const auto &c : descriptor_cases) {
        SCOPED_TRACE(c.name);
        bytes aml = with_end(c.aml);
        acpi_buffer buf;
        ASSERT_EQ(decode(aml, &buf), AE_OK);
        auto recs = records(buf);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0]->type, c.type);
        EXPECT_GE(recs[0]->length, sizeof(acpi_resource));
        EXPECT_EQ(recs[0]->length % ACPI_RS_ALIGN, 0u);
        c.check(recs[0]->data);
        EXPECT_EQ(recs[1]->type, ACPI_RESOURCE_TYPE_END_TAG);
        // Everything decoded lies inside the buffer.
        EXPECT_EQ((u8 *)recs[1] + recs[1]->length, (u8 *)buf.pointer + buf.length);

        acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
        acpi_status st = acpi_rs_encode(static_cast<acpi_resource *>(buf.pointer), &out);
        if (c.encodes) {
            ASSERT_EQ(st, AE_OK);
            EXPECT_EQ(bytes((u8 *)out.pointer, (u8 *)out.pointer + out.length), aml);
            free(out.pointer);
        } else {
            EXPECT_EQ(st, AE_AML_INVALID_RESOURCE_TYPE);
            EXPECT_EQ(out.pointer, nullptr);
        }
        free(buf.pointer);
    }
}

TEST(AcpiResourceTemplate, WholeTemplateRoundTripsInOrder)
{
    bytes aml;
    for (const auto &c : descriptor_cases)
        if (c.encodes)
            aml.insert(aml.end(), c.aml.begin(), c.aml.end());
    aml = with_end(aml);
    acpi_buffer buf;
    ASSERT_EQ(decode(aml, &buf), AE_OK);
    auto recs = records(buf);
    ASSERT_EQ(recs.size(), std::size(descriptor_cases)); // less serial bus, plus end tag
    size_t i = 0;
    for (const auto &c : descriptor_cases) {
        if (c.encodes) {
            EXPECT_EQ(recs[i++]->type, c.type) << c.name;
        }
    }

    // The caller's own buffer: too small gives the length needed.
    std::vector<u8> small(aml.size() - 1);
    acpi_buffer out = {small.size(), small.data()};
    ASSERT_EQ(acpi_rs_encode(recs[0], &out), AE_BUFFER_OVERFLOW);
    EXPECT_EQ(out.length, aml.size());
    std::vector<u8> exact(aml.size());
    out = {exact.size(), exact.data()};
    ASSERT_EQ(acpi_rs_encode(recs[0], &out), AE_OK);
    EXPECT_EQ(exact, aml);
    free(buf.pointer);
}

TEST(AcpiResourceTemplate, CallerBufferTooSmallGetsLengthAndIsNotWritten)
{
    bytes aml = with_end({0x47, 0x01, 0xF8, 0x03, 0xF8, 0x03, 0x01, 0x08});
    acpi_buffer probe = {0, nullptr};
    ASSERT_EQ(acpi_rs_decode(aml.data(), (u32)aml.size(), &probe), AE_BUFFER_OVERFLOW);
    ASSERT_GE(probe.length, 2 * sizeof(acpi_resource));
    std::vector<u8> mem(probe.length + 16, 0xEE);
    acpi_buffer small = {probe.length - 1, mem.data()};
    ASSERT_EQ(acpi_rs_decode(aml.data(), (u32)aml.size(), &small), AE_BUFFER_OVERFLOW);
    for (u8 b : mem)
        ASSERT_EQ(b, 0xEE);
    acpi_buffer exact = {probe.length, mem.data()};
    ASSERT_EQ(acpi_rs_decode(aml.data(), (u32)aml.size(), &exact), AE_OK);
    EXPECT_EQ(reinterpret_cast<acpi_resource *>(mem.data())->data.io.minimum, 0x3F8);
    for (size_t i = probe.length; i < mem.size(); i++)
        ASSERT_EQ(mem[i], 0xEE);
}

struct malformed_case {
    const char *name;
    bytes aml;
    acpi_status status;
};

const malformed_case malformed_cases[] = {
    {"empty", {}, AE_AML_NO_RESOURCE_END_TAG},
    {"no end tag", {0x47, 0x01, 0xF8, 0x03, 0xF8, 0x03, 0x01, 0x08}, AE_AML_NO_RESOURCE_END_TAG},
    {"small descriptor cut short", {0x47, 0x01, 0xF8}, AE_AML_BAD_RESOURCE_LENGTH},
    {"large header cut short", {0x86, 0x09}, AE_AML_BAD_RESOURCE_LENGTH},
    {"large length past the end", {0x86, 0xFF, 0xFF, 0x01, 0x00, 0x79, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
    {"irq of four bytes", {0x24, 0x00, 0x08, 0x18, 0x00, 0x79, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
    {"io of six bytes", {0x46, 0x01, 0xF8, 0x03, 0xF8, 0x03, 0x01, 0x79, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
    {"end tag of two bytes", {0x7A, 0x00, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
    {"unknown small type", {0x58, 0x79, 0x00}, AE_AML_INVALID_RESOURCE_TYPE},
    {"reserved large type", {0x83, 0x00, 0x00, 0x79, 0x00}, AE_AML_INVALID_RESOURCE_TYPE},
    {"gpio shorter than its header", {0x8C, 0x00, 0x00, 0x79, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
    {"extended irq counting past its length", {0x89, 0x06, 0x00, 0x01, 0xFF, 5, 0, 0, 0, 0x79, 0x00},
     AE_AML_BAD_RESOURCE_LENGTH},
    {"extended irq without a count", {0x89, 0x01, 0x00, 0x01, 0x79, 0x00}, AE_AML_BAD_RESOURCE_LENGTH},
    {"dword address short of its fields", {0x87, 0x0D, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x79, 0x00},
     AE_AML_BAD_RESOURCE_LENGTH},
    {"memory32 of the wrong length", {0x85, 0x09, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x79, 0x00},
     AE_AML_BAD_RESOURCE_LENGTH},
    {"serial bus type data past its length",
     {0x8E, 0x09, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x40, 0x00, 0x79, 0x00},
     AE_AML_BAD_RESOURCE_LENGTH},
    {"a good descriptor, then a bad one",
     {0x22, 0x10, 0x00, 0x47, 0x01, 0xF8, 0x03, 0xF8, 0x03, 0x01, 0x08, 0x86, 0x20, 0x00, 0x79, 0x00},
     AE_AML_BAD_RESOURCE_LENGTH},
};

TEST(AcpiResourceTemplate, MalformedTemplatesGiveAStatusAndNoBuffer)
{
    for (const auto &c : malformed_cases) {
        SCOPED_TRACE(c.name);
        acpi_buffer buf;
        EXPECT_EQ(decode(c.aml, &buf), c.status);
        EXPECT_EQ(buf.pointer, nullptr);
        EXPECT_EQ(buf.length, ACPI_ALLOCATE_BUFFER);
    }
}

TEST(AcpiResourceTemplate, BytesAfterTheEndTagAreIgnored)
{
    bytes aml = {0x22, 0x10, 0x00, 0x79, 0x00, 0xFF, 0xFF, 0xFF};
    acpi_buffer buf;
    ASSERT_EQ(decode(aml, &buf), AE_OK);
    EXPECT_EQ(records(buf).size(), 2u);
    free(buf.pointer);
}

// A list built by hand the way a link's _SRS list is: records of the full
// record size, then an end tag.
struct link_list {
    acpi_resource res[2];
};

TEST(AcpiResourceEncode, HandBuiltLinkListsEncode)
{
    link_list l;
    memset(&l, 0, sizeof(l));
    l.res[0].type = ACPI_RESOURCE_TYPE_IRQ;
    l.res[0].length = sizeof(acpi_resource);
    l.res[0].data.irq.triggering = ACPI_LEVEL_SENSITIVE;
    l.res[0].data.irq.polarity = ACPI_ACTIVE_LOW;
    l.res[0].data.irq.shareable = ACPI_SHARED;
    l.res[0].data.irq.interrupt_count = 1;
    l.res[0].data.irq.interrupts[0] = 11;
    l.res[1].type = ACPI_RESOURCE_TYPE_END_TAG;
    l.res[1].length = sizeof(acpi_resource);
    acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_rs_encode_bounded(l.res, sizeof(l), &out), AE_OK);
    EXPECT_EQ(bytes((u8 *)out.pointer, (u8 *)out.pointer + out.length),
              (bytes{0x23, 0x00, 0x08, 0x18, 0x79, 0x00}));
    free(out.pointer);

    memset(&l, 0, sizeof(l));
    l.res[0].type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
    l.res[0].length = sizeof(acpi_resource);
    auto &x = l.res[0].data.extended_irq;
    x.producer_consumer = ACPI_CONSUMER;
    x.triggering = ACPI_LEVEL_SENSITIVE;
    x.polarity = ACPI_ACTIVE_HIGH;
    x.shareable = ACPI_SHARED;
    x.interrupt_count = 1;
    x.interrupts[0] = 11;
    l.res[1].type = ACPI_RESOURCE_TYPE_END_TAG;
    l.res[1].length = sizeof(acpi_resource);
    out = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_rs_encode_bounded(l.res, sizeof(l), &out), AE_OK);
    EXPECT_EQ(bytes((u8 *)out.pointer, (u8 *)out.pointer + out.length),
              (bytes{0x89, 0x06, 0x00, 0x09, 0x01, 11, 0, 0, 0, 0x79, 0x00}));
    free(out.pointer);
}

TEST(AcpiResourceEncode, BadRecordListsAreRefused)
{
    struct {
        const char *name;
        void (*make)(link_list &l);
        acpi_status status;
    } cases[] = {
        {"zero length record", [](link_list &l) { l.res[0].length = 0; }, AE_AML_BAD_RESOURCE_LENGTH},
        {"record longer than the list", [](link_list &l) { l.res[1].length = 4096; },
         AE_AML_BAD_RESOURCE_LENGTH},
        {"no end tag", [](link_list &l) { l.res[1].type = ACPI_RESOURCE_TYPE_END_DEPENDENT; },
         AE_AML_NO_RESOURCE_END_TAG},
        {"unknown type", [](link_list &l) { l.res[0].type = 99; }, AE_AML_INVALID_RESOURCE_TYPE},
        {"irq above 15", [](link_list &l) { l.res[0].data.irq.interrupts[0] = 16; },
         AE_AML_BAD_RESOURCE_VALUE},
        {"irq count above 16", [](link_list &l) { l.res[0].data.irq.interrupt_count = 17; },
         AE_AML_BAD_RESOURCE_LENGTH},
        {"extended irq count beyond its record",
         [](link_list &l) {
             l.res[0].type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
             l.res[0].data.extended_irq.interrupt_count = 200;
         },
         AE_AML_BAD_RESOURCE_LENGTH},
        {"vendor data beyond its record",
         [](link_list &l) {
             l.res[0].type = ACPI_RESOURCE_TYPE_VENDOR;
             l.res[0].data.vendor.byte_length = 4000;
         },
         AE_AML_BAD_RESOURCE_LENGTH},
        {"serial bus", [](link_list &l) { l.res[0].type = ACPI_RESOURCE_TYPE_SERIAL_BUS; },
         AE_AML_INVALID_RESOURCE_TYPE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto *l = static_cast<link_list *>(calloc(1, sizeof(link_list)));
        l->res[0].type = ACPI_RESOURCE_TYPE_IRQ;
        l->res[0].length = sizeof(acpi_resource);
        l->res[0].data.irq.interrupt_count = 1;
        l->res[0].data.irq.interrupts[0] = 5;
        l->res[1].type = ACPI_RESOURCE_TYPE_END_TAG;
        l->res[1].length = sizeof(acpi_resource);
        c.make(*l);
        acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
        EXPECT_EQ(acpi_rs_encode_bounded(l->res, sizeof(link_list), &out), c.status);
        EXPECT_EQ(out.pointer, nullptr);
        free(l);
    }
}

struct walk_log {
    std::vector<u32> types;
    u32 stop_after = ~0u;
    acpi_status stop_status = AE_CTRL_TERMINATE;
};

acpi_status log_resource(acpi_resource *r, void *ctx)
{
    auto *log = static_cast<walk_log *>(ctx);
    log->types.push_back(r->type);
    return log->types.size() == log->stop_after ? log->stop_status : AE_OK;
}

TEST(AcpiResourceWalk, CallsBackPerDescriptorAndStopsOnRequest)
{
    bytes aml = with_end({0x22, 0x10, 0x00, 0x47, 0x01, 0xF8, 0x03, 0xF8, 0x03, 0x01, 0x08, 0x4B, 0x60,
                          0x00, 0x01});
    acpi_buffer buf;
    ASSERT_EQ(decode(aml, &buf), AE_OK);

    walk_log all;
    EXPECT_EQ(acpi_walk_resource_buffer(&buf, log_resource, &all), AE_OK);
    EXPECT_EQ(all.types, (std::vector<u32>{ACPI_RESOURCE_TYPE_IRQ, ACPI_RESOURCE_TYPE_IO,
                                           ACPI_RESOURCE_TYPE_FIXED_IO}));

    walk_log stop;
    stop.stop_after = 2;
    EXPECT_EQ(acpi_walk_resource_buffer(&buf, log_resource, &stop), AE_OK);
    EXPECT_EQ(stop.types.size(), 2u);

    walk_log fail;
    fail.stop_after = 1;
    fail.stop_status = AE_NO_MEMORY;
    EXPECT_EQ(acpi_walk_resource_buffer(&buf, log_resource, &fail), AE_NO_MEMORY);
    EXPECT_EQ(fail.types.size(), 1u);

    // A record whose length would step nowhere or out of the buffer.
    auto *second = ACPI_NEXT_RESOURCE(static_cast<acpi_resource *>(buf.pointer));
    u32 saved = second->length;
    second->length = 0;
    walk_log bad;
    EXPECT_EQ(acpi_walk_resource_buffer(&buf, log_resource, &bad), AE_AML_BAD_RESOURCE_LENGTH);
    second->length = 1u << 20;
    EXPECT_EQ(acpi_walk_resource_buffer(&buf, log_resource, &bad), AE_AML_BAD_RESOURCE_LENGTH);
    second->length = saved;
    // No end tag within the buffer.
    acpi_buffer cut = {buf.length - records(buf).back()->length, buf.pointer};
    walk_log nocut;
    EXPECT_EQ(acpi_walk_resource_buffer(&cut, log_resource, &nocut), AE_AML_NO_RESOURCE_END_TAG);
    free(buf.pointer);
}

TEST(AcpiResourceAddress64, WidensEachAddressForm)
{
    const char *names[] = {"word io with a resource source", "dword memory", "qword memory prefetchable"};
    const u64 minimum[] = {0x0D00, 0xA0000, 0x100000000ull};
    const u64 length[] = {0xF300, 0x20000, 0x100000000ull};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(names[i]);
        const descriptor_case *c = nullptr;
        for (const auto &d : descriptor_cases)
            if (!strcmp(d.name, names[i]))
                c = &d;
        ASSERT_NE(c, nullptr);
        acpi_buffer buf;
        ASSERT_EQ(decode(with_end(c->aml), &buf), AE_OK);
        acpi_resource_address64 a;
        ASSERT_EQ(acpi_resource_to_address64(static_cast<acpi_resource *>(buf.pointer), &a), AE_OK);
        EXPECT_EQ(a.minimum, minimum[i]);
        EXPECT_EQ(a.address_length, length[i]);
        EXPECT_EQ(a.producer_consumer, ACPI_PRODUCER);
        EXPECT_EQ(a.min_address_fixed, ACPI_ADDRESS_FIXED);
        if (i == 0) {
            EXPECT_STREQ(a.resource_source.string_ptr, "LNKS");
        }
        free(buf.pointer);
    }
    acpi_buffer buf;
    ASSERT_EQ(decode(with_end({0x22, 0x10, 0x00}), &buf), AE_OK);
    acpi_resource_address64 a;
    EXPECT_EQ(acpi_resource_to_address64(static_cast<acpi_resource *>(buf.pointer), &a), AE_BAD_PARAMETER);
    free(buf.pointer);
}

// ---- _PRT values ---------------------------------------------------------

union acpi_object integer(u64 v)
{
    union acpi_object o;
    memset(&o, 0, sizeof(o));
    o.integer.type = ACPI_TYPE_INTEGER;
    o.integer.value = v;
    return o;
}

union acpi_object string(const char *s)
{
    union acpi_object o;
    memset(&o, 0, sizeof(o));
    o.string.type = ACPI_TYPE_STRING;
    o.string.length = (u32)strlen(s);
    o.string.pointer = const_cast<char *>(s);
    return o;
}

union acpi_object reference(void *handle)
{
    union acpi_object o;
    memset(&o, 0, sizeof(o));
    o.reference.type = ACPI_TYPE_LOCAL_REFERENCE;
    o.reference.actual_type = ACPI_TYPE_DEVICE;
    o.reference.handle = handle;
    return o;
}

struct prt {
    std::vector<std::vector<union acpi_object>> entries;
    std::vector<union acpi_object> packages;
    union acpi_object top;

    union acpi_object *build()
    {
        packages.clear();
        for (auto &e : entries) {
            union acpi_object p;
            memset(&p, 0, sizeof(p));
            p.package.type = ACPI_TYPE_PACKAGE;
            p.package.count = (u32)e.size();
            p.package.elements = e.data();
            packages.push_back(p);
        }
        memset(&top, 0, sizeof(top));
        top.package.type = ACPI_TYPE_PACKAGE;
        top.package.count = (u32)packages.size();
        top.package.elements = packages.data();
        return &top;
    }
};

int link_b;
acpi_status resolve_fake(union acpi_object *ref, char *path, u32 size)
{
    if (ref->reference.handle != &link_b)
        return AE_NOT_FOUND;
    const char name[] = "\\_SB_.PCI0.LNKB";
    if (size < sizeof(name))
        return AE_BUFFER_OVERFLOW;
    memcpy(path, name, sizeof(name));
    return AE_OK;
}

TEST(AcpiRoutingTable, EntriesBecomeRecordsEndingInZero)
{
    prt p;
    p.entries = {
        {integer(0x0001FFFF), integer(0), string("\\_SB_.LNKA"), integer(0)},
        {integer(0x0002FFFF), integer(1), integer(0), integer(17)},
        {integer(0x0003FFFF), integer(3), reference(&link_b), integer(0)},
    };
    acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_rs_create_pci_routing_table(p.build(), resolve_fake, &buf), AE_OK);
    auto *t = static_cast<acpi_pci_routing_table *>(buf.pointer);
    u8 *end = (u8 *)buf.pointer + buf.length;
    struct want {
        u64 address;
        u32 pin;
        const char *source;
        u32 index;
    } wants[] = {{0x0001FFFF, 0, "\\_SB_.LNKA", 0}, {0x0002FFFF, 1, "", 17}, {0x0003FFFF, 3, "\\_SB_.PCI0.LNKB", 0}};
    for (const auto &w : wants) {
        ASSERT_NE(t->length, 0u);
        ASSERT_LE((u8 *)t + t->length, end);
        EXPECT_EQ(t->address, w.address);
        EXPECT_EQ(t->pin, w.pin);
        EXPECT_STREQ(t->source, w.source);
        EXPECT_EQ(t->source_index, w.index);
        t = reinterpret_cast<acpi_pci_routing_table *>((u8 *)t + t->length);
    }
    EXPECT_EQ(t->length, 0u);
    EXPECT_EQ((u8 *)t + sizeof(*t), end);
    free(buf.pointer);
}

TEST(AcpiRoutingTable, MalformedEntriesAreRefused)
{
    struct {
        const char *name;
        std::vector<union acpi_object> entry;
        acpi_rs_path_resolver resolve;
        acpi_status status;
    } cases[] = {
        {"three elements", {integer(0x1FFFF), integer(0), integer(0)}, resolve_fake, AE_AML_PACKAGE_LIMIT},
        {"pin not an integer", {integer(0x1FFFF), string("A"), integer(0), integer(0)}, resolve_fake,
         AE_AML_OPERAND_TYPE},
        {"source a non-zero integer", {integer(0x1FFFF), integer(0), integer(5), integer(0)}, resolve_fake,
         AE_AML_OPERAND_TYPE},
        {"source an empty string", {integer(0x1FFFF), integer(0), string(""), integer(0)}, resolve_fake,
         AE_AML_OPERAND_TYPE},
        {"source path too long",
         {integer(0x1FFFF), integer(0), string(std::string(200, 'A').c_str()), integer(0)}, resolve_fake,
         AE_AML_OPERAND_TYPE},
        {"reference without a resolver", {integer(0x1FFFF), integer(0), reference(&link_b), integer(0)},
         nullptr, AE_AML_OPERAND_TYPE},
        {"reference that does not resolve", {integer(0x1FFFF), integer(0), reference(nullptr), integer(0)},
         resolve_fake, AE_NOT_FOUND},
    };
    // The long string must outlive the case table's use of it.
    std::string long_path(200, 'A');
    cases[4].entry[2] = string(long_path.c_str());
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        prt p;
        p.entries = {{integer(0x2FFFF), integer(0), integer(0), integer(16)}, c.entry};
        acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
        EXPECT_EQ(acpi_rs_create_pci_routing_table(p.build(), c.resolve, &buf), c.status);
        EXPECT_EQ(buf.pointer, nullptr);
    }
    // An entry that is not a package at all.
    union acpi_object top, el = integer(1);
    top.package.type = ACPI_TYPE_PACKAGE;
    top.package.count = 1;
    top.package.elements = &el;
    acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    EXPECT_EQ(acpi_rs_create_pci_routing_table(&top, resolve_fake, &buf), AE_AML_OPERAND_TYPE);
    // An empty _PRT is just the terminating record.
    top.package.count = 0;
    ASSERT_EQ(acpi_rs_create_pci_routing_table(&top, resolve_fake, &buf), AE_OK);
    EXPECT_EQ(static_cast<acpi_pci_routing_table *>(buf.pointer)->length, 0u);
    free(buf.pointer);
}

} // namespace
