// The HPET: its main counter is the "hpet" clock source and the TSC's
// calibration reference; timer 0 in legacy routing replaces the PIT on
// IRQ 0 as the "hpet" clock event device; timer 1 stands in for the CMOS
// clock's periodic, alarm and update interrupts on IRQ 8.
//
// The register block is reached through `hpet_virt_address` only; the
// checks that decide whether a block is usable take the block as an
// argument, so that they can run on memory laid out like one.
//
// Timer 0 and the counter are programmed by the clock event layer, which
// runs with the root stage stalled on the CPU the device is bound to; the
// emulation of the CMOS clock runs from its interrupt and from the RTC
// driver, which serialises its own calls.
#include <tovix/clockchips.h>
#include <tovix/clocksource.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/irqflags.h>
#include <tovix/kernel.h>
#include <tovix/math64.h>
#include <tovix/hpet.h>
#include <tovix/oflux_timer.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/chipset_quirks.h>
#include <tovix/x86/hpet.h>
#include <tovix/jiffies.h>
#include <tovix/x86/i8253.h>
#include <tovix/x86/mc146818rtc.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>

extern "C" {

unsigned long hpet_address;
unsigned long hpet_freq;
int boot_hpet_disable;
bool hpet_verbose;
int hpet_force_user;
int hpet_legacy_int_enabled;

unsigned long hpet_default_delta;
unsigned long hpet_pie_delta;
unsigned long hpet_pie_limit;
unsigned long hpet_pie_count;
unsigned long hpet_t1_cmp;
unsigned long hpet_rtc_flags;

} // extern "C"

namespace {

// The block spans 1 KiB: the general registers and up to 32 timers.
constexpr unsigned long kHpetMmapSize = 1024;
constexpr u64 kFsecPerSec = 1000000000000000ULL;

void __iomem *hpet_virt_address;

// The configuration found at boot: the general one, then each timer's.
u32 hpet_boot_cfg[1 + 32];
bool hpet_boot_cfg_saved;

// Bits of the general and timer configurations that this driver knows;
// anything else set at boot is firmware's doing and worth a warning.
constexpr u32 kKnownCfg = HPET_CFG_ENABLE | HPET_CFG_LEGACY;
constexpr u32 kKnownTnCfg = 0x002 /* level */ | HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_PERIODIC_CAP |
                            HPET_TN_64BIT_CAP | HPET_TN_SETVAL | HPET_TN_32BIT | HPET_TN_ROUTE | HPET_TN_FSB |
                            HPET_TN_FSB_CAP;

inline u32 block_readl(void __iomem *base, unsigned int off) { return readl((char __iomem *)base + off); }
inline void block_writel(void __iomem *base, u32 v, unsigned int off) { writel(v, (char __iomem *)base + off); }

inline void hpet_writel(u32 v, unsigned int off) { block_writel(hpet_virt_address, v, off); }

bool is_hpet_capable() { return !boot_hpet_disable && hpet_address; }

unsigned int timer_count(u32 id) { return ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1; }

void block_restart_counter(void __iomem *base)
{
    u32 cfg = block_readl(base, HPET_CFG);
    block_writel(base, cfg & ~HPET_CFG_ENABLE, HPET_CFG);
    block_writel(base, 0, HPET_COUNTER);
    block_writel(base, 0, HPET_COUNTER + 4);
    block_writel(base, cfg | HPET_CFG_ENABLE, HPET_CFG);
}

void hpet_set_mapping() { hpet_virt_address = ioremap_nocache(hpet_address, kHpetMmapSize); }

void hpet_clear_mapping()
{
    iounmap(hpet_virt_address);
    hpet_virt_address = nullptr;
}

void save_boot_config(u32 id)
{
    unsigned int n = timer_count(id);
    u32 cfg = hpet_readl(HPET_CFG);
    hpet_boot_cfg[0] = cfg;
    hpet_boot_cfg_saved = true;
    cfg &= ~kKnownCfg;
    if (cfg)
        pr_warn("HPET: Unrecognized bits %#x set in global cfg\n", cfg);
    for (unsigned int i = 0; i < n; i++) {
        cfg = hpet_readl(HPET_Tn_CFG(i));
        hpet_boot_cfg[i + 1] = cfg;
        cfg &= ~kKnownTnCfg;
        if (cfg)
            pr_warn("HPET: Unrecognized bits %#x set in cfg#%u\n", cfg, i);
    }
}

// ---------------------------------------------------------------- timer 0

void hpet_stop_counter()
{
    u32 cfg = hpet_readl(HPET_CFG);
    hpet_writel(cfg & ~HPET_CFG_ENABLE, HPET_CFG);
}

void hpet_start_counter()
{
    u32 cfg = hpet_readl(HPET_CFG);
    hpet_writel(cfg | HPET_CFG_ENABLE, HPET_CFG);
}

void hpet_enable_legacy_int()
{
    u32 cfg = hpet_readl(HPET_CFG);
    hpet_writel(cfg | HPET_CFG_LEGACY, HPET_CFG);
    hpet_legacy_int_enabled = 1;
}

// Left empty: registration fills every field from the device.
struct oflux_timer hpet_itimer = {
    .irq = 0,
    .request = nullptr,
    .set = nullptr,
    .ack = nullptr,
    .release = nullptr,
    .name = nullptr,
    .rating = 0,
    .freq = 0,
    .min_delay_ticks = 0,
    .cpumask = nullptr,
    .timer_set = nullptr,
    .host_timer = nullptr,
    .link = {},
    .c2t_integ = 0,
    .c2t_frac = 0,
    .real_mult = 0,
    .real_shift = 0,
    .real_set_mode = nullptr,
    .real_set_next_event = nullptr,
};

void set_mode_thunk(enum clock_event_mode mode, struct clock_event_device *evt)
{
    hpet_legacy_set_mode((int)mode, evt);
}

void hpet_legacy_clockevent_register()
{
    hpet_enable_legacy_int();
    // The CPU it was registered on alone takes IRQ 0 while the 8259 delivers it.
    hpet_clockevent.cpumask = cpumask_of(raw_smp_processor_id());
    clockevents_config_and_register(&hpet_clockevent, (u32)hpet_freq, 192, 0x7FFFFFFF);
    global_clock_event = &hpet_clockevent;
    printk(KERN_DEBUG "hpet clockevent registered\n");
}

// ---------------------------------------------------------------- timer 1

rtc_irq_handler irq_handler;

struct {
    unsigned char sec, min, hour;
} hpet_alarm_time;
int hpet_prev_update_sec;

inline unsigned char bcd2bin(unsigned char v) { return (unsigned char)((v & 0x0f) + (v >> 4) * 10); }

void hpet_disable_rtc_channel()
{
    u32 cfg = hpet_readl(HPET_T1_CFG);
    hpet_writel(cfg & ~HPET_TN_ENABLE, HPET_T1_CFG);
}

// How far timer 1 steps: the periodic rate when it is above 64 Hz, 64 Hz
// otherwise.
unsigned long rtc_delta()
{
    if ((hpet_rtc_flags & RTC_PIE) && !hpet_pie_limit)
        return hpet_pie_delta;
    return hpet_default_delta;
}

// Moves the comparator past the counter; every period it had to skip is
// an interrupt the RTC driver never saw.
void hpet_rtc_timer_reinit()
{
    if (!hpet_rtc_flags)
        hpet_disable_rtc_channel();
    unsigned long delta = rtc_delta();
    int lost_ints = -1;
    do {
        hpet_t1_cmp += delta;
        hpet_writel((u32)hpet_t1_cmp, HPET_T1_CMP);
        lost_ints++;
    } while ((s32)((u32)hpet_t1_cmp - hpet_readl(HPET_COUNTER)) <= 0);

    if (lost_ints) {
        if (hpet_rtc_flags & RTC_PIE)
            hpet_pie_count += lost_ints;
        if (printk_ratelimit())
            pr_warn("hpet1: lost %d rtc interrupts\n", lost_ints);
    }
}

} // namespace

extern "C" {

unsigned int hpet_readl(unsigned int offset) { return block_readl(hpet_virt_address, offset); }

u64 read_hpet(struct clocksource *) { return hpet_readl(HPET_COUNTER); }

void hpet_restart_counter(void) { block_restart_counter(hpet_virt_address); }

// The chipset's forced-HPET resume hook belongs to the PCI quirks, which
// force no HPET on this machine.
void hpet_resume_counter(struct clocksource *)
{
    force_hpet_resume();
    hpet_restart_counter();
}

int is_hpet_enabled(void) { return is_hpet_capable() && hpet_legacy_int_enabled; }

struct clocksource clocksource_hpet = {
    .read = read_hpet,
    .cycle_last = 0,
    .mask = 0xffffffffULL,
    .mult = 0,
    .shift = 0,
    .max_idle_ns = 0,
    .maxadj = 0,
    // User mode would read the counter through the HPET page of the vDSO,
    // which is not mapped yet: the vDSO falls back to the system call.
    .archdata = {.vclock_mode = VCLOCK_NONE},
    .name = "hpet",
    .list = {},
    .rating = 250,
    .enable = nullptr,
    .disable = nullptr,
    .flags = CS_FLAG_CONTINUOUS,
    .suspend = nullptr,
    .resume = hpet_resume_counter,
    .wd_list = {},
    .cs_last = 0,
    .wd_last = 0,
    .owner = nullptr,
    .oflux_read = nullptr,
};

struct clock_event_device hpet_clockevent = {
    .event_handler = nullptr,
    .set_next_event = hpet_legacy_next_event,
    .set_next_ktime = nullptr,
    .next_event = 0,
    .max_delta_ns = 0,
    .min_delta_ns = 0,
    .mult = 0,
    .shift = 0,
    .mode = CLOCK_EVT_MODE_UNUSED,
    .features = CE_FEAT_PERIODIC | CE_FEAT_ONESHOT,
    .retries = 0,
    .broadcast = nullptr,
    .set_mode = set_mode_thunk,
    .suspend = nullptr,
    .resume = nullptr,
    .min_delta_ticks = 0,
    .max_delta_ticks = 0,
    .name = "hpet",
    .rating = 50,
    .irq = 0,
    .bound_on = 0,
    .cpumask = nullptr,
    .list = {},
    .owner = nullptr,
    .oflux_timer = &hpet_itimer,
    .oflux_stolen = 0,
};

// A block whose configuration reads all ones is not there; a period of
// 0 or longer than 100 ns is not a timer the tick can use.
int hpet_check_config(void __iomem *base, u32 *period)
{
    if (block_readl(base, HPET_CFG) == 0xFFFFFFFF) {
        pr_warn("HPET config register value = 0xFFFFFFFF. Disabling HPET\n");
        return 0;
    }
    u32 p = block_readl(base, HPET_PERIOD);
    if (p == 0 || p > HPET_MAX_PERIOD)
        return 0;
    *period = p;
    return 1;
}

// Restarts the counter and watches it for 200,000 TSC cycles.
int hpet_check_counting(void __iomem *base)
{
    block_restart_counter(base);
    u32 before = block_readl(base, HPET_COUNTER);
    u64 start = rdtsc();
    do {
        cpu_relax();
    } while (rdtsc() - start < 200000);
    if (block_readl(base, HPET_COUNTER) == before) {
        pr_warn("HPET counter not counting. HPET disabled\n");
        return 0;
    }
    return 1;
}

void _hpet_print_config(const char *function, int line)
{
    pr_info("hpet: %s(%d):\n", function, line);
    u32 l = hpet_readl(HPET_ID), h = hpet_readl(HPET_PERIOD);
    unsigned int timers = timer_count(l);
    pr_info("hpet: ID: 0x%x, PERIOD: 0x%x\n", l, h);
    l = hpet_readl(HPET_CFG);
    h = hpet_readl(HPET_STATUS);
    pr_info("hpet: CFG: 0x%x, STATUS: 0x%x\n", l, h);
    l = hpet_readl(HPET_COUNTER);
    h = hpet_readl(HPET_COUNTER + 4);
    pr_info("hpet: COUNTER_l: 0x%x, COUNTER_h: 0x%x\n", l, h);
    for (unsigned int i = 0; i < timers; i++) {
        l = hpet_readl(HPET_Tn_CFG(i));
        h = hpet_readl(HPET_Tn_CFG(i) + 4);
        pr_info("hpet: T%d: CFG_l: 0x%x, CFG_h: 0x%x\n", i, l, h);
        l = hpet_readl(HPET_Tn_CMP(i));
        h = hpet_readl(HPET_Tn_CMP(i) + 4);
        pr_info("hpet: T%d: CMP_l: 0x%x, CMP_h: 0x%x\n", i, l, h);
        l = hpet_readl(HPET_Tn_ROUTE(i));
        h = hpet_readl(HPET_Tn_ROUTE(i) + 4);
        pr_info("hpet: T%d ROUTE_l: 0x%x, ROUTE_h: 0x%x\n", i, l, h);
    }
}

int hpet_enable(void)
{
    if (!is_hpet_capable())
        return 0;
    hpet_set_mapping();
    if (!hpet_virt_address)
        return 0;

    u32 period;
    if (!hpet_check_config(hpet_virt_address, &period))
        goto out_nohpet;
    {
        hpet_freq = (unsigned long)div64_u64(kFsecPerSec, period);
        if (hpet_verbose)
            hpet_print_config();

        u32 id = hpet_readl(HPET_ID);
        save_boot_config(id);

        if (!hpet_check_counting(hpet_virt_address))
            goto out_nohpet;

        clocksource_register_hz(&clocksource_hpet, (u32)hpet_freq);

        if (id & HPET_ID_LEGSUP) {
            hpet_legacy_clockevent_register();
            return 1;
        }
        return 0;
    }

out_nohpet:
    hpet_clear_mapping();
    hpet_address = 0;
    return 0;
}

int hpet_legacy_next_event(unsigned long delta, struct clock_event_device *)
{
    u32 cnt = hpet_readl(HPET_COUNTER);
    cnt += (u32)delta;
    hpet_writel(cnt, HPET_T0_CMP);
    // A comparator the counter has passed, or will pass before the write
    // lands, never fires: with fewer than 128 ticks left, call it late.
    s32 res = (s32)(cnt - hpet_readl(HPET_COUNTER));
    return res < 128 ? -ETIME : 0;
}

void hpet_legacy_set_mode(int mode, struct clock_event_device *evt)
{
    u32 cfg;
    switch (mode) {
    case CLOCK_EVT_MODE_PERIODIC: {
        hpet_stop_counter();
        u64 delta = ((u64)(NSEC_PER_SEC / HZ) * evt->mult) >> evt->shift;
        u32 cmp = hpet_readl(HPET_COUNTER);
        cfg = hpet_readl(HPET_T0_CFG);
        cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
        hpet_writel(cfg, HPET_T0_CFG);
        hpet_writel(cmp + (u32)delta, HPET_T0_CMP);
        udelay(1);
        // With the set-value bit this second write is the period.
        hpet_writel((u32)delta, HPET_T0_CMP);
        hpet_start_counter();
        if (hpet_verbose)
            hpet_print_config();
        break;
    }
    case CLOCK_EVT_MODE_ONESHOT:
        cfg = hpet_readl(HPET_T0_CFG);
        cfg &= ~HPET_TN_PERIODIC;
        cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
        hpet_writel(cfg, HPET_T0_CFG);
        break;
    case CLOCK_EVT_MODE_UNUSED:
    case CLOCK_EVT_MODE_SHUTDOWN:
        cfg = hpet_readl(HPET_T0_CFG);
        hpet_writel(cfg & ~HPET_TN_ENABLE, HPET_T0_CFG);
        break;
    case CLOCK_EVT_MODE_RESUME:
        hpet_enable_legacy_int();
        if (hpet_verbose)
            hpet_print_config();
        break;
    }
}

// Gives the firmware back the block as it found it: the next kernel, or
// the firmware's own reset path, expects the PIT and the CMOS clock on
// their interrupts.
void hpet_disable(void)
{
    if (!is_hpet_capable() || !hpet_virt_address)
        return;
    u32 cfg = hpet_boot_cfg_saved ? hpet_boot_cfg[0] : hpet_readl(HPET_CFG);
    if (!hpet_boot_cfg_saved) {
        cfg &= ~HPET_CFG_LEGACY;
        hpet_legacy_int_enabled = 0;
    }
    hpet_writel(cfg & ~HPET_CFG_ENABLE, HPET_CFG);
    if (!hpet_boot_cfg_saved)
        return;
    unsigned int n = timer_count(hpet_readl(HPET_ID));
    for (unsigned int i = 0; i < n; i++)
        hpet_writel(hpet_boot_cfg[i + 1], HPET_Tn_CFG(i));
    if (cfg & HPET_CFG_ENABLE)
        hpet_writel(cfg, HPET_CFG);
}

int hpet_cpuhp_notify(void *, unsigned long, void *) { return 1; }

// ---------------------------------------------------------------- RTC emulation

int hpet_register_irq_handler(rtc_irq_handler handler)
{
    if (!is_hpet_enabled())
        return -ENODEV;
    if (irq_handler)
        return -EBUSY;
    irq_handler = handler;
    return 0;
}

void hpet_unregister_irq_handler(rtc_irq_handler)
{
    if (!is_hpet_enabled())
        return;
    irq_handler = nullptr;
    hpet_rtc_flags = 0;
}

int hpet_rtc_timer_init(void)
{
    if (!is_hpet_enabled())
        return 0;
    if (!hpet_default_delta) {
        // 1/64 s in timer ticks.
        u64 clc = ((u64)(NSEC_PER_SEC / 64) * hpet_clockevent.mult) >> hpet_clockevent.shift;
        hpet_default_delta = (unsigned long)clc;
    }
    unsigned long delta = rtc_delta();
    unsigned long flags;
    local_irq_save(flags);
    u32 cnt = (u32)delta + hpet_readl(HPET_COUNTER);
    hpet_writel(cnt, HPET_T1_CMP);
    hpet_t1_cmp = cnt;
    u32 cfg = hpet_readl(HPET_T1_CFG);
    cfg &= ~HPET_TN_PERIODIC;
    cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
    hpet_writel(cfg, HPET_T1_CFG);
    local_irq_restore(flags);
    return 1;
}

int hpet_mask_rtc_irq_bit(unsigned long bit_mask)
{
    if (!is_hpet_enabled())
        return 0;
    hpet_rtc_flags &= ~bit_mask;
    if (!hpet_rtc_flags)
        hpet_disable_rtc_channel();
    return 1;
}

int hpet_set_rtc_irq_bit(unsigned long bit_mask)
{
    if (!is_hpet_enabled())
        return 0;
    unsigned long oldbits = hpet_rtc_flags;
    hpet_rtc_flags |= bit_mask;
    if ((bit_mask & RTC_UIE) && !(oldbits & RTC_UIE))
        hpet_prev_update_sec = -1;
    if (!oldbits)
        hpet_rtc_timer_init();
    return 1;
}

int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec)
{
    if (!is_hpet_enabled())
        return 0;
    hpet_alarm_time.hour = hrs;
    hpet_alarm_time.min = min;
    hpet_alarm_time.sec = sec;
    return 1;
}

int hpet_set_periodic_freq(unsigned long freq)
{
    if (!is_hpet_enabled())
        return 0;
    if (freq <= 64) {
        // Timer 1 keeps its 64 Hz; every limit-th interrupt is reported.
        hpet_pie_limit = 64 / freq;
    } else {
        u64 clc = (u64)NSEC_PER_SEC * hpet_clockevent.mult;
        do_div(clc, (u32)freq);
        clc >>= hpet_clockevent.shift;
        hpet_pie_delta = (unsigned long)clc;
        hpet_pie_limit = 0;
    }
    return 1;
}

int hpet_rtc_dropped_irq(void) { return is_hpet_enabled(); }

int hpet_rtc_interrupt(int, void *dev_id)
{
    if (!is_hpet_enabled())
        return 0;
    hpet_rtc_timer_reinit();

    unsigned int retval = 0;
    unsigned char sec = 0, min = 0, hour = 0;
    if (hpet_rtc_flags & (RTC_UIE | RTC_AIE)) {
        unsigned long flags;
        spin_lock_irqsave(&rtc_lock, flags);
        if (rtc_cmos_read(RTC_FREQ_SELECT) & RTC_UIP) {
            // The clock is mid-update: its registers settle within 2 ms.
            spin_unlock_irqrestore(&rtc_lock, flags);
            mdelay(20);
            spin_lock_irqsave(&rtc_lock, flags);
        }
        sec = rtc_cmos_read(RTC_SECONDS);
        min = rtc_cmos_read(RTC_MINUTES);
        hour = rtc_cmos_read(RTC_HOURS);
        (void)rtc_cmos_read(RTC_DAY_OF_MONTH);
        (void)rtc_cmos_read(RTC_MONTH);
        (void)rtc_cmos_read(RTC_YEAR);
        unsigned char ctrl = rtc_cmos_read(RTC_CONTROL);
        spin_unlock_irqrestore(&rtc_lock, flags);
        if (!(ctrl & RTC_DM_BINARY)) {
            sec = bcd2bin(sec);
            min = bcd2bin(min);
            hour = bcd2bin(hour);
        }
    }

    if (hpet_rtc_flags & RTC_UIE && sec != hpet_prev_update_sec) {
        if (hpet_prev_update_sec >= 0)
            retval = RTC_UIE;
        hpet_prev_update_sec = sec;
    }
    if (hpet_rtc_flags & RTC_PIE && ++hpet_pie_count >= hpet_pie_limit) {
        retval |= RTC_PIE;
        hpet_pie_count = 0;
    }
    if (hpet_rtc_flags & RTC_AIE && sec == hpet_alarm_time.sec && min == hpet_alarm_time.min &&
        hour == hpet_alarm_time.hour)
        retval |= RTC_AIE;

    if (retval && irq_handler)
        irq_handler((int)(retval | 0x180), dev_id);
    return 1;
}

} // extern "C"

namespace {

// "hpet=disable,force,verbose" in any combination.
int hpet_setup(char *str)
{
    while (str && *str) {
        char *next = strchr(str, ',');
        if (next)
            *next++ = '\0';
        if (!strcmp(str, "disable"))
            boot_hpet_disable = 1;
        if (!strcmp(str, "force"))
            hpet_force_user = 1;
        if (!strcmp(str, "verbose"))
            hpet_verbose = true;
        str = next;
    }
    return 1;
}

int disable_hpet(char *)
{
    boot_hpet_disable = 1;
    return 1;
}

// The timers the tick and the CMOS emulation do not use go to the /dev/hpet
// driver.
int hpet_late_init()
{
    if (!hpet_virt_address)
        return -ENODEV;
    hpet_reserve_platform_timers(hpet_readl(HPET_ID));
    return 0;
}

} // namespace

// Timers 0 and 1 are the tick's (IRQ 2 in legacy routing) and the CMOS
// emulation's (IRQ 8); every further timer keeps the route it has.
extern "C" void hpet_reserve_platform_timers(unsigned int id)
{
    struct hpet_data hd = {};
    unsigned int nrtimers = timer_count(id);
    hd.hd_phys_address = hpet_address;
    hd.hd_address = hpet_virt_address;
    hd.hd_nirqs = (unsigned short)nrtimers;
    hd.hd_state = 0x3;
    hd.hd_irq[0] = 2;
    hd.hd_irq[1] = 8;
    for (unsigned int i = 2; i < nrtimers && i < 32; i++)
        hd.hd_irq[i] = (hpet_readl(HPET_Tn_CFG(i)) & HPET_TN_ROUTE) >> HPET_TN_ROUTE_SHIFT;
    hpet_alloc(&hd);
}

__setup("hpet=", hpet_setup);
__setup("nohpet", disable_hpet);
fs_initcall(hpet_late_init);
