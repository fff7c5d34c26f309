// Sumivo core, policy memory and the garbage collector, in a boot with
// "security=sumivo" and no loader (the policy stays unloaded).
#include <tovix/ktest.h>
#include <tovix/security.h>
#include <tovix/string.h>

#include "../../../security/sumivo/common.h"

namespace {

void module_in_force(ktest *t)
{
    KT_EXPECT_STREQ(t, security_ops->name, "sumivo");
    KT_EXPECT(t, sumivo_domain() != nullptr);
}

} // namespace

KTEST_SUITE(sumivo_core, KTEST_CASE(module_in_force));
