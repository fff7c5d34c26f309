// The tracing access check that /proc, process_vm and mm_access ask: the
// caller's own process always, other processes by identical ids or the
// tracing capability, and a target without a user-dumpable address space
// only with the capability.  The runner changes its own credentials for a
// case and takes root back before the case ends.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/ptrace.h>
#include <tovix/sched.h>
#include <tovix/user_namespace.h>

#include "../sched/ktask.h"

namespace {

constexpr unsigned int UID = 4343;

// Every id `id`, the given capabilities, the matching per-user record.
void become(unsigned int id, kernel_cap_t caps)
{
    struct user_struct *u = id ? alloc_uid(KUIDT_INIT(id)) : get_uid(&root_user);
    BUG_ON(!u);
    struct cred *c = prepare_creds();
    BUG_ON(!c);
    c->uid = c->suid = c->euid = c->fsuid = KUIDT_INIT(id);
    c->gid = c->sgid = c->egid = c->fsgid = KGIDT_INIT(id);
    c->cap_permitted = c->cap_effective = caps;
    c->cap_bset = CAP_FULL_SET;
    free_uid(c->user);
    c->user = u;
    commit_creds(c);
}

void become_root() { become(0, CAP_FULL_SET); }

// A kernel thread holding the given ids until released; it has no address
// space, so it is never user-dumpable.
struct target {
    unsigned int id;
    struct completion ready, release;
};

int target_fn(void *arg)
{
    auto *tg = static_cast<target *>(arg);
    if (tg->id)
        become(tg->id, CAP_EMPTY_SET);
    complete(&tg->ready);
    wait_for_completion(&tg->release);
    return 0;
}

struct task_struct *start_target(target *tg, unsigned int id)
{
    tg->id = id;
    init_completion(&tg->ready);
    init_completion(&tg->release);
    struct task_struct *p = ktask_start(target_fn, tg, "ptrace_target");
    wait_for_completion(&tg->ready);
    return p;
}

void stop_target(target *tg, struct task_struct *p)
{
    complete(&tg->release);
    ktask_wait_dead(p);
}

void own_process_always(ktest *t)
{
    // Even without any capability, and in both modes.
    become(UID, CAP_EMPTY_SET);
    KT_EXPECT_EQ(t, __ptrace_may_access(current, PTRACE_MODE_READ), 0);
    KT_EXPECT(t, ptrace_may_access(current, PTRACE_MODE_ATTACH));
    become_root();
}

void capability_reaches_others(ktest *t)
{
    target tg;
    struct task_struct *p = start_target(&tg, UID);
    KT_EXPECT(t, ptrace_may_access(p, PTRACE_MODE_READ));
    KT_EXPECT(t, ptrace_may_access(p, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT));
    stop_target(&tg, p);
}

void other_ids_are_refused(ktest *t)
{
    static constexpr struct {
        unsigned int caller, target;
        kernel_cap_t caps;
        int want;
    } rows[] = {
        // Different ids, no capability.
        {UID, 0, CAP_EMPTY_SET, -EPERM},
        {UID, UID + 1, CAP_EMPTY_SET, -EPERM},
        // Identical ids, but the target has no user-dumpable memory.
        {UID, UID, CAP_EMPTY_SET, -EPERM},
    };
    for (const auto &row : rows) {
        target tg;
        struct task_struct *p = start_target(&tg, row.target);
        become(row.caller, row.caps);
        KT_EXPECT_EQ(t, __ptrace_may_access(p, PTRACE_MODE_READ), row.want);
        KT_EXPECT(t, !ptrace_may_access(p, PTRACE_MODE_READ));
        become_root();
        stop_target(&tg, p);
    }
    // With only the tracing capability the same target opens up.
    kernel_cap_t trace = CAP_EMPTY_SET;
    cap_raise(trace, CAP_SYS_PTRACE);
    target tg;
    struct task_struct *p = start_target(&tg, 0);
    become(UID, trace);
    KT_EXPECT_EQ(t, __ptrace_may_access(p, PTRACE_MODE_READ), 0);
    become_root();
    stop_target(&tg, p);
}

} // namespace

KTEST_SUITE(ptrace_access, KTEST_CASE(own_process_always), KTEST_CASE(capability_reaches_others),
            KTEST_CASE(other_ids_are_refused));
