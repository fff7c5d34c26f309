// Without "security=setovix" (the ktest=all boots, and a boot choosing
// another module) the module stays out: not enabled, its table not in
// force, no setovixfs registered or mounted.
#include "stx_ktest.h"

#include "../../../security/setovix/include/setovix.h"

#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/security.h>
#include <tovix/string.h>

namespace {

void module_stays_out(ktest *t)
{
    KT_EXPECT_EQ(t, setovix_is_enabled(), 0);
    KT_EXPECT(t, strcmp(security_ops->name, "setovix") != 0);
    KT_EXPECT_EQ(t, filesystem_listed("\tsetovixfs\n"), 0);
    KT_EXPECT(t, setovixfs_mount == nullptr);
}

} // namespace

KTEST_SUITE(setovix_off, KTEST_CASE(module_stays_out));
