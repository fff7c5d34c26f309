// Without "security=ostrand" (the ktest=all boots, a boot choosing another
// module) or with "ostrand=0", the module stays out: its table is not in
// force, it made no namespace and no task context, it counts as disabled,
// and its parameters that need the module refuse.
#include <initializer_list>

#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/moduleparam.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/string.h>

#include "../../../security/ostrand/include/params.h"
#include "../../../security/ostrand/include/policy.h"

namespace {

const struct kernel_param *find_param(const char *name)
{
    for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
        if (!strcmp(kp->name, name))
            return kp;
    return nullptr;
}

void module_stays_out(ktest *t)
{
    KT_EXPECT(t, security_ops != &ostrand_ops);
    KT_EXPECT(t, strcmp(security_ops->name, "ostrand") != 0);
    KT_EXPECT(t, !ostrand_enabled);
    KT_EXPECT(t, !ostrand_initialized);
    KT_EXPECT(t, root_ns == nullptr);
    // No context was given to the start-up credential (another module may
    // have put its own there).
    if (security_ops == &default_security_ops)
        KT_EXPECT(t, current_cred()->security == nullptr);
}

// The mode and audit parameters answer -EINVAL while the module is off.
void named_parameters_refuse(ktest *t)
{
    static char page[4096];
    for (const char *name : {"ostrand.mode", "ostrand.audit"}) {
        const struct kernel_param *kp = find_param(name);
        KT_EXPECT(t, kp != nullptr);
        if (!kp)
            continue;
        KT_EXPECT_EQ(t, kp->ops->get(page, kp), -EINVAL);
        KT_EXPECT_EQ(t, kp->ops->set("enforce", kp), -EINVAL);
    }
}

} // namespace

KTEST_SUITE(ostrand_off, KTEST_CASE(module_stays_out), KTEST_CASE(named_parameters_refuse));
