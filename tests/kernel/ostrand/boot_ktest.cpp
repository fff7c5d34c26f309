// The boot with "ostrand=on ostrand.mode=complain ostrand.audit=quiet_denied":
// an unparsable "ostrand=" value leaves the module enabled, and parameters
// given on the command line hold from start-up on, in decisions too.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/security.h>
#include <tovix/vsprintf.h>

#include "ostrand_ktest.h"

namespace {

using namespace ostrand_ktest;

void command_line_values_hold(ktest *t)
{
    KT_EXPECT(t, ostrand_enabled);
    KT_EXPECT(t, ostrand_initialized);
    KT_EXPECT(t, security_ops == &ostrand_ops);
    KT_EXPECT_EQ(t, ostrand_g_profile_mode, OSTRAND_COMPLAIN);
    KT_EXPECT_EQ(t, ostrand_g_audit, AUDIT_QUIET_DENIED);
}

// An enforcing profile under the global complain mode: the denial becomes
// an "ALLOWED" record and success.
void global_complain_mode_decides(ktest *t)
{
    struct ozr_profile *p = make_profile("/t/boot");
    KT_EXPECT(t, p != nullptr);
    if (!p)
        return;
    {
        confined c(p);
        OZR_DEFINE_AUDIT_DATA(sa, ad, OP_OPEN);
        ad.error = -EACCES;
        capture cap;
        KT_EXPECT_EQ(t, ozr_audit(AUDIT_OSTRAND_AUTO, __ozr_current_profile(), &sa, nullptr), 0);
        KT_EXPECT(t, logged(cap.finish(), "ostrand=\"ALLOWED\" operation=\"open\" profile=\"/t/boot\""));
    }
    ozr_put_profile(p);
    settle();
}

} // namespace

KTEST_SUITE(ostrand_boot, KTEST_CASE(command_line_values_hold), KTEST_CASE(global_complain_mode_decides));

// The start-up step "ktest.ostrand_fail=STEP" makes fail (security/ostrand/lsm.cpp).
extern "C" bool ostrand_ktest_init_fault(const char *step)
{
    char word[40];
    snprintf(word, sizeof(word), "ktest.ostrand_fail=%s", step);
    return ktest_cmdline_has(word);
}
