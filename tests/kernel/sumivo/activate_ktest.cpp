// The test image's stand-in for the loader's end: the kernel suites boot
// without a loader, so a suite that needs loaded behaviour defines profile
// 0 of the kernel namespace (disabled, both logs wanted) and marks the
// policy loaded.
#include <tovix/compiler.h>
#include <tovix/mutex.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../../../security/sumivo/common.h"

void sumivo_test_activate(void)
{
    mutex_lock(&sumivo_policy_lock);
    if (!sumivo_kernel_namespace.profile_ptr[0]) {
        auto *p = static_cast<struct sumivo_profile *>(kzalloc(sizeof(struct sumivo_profile), GFP_NOFS_CTX));
        if (sumivo_memory_ok(p)) {
            p->default_config = SUMIVO_CONFIG_WANT_GRANT_LOG | SUMIVO_CONFIG_WANT_REJECT_LOG;
            memset(p->config, SUMIVO_CONFIG_USE_DEFAULT, sizeof(p->config));
            p->pref[SUMIVO_PREF_MAX_AUDIT_LOG] = 1024;
            p->pref[SUMIVO_PREF_MAX_LEARNING_ENTRY] = 2048;
            rcu_assign_pointer(sumivo_kernel_namespace.profile_ptr[0], p);
        }
    }
    mutex_unlock(&sumivo_policy_lock);
    WRITE_ONCE(sumivo_policy_loaded, true);
}
