// The boot with "ostrand=on ostrand.mode=complain ostrand.audit=quiet_denied":
// an unparsable "ostrand=" value leaves the module enabled, and parameters
// given on the command line hold from start-up on.
#include <tovix/ktest.h>
#include <tovix/security.h>

#include "../../../security/ostrand/include/params.h"
#include "../../../security/ostrand/include/ostrand.h"

namespace {

void command_line_values_hold(ktest *t)
{
    KT_EXPECT(t, ostrand_enabled);
    KT_EXPECT(t, ostrand_initialized);
    KT_EXPECT(t, security_ops == &ostrand_ops);
    KT_EXPECT_EQ(t, ostrand_g_profile_mode, OSTRAND_COMPLAIN);
    KT_EXPECT_EQ(t, ostrand_g_audit, AUDIT_QUIET_DENIED);
}

} // namespace

KTEST_SUITE(ostrand_boot, KTEST_CASE(command_line_values_hold));
