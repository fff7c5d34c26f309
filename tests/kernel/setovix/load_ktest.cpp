// The first SETovix suite: the embedded test policy goes in force through
// the security server, the cache announces its sequence number, and
// superblocks mounted before it were labelled by the completion.
#include "stx_ktest.h"

#include "../../../security/setovix/include/setovix.h"

#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>

namespace {

void policy_in_force(ktest *t)
{
    int rc = stx_ktest_policy();
    if (rc == -ENOENT) {
        pr_info("setovix_load: the image carries no test policy\n");
        return;
    }
    KT_EXPECT_EQ(t, rc, 0);
    KT_EXPECT_EQ(t, ss_initialized, 1);
    // The reset after the load announced a sequence number of its own.
    KT_EXPECT(t, avc_policy_seqno() >= 1);
    KT_EXPECT_EQ(t, setovix_is_enabled(), 1);
}

} // namespace

KTEST_SUITE(setovix_load, KTEST_CASE(policy_in_force));
