// Hypervisor detection over made-up CPUID leaves and backdoor answers:
// VMware by signature or by the backdoor behind a VMware serial number,
// Hyper-V by its leaf range and signature, QEMU's own TCG signature as
// nobody, and the choice among several.
#include <gtest/gtest.h>

#include <tovix/x86/hypervisor.h>

namespace {

// The signature's 12 bytes in EBX, ECX, EDX, with EAX as given.
hv_cpuid_regs sig(const char (&s)[13], u32 eax = 0x40000010)
{
    hv_cpuid_regs r{eax, 0, 0, 0};
    u32 *regs[3] = {&r.ebx, &r.ecx, &r.edx};
    for (int i = 0; i < 12; i++)
        *regs[i / 4] |= (u32)(unsigned char)s[i] << (8 * (i % 4));
    return r;
}

TEST(HypervisorVmware, SignatureOrBackdoor)
{
    struct Case {
        const char *what;
        vmware_probe p;
        unsigned int prio;
    } cases[] = {
        {"signature", {true, sig("VMwareVMware"), false, 0, 0}, 0x40000000},
        {"TCG signature", {true, sig("TCGTCGTCGTCG"), true, 6, VMWARE_HYPERVISOR_MAGIC}, 0},
        // With the bit set the backdoor is not asked, even if it would answer.
        {"bit, wrong signature", {true, sig("Microsoft Hv"), true, 6, VMWARE_HYPERVISOR_MAGIC}, 0},
        // QEMU's backdoor under -hypervisor with serial VMware-1.
        {"backdoor", {false, {}, true, 6, VMWARE_HYPERVISOR_MAGIC}, 1},
        {"backdoor, no serial", {false, {}, false, 6, VMWARE_HYPERVISOR_MAGIC}, 0},
        {"backdoor, wrong magic", {false, {}, true, 6, 0x564D5869}, 0},
        {"backdoor, version all ones", {false, {}, true, 0xffffffff, VMWARE_HYPERVISOR_MAGIC}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vmware_priority(c.p), c.prio);
    }
}

TEST(HypervisorVmware, PlatformAnswers)
{
    // GETHZ: EBX 0xFFFFFFFF (QEMU) is unknown; otherwise EBX:EAX Hz.
    EXPECT_FALSE(vmware_hz_known(0, 0xffffffff));
    EXPECT_TRUE(vmware_hz_known(2400000000u, 0));
    EXPECT_EQ(vmware_tsc_khz(2400000000u, 0), 2400000u);
    EXPECT_EQ(vmware_tsc_khz(0x00000000, 1), 4294967u);
    // GETVCPU_INFO: bit 3 set and bit 31 clear; QEMU answers 0.
    const struct {
        u32 eax;
        bool x2apic;
    } vcpu[] = {{0, false}, {1u << 3, true}, {(1u << 3) | (1u << 31), false}, {1u << 31, false}};
    for (const auto &v : vcpu) {
        SCOPED_TRACE(v.eax);
        EXPECT_EQ(vmware_x2apic_from(v.eax), v.x2apic);
    }
}

TEST(HypervisorHyperV, LeafRangeAndSignature)
{
    struct Case {
        const char *what;
        bool bit;
        hv_cpuid_regs leaf;
        unsigned int prio;
    } cases[] = {
        {"in range", true, sig("Microsoft Hv", 0x40000005), 0x40000000},
        {"top of range", true, sig("Microsoft Hv", 0x4000ffff), 0x40000000},
        {"below range", true, sig("Microsoft Hv", 0x40000004), 0},
        {"above range", true, sig("Microsoft Hv", 0x40010000), 0},
        {"no bit", false, sig("Microsoft Hv", 0x40000006), 0},
        {"other signature", true, sig("VMwareVMware", 0x40000010), 0},
        {"TCG", true, sig("TCGTCGTCGTCG", 0x40000001), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ms_hyperv_priority(c.bit, c.leaf), c.prio);
    }
}

TEST(HypervisorHyperV, LapicFrequencyPerTick)
{
    EXPECT_EQ(ms_hyperv_lapic_freq(200000000ull), 800000u);
    // A high half above 0xF9 still divides without losing the top bits.
    EXPECT_EQ(ms_hyperv_lapic_freq(0xfa00000000ull), (u32)(0xfa00000000ull / 250));
}

TEST(HypervisorChoice, HighestNonZeroWinsTiesKeepTheFirst)
{
    struct Case {
        unsigned int prio[2];
        int chosen;
    } cases[] = {
        {{0, 0}, -1},
        {{1, 0}, 0},
        {{1, 0x40000000}, 1},
        {{0x40000000, 0x40000000}, 0},
        {{0, 0x40000000}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prio[0] * 3 + c.prio[1]);
        EXPECT_EQ(hypervisor_choose(c.prio, 2), c.chosen);
    }
    // Under VMware with the bit hidden: VMware's backdoor gives 1, Hyper-V
    // answers 0 without the bit, so VMware is chosen.
    const unsigned int prio[2] = {
        vmware_priority({false, {}, true, 6, VMWARE_HYPERVISOR_MAGIC}),
        ms_hyperv_priority(false, sig("Microsoft Hv", 0x40000006)),
    };
    EXPECT_EQ(hypervisor_choose(prio, 2), 0);
}

} // namespace
