// The kit's connection records against the AML builder that writes them:
// each builder's bytes decode to the record a driver reads and encode back
// to the same bytes; malformed connections are refused; a connection
// buffer converts to one record; the CSRT builder lays its groups out
// where the table's readers look; and Connection terms of field lists
// reach the region handler before each access.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acpi_kit_support.h"
#include "aml_builder.h"

#include <tovix/acpi/kit_rs.h>

namespace {

using aml::bytes;

bytes with_end(const bytes &d)
{
    bytes b = d;
    b.push_back(0x79);
    b.push_back(0x00);
    return b;
}

// Decodes a whole template; the caller frees the records.
acpi_status decode(const bytes &aml, acpi_buffer *out)
{
    *out = {ACPI_ALLOCATE_BUFFER, nullptr};
    return acpi_rs_decode(aml.data(), (u32)aml.size(), out);
}

std::vector<u16> pins_of(const acpi_resource_gpio &g) { return {g.pin_table, g.pin_table + g.pin_table_length}; }

struct builder_case {
    const char *name;
    bytes desc;
    u32 type;
    std::function<void(const acpi_resource &)> check;
};

const builder_case builder_cases[] = {
    {"GpioInt edge, active low, shared, wake, pull-up, debounce",
     aml::gpio_int(1, 1, "\\_SB.GPO0", {0x1A}, 1, 1, 1, 500), ACPI_RESOURCE_TYPE_GPIO,
     [](const acpi_resource &r) {
         const auto &g = r.data.gpio;
         EXPECT_EQ(g.connection_type, ACPI_RESOURCE_GPIO_TYPE_INT);
         EXPECT_EQ(g.producer_consumer, ACPI_CONSUMER);
         EXPECT_EQ(g.triggering, ACPI_EDGE_SENSITIVE);
         EXPECT_EQ(g.polarity, ACPI_ACTIVE_LOW);
         EXPECT_EQ(g.shareable, ACPI_SHARED);
         EXPECT_EQ(g.wake_capable, 1);
         EXPECT_EQ(g.pin_config, ACPI_PIN_CONFIG_PULLUP);
         EXPECT_EQ(g.debounce_timeout, 500);
         EXPECT_EQ(pins_of(g), std::vector<u16>{0x1A});
         EXPECT_STREQ(g.resource_source.string_ptr, "\\_SB.GPO0");
         EXPECT_EQ(g.resource_source.string_length, strlen("\\_SB.GPO0") + 1);
         EXPECT_EQ(g.vendor_length, 0);
         EXPECT_EQ(g.vendor_data, nullptr);
     }},
    {"GpioInt level, active both, a pin past 255", aml::gpio_int(0, 2, "\\_SB.GPO0", {300}),
     ACPI_RESOURCE_TYPE_GPIO,
     [](const acpi_resource &r) {
         const auto &g = r.data.gpio;
         EXPECT_EQ(g.triggering, ACPI_LEVEL_SENSITIVE);
         EXPECT_EQ(g.polarity, ACPI_ACTIVE_BOTH);
         EXPECT_EQ(g.shareable, ACPI_EXCLUSIVE);
         EXPECT_EQ(pins_of(g), std::vector<u16>{300});
     }},
    {"GpioIo input only, four pins, vendor bytes",
     aml::gpio_io(ACPI_IO_RESTRICT_INPUT, "\\_SB.GPO0", {1, 2, 3, 4}, 0, 2, 1200, 0, {0xDE, 0xAD, 0xBE}),
     ACPI_RESOURCE_TYPE_GPIO,
     [](const acpi_resource &r) {
         const auto &g = r.data.gpio;
         EXPECT_EQ(g.connection_type, ACPI_RESOURCE_GPIO_TYPE_IO);
         EXPECT_EQ(g.io_restriction, ACPI_IO_RESTRICT_INPUT);
         EXPECT_EQ(g.pin_config, ACPI_PIN_CONFIG_PULLDOWN);
         EXPECT_EQ(g.drive_strength, 1200);
         EXPECT_EQ(pins_of(g), (std::vector<u16>{1, 2, 3, 4}));
         ASSERT_EQ(g.vendor_length, 3);
         EXPECT_EQ(bytes(g.vendor_data, g.vendor_data + 3), (bytes{0xDE, 0xAD, 0xBE}));
         EXPECT_STREQ(g.resource_source.string_ptr, "\\_SB.GPO0");
         // Interrupt-only fields stay clear on an I/O connection.
         EXPECT_EQ(g.triggering, 0);
         EXPECT_EQ(g.polarity, 0);
     }},
    {"GpioIo output only, shared", aml::gpio_io(ACPI_IO_RESTRICT_OUTPUT, "GPO1", {7}, 1),
     ACPI_RESOURCE_TYPE_GPIO,
     [](const acpi_resource &r) {
         EXPECT_EQ(r.data.gpio.io_restriction, ACPI_IO_RESTRICT_OUTPUT);
         EXPECT_EQ(r.data.gpio.shareable, ACPI_SHARED);
         EXPECT_STREQ(r.data.gpio.resource_source.string_ptr, "GPO1");
     }},
    {"SpiSerialBus mode 3, active-high select, three wires",
     aml::spi_serial_bus({.device_selection = 1, .speed = 8000000, .source = "\\_SB.SPI0", .clock_polarity = 1,
                          .clock_phase = 1, .device_polarity = 1, .wire_mode = 1, .data_bit_length = 16}),
     ACPI_RESOURCE_TYPE_SERIAL_BUS,
     [](const acpi_resource &r) {
         const auto &s = r.data.spi_serial_bus;
         EXPECT_EQ(s.type, ACPI_RESOURCE_SERIAL_TYPE_SPI);
         EXPECT_EQ(s.producer_consumer, ACPI_CONSUMER);
         EXPECT_EQ(s.slave_mode, ACPI_CONTROLLER_INITIATED);
         EXPECT_EQ(s.device_selection, 1);
         EXPECT_EQ(s.connection_speed, 8000000u);
         EXPECT_EQ(s.clock_polarity, ACPI_SPI_START_HIGH);
         EXPECT_EQ(s.clock_phase, ACPI_SPI_SECOND_PHASE);
         EXPECT_EQ(s.device_polarity, ACPI_SPI_ACTIVE_HIGH);
         EXPECT_EQ(s.wire_mode, ACPI_SPI_3WIRE_MODE);
         EXPECT_EQ(s.data_bit_length, 16);
         EXPECT_EQ(s.type_data_length, 9);
         EXPECT_STREQ(s.resource_source.string_ptr, "\\_SB.SPI0");
         EXPECT_EQ(s.vendor_length, 0);
     }},
    {"SpiSerialBus mode 0 with vendor bytes",
     aml::spi_serial_bus({.device_selection = 0x0102, .speed = 100000, .source = "SPI1", .vendor = {1, 2}}),
     ACPI_RESOURCE_TYPE_SERIAL_BUS,
     [](const acpi_resource &r) {
         const auto &s = r.data.spi_serial_bus;
         EXPECT_EQ(s.device_selection, 0x0102);
         EXPECT_EQ(s.connection_speed, 100000u);
         EXPECT_EQ(s.clock_polarity, ACPI_SPI_START_LOW);
         EXPECT_EQ(s.clock_phase, ACPI_SPI_FIRST_PHASE);
         EXPECT_EQ(s.device_polarity, ACPI_SPI_ACTIVE_LOW);
         EXPECT_EQ(s.data_bit_length, 8);
         EXPECT_EQ(s.type_data_length, 11);
         ASSERT_EQ(s.vendor_length, 2);
         EXPECT_EQ(s.vendor_data[0], 1);
         EXPECT_EQ(s.vendor_data[1], 2);
         EXPECT_STREQ(s.resource_source.string_ptr, "SPI1");
     }},
    {"FixedDMA", aml::fixed_dma(0x11, 3, ACPI_DMA_WIDTH32), ACPI_RESOURCE_TYPE_FIXED_DMA,
     [](const acpi_resource &r) {
         EXPECT_EQ(r.data.fixed_dma.request_lines, 0x11);
         EXPECT_EQ(r.data.fixed_dma.channels, 3);
         EXPECT_EQ(r.data.fixed_dma.width, ACPI_DMA_WIDTH32);
     }},
    {"Memory32Fixed read-write", aml::memory32_fixed(true, 0x0E180000, 0x1000), ACPI_RESOURCE_TYPE_FIXED_MEMORY32,
     [](const acpi_resource &r) {
         EXPECT_EQ(r.data.fixed_memory32.write_protect, ACPI_READ_WRITE_MEMORY);
         EXPECT_EQ(r.data.fixed_memory32.address, 0x0E180000u);
         EXPECT_EQ(r.data.fixed_memory32.address_length, 0x1000u);
     }},
    {"Memory32Fixed read-only", aml::memory32_fixed(false, 0xFED00000, 0x400), ACPI_RESOURCE_TYPE_FIXED_MEMORY32,
     [](const acpi_resource &r) { EXPECT_EQ(r.data.fixed_memory32.write_protect, ACPI_READ_ONLY_MEMORY); }},
};

// Every byte of the record's tail (pins, vendor bytes, source) lies inside
// the record, so a driver copying the record whole keeps them.
void expect_tail_inside(const acpi_resource *r)
{
    auto inside = [r](const void *p, size_t n) {
        auto a = static_cast<const u8 *>(p), s = reinterpret_cast<const u8 *>(r);
        return a >= s && a + n <= s + r->length;
    };
    if (r->type == ACPI_RESOURCE_TYPE_GPIO) {
        const auto &g = r->data.gpio;
        EXPECT_TRUE(inside(g.pin_table, 2u * g.pin_table_length));
        if (g.vendor_length) {
            EXPECT_TRUE(inside(g.vendor_data, g.vendor_length));
        }
        if (g.resource_source.string_ptr) {
            EXPECT_TRUE(inside(g.resource_source.string_ptr, g.resource_source.string_length));
        }
    } else if (r->type == ACPI_RESOURCE_TYPE_SERIAL_BUS) {
        const auto &s = r->data.spi_serial_bus;
        if (s.vendor_length) {
            EXPECT_TRUE(inside(s.vendor_data, s.vendor_length));
        }
        if (s.resource_source.string_ptr) {
            EXPECT_TRUE(inside(s.resource_source.string_ptr, s.resource_source.string_length));
        }
    }
}

TEST(KitConnections, EachBuilderDecodesToItsRecordAndEncodesBack)
{
    for (const auto &c : builder_cases) {
        SCOPED_TRACE(c.name);
        bytes aml = with_end(c.desc);
        acpi_buffer buf;
        ASSERT_EQ(decode(aml, &buf), AE_OK);
        auto *r = static_cast<acpi_resource *>(buf.pointer);
        ASSERT_EQ(r->type, c.type);
        EXPECT_EQ(r->length % ACPI_RS_ALIGN, 0u);
        c.check(*r);
        expect_tail_inside(r);
        EXPECT_EQ(ACPI_NEXT_RESOURCE(r)->type, ACPI_RESOURCE_TYPE_END_TAG);

        acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
        ASSERT_EQ(acpi_rs_encode(r, &out), AE_OK);
        EXPECT_EQ(bytes((u8 *)out.pointer, (u8 *)out.pointer + out.length), aml);
        free(out.pointer);
        free(buf.pointer);
    }
}

// A record copied out of its list (its tail pointers rebased) encodes the
// same bytes: the encoder reads through the pointers, not past the record.
TEST(KitConnections, AHandBuiltGpioRecordEncodesLikeTheBuilder)
{
    static u16 pins[] = {5, 6};
    static char src[] = "\\_SB.GPO0";
    struct {
        acpi_resource r;
        acpi_resource end;
    } list{};
    list.r.type = ACPI_RESOURCE_TYPE_GPIO;
    list.r.length = sizeof(acpi_resource);
    auto &g = list.r.data.gpio;
    g.connection_type = ACPI_RESOURCE_GPIO_TYPE_IO;
    g.producer_consumer = ACPI_CONSUMER;
    g.io_restriction = ACPI_IO_RESTRICT_OUTPUT;
    g.pin_table_length = 2;
    g.pin_table = pins;
    g.resource_source.string_ptr = src;
    g.resource_source.string_length = sizeof(src);
    list.end.type = ACPI_RESOURCE_TYPE_END_TAG;
    list.end.length = sizeof(acpi_resource);
    acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_rs_encode(&list.r, &out), AE_OK);
    EXPECT_EQ(bytes((u8 *)out.pointer, (u8 *)out.pointer + out.length),
              with_end(aml::gpio_io(ACPI_IO_RESTRICT_OUTPUT, "\\_SB.GPO0", {5, 6})));
    free(out.pointer);
}

// Each malformed connection is refused with a status, nothing decoded.
TEST(KitConnections, MalformedConnectionsAreRefused)
{
    auto gpio = aml::gpio_io(0, "GPO0", {1, 2});
    auto spi = aml::spi_serial_bus({.device_selection = 0, .speed = 1000000, .source = "SPI0"});
    auto with = [](bytes d, size_t at, std::initializer_list<u8> v) {
        size_t i = at;
        for (u8 b : v)
            d[i++] = b;
        return d;
    };
    auto shorter = [](bytes d, size_t by) {
        d.resize(d.size() - by);
        aml::set_large_length(d);
        return d;
    };
    struct bad {
        const char *name;
        bytes desc;
    } cases[] = {
        {"gpio header cut short", shorter(aml::gpio_io(0, "", {}), 4)},
        {"gpio pin table inside the header", with(gpio, 14, {10, 0})},
        {"gpio source before the pin table", with(gpio, 17, {20, 0})},
        {"gpio source past the end", with(gpio, 17, {0xFF, 0})},
        {"gpio vendor bytes past the end", with(gpio, 19, {30, 0, 0x40, 0})},
        {"gpio vendor bytes before the source", with(gpio, 19, {24, 0, 1, 0})},
        {"spi type data shorter than its fields", with(spi, 10, {6, 0})},
        {"spi type data past the end", with(spi, 10, {0x40, 0})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes aml = with_end(c.desc);
        acpi_buffer buf;
        EXPECT_EQ(decode(aml, &buf), AE_AML_BAD_RESOURCE_LENGTH);
        EXPECT_EQ(buf.pointer, nullptr);
        acpi_resource *r = nullptr;
        EXPECT_EQ(acpi_buffer_to_resource(aml.data(), (u16)aml.size(), &r), AE_AML_BAD_RESOURCE_LENGTH);
        EXPECT_EQ(r, nullptr);
    }
}

// Serial buses other than SPI keep their common fields and source but are
// not written back.
TEST(KitConnections, OtherSerialBusesDecodeButDoNotEncode)
{
    bytes i2c = {0x8E, 0, 0, 1, 0, ACPI_RESOURCE_SERIAL_TYPE_I2C, 0x02, 0, 0, 1, 6, 0, 0x80, 0x1A, 0x06, 0, 0x50, 0,
                 'I', '2', 'C', 0};
    aml::set_large_length(i2c);
    acpi_buffer buf;
    ASSERT_EQ(decode(with_end(i2c), &buf), AE_OK);
    auto *r = static_cast<acpi_resource *>(buf.pointer);
    EXPECT_EQ(r->data.common_serial_bus.type, ACPI_RESOURCE_SERIAL_TYPE_I2C);
    EXPECT_STREQ(r->data.common_serial_bus.resource_source.string_ptr, "I2C");
    EXPECT_EQ(r->data.common_serial_bus.vendor_length, 6); // the I2C fields, as bytes
    acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
    EXPECT_EQ(acpi_rs_encode(r, &out), AE_AML_INVALID_RESOURCE_TYPE);
    EXPECT_EQ(out.pointer, nullptr);
    free(buf.pointer);
}

TEST(KitConnections, ABufferConvertsToOneRecordWithOrWithoutItsEndTag)
{
    bytes d = aml::gpio_int(1, 0, "\\_SB.GPO0", {0x1B, 0x1C});
    for (bool end : {false, true}) {
        SCOPED_TRACE(end ? "with an end tag" : "bare");
        bytes b = end ? with_end(d) : d;
        acpi_resource *r = nullptr;
        ASSERT_EQ(acpi_buffer_to_resource(b.data(), (u16)b.size(), &r), AE_OK);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, ACPI_RESOURCE_TYPE_GPIO);
        EXPECT_EQ(pins_of(r->data.gpio), (std::vector<u16>{0x1B, 0x1C}));
        expect_tail_inside(r);
        // The record is a list of its own: an end tag follows it.
        EXPECT_EQ(ACPI_NEXT_RESOURCE(r)->type, ACPI_RESOURCE_TYPE_END_TAG);
        ACPI_FREE(r);
    }
    struct bad {
        const char *name;
        bytes b;
        acpi_status st;
    } cases[] = {
        {"an end tag alone", {0x79, 0x00}, AE_AML_NO_RESOURCE_END_TAG},
        {"a large header cut short", {0x8C, 0x20}, AE_AML_BAD_RESOURCE_LENGTH},
        {"a body past the buffer", {0x8C, 0x20, 0x00, 1, 0}, AE_AML_BAD_RESOURCE_LENGTH},
        {"an unknown type", {0x83, 0x00, 0x00}, AE_AML_INVALID_RESOURCE_TYPE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        acpi_resource *r = nullptr;
        EXPECT_EQ(acpi_buffer_to_resource(const_cast<u8 *>(c.b.data()), (u16)c.b.size(), &r), c.st);
        EXPECT_EQ(r, nullptr);
    }
    acpi_resource *r = nullptr;
    EXPECT_EQ(acpi_buffer_to_resource(d.data(), 0, &r), AE_BAD_PARAMETER);
    EXPECT_EQ(acpi_buffer_to_resource(nullptr, 4, &r), AE_BAD_PARAMETER);
    EXPECT_EQ(acpi_buffer_to_resource(d.data(), (u16)d.size(), nullptr), AE_BAD_PARAMETER);
}

u32 le32(const bytes &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (u32)b[at + 3] << 24; }
u16 le16(const bytes &b, size_t at) { return (u16)(b[at] | b[at + 1] << 8); }

// The CSRT builder puts each field where the table's readers take it:
// groups from byte 36, each a 24-byte header, the shared information and
// the descriptors, the group's length covering them all.
TEST(KitCsrtBuilder, GroupsLieWhereTheReaderLooks)
{
    aml::csrt_dma_shared sh;
    sh.mmio_base_low = 0x0E180000;
    sh.gsi_interrupt = 11;
    sh.num_channels = 2;
    sh.base_request_line = 0x10;
    sh.num_handshake_signals = 16;
    bytes t = aml::csrt({
        {.vendor_id = aml::csrt_vendor("INTL"), .device_id = 0x9C60, .revision = 3,
         .shared_info = aml::csrt_shared_info(sh),
         .descriptors = aml::cat({aml::csrt_descriptor(3, 1, 0), aml::csrt_descriptor(3, 0, 1)})},
        {.vendor_id = aml::csrt_vendor("TVIX"), .device_id = 1, .length = 0u},
    });
    ASSERT_GE(t.size(), 36u);
    EXPECT_EQ(bytes(t.begin(), t.begin() + 4), (bytes{'C', 'S', 'R', 'T'}));
    EXPECT_EQ(le32(t, 4), t.size());
    u8 sum = 0;
    for (u8 b : t)
        sum = (u8)(sum + b);
    EXPECT_EQ(sum, 0);
    size_t g = 36;
    EXPECT_EQ(le32(t, g + 0), 24u + 28u + 24u);
    EXPECT_EQ(bytes(t.begin() + g + 4, t.begin() + g + 8), (bytes{'I', 'N', 'T', 'L'}));
    EXPECT_EQ(le16(t, g + 12), 0x9C60);
    EXPECT_EQ(le16(t, g + 16), 3);
    EXPECT_EQ(le32(t, g + 20), 28u);
    size_t s = g + 24;
    EXPECT_EQ(le32(t, s + 4), 0x0E180000u);
    EXPECT_EQ(le32(t, s + 12), 11u);
    EXPECT_EQ(t[s + 18], 2);
    EXPECT_EQ(le16(t, s + 20), 0x10);
    EXPECT_EQ(le16(t, s + 22), 16);
    size_t d = s + 28;
    EXPECT_EQ(le32(t, d), 12u);
    EXPECT_EQ(le16(t, d + 4), 3);
    EXPECT_EQ(le16(t, d + 6), 1);
    // The second group lies about its length, as asked.
    size_t g2 = g + le32(t, g);
    EXPECT_EQ(le32(t, g2), 0u);
    EXPECT_EQ(le32(t, g2 + 20), 0u);
    EXPECT_EQ(g2 + 24, t.size());
}

// ---- Connection terms through the interpreter ---------------------------------

// What one access of the test handler saw.
struct seen_access {
    u32 function;
    u64 address;
    u32 bits;
    u64 value;
    bytes connection; // copied: the pointer is good for the access only
    u8 access_length;
    bool had_connection;
};

// The handler's context, its first member the record the kit fills.
struct test_context {
    acpi_connection_info info;
    std::vector<seen_access> seen;
    u64 read_value;
};

acpi_status recording_handler(u32 fn, acpi_physical_address address, u32 bits, u64 *value, void *handler_context,
                              void *)
{
    auto *c = static_cast<test_context *>(handler_context);
    seen_access a{fn, address, bits, fn == ACPI_WRITE ? *value : 0, {}, c->info.access_length,
                  c->info.connection != nullptr};
    if (c->info.connection)
        a.connection.assign(c->info.connection, c->info.connection + c->info.length);
    c->seen.push_back(a);
    if (fn == ACPI_READ)
        *value = c->read_value;
    // The kit refills the record before every access: poison it so a
    // stale one would show.
    c->info.connection = reinterpret_cast<u8 *>(1);
    c->info.length = 0xFFFF;
    c->info.access_length = 0xEE;
    return AE_OK;
}

class KitConnectionField : public acpi_kit_testing::kit_test {};

using namespace aml;

TEST_F(KitConnectionField, EachAccessGetsItsFieldsConnection)
{
    bytes io = gpio_io(ACPI_IO_RESTRICT_NONE, "\\_SB.GPO0", {10, 11, 12, 13});
    bytes irq = gpio_int(1, 0, "\\_SB.GPO0", {0x1A});
    ASSERT_EQ(load_dsdt(scope("\\_SB", device("GPO0", body({
        name("_HID", string("TVX0001")),
        name("GCON", buffer(cat({irq, bytes{0x79, 0x00}}))),
        op_region("GPOR", ACPI_ADR_SPACE_GPIO, zero(), one()),
        // No connection yet, then an inline one with two fields, then a
        // named one: each field carries the connection before it, and a
        // GPIO field's offset counts from its connection.
        field("GPOR", 0x01, {{"NONE", 1}, connection_buffer(io), {"PINA", 1}, {"PINB", 2},
                             connection_name("GCON"), {"EVNT", 1}}),
        method("RDB_", 0, false, ret(ref("PINB"))),
        method("WRA_", 1, false, store(arg(0), ref("PINA"))),
        method("RDE_", 0, false, ret(ref("EVNT"))),
        method("RDN_", 0, false, ret(ref("NONE"))),
    })))), AE_OK);
    acpi_handle dev;
    ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB.GPO0", &dev), AE_OK);
    test_context ctx{};
    ctx.read_value = 0x6;
    ASSERT_EQ(acpi_install_address_space_handler(dev, ACPI_ADR_SPACE_GPIO, recording_handler, nullptr, &ctx), AE_OK);

    auto v = acpi_kit_testing::eval("\\_SB.GPO0.RDB");
    ASSERT_EQ(v.status, AE_OK);
    // One access for the whole field: the handler's value comes back as
    // it placed it.
    EXPECT_EQ(v.integer, 0x6u);
    ASSERT_EQ(ctx.seen.size(), 1u);
    EXPECT_EQ(ctx.seen[0].function, ACPI_READ);
    EXPECT_EQ(ctx.seen[0].address, 1u);
    EXPECT_EQ(ctx.seen[0].bits, 2u);
    EXPECT_EQ(ctx.seen[0].connection, with_end(io));

    ASSERT_EQ(acpi_kit_testing::eval("\\_SB.GPO0.WRA", {acpi_kit_testing::int_arg(1)}).status, AE_OK);
    ASSERT_EQ(ctx.seen.size(), 2u);
    EXPECT_EQ(ctx.seen[1].function, ACPI_WRITE);
    EXPECT_EQ(ctx.seen[1].address, 0u);
    EXPECT_EQ(ctx.seen[1].bits, 1u);
    EXPECT_EQ(ctx.seen[1].value, 1u);
    EXPECT_EQ(ctx.seen[1].connection, with_end(io));

    ASSERT_EQ(acpi_kit_testing::eval("\\_SB.GPO0.RDE").status, AE_OK);
    ASSERT_EQ(ctx.seen.size(), 3u);
    EXPECT_EQ(ctx.seen[2].address, 0u);
    EXPECT_EQ(ctx.seen[2].connection, with_end(irq));

    // A field before any Connection reaches the handler with none.
    ASSERT_EQ(acpi_kit_testing::eval("\\_SB.GPO0.RDN").status, AE_OK);
    ASSERT_EQ(ctx.seen.size(), 4u);
    EXPECT_FALSE(ctx.seen[3].had_connection);
    EXPECT_TRUE(ctx.seen[3].connection.empty());

    // What the handler got converts to the record the GPIO binding reads.
    acpi_resource *r = nullptr;
    ASSERT_EQ(acpi_buffer_to_resource(ctx.seen[0].connection.data(), (u16)ctx.seen[0].connection.size(), &r),
              AE_OK);
    EXPECT_EQ(r->type, ACPI_RESOURCE_TYPE_GPIO);
    EXPECT_EQ(pins_of(r->data.gpio), (std::vector<u16>{10, 11, 12, 13}));
    ACPI_FREE(r);
    EXPECT_EQ(acpi_remove_address_space_handler(dev, ACPI_ADR_SPACE_GPIO, recording_handler), AE_OK);
}

// A generic serial bus field takes its connection and the AccessAs length
// too; its accesses keep their byte addresses.
TEST_F(KitConnectionField, SerialBusFieldsGetConnectionAndAccessLength)
{
    bytes spi = spi_serial_bus({.device_selection = 0, .speed = 1000000, .source = "\\_SB.SPI0"});
    ASSERT_EQ(load_dsdt(scope("\\_SB", device("SPI0", body({
        name("_HID", string("TVX0002")),
        op_region("SBOR", ACPI_ADR_SPACE_GSBUS, zero(), integer(0x10)),
        // Written out by hand: the builder has no AccessAs unit (here an
        // extended one, byte access, length 5).
        with_pkg({0x5B, 0x81}, cat({name_string("SBOR"), bytes{0x01}, bytes{0x02}, connection_buffer(spi).connection,
                                    bytes{0x03, 0x01, 0x0B, 0x05}, bytes{'C', 'M', 'D', '0', 8}})),
        method("RDC_", 0, false, ret(ref("CMD0"))),
    })))), AE_OK);
    acpi_handle dev;
    ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB.SPI0", &dev), AE_OK);
    test_context ctx{};
    ctx.read_value = 0x42;
    ASSERT_EQ(acpi_install_address_space_handler(dev, ACPI_ADR_SPACE_GSBUS, recording_handler, nullptr, &ctx),
              AE_OK);
    auto v = acpi_kit_testing::eval("\\_SB.SPI0.RDC");
    ASSERT_EQ(v.status, AE_OK);
    EXPECT_EQ(v.integer, 0x42u);
    ASSERT_EQ(ctx.seen.size(), 1u);
    EXPECT_EQ(ctx.seen[0].connection, with_end(spi));
    EXPECT_EQ(ctx.seen[0].access_length, 5);
    EXPECT_EQ(acpi_remove_address_space_handler(dev, ACPI_ADR_SPACE_GSBUS, recording_handler), AE_OK);
}

// A Connection to something that is not a buffer is refused where the
// field list is read: the fields after it do not appear.
TEST_F(KitConnectionField, AConnectionToANonBufferIsRefused)
{
    load_dsdt(scope("\\_SB", device("GPO0", body({
        name("NBUF", integer(5)),
        op_region("GPOR", ACPI_ADR_SPACE_GPIO, zero(), one()),
        field("GPOR", 0x01, {connection_name("NBUF"), {"PINA", 1}}),
        field("GPOR", 0x01, {connection_name("NONE"), {"PINB", 1}}),
    }))));
    acpi_handle h;
    EXPECT_NE(acpi_get_handle(nullptr, "\\_SB.GPO0.PINA", &h), AE_OK);
    EXPECT_NE(acpi_get_handle(nullptr, "\\_SB.GPO0.PINB", &h), AE_OK);
    EXPECT_NE(kit_log().find("Connection is not a resource buffer"), std::string::npos);
    EXPECT_NE(kit_log().find("Connection to an unknown name"), std::string::npos);
}

} // namespace
