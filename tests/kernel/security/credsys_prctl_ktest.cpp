// The capability options of prctl as the security framework answers them
// (security_task_prctl: Kesh first, then the default capability rules):
// the secure bits and their locks, the keep-capabilities bit, and the
// bounding set.  Each case in an agent, whose credentials it changes.
#include <tovix/security.h>
#include "sec_ktest_util.h"

#include <initializer_list>

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/securebits.h>

using sectest::agent;

namespace {

long prctl_in(agent &a, int option, unsigned long arg2)
{
    return a.run([option, arg2] { return (long)security_task_prctl(option, arg2, 0, 0, 0); });
}

void without_setpcap(struct cred *c) { cap_lower(c->cap_effective, CAP_SETPCAP); }

// A set lock keeps its bit as it is and cannot be cleared; adding locks
// over unchanged bits is allowed; bits beyond the six are refused.
void securebits_locks(ktest *t)
{
    agent a("kt-securebits");
    const struct {
        unsigned long bits;
        long want;
        unsigned after; // the secure bits afterwards
    } steps[] = {
        {SECURE_KEEP_CAPS, 0, 0x10},
        {SECURE_KEEP_CAPS | SECURE_KEEP_CAPS_LOCKED, 0, 0x30},
        {SECURE_KEEP_CAPS_LOCKED, -EPERM, 0x30},          // changes a locked bit
        {SECURE_KEEP_CAPS, -EPERM, 0x30},                 // clears a lock
        {0x30 | SECURE_NOROOT_LOCKED, 0, 0x32},           // locks NOROOT at 0
        {0x32 | SECURE_NOROOT, -EPERM, 0x32},             // NOROOT is locked
        {0x32 | 0x40, -EPERM, 0x32},                      // no such bit
        {0x32 | SECURE_NO_SETUID_FIXUP, 0, 0x36},         // an unlocked bit still moves
        {0x32, 0, 0x32},
    };
    for (auto &s : steps) {
        long got = prctl_in(a, PR_SET_SECUREBITS, s.bits);
        long now = prctl_in(a, PR_GET_SECUREBITS, 0);
        if (got != s.want || now != (long)s.after)
            ktest_fail(t, __FILE__, __LINE__, "set 0x%lx: %ld, bits 0x%lx; want %ld, 0x%x", s.bits, got, now, s.want,
                       s.after);
    }
    KT_EXPECT_EQ(t, prctl_in(a, PR_GET_KEEPCAPS, 0), 1);
    KT_EXPECT_EQ(t, prctl_in(a, PR_SET_KEEPCAPS, 0), -EPERM); // its lock is set
    KT_EXPECT_EQ(t, prctl_in(a, PR_GET_KEEPCAPS, 0), 1);

    // Setting secure bits needs CAP_SETPCAP; the keep-capabilities bit
    // alone does not.
    agent b("kt-securebits");
    b.run([] { return sectest::commit_edited(without_setpcap); });
    KT_EXPECT_EQ(t, prctl_in(b, PR_SET_SECUREBITS, SECURE_KEEP_CAPS), -EPERM);
    KT_EXPECT_EQ(t, prctl_in(b, PR_SET_KEEPCAPS, 2), -EINVAL);
    KT_EXPECT_EQ(t, prctl_in(b, PR_SET_KEEPCAPS, 1), 0);
    KT_EXPECT_EQ(t, prctl_in(b, PR_GET_SECUREBITS, 0), SECURE_KEEP_CAPS);
    KT_EXPECT_EQ(t, prctl_in(b, PR_SET_KEEPCAPS, 0), 0);
    KT_EXPECT_EQ(t, prctl_in(b, PR_GET_KEEPCAPS, 0), 0);
}

// Dropping from the bounding set: privilege is checked before the
// number, so an unprivileged drop of 38 is -EPERM, not -EINVAL.
void capbset_drop(ktest *t)
{
    agent a("kt-capbset");
    KT_EXPECT_EQ(t, prctl_in(a, PR_CAPBSET_DROP, 38), -EINVAL);
    KT_EXPECT_EQ(t, prctl_in(a, PR_CAPBSET_READ, 38), -EINVAL);
    KT_EXPECT_EQ(t, prctl_in(a, PR_CAPBSET_READ, CAP_SYS_PTRACE), 1);
    KT_EXPECT_EQ(t, prctl_in(a, PR_CAPBSET_DROP, CAP_SYS_PTRACE), 0);
    KT_EXPECT_EQ(t, prctl_in(a, PR_CAPBSET_READ, CAP_SYS_PTRACE), 0);
    KT_EXPECT_EQ(t, prctl_in(a, PR_CAPBSET_READ, CAP_SYS_CHROOT), 1);
    KT_EXPECT(t, !cap_raised(a.task()->real_cred->cap_bset, CAP_SYS_PTRACE));

    agent b("kt-capbset");
    b.run([] { return sectest::commit_edited(without_setpcap); });
    KT_EXPECT_EQ(t, prctl_in(b, PR_CAPBSET_DROP, 38), -EPERM);
    KT_EXPECT_EQ(t, prctl_in(b, PR_CAPBSET_DROP, CAP_KILL), -EPERM);
    KT_EXPECT_EQ(t, prctl_in(b, PR_CAPBSET_READ, CAP_KILL), 1);
    KT_EXPECT(t, cap_raised(b.task()->real_cred->cap_bset, CAP_KILL));
}

// An option neither Kesh nor the capability rules claim goes back to the
// prctl call as -ENOSYS.
void unclaimed_option(ktest *t)
{
    agent a("kt-prctl");
    for (int option : {1, 15, 38})
        KT_EXPECT_EQ(t, prctl_in(a, option, 0), -ENOSYS);
}

} // namespace

KTEST_SUITE(credsys_prctl, KTEST_CASE(securebits_locks), KTEST_CASE(capbset_drop), KTEST_CASE(unclaimed_option));
