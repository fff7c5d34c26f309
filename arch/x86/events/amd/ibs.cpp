// AMD instruction-based sampling: the "ibs_fetch" and "ibs_op" PMUs.
//
// The processor tags an instruction fetch (or a micro-op) after a
// programmable count and records its address and details in MSRs, then
// raises an NMI through an extended local-APIC LVT entry.  Each PMU holds
// at most one event per CPU.  The interrupt runs in NMI context: it takes
// no lock and allocates nothing, and the per-CPU state bits it shares
// with start and stop are atomic bit operations.  `IBS_STOPPING` lets
// exactly one late NMI after a stop be claimed as ours.
#include "amd.h"

#ifndef TOVIX_HOST
#include <tovix/kprobes.h>
#endif
#include <tovix/bitops.h>
#include <tovix/atomic64.h>
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/notifier.h>
#include <tovix/pci.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/syscore_ops.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/segment.h>

static_assert(offsetof(struct perf_ibs_data, caps) == 4 && offsetof(struct perf_ibs_data, regs) == 8,
              "the raw record is the capability word followed by the MSR values");

namespace {

constinit u32 ibs_caps = 0;

// The sample's register image marks: exact IP, and virtual-8086 mode
// (EFLAGS bit 17 does not survive into the record's flags).
constexpr unsigned long PERF_EFLAGS_VM = 1UL << 5;

s64 local64_read(atomic64_t *v) { return atomic64_read(v); }
void local64_set(atomic64_t *v, s64 x) { atomic64_set(v, x); }
// CMPXCHG8B, inline: the value before the exchange.
s64 local64_cmpxchg(atomic64_t *v, s64 old, s64 new_) { return __sync_val_compare_and_swap(&v->counter, old, new_); }
void local64_add(s64 d, atomic64_t *v) { (void)atomic64_add_return(d, v); }

// Only a registered unit has a type.
struct perf_ibs *get_ibs_pmu(int type)
{
    if (perf_ibs_fetch.pcpu && perf_ibs_fetch.pmu.type == type)
        return &perf_ibs_fetch;
    if (perf_ibs_op.pcpu && perf_ibs_op.pmu.type == type)
        return &perf_ibs_op;
    return nullptr;
}

struct cpu_perf_ibs *this_pcpu(struct perf_ibs *perf_ibs) { return this_cpu_ptr(perf_ibs->pcpu); }

// The generic period rule with IBS's minimum of 16: a countdown at or
// below -period, or below the minimum, starts a new period; one longer
// than the hardware can take is split so that the last piece is a full
// hardware period.
int perf_event_set_period(struct hw_perf_event *hwc, u64 min, u64 max, u64 *hw_period)
{
    s64 left = local64_read(&hwc->period_left);
    s64 period = (s64)hwc->sample_period;
    int overflow = 0;

    if (left <= -period) {
        left = period;
        local64_set(&hwc->period_left, left);
        hwc->last_period = (u64)period;
        overflow = 1;
    }
    if (left < (s64)min) {
        left += period;
        local64_set(&hwc->period_left, left);
        hwc->last_period = (u64)period;
        overflow = 1;
    }
    if (left > (s64)max) {
        left -= (s64)max;
        if (left > (s64)max)
            left = (s64)max;
        else if (left < (s64)min)
            left = (s64)min;
    }
    *hw_period = (u64)left;
    return overflow;
}

int perf_ibs_set_period(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 *period)
{
    int overflow = perf_event_set_period(hwc, IBS_MIN_PERIOD, perf_ibs->max_period, period);
    local64_set(&hwc->prev_count, 0);
    return overflow;
}

u64 get_ibs_fetch_count(u64 config) { return (config & IBS_FETCH_CNT) >> 12; }

u64 get_ibs_op_count(u64 config)
{
    u64 count = 0;
    if (config & IBS_OP_VAL)
        count += (config & IBS_OP_MAX_CNT) << 4; // the whole period ran
    if (ibs_caps & IBS_CAPS_RDWROPCNT)
        count += (config & IBS_OP_CUR_CNT) >> 32;
    return count;
}

// Folds a new raw count in unless another updater got there first.
bool perf_event_try_update(struct perf_event *event, u64 new_raw_count, int width)
{
    struct hw_perf_event *hwc = &event->hw;
    int shift = 64 - width;

    u64 prev_raw_count = (u64)local64_read(&hwc->prev_count);
    if ((u64)local64_cmpxchg(&hwc->prev_count, (s64)prev_raw_count, (s64)new_raw_count) != prev_raw_count)
        return false;

    // The shifts keep the delta right for counters narrower than 64 bits
    // (a shift of 64 is undefined, so the full width is taken as is).
    s64 delta = shift ? (s64)((new_raw_count << shift) - (prev_raw_count << shift)) >> shift
                      : (s64)(new_raw_count - prev_raw_count);
    local64_add(delta, &event->count);
    local64_add(-delta, &hwc->period_left);
    return true;
}

void perf_ibs_event_update(struct perf_ibs *perf_ibs, struct perf_event *event, u64 *config)
{
    u64 count = perf_ibs->get_count(*config);

    // prev_count is reset to 0 with every new period, so the exchange
    // fails only when an NMI updated in between: read again and retry.
    while (!perf_event_try_update(event, count, 64)) {
        *config = pmu_rdmsrl(event->hw.config_base);
        count = perf_ibs->get_count(*config);
    }
}

void perf_ibs_enable_event(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 config)
{
    pmu_wrmsrl((u32)hwc->config_base, hwc->config | config | perf_ibs->enable_mask);
}

// Two writes: the count must be cleared before the enable bit (an erratum
// otherwise leaves the unit running).
void perf_ibs_disable_event(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 config)
{
    config &= ~perf_ibs->cnt_mask;
    pmu_wrmsrl((u32)hwc->config_base, config);
    config &= ~perf_ibs->enable_mask;
    pmu_wrmsrl((u32)hwc->config_base, config);
}

// A precise cycles or micro-op request on the core PMU, served by ibs_op.
int perf_ibs_precise_event(struct perf_event *event, u64 *config)
{
    switch (event->attr.precise_ip) {
    case 0:
        return -ENOENT;
    case 1:
    case 2:
        break;
    default:
        return -EOPNOTSUPP;
    }

    switch (event->attr.type) {
    case PERF_TYPE_HARDWARE:
        if (event->attr.config == PERF_COUNT_HW_CPU_CYCLES) {
            *config = 0;
            return 0;
        }
        break;
    case PERF_TYPE_RAW:
        switch (event->attr.config) {
        case 0x0076:
            *config = 0;
            return 0;
        case 0x00C1:
            *config = IBS_OP_CNT_CTL;
            return 0;
        }
        break;
    default:
        return -ENOENT;
    }
    return -EOPNOTSUPP;
}

void set_linear_ip(struct pt_regs *regs, unsigned long ip)
{
    regs->cs = ip >= 0xC0000000UL ? __KERNEL_CS : __USER_CS;
    if (regs->flags & X86_EFLAGS_VM)
        regs->flags ^= (PERF_EFLAGS_VM | X86_EFLAGS_VM);
    regs->ip = ip;
}

// ---- sysfs

struct ibs_format_attr {
    struct device_attribute attr;
    const char *text;
};

ssize_t ibs_format_show(struct device *, struct device_attribute *attr, char *page)
{
    return sprintf(page, "%s", container_of(attr, struct ibs_format_attr, attr)->text);
}

struct ibs_format_attr format_attr_rand_en = {
    .attr = {.attr = {.name = "rand_en", .mode = 0444}, .show = ibs_format_show, .store = nullptr},
    .text = "config:57\n"};
struct ibs_format_attr format_attr_cnt_ctl = {
    .attr = {.attr = {.name = "cnt_ctl", .mode = 0444}, .show = ibs_format_show, .store = nullptr},
    .text = "config:19\n"};

struct attribute *ibs_fetch_format_attrs[] = {&format_attr_rand_en.attr.attr, nullptr};
struct attribute *ibs_op_format_attrs[] = {nullptr, nullptr};

// ---- Set-up

u32 __get_ibs_caps()
{
    if (!boot_cpu_has(X86_FEATURE_IBS))
        return 0;
    u32 a, b, c, d;
    pmu_cpuid(0x80000000, &a, &b, &c, &d);
    if (a < IBS_CPUID_FEATURES)
        return IBS_CAPS_DEFAULT;
    pmu_cpuid(IBS_CPUID_FEATURES, &a, &b, &c, &d);
    if (!(a & IBS_CAPS_AVAIL))
        // The leaf is there but says nothing: what IBS did first.
        return IBS_CAPS_DEFAULT;
    return a;
}

int get_ibs_lvt_offset()
{
    u64 val;
    if (pmu_rdmsrl_safe(MSR_AMD64_IBSCTL, &val))
        return -EINVAL;
    if (!(val & IBSCTL_LVT_OFFSET_VALID))
        return -EINVAL;
    return (int)(val & IBSCTL_LVT_OFFSET_MASK);
}

// An LVT entry that can deliver NMIs (programmed masked); and its release.
bool get_eilvt(int offset) { return !setup_APIC_eilvt((u8)offset, 0, APIC_EILVT_MSG_NMI, 1); }
bool put_eilvt(int offset) { return !setup_APIC_eilvt((u8)offset, 0, 0, 1); }

bool ibs_eilvt_valid()
{
    u64 val = 0;
    bool valid = false;

    preempt_disable();
    int err = pmu_rdmsrl_safe(MSR_AMD64_IBSCTL, &val);
    int offset = (int)(val & IBSCTL_LVT_OFFSET_MASK);
    if (err || !(val & IBSCTL_LVT_OFFSET_VALID)) {
        pr_err("[Firmware Bug]: cpu %d, invalid IBS interrupt offset %d (MSR%08X=0x%016llx)\n",
               raw_smp_processor_id(), offset, MSR_AMD64_IBSCTL, (unsigned long long)val);
    } else if (!get_eilvt(offset)) {
        pr_err("[Firmware Bug]: cpu %d, IBS interrupt offset %d not available (MSR%08X=0x%016llx)\n",
               raw_smp_processor_id(), offset, MSR_AMD64_IBSCTL, (unsigned long long)val);
    } else {
        valid = true;
    }
    preempt_enable();
    return valid;
}

// Writes the offset into every family-10h northbridge and reads it back.
int setup_ibs_ctl(int ibs_eilvt_off)
{
    struct pci_dev *cpu_cfg = nullptr;
    int nodes = 0;
    u32 want = (u32)ibs_eilvt_off | (u32)IBSCTL_LVT_OFFSET_VALID;

    while ((cpu_cfg = pci_get_device(PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_10H_NB_MISC, cpu_cfg))) {
        u32 value = 0;
        ++nodes;
        pci_write_config_dword(cpu_cfg, IBSCTL, want);
        pci_read_config_dword(cpu_cfg, IBSCTL, &value);
        if (value != want) {
            pci_dev_put(cpu_cfg);
            printk(KERN_DEBUG "Failed to setup IBS LVT offset, IBSCTL = 0x%08x\n", value);
            return -EINVAL;
        }
    }
    if (!nodes) {
        printk(KERN_DEBUG "No CPU node configured for IBS\n");
        return -ENODEV;
    }
    return 0;
}

// Family 10h firmware may leave the offset unset: take the first free
// entry ourselves.
int force_ibs_eilvt_setup()
{
    int offset;
    int ret;

    preempt_disable();
    for (offset = 1; offset < APIC_EILVT_NR_MAX; offset++)
        if (get_eilvt(offset))
            break;
    preempt_enable();

    if (offset == APIC_EILVT_NR_MAX) {
        printk(KERN_DEBUG "No EILVT entry available\n");
        return -EBUSY;
    }

    ret = setup_ibs_ctl(offset);
    if (ret)
        goto out;
    if (!ibs_eilvt_valid()) {
        ret = -EFAULT;
        goto out;
    }
    pr_info("IBS: LVT offset %d assigned\n", offset);
    return 0;
out:
    preempt_disable();
    put_eilvt(offset);
    preempt_enable();
    return ret;
}

void ibs_eilvt_setup()
{
    // The forced assignment's failure does not end IBS's set-up: the
    // validation afterwards decides, with whatever the firmware set.
    if (boot_cpu_data.x86 == 0x10)
        force_ibs_eilvt_setup();
}

void setup_APIC_ibs(void *)
{
    int offset = get_ibs_lvt_offset();
    if (offset >= 0 && !setup_APIC_eilvt((u8)offset, 0, APIC_EILVT_MSG_NMI, 0))
        return;
    pr_warn("perf: IBS APIC setup failed on cpu #%d\n", raw_smp_processor_id());
}

void clear_APIC_ibs(void *)
{
    int offset = get_ibs_lvt_offset();
    if (offset >= 0)
        setup_APIC_eilvt((u8)offset, 0, APIC_EILVT_MSG_FIX, 1);
}

int perf_ibs_suspend()
{
    clear_APIC_ibs(nullptr);
    return 0;
}

void perf_ibs_resume()
{
    ibs_eilvt_setup();
    setup_APIC_ibs(nullptr);
}

struct syscore_ops perf_ibs_syscore_ops = {
    .node = {},
    .suspend = perf_ibs_suspend,
    .resume = perf_ibs_resume,
    .shutdown = nullptr,
};

int perf_ibs_cpu_notifier(struct notifier_block *, unsigned long action, void *)
{
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_STARTING:
        setup_APIC_ibs(nullptr);
        break;
    case CPU_DYING:
        clear_APIC_ibs(nullptr);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block perf_ibs_cpu_nb = {
    .notifier_call = perf_ibs_cpu_notifier,
    .next = nullptr,
    .priority = 0,
};

int perf_ibs_pmu_init(struct perf_ibs *perf_ibs, const char *name)
{
    auto *pcpu = static_cast<struct cpu_perf_ibs *>(alloc_percpu(struct cpu_perf_ibs));
    if (!pcpu)
        return -ENOMEM;
    perf_ibs->pcpu = pcpu;

    if (perf_ibs->format_attrs[0]) {
        memset(&perf_ibs->format_group, 0, sizeof(perf_ibs->format_group));
        perf_ibs->format_group.name = "format";
        perf_ibs->format_group.attrs = perf_ibs->format_attrs;
        perf_ibs->attr_groups[0] = &perf_ibs->format_group;
        perf_ibs->attr_groups[1] = nullptr;
        perf_ibs->pmu.attr_groups = perf_ibs->attr_groups;
    }

    int ret = perf_pmu_register(&perf_ibs->pmu, name, -1);
    if (ret) {
        perf_ibs->pcpu = nullptr;
        free_percpu(pcpu);
    }
    return ret;
}

int perf_event_ibs_init()
{
    int ret = perf_ibs_pmu_init(&perf_ibs_fetch, "ibs_fetch");
    if (ret)
        return ret;
    if (ibs_caps & IBS_CAPS_OPCNT) {
        perf_ibs_op.config_mask |= IBS_OP_CNT_CTL;
        ibs_op_format_attrs[0] = &format_attr_cnt_ctl.attr.attr;
    }
    ret = perf_ibs_pmu_init(&perf_ibs_op, "ibs_op");
    if (ret)
        return ret;
    register_nmi_handler(NMI_LOCAL, perf_ibs_nmi_handler, 0, "perf_ibs");
    pr_info("perf: AMD IBS detected (0x%08x)\n", ibs_caps);
    return 0;
}

} // namespace

struct perf_ibs perf_ibs_fetch;
struct perf_ibs perf_ibs_op;

namespace {

void perf_ibs_setup_pmu(struct perf_ibs *perf_ibs)
{
    perf_ibs->pmu = {};
    perf_ibs->pmu.task_ctx_nr = perf_invalid_context;
    perf_ibs->pmu.type = -1;
    perf_ibs->pmu.event_init = perf_ibs_init;
    perf_ibs->pmu.add = perf_ibs_add;
    perf_ibs->pmu.del = perf_ibs_del;
    perf_ibs->pmu.start = perf_ibs_start;
    perf_ibs->pmu.stop = perf_ibs_stop;
    perf_ibs->pmu.read = perf_ibs_read;
    perf_ibs->pcpu = nullptr;
    perf_ibs->format_group = {};
    perf_ibs->attr_groups[0] = perf_ibs->attr_groups[1] = nullptr;
}

// The two units' descriptions, before they are registered.
void perf_ibs_setup()
{
    struct perf_ibs *f = &perf_ibs_fetch;
    perf_ibs_setup_pmu(f);
    f->msr = MSR_AMD64_IBSFETCHCTL;
    f->config_mask = IBS_FETCH_CONFIG_MASK;
    f->cnt_mask = IBS_FETCH_MAX_CNT;
    f->enable_mask = IBS_FETCH_ENABLE;
    f->valid_mask = IBS_FETCH_VAL;
    f->max_period = IBS_FETCH_MAX_CNT << 4;
    f->offset_mask[0] = 0x7; // control, linear and physical address
    f->offset_max = 3;
    f->format_attrs = ibs_fetch_format_attrs;
    f->get_count = get_ibs_fetch_count;

    struct perf_ibs *o = &perf_ibs_op;
    perf_ibs_setup_pmu(o);
    o->msr = MSR_AMD64_IBSOPCTL;
    o->config_mask = IBS_OP_CONFIG_MASK;
    o->cnt_mask = IBS_OP_MAX_CNT;
    o->enable_mask = IBS_OP_ENABLE;
    o->valid_mask = IBS_OP_VAL;
    o->max_period = IBS_OP_MAX_CNT << 4;
    o->offset_mask[0] = 0x7F; // control, RIP, three data, DC linear and physical
    o->offset_max = 7;
    ibs_op_format_attrs[0] = nullptr;
    o->format_attrs = ibs_op_format_attrs;
    o->get_count = get_ibs_op_count;
}

} // namespace

extern "C" {

u32 get_ibs_caps(void) { return ibs_caps; }

int perf_ibs_init(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct perf_ibs *perf_ibs = get_ibs_pmu((int)event->attr.type);
    u64 config;

    if (perf_ibs) {
        config = event->attr.config;
    } else {
        perf_ibs = &perf_ibs_op;
        int ret = perf_ibs_precise_event(event, &config);
        if (ret)
            return ret;
    }

    if (event->pmu != &perf_ibs->pmu)
        return -ENOENT;

    const struct perf_event_attr &a = event->attr;
    if (a.exclude_user || a.exclude_kernel || a.exclude_hv || a.exclude_idle || a.exclude_host ||
        a.exclude_guest)
        return -EINVAL;
    if (config & ~perf_ibs->config_mask)
        return -EINVAL;

    if (hwc->sample_period) {
        if (config & perf_ibs->cnt_mask)
            // The period is given twice.
            return -EINVAL;
        // The hardware counts in units of 16.
        hwc->sample_period &= ~0x0FULL;
        if (!hwc->sample_period)
            hwc->sample_period = 0x10;
    } else {
        u64 max_cnt = config & perf_ibs->cnt_mask;
        config &= ~perf_ibs->cnt_mask;
        event->attr.sample_period = max_cnt << 4;
        hwc->sample_period = event->attr.sample_period;
    }
    if (!hwc->sample_period)
        return -EINVAL;

    hwc->last_period = hwc->sample_period;
    local64_set(&hwc->period_left, (s64)hwc->sample_period);
    hwc->config_base = perf_ibs->msr;
    hwc->config = config;
    return 0;
}

void perf_ibs_start(struct perf_event *event, int)
{
    struct hw_perf_event *hwc = &event->hw;
    struct perf_ibs *perf_ibs = container_of(event->pmu, struct perf_ibs, pmu);
    struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);
    u64 period;

    if (WARN_ON_ONCE(!(hwc->state & PERF_HES_STOPPED)))
        return;
    WARN_ON_ONCE(!(hwc->state & PERF_HES_UPTODATE));
    hwc->state = 0;

    perf_ibs_set_period(perf_ibs, hwc, &period);
    set_bit(IBS_STARTED, pcpu->state);
    perf_ibs_enable_event(perf_ibs, hwc, period >> 4);
    perf_event_update_userpage(event);
}

void perf_ibs_stop(struct perf_event *event, int)
{
    struct hw_perf_event *hwc = &event->hw;
    struct perf_ibs *perf_ibs = container_of(event->pmu, struct perf_ibs, pmu);
    struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);

    bool stopping = test_and_clear_bit(IBS_STARTED, pcpu->state);
    if (!stopping && (hwc->state & PERF_HES_UPTODATE))
        return;

    u64 config = pmu_rdmsrl((u32)hwc->config_base);
    if (stopping) {
        set_bit(IBS_STOPPING, pcpu->state);
        perf_ibs_disable_event(perf_ibs, hwc, config);
        WARN_ON_ONCE(hwc->state & PERF_HES_STOPPED);
        hwc->state |= PERF_HES_STOPPED;
    }
    if (hwc->state & PERF_HES_UPTODATE)
        return;

    // A sample taken but not yet delivered must not count a whole period.
    config &= ~perf_ibs->valid_mask;
    perf_ibs_event_update(perf_ibs, event, &config);
    hwc->state |= PERF_HES_UPTODATE;
}

int perf_ibs_add(struct perf_event *event, int flags)
{
    struct perf_ibs *perf_ibs = container_of(event->pmu, struct perf_ibs, pmu);
    struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);

    if (test_and_set_bit(IBS_ENABLED, pcpu->state))
        return -ENOSPC;
    event->hw.state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
    pcpu->event = event;
    if (flags & PERF_EF_START)
        perf_ibs_start(event, PERF_EF_RELOAD);
    return 0;
}

void perf_ibs_del(struct perf_event *event, int)
{
    struct perf_ibs *perf_ibs = container_of(event->pmu, struct perf_ibs, pmu);
    struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);

    if (!test_and_clear_bit(IBS_ENABLED, pcpu->state))
        return;
    perf_ibs_stop(event, PERF_EF_UPDATE);
    pcpu->event = nullptr;
    perf_event_update_userpage(event);
}

// Counts are updated only at stop and at the interrupt.
void perf_ibs_read(struct perf_event *) {}

int perf_ibs_handle_irq(struct perf_ibs *perf_ibs, struct pt_regs *iregs)
{
    if (!perf_ibs->pcpu)
        return 0;
    struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);
    struct perf_event *event = pcpu->event;

    if (!test_bit(IBS_STARTED, pcpu->state)) {
        // A late NMI of a unit just stopped is ours, once.
        if (test_and_clear_bit(IBS_STOPPING, pcpu->state))
            return 1;
        return 0;
    }

    struct hw_perf_event *hwc = &event->hw;
    struct perf_ibs_data ibs_data;
    struct perf_sample_data data;
    struct perf_raw_record raw;
    struct pt_regs regs;
    u64 period = 0;
    int throttle = 0;
    u32 msr = (u32)hwc->config_base;
    u64 *buf = ibs_data.regs;

    *buf = pmu_rdmsrl(msr);
    if (!(*buf++ & perf_ibs->valid_mask))
        return 0;

    u64 *config = &ibs_data.regs[0];
    perf_ibs_event_update(perf_ibs, event, config);
    perf_sample_data_init(&data, 0, hwc->last_period);
    if (!perf_ibs_set_period(perf_ibs, hwc, &period))
        goto out; // no period ran out

    {
        ibs_data.caps = ibs_caps;
        int size = 1;
        int offset = 1;
        bool check_rip = perf_ibs == &perf_ibs_op && (ibs_caps & IBS_CAPS_RIPINVALIDCHK);
        int offset_max;
        if (event->attr.sample_type & PERF_SAMPLE_RAW)
            offset_max = perf_ibs->offset_max;
        else if (check_rip)
            offset_max = 3; // control, RIP and data
        else
            offset_max = 2; // control and the address
        do {
            *buf++ = pmu_rdmsrl(msr + (u32)offset);
            size++;
            offset = (int)find_next_bit(perf_ibs->offset_mask, (unsigned long)perf_ibs->offset_max,
                                        (unsigned long)offset + 1);
        } while (offset < offset_max);
        ibs_data.size = (u32)(sizeof(u64) * (unsigned)size);

        regs = *iregs;
        if (check_rip && (ibs_data.regs[2] & IBS_RIP_INVALID)) {
            regs.flags &= ~PERF_EFLAGS_EXACT;
        } else {
            set_linear_ip(&regs, (unsigned long)ibs_data.regs[1]);
            regs.flags |= PERF_EFLAGS_EXACT;
        }

        if (event->attr.sample_type & PERF_SAMPLE_RAW) {
            raw.size = (u32)sizeof(u32) + ibs_data.size;
            raw.data = ibs_data.data;
            data.raw = &raw;
        }
        throttle = perf_event_overflow(event, &data, &regs);
    }
out:
    if (throttle)
        perf_ibs_disable_event(perf_ibs, hwc, *config);
    else
        perf_ibs_enable_event(perf_ibs, hwc, period >> 4);
    perf_event_update_userpage(event);
    return 1;
}

int perf_ibs_nmi_handler(unsigned int, struct pt_regs *regs)
{
    int handled = 0;
    handled += perf_ibs_handle_irq(&perf_ibs_fetch, regs);
    handled += perf_ibs_handle_irq(&perf_ibs_op, regs);
    if (handled)
        this_cpu_ptr(&irq_stat)->apic_perf_irqs++;
    return handled;
}
#ifndef TOVIX_HOST
// Runs from the NMI path, which a probe may not interrupt.
NOKPROBE_SYMBOL(perf_ibs_nmi_handler);
#endif

int amd_ibs_init(void)
{
    int ret = -EINVAL;
    u32 caps = __get_ibs_caps();
    if (!caps)
        return -ENODEV; // no IBS

    perf_ibs_setup();
    ibs_eilvt_setup();
    if (!ibs_eilvt_valid())
        goto out;

    // With the CPU maps held: no CPU comes or goes until the notifier is in.
    cpu_maps_update_begin();
    register_syscore_ops(&perf_ibs_syscore_ops);
    ibs_caps = caps;
    // Published before any CPU is programmed to deliver IBS NMIs.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    on_each_cpu(setup_APIC_ibs, nullptr, 1);
    __register_cpu_notifier(&perf_ibs_cpu_nb);
    cpu_maps_update_done();

    ret = perf_event_ibs_init();
out:
    if (ret)
        pr_err("Failed to setup IBS, %d\n", ret);
    return ret;
}

} // extern "C"
device_initcall(amd_ibs_init);
