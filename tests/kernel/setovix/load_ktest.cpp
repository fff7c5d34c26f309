// The first SETovix suite: the module is the one in force with its file
// system mounted, a boot option that is no number changed nothing, and
// the embedded test policy goes in force through the security server.
#include "stx_ktest.h"

#include "../../../security/setovix/include/setovix.h"

#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/security.h>
#include <tovix/string.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>

namespace {

void module_in_force(ktest *t)
{
    KT_EXPECT_EQ(t, setovix_is_enabled(), 1);
    KT_EXPECT_STREQ(t, security_ops->name, "setovix");
    KT_EXPECT_EQ(t, filesystem_listed("nodev\tsetovixfs\n"), 1);
    KT_EXPECT(t, setovixfs_mount != nullptr);
    KT_EXPECT(t, setovix_null.dentry && setovix_null.dentry->d_inode &&
                     S_ISCHR(setovix_null.dentry->d_inode->i_mode));
    // The boots say "enforcing=junk checkreqprot=junk": both stay as they were.
    if (ktest_cmdline_has("enforcing=junk"))
        KT_EXPECT_EQ(t, setovix_enforcing, 0);
    if (ktest_cmdline_has("checkreqprot=junk"))
        KT_EXPECT_EQ(t, setovix_checkreqprot, 1);
}

// The slots the module leaves to the framework's defaults; every other
// slot holds one of the module's functions.
void hook_table_assembled(ktest *t)
{
    static const char *const defaults[] = {
        "settime", "bprm_check_security", "sb_pivotroot", "path_unlink", "path_mkdir", "path_rmdir",
        "path_mknod", "path_truncate", "path_symlink", "path_link", "path_rename", "path_chmod",
        "path_chown", "path_chroot", "inode_need_killpriv", "inode_killpriv", "task_free",
        "kernel_module_from_file", "task_fix_setuid", "task_prctl",
    };
    int filled = 0, slots = 0;
#define CHECK_SLOT(ret, hook, params)                                                                    \
    {                                                                                                    \
        slots++;                                                                                         \
        bool is_default = security_ops->hook == cap_##hook;                                              \
        bool listed = false;                                                                             \
        for (const char *name : defaults)                                                                \
            listed |= !strcmp(name, #hook);                                                              \
        filled += !is_default;                                                                           \
        if (is_default != listed)                                                                        \
            ktest_fail(t, __FILE__, __LINE__, "slot %s: %s", #hook, is_default ? "default" : "filled");  \
    }
    SECURITY_HOOKS(CHECK_SLOT)
#undef CHECK_SLOT
    KT_EXPECT_EQ(t, slots, 193);
    KT_EXPECT_EQ(t, filled, 173);
}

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
}

} // namespace

KTEST_SUITE(setovix_load, KTEST_CASE(module_in_force), KTEST_CASE(hook_table_assembled), KTEST_CASE(policy_in_force));
