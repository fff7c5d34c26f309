// Stand-ins, so that this tree links, for what the other parts of the
// module provide.  Each answers as little as it can: nothing that the
// attribute suite checks passes on them.
#include <tovix/errno.h>
#include <tovix/types.h>

#include "include/audit.h"
#include "include/context.h"
#include "include/domain.h"
#include "include/ostrand.h"
#include "include/params.h"
#include "include/policy.h"

extern "C" {
struct ozr_namespace *root_ns;                                                        // SCAFFOLD
bool ostrand_debug;                                                                   // SCAFFOLD
int ostrand_g_profile_mode;                                                           // SCAFFOLD
int ostrand_g_audit;                                                                  // SCAFFOLD
const char *const ozr_profile_mode_names[4] = {"enforce", "complain", "kill", "unconfined"}; // SCAFFOLD

struct ozr_profile *ozr_newest_profile(struct ozr_profile *) { return nullptr; }     // SCAFFOLD
struct ozr_profile *__ozr_current_profile(void) { return nullptr; }                  // SCAFFOLD
struct ozr_profile *ozr_current_profile(void) { return nullptr; }                    // SCAFFOLD
void ozr_dup_task_context(struct ozr_task_cxt *, const struct ozr_task_cxt *) {}    // SCAFFOLD
int ozr_audit(int, struct ozr_profile *, struct common_audit_data *sa,              // SCAFFOLD
              void (*)(struct audit_buffer *, void *))                               // SCAFFOLD
{                                                                                    // SCAFFOLD
    return sa->ostrand_audit_data->error;                                            // SCAFFOLD
}                                                                                    // SCAFFOLD

struct ozr_namespace *alloc_namespace(const char *, const char *) { return nullptr; } // SCAFFOLD
bool ozr_ns_visible(struct ozr_namespace *, struct ozr_namespace *) { return false; } // SCAFFOLD
const char *ozr_ns_name(struct ozr_namespace *, struct ozr_namespace *) { return "---"; } // SCAFFOLD

int ozr_change_hat(const char *const[], int, u64, bool) { return -ENOSYS; }        // SCAFFOLD
int ozr_change_profile(const char *, const char *, bool, bool) { return -ENOSYS; }  // SCAFFOLD
}
