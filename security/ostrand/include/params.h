// Ostrand's module state and parameters (/sys/module/ostrand/parameters,
// and "ostrand.NAME=" on the command line).
//
// The variables are written only through the parameter operations (every
// read and write of a 0600 parameter needs CAP_MAC_ADMIN) and at start-up;
// readers load them without a lock: a decision taken against the value of
// a moment ago is as good as one taken against the new value.
#pragma once

#include <tovix/types.h>

#include "ostrand.h"

extern "C" {
// The module may initialise ("ostrand.enabled", "ostrand=").
extern bool ostrand_enabled;
// Registration succeeded: the hooks are live and `root_ns` exists.
extern bool ostrand_initialized;

// "ostrand.path_max": largest path-name buffer, in bytes.
extern unsigned int ostrand_path_max;
// "ostrand.logsyscall": kept and shown, consulted by nothing.
extern bool ostrand_logsyscall;
// "ostrand.lock_policy": once set, no policy is loaded, replaced or
// removed, and it cannot be cleared.
extern bool ostrand_lock_policy;
// "ostrand.audit_header": records begin with the "ostrand=" type field.
extern bool ostrand_audit_header;
// "ostrand.debug": debug messages at debug level.
extern bool ostrand_debug;
// "ostrand.audit": the global audit mode (an audit_mode).
extern int ostrand_g_audit;
// "ostrand.mode": the global profile mode (a profile_mode).
extern int ostrand_g_profile_mode;
// (ostrand_paranoid_load, "ostrand.paranoid_load", is in ostrand.h.)

// Names of the profile modes and audit modes, indexed by their values.
extern const char *const ozr_profile_mode_names[4];
extern const char *const audit_mode_names[5];
}

struct security_operations;

extern "C" {
// The hook table ("ostrand") registered at start-up.
extern struct security_operations ostrand_ops;
}
