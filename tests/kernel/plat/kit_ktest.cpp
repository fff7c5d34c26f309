// The ACPI kit's Connection terms in the running kernel: the boot's SSDT
// (\_SB.KCN0, tools/aml/gen_kit_ssdt.cpp) has GPIO fields behind an inline
// and a named connection; a recording handler on the device sees, before
// each access, the connection of the field being accessed, which converts
// to the GPIO record the GPIO binding reads.
#include <tovix/acpi/kit.h>
#include <tovix/acpi/kit_rs.h>
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/string.h>

namespace {

constexpr unsigned MAX_SEEN = 8;

struct seen_access {
    u32 function;
    u64 address;
    u32 bits;
    u64 value;
    u8 connection[64];
    u16 length;
    bool had_connection;
};

// The handler's context: the kit fills `info` first.
struct recorder {
    acpi_connection_info info;
    seen_access seen[MAX_SEEN];
    unsigned count;
    u64 read_value;
};

acpi_status recording_handler(u32 fn, acpi_physical_address address, u32 bits, u64 *value, void *handler_context,
                              void *)
{
    auto *r = static_cast<recorder *>(handler_context);
    if (r->count >= MAX_SEEN)
        return AE_LIMIT;
    seen_access &a = r->seen[r->count++];
    a.function = fn;
    a.address = address;
    a.bits = bits;
    a.value = fn == ACPI_WRITE ? *value : 0;
    a.had_connection = r->info.connection != nullptr;
    a.length = r->info.length;
    if (r->info.connection && r->info.length <= sizeof(a.connection))
        memcpy(a.connection, r->info.connection, r->info.length);
    if (fn == ACPI_READ)
        *value = r->read_value;
    // A stale record would show on the next access.
    r->info.connection = nullptr;
    r->info.length = 0xFFFF;
    return AE_OK;
}

// The pins and path of a recorded connection, through the kit's converter.
struct gpio_seen {
    acpi_status status;
    u32 type;
    u8 connection_type;
    u16 npins;
    u16 pins[4];
    char source[16];
};

gpio_seen convert(const seen_access &a)
{
    gpio_seen g{};
    struct acpi_resource *res = nullptr;
    g.status = acpi_buffer_to_resource(const_cast<u8 *>(a.connection), a.length, &res);
    if (ACPI_FAILURE(g.status))
        return g;
    g.type = res->type;
    if (res->type == ACPI_RESOURCE_TYPE_GPIO) {
        const auto &r = res->data.gpio;
        g.connection_type = r.connection_type;
        g.npins = r.pin_table_length;
        for (u16 i = 0; i < r.pin_table_length && i < 4; i++)
            g.pins[i] = r.pin_table[i];
        if (r.resource_source.string_ptr)
            strlcpy(g.source, r.resource_source.string_ptr, sizeof(g.source));
    }
    ACPI_FREE(res);
    return g;
}

void each_access_gets_its_fields_connection(ktest *t)
{
    acpi_handle dev;
    if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB.KCN0", &dev))) {
        KT_EXPECT(t, !"the boot's SSDT has no \\_SB.KCN0");
        return;
    }
    static recorder rec;
    memset(&rec, 0, sizeof(rec));
    rec.read_value = 0x6;
    KT_EXPECT_EQ(t, acpi_install_address_space_handler(dev, ACPI_ADR_SPACE_GPIO, recording_handler, nullptr, &rec),
                 AE_OK);

    unsigned long long v = 0;
    KT_EXPECT_EQ(t, acpi_evaluate_integer(dev, "RDB_", nullptr, &v), AE_OK);
    KT_EXPECT_EQ(t, v, 0x6); // the handler's value, whole
    union acpi_object arg;
    arg.integer.type = ACPI_TYPE_INTEGER;
    arg.integer.value = 1;
    struct acpi_object_list args = {1, &arg};
    KT_EXPECT_EQ(t, acpi_evaluate_object(dev, "WRA_", &args, nullptr), AE_OK);
    KT_EXPECT_EQ(t, acpi_evaluate_integer(dev, "RDE_", nullptr, &v), AE_OK);
    KT_EXPECT_EQ(t, acpi_evaluate_integer(dev, "RDN_", nullptr, &v), AE_OK);
    KT_EXPECT_EQ(t, rec.count, 4u);

    // Each row: the access, and the connection it must have come with.
    struct want {
        u32 function;
        u64 address;
        u32 bits;
        u8 connection_type;
        u16 npins;
        u16 first_pin;
    } rows[] = {
        {ACPI_READ, 1, 2, ACPI_RESOURCE_GPIO_TYPE_IO, 4, 3},   // PINB: pins 4 and 5 of the inline one
        {ACPI_WRITE, 0, 1, ACPI_RESOURCE_GPIO_TYPE_IO, 4, 3},  // PINA
        {ACPI_READ, 0, 1, ACPI_RESOURCE_GPIO_TYPE_INT, 1, 0x1A}, // EVT0 behind the named one
    };
    for (unsigned i = 0; i < 3 && i < rec.count; i++) {
        const seen_access &a = rec.seen[i];
        KT_EXPECT_EQ(t, a.function, rows[i].function);
        KT_EXPECT_EQ(t, a.address, rows[i].address);
        KT_EXPECT_EQ(t, a.bits, rows[i].bits);
        KT_EXPECT(t, a.had_connection);
        gpio_seen g = convert(a);
        KT_EXPECT_EQ(t, g.status, AE_OK);
        KT_EXPECT_EQ(t, g.type, ACPI_RESOURCE_TYPE_GPIO);
        KT_EXPECT_EQ(t, g.connection_type, rows[i].connection_type);
        KT_EXPECT_EQ(t, g.npins, rows[i].npins);
        KT_EXPECT_EQ(t, g.pins[0], rows[i].first_pin);
        KT_EXPECT_STREQ(t, g.source, "\\_SB.KCN0");
    }
    KT_EXPECT_EQ(t, rec.seen[1].value, 1);
    // The field before any Connection comes with none.
    if (rec.count >= 4) {
        KT_EXPECT(t, !rec.seen[3].had_connection);
        KT_EXPECT_EQ(t, rec.seen[3].length, 0);
    }

    KT_EXPECT_EQ(t, acpi_remove_address_space_handler(dev, ACPI_ADR_SPACE_GPIO, recording_handler), AE_OK);
    // Without a handler the field fails and the recorder is not reached.
    unsigned before = rec.count;
    KT_EXPECT(t, ACPI_FAILURE(acpi_evaluate_integer(dev, "RDB_", nullptr, &v)));
    KT_EXPECT_EQ(t, rec.count, before);
}

// A handler installed without a context gets its accesses all the same;
// nothing is written through a context that is not there.
acpi_status bare_handler(u32 fn, acpi_physical_address, u32, u64 *value, void *handler_context, void *)
{
    if (handler_context)
        return AE_ERROR;
    if (fn == ACPI_READ)
        *value = 1;
    return AE_OK;
}

void a_handler_without_context_is_left_alone(ktest *t)
{
    acpi_handle dev;
    if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB.KCN0", &dev))) {
        KT_EXPECT(t, !"the boot's SSDT has no \\_SB.KCN0");
        return;
    }
    KT_EXPECT_EQ(t, acpi_install_address_space_handler(dev, ACPI_ADR_SPACE_GPIO, bare_handler, nullptr, nullptr),
                 AE_OK);
    unsigned long long v = 0;
    KT_EXPECT_EQ(t, acpi_evaluate_integer(dev, "RDE_", nullptr, &v), AE_OK);
    KT_EXPECT_EQ(t, v, 1);
    KT_EXPECT_EQ(t, acpi_remove_address_space_handler(dev, ACPI_ADR_SPACE_GPIO, bare_handler), AE_OK);
}

} // namespace

KTEST_SUITE(plat_kit, KTEST_CASE(each_access_gets_its_fields_connection),
            KTEST_CASE(a_handler_without_context_is_left_alone));
