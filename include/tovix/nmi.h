// Telling the lockup detectors that a long busy stretch is deliberate
// (a slow console, a stack dump, panic's countdown).
#pragma once

extern "C" {
void touch_nmi_watchdog(void);
void touch_softlockup_watchdog(void);
}
