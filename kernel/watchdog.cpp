// The lockup detectors' touch points.  The detectors come with the time
// work; until then there is nothing to touch.
#include <tovix/nmi.h>
#include <tovix/not_built.h>

extern "C" void touch_nmi_watchdog(void) { NOT_BUILT("touch_nmi_watchdog"); }
extern "C" void touch_softlockup_watchdog(void) { NOT_BUILT("touch_softlockup_watchdog"); }
