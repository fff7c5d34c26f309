// The security framework in the running kernel: the default table that
// start-up installed, complete; the capability rules through the wrappers
// on PID 1's real credentials (prctl's commit and abort, the user-id
// fix-up, the commit charge's hole); the mapping limit the level-0
// initcall took over.  Every case leaves PID 1's credentials as it found
// them.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/securebits.h>

namespace {

void default_table_is_active_and_complete(ktest *t)
{
    KT_EXPECT(t, security_ops == &default_security_ops);
    KT_EXPECT_STREQ(t, security_ops->name, "default");
    void *const *slot = reinterpret_cast<void *const *>(&security_ops->ptrace_access_check);
    for (unsigned i = 0; i < SECURITY_NR_HOOKS; i++)
        if (!slot[i])
            ktest_fail(t, __FILE__, __LINE__, "slot %u is empty", i);
    KT_EXPECT(t, security_ops->capable == cap_capable);
    KT_EXPECT(t, security_ops->audit_rule_free == cap_audit_rule_free);
}

void capability_rules_through_the_table(ktest *t)
{
    // PID 1 is root with every capability.
    KT_EXPECT(t, capable(CAP_SYS_ADMIN));
    KT_EXPECT_EQ(t, security_capable(current_cred(), &init_user_ns, CAP_SETPCAP), 0);
    KT_EXPECT_EQ(t, security_settime(nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, security_mmap_addr(0), 0);
    KT_EXPECT_EQ(t, security_task_setnice(current, 0), 0);
    struct inode ino = {};
    KT_EXPECT_EQ(t, security_inode_getsecurity(&ino, "x", nullptr, false), -EOPNOTSUPP);
}

void prctl_changes_the_real_credentials(ktest *t)
{
    const struct cred *before = current_cred();
    KT_EXPECT_EQ(t, security_task_prctl(PR_CAPBSET_READ, CAP_KILL, 0, 0, 0), 1);
    KT_EXPECT_EQ(t, security_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 0);
    KT_EXPECT(t, current_cred() == before); // reading commits nothing

    KT_EXPECT_EQ(t, security_task_prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0);
    KT_EXPECT(t, current_cred() != before);
    KT_EXPECT_EQ(t, current_cred()->securebits, SECURE_KEEP_CAPS);
    KT_EXPECT_EQ(t, security_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
    KT_EXPECT_EQ(t, security_task_prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0), 0);
    KT_EXPECT_EQ(t, current_cred()->securebits, 0u);

    KT_EXPECT_EQ(t, security_task_prctl(PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, security_task_prctl(0x12345, 0, 0, 0, 0), -ENOSYS);
}

void setuid_fixup_on_prepared_credentials(ktest *t)
{
    struct cred *c = prepare_creds();
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(1000);
    KT_EXPECT_EQ(t, security_task_fix_setuid(c, current_cred(), TSM_SETID_ID), 0);
    KT_EXPECT(t, c->cap_permitted.cap[0] == 0 && c->cap_permitted.cap[1] == 0);
    KT_EXPECT(t, c->cap_effective.cap[0] == 0 && c->cap_effective.cap[1] == 0);
    KT_EXPECT_EQ(t, security_task_fix_setuid(c, current_cred(), 3), -EINVAL);
    abort_creds(c);
}

// The table's commit-charge hook reaches the overcommit policy: "always"
// charges, "never" with no room left refuses and leaves nothing charged.
void commit_charge_follows_the_policy(ktest *t)
{
    int mode = sysctl_overcommit_memory, ratio = sysctl_overcommit_ratio;
    unsigned long kbytes = sysctl_overcommit_kbytes;
    unsigned long before = vm_memory_committed();
    sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
    KT_EXPECT_EQ(t, security_vm_enough_memory_mm(nullptr, 1), 0);
    vm_unacct_memory(1);
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    sysctl_overcommit_ratio = 0;
    sysctl_overcommit_kbytes = 0;
    KT_EXPECT_EQ(t, security_vm_enough_memory_mm(nullptr, 1), -ENOMEM);
    sysctl_overcommit_memory = mode;
    sysctl_overcommit_ratio = ratio;
    sysctl_overcommit_kbytes = kbytes;
    KT_EXPECT_EQ(t, vm_memory_committed(), before);
}

// The hook charges through the commit accounting and tells it whether the
// caller has CAP_SYS_ADMIN: strict overcommit with room for the charge
// only inside the administrator's reserve accepts the administrator alone.
void commit_charge_uses_the_admin_reserve(ktest *t)
{
    int old_mode = sysctl_overcommit_memory;
    unsigned long old_kbytes = sysctl_overcommit_kbytes;
    long reserve = (long)(sysctl_admin_reserve_kbytes / (PAGE_SIZE / 1024));
    long now = (long)percpu_counter_sum(&vm_committed_as);
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    sysctl_overcommit_kbytes = (unsigned long)(now + reserve / 2) * (PAGE_SIZE / 1024);

    KT_EXPECT_EQ(t, security_vm_enough_memory_mm(nullptr, 1), 0);
    KT_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), now + 1);
    vm_unacct_memory(1);

    struct cred *c = prepare_creds();
    cap_lower(c->cap_effective, CAP_SYS_ADMIN);
    const struct cred *old = override_creds(c);
    int refused = security_vm_enough_memory_mm(nullptr, 1);
    revert_creds(old);
    put_cred(c);
    KT_EXPECT_EQ(t, refused, -ENOMEM);
    KT_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), now);

    sysctl_overcommit_memory = old_mode;
    sysctl_overcommit_kbytes = old_kbytes;
}

void mapping_limit_taken_over_at_start_up(ktest *t)
{
    KT_EXPECT_EQ(t, dac_mmap_min_addr, 65536ul);
    KT_EXPECT_EQ(t, mmap_min_addr, dac_mmap_min_addr);
}

} // namespace

KTEST_SUITE(sec_framework, KTEST_CASE(default_table_is_active_and_complete),
            KTEST_CASE(capability_rules_through_the_table), KTEST_CASE(prctl_changes_the_real_credentials),
            KTEST_CASE(setuid_fixup_on_prepared_credentials), KTEST_CASE(commit_charge_follows_the_policy),
            KTEST_CASE(commit_charge_uses_the_admin_reserve),
            KTEST_CASE(mapping_limit_taken_over_at_start_up));
