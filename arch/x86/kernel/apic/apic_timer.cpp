// The local APIC timer as each CPU's tick device and pipeline timer.
#include <tovix/clockchips.h>
#include <tovix/not_built.h>
#include <tovix/oflux_timer.h>
#include <tovix/x86/apic_timer.h>

int disable_apic_timer;
int local_apic_timer_c2_ok;

DEFINE_PER_CPU(struct clock_event_device, lapic_events);
DEFINE_PER_CPU(struct oflux_timer, lapic_itimer);

void setup_boot_APIC_clock(void) { NOT_BUILT("setup_boot_APIC_clock (local APIC timer)"); }
void setup_secondary_APIC_clock(void) { NOT_BUILT("setup_secondary_APIC_clock (local APIC timer)"); }
void lapic_itimer_ack(void) {}
