// Task context and current-profile readings: only the declarations the
// securityfs side uses until the owner's header lands (the owner's copy
// replaces this one).
#pragma once

#include "ostrand.h"

extern "C" {
// Names of the profile modes, indexed by enum profile_mode.
extern const char *const ozr_profile_mode_names[];
// The current task's profile, refreshing reading: an invalid profile is
// first replaced by its newest version.  No reference is handed out.
struct ozr_profile *ozr_current_profile(void);
}
