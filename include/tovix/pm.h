// Device system-sleep phases as system sleep drives them.
#pragma once

#include <tovix/device.h>

#ifndef PMSG_SUSPEND
#define PMSG_SUSPEND ((struct pm_message){PM_EVENT_SUSPEND})
#endif
#ifndef PMSG_RESUME
#define PMSG_RESUME ((struct pm_message){0x0010})
#endif

extern "C" {
int dpm_suspend_start(pm_message_t state);
void dpm_resume_end(pm_message_t state);
int dpm_suspend_end(pm_message_t state);
void dpm_resume_start(pm_message_t state);
}
