// The x86 core's boot with the real Intel and AMD drivers behind it: the
// emulator's two processors each refuse in their own words and register
// nothing, and a processor with working counters gets its driver.
#include "perf_x86_test_util.h"

#include <vector>

#include <tovix/x86/apic.h>

namespace {

struct vendor_boot_case {
    const char *name;
    pmu_fake_model model;
    void (*hardware)();
    bool registered;
    std::vector<std::string> lines;
};

const vendor_boot_case vendor_boot_cases[] = {
    // No architectural interface: the Intel driver hands model 42 to P6,
    // which refuses it.
    {"emulated SandyBridge", PMU_FAKE_EMU_SANDYBRIDGE, emulator_registers, false,
     {"Performance Events: unsupported p6 CPU model 42 no PMU driver, software events only.\n"}},
    // AMD family 6 takes the legacy counters, whose first reads 0 after
    // the boot check's write.
    {"emulated max", PMU_FAKE_EMU_MAX, emulator_registers, false,
     {"Performance Events: Broken PMU hardware detected, using software events only.\n",
      "Failed to access perfctr msr (MSR c0010004 is 0)\n"}},
    {"AMD family 10h with working counters", PMU_FAKE_AMD_F10H, [] { fake_k7_counters(); }, true,
     {"Performance Events: AMD PMU driver.\n", "... generic registers:      4\n"}},
};

class X86VendorBootTest : public ::testing::TestWithParam<vendor_boot_case> {};

TEST_P(X86VendorBootTest, LinesAndRegistration)
{
    const vendor_boot_case &c = GetParam();
    struct pmu *pmu = boot_x86_pmu_as_linked(c.model, c.hardware);
    EXPECT_EQ(pmu != nullptr, c.registered) << c.name;
    std::string log = host_printk_text();
    for (auto &line : c.lines)
        EXPECT_NE(log.find(line), std::string::npos) << c.name << ": missing " << line << "in:\n" << log;
    EXPECT_EQ(pmu_fake_nmi_registered("PMI"), c.registered) << c.name;
    if (!c.registered) {
        // Nothing describes counters that are not there.
        EXPECT_EQ(x86_pmu.cntval_bits, 0) << c.name;
        EXPECT_EQ(x86_pmu.num_counters, 0) << c.name;
        EXPECT_EQ(log.find(" PMU driver.\n"), std::string::npos) << c.name;
    } else {
        EXPECT_EQ(pmu_fake_lvtpc(), APIC_DM_NMI) << c.name;
    }
    EXPECT_EQ(pmu_fake_unsafe_faults(), 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Boot, X86VendorBootTest, ::testing::ValuesIn(vendor_boot_cases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

} // namespace
