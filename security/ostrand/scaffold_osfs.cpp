// Stand-ins for the module core's and the policy layer's functions, until
// their sources are in this tree.
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/string.h>

#include "include/audit.h"
#include "include/context.h"
#include "include/params.h"
#include "include/policy.h"

extern "C" {

bool ostrand_initialized = false; // SCAFFOLD
struct ozr_namespace *root_ns = nullptr; // SCAFFOLD

const char *const ozr_profile_mode_names[4] = {"enforce", "complain", "kill", "unconfined"}; // SCAFFOLD

// SCAFFOLD
void ozr_info_message(const char *text) { pr_info("Ostrand: %s\n", text); }

// SCAFFOLD
struct ozr_profile *ozr_current_profile(void) { return root_ns ? root_ns->unconfined : nullptr; }

// SCAFFOLD
struct ozr_profile *__ozr_current_profile(void) { return ozr_current_profile(); }

// SCAFFOLD
int ozr_replace_current_profile(struct ozr_profile *) { return -ENOSYS; }

// SCAFFOLD
struct ozr_namespace *ozr_find_namespace(struct ozr_namespace *, const char *) { return nullptr; }

// SCAFFOLD
struct ozr_profile *ozr_lookup_profile(struct ozr_namespace *, const char *) { return nullptr; }

// SCAFFOLD
const char *ozr_ns_name(struct ozr_namespace *curr, struct ozr_namespace *view)
{
    if (curr == view)
        return "";
    return view->base.hname + strlen(curr->base.hname) + 2;
}

// SCAFFOLD
bool ozr_may_manage_policy(int) { return capable(CAP_MAC_ADMIN); }

// SCAFFOLD
ssize_t ozr_replace_profiles(void *, size_t, bool) { return -ENOSYS; }

// SCAFFOLD
ssize_t ozr_remove_profiles(char *, size_t) { return -ENOSYS; }

} // extern "C"
