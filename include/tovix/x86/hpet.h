// The High Precision Event Timer.  Its main counter is the "hpet" clock
// source and the TSC's calibration reference; timer 0 in legacy routing
// is the "hpet" clock event device on IRQ 0; timer 1 stands in for the
// CMOS clock's interrupts on IRQ 8.  The ACPI table parser sets
// `hpet_address`; the time set-up calls `hpet_enable`.
#pragma once

#include <tovix/types.h>

#ifndef __iomem
#define __iomem
#endif

struct clock_event_device;
struct clocksource;

// Register offsets in the block.
#define HPET_ID 0x000
#define HPET_PERIOD 0x004
#define HPET_CFG 0x010
#define HPET_STATUS 0x020
#define HPET_COUNTER 0x0f0
#define HPET_Tn_CFG(n) (0x100 + 0x20 * (n))
#define HPET_Tn_CMP(n) (0x108 + 0x20 * (n))
#define HPET_Tn_ROUTE(n) (0x110 + 0x20 * (n))
#define HPET_T0_CFG HPET_Tn_CFG(0)
#define HPET_T0_CMP HPET_Tn_CMP(0)
#define HPET_T1_CFG HPET_Tn_CFG(1)
#define HPET_T1_CMP HPET_Tn_CMP(1)

#define HPET_ID_NUMBER 0x00001f00
#define HPET_ID_NUMBER_SHIFT 8
#define HPET_ID_64BIT 0x00002000
#define HPET_ID_LEGSUP 0x00008000

#define HPET_CFG_ENABLE 0x001
#define HPET_CFG_LEGACY 0x002

#define HPET_TN_ENABLE 0x004
#define HPET_TN_PERIODIC 0x008
#define HPET_TN_PERIODIC_CAP 0x010
#define HPET_TN_64BIT_CAP 0x020
#define HPET_TN_SETVAL 0x040
#define HPET_TN_32BIT 0x100
#define HPET_TN_ROUTE 0x3e00
#define HPET_TN_ROUTE_SHIFT 9
#define HPET_TN_FSB 0x4000
#define HPET_TN_FSB_CAP 0x8000

// The longest period (shortest rate) a usable block may claim, in fs.
#define HPET_MAX_PERIOD 100000000UL
#define HPET_MIN_PERIOD 100000UL

// The emulated CMOS clock's interrupt kinds.
#define RTC_UIE 0x10
#define RTC_AIE 0x20
#define RTC_PIE 0x40

// The RTC driver's routine, called with the interrupt kinds that fired.
typedef void (*rtc_irq_handler)(int interrupt, void *cookie);

extern "C" {

// Physical address of the block, from the ACPI tables (0: none).
extern unsigned long hpet_address;
extern unsigned long hpet_freq;
extern int boot_hpet_disable;
extern bool hpet_verbose;
extern int hpet_force_user;
extern int hpet_legacy_int_enabled;
extern struct clock_event_device hpet_clockevent;
extern struct clocksource clocksource_hpet;

// CMOS clock emulation state: the interrupt kinds enabled (RTC_*), timer-1
// ticks for 1/64 s, the step above 64 Hz, every how many 64 Hz steps a
// periodic interrupt is reported (0: above 64 Hz), the steps counted
// towards it, and timer 1's next comparator value.
extern unsigned long hpet_rtc_flags;
extern unsigned long hpet_default_delta;
extern unsigned long hpet_pie_delta;
extern unsigned long hpet_pie_limit;
extern unsigned long hpet_pie_count;
extern unsigned long hpet_t1_cmp;

int hpet_enable(void);
// The checks of hpet_enable on a block: 1 when usable (*period set), and
// 1 when its counter moves once restarted.
int hpet_check_config(void __iomem *base, u32 *period);
int hpet_check_counting(void __iomem *base);
void hpet_disable(void);
int is_hpet_enabled(void);
unsigned int hpet_readl(unsigned int offset);
u64 read_hpet(struct clocksource *cs);
void hpet_restart_counter(void);
void hpet_resume_counter(struct clocksource *cs);
int hpet_legacy_next_event(unsigned long delta, struct clock_event_device *evt);
void hpet_legacy_set_mode(int mode, struct clock_event_device *evt);
void _hpet_print_config(const char *function, int line);
int hpet_cpuhp_notify(void *nfb, unsigned long action, void *hcpu);
#define hpet_print_config() _hpet_print_config(__func__, __LINE__)

// CMOS clock emulation on timer 1, for the RTC driver.
int hpet_register_irq_handler(rtc_irq_handler handler);
void hpet_unregister_irq_handler(rtc_irq_handler handler);
int hpet_mask_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);
int hpet_set_periodic_freq(unsigned long freq);
int hpet_rtc_dropped_irq(void);
int hpet_rtc_timer_init(void);
int hpet_rtc_interrupt(int irq, void *dev_id);

} // extern "C"
