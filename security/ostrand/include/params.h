// Stand-in until the owner's header arrives: the module parameters this
// tree reads.
#pragma once

extern "C" {
// "ostrand.path_max": largest path-name buffer, in bytes.
extern unsigned int ostrand_path_max;
// "ostrand.mode" and "ostrand.audit": the global profile and audit modes.
extern int ozr_g_profile_mode;
extern int ozr_g_audit;
}
