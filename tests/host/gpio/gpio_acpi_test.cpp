// The ACPI GPIO binding's resource-only choices: the event method a GpioInt
// pin names and the trigger it gets, and operation-region accesses walked
// over a connection's pin table with lines that record what was done to
// them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <tovix/acpi/kit_rs.h>

#include "../../../drivers/gpio/gpiolib-acpi-calc.h"

namespace {

TEST(GpioAcpiEvent, MethodNames)
{
    struct row {
        unsigned pin;
        u8 triggering;
        bool named;
        const char *name;
    } rows[] = {
        {0x1A, ACPI_EDGE_SENSITIVE, true, "_E1A"},
        {0x1B, ACPI_LEVEL_SENSITIVE, true, "_L1B"},
        {0x00, ACPI_EDGE_SENSITIVE, true, "_E00"},
        {0xFF, ACPI_LEVEL_SENSITIVE, true, "_LFF"},
        {0x0A, ACPI_EDGE_SENSITIVE, true, "_E0A"},
        // Past two hex digits no method is named: only _EVT serves.
        {256, ACPI_EDGE_SENSITIVE, false, nullptr},
        {300, ACPI_EDGE_SENSITIVE, false, nullptr},
        {300, ACPI_LEVEL_SENSITIVE, false, nullptr},
        {65535, ACPI_LEVEL_SENSITIVE, false, nullptr},
    };
    for (const row &r : rows) {
        char name[5] = {'x', 'x', 'x', 'x', 'x'};
        bool named = acpi_gpio_event_method_name(r.pin, r.triggering, name);
        EXPECT_EQ(named, r.named) << "pin " << r.pin;
        if (r.named)
            EXPECT_STREQ(name, r.name) << "pin " << r.pin;
        else
            EXPECT_EQ(name[0], 'x') << "pin " << r.pin << ": nothing written";
    }
}

TEST(GpioAcpiEvent, Triggers)
{
    struct row {
        u8 triggering, polarity;
        unsigned trigger;
    } rows[] = {
        {ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_HIGH, ACPI_GPIO_TRIGGER_HIGH},
        {ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW, ACPI_GPIO_TRIGGER_LOW},
        {ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH, ACPI_GPIO_TRIGGER_RISING},
        {ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_LOW, ACPI_GPIO_TRIGGER_FALLING},
        {ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_BOTH, ACPI_GPIO_TRIGGER_RISING | ACPI_GPIO_TRIGGER_FALLING},
    };
    for (const row &r : rows)
        EXPECT_EQ(acpi_gpio_event_trigger(r.triggering, r.polarity), r.trigger)
            << "triggering " << int(r.triggering) << " polarity " << int(r.polarity);
}

// Lines of a fake chip, indexed by pin: a level each, and every connect,
// get and set logged in order.
struct fake_lines {
    std::map<u16, int> level;
    std::vector<std::string> log;
    u16 fail_pin = 0xFFFF;
    acpi_status fail_status = AE_OK;
    u16 pins[64];
};

acpi_status fake_connect(void *ctx, u16 pin, const struct acpi_resource_gpio *, void **line)
{
    auto *f = static_cast<fake_lines *>(ctx);
    f->log.push_back("connect " + std::to_string(pin));
    if (pin == f->fail_pin)
        return f->fail_status;
    f->pins[pin % 64] = pin;
    *line = &f->pins[pin % 64];
    return AE_OK;
}
int fake_get(void *ctx, void *line)
{
    auto *f = static_cast<fake_lines *>(ctx);
    u16 pin = *static_cast<u16 *>(line);
    f->log.push_back("get " + std::to_string(pin));
    return f->level[pin];
}
void fake_set(void *ctx, void *line, int value)
{
    auto *f = static_cast<fake_lines *>(ctx);
    u16 pin = *static_cast<u16 *>(line);
    f->log.push_back("set " + std::to_string(pin) + "=" + std::to_string(value));
    f->level[pin] = value;
}
constexpr acpi_gpio_region_lines fake_ops = {fake_connect, fake_get, fake_set};

struct gpio_resource {
    acpi_resource res;
    u16 table[8];
    gpio_resource(std::initializer_list<u16> pins, u8 restriction)
    {
        res = acpi_resource{};
        res.type = ACPI_RESOURCE_TYPE_GPIO;
        res.length = sizeof(res);
        res.data.gpio.connection_type = ACPI_RESOURCE_GPIO_TYPE_IO;
        res.data.gpio.io_restriction = restriction;
        u16 n = 0;
        for (u16 p : pins)
            table[n++] = p;
        res.data.gpio.pin_table_length = n;
        res.data.gpio.pin_table = table;
    }
};

TEST(GpioAcpiRegion, ReadsPinsIntoTheirBits)
{
    // Pin-table entries 1 and 2 (pins 11 and 12) read into bits 1 and 2;
    // the bits already in the value stay.
    gpio_resource r({10, 11, 12, 13}, ACPI_IO_RESTRICT_NONE);
    struct row {
        int level11, level12;
        u64 before, after;
    } rows[] = {
        {1, 1, 0, 0x6},
        {1, 0, 0, 0x2},
        {0, 1, 0, 0x4},
        {0, 0, 0, 0x0},
        {0, 0, 0x81, 0x81},
        {1, 1, 0x1000000000000000ull, 0x1000000000000006ull},
    };
    for (const row &w : rows) {
        fake_lines f;
        f.level = {{10, 1}, {11, w.level11}, {12, w.level12}, {13, 1}};
        u64 value = w.before;
        ASSERT_EQ(acpi_gpio_region_access(&r.res, ACPI_READ, 1, 2, &value, &fake_ops, &f), AE_OK);
        EXPECT_EQ(value, w.after);
        EXPECT_EQ(f.log, (std::vector<std::string>{"connect 11", "get 11", "connect 12", "get 12"}));
    }
}

TEST(GpioAcpiRegion, WritesBitsToPins)
{
    gpio_resource r({10, 11, 12, 13}, ACPI_IO_RESTRICT_OUTPUT);
    fake_lines f;
    u64 value = 0x5; // bit 0 set, bit 1 clear, bit 2 set
    ASSERT_EQ(acpi_gpio_region_access(&r.res, ACPI_WRITE, 0, 3, &value, &fake_ops, &f), AE_OK);
    EXPECT_EQ(f.log, (std::vector<std::string>{"connect 10", "set 10=1", "connect 11", "set 11=0", "connect 12",
                                              "set 12=1"}));
    EXPECT_EQ(value, 0x5u) << "a write leaves the value alone";
}

TEST(GpioAcpiRegion, AccessEndsAtThePinTable)
{
    struct row {
        u64 address;
        u32 bits;
        std::vector<std::string> log;
    } rows[] = {
        {2, 8, {"connect 12", "get 12", "connect 13", "get 13"}},
        {3, 1, {"connect 13", "get 13"}},
        {4, 1, {}},
        {0xFFFFFFFF00000000ull, 4, {}},
        {0xFFFFFFFFFFFFFFFEull, 4, {}},
    };
    gpio_resource r({10, 11, 12, 13}, ACPI_IO_RESTRICT_NONE);
    for (const row &w : rows) {
        fake_lines f;
        f.level = {{12, 1}, {13, 1}};
        u64 value = 0;
        EXPECT_EQ(acpi_gpio_region_access(&r.res, ACPI_READ, w.address, w.bits, &value, &fake_ops, &f), AE_OK);
        EXPECT_EQ(f.log, w.log) << "address " << w.address;
    }
}

TEST(GpioAcpiRegion, RefusedAccessesTouchNoLine)
{
    gpio_resource input({10, 11}, ACPI_IO_RESTRICT_INPUT);
    fake_lines f;
    u64 value = 3;
    EXPECT_EQ(acpi_gpio_region_access(&input.res, ACPI_WRITE, 0, 2, &value, &fake_ops, &f), AE_BAD_PARAMETER);
    EXPECT_TRUE(f.log.empty());
    // Reading an input-only connection is what it is for.
    value = 0;
    f.level = {{10, 1}, {11, 1}};
    EXPECT_EQ(acpi_gpio_region_access(&input.res, ACPI_READ, 0, 2, &value, &fake_ops, &f), AE_OK);
    EXPECT_EQ(value, 3u);

    acpi_resource irq = {};
    irq.type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
    irq.length = sizeof(irq);
    fake_lines g;
    EXPECT_EQ(acpi_gpio_region_access(&irq, ACPI_READ, 0, 1, &value, &fake_ops, &g), AE_BAD_PARAMETER);
    EXPECT_TRUE(g.log.empty());
}

TEST(GpioAcpiRegion, ConnectFailureEndsTheAccess)
{
    gpio_resource r({10, 11, 12}, ACPI_IO_RESTRICT_OUTPUT);
    for (acpi_status st : {AE_ERROR, AE_NO_MEMORY}) {
        fake_lines f;
        f.fail_pin = 11;
        f.fail_status = st;
        u64 value = 7;
        EXPECT_EQ(acpi_gpio_region_access(&r.res, ACPI_WRITE, 0, 3, &value, &fake_ops, &f), st);
        EXPECT_EQ(f.log, (std::vector<std::string>{"connect 10", "set 10=1", "connect 11"}));
    }
}

TEST(GpioAcpiRegion, IndexesPastTheValueWidth)
{
    // A 70-entry table read from 62 for 8: bits 62 and 63 take their pins,
    // the rest have no bit to go to (and no shift past 64 bits).
    acpi_resource res = {};
    static u16 table[70];
    for (u16 i = 0; i < 70; i++)
        table[i] = i;
    res.type = ACPI_RESOURCE_TYPE_GPIO;
    res.data.gpio.pin_table_length = 70;
    res.data.gpio.pin_table = table;
    fake_lines f;
    for (u16 i = 0; i < 70; i++)
        f.level[i] = 1;
    u64 value = 0;
    EXPECT_EQ(acpi_gpio_region_access(&res, ACPI_READ, 62, 8, &value, &fake_ops, &f), AE_OK);
    EXPECT_EQ(value, 0xC000000000000000ull);
    fake_lines g;
    value = ~0ull;
    EXPECT_EQ(acpi_gpio_region_access(&res, ACPI_WRITE, 62, 4, &value, &fake_ops, &g), AE_OK);
    EXPECT_EQ(g.log, (std::vector<std::string>{"connect 62", "set 62=1", "connect 63", "set 63=1", "connect 64",
                                              "set 64=0", "connect 65", "set 65=0"}));
}

} // namespace
