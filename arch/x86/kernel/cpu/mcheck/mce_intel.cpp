// The Intel corrected-error interrupt: which CPU owns which bank's
// interrupt, the interrupt itself with its storm detection, the storm's
// polling mode, and the threshold vector (0xF9) that this interrupt and the
// AMD threshold interrupt share.
//
// A bank shared between CPUs has one MCi_CTL2, so every change of ownership
// is made under cmci_discover_lock with interrupts off.  The storm counters
// are per CPU and touched only by that CPU's interrupt and poll timer; the
// count of storming CPUs is atomic.  The storm's arithmetic is in
// mce-hw-logic.h, shared with the host tests.
#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/hardirq.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/mce.h>
#include <tovix/x86/processor.h>

#include "mce-hw-logic.h"

DEFINE_PER_CPU(mce_banks_t, mce_banks_owned);

void (*mce_threshold_vector)(void) = default_threshold_interrupt;

namespace {

constexpr u8 THRESHOLD_APIC_VECTOR_NR = 0xF9;

DEFINE_PER_CPU(mce_hw::cmci_storm, cmci_storm);
atomic_t cmci_storm_on_cpus = ATOMIC_INIT(0);
DEFINE_RAW_SPINLOCK(cmci_discover_lock);

// The storm machine's view of the atomic count.
struct storm_count {
    int dec() { return atomic_sub_return(1, &cmci_storm_on_cpus); }
    int get() { return atomic_read(&cmci_storm_on_cpus); }
};

mce_banks_t &owned() { return *this_cpu_ptr(&mce_banks_owned); }

void cmci_poll_owned()
{
    machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_banks_owned));
}

bool bios_wrong_thresh_reported;

// Returns whether firmware thresholds turned out wrong.
bool cmci_discover_locked(int banks)
{
    bool bios_wrong_thresh = false;
    mce_banks_t &mine = owned();
    mce_banks_t &poll = *this_cpu_ptr(&mce_poll_banks);
    for (int i = 0; i < banks; i++) {
        if (test_bit(i, mine))
            continue;
        // Firmware keeps this bank: never claim it.
        if (test_bit(i, mce_banks_ce_disabled))
            continue;
        u64 val = rdmsrl(MSR_IA32_MCx_CTL2(i));
        if (val & MCI_CTL2_CMCI_EN) {
            // Another CPU owns it and polls it when it signals.
            __clear_bit(i, mine);
            __clear_bit(i, poll);
            continue;
        }
        mce_hw::ctl2_claim c = mce_hw::cmci_claim_value(val, mca_cfg.bios_cmci_threshold);
        wrmsrl(MSR_IA32_MCx_CTL2(i), c.value);
        val = rdmsrl(MSR_IA32_MCx_CTL2(i));
        if (val & MCI_CTL2_CMCI_EN) {
            __set_bit(i, mine);
            __clear_bit(i, poll);
            if (mca_cfg.bios_cmci_threshold && c.zero_threshold && (val & MCI_CTL2_CMCI_THRESHOLD_MASK))
                bios_wrong_thresh = true;
        } else {
            WARN_ON(!test_bit(i, poll));
        }
    }
    return bios_wrong_thresh;
}

void cmci_disable_bank_locked(int bank)
{
    if (!test_bit(bank, owned()))
        return;
    u64 val = rdmsrl(MSR_IA32_MCx_CTL2(bank));
    wrmsrl(MSR_IA32_MCx_CTL2(bank), val & ~MCI_CTL2_CMCI_EN);
    __clear_bit(bank, owned());
}

// Interrupts off on every owned bank, ownership kept: the storm is polled.
void cmci_storm_disable_banks()
{
    unsigned long flags;
    raw_spin_lock_irqsave(&cmci_discover_lock, flags);
    for (unsigned int i = 0; i < mca_cfg.banks; i++) {
        if (!test_bit(i, owned()))
            continue;
        u64 val = rdmsrl(MSR_IA32_MCx_CTL2(i));
        wrmsrl(MSR_IA32_MCx_CTL2(i), val & ~MCI_CTL2_CMCI_EN);
    }
    raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);
}

// True when this interrupt was handled as part of a storm (or began one).
bool cmci_storm_detect()
{
    mce_hw::cmci_storm &st = *this_cpu_ptr(&cmci_storm);
    switch (mce_hw::cmci_storm_interrupt(st, jiffies)) {
    case mce_hw::storm_verdict::ignore:
        return true;
    case mce_hw::storm_verdict::poll:
        return false;
    case mce_hw::storm_verdict::start:
        break;
    }
    cmci_storm_disable_banks();
    int r = atomic_add_return(1, &cmci_storm_on_cpus);
    mce_timer_kick(mce_hw::CMCI_POLL_INTERVAL);
    if (r == 1)
        pr_notice("CMCI storm detected: switching to poll mode\n");
    return true;
}

void intel_threshold_interrupt()
{
    if (cmci_storm_detect())
        return;
    cmci_poll_owned();
    mce_notify_irq();
}

void cmci_rediscover_work_func(void *)
{
    cmci_reenable();
}

} // namespace

bool cmci_supported(int *banks)
{
    if (mca_cfg.cmci_disabled || mca_cfg.ignore_ce)
        return false;
    // Vendor and APIC checks look at the boot processor only: the
    // interrupt is set up the same way on every CPU.
    if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
        return false;
    if (!boot_cpu_has(X86_FEATURE_APIC) || lapic_get_maxlvt() < 6)
        return false;
    u64 cap = rdmsrl(MSR_IA32_MCG_CAP);
    *banks = (int)(cap & MCG_BANKCNT_MASK) < (int)MAX_NR_BANKS ? (int)(cap & MCG_BANKCNT_MASK) : (int)MAX_NR_BANKS;
    return (cap & MCG_CMCI_P) != 0;
}

void cmci_discover(int banks)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&cmci_discover_lock, flags);
    bool wrong = cmci_discover_locked(banks);
    raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);
    if (wrong && !bios_wrong_thresh_reported) {
        bios_wrong_thresh_reported = true;
        pr_info("bios_cmci_threshold: Some banks do not have valid thresholds set\n");
        pr_info("bios_cmci_threshold: Make sure your BIOS supports this boot option\n");
    }
}

void cmci_clear(void)
{
    int banks;
    if (!cmci_supported(&banks))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&cmci_discover_lock, flags);
    for (int i = 0; i < banks; i++)
        cmci_disable_bank_locked(i);
    raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);
}

void cmci_reenable(void)
{
    int banks;
    if (cmci_supported(&banks))
        cmci_discover(banks);
}

void cmci_rediscover(void)
{
    int banks;
    if (!cmci_supported(&banks))
        return;
    on_each_cpu(cmci_rediscover_work_func, nullptr, 1);
}

void cmci_recheck(void)
{
    int banks;
    if (!mce_available(this_cpu_ptr(&cpu_info)) || !cmci_supported(&banks))
        return;
    unsigned long flags;
    local_irq_save(flags);
    cmci_poll_owned();
    local_irq_restore(flags);
}

void cmci_disable_bank(int bank)
{
    int banks;
    if (!cmci_supported(&banks))
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&cmci_discover_lock, flags);
    cmci_disable_bank_locked(bank);
    raw_spin_unlock_irqrestore(&cmci_discover_lock, flags);
}

void mce_intel_cmci_poll(void)
{
    if (this_cpu_ptr(&cmci_storm)->state == mce_hw::CMCI_STORM_NONE)
        return;
    cmci_poll_owned();
}

unsigned long mce_intel_adjust_timer(unsigned long interval)
{
    storm_count count;
    mce_hw::storm_timer_verdict v = mce_hw::cmci_storm_timer(*this_cpu_ptr(&cmci_storm), interval, count);
    if (v.subsided_message)
        pr_notice("CMCI storm subsided: switching to interrupt mode\n");
    if (v.reenable) {
        cmci_reenable();
        cmci_recheck();
    }
    return v.interval;
}

void mce_intel_hcpu_update(unsigned long cpu)
{
    mce_hw::cmci_storm &st = per_cpu(cmci_storm, (unsigned int)cpu);
    if (st.state == mce_hw::CMCI_STORM_ACTIVE)
        atomic_dec(&cmci_storm_on_cpus);
    st.state = mce_hw::CMCI_STORM_NONE;
}

void mce_intel_feature_init(struct cpuinfo_x86 *c)
{
    intel_init_thermal(c);
    int banks;
    if (!cmci_supported(&banks))
        return;
    mce_threshold_vector = intel_threshold_interrupt;
    cmci_discover(banks);
    apic_write(APIC_LVTCMCI, THRESHOLD_APIC_VECTOR_NR | APIC_DM_FIXED);
    cmci_recheck();
}

void default_threshold_interrupt(void)
{
    pr_err("Unexpected threshold interrupt at vector %x\n", THRESHOLD_APIC_VECTOR_NR);
}

void smp_threshold_interrupt(struct pt_regs *)
{
    irq_enter();
    inc_irq_stat(irq_threshold_count);
    mce_threshold_vector();
    irq_exit();
}

void smp_trace_threshold_interrupt(struct pt_regs *regs) { smp_threshold_interrupt(regs); }
