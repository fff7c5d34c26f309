// The kit's hardware and event layer against a fake port space shaped
// like QEMU's two PC chipsets: PIIX4 ("pc": PM1 at 0x600, GPE0 at 0xAFE0
// four bytes long, a revision-1 FADT with no reset register) and ICH9
// ("q35": PM1 at 0x600, GPE0 at 0x620 sixteen bytes long, reset through
// 0xCF9 with 0x0F).  Status registers are write-one-to-clear; SMI_CMD
// switches SCI_EN as the firmware would.
//
// The OS services and the few namespace calls the layer makes are
// stand-ins defined here; they are weak so that the fuller fakes of the
// interpreter's tests take their place when linked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <tovix/acpi/kit_hw.h>
#include <tovix/acpi/kit_os.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace acpi_hw_testing {

struct port_write {
    u16 port;
    u32 value;
    u32 width;
};

struct machine {
    std::map<u16, u8> ports;
    std::vector<port_write> writes;
    // [first, last] ranges whose bits clear when written with ones.
    std::vector<std::pair<u16, u16>> w1c;
    u16 smi_cmd = 0xB2;
    u8 acpi_enable = 0xF1, acpi_disable = 0xF0;
    u16 pm1_control = 0x604;
    bool firmware_ignores_smi = false;
    std::vector<std::pair<acpi_osd_exec_callback, void *>> deferred;
    std::vector<u32> deferred_types;
    acpi_osd_handler sci_handler = nullptr;
    u32 sci_gsi = 0;
    std::string log;
    u64 clock = 0; // 100 ns units
    u64 stalled_us = 0;
    // Namespace stand-in: name -> integer package (\_Sx_) or method.
    std::map<std::string, std::vector<u64>> packages;
    std::map<std::string, int> methods; // runs
    std::vector<std::pair<std::string, u64>> calls;
};

machine *m;

bool is_w1c(u16 port)
{
    for (auto &r : m->w1c)
        if (port >= r.first && port <= r.second)
            return true;
    return false;
}

u8 rd(u16 port)
{
    auto it = m->ports.find(port);
    return it == m->ports.end() ? 0xFF : it->second;
}

void wr_byte(u16 port, u8 v)
{
    if (is_w1c(port))
        m->ports[port] = rd(port) & (u8)~v;
    else
        m->ports[port] = v;
}

} // namespace acpi_hw_testing

using namespace acpi_hw_testing;

extern "C" {

#define WEAK __attribute__((weak))

WEAK acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width)
{
    u32 v = 0;
    for (u32 i = 0; i < (width + 7) / 8; i++)
        v |= (u32)rd((u16)(port + i)) << (8 * i);
    if (value)
        *value = v;
    return AE_OK;
}

WEAK acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width)
{
    m->writes.push_back({(u16)port, value, width});
    if (port == m->smi_cmd && width == 8 && !m->firmware_ignores_smi) {
        if (value == m->acpi_enable)
            m->ports[m->pm1_control] |= 1;
        else if (value == m->acpi_disable)
            m->ports[m->pm1_control] &= (u8)~1;
        return AE_OK;
    }
    for (u32 i = 0; i < (width + 7) / 8; i++)
        wr_byte((u16)(port + i), (u8)(value >> (8 * i)));
    return AE_OK;
}

WEAK acpi_status acpi_os_read_memory(acpi_physical_address, u64 *value, u32)
{
    if (value)
        *value = 0;
    return AE_BAD_ADDRESS;
}

WEAK acpi_status acpi_os_write_memory(acpi_physical_address, u64, u32) { return AE_BAD_ADDRESS; }

WEAK acpi_status acpi_os_create_lock(acpi_spinlock *out)
{
    *out = malloc(1);
    return *out ? AE_OK : AE_NO_MEMORY;
}
WEAK void acpi_os_delete_lock(acpi_spinlock h) { free(h); }
WEAK acpi_cpu_flags acpi_os_acquire_lock(acpi_spinlock) { return 0; }
WEAK void acpi_os_release_lock(acpi_spinlock, acpi_cpu_flags) {}

WEAK acpi_status acpi_os_create_semaphore(u32, u32 initial, acpi_semaphore *out)
{
    auto *c = static_cast<u32 *>(malloc(sizeof(u32)));
    if (!c)
        return AE_NO_MEMORY;
    *c = initial;
    *out = c;
    return AE_OK;
}
WEAK acpi_status acpi_os_delete_semaphore(acpi_semaphore h)
{
    free(h);
    return AE_OK;
}
WEAK acpi_status acpi_os_wait_semaphore(acpi_semaphore h, u32, u16)
{
    auto *c = static_cast<u32 *>(h);
    if (!*c)
        return AE_TIME;
    --*c;
    return AE_OK;
}
WEAK acpi_status acpi_os_signal_semaphore(acpi_semaphore h, u32)
{
    ++*static_cast<u32 *>(h);
    return AE_OK;
}

WEAK acpi_status acpi_os_execute(acpi_execute_type type, acpi_osd_exec_callback fn, void *ctx)
{
    m->deferred.push_back({fn, ctx});
    m->deferred_types.push_back(type);
    return AE_OK;
}

WEAK void acpi_os_stall(u32 us)
{
    m->stalled_us += us;
    m->clock += (u64)us * 10;
}
WEAK void acpi_os_sleep(u64 ms) { m->clock += ms * 10000; }
WEAK u64 acpi_os_get_timer(void) { return m->clock; }

WEAK acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler h, void *)
{
    if (m->sci_handler)
        return AE_ALREADY_ACQUIRED;
    m->sci_gsi = gsi;
    m->sci_handler = h;
    return AE_OK;
}

WEAK void acpi_os_vprintf(const char *fmt, va_list args)
{
    char buf[512];
    vscnprintf(buf, sizeof(buf), fmt, args);
    m->log += buf;
}

WEAK void acpi_os_printf(const char *fmt, ...)
{
    va_list a;
    va_start(a, fmt);
    acpi_os_vprintf(fmt, a);
    va_end(a);
}

WEAK acpi_status acpi_os_prepare_sleep(u8, u32, u32) { return AE_OK; }
WEAK void *acpi_os_allocate(acpi_size n) { return malloc(n); }
WEAK void *acpi_os_allocate_zeroed(acpi_size n) { return calloc(1, n); }
WEAK void acpi_os_free(void *p) { free(p); }

// ---- the namespace, as far as this layer asks -------------------------------

WEAK acpi_status acpi_get_handle(acpi_handle, const char *path, acpi_handle *out)
{
    std::string p(path);
    if (m->methods.count(p) || m->packages.count(p)) {
        *out = (acpi_handle)&*m->methods.find(p);
        if (!m->methods.count(p))
            *out = (acpi_handle)&*m->packages.find(p);
        return AE_OK;
    }
    return AE_NOT_FOUND;
}

WEAK acpi_status acpi_get_type(acpi_handle h, acpi_object_type *type)
{
    for (auto &e : m->methods)
        if ((acpi_handle)&e == h) {
            *type = ACPI_TYPE_METHOD;
            return AE_OK;
        }
    *type = ACPI_TYPE_PACKAGE;
    return AE_OK;
}

WEAK acpi_status acpi_evaluate_object(acpi_handle h, const char *path, struct acpi_object_list *args,
                                      struct acpi_buffer *ret)
{
    if (path) {
        auto it = m->packages.find(path);
        if (it == m->packages.end())
            return AE_NOT_FOUND;
        size_t n = it->second.size();
        auto *o = static_cast<union acpi_object *>(calloc(1 + n, sizeof(union acpi_object)));
        o->package.type = ACPI_TYPE_PACKAGE;
        o->package.count = (u32)n;
        o->package.elements = o + 1;
        for (size_t i = 0; i < n; i++) {
            o[1 + i].integer.type = ACPI_TYPE_INTEGER;
            o[1 + i].integer.value = it->second[i];
        }
        ret->pointer = o;
        ret->length = (1 + n) * sizeof(*o);
        return AE_OK;
    }
    for (auto &e : m->methods)
        if ((acpi_handle)&e == h) {
            e.second++;
            m->calls.push_back({e.first, args && args->count ? args->pointer[0].integer.value : ~0ull});
            return AE_OK;
        }
    return AE_NOT_FOUND;
}

} // extern "C"

namespace acpi_hw_testing {
namespace {

enum class chipset { pc, q35 };

class AcpiHw : public ::testing::TestWithParam<chipset> {
protected:
    machine mach;
    u16 gpe0 = 0;
    u32 gpe0_len = 0;

    void SetUp() override
    {
        m = &mach;
        acpi_hw_reset_for_tests();
        memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
        acpi_table_fadt &f = acpi_gbl_FADT;
        bool q35 = GetParam() == chipset::q35;
        gpe0 = q35 ? 0x620 : 0xAFE0;
        gpe0_len = q35 ? 16 : 4;
        f.header.revision = q35 ? 3 : 1;
        f.sci_interrupt = 9;
        f.smi_command = 0xB2;
        f.acpi_enable = 0xF1;
        f.acpi_disable = 0xF0;
        f.pm1_event_length = 4;
        f.pm1_control_length = 2;
        f.pm_timer_length = 4;
        f.gpe0_block_length = (u8)gpe0_len;
        f.flags = 0x80A5 | (q35 ? ACPI_FADT_RESET_REGISTER : 0);
        auto io = [](acpi_generic_address &g, u32 addr, u32 len) {
            g.space_id = ACPI_ADR_SPACE_SYSTEM_IO;
            g.bit_width = (u8)(len * 8);
            g.address = addr;
        };
        // As the table manager widens a revision-1 table's blocks.
        io(f.xpm1a_event_block, 0x600, 4);
        io(f.xpm1a_control_block, 0x604, 2);
        io(f.xpm_timer_block, 0x608, 4);
        io(f.xgpe0_block, gpe0, gpe0_len);
        if (q35) {
            io(f.reset_register, 0xCF9, 1);
            f.reset_value = 0x0F;
        }
        for (u16 p = 0x600; p < 0x606; p++)
            mach.ports[p] = 0;
        for (u16 p = gpe0; p < gpe0 + gpe0_len; p++)
            mach.ports[p] = 0;
        mach.w1c = {{0x600, 0x601}, {gpe0, (u16)(gpe0 + gpe0_len / 2 - 1)}};
    }

    void TearDown() override
    {
        acpi_hw_reset_for_tests();
        m = nullptr;
    }

    // The firmware raises a PM1 status bit or a GPE status bit.
    void raise_pm1(u16 bit) { mach.ports[0x600 + bit / 8] |= (u8)(1u << (bit % 8)); }
    void raise_gpe(u32 n) { mach.ports[gpe0 + n / 8] |= (u8)(1u << (n % 8)); }
    bool gpe_enabled_in_hw(u32 n) { return mach.ports[gpe0 + gpe0_len / 2 + n / 8] & (1u << (n % 8)); }
    u32 pm1_enable() { return mach.ports[0x602] | mach.ports[0x603] << 8; }

    u32 sci() { return mach.sci_handler ? mach.sci_handler(nullptr) : 0; }
    void run_deferred()
    {
        auto work = mach.deferred;
        mach.deferred.clear();
        for (auto &w : work)
            w.first(w.second);
    }
};

INSTANTIATE_TEST_SUITE_P(Chipsets, AcpiHw, ::testing::Values(chipset::pc, chipset::q35),
                         [](const auto &info) { return info.param == chipset::pc ? "pc" : "q35"; });

TEST_P(AcpiHw, EnableSubsystemSwitchesModeInstallsSciAndArmsFixedPowerButton)
{
    ASSERT_EQ(acpi_enable_subsystem(~ACPI_NO_ACPI_ENABLE), AE_OK);
    EXPECT_EQ(mach.ports[0x604] & 1, 1) << "SCI_EN after the SMI_CMD write";
    EXPECT_EQ(mach.sci_handler, nullptr) << "the mode switch alone installs nothing";
    ASSERT_EQ(acpi_enable_subsystem(ACPI_NO_ACPI_ENABLE), AE_OK);
    EXPECT_EQ(mach.sci_gsi, 9u);
    ASSERT_NE(mach.sci_handler, nullptr);
    // Flags 0x80A5: power button is fixed hardware, sleep button is not.
    EXPECT_EQ(pm1_enable(), 0x0100u);
    EXPECT_EQ(acpi_current_gpe_count, gpe0_len / 2 * 8);
    // Already in ACPI mode: no second SMI_CMD write.
    size_t writes = mach.writes.size();
    EXPECT_EQ(acpi_enable(), AE_OK);
    for (size_t i = writes; i < mach.writes.size(); i++)
        EXPECT_NE(mach.writes[i].port, 0xB2);
}

TEST_P(AcpiHw, FirmwareThatNeverEntersAcpiModeTimesOut)
{
    mach.firmware_ignores_smi = true;
    EXPECT_EQ(acpi_enable_subsystem(~ACPI_NO_ACPI_ENABLE), AE_NO_HARDWARE_RESPONSE);
    EXPECT_GE(mach.stalled_us, 1000000u) << "waits a generous while first";
    EXPECT_NE(mach.log.find("did not enter ACPI mode"), std::string::npos);
}

TEST_P(AcpiHw, PowerButtonWithoutHandlerIsCountedClearedAndDisabled)
{
    ASSERT_EQ(acpi_enable_subsystem(ACPI_FULL_INITIALIZATION), AE_OK);
    raise_pm1(8);
    EXPECT_EQ(sci(), ACPI_INTERRUPT_HANDLED);
    EXPECT_EQ(acpi_fixed_event_count[ACPI_EVENT_POWER_BUTTON], 1u);
    EXPECT_EQ(acpi_sci_count, 1u);
    EXPECT_EQ(mach.ports[0x601] & 1, 0) << "status cleared";
    EXPECT_EQ(pm1_enable() & 0x100, 0u) << "disabled: the level SCI stops";
    // A second press is not seen: the interrupt stays quiet.
    raise_pm1(8);
    EXPECT_EQ(sci(), ACPI_INTERRUPT_NOT_HANDLED);
    EXPECT_EQ(acpi_fixed_event_count[ACPI_EVENT_POWER_BUTTON], 1u);
}

u32 button_presses;
u32 button_handler(void *) { return ++button_presses, ACPI_INTERRUPT_HANDLED; }

struct global_seen {
    std::vector<std::pair<u32, u32>> events;
};
void global_handler(u32 type, acpi_handle, u32 number, void *ctx)
{
    static_cast<global_seen *>(ctx)->events.push_back({type, number});
}

TEST_P(AcpiHw, FixedEventHandlerAndGlobalHandlerSeeEachPress)
{
    ASSERT_EQ(acpi_enable_subsystem(ACPI_FULL_INITIALIZATION), AE_OK);
    global_seen seen;
    ASSERT_EQ(acpi_install_global_event_handler(global_handler, &seen), AE_OK);
    EXPECT_EQ(acpi_install_global_event_handler(global_handler, &seen), AE_ALREADY_EXISTS);
    button_presses = 0;
    ASSERT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, button_handler, nullptr), AE_OK);
    EXPECT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, button_handler, nullptr),
              AE_ALREADY_EXISTS);
    for (int i = 0; i < 2; i++) {
        raise_pm1(8);
        EXPECT_EQ(sci(), ACPI_INTERRUPT_HANDLED);
    }
    EXPECT_EQ(button_presses, 2u);
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[0], std::make_pair(ACPI_EVENT_TYPE_FIXED, ACPI_EVENT_POWER_BUTTON));
    acpi_event_status st = 0;
    ASSERT_EQ(acpi_get_event_status(ACPI_EVENT_POWER_BUTTON, &st), AE_OK);
    EXPECT_TRUE(st & ACPI_EVENT_FLAG_HAS_HANDLER);
    EXPECT_TRUE(st & ACPI_EVENT_FLAG_ENABLED);
    EXPECT_EQ(acpi_remove_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, button_handler), AE_OK);
    EXPECT_EQ(pm1_enable() & 0x100, 0u);
    // A disabled status bit is left for whoever enables it later.
    raise_pm1(8);
    EXPECT_EQ(sci(), ACPI_INTERRUPT_NOT_HANDLED);
    EXPECT_EQ(button_presses, 2u);
    EXPECT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_MAX + 1, button_handler, nullptr),
              AE_BAD_PARAMETER);
}

TEST_P(AcpiHw, BitRegistersReadAndWriteTheirFields)
{
    ASSERT_EQ(acpi_enable_subsystem(ACPI_FULL_INITIALIZATION), AE_OK);
    // Sleep type is a three-bit field of PM1 control at bit 10.
    ASSERT_EQ(acpi_write_bit_register(ACPI_BITREG_SLEEP_TYPE, 5), AE_OK);
    u32 v = 0;
    ASSERT_EQ(acpi_read_bit_register(ACPI_BITREG_SLEEP_TYPE, &v), AE_OK);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(mach.ports[0x605], 5u << 2);
    EXPECT_EQ(mach.ports[0x604] & 1, 1) << "SCI_EN kept across a field write";
    // A status write clears only the bit asked for.
    raise_pm1(0);
    raise_pm1(8);
    ASSERT_EQ(acpi_write_bit_register(ACPI_BITREG_TIMER_STATUS, 1), AE_OK);
    EXPECT_EQ(mach.ports[0x600] & 1, 0);
    EXPECT_EQ(mach.ports[0x601] & 1, 1);
    EXPECT_EQ(acpi_read_bit_register(ACPI_BITREG_MAX + 1, &v), AE_BAD_PARAMETER);
}

TEST_P(AcpiHw, GenericAddressAccessHonoursWidthAndOffset)
{
    mach.ports[0x700] = 0x34;
    mach.ports[0x701] = 0x12;
    mach.ports[0x702] = 0xCD;
    acpi_generic_address g{};
    g.space_id = ACPI_ADR_SPACE_SYSTEM_IO;
    g.bit_width = 16;
    g.address = 0x700;
    u64 v = 0;
    ASSERT_EQ(acpi_read(&v, &g), AE_OK);
    EXPECT_EQ(v, 0x1234u);
    g.bit_width = 24; // byte pieces
    ASSERT_EQ(acpi_read(&v, &g), AE_OK);
    EXPECT_EQ(v, 0xCD1234u);
    g.bit_width = 16;
    g.bit_offset = 4;
    ASSERT_EQ(acpi_read(&v, &g), AE_OK);
    EXPECT_EQ(v, 0x123u);
    struct {
        u8 space;
        u64 address;
        u8 width;
        u8 offset;
        acpi_status expect;
    } bad[] = {
        {ACPI_ADR_SPACE_SYSTEM_IO, 0, 8, 0, AE_BAD_ADDRESS},
        {ACPI_ADR_SPACE_PCI_CONFIG, 0x700, 8, 0, AE_SUPPORT},
        {ACPI_ADR_SPACE_SYSTEM_IO, 0x700, 0, 0, AE_SUPPORT},
        {ACPI_ADR_SPACE_SYSTEM_IO, 0x700, 8, 8, AE_SUPPORT},
        {ACPI_ADR_SPACE_SYSTEM_IO, 0x10000, 8, 0, AE_BAD_ADDRESS},
    };
    for (auto &b : bad) {
        acpi_generic_address r{};
        r.space_id = b.space;
        r.address = b.address;
        r.bit_width = b.width;
        r.bit_offset = b.offset;
        EXPECT_EQ(acpi_read(&v, &r), b.expect) << std::hex << b.address;
        EXPECT_EQ(acpi_write(0, &r), b.expect);
    }
}

u32 gpe_handler_calls;
u32 gpe_handler(acpi_handle, u32, void *ctx)
{
    gpe_handler_calls++;
    return *static_cast<u32 *>(ctx);
}

TEST_P(AcpiHw, GpeHandlerDispatchAndReenable)
{
    ASSERT_EQ(acpi_enable_subsystem(ACPI_FULL_INITIALIZATION), AE_OK);
    u32 ret = ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE;
    gpe_handler_calls = 0;
    EXPECT_EQ(acpi_enable_gpe(nullptr, 3), AE_NO_HANDLER) << "nothing to run yet";
    ASSERT_EQ(acpi_install_gpe_handler(nullptr, 3, ACPI_GPE_LEVEL_TRIGGERED, gpe_handler, &ret), AE_OK);
    ASSERT_EQ(acpi_enable_gpe(nullptr, 3), AE_OK);
    EXPECT_TRUE(gpe_enabled_in_hw(3));
    raise_gpe(3);
    EXPECT_EQ(sci(), ACPI_INTERRUPT_HANDLED);
    EXPECT_EQ(gpe_handler_calls, 1u);
    EXPECT_TRUE(gpe_enabled_in_hw(3)) << "re-enabled as the handler asked";
    EXPECT_EQ(mach.ports[gpe0] & 8, 0) << "level status cleared after the handler";
    EXPECT_EQ(acpi_gpe_dispatch_count(3), 1u);

    // A handler that does not ask leaves it off until acpi_finish_gpe.
    ret = ACPI_INTERRUPT_HANDLED;
    raise_gpe(3);
    sci();
    EXPECT_FALSE(gpe_enabled_in_hw(3));
    ASSERT_EQ(acpi_finish_gpe(nullptr, 3), AE_OK);
    EXPECT_TRUE(gpe_enabled_in_hw(3));

    // Reference counted enables.
    ASSERT_EQ(acpi_enable_gpe(nullptr, 3), AE_OK);
    ASSERT_EQ(acpi_disable_gpe(nullptr, 3), AE_OK);
    EXPECT_TRUE(gpe_enabled_in_hw(3));
    ASSERT_EQ(acpi_disable_gpe(nullptr, 3), AE_OK);
    EXPECT_FALSE(gpe_enabled_in_hw(3));
    EXPECT_EQ(acpi_disable_gpe(nullptr, 3), AE_LIMIT);
    acpi_event_status st = 0;
    ASSERT_EQ(acpi_get_gpe_status(nullptr, 3, &st), AE_OK);
    EXPECT_EQ(st & (ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER), ACPI_EVENT_FLAG_HAS_HANDLER);
    EXPECT_EQ(acpi_install_gpe_handler(nullptr, gpe0_len / 2 * 8, ACPI_GPE_EDGE_TRIGGERED, gpe_handler, &ret),
              AE_BAD_PARAMETER)
        << "past the block";
    EXPECT_EQ(acpi_get_gpe_device(gpe0_len / 2 * 8, nullptr), AE_BAD_PARAMETER);
    acpi_handle dev = (acpi_handle)1;
    EXPECT_EQ(acpi_get_gpe_device(gpe0_len / 2 * 8, &dev), AE_NOT_EXIST);
}

TEST_P(AcpiHw, GpeWithoutHandlerIsDisabledNotStormed)
{
    ASSERT_EQ(acpi_enable_subsystem(ACPI_FULL_INITIALIZATION), AE_OK);
    ASSERT_EQ(acpi_set_gpe(nullptr, 1, ACPI_GPE_ENABLE), AE_OK);
    raise_gpe(1);
    EXPECT_EQ(sci(), ACPI_INTERRUPT_HANDLED);
    EXPECT_FALSE(gpe_enabled_in_hw(1));
    EXPECT_NE(mach.log.find("No handler or method for GPE 01"), std::string::npos);
    EXPECT_EQ(sci(), ACPI_INTERRUPT_NOT_HANDLED);
}

TEST_P(AcpiHw, GpeMethodsRunDeferredAndLevelStatusWaitsForThem)
{
    mach.methods["\\_GPE._L02"] = 0;
    mach.methods["\\_GPE._E05"] = 0;
    ASSERT_EQ(acpi_enable_subsystem(ACPI_FULL_INITIALIZATION), AE_OK);
    ASSERT_EQ(acpi_update_all_gpes(), AE_OK);
    EXPECT_TRUE(gpe_enabled_in_hw(2));
    EXPECT_TRUE(gpe_enabled_in_hw(5));
    EXPECT_FALSE(gpe_enabled_in_hw(1));

    raise_gpe(2);
    raise_gpe(5);
    EXPECT_EQ(sci(), ACPI_INTERRUPT_HANDLED);
    ASSERT_EQ(mach.deferred.size(), 2u);
    EXPECT_EQ(mach.deferred_types[0], OSL_GPE_HANDLER);
    EXPECT_FALSE(gpe_enabled_in_hw(2)) << "off while its method is pending";
    EXPECT_EQ(mach.ports[gpe0] & 4, 4) << "level status kept until served";
    EXPECT_EQ(mach.ports[gpe0] & 0x20, 0) << "edge status cleared at once";
    EXPECT_EQ(mach.methods["\\_GPE._L02"], 0);
    run_deferred();
    EXPECT_EQ(mach.methods["\\_GPE._L02"], 1);
    EXPECT_EQ(mach.methods["\\_GPE._E05"], 1);
    EXPECT_TRUE(gpe_enabled_in_hw(2));
    EXPECT_TRUE(gpe_enabled_in_hw(5));
    EXPECT_EQ(mach.ports[gpe0] & 4, 0);
    // A second update does not take a second reference.
    ASSERT_EQ(acpi_update_all_gpes(), AE_OK);
    ASSERT_EQ(acpi_disable_gpe(nullptr, 2), AE_OK);
    EXPECT_FALSE(gpe_enabled_in_hw(2));
}

TEST_P(AcpiHw, WakeMaskIsWhatSleepLeavesEnabled)
{
    mach.methods["\\_GPE._L02"] = 0;
    mach.packages["\\_S5_"] = {0, 0, 0, 0};
    ASSERT_EQ(acpi_enable_subsystem(ACPI_FULL_INITIALIZATION), AE_OK);
    ASSERT_EQ(acpi_update_all_gpes(), AE_OK);
    EXPECT_EQ(acpi_set_gpe_wake_mask(nullptr, 4, ACPI_GPE_ENABLE), AE_TYPE) << "not a wake GPE";
    ASSERT_EQ(acpi_setup_gpe_for_wake(nullptr, nullptr, 4), AE_OK);
    ASSERT_EQ(acpi_set_gpe_wake_mask(nullptr, 4, ACPI_GPE_ENABLE), AE_OK);
    acpi_event_status st = 0;
    ASSERT_EQ(acpi_get_gpe_status(nullptr, 4, &st), AE_OK);
    EXPECT_TRUE(st & ACPI_EVENT_FLAG_WAKE_ENABLED);
    ASSERT_EQ(acpi_enter_sleep_state_prep(ACPI_STATE_S5), AE_OK);
    EXPECT_EQ(acpi_enter_sleep_state(ACPI_STATE_S5), AE_NO_HARDWARE_RESPONSE) << "the fake never goes off";
    EXPECT_TRUE(gpe_enabled_in_hw(4));
    EXPECT_FALSE(gpe_enabled_in_hw(2));
}

TEST_P(AcpiHw, EnterS5WritesTypeThenTypeWithEnable)
{
    mach.packages["\\_S5_"] = {0, 0, 0, 0};
    mach.methods["\\_PTS"] = 0;
    ASSERT_EQ(acpi_enable_subsystem(ACPI_FULL_INITIALIZATION), AE_OK);
    EXPECT_EQ(acpi_enter_sleep_state(ACPI_STATE_S5), AE_BAD_PARAMETER) << "no prepare yet";
    ASSERT_EQ(acpi_enter_sleep_state_prep(ACPI_STATE_S5), AE_OK);
    ASSERT_EQ(mach.calls.size(), 1u);
    EXPECT_EQ(mach.calls[0], std::make_pair(std::string("\\_PTS"), (u64)5));
    mach.writes.clear();
    acpi_enter_sleep_state(ACPI_STATE_S5);
    std::vector<u32> control;
    for (auto &w : mach.writes)
        if (w.port == 0x604)
            control.push_back(w.value);
    ASSERT_EQ(control.size(), 2u);
    // SCI_EN kept; type 0; then SLP_EN (QEMU powers off on this write).
    EXPECT_EQ(control[0], 0x0001u);
    EXPECT_EQ(control[1], 0x2001u);
}

TEST_P(AcpiHw, SleepTypeDataFromPackages)
{
    struct {
        std::vector<u64> pkg;
        acpi_status st;
        u8 a, b;
    } cases[] = {
        {{0, 0, 0, 0}, AE_OK, 0, 0},
        {{5, 6}, AE_OK, 5, 6},
        {{0x0705}, AE_OK, 5, 7}, // both in one integer
        {{8, 0}, AE_AML_OPERAND_VALUE, 0, 0},
        {{}, AE_AML_OPERAND_TYPE, 0, 0},
    };
    for (auto &c : cases) {
        mach.packages["\\_S3_"] = c.pkg;
        u8 a = 0xEE, b = 0xEE;
        EXPECT_EQ(acpi_get_sleep_type_data(ACPI_STATE_S3, &a, &b), c.st);
        if (c.st == AE_OK) {
            EXPECT_EQ(a, c.a);
            EXPECT_EQ(b, c.b);
        }
    }
    u8 a, b;
    EXPECT_EQ(acpi_get_sleep_type_data(ACPI_STATE_S4, &a, &b), AE_NOT_FOUND);
    EXPECT_EQ(acpi_get_sleep_type_data(6, &a, &b), AE_BAD_PARAMETER);
}

TEST_P(AcpiHw, ResetWritesTheResetValueOnlyWhereAnnounced)
{
    acpi_status st = acpi_reset();
    if (GetParam() == chipset::pc) {
        EXPECT_EQ(st, AE_NOT_EXIST);
        EXPECT_TRUE(mach.writes.empty());
        return;
    }
    ASSERT_EQ(st, AE_OK);
    ASSERT_EQ(mach.writes.size(), 1u);
    EXPECT_EQ(mach.writes[0].port, 0xCF9);
    EXPECT_EQ(mach.writes[0].value, 0x0Fu);
    EXPECT_EQ(mach.writes[0].width, 8u);
}

} // namespace
} // namespace acpi_hw_testing
