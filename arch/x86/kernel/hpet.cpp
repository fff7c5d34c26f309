// The HPET: clock source, legacy-routed tick, CMOS clock emulation.
#include <tovix/x86/hpet.h>

extern "C" {

unsigned long hpet_address;

} // extern "C"
