// The time-stamp counter at boot: calibration against the model-specific
// registers, the PIT and a reference clock; the per-CPU scale behind
// sched_clock; the switch of the delays to the counter; and the record of
// whether the counter can be trusted.
//
// The counter becomes a clock source of timekeeping only after the
// refinement one second after boot, measured against the HPET or the PM
// timer.
#include <climits>

#include <tovix/bug.h>
#include <tovix/clocksource.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/math64.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched_clock.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>
#include <tovix/acpi_pmtmr.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hpet.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>
#ifdef CONFIG_KTEST
#include <tovix/ktest.h>
#endif

extern "C" {

unsigned int cpu_khz;
unsigned int tsc_khz;
int tsc_unstable;
int tsc_disabled = -1;
int tsc_clocksource_reliable;
unsigned int lapic_timer_frequency;
u64 cyc2ns_suspend;

// The TSC branch of sched_clock, a count until jumps can be patched.
int __use_tsc;

} // extern "C"

DEFINE_PER_CPU(struct cyc2ns, cyc2ns) __aligned(64);

namespace {

// PIT channel 2, whose output the calibration watches through port 0x61.
constexpr u16 kPitCh2 = 0x42;
constexpr u16 kPitMode = 0x43;
constexpr u16 kSpeakerPort = 0x61;
constexpr u32 kPitTickRate = 1193182;

// ---------------------------------------------------------------- MSRs

struct freq_desc {
    u8 x86_family;
    u8 x86_model;
    u8 msr_plat; // ratio from MSR 0xCE rather than 0x198
    u32 freqs[8];
};

constexpr freq_desc freq_desc_tables[] = {
    {6, 0x27, 0, {0, 0, 0, 0, 0, 99840, 0, 83200}},
    {6, 0x35, 0, {0, 133200, 0, 0, 0, 99840, 0, 83200}},
    {6, 0x4A, 1, {0, 99840, 133200, 0, 0, 0, 0, 0}},
    {6, 0x37, 1, {83200, 99840, 133200, 166400, 0, 0, 0, 0}},
    {6, 0x5A, 1, {83200, 99840, 133200, 99840, 0, 0, 0, 0}},
};

inline void rdmsr(u32 msr, u32 &lo, u32 &hi) { __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr)); }

// ---------------------------------------------------------------- PIT

// The high byte of channel 2's count (the low byte is read and dropped).
inline bool pit_verify_msb(u8 val)
{
    inb(kPitCh2);
    return inb(kPitCh2) == val;
}

// Polls while the count's high byte reads val.  *tscp is the counter at
// the last poll that still saw val, *deltap the spread to the poll after
// it: the error bound of that edge.  Too few polls: we came in late.
bool pit_expect_msb(u8 val, u64 *tscp, unsigned long *deltap)
{
    int count;
    u64 tsc = 0, prev_tsc = 0;
    for (count = 0; count < 50000; count++) {
        if (!pit_verify_msb(val))
            break;
        prev_tsc = tsc;
        tsc = rdtsc();
    }
    *deltap = (unsigned long)(rdtsc() - prev_tsc);
    *tscp = tsc;
    return count > 5;
}

constexpr int kMaxQuickPitMs = 50;
constexpr int kMaxQuickPitIterations = kMaxQuickPitMs * kPitTickRate / 1000 / 256; // 233

// Counts the counter between edges of the PIT count's high byte (256 PIT
// ticks each) until the error of the two edges falls below 1/2048.  0 when
// a stall (an SMI, or the emulator holding the processor for a fraction
// of a millisecond, which it does every few milliseconds) spoils an edge.
unsigned long quick_pit_attempt()
{
    outb((u8)((inb(kSpeakerPort) & ~0x03) | 0x01), kSpeakerPort);
    // Channel 2, low then high byte, mode 0 (stop at zero), from 0xFFFF.
    outb(0xb0, kPitMode);
    outb(0xff, kPitCh2);
    outb(0xff, kPitCh2);
    // The count needs a moment to load: two dummy reads.
    pit_verify_msb(0);

    u64 tsc, delta;
    unsigned long d1, d2;
    if (!pit_expect_msb(0xff, &tsc, &d1))
        return 0;
    for (int i = 1; i <= kMaxQuickPitIterations; i++) {
        if (!pit_expect_msb((u8)(0xff - i), &delta, &d2))
            return 0;
        delta -= tsc;
        if (d1 + d2 >= delta >> 11)
            continue;
        // The edge after the one we took must not have come yet, or
        // something held us between the reads.
        if (!pit_verify_msb((u8)(0xfe - i)))
            return 0;
        delta *= kPitTickRate;
        do_div(delta, (u32)(i * 256 * 1000));
        return (unsigned long)delta;
    }
    return 0;
}

// A stall only spoils the attempt it falls in: a few more attempts (at
// most 50 ms each) find a clean window long before the slow method would.
constexpr int kQuickPitAttempts = 8;

unsigned long quick_pit_calibrate()
{
    for (int attempt = 0; attempt < kQuickPitAttempts; attempt++) {
        unsigned long khz = quick_pit_attempt();
        if (khz) {
            pr_info("tsc: Fast TSC calibration using PIT\n");
            return khz;
        }
    }
    pr_err("tsc: Fast TSC calibration failed\n");
    return 0;
}

// One slow pass: the counter over latch PIT ticks (ms milliseconds), or
// ULONG_MAX when an SMI or the like stretched a poll.
unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, int loopmin)
{
    outb((u8)((inb(kSpeakerPort) & ~0x02) | 0x01), kSpeakerPort);
    outb(0xb0, kPitMode);
    outb((u8)(latch & 0xff), kPitCh2);
    outb((u8)(latch >> 8), kPitCh2);

    u64 tsc, t1, t2, delta;
    unsigned long tscmin = ULONG_MAX, tscmax = 0;
    int pitcnt = 0;
    tsc = t1 = t2 = rdtsc();
    while ((inb(kSpeakerPort) & 0x20) == 0) {
        t2 = rdtsc();
        delta = t2 - tsc;
        tsc = t2;
        if ((unsigned long)delta < tscmin)
            tscmin = (unsigned long)delta;
        if ((unsigned long)delta > tscmax)
            tscmax = (unsigned long)delta;
        pitcnt++;
    }
    if (pitcnt < loopmin || tscmax > 10 * tscmin)
        return ULONG_MAX;
    delta = t2 - t1;
    do_div(delta, (u32)ms);
    return (unsigned long)delta;
}

// The references: the HPET's main counter, else the ACPI PM timer.  A
// machine with neither reads 0 from both ends of every window.
bool reference_available(bool hpet, u64 ref1, u64 ref2) { return hpet || ref1 || ref2; }

// The reference between two counter reads, retried while something (an
// SMI, the host) stretches the pair.
u64 tsc_read_refs(u64 *p, bool hpet)
{
    constexpr u64 kSmiThreshold = 50000;
    for (int i = 0; i < 5; i++) {
        u64 t1 = rdtsc();
        if (hpet)
            *p = hpet_readl(HPET_COUNTER);
        else
            *p = acpi_pm_read_early();
        u64 t2 = rdtsc();
        if (t2 - t1 < kSmiThreshold)
            return t2;
    }
    return ULLONG_MAX;
}

// kHz from counter cycles x 1,000,000 over a window of HPET ticks (which
// may have wrapped once in 32 bits).
u64 calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2)
{
    if (hpet2 < hpet1)
        hpet2 += 0x100000000ULL;
    hpet2 -= hpet1;
    u64 ns = hpet2 * hpet_readl(HPET_PERIOD) / 1000000;
    return ns ? div64_u64(deltatsc, ns) : ULLONG_MAX;
}

// The same over PM timer ticks (24 bits).
u64 calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
    if (!pm1 && !pm2)
        return ULLONG_MAX;
    if (pm2 < pm1)
        pm2 += ACPI_PM_OVRRUN;
    pm2 -= pm1;
    u64 ns = pm2 * 1000000000ULL / PMTMR_TICKS_PER_SEC;
    return ns ? div64_u64(deltatsc, ns) : ULLONG_MAX;
}

u64 calc_ref(bool hpet, u64 deltatsc, u64 ref1, u64 ref2)
{
    return hpet ? calc_hpet_ref(deltatsc, ref1, ref2) : calc_pmtimer_ref(deltatsc, ref1, ref2);
}

} // namespace

extern "C" {

unsigned long try_msr_calibrate_tsc(void)
{
    const freq_desc *row = nullptr;
    for (const freq_desc &d : freq_desc_tables)
        if (boot_cpu_data.x86 == d.x86_family && boot_cpu_data.x86_model == d.x86_model)
            row = &d;
    if (!row)
        return 0;

    u32 lo, hi, ratio;
    if (row->msr_plat) {
        rdmsr(0xce, lo, hi);
        ratio = (lo >> 8) & 0x1f;
    } else {
        rdmsr(0x198, lo, hi);
        ratio = (hi >> 8) & 0x1f;
    }
    pr_info("Maximum core-clock to bus-clock ratio: 0x%x\n", ratio);
    if (ratio) {
        rdmsr(0xcd, lo, hi);
        u32 index = lo & 0x7;
        u32 freq = row->freqs[index];
        pr_info("Resolved frequency ID: %u, frequency: %u KHz\n", index, freq);
        if (freq) {
            unsigned long res = (unsigned long)freq * ratio;
            pr_info("TSC runs at %lu KHz\n", res);
            lapic_timer_frequency = freq * 1000 / HZ;
            pr_info("lapic_timer_frequency = %d\n", lapic_timer_frequency);
            return res;
        }
    }
    pr_warn("Fast TSC calibration using MSR failed\n");
    return 0;
}

unsigned long native_calibrate_tsc(void)
{
    bool hpet = is_hpet_enabled();

    unsigned long flags = hard_local_irq_save();
    unsigned long fast = try_msr_calibrate_tsc();
    hard_local_irq_restore(flags);
    if (fast)
        return fast;

    flags = hard_local_irq_save();
    fast = quick_pit_calibrate();
    hard_local_irq_restore(flags);
    if (fast)
        return fast;

    // Three passes; a failing second pass gives the third a longer window.
    u32 latch = 11931; // 10 ms of PIT ticks
    unsigned long ms = 10;
    int loopmin = 1000;
    unsigned long tsc_pit_min = ULONG_MAX, tsc_ref_min = ULONG_MAX;
    u64 ref1 = 0, ref2 = 0;
    for (int i = 0; i < 3; i++) {
        flags = hard_local_irq_save();
        u64 tsc1 = tsc_read_refs(&ref1, hpet);
        unsigned long tsc_pit_khz = pit_calibrate_tsc(latch, ms, loopmin);
        u64 tsc2 = tsc_read_refs(&ref2, hpet);
        hard_local_irq_restore(flags);

        if (tsc_pit_khz < tsc_pit_min)
            tsc_pit_min = tsc_pit_khz;
        // A reference result needs two distinct readings and clean reads.
        if (ref1 != ref2 && tsc1 != ULLONG_MAX && tsc2 != ULLONG_MAX) {
            u64 khz = calc_ref(hpet, (tsc2 - tsc1) * 1000000, ref1, ref2);
            if (khz < tsc_ref_min)
                tsc_ref_min = (unsigned long)khz;
            // Both windows agree within 10 %: the reference's is the finer.
            if (tsc_pit_min != ULONG_MAX && tsc_ref_min != ULONG_MAX && tsc_ref_min) {
                u64 ratio = (u64)tsc_pit_min * 100 / tsc_ref_min;
                if (ratio >= 90 && ratio <= 110) {
                    pr_info("tsc: PIT calibration matches %s. %d loops\n", hpet ? "HPET" : "PMTIMER", i + 1);
                    return tsc_ref_min;
                }
            }
        }
        if (i == 1 && tsc_pit_min == ULONG_MAX) {
            latch = 59659; // 50 ms
            ms = 50;
            loopmin = 5000;
        }
    }

    if (tsc_pit_min == ULONG_MAX) {
        pr_warn("tsc: Unable to calibrate against PIT\n");
        if (!reference_available(hpet, ref1, ref2)) {
            pr_notice("tsc: No reference (HPET/PMTIMER) available\n");
            return 0;
        }
        if (tsc_ref_min == ULONG_MAX) {
            pr_warn("tsc: HPET/PMTIMER calibration failed\n");
            return 0;
        }
        pr_info("tsc: using %s reference calibration\n", hpet ? "HPET" : "PMTIMER");
        return tsc_ref_min;
    }
    if (!reference_available(hpet, ref1, ref2)) {
        pr_info("tsc: Using PIT calibration value\n");
        return tsc_pit_min;
    }
    if (tsc_ref_min == ULONG_MAX) {
        pr_warn("tsc: HPET/PMTIMER calibration failed. Using PIT calibration.\n");
        return tsc_pit_min;
    }
    pr_warn("tsc: PIT calibration deviates from %s: %lu %lu\n", hpet ? "HPET" : "PMTIMER", tsc_pit_min,
            tsc_ref_min);
    pr_info("tsc: Using PIT calibration value\n");
    return tsc_pit_min;
}

// ---------------------------------------------------------------- scale

// The reader side in one place, inline: sched_clock runs it on every
// scheduler clock read, where two calls cost as much as the scaling.
// The pinned forms leave preemption to the caller, which already has it
// (or interrupts) disabled.
static inline __attribute__((always_inline)) struct cyc2ns_data *cyc2ns_begin_pinned(void)
{
    struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
    struct cyc2ns_data *head = READ_ONCE(c->head);
    if (likely(head == READ_ONCE(c->tail)))
        return head;
    // A writer published a new copy: count ourselves into it so that the
    // last reader to leave can hand the old one back.
    __atomic_add_fetch(&head->__count, 1, __ATOMIC_RELAXED);
    barrier();
    return head;
}

static inline __attribute__((always_inline)) void cyc2ns_end_pinned(struct cyc2ns_data *head)
{
    struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
    if (unlikely(READ_ONCE(c->tail) != head)) {
        if (__atomic_sub_fetch(&head->__count, 1, __ATOMIC_RELAXED) == 0) {
            barrier();
            WRITE_ONCE(c->tail, head);
        }
    }
}

static inline __attribute__((always_inline)) struct cyc2ns_data *cyc2ns_begin(void)
{
    preempt_disable();
    return cyc2ns_begin_pinned();
}

static inline __attribute__((always_inline)) void cyc2ns_end(struct cyc2ns_data *head)
{
    cyc2ns_end_pinned(head);
    preempt_enable();
}

struct cyc2ns_data *cyc2ns_read_begin(void) { return cyc2ns_begin(); }

void cyc2ns_read_end(struct cyc2ns_data *head) { cyc2ns_end(head); }

} // extern "C"

namespace {

// (cyc x mul) >> 10 over all 64 bits of cyc without a 128-bit product.
inline u64 scale_cycles(u64 cyc, const cyc2ns_data *d)
{
    u32 lo = (u32)cyc, hi = (u32)(cyc >> 32);
    return d->cyc2ns_offset + (((u64)lo * d->cyc2ns_mul) >> CYC2NS_SCALE_FACTOR) +
           (((u64)hi * d->cyc2ns_mul) << (32 - CYC2NS_SCALE_FACTOR));
}

u64 cycles_2_ns(u64 cyc)
{
    struct cyc2ns_data *d = cyc2ns_begin();
    u64 ns = scale_cycles(cyc, d);
    cyc2ns_end(d);
    return ns;
}

inline __attribute__((always_inline)) u64 cycles_2_ns_pinned(u64 cyc)
{
    struct cyc2ns_data *d = cyc2ns_begin_pinned();
    u64 ns = scale_cycles(cyc, d);
    cyc2ns_end_pinned(d);
    return ns;
}

void cyc2ns_init(int cpu)
{
    struct cyc2ns *c = &per_cpu(cyc2ns, cpu);
    for (cyc2ns_data &d : c->data) {
        d.cyc2ns_mul = 0;
        d.cyc2ns_shift = CYC2NS_SCALE_FACTOR;
        d.cyc2ns_offset = 0;
        d.__count = 0;
    }
    c->head = c->tail = &c->data[0];
}

int tsc_setup(char *str)
{
    if (!strcmp(str, "reliable"))
        tsc_clocksource_reliable = 1;
    // "noirqtime" turns off interrupt-time accounting, which is not kept
    // yet: nothing to switch off.
    return 1;
}

int notsc_setup(char *)
{
    pr_warn("tsc: Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely\n");
    tsc_disabled = 1;
    return 1;
}

} // namespace

__setup("tsc=", tsc_setup);
__setup("notsc", notsc_setup);

namespace {

// Never below the last value timekeeping saw: a CPU whose counter lags
// another's must not move time back.
u64 read_tsc(struct clocksource *cs)
{
    u64 ret = rdtsc();
    return ret >= cs->cycle_last ? ret : cs->cycle_last;
}

// A counter that stops in deep sleep starts again from zero.
void resume_tsc(struct clocksource *cs)
{
    if (!boot_cpu_has(X86_FEATURE_NONSTOP_TSC_S3))
        cs->cycle_last = 0;
}

} // namespace

extern "C" {
struct clocksource clocksource_tsc = {
    .read = read_tsc,
    .cycle_last = 0,
    .mask = CLOCKSOURCE_MASK(64),
    .mult = 0,
    .shift = 0,
    .max_idle_ns = 0,
    .maxadj = 0,
    .archdata = {.vclock_mode = VCLOCK_TSC},
    .name = "tsc",
    .list = {},
    .rating = 300,
    .enable = nullptr,
    .disable = nullptr,
    .flags = CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY,
    .suspend = nullptr,
    .resume = resume_tsc,
    .wd_list = {},
    .cs_last = 0,
    .wd_last = 0,
    .owner = nullptr,
    .oflux_read = nullptr,
};
}

namespace {

struct delayed_work tsc_irqwork;

// One second after the first run the counter is measured against the
// reference clock over that second, a window far longer than the boot
// calibration's; only then does the TSC become a clock source.
void tsc_refine_calibration_work(struct work_struct *)
{
    static u64 tsc_start = ULLONG_MAX, ref_start;
    static bool hpet;

    if (check_tsc_unstable())
        goto out;

    if (tsc_start == ULLONG_MAX) {
        hpet = is_hpet_enabled();
        schedule_delayed_work(&tsc_irqwork, HZ);
        tsc_start = tsc_read_refs(&ref_start, hpet);
        return;
    }

    {
        u64 ref_stop;
        u64 tsc_stop = tsc_read_refs(&ref_stop, hpet);
        // Equal references: none is running, keep the boot value.
        if (ref_start == ref_stop || tsc_start == ULLONG_MAX || tsc_stop == ULLONG_MAX)
            goto out;
        u64 khz = calc_ref(hpet, (tsc_stop - tsc_start) * 1000000, ref_start, ref_stop);
        // More than 1 % away from the boot value: something disturbed
        // the window, keep what the PIT said.
        if (khz == ULLONG_MAX || (khz > tsc_khz ? khz - tsc_khz : tsc_khz - khz) > tsc_khz / 100)
            goto out;
        tsc_khz = (unsigned int)khz;
        pr_info("tsc: Refined TSC clocksource calibration: %lu.%03lu MHz\n", (unsigned long)tsc_khz / 1000,
                (unsigned long)tsc_khz % 1000);
    }

out:
    clocksource_register_khz(&clocksource_tsc, (u32)tsc_khz);
}

// The counter becomes timekeeping's clock source only after the refined
// calibration, one second after boot.
int init_tsc_clocksource()
{
    if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_disabled > 0 || !tsc_khz)
        return 0;
    INIT_DELAYED_WORK(&tsc_irqwork, tsc_refine_calibration_work);
    schedule_delayed_work(&tsc_irqwork, 0);
    return 0;
}

} // namespace

device_initcall(init_tsc_clocksource);

extern "C" {

void set_cyc2ns_scale(unsigned long khz, int cpu)
{
    if (!khz)
        return;
    unsigned long flags;
    local_irq_save(flags);
    sched_clock_idle_sleep_event();

    struct cyc2ns *c = &per_cpu(cyc2ns, cpu);
    // The value to continue from, read before choosing the idle copy: the
    // read also hands back a copy that earlier readers held.
    u64 tsc_now = rdtsc();
    u64 ns_now = READ_ONCE(__use_tsc) ? cycles_2_ns(tsc_now) : native_sched_clock();

    struct cyc2ns_data *data = c->head == &c->data[0] ? &c->data[1] : &c->data[0];
    while (READ_ONCE(c->tail) == data)
        cpu_relax();

    data->cyc2ns_mul = (u32)((1000000ul << CYC2NS_SCALE_FACTOR) / khz);
    data->cyc2ns_shift = CYC2NS_SCALE_FACTOR;
    data->cyc2ns_offset = 0;
    data->cyc2ns_offset = ns_now - (scale_cycles(tsc_now, data));
    barrier();
    WRITE_ONCE(c->head, data);

    sched_clock_idle_wakeup_event(0);
    local_irq_restore(flags);
}

unsigned long long native_sched_clock(void)
{
    if (!READ_ONCE(__use_tsc))
        return (unsigned long long)(jiffies_64 - INITIAL_JIFFIES) * (1000000000ull / HZ);
    return cycles_2_ns(rdtsc());
}

unsigned long long sched_clock(void) { return native_sched_clock(); }

unsigned long long sched_clock_nopreempt(void)
{
    if (!READ_ONCE(__use_tsc))
        return (unsigned long long)(jiffies_64 - INITIAL_JIFFIES) * (1000000000ull / HZ);
    return cycles_2_ns_pinned(rdtsc());
}

u64 native_read_tsc(void) { return rdtsc(); }

int check_tsc_unstable(void) { return tsc_unstable; }

int check_tsc_disabled(void) { return tsc_disabled; }

int recalibrate_cpu_khz(void) { return -ENODEV; }

void mark_tsc_unstable(const char *reason)
{
    if (tsc_unstable)
        return;
    tsc_unstable = 1;
    clear_sched_clock_stable();
    pr_info("tsc: Marking TSC unstable due to %s\n", reason);
    if (clocksource_tsc.mult) {
        clocksource_mark_unstable(&clocksource_tsc);
    } else {
        clocksource_tsc.flags |= CS_FLAG_UNSTABLE;
        clocksource_tsc.rating = 0;
    }
}

int unsynchronized_tsc(void)
{
    if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_unstable)
        return 1;
    if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
        return 0;
    if (tsc_clocksource_reliable)
        return 0;
    // Intel's counters run in step across the sockets of one board.
    if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL)
        return 0;
    return num_possible_cpus() > 1;
}

unsigned long calibrate_delay_is_known(void)
{
    int cpu = raw_smp_processor_id();
    if (!tsc_disabled && !cpu_has(&per_cpu(cpu_info, cpu), X86_FEATURE_CONSTANT_TSC))
        return 0;
    u16 pkg = per_cpu(cpu_info, cpu).phys_proc_id;
    unsigned int i;
    for_each_online_cpu(i) {
        if (per_cpu(cpu_info, i).phys_proc_id == pkg)
            return per_cpu(cpu_loops_per_jiffy, i);
    }
    return 0;
}

void tsc_init(void)
{
    if (!boot_cpu_has(X86_FEATURE_TSC))
        return;

    unsigned long khz = native_calibrate_tsc();
#ifdef CONFIG_KTEST
    // A calibration that yields nothing, which this machine never gives.
    if (ktest_cmdline_has("ktest.tsc_nocal"))
        khz = 0;
#endif
    cpu_khz = tsc_khz = (unsigned int)khz;
    if (!tsc_khz) {
        // Without a frequency there is no scale to compute: sched_clock
        // keeps counting ticks and the delays keep their loop.
        mark_tsc_unstable("could not calculate TSC khz");
        return;
    }

    pr_info("tsc: Detected %lu.%03lu MHz processor\n", (unsigned long)cpu_khz / 1000,
            (unsigned long)cpu_khz % 1000);

    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        cyc2ns_init(cpu);
        set_cyc2ns_scale(cpu_khz, cpu);
    }

    if (tsc_disabled > 0)
        return;
    tsc_disabled = 0;
    WRITE_ONCE(__use_tsc, __use_tsc + 1);

    lpj_fine = (unsigned long)tsc_khz * 1000 / HZ;
    use_tsc_delay();

    if (unsynchronized_tsc())
        mark_tsc_unstable("TSCs unsynchronized");
    if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE))
        tsc_clocksource_reliable = 1;
}

void tsc_save_sched_clock_state(void)
{
    if (!sched_clock_stable())
        return;
    cyc2ns_suspend = sched_clock();
}

// The counter may have restarted from 0 during the sleep: continue
// sched_clock from the saved value on every CPU.
void tsc_restore_sched_clock_state(void)
{
    if (!sched_clock_stable())
        return;
    unsigned long flags;
    local_irq_save(flags);
    struct cyc2ns *mine = this_cpu_ptr(&cyc2ns);
    mine->data[0].cyc2ns_offset = 0;
    mine->data[1].cyc2ns_offset = 0;
    u64 offset = cyc2ns_suspend - native_sched_clock();
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        per_cpu(cyc2ns, cpu).data[0].cyc2ns_offset = offset;
        per_cpu(cyc2ns, cpu).data[1].cyc2ns_offset = offset;
    }
    local_irq_restore(flags);
}

} // extern "C"
