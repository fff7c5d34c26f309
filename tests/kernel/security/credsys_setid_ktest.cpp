// The id and group setters, each case in an agent that starts as root:
// which ids each call moves, what it allows without CAP_SETUID or
// CAP_SETGID, how the capability sets follow the user ids (the default
// rule), the accounting user, -1 and 0xffff, and the group list.
#include "sec_ktest_util.h"

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/group_info.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/securebits.h>

using sectest::agent;

namespace {

struct uids {
    uid_t r, e, s, fs;
};
struct gids {
    gid_t r, e, s, fs;
};

const struct cred *cred_of(agent &a) { return a.task()->real_cred; }

uids uids_of(agent &a)
{
    const struct cred *c = cred_of(a);
    return {__kuid_val(c->uid), __kuid_val(c->euid), __kuid_val(c->suid), __kuid_val(c->fsuid)};
}

gids gids_of(agent &a)
{
    const struct cred *c = cred_of(a);
    return {__kgid_val(c->gid), __kgid_val(c->egid), __kgid_val(c->sgid), __kgid_val(c->fsgid)};
}

#define EXPECT_UIDS(t, a, R, E, S, FS)                                                                         \
    do {                                                                                                       \
        uids __u = uids_of(a);                                                                                 \
        if (__u.r != (uid_t)(R) || __u.e != (uid_t)(E) || __u.s != (uid_t)(S) || __u.fs != (uid_t)(FS))        \
            ktest_fail(t, __FILE__, __LINE__, "uids %u %u %u %u, want %u %u %u %u", __u.r, __u.e, __u.s, __u.fs, \
                       (uid_t)(R), (uid_t)(E), (uid_t)(S), (uid_t)(FS));                                       \
    } while (0)

#define EXPECT_GIDS(t, a, R, E, S, FS)                                                                         \
    do {                                                                                                       \
        gids __g = gids_of(a);                                                                                 \
        if (__g.r != (gid_t)(R) || __g.e != (gid_t)(E) || __g.s != (gid_t)(S) || __g.fs != (gid_t)(FS))        \
            ktest_fail(t, __FILE__, __LINE__, "gids %u %u %u %u, want %u %u %u %u", __g.r, __g.e, __g.s, __g.fs, \
                       (gid_t)(R), (gid_t)(E), (gid_t)(S), (gid_t)(FS));                                       \
    } while (0)

bool empty(const kernel_cap_t &c) { return c.cap[0] == 0 && c.cap[1] == 0; }
bool full(const kernel_cap_t &c) { return c.cap[0] == CAP_FULL_SET.cap[0] && c.cap[1] == CAP_FULL_SET.cap[1]; }

// Root giving up every root id loses every capability and moves to the
// new user's accounting record.
void setuid_from_root_drops_capabilities(ktest *t)
{
    agent a("kt-setuid");
    KT_EXPECT_EQ(t, a.run([] { return sys_setuid(1000); }), 0);
    EXPECT_UIDS(t, a, 1000, 1000, 1000, 1000);
    KT_EXPECT(t, empty(cred_of(a)->cap_permitted));
    KT_EXPECT(t, empty(cred_of(a)->cap_effective));
    KT_EXPECT_EQ(t, __kuid_val(cred_of(a)->user->uid), 1000);
    struct user_struct *u = find_user(KUIDT_INIT(1000));
    KT_EXPECT(t, u == cred_of(a)->user);
    if (u) {
        KT_EXPECT_EQ(t, atomic_read(&u->processes), 1);
        free_uid(u);
    }
    // Nothing lets it back.
    KT_EXPECT_EQ(t, a.run([] { return sys_setuid(0); }), -EPERM);
    EXPECT_UIDS(t, a, 1000, 1000, 1000, 1000);
}

// With the keep-capabilities bit the permitted set survives; the
// effective set still goes with the effective root id.
void setuid_with_keep_caps_keeps_permitted(ktest *t)
{
    agent a("kt-keepcaps");
    a.run([] { return sectest::commit_edited([](struct cred *c) { c->securebits |= SECURE_KEEP_CAPS; }); });
    KT_EXPECT_EQ(t, a.run([] { return sys_setuid(1000); }), 0);
    EXPECT_UIDS(t, a, 1000, 1000, 1000, 1000);
    KT_EXPECT(t, full(cred_of(a)->cap_permitted));
    KT_EXPECT(t, empty(cred_of(a)->cap_effective));
    // Permitted but not effective: not privileged for setuid.
    KT_EXPECT_EQ(t, a.run([] { return sys_setuid(0); }), -EPERM);
}

// An unprivileged task may take its saved uid as its effective one, and
// nothing else; the capabilities come back with the effective root id.
void setuid_to_saved_uid_without_privilege(ktest *t)
{
    agent a("kt-saved");
    KT_EXPECT_EQ(t, a.run([] { return sys_setresuid(1000, 1000, 0); }), 0);
    EXPECT_UIDS(t, a, 1000, 1000, 0, 1000);
    KT_EXPECT(t, full(cred_of(a)->cap_permitted)); // a root id is left
    KT_EXPECT(t, empty(cred_of(a)->cap_effective));

    const struct cred *before = cred_of(a);
    KT_EXPECT_EQ(t, a.run([] { return sys_setuid(2000); }), -EPERM);
    KT_EXPECT(t, cred_of(a) == before);

    KT_EXPECT_EQ(t, a.run([] { return sys_setuid(0); }), 0);
    EXPECT_UIDS(t, a, 1000, 0, 0, 0);
    KT_EXPECT(t, full(cred_of(a)->cap_effective));
}

// setreuid: the saved uid follows a new effective uid, except when only
// the effective uid goes back to the real one.
void setreuid_saved_uid_rule(ktest *t)
{
    agent a("kt-setreuid");
    KT_EXPECT_EQ(t, a.run([] { return sys_setresuid(1000, 0, 0); }), 0);
    EXPECT_UIDS(t, a, 1000, 0, 0, 0);

    KT_EXPECT_EQ(t, a.run([] { return sys_setreuid((uid_t)-1, 1000); }), 0);
    EXPECT_UIDS(t, a, 1000, 1000, 0, 1000);
    KT_EXPECT(t, empty(cred_of(a)->cap_effective));

    // Unprivileged now: the real uid only from the real or effective one.
    KT_EXPECT_EQ(t, a.run([] { return sys_setreuid(2000, (uid_t)-1); }), -EPERM);
    KT_EXPECT_EQ(t, a.run([] { return sys_setreuid((uid_t)-1, 2000); }), -EPERM);
    EXPECT_UIDS(t, a, 1000, 1000, 0, 1000);

    KT_EXPECT_EQ(t, a.run([] { return sys_setreuid((uid_t)-1, 0); }), 0);
    EXPECT_UIDS(t, a, 1000, 0, 0, 0);
    KT_EXPECT(t, full(cred_of(a)->cap_effective));

    // A given real uid always moves the saved uid to the effective one.
    KT_EXPECT_EQ(t, a.run([] { return sys_setreuid(3000, 4000); }), 0);
    EXPECT_UIDS(t, a, 3000, 4000, 4000, 4000);
    KT_EXPECT(t, empty(cred_of(a)->cap_permitted));
}

// setfsuid answers the old value in every case; a change of the
// file-system uid away from root drops the file-system capabilities only.
void setfsuid_answers_old_value(ktest *t)
{
    agent a("kt-setfsuid");
    KT_EXPECT_EQ(t, a.run([] { return sys_setfsuid(1000); }), 0);
    EXPECT_UIDS(t, a, 0, 0, 0, 1000);
    KT_EXPECT(t, !cap_raised(cred_of(a)->cap_effective, CAP_CHOWN));
    KT_EXPECT(t, !cap_raised(cred_of(a)->cap_effective, CAP_MAC_OVERRIDE));
    KT_EXPECT(t, cap_raised(cred_of(a)->cap_effective, CAP_KILL));
    KT_EXPECT(t, full(cred_of(a)->cap_permitted));

    const struct cred *before = cred_of(a);
    KT_EXPECT_EQ(t, a.run([] { return sys_setfsuid((uid_t)-1); }), 1000);
    KT_EXPECT_EQ(t, a.run([] { return sys_setfsuid(1000); }), 1000);
    KT_EXPECT(t, cred_of(a) == before);

    KT_EXPECT_EQ(t, a.run([] { return sys_setfsuid(0); }), 1000);
    EXPECT_UIDS(t, a, 0, 0, 0, 0);
    KT_EXPECT(t, full(cred_of(a)->cap_effective));

    // The 16-bit form returns the 32-bit old value as it is.
    KT_EXPECT_EQ(t, a.run([] { return sys_setfsuid(70000); }), 0);
    KT_EXPECT_EQ(t, a.run([] { return sys_setfsuid16(0); }), 70000);
    KT_EXPECT_EQ(t, a.run([] { return sys_setfsuid16(0xffff); }), 0);
    EXPECT_UIDS(t, a, 0, 0, 0, 0);

    // Without privilege only an id the task holds.
    a.run([] {
        return sectest::commit_edited([](struct cred *c) {
            c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(1000);
            c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
        });
    });
    KT_EXPECT_EQ(t, a.run([] { return sys_setfsuid(2000); }), 1000);
    EXPECT_UIDS(t, a, 1000, 1000, 1000, 1000);
}

// -1 leaves an id alone, but no single-id call can take it; 0xffff is the
// 16-bit -1.
void minus_one_and_16bit_forms(ktest *t)
{
    agent a("kt-ids16");
    const struct {
        const char *call;
        long (*fn)();
        long want;
    } cases[] = {
        {"setuid(-1)", [] { return sys_setuid((uid_t)-1); }, -EINVAL},
        {"setuid16(0xffff)", [] { return sys_setuid16(0xffff); }, -EINVAL},
        {"setgid(-1)", [] { return sys_setgid((gid_t)-1); }, -EINVAL},
        {"setgid16(0xffff)", [] { return sys_setgid16(0xffff); }, -EINVAL},
        {"setresuid(-1, -1, -1)", [] { return sys_setresuid((uid_t)-1, (uid_t)-1, (uid_t)-1); }, 0},
        {"setreuid(-1, -1)", [] { return sys_setreuid((uid_t)-1, (uid_t)-1); }, 0},
        {"setresgid16(0xffff, 0xffff, 0xffff)", [] { return sys_setresgid16(0xffff, 0xffff, 0xffff); }, 0},
        {"setregid16(0xffff, 0xffff)", [] { return sys_setregid16(0xffff, 0xffff); }, 0},
    };
    for (auto &c : cases) {
        auto fn = c.fn;
        long got = a.run([fn] { return fn(); });
        if (got != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.call, got, c.want);
    }
    EXPECT_UIDS(t, a, 0, 0, 0, 0);
    EXPECT_GIDS(t, a, 0, 0, 0, 0);

    KT_EXPECT_EQ(t, a.run([] { return sys_setresgid16(0xffff, 40, 0xffff); }), 0);
    EXPECT_GIDS(t, a, 0, 40, 0, 40);
    KT_EXPECT_EQ(t, a.run([] { return sys_setregid16(30, 0xffff); }), 0);
    EXPECT_GIDS(t, a, 30, 40, 40, 40);
    KT_EXPECT_EQ(t, a.run([] { return sys_setfsgid16(7); }), 40);
    EXPECT_GIDS(t, a, 30, 40, 40, 7);
    KT_EXPECT_EQ(t, a.run([] { return sys_setgid16(9); }), 0);
    EXPECT_GIDS(t, a, 9, 9, 9, 9);

    KT_EXPECT_EQ(t, a.run([] { return sys_setresuid16(0xffff, 1000, 0xffff); }), 0);
    EXPECT_UIDS(t, a, 0, 1000, 0, 1000);
    KT_EXPECT_EQ(t, a.run([] { return sys_setreuid16(0xffff, 0); }), 0);
    EXPECT_UIDS(t, a, 0, 0, 0, 0);
    KT_EXPECT_EQ(t, a.run([] { return sys_setuid16(500); }), 0);
    EXPECT_UIDS(t, a, 500, 500, 500, 500);
}

// A new real uid whose user has reached the caller's process limit is
// let through with the task flag that makes the next exec fail; under the
// limit the flag is cleared.
void process_limit_flag(ktest *t)
{
    {
        agent a("kt-nproc");
        KT_EXPECT_EQ(t, a.run([] {
            current->signal->rlim[RLIMIT_NPROC].rlim_cur = 0;
            return sys_setuid(1000);
        }), 0);
        KT_EXPECT(t, a.task()->flags & PF_NPROC_EXCEEDED);
        EXPECT_UIDS(t, a, 1000, 1000, 1000, 1000);
    }
    {
        agent a("kt-nproc");
        KT_EXPECT_EQ(t, a.run([] {
            current->signal->rlim[RLIMIT_NPROC].rlim_cur = RLIM_INFINITY;
            current->flags |= PF_NPROC_EXCEEDED;
            return sys_setreuid(1000, (uid_t)-1);
        }), 0);
        KT_EXPECT(t, !(a.task()->flags & PF_NPROC_EXCEEDED));
    }
}

// The gid calls follow the uid rules with CAP_SETGID; no capability moves.
void gid_family(ktest *t)
{
    agent a("kt-setgid");
    KT_EXPECT_EQ(t, a.run([] { return sys_setgid(50); }), 0);
    EXPECT_GIDS(t, a, 50, 50, 50, 50);
    KT_EXPECT(t, full(cred_of(a)->cap_effective));

    a.run([] {
        return sectest::commit_edited([](struct cred *c) {
            c->gid = KGIDT_INIT(50);
            c->egid = c->fsgid = KGIDT_INIT(51);
            c->sgid = KGIDT_INIT(52);
            cap_lower(c->cap_effective, CAP_SETGID);
        });
    });
    KT_EXPECT_EQ(t, a.run([] { return sys_setgid(52); }), 0);
    EXPECT_GIDS(t, a, 50, 52, 52, 52);
    KT_EXPECT_EQ(t, a.run([] { return sys_setgid(51); }), -EPERM);

    KT_EXPECT_EQ(t, a.run([] { return sys_setregid((gid_t)-1, 50); }), 0);
    EXPECT_GIDS(t, a, 50, 50, 52, 50);
    KT_EXPECT_EQ(t, a.run([] { return sys_setregid(52, (gid_t)-1); }), -EPERM);
    KT_EXPECT_EQ(t, a.run([] { return sys_setresgid(52, (gid_t)-1, 50); }), 0);
    EXPECT_GIDS(t, a, 52, 50, 50, 50);
    KT_EXPECT_EQ(t, a.run([] { return sys_setresgid(99, (gid_t)-1, (gid_t)-1); }), -EPERM);
    KT_EXPECT_EQ(t, a.run([] { return sys_setfsgid(99); }), 50);
    KT_EXPECT_EQ(t, a.run([] { return sys_setfsgid(52); }), 50);
    EXPECT_GIDS(t, a, 52, 50, 50, 52);
}

// setgroups: CAP_SETGID, the size bound, every gid mapped, the list
// stored sorted; a refused call leaves the old list.
void setgroups_rules(ktest *t)
{
    agent a("kt-setgroups");

    // 33 groups: more than the record holds, so one page block.
    static gid_t many[33];
    for (int i = 0; i < 33; i++)
        many[i] = (gid_t)((i * 37) % 101) * 1000u + (i & 1 ? 0x80000000u : 0);
    KT_EXPECT_EQ(t, a.run([] { return sys_setgroups(33, many); }), 0);
    const struct group_info *gi = cred_of(a)->group_info;
    KT_EXPECT_EQ(t, gi->ngroups, 33);
    KT_EXPECT(t, gi->blocks[0] != gi->small_block);
    for (int i = 1; i < gi->ngroups; i++)
        KT_EXPECT(t, __kgid_val(GROUP_AT(gi, i - 1)) < __kgid_val(GROUP_AT(gi, i)));
    for (gid_t g : many)
        KT_EXPECT(t, groups_search(gi, KGIDT_INIT(g)));
    KT_EXPECT(t, !groups_search(gi, KGIDT_INIT(1)));

    static old_gid_t pair[2] = {7, 5};
    static old_gid_t with_minus_one[2] = {5, 0xffff};
    KT_EXPECT_EQ(t, a.run([] { return sys_setgroups16(2, pair); }), 0);
    static old_gid_t back[4];
    KT_EXPECT_EQ(t, a.run([] { return sys_getgroups16(4, back); }), 2);
    KT_EXPECT(t, back[0] == 5 && back[1] == 7);

    const struct group_info *kept = cred_of(a)->group_info;
    const struct {
        const char *call;
        long (*fn)();
        long want;
    } refused[] = {
        {"setgroups16 with 0xffff", [] { return sys_setgroups16(2, with_minus_one); }, -EINVAL},
        {"setgroups(65537)", [] { return sys_setgroups(65537, many); }, -EINVAL},
        {"setgroups(-1)", [] { return sys_setgroups(-1, many); }, -EINVAL},
        {"setgroups from a bad address", [] { return sys_setgroups(2, sectest::unmapped<gid_t>()); }, -EFAULT},
    };
    for (auto &c : refused) {
        auto fn = c.fn;
        long got = a.run([fn] { return fn(); });
        if (got != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.call, got, c.want);
        KT_EXPECT(t, cred_of(a)->group_info == kept);
    }

    KT_EXPECT_EQ(t, a.run([] { return sys_setgroups(0, nullptr); }), 0);
    KT_EXPECT_EQ(t, a.run([] { return sys_getgroups(0, nullptr); }), 0);

    a.run([] { return sectest::commit_edited([](struct cred *c) { cap_lower(c->cap_effective, CAP_SETGID); }); });
    KT_EXPECT_EQ(t, a.run([] { return sys_setgroups(0, nullptr); }), -EPERM);
    KT_EXPECT_EQ(t, a.run([] { return sys_setgroups16(2, pair); }), -EPERM);
}

} // namespace

KTEST_SUITE(credsys_setid, KTEST_CASE(setuid_from_root_drops_capabilities),
            KTEST_CASE(setuid_with_keep_caps_keeps_permitted), KTEST_CASE(setuid_to_saved_uid_without_privilege),
            KTEST_CASE(setreuid_saved_uid_rule), KTEST_CASE(setfsuid_answers_old_value),
            KTEST_CASE(minus_one_and_16bit_forms), KTEST_CASE(process_limit_flag), KTEST_CASE(gid_family),
            KTEST_CASE(setgroups_rules));
