// The machine-check hardware helpers on this machine, whose processor
// offers neither the corrected-error interrupt (MCG_CAP bit 10 clear, and
// no local APIC entry for it) nor
// thermal monitoring: every set-up takes its "not supported" path and
// leaves the registers, the vectors' handlers and the bank ownership as it
// found them; the vectors still reach their handlers; and the grading
// table gives the 32-bit image the same answers as the host.
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/string.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/mce.h>
#include <tovix/x86/processor.h>

namespace {

bool owned_empty()
{
    const mce_banks_t &o = *this_cpu_ptr(&mce_banks_owned);
    for (auto w : o)
        if (w)
            return false;
    return true;
}

void cmci_not_supported(ktest *t)
{
    preempt_disable();
    int banks = -1;
    const bool intel = boot_cpu_data.x86_vendor == X86_VENDOR_INTEL;
    KT_EXPECT(t, !cmci_supported(&banks));
    // Two reasons here: the interrupt is not offered (MCG_CAP bit 10) and
    // the local APIC has no entry for it (6 LVT entries).
    KT_EXPECT(t, !(rdmsrl(MSR_IA32_MCG_CAP) & MCG_CMCI_P));
    if (intel && lapic_get_maxlvt() >= 6)
        KT_EXPECT_EQ(t, banks, (int)(rdmsrl(MSR_IA32_MCG_CAP) & MCG_BANKCNT_MASK));
    else
        KT_EXPECT_EQ(t, banks, -1);
    const u32 lvt_cmci_before = lapic_get_maxlvt() >= 6 ? apic_read(APIC_LVTCMCI) : 0;
    // None of these may touch a bank's CTL2 (reading one would fault here)
    // or claim anything.
    cmci_clear();
    cmci_reenable();
    cmci_recheck();
    cmci_disable_bank(1);
    cmci_rediscover();
    mce_intel_feature_init(this_cpu_ptr(&cpu_info));
    KT_EXPECT(t, owned_empty());
    KT_EXPECT(t, mce_threshold_vector == default_threshold_interrupt);
    if (lapic_get_maxlvt() >= 6)
        KT_EXPECT_EQ(t, apic_read(APIC_LVTCMCI), lvt_cmci_before);
    // Out of a storm the poll timer's interval is left alone.
    KT_EXPECT_EQ(t, mce_intel_adjust_timer(300 * 250), 300 * 250);
    KT_EXPECT_EQ(t, mce_intel_adjust_timer(7500), 7500);
    preempt_enable();
}

void thermal_not_supported(ktest *t)
{
    preempt_disable();
    KT_EXPECT(t, !intel_thermal_supported(&boot_cpu_data));
    KT_EXPECT(t, !intel_thermal_supported(this_cpu_ptr(&cpu_info)));
    const u32 lvt = apic_read(APIC_LVTTHMR);
    intel_init_thermal(this_cpu_ptr(&cpu_info));
    KT_EXPECT_EQ(t, apic_read(APIC_LVTTHMR), lvt);
    KT_EXPECT(t, smp_thermal_vector == unexpected_thermal_interrupt);
    // Nothing enabled the interrupt, so no CPU has the count files.
    KT_EXPECT_EQ(t, thermal_throttle_init_device(), 0);
    preempt_enable();
}

// A stray interrupt on either vector is counted and reported, never lost
// in a marker.
void vectors_reach_their_handlers(ktest *t)
{
    unsigned long flags;
    local_irq_save(flags);
    const irq_cpustat_t &s = *this_cpu_ptr(&irq_stat);
    const unsigned int thr = s.irq_threshold_count, thm = s.irq_thermal_count;
    ktest_capture_begin();
    smp_threshold_interrupt(nullptr);
    smp_thermal_interrupt(nullptr);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, s.irq_threshold_count, thr + 1);
    KT_EXPECT_EQ(t, s.irq_thermal_count, thm + 1);
    local_irq_restore(flags);
    KT_EXPECT(t, strstr(log, "Unexpected threshold interrupt at vector f9") != nullptr);
    KT_EXPECT(t, strstr(log, "Unexpected LVT thermal interrupt!") != nullptr);
}

void grading_in_the_image(ktest *t)
{
    struct mce m;
    memset(&m, 0, sizeof(m));
    char *msg = nullptr;
    KT_EXPECT_EQ(t, mce_severity(&m, 1, &msg), MCE_NO_SEVERITY);
    KT_EXPECT_STREQ(t, msg, "Invalid");

    // The data-load error of the injection session, from user mode, with
    // recovery support: action required.
    const bool ser = mca_cfg.ser;
    mca_cfg.ser = true;
    m.status = 0xbd80000000000134ull;
    m.mcgstatus = MCG_STATUS_RIPV | MCG_STATUS_EIPV | MCG_STATUS_MCIP;
    m.cs = 0x73;
    KT_EXPECT_EQ(t, mce_severity(&m, 1, &msg), MCE_AR_SEVERITY);
    KT_EXPECT_STREQ(t, msg, "Action required: data load error in a user process");
    // In the kernel it cannot be recovered.
    m.cs = 0x60;
    KT_EXPECT_EQ(t, mce_severity(&m, 1, &msg), MCE_PANIC_SEVERITY);
    KT_EXPECT_STREQ(t, msg, "Action required: unknown MCACOD");
    // A plain uncorrected error in the kernel panics only below tolerance 1.
    mca_cfg.ser = false;
    m.status = MCI_STATUS_VAL | MCI_STATUS_EN | MCI_STATUS_UC;
    KT_EXPECT_EQ(t, mce_severity(&m, 1, nullptr), MCE_UC_SEVERITY);
    KT_EXPECT_EQ(t, mce_severity(&m, 0, nullptr), MCE_PANIC_SEVERITY);
    mca_cfg.ser = ser;
}

} // namespace

KTEST_SUITE(mcehw, KTEST_CASE(cmci_not_supported), KTEST_CASE(thermal_not_supported),
            KTEST_CASE(vectors_reach_their_handlers), KTEST_CASE(grading_in_the_image));
