// The LPSS glue over the test SSDT's controllers, whose windows are plain
// memory in the reserve at 0x0E000000: the UART's clock chain and clock
// register, which controllers get a platform device, the DMA controller's
// clock alias, the I2C controller's shared clock and reset bits, its nine
// private registers brought back after a run-time suspend, and the
// software LTR register as the latency tolerance moves.  The test driver
// module lpss_test binds INT33C4:00 and 80860F41:00 with run-time PM.
#include <tovix/acpi_bus.h>
#include <tovix/acpi_lpss.h>
#include <tovix/clk-provider.h>
#include <tovix/clk.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/io.h>
#include <tovix/kmod.h>
#include <tovix/ktest.h>
#include <tovix/platform_device.h>
#include <tovix/pm_runtime.h>
#include <tovix/string.h>

namespace {

constexpr resource_size_t WINDOWS = 0x0E000000;
constexpr unsigned long WINDOW_SIZE = 0x1000;
constexpr unsigned int UART0 = 0x0000, I2C0 = 0x4000; // offsets of the windows
constexpr unsigned int PRV = 0x800;                    // both private blocks

// One controller's window, mapped for the length of a case.
class windows {
public:
    explicit windows(unsigned int win)
        : win_(win), base_(static_cast<char *>(ioremap_nocache(WINDOWS + win, WINDOW_SIZE)))
    {
    }
    ~windows()
    {
        if (base_)
            iounmap(base_);
    }
    windows(const windows &) = delete;
    windows &operator=(const windows &) = delete;
    bool ok() const { return base_ != nullptr; }
    u32 prv(unsigned int win, unsigned int reg) const
    {
        return win == win_ ? readl(base_ + PRV + reg) : 0xFFFFFFFFu;
    }
    void set_prv(unsigned int win, unsigned int reg, u32 v)
    {
        if (win == win_)
            writel(v, base_ + PRV + reg);
    }

private:
    unsigned int win_;
    char *base_;
};

// The test driver binds the two controllers; loading it twice is harmless.
bool load_test_driver(ktest *t)
{
    int ret = request_module("lpss_test");
    KT_EXPECT_EQ(t, ret, 0);
    return ret == 0;
}

struct device *find(const char *name)
{
    return bus_find_device_by_name(&platform_bus_type, nullptr, name);
}

const char *parent_name(struct clk *clk)
{
    return __clk_get_name(clk_get_parent(clk));
}

void uart_clock_chain(ktest *t)
{
    struct clk *clk = clk_get_sys("INT33C4:00", nullptr);
    KT_EXPECT(t, !IS_ERR(clk));
    if (IS_ERR(clk))
        return;
    // The device's clock is the update gate over the m/n divider over the
    // gate of bit 0, under the root clock.
    KT_EXPECT_STREQ(t, __clk_get_name(clk), "INT33C4:00-update");
    struct clk *div = clk_get_parent(clk);
    KT_EXPECT_STREQ(t, __clk_get_name(div), "INT33C4:00-div");
    struct clk *gate = clk_get_parent(div);
    KT_EXPECT_STREQ(t, __clk_get_name(gate), "INT33C4:00");
    KT_EXPECT_STREQ(t, parent_name(gate), "lpss_clk");
    KT_EXPECT_EQ(t, clk_get_rate(clk), 100000000);
    KT_EXPECT_EQ(t, clk_get_rate(clk_get_parent(gate)), 100000000);
    KT_EXPECT_EQ(t, __clk_get_flags(clk) & (CLK_RATE_CHANGE_NEEDS_GATE | CLK_PROPAGATE_RATE_TO_PARENT),
                 CLK_RATE_CHANGE_NEEDS_GATE | CLK_PROPAGATE_RATE_TO_PARENT);
    clk_put(clk);

    windows w(UART0);
    KT_EXPECT(t, w.ok());
    if (!w.ok())
        return;
    // The register read 0: the glue set M 1, N 1 before the divider read it.
    KT_EXPECT_EQ(t, w.prv(UART0, LPSS_CLK), LPSS_CLK_DIVIDER_DEFAULT);
    // The UART set-up: TX interrupt masked, RTS overridden.
    KT_EXPECT_EQ(t, w.prv(UART0, LPSS_TX_INT) & LPSS_TX_INT_MASK, LPSS_TX_INT_MASK);
    KT_EXPECT_EQ(t, w.prv(UART0, LPSS_GENERAL) & LPSS_GENERAL_UART_RTS_OVRD,
                 LPSS_GENERAL_UART_RTS_OVRD);
}

void which_controllers_get_devices(ktest *t)
{
    const struct {
        const char *name;
        bool device;
        bool clock;
    } cases[] = {
        {"INT33C4:00", true, true},
        // 2 KiB: the clock register at 0x800 lies outside, the device is skipped.
        {"INT33C4:01", false, false},
        // A plain platform device, without a clock.
        {"INT33C7:00", true, false},
        // A clock is required but none is described: skipped.
        {"80860F14:00", false, false},
        {"80860F41:00", true, true},
        {"INTL9C60:00", true, false},
    };
    for (const auto &c : cases) {
        struct device *dev = find(c.name);
        if (c.device != (dev != nullptr))
            ktest_fail(t, __FILE__, __LINE__, "%s: platform device %s", c.name,
                       dev ? "present" : "missing");
        if (dev)
            put_device(dev);
        struct clk *clk = clk_get_sys(c.name, nullptr);
        if (c.clock != !IS_ERR(clk))
            ktest_fail(t, __FILE__, __LINE__, "%s: clock %s", c.name,
                       IS_ERR(clk) ? "missing" : "present");
    }
    // The plain device carries no private data of the glue.
    struct device *plain = find("INT33C7:00");
    if (plain) {
        struct acpi_device *adev = ACPI_COMPANION(plain);
        KT_EXPECT(t, adev != nullptr);
        KT_EXPECT(t, !adev || acpi_driver_data(adev) == nullptr);
        KT_EXPECT(t, plain->power.set_latency_tolerance == nullptr);
        put_device(plain);
    }
}

void dma_clock_alias(ktest *t)
{
    struct clk *clk = clk_get_sys("INTL9C60:00", "hclk");
    KT_EXPECT(t, !IS_ERR(clk));
    if (IS_ERR(clk))
        return;
    KT_EXPECT_STREQ(t, __clk_get_name(clk), "lpss_clk");
    KT_EXPECT(t, clk_get_parent(clk) == nullptr);
    KT_EXPECT_EQ(t, clk_get_rate(clk), 100000000);
    // The alias names only that connection.
    KT_EXPECT(t, IS_ERR(clk_get_sys("INTL9C60:00", "other")));
}

void i2c_shared_clock_and_resets(ktest *t)
{
    struct clk *clk = clk_get_sys("80860F41:00", nullptr);
    KT_EXPECT(t, !IS_ERR(clk));
    if (!IS_ERR(clk)) {
        KT_EXPECT_STREQ(t, __clk_get_name(clk), "i2c_clk");
        KT_EXPECT_STREQ(t, parent_name(clk), "lpss_clk");
        KT_EXPECT_EQ(t, clk_get_rate(clk), 100000000);
    }
    windows w(I2C0);
    KT_EXPECT(t, w.ok());
    if (w.ok())
        KT_EXPECT_EQ(t, w.prv(I2C0, LPSS_RESETS) & 3, LPSS_RESETS_RESET_FUNC | LPSS_RESETS_RESET_APB);
}

void i2c_registers_survive_runtime_suspend(ktest *t)
{
    if (!load_test_driver(t))
        return;
    struct device *dev = find("80860F41:00");
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    windows w(I2C0);
    KT_EXPECT(t, w.ok());
    KT_EXPECT(t, dev->driver != nullptr);
    // Bound, it runs in the LPSS PM domain.
    KT_EXPECT(t, dev->pm_domain != nullptr);
    if (!w.ok() || !dev->driver || !dev->pm_domain) {
        put_device(dev);
        return;
    }

    u32 before[LPSS_PRV_REG_COUNT], want[LPSS_PRV_REG_COUNT];
    // Active since the probe: 1.
    KT_EXPECT(t, pm_runtime_get_sync(dev) >= 0);
    for (unsigned int i = 0; i < LPSS_PRV_REG_COUNT; i++) {
        before[i] = w.prv(I2C0, i * 4);
        want[i] = 0x10203040u + i * 0x01010101u;
        w.set_prv(I2C0, i * 4, want[i]);
    }
    KT_EXPECT_EQ(t, pm_runtime_put_sync_suspend(dev), 0);
    KT_EXPECT(t, pm_runtime_suspended(dev));
    // Power lost: the block reads anything meanwhile.
    for (unsigned int i = 0; i < LPSS_PRV_REG_COUNT; i++)
        w.set_prv(I2C0, i * 4, 0xA5A5A5A5u ^ i);
    KT_EXPECT(t, pm_runtime_get_sync(dev) >= 0);
    KT_EXPECT(t, !pm_runtime_suspended(dev));
    for (unsigned int i = 0; i < LPSS_PRV_REG_COUNT; i++)
        if (w.prv(I2C0, i * 4) != want[i])
            ktest_fail(t, __FILE__, __LINE__, "register 0x%02x: 0x%08x, saved 0x%08x", i * 4,
                       w.prv(I2C0, i * 4), want[i]);
    // Back as the boot left it, active and unused.
    for (unsigned int i = 0; i < LPSS_PRV_REG_COUNT; i++)
        w.set_prv(I2C0, i * 4, before[i]);
    pm_runtime_put_noidle(dev);
    put_device(dev);
}

void uart_latency_tolerance(ktest *t)
{
    if (!load_test_driver(t))
        return;
    struct device *dev = find("INT33C4:00");
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    windows w(UART0);
    KT_EXPECT(t, w.ok());
    KT_EXPECT(t, dev->power.set_latency_tolerance != nullptr);
    if (!w.ok() || !dev->power.set_latency_tolerance) {
        put_device(dev);
        return;
    }
    u32 sw = w.prv(UART0, LPSS_SW_LTR), general = w.prv(UART0, LPSS_GENERAL);
    // Only the low half of the register is the value.
    w.set_prv(UART0, LPSS_SW_LTR, 0xABCD0000u);
    const struct {
        s32 us;
        u32 sw_ltr; // 0: left as it was
        bool sw_mode;
    } cases[] = {
        {5000, 0xABCD0000u | 0x0FFF, true},
        {2048, 0xABCD0000u | 0x8C40, true},
        {1023, 0xABCD0000u | 0x8BFF, true},
        {-1, 0, false},
        {0, 0xABCD0000u | 0x8800, true},
    };
    u32 last = 0xABCD0000u;
    for (const auto &c : cases) {
        dev->power.set_latency_tolerance(dev, c.us);
        u32 want = c.sw_ltr ? c.sw_ltr : last;
        if (w.prv(UART0, LPSS_SW_LTR) != want)
            ktest_fail(t, __FILE__, __LINE__, "%d us: sw_ltr 0x%08x, want 0x%08x", c.us,
                       w.prv(UART0, LPSS_SW_LTR), want);
        bool mode = w.prv(UART0, LPSS_GENERAL) & LPSS_GENERAL_LTR_MODE_SW;
        if (mode != c.sw_mode)
            ktest_fail(t, __FILE__, __LINE__, "%d us: ltr mode %s", c.us, mode ? "sw" : "auto");
        // The rest of the general register stays.
        KT_EXPECT_EQ(t, w.prv(UART0, LPSS_GENERAL) & ~LPSS_GENERAL_LTR_MODE_SW,
                     general & ~LPSS_GENERAL_LTR_MODE_SW);
        last = want;
    }
    w.set_prv(UART0, LPSS_SW_LTR, sw);
    w.set_prv(UART0, LPSS_GENERAL, general);
    put_device(dev);
}

} // namespace

KTEST_SUITE(plat_lpss, KTEST_CASE(uart_clock_chain), KTEST_CASE(which_controllers_get_devices),
            KTEST_CASE(dma_clock_alias), KTEST_CASE(i2c_shared_clock_and_resets),
            KTEST_CASE(i2c_registers_survive_runtime_suspend), KTEST_CASE(uart_latency_tolerance));
