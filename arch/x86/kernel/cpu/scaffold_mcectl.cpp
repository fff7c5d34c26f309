// Stand-ins for the vendor add-ons until their branch is merged: each
// answers "nothing here", as on a processor without those features.
#include <tovix/x86/mce.h>

extern "C" {
void mce_intel_feature_init(struct cpuinfo_x86 *) {} // SCAFFOLD
void mce_amd_feature_init(struct cpuinfo_x86 *) {} // SCAFFOLD
unsigned long mce_intel_adjust_timer(unsigned long interval) { return interval; } // SCAFFOLD
void mce_intel_cmci_poll(void) {} // SCAFFOLD
void mce_intel_hcpu_update(unsigned long) {} // SCAFFOLD
void cmci_clear(void) {} // SCAFFOLD
void cmci_reenable(void) {} // SCAFFOLD
void cmci_recheck(void) {} // SCAFFOLD
void cmci_rediscover(void) {} // SCAFFOLD
void mcheck_intel_therm_init(void) {} // SCAFFOLD
}
