// Kesh's ptrace scope on real tasks: a target and its siblings are agents,
// children of the runner, so the runner is every target's parent and the
// agents are each other's siblings.  Each scope is set directly on the
// variable for one case; declarations go through Kesh's prctl function.
#include "sec_ktest_util.h"

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/pid.h>
#include <tovix/ptrace.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/vsprintf.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <uapi/tovix/prctl.h>

using sectest::acting_as;
using sectest::agent;
using sectest::capture;
using sectest::count_of;

namespace {

// One scope for the case, 0 again afterwards.
class scope_for_case {
public:
    explicit scope_for_case(int scope) : old_(ptrace_scope) { ptrace_scope = scope; }
    ~scope_for_case() { ptrace_scope = old_; }

private:
    int old_;
};

// Without CAP_SYS_PTRACE in the effective set.  The permitted set stays
// full, so the capability rule (a tracer whose permitted set covers the
// target's) still lets the task attach and Kesh alone decides.
void drop_ptrace(struct cred *c) { cap_lower(c->cap_effective, CAP_SYS_PTRACE); }

long attach_check(agent &tracer, agent &target, unsigned mode = PTRACE_MODE_ATTACH)
{
    struct task_struct *child = target.task();
    return tracer.run([child, mode] { return (long)kesh_ptrace_access_check(child, mode); });
}

long declare(agent &target, unsigned long v)
{
    return target.run([v] { return (long)kesh_task_prctl(PR_SET_PTRACER, v, 0, 0, 0); });
}

// Kesh's two refusals each log one notice naming the target, the
// would-be tracer's name and its pid.  First in the suite: the messages
// are rate-limited.
void refusals_log_one_notice(ktest *t)
{
    agent target("kt-kesh-target");
    agent sibling("kt-kesh-sib");
    sibling.run([] { return sectest::commit_edited(drop_ptrace); });

    char want[96];
    {
        scope_for_case s(KESH_SCOPE_RELATIONAL);
        capture cap;
        KT_EXPECT_EQ(t, attach_check(sibling, target), -EPERM);
        const char *log = cap.finish();
        snprintf(want, sizeof(want), "ptrace of pid %d was attempted by: kt-kesh-sib (pid %d)\n", target.pid(),
                 sibling.pid());
        KT_EXPECT_EQ(t, count_of(log, want), 1);
        KT_EXPECT_EQ(t, count_of(log, "was attempted by"), 1);
    }
    {
        scope_for_case s(KESH_SCOPE_CAPABILITY);
        capture cap;
        struct task_struct *parent = sibling.task();
        KT_EXPECT_EQ(t, target.run([parent] { return (long)kesh_ptrace_traceme(parent); }), -EPERM);
        const char *log = cap.finish();
        snprintf(want, sizeof(want), "ptraceme of pid %d was attempted by: kt-kesh-sib (pid %d)\n", target.pid(),
                 sibling.pid());
        KT_EXPECT_EQ(t, count_of(log, want), 1);
        KT_EXPECT_EQ(t, count_of(log, "was attempted by"), 1);
    }
    // An allowed attach says nothing.
    {
        scope_for_case s(KESH_SCOPE_RELATIONAL);
        capture cap;
        KT_EXPECT_EQ(t, kesh_ptrace_access_check(target.task(), PTRACE_MODE_ATTACH), 0);
        KT_EXPECT_EQ(t, count_of(cap.finish(), "was attempted by"), 0);
    }
}

// Who may attach to the target under each scope (4 is out of bounds and
// treated as no attaching); reading is never Kesh's to refuse.
void scopes_on_attach(ktest *t)
{
    agent target("kt-kesh-target");
    agent bare("kt-kesh-bare");   // a sibling without CAP_SYS_PTRACE
    agent holder("kt-kesh-cap");  // a sibling with it
    bare.run([] { return sectest::commit_edited(drop_ptrace); });

    constexpr long E = -EPERM;
    struct {
        int scope;
        long parent, parent_bare, sibling_bare, sibling_cap;
    } cases[] = {
        {0, 0, 0, 0, 0}, {1, 0, 0, E, 0}, {2, 0, E, E, 0}, {3, E, E, E, E}, {4, E, E, E, E},
    };
    for (auto &c : cases) {
        scope_for_case s(c.scope);
        long parent = kesh_ptrace_access_check(target.task(), PTRACE_MODE_ATTACH);
        long parent_bare;
        {
            acting_as bare_runner(drop_ptrace);
            parent_bare = kesh_ptrace_access_check(target.task(), PTRACE_MODE_ATTACH);
        }
        long sibling_bare = attach_check(bare, target);
        long sibling_cap = attach_check(holder, target);
        long reading = attach_check(bare, target, PTRACE_MODE_READ);
        long reading_noaudit = attach_check(bare, target, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT);
        if (parent != c.parent || parent_bare != c.parent_bare || sibling_bare != c.sibling_bare ||
            sibling_cap != c.sibling_cap || reading != 0 || reading_noaudit != 0)
            ktest_fail(t, __FILE__, __LINE__,
                       "scope %d: parent %ld/%ld, parent without the capability %ld/%ld, sibling without it %ld/%ld, "
                       "sibling with it %ld/%ld, reading %ld %ld (got/want)",
                       c.scope, parent, c.parent, parent_bare, c.parent_bare, sibling_bare, c.sibling_bare,
                       sibling_cap, c.sibling_cap, reading, reading_noaudit);
    }
}

// Asking to be traced: only scopes 2 (the parent needs CAP_SYS_PTRACE)
// and 3 refuse.
void scopes_on_traceme(ktest *t)
{
    agent child("kt-kesh-child");
    agent bare("kt-kesh-bare");
    bare.run([] { return sectest::commit_edited(drop_ptrace); });
    struct task_struct *runner = current;
    struct task_struct *bare_task = bare.task();

    constexpr long E = -EPERM;
    struct {
        int scope;
        long capable_parent, bare_parent;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, E}, {3, E, E}, {4, 0, 0}};
    for (auto &c : cases) {
        scope_for_case s(c.scope);
        long capable_parent = child.run([runner] { return (long)kesh_ptrace_traceme(runner); });
        long bare_parent = child.run([bare_task] { return (long)kesh_ptrace_traceme(bare_task); });
        if (capable_parent != c.capable_parent || bare_parent != c.bare_parent)
            ktest_fail(t, __FILE__, __LINE__, "scope %d: parent with the capability %ld/%ld, without %ld/%ld",
                       c.scope, capable_parent, c.capable_parent, bare_parent, c.bare_parent);
    }
}

// PR_SET_PTRACER under the relational scope: a declared tracer and its
// descendants may attach, -1 lets anyone, 0 takes the exception back, a
// new declaration replaces the old, an unknown process is -EINVAL.
void declared_tracers(ktest *t)
{
    agent target("kt-kesh-target");
    agent sibling("kt-kesh-sib");
    agent other("kt-kesh-other");
    sibling.run([] { return sectest::commit_edited(drop_ptrace); });
    other.run([] { return sectest::commit_edited(drop_ptrace); });
    scope_for_case s(KESH_SCOPE_RELATIONAL);

    KT_EXPECT_EQ(t, attach_check(sibling, target), -EPERM);

    KT_EXPECT_EQ(t, declare(target, (unsigned long)sibling.pid()), 0);
    KT_EXPECT_EQ(t, attach_check(sibling, target), 0);
    KT_EXPECT_EQ(t, attach_check(other, target), -EPERM);

    KT_EXPECT_EQ(t, declare(target, 0), 0);
    KT_EXPECT_EQ(t, attach_check(sibling, target), -EPERM);

    KT_EXPECT_EQ(t, declare(target, PR_SET_PTRACER_ANY), 0);
    KT_EXPECT_EQ(t, attach_check(sibling, target), 0);
    KT_EXPECT_EQ(t, attach_check(other, target), 0);
    {
        // The stricter scopes do not look at declarations.
        scope_for_case strict(KESH_SCOPE_CAPABILITY);
        KT_EXPECT_EQ(t, attach_check(sibling, target), -EPERM);
    }

    // The runner is every agent's parent: naming it lets its descendants in.
    KT_EXPECT_EQ(t, declare(target, (unsigned long)task_pid_vnr(current)), 0);
    KT_EXPECT_EQ(t, attach_check(sibling, target), 0);
    KT_EXPECT_EQ(t, attach_check(other, target), 0);

    // One declaration per process: naming itself pushes the runner out.
    KT_EXPECT_EQ(t, declare(target, (unsigned long)target.pid()), 0);
    KT_EXPECT_EQ(t, attach_check(sibling, target), -EPERM);

    // The replaced declaration is gone, not merely hidden behind the new
    // one: forgetting the new tracer leaves no exception at all.
    KT_EXPECT_EQ(t, declare(target, (unsigned long)sibling.pid()), 0);
    KT_EXPECT_EQ(t, declare(target, (unsigned long)other.pid()), 0);
    KT_EXPECT_EQ(t, attach_check(sibling, target), -EPERM);
    KT_EXPECT_EQ(t, attach_check(other, target), 0);
    kesh_task_free(other.task());
    KT_EXPECT_EQ(t, attach_check(other, target), -EPERM);
    KT_EXPECT_EQ(t, attach_check(sibling, target), -EPERM);

    // An unknown process changes nothing.
    KT_EXPECT_EQ(t, declare(target, (unsigned long)sibling.pid()), 0);
    KT_EXPECT_EQ(t, declare(target, (unsigned long)sectest::unused_pid()), -EINVAL);
    KT_EXPECT_EQ(t, attach_check(sibling, target), 0);

    // Other options are not Kesh's, nor the capability rules'.
    KT_EXPECT_EQ(t, target.run([] { return (long)kesh_task_prctl(1, 0, 0, 0, 0); }), -ENOSYS);
    KT_EXPECT_EQ(t, declare(target, 0), 0);
}

// A task's end forgets the declarations that name it, as tracer or as
// tracee, and no other.
void task_end_forgets_declarations(ktest *t)
{
    agent target("kt-kesh-target");
    agent sibling("kt-kesh-sib");
    agent bystander("kt-kesh-other");
    sibling.run([] { return sectest::commit_edited(drop_ptrace); });
    scope_for_case s(KESH_SCOPE_RELATIONAL);

    KT_EXPECT_EQ(t, declare(target, (unsigned long)sibling.pid()), 0);
    kesh_task_free(bystander.task());
    KT_EXPECT_EQ(t, attach_check(sibling, target), 0);
    kesh_task_free(sibling.task());
    KT_EXPECT_EQ(t, attach_check(sibling, target), -EPERM);

    KT_EXPECT_EQ(t, declare(target, PR_SET_PTRACER_ANY), 0);
    KT_EXPECT_EQ(t, attach_check(sibling, target), 0);
    kesh_task_free(target.task());
    KT_EXPECT_EQ(t, attach_check(sibling, target), -EPERM);

    // A new declaration after the forgotten ones works as before.
    KT_EXPECT_EQ(t, declare(target, PR_SET_PTRACER_ANY), 0);
    KT_EXPECT_EQ(t, attach_check(sibling, target), 0);
}

// Writing the scope needs CAP_SYS_PTRACE: without it nothing is parsed and
// the value stays.
void sysctl_write_needs_ptrace_capability(ktest *t)
{
    int value = 1, lo = 0, hi = 3;
    struct ctl_table entry = {
        .procname = "ptrace_scope",
        .data = &value,
        .maxlen = sizeof(int),
        .mode = 0644,
        .child = nullptr,
        .proc_handler = kesh_dointvec_minmax,
        .poll = nullptr,
        .extra1 = &lo,
        .extra2 = &hi,
    };
    char text[] = "3\n";
    size_t len = 2;
    loff_t pos = 0;
    sectest::kernel_ds k;
    acting_as bare_runner(drop_ptrace);
    KT_EXPECT_EQ(t, kesh_dointvec_minmax(&entry, 1, text, &len, &pos), -EPERM);
    KT_EXPECT_EQ(t, value, 1);
    KT_EXPECT(t, entry.extra1 == &lo);
    KT_EXPECT_EQ(t, len, 2);
    KT_EXPECT_EQ(t, pos, 0);
}

} // namespace

KTEST_SUITE(kesh, KTEST_CASE(refusals_log_one_notice), KTEST_CASE(scopes_on_attach), KTEST_CASE(scopes_on_traceme),
            KTEST_CASE(declared_tracers), KTEST_CASE(task_end_forgets_declarations),
            KTEST_CASE(sysctl_write_needs_ptrace_capability));
