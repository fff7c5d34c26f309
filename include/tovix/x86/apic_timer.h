// The local APIC timer: each CPU's per-CPU clock event device "lapic" for
// the tick layer, and at the same time the pipeline timer a co-kernel can
// take over.  The boot CPU calibrates the timer's rate against the global
// tick (checked by the ACPI PM timer, or else by jiffies) and registers
// its device from the platform's per-CPU clock-event hook; every other CPU
// registers from its start-up path with the rate found then.
//
// Each CPU programs only its own timer; calibration runs on the boot CPU
// alone, before any other CPU is up.
#pragma once

#include <tovix/compiler.h>
#include <tovix/percpu.h>
#include <tovix/types.h>

struct clock_event_device;
struct oflux_timer;
struct pt_regs;

extern "C" {

// Bus-clock timer counts per jiffy at divide-by-1; 0 until calibration
// (or an earlier TSC calibration through MSRs, which defines it in
// tsc.cpp) found it.
extern unsigned int lapic_timer_frequency;
// "noapictimer"/"nolapic_timer": no usable lapic device.
extern int disable_apic_timer;
// "lapic_timer_c2_ok": the timer keeps counting in C2.
extern int local_apic_timer_c2_ok;

// The device each CPU registered, and its pipeline timer (linked from the
// device only when the timer was found usable).
DECLARE_PER_CPU(struct clock_event_device, lapic_events);
DECLARE_PER_CPU(struct oflux_timer, lapic_itimer);

// The platform's per-CPU clock-event hooks: the boot CPU calibrates and
// registers, a secondary CPU registers with the boot CPU's result.
void setup_boot_APIC_clock(void);
void setup_secondary_APIC_clock(void);

// Acknowledges the timer's vector at the local APIC, for the pipeline
// while a co-kernel owns the timer interrupt.
void lapic_itimer_ack(void);

// The root domain's handler of the timer vector (the pipeline
// acknowledged it already).
void smp_apic_timer_interrupt(struct pt_regs *regs);
void smp_trace_apic_timer_interrupt(struct pt_regs *regs);

}
