// Device system-sleep phases: the calls hibernation makes (the owner's
// header replaces this one).
#pragma once

#include <tovix/device.h>

#ifndef PM_EVENT_QUIESCE
#define PM_EVENT_QUIESCE 0x0008
#define PM_EVENT_THAW 0x0020
#define PM_EVENT_RESTORE 0x0040
#define PM_EVENT_RECOVER 0x0080
#endif

#define PMSG_FREEZE ((struct pm_message){.event = PM_EVENT_FREEZE})
#define PMSG_QUIESCE ((struct pm_message){.event = PM_EVENT_QUIESCE})
#define PMSG_HIBERNATE ((struct pm_message){.event = PM_EVENT_HIBERNATE})
#define PMSG_THAW ((struct pm_message){.event = PM_EVENT_THAW})
#define PMSG_RESTORE ((struct pm_message){.event = PM_EVENT_RESTORE})
#define PMSG_RECOVER ((struct pm_message){.event = PM_EVENT_RECOVER})

extern "C" {
int dpm_prepare(pm_message_t state);
int dpm_suspend(pm_message_t state);
void dpm_resume(pm_message_t state);
void dpm_complete(pm_message_t state);
int dpm_suspend_start(pm_message_t state);
void dpm_resume_end(pm_message_t state);
int dpm_suspend_end(pm_message_t state);
void dpm_resume_start(pm_message_t state);
}
