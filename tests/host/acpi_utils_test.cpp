// The evaluation helpers and the resource conversion on the kit itself:
// definition blocks from the AML builder, evaluated through the helpers
// the bus and its drivers use; package unpacking and _DSM function masks;
// _CRS descriptors turned into resources, with the interrupt layer's
// overrides and GSI registration stood in for here.
#include "acpi_kit_support.h"

#include <map>

#include <tovix/acpi_bus.h>
#include <tovix/acpi/kit_rs.h>
#include <tovix/list.h>

// ---- the interrupt layer, as the resource conversion sees it ---------------

namespace {
struct override_entry {
    int trigger; // 1 level
    int polarity; // 1 low
};
std::map<u32, override_entry> g_overrides;
std::vector<std::tuple<u32, int, int>> g_registered; // gsi, trigger, polarity
} // namespace

extern "C" int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity)
{
    auto it = g_overrides.find(gsi);
    if (it == g_overrides.end())
        return -1;
    *trigger = it->second.trigger;
    *polarity = it->second.polarity;
    return 0;
}

extern "C" int acpi_register_gsi(struct device *, u32 gsi, int trigger, int polarity)
{
    g_registered.emplace_back(gsi, trigger, polarity);
    // A made-up mapping that shows the IRQ number is the one registered.
    return (int)gsi + 100;
}

namespace acpi_kit_testing {
namespace {

using namespace aml;

class utils_test : public kit_test {
protected:
    acpi_handle handle(const char *path)
    {
        acpi_handle h = nullptr;
        EXPECT_EQ(acpi_get_handle(nullptr, path, &h), AE_OK) << path;
        return h;
    }
};

bytes refs(int n, bool spoil_last)
{
    std::vector<bytes> e;
    for (int k = 0; k < n; k++)
        e.push_back(spoil_last && k == n - 1 ? integer(7) : ref("\\_SB"));
    return package(e);
}

TEST_F(utils_test, EvaluateReferenceTakesAtMostTenHandles)
{
    ASSERT_EQ(load_dsdt(scope("\\_SB", body({
                  method("RF10", 0, false, ret(refs(10, false))),
                  method("RF11", 0, false, ret(refs(11, false))),
                  method("RFBD", 0, false, ret(refs(3, true))),
                  method("RF00", 0, false, ret(package({}))),
                  method("RINT", 0, false, ret(integer(4))),
              }))),
              AE_OK);
    acpi_handle sb = handle("\\_SB");
    struct {
        const char *path;
        acpi_status status;
        u32 count;
    } const cases[] = {
        {"\\_SB.RF10", AE_OK, 10},        {"\\_SB.RF11", AE_NO_MEMORY, 0},
        {"\\_SB.RFBD", AE_BAD_DATA, 0},   {"\\_SB.RF00", AE_BAD_DATA, 0},
        {"\\_SB.RINT", AE_BAD_DATA, 0},   {"\\_SB.NONE", AE_NOT_FOUND, 0},
    };
    for (const auto &c : cases) {
        acpi_handle_list list;
        list.count = 99;
        EXPECT_EQ(acpi_evaluate_reference(nullptr, c.path, nullptr, &list), c.status) << c.path;
        EXPECT_EQ(list.count, c.count) << c.path;
        for (u32 k = 0; k < list.count; k++)
            EXPECT_EQ(list.handles[k], sb);
    }
    EXPECT_EQ(acpi_evaluate_reference(nullptr, "\\_SB.RF10", nullptr, nullptr), AE_BAD_PARAMETER);
}

TEST_F(utils_test, EvaluateIntegerJudgesTheResultType)
{
    ASSERT_EQ(load_dsdt(scope("\\_SB", body({
                  method("INT1", 0, false, ret(integer(0x12345678))),
                  method("STR1", 0, false, ret(string("a fairly long string, longer than one object"))),
                  method("BUF1", 0, false, ret(buffer({1, 2, 3}))),
                  name("NINT", integer(5)),
              }))),
              AE_OK);
    struct {
        const char *path;
        acpi_status status;
        unsigned long long value;
    } const cases[] = {
        {"\\_SB.INT1", AE_OK, 0x12345678}, {"\\_SB.NINT", AE_OK, 5},
        {"\\_SB.STR1", AE_BAD_DATA, 0},    {"\\_SB.BUF1", AE_BAD_DATA, 0},
        {"\\_SB.NONE", AE_NOT_FOUND, 0},
    };
    for (const auto &c : cases) {
        unsigned long long v = 0;
        EXPECT_EQ(acpi_evaluate_integer(nullptr, c.path, nullptr, &v), c.status) << c.path;
        EXPECT_EQ(v, c.value) << c.path;
    }
    EXPECT_EQ(acpi_evaluate_integer(nullptr, "\\_SB.INT1", nullptr, nullptr), AE_BAD_PARAMETER);
    // _STA missing reads as present and working.
    EXPECT_TRUE(acpi_has_method(nullptr, "\\_SB.INT1"));
    EXPECT_FALSE(acpi_has_method(handle("\\_SB"), "_STA"));
}

const u8 kUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST_F(utils_test, DsmFunctionMasks)
{
    ASSERT_EQ(load_dsdt(scope("\\_SB", body({
                  aml::device("DBUF", method("_DSM", 4, false, ret(buffer({0x0F, 0x01})))),
                  aml::device("DINT", method("_DSM", 4, false, ret(integer(0x7)))),
                  aml::device("DSTR", method("_DSM", 4, false, ret(string("abc")))),
                  aml::device("DNO0", method("_DSM", 4, false, ret(integer(0x6)))),
                  aml::device("NDSM", name("_ADR", integer(0))),
              }))),
              AE_OK);
    struct {
        const char *path;
        u64 funcs;
        bool want;
    } const cases[] = {
        {"\\_SB.DBUF", 0x100, true},  {"\\_SB.DBUF", 0x108, true}, {"\\_SB.DBUF", 0x200, false},
        {"\\_SB.DBUF", 0, false},     {"\\_SB.DINT", 0x6, true},   {"\\_SB.DINT", 0x8, false},
        {"\\_SB.DSTR", 0x1, false},   {"\\_SB.DNO0", 0x2, false},  {"\\_SB.NDSM", 0x1, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(acpi_check_dsm(handle(c.path), kUuid, 0, c.funcs), c.want) << c.path << " " << c.funcs;

    // The string comes back as it is; the caller judges it.
    union acpi_object *obj = acpi_evaluate_dsm(handle("\\_SB.DSTR"), kUuid, 1, 0, nullptr);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->type, ACPI_TYPE_STRING);
    ACPI_FREE(obj);
    EXPECT_EQ(acpi_evaluate_dsm(handle("\\_SB.NDSM"), kUuid, 1, 0, nullptr), nullptr);
}

// ---- package unpacking -----------------------------------------------------

struct pkg_holder {
    union acpi_object elems[3];
    union acpi_object pkg;
    char str[4] = "abc";
    u8 buf[3] = {9, 8, 7};
    pkg_holder()
    {
        elems[0].integer = {ACPI_TYPE_INTEGER, 5};
        elems[1].string = {ACPI_TYPE_STRING, 3, str};
        elems[2].buffer = {ACPI_TYPE_BUFFER, 3, buf};
        pkg.package = {ACPI_TYPE_PACKAGE, 3, elems};
    }
};

TEST(acpi_extract_package, NumberAndStringIntoAnAllocatedRecord)
{
    pkg_holder p;
    char fmt[] = "NS";
    struct acpi_buffer format = {sizeof(fmt), fmt};
    struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
    ASSERT_EQ(acpi_extract_package(&p.pkg, &format, &out), AE_OK);
    // 8 bytes of number, a pointer, then "abc" and its NUL.
    ASSERT_EQ(out.length, 8 + sizeof(char *) + 4);
    const u8 *rec = static_cast<const u8 *>(out.pointer);
    u64 n;
    memcpy(&n, rec, 8);
    EXPECT_EQ(n, 5u);
    char *s;
    memcpy(&s, rec + 8, sizeof(s));
    EXPECT_EQ(s, reinterpret_cast<const char *>(rec + 8 + sizeof(char *)));
    EXPECT_STREQ(s, "abc");
    ACPI_FREE(out.pointer);
}

TEST(acpi_extract_package, CallerBuffersMustFitExactly)
{
    pkg_holder p;
    char fmt[] = "NS";
    struct acpi_buffer format = {sizeof(fmt), fmt};
    const size_t need = 8 + sizeof(char *) + 4;
    std::vector<u8> small(10), large(need + 4), exact(need);
    struct acpi_buffer b1 = {small.size(), small.data()};
    EXPECT_EQ(acpi_extract_package(&p.pkg, &format, &b1), AE_BUFFER_OVERFLOW);
    EXPECT_EQ(b1.length, need);
    struct acpi_buffer b2 = {large.size(), large.data()};
    EXPECT_EQ(acpi_extract_package(&p.pkg, &format, &b2), AE_BAD_PARAMETER);
    struct acpi_buffer b3 = {exact.size(), exact.data()};
    EXPECT_EQ(acpi_extract_package(&p.pkg, &format, &b3), AE_OK);
}

TEST(acpi_extract_package, Refusals)
{
    pkg_holder p;
    struct {
        const char *fmt;
        acpi_status status;
    } const cases[] = {
        {"NSBN", AE_BAD_DATA}, // more letters than elements
        {"S", AE_OK},          // an integer as 8 raw bytes and a NUL
        {"B", AE_BAD_DATA},    // an integer is no buffer
        {"NN", AE_BAD_DATA},   // a string is no number
        {"NSB", AE_OK},
    };
    for (const auto &c : cases) {
        std::string f = c.fmt;
        struct acpi_buffer format = {f.size() + 1, f.data()};
        struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
        EXPECT_EQ(acpi_extract_package(&p.pkg, &format, &out), c.status) << c.fmt;
        if (out.pointer && c.status == AE_OK)
            ACPI_FREE(out.pointer);
    }
    struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
    char fmt[] = "N";
    struct acpi_buffer format = {sizeof(fmt), fmt};
    EXPECT_EQ(acpi_extract_package(nullptr, &format, &out), AE_BAD_PARAMETER);
    EXPECT_EQ(acpi_extract_package(&p.pkg, nullptr, &out), AE_BAD_PARAMETER);
    EXPECT_EQ(acpi_extract_package(&p.pkg, &format, nullptr), AE_BAD_PARAMETER);
    union acpi_object empty;
    empty.package = {ACPI_TYPE_PACKAGE, 0, nullptr};
    EXPECT_EQ(acpi_extract_package(&empty, &format, &out), AE_BAD_PARAMETER);
}

// ---- resource conversion -------------------------------------------------------

struct acpi_resource make(u32 type)
{
    struct acpi_resource r;
    memset(&r, 0, sizeof(r));
    r.type = type;
    r.length = sizeof(r);
    return r;
}

TEST(acpi_resource_conversion, IoAndMemoryDescriptors)
{
    struct resource res;
    auto io = make(ACPI_RESOURCE_TYPE_IO);
    io.data.io = {ACPI_DECODE_16, 1, 8, 0x3F8, 0x3F8};
    ASSERT_TRUE(acpi_dev_resource_io(&io, &res));
    EXPECT_EQ(res.start, 0x3F8u);
    EXPECT_EQ(res.end, 0x3FFu);
    EXPECT_EQ(res.flags, IORESOURCE_IO | ACPI_RES_IO_16BIT_ADDR);

    // Past the 16-bit port space: kept, disabled.
    io.data.io.minimum = 0xFFFF;
    ASSERT_TRUE(acpi_dev_resource_io(&io, &res));
    EXPECT_EQ(res.end, 0x10006u);
    EXPECT_TRUE(res.flags & IORESOURCE_DISABLED);

    auto fio = make(ACPI_RESOURCE_TYPE_FIXED_IO);
    fio.data.fixed_io = {0x60, 1};
    ASSERT_TRUE(acpi_dev_resource_io(&fio, &res));
    EXPECT_EQ(res.flags, IORESOURCE_IO); // 10-bit decode

    // Nothing described: not converted.
    io.data.io = {ACPI_DECODE_16, 0, 0, 0, 0};
    res.start = 1234;
    EXPECT_FALSE(acpi_dev_resource_io(&io, &res));
    EXPECT_EQ(res.start, 1234u);

    auto m32 = make(ACPI_RESOURCE_TYPE_FIXED_MEMORY32);
    m32.data.fixed_memory32 = {ACPI_READ_WRITE_MEMORY, 0xFED00000, 0x400};
    ASSERT_TRUE(acpi_dev_resource_memory(&m32, &res));
    EXPECT_EQ(res.start, 0xFED00000u);
    EXPECT_EQ(res.end, 0xFED003FFu);
    EXPECT_EQ(res.flags, IORESOURCE_MEM | ACPI_RES_MEM_WRITEABLE);

    // A base without a length is a disabled memory resource.
    auto mz = make(ACPI_RESOURCE_TYPE_MEMORY32);
    mz.data.memory32 = {ACPI_READ_ONLY_MEMORY, 0xE0000, 0xE0000, 0, 0};
    ASSERT_TRUE(acpi_dev_resource_memory(&mz, &res));
    EXPECT_EQ(res.flags, IORESOURCE_MEM | IORESOURCE_DISABLED);

    // memory24 counts in 256-byte units.
    auto m24 = make(ACPI_RESOURCE_TYPE_MEMORY24);
    m24.data.memory24 = {ACPI_READ_WRITE_MEMORY, 0x0D00, 0x0D00, 0, 0x0010};
    ASSERT_TRUE(acpi_dev_resource_memory(&m24, &res));
    EXPECT_EQ(res.start, 0xD0000u);
    EXPECT_EQ(res.end, 0xD0FFFu);

    EXPECT_FALSE(acpi_dev_resource_memory(&io, &res));
    EXPECT_FALSE(acpi_dev_resource_io(&m32, &res));
}

TEST(acpi_resource_conversion, AddressSpaces)
{
    struct resource res;
    auto a = make(ACPI_RESOURCE_TYPE_ADDRESS32);
    a.data.address32.resource_type = ACPI_MEMORY_RANGE;
    a.data.address32.producer_consumer = ACPI_PRODUCER;
    a.data.address32.info.mem.write_protect = ACPI_READ_WRITE_MEMORY;
    a.data.address32.minimum = 0x10000000;
    a.data.address32.maximum = 0xFEBFFFFF;
    a.data.address32.address_length = 0xEEC00000;
    ASSERT_TRUE(acpi_dev_resource_address_space(&a, &res));
    EXPECT_EQ(res.start, 0x10000000u);
    EXPECT_EQ(res.end, 0xFEBFFFFFu);
    EXPECT_EQ(res.flags, IORESOURCE_MEM | ACPI_RES_MEM_WRITEABLE | IORESOURCE_WINDOW);

    auto b = make(ACPI_RESOURCE_TYPE_ADDRESS16);
    b.data.address16.resource_type = ACPI_BUS_NUMBER_RANGE;
    b.data.address16.producer_consumer = ACPI_PRODUCER;
    b.data.address16.minimum = 0;
    b.data.address16.maximum = 0xFF;
    b.data.address16.address_length = 0x100;
    ASSERT_TRUE(acpi_dev_resource_address_space(&b, &res));
    EXPECT_EQ(res.flags, IORESOURCE_BUS);

    auto io = make(ACPI_RESOURCE_TYPE_ADDRESS16);
    io.data.address16.resource_type = ACPI_IO_RANGE;
    io.data.address16.producer_consumer = ACPI_CONSUMER;
    io.data.address16.granularity = 0xFFF;
    io.data.address16.minimum = 0xD00;
    io.data.address16.maximum = 0xFFFF;
    io.data.address16.address_length = 0xF300;
    ASSERT_TRUE(acpi_dev_resource_address_space(&io, &res));
    EXPECT_EQ(res.flags, IORESOURCE_IO); // 4K granularity: 10-bit, consumer: no window

    auto x = make(ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64);
    x.data.ext_address64.resource_type = ACPI_MEMORY_RANGE;
    x.data.ext_address64.producer_consumer = ACPI_PRODUCER;
    x.data.ext_address64.minimum = 0x100000000ull;
    x.data.ext_address64.maximum = 0x17FFFFFFFull;
    EXPECT_FALSE(acpi_dev_resource_address_space(&x, &res));
    ASSERT_TRUE(acpi_dev_resource_ext_address_space(&x, &res));
    EXPECT_EQ(res.flags, IORESOURCE_MEM | IORESOURCE_WINDOW);
}

TEST(acpi_resource_conversion, InterruptsRegisterTheirGsiAndHonourOverrides)
{
    g_overrides.clear();
    g_registered.clear();
    struct resource res;
    auto irq = make(ACPI_RESOURCE_TYPE_IRQ);
    irq.data.irq.triggering = ACPI_EDGE_SENSITIVE;
    irq.data.irq.polarity = ACPI_ACTIVE_HIGH;
    irq.data.irq.interrupt_count = 2;
    irq.data.irq.interrupts[0] = 3;
    irq.data.irq.interrupts[1] = 4;
    ASSERT_TRUE(acpi_dev_resource_interrupt(&irq, 0, &res));
    EXPECT_EQ(res.start, 103u);
    EXPECT_EQ(res.flags, IORESOURCE_IRQ | ACPI_RES_IRQ_HIGHEDGE);
    ASSERT_TRUE(acpi_dev_resource_interrupt(&irq, 1, &res));
    EXPECT_EQ(res.start, 104u);
    // Past the count: a disabled interrupt 0 and no more.
    EXPECT_FALSE(acpi_dev_resource_interrupt(&irq, 2, &res));
    EXPECT_EQ(res.flags, IORESOURCE_IRQ | IORESOURCE_DISABLED);
    EXPECT_EQ(g_registered.size(), 2u);

    // The timer's and the cascade's lines are never registered.
    irq.data.irq.interrupts[0] = 2;
    ASSERT_TRUE(acpi_dev_resource_interrupt(&irq, 0, &res));
    EXPECT_EQ(res.start, 2u);
    EXPECT_EQ(res.end, 2u);
    EXPECT_TRUE(res.flags & IORESOURCE_DISABLED);
    EXPECT_EQ(g_registered.size(), 2u);

    // A legacy IRQ whose override says level/low is registered so.
    g_overrides[9] = {1, 1};
    irq.data.irq.interrupts[0] = 9;
    ASSERT_TRUE(acpi_dev_resource_interrupt(&irq, 0, &res));
    EXPECT_EQ(res.flags, IORESOURCE_IRQ | ACPI_RES_IRQ_LOWLEVEL);
    ASSERT_EQ(g_registered.size(), 3u);
    EXPECT_EQ(g_registered.back(), std::make_tuple(9u, (int)ACPI_LEVEL_SENSITIVE, (int)ACPI_ACTIVE_LOW));

    // Extended IRQs are GSIs: no override applies; shared is kept.
    auto ext = make(ACPI_RESOURCE_TYPE_EXTENDED_IRQ);
    ext.data.extended_irq.triggering = ACPI_LEVEL_SENSITIVE;
    ext.data.extended_irq.polarity = ACPI_ACTIVE_HIGH;
    ext.data.extended_irq.shareable = ACPI_SHARED;
    ext.data.extended_irq.interrupt_count = 1;
    ext.data.extended_irq.interrupts[0] = 9;
    ASSERT_TRUE(acpi_dev_resource_interrupt(&ext, 0, &res));
    EXPECT_EQ(res.flags, IORESOURCE_IRQ | ACPI_RES_IRQ_HIGHLEVEL | ACPI_RES_IRQ_SHAREABLE);
    EXPECT_EQ(res.start, 109u);
}

} // namespace
} // namespace acpi_kit_testing
