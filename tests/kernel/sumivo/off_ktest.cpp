// Without "security=sumivo" (the ktest=all boots, and a boot choosing
// another module) the module stays out: its table is not in force, no
// credential carries the kernel domain, the start-up that names it never
// ran, and securityfs has no "sumivo" directory.
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/securityfs.h>
#include <tovix/string.h>

#include "../../../security/sumivo/common.h"

namespace {

void module_stays_out(ktest *t)
{
    KT_EXPECT(t, strcmp(security_ops->name, "sumivo") != 0);
    KT_EXPECT(t, current_cred()->security != &sumivo_kernel_domain);
    KT_EXPECT(t, sumivo_kernel_domain.domainname == nullptr);
    KT_EXPECT(t, !sumivo_policy_loaded);
    // The name is free: making the directory works (and is undone).
    struct dentry *dir = securityfs_create_dir("sumivo", nullptr);
    KT_EXPECT(t, !IS_ERR(dir));
    if (!IS_ERR(dir))
        securityfs_remove(dir);
}

} // namespace

KTEST_SUITE(sumivo_off, KTEST_CASE(module_stays_out));
