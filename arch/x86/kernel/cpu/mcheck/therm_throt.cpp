// Intel thermal events: enabling the local APIC's thermal interrupt on
// each CPU unless firmware routes it elsewhere, counting throttling and
// power-limit events with a five-minute report limit (the arithmetic is in
// mce-hw-logic.h, shared with the host tests), forwarding threshold
// crossings to a platform driver's hooks, and the per-CPU
// "thermal_throttle" sysfs counts.
//
// All state is per CPU and written only by that CPU's interrupt; sysfs
// readers read it with preemption off.
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/notifier.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/mce.h>
#include <tovix/x86/processor.h>

#include "mce-hw-logic.h"

void (*platform_thermal_notify)(u64 msr_val);
int (*platform_thermal_package_notify)(u64 msr_val);
bool (*platform_thermal_package_rate_control)(void);

void (*smp_thermal_vector)(void) = unexpected_thermal_interrupt;

namespace {

constexpr u64 MISC_ENABLE_TM1 = 1ull << 3;
constexpr u64 MISC_ENABLE_TM2 = 1ull << 13;
constexpr u32 MSR_THERM2_CTL = 0x19D;
constexpr u64 THERM2_CTL_TM_SELECT = 1ull << 16;
constexpr u32 MSR_IA32_THERM_INTERRUPT = 0x19B;
constexpr u32 MSR_IA32_PACKAGE_THERM_INTERRUPT = 0x1B2;
constexpr u32 MSR_IA32_THERM_STATUS = 0x19C;
constexpr u32 MSR_IA32_PACKAGE_THERM_STATUS = 0x1B1;
constexpr u64 THERM_INT_HIGH_ENABLE = 1ull << 0;
constexpr u64 THERM_INT_LOW_ENABLE = 1ull << 1;
constexpr u64 THERM_INT_PLN_ENABLE = 1ull << 24;
constexpr u64 THERM_STATUS_PROCHOT = 1ull << 0;
constexpr u64 THERM_LOG_THRESHOLD0 = 1ull << 7;
constexpr u64 THERM_LOG_THRESHOLD1 = 1ull << 9;
constexpr u64 THERM_STATUS_POWER_LIMIT = 1ull << 10;
constexpr u32 THERMAL_APIC_VECTOR_NR = 0xFA;

constexpr int CORE_LEVEL = 0, PACKAGE_LEVEL = 1;
constexpr int THERMAL_THROTTLING_EVENT = 0, POWER_LIMIT_EVENT = 1;

struct thermal_state {
    mce_hw::thermal_record core_throttle;
    mce_hw::thermal_record core_power_limit;
    mce_hw::thermal_record package_throttle;
    mce_hw::thermal_record package_power_limit;
    mce_hw::thermal_record core_thresh0;
    mce_hw::thermal_record core_thresh1;
    mce_hw::thermal_record pkg_thresh0;
    mce_hw::thermal_record pkg_thresh1;
};

DEFINE_PER_CPU(thermal_state, thermal_states);

u32 lvtthmr_init;
atomic_t therm_throt_en = ATOMIC_INIT(0);
u8 int_pln_enable;
bool thermal_enabled_logged;

int int_pln_enable_setup(char *)
{
    int_pln_enable = 1;
    return 1;
}
__setup("int_pln_enable", int_pln_enable_setup);

bool pln_counted() { return boot_cpu_has(X86_FEATURE_PLN) && int_pln_enable; }

// 1 when the event was reported (the caller may log a record), else 0.
int therm_throt_process(bool new_event, int event, int level)
{
    thermal_state &ts = *this_cpu_ptr(&thermal_states);
    mce_hw::thermal_record *s;
    if (level == CORE_LEVEL && event == THERMAL_THROTTLING_EVENT)
        s = &ts.core_throttle;
    else if (level == CORE_LEVEL && event == POWER_LIMIT_EVENT)
        s = &ts.core_power_limit;
    else if (level == PACKAGE_LEVEL && event == THERMAL_THROTTLING_EVENT)
        s = &ts.package_throttle;
    else if (level == PACKAGE_LEVEL && event == POWER_LIMIT_EVENT)
        s = &ts.package_power_limit;
    else
        return 0;
    mce_hw::therm_report r = mce_hw::therm_throt_step(*s, new_event, get_jiffies_64());
    if (r == mce_hw::therm_report::none)
        return 0;
    if (event == THERMAL_THROTTLING_EVENT) {
        const char *where = level == CORE_LEVEL ? "Core" : "Package";
        unsigned int cpu = raw_smp_processor_id();
        if (r == mce_hw::therm_report::active)
            pr_crit("CPU%d: %s temperature above threshold, cpu clock throttled (total events = %lu)\n", cpu, where,
                    s->count);
        else
            pr_info("CPU%d: %s temperature/speed normal\n", cpu, where);
    }
    return 1;
}

bool thresh_event_valid(int level, int n)
{
    thermal_state &ts = *this_cpu_ptr(&thermal_states);
    mce_hw::thermal_record *s;
    if (level == CORE_LEVEL)
        s = n == 0 ? &ts.core_thresh0 : &ts.core_thresh1;
    else
        s = n == 0 ? &ts.pkg_thresh0 : &ts.pkg_thresh1;
    return mce_hw::thresh_event_valid(*s, get_jiffies_64());
}

void intel_thermal_interrupt()
{
    u64 msr_val = rdmsrl(MSR_IA32_THERM_STATUS);
    if (platform_thermal_notify) {
        if ((msr_val & THERM_LOG_THRESHOLD0) && thresh_event_valid(CORE_LEVEL, 0))
            platform_thermal_notify(msr_val);
        if ((msr_val & THERM_LOG_THRESHOLD1) && thresh_event_valid(CORE_LEVEL, 1))
            platform_thermal_notify(msr_val);
    }
    if (therm_throt_process(msr_val & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT, CORE_LEVEL))
        mce_log_therm_throt_event(msr_val);
    if (pln_counted())
        therm_throt_process(msr_val & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT, CORE_LEVEL);

    if (!boot_cpu_has(X86_FEATURE_PTS))
        return;
    msr_val = rdmsrl(MSR_IA32_PACKAGE_THERM_STATUS);
    if (platform_thermal_package_notify && (msr_val & (THERM_LOG_THRESHOLD0 | THERM_LOG_THRESHOLD1))) {
        if (platform_thermal_package_rate_control && platform_thermal_package_rate_control()) {
            // The driver limits its own rate.
            platform_thermal_package_notify(msr_val);
        } else {
            if ((msr_val & THERM_LOG_THRESHOLD0) && thresh_event_valid(PACKAGE_LEVEL, 0))
                platform_thermal_package_notify(msr_val);
            if ((msr_val & THERM_LOG_THRESHOLD1) && thresh_event_valid(PACKAGE_LEVEL, 1))
                platform_thermal_package_notify(msr_val);
        }
    }
    therm_throt_process(msr_val & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT, PACKAGE_LEVEL);
    if (pln_counted())
        therm_throt_process(msr_val & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT, PACKAGE_LEVEL);
}

// ---- sysfs

template <mce_hw::thermal_record thermal_state::*rec>
ssize_t count_show(struct device *dev, struct device_attribute *, char *buf)
{
    unsigned int cpu = dev->id;
    ssize_t ret = 0;
    preempt_disable();
    if (cpu_online(cpu))
        ret = sprintf(buf, "%lu\n", (per_cpu(thermal_states, cpu).*rec).count);
    preempt_enable();
    return ret;
}

struct device_attribute dev_attr_core_throttle_count = {{"core_throttle_count", 0444},
                                                        count_show<&thermal_state::core_throttle>, nullptr};
struct device_attribute dev_attr_core_power_limit_count = {
    {"core_power_limit_count", 0444}, count_show<&thermal_state::core_power_limit>, nullptr};
struct device_attribute dev_attr_package_throttle_count = {
    {"package_throttle_count", 0444}, count_show<&thermal_state::package_throttle>, nullptr};
struct device_attribute dev_attr_package_power_limit_count = {
    {"package_power_limit_count", 0444}, count_show<&thermal_state::package_power_limit>, nullptr};

struct attribute *thermal_throttle_attrs[] = {
    &dev_attr_core_throttle_count.attr,
    &dev_attr_core_power_limit_count.attr,
    &dev_attr_package_throttle_count.attr,
    &dev_attr_package_power_limit_count.attr,
    nullptr,
};

// The power-limit counts exist only where those events are counted, the
// package counts only with a package status register.
umode_t thermal_throttle_visible(struct kobject *, struct attribute *attr, int)
{
    const bool pts = boot_cpu_has(X86_FEATURE_PTS);
    if (attr == &dev_attr_core_power_limit_count.attr)
        return pln_counted() ? attr->mode : 0;
    if (attr == &dev_attr_package_throttle_count.attr)
        return pts ? attr->mode : 0;
    if (attr == &dev_attr_package_power_limit_count.attr)
        return pts && pln_counted() ? attr->mode : 0;
    return attr->mode;
}

constinit const struct attribute_group thermal_attr_group = {
    .name = "thermal_throttle",
    .is_visible = thermal_throttle_visible,
    .attrs = thermal_throttle_attrs,
    .bin_attrs = nullptr,
};

int thermal_throttle_add_dev(struct device *dev, unsigned int)
{
    return sysfs_create_group(&dev->kobj, &thermal_attr_group);
}

void thermal_throttle_remove_dev(struct device *dev)
{
    sysfs_remove_group(&dev->kobj, &thermal_attr_group);
}

int thermal_throttle_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    struct device *dev = get_cpu_device(cpu);
    int err = 0;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN:
        err = dev ? thermal_throttle_add_dev(dev, cpu) : -ENODEV;
        WARN_ON(err);
        break;
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED_FROZEN:
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        if (dev)
            thermal_throttle_remove_dev(dev);
        break;
    }
    return notifier_from_errno(err);
}

struct notifier_block thermal_throttle_cpu_notifier = {thermal_throttle_cpu_callback, nullptr, 0};

} // namespace

bool intel_thermal_supported(struct cpuinfo_x86 *c)
{
    if (!boot_cpu_has(X86_FEATURE_APIC))
        return false;
    // X86_FEATURE_TM is the thermal monitor's automatic clock control.
    return cpu_has(c, X86_FEATURE_ACPI) && cpu_has(c, X86_FEATURE_TM);
}

void mcheck_intel_therm_init(void)
{
    // Secondary CPUs may find the entry already rewritten: keep firmware's.
    if (intel_thermal_supported(&boot_cpu_data))
        lvtthmr_init = apic_read(APIC_LVTTHMR);
}

void intel_init_thermal(struct cpuinfo_x86 *c)
{
    unsigned int cpu = raw_smp_processor_id();
    if (!intel_thermal_supported(c))
        return;

    u64 misc = rdmsrl(MSR_IA32_MISC_ENABLE);
    u32 h = lvtthmr_init;
    // Firmware's SMI routing, seen on the boot processor, applies to all.
    if (h & APIC_MODE_MASK)
        apic_write(APIC_LVTTHMR, h);

    if ((misc & MISC_ENABLE_TM1) && (h & APIC_MODE_MASK) == APIC_DM_SMI) {
        pr_debug("CPU%d: Thermal monitoring handled by SMI\n", cpu);
        return;
    }
    if (h & APIC_VECTOR_MASK) {
        pr_debug("CPU%d: Thermal LVT vector (%#x) already installed\n", cpu, h & APIC_VECTOR_MASK);
        return;
    }

    bool tm2 = false;
    if (cpu_has(c, X86_FEATURE_TM2)) {
        if (c->x86 == 6 && (c->x86_model == 9 || c->x86_model == 13))
            tm2 = (rdmsrl(MSR_THERM2_CTL) & THERM2_CTL_TM_SELECT) != 0;
        else
            tm2 = (misc & MISC_ENABLE_TM2) != 0;
    }

    apic_write(APIC_LVTTHMR, THERMAL_APIC_VECTOR_NR | APIC_DM_FIXED | APIC_LVT_MASKED);

    auto arm = [c](u32 msr) {
        u64 v = rdmsrl(msr) | THERM_INT_HIGH_ENABLE | THERM_INT_LOW_ENABLE;
        if (cpu_has(c, X86_FEATURE_PLN))
            v = int_pln_enable ? v | THERM_INT_PLN_ENABLE : v & ~THERM_INT_PLN_ENABLE;
        wrmsrl(msr, v);
    };
    arm(MSR_IA32_THERM_INTERRUPT);
    if (cpu_has(c, X86_FEATURE_PTS))
        arm(MSR_IA32_PACKAGE_THERM_INTERRUPT);

    smp_thermal_vector = intel_thermal_interrupt;
    wrmsrl(MSR_IA32_MISC_ENABLE, rdmsrl(MSR_IA32_MISC_ENABLE) | MISC_ENABLE_TM1);
    apic_write(APIC_LVTTHMR, apic_read(APIC_LVTTHMR) & ~APIC_LVT_MASKED);

    if (!thermal_enabled_logged) {
        thermal_enabled_logged = true;
        pr_info("CPU0: Thermal monitoring enabled (%s)\n", tm2 ? "TM2" : "TM1");
    }
    atomic_set(&therm_throt_en, 1);
}

void unexpected_thermal_interrupt(void)
{
    pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", raw_smp_processor_id());
}

void smp_thermal_interrupt(struct pt_regs *)
{
    irq_enter();
    inc_irq_stat(irq_thermal_count);
    smp_thermal_vector();
    irq_exit();
}

void smp_trace_thermal_interrupt(struct pt_regs *regs) { smp_thermal_interrupt(regs); }

int thermal_throttle_init_device(void)
{
    if (!atomic_read(&therm_throt_en))
        return 0;
    cpu_maps_update_begin();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct device *dev = get_cpu_device(cpu);
        int err = dev ? thermal_throttle_add_dev(dev, cpu) : -ENODEV;
        WARN_ON(err);
    }
    __register_cpu_notifier(&thermal_throttle_cpu_notifier);
    cpu_maps_update_done();
    return 0;
}
device_initcall(thermal_throttle_init_device);
