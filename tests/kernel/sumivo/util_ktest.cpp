// Sumivo's names of objects on the target, in a boot with
// "security=sumivo" and the policy unloaded.
#include <tovix/ktest.h>

#include "../../../security/sumivo/util.h"

namespace {

void placeholder(ktest *t) { KT_EXPECT(t, true); }

} // namespace

KTEST_SUITE(sumivo_util, KTEST_CASE(placeholder));
