// The small library services that need tasks: another task's current
// system call (refused for seven arguments and while the task runs; a
// sleeping kernel thread is in no system call), the single-threaded test
// on a thread group of one and of two, with and without a borrowed address
// space, and the version and variant bits of random UUIDs.
#include <tovix/audit.h>
#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmu_context.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/single_threaded.h>
#include <tovix/spinlock.h>
#include <tovix/task_syscall.h>
#include <tovix/uuid.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/unistd.h>

#include "../sched/ktask.h"

namespace {

constexpr unsigned long kMark = 0x5a5a5a5aul;

struct syscall_out {
    long nr = -7;
    unsigned long args[6] = {kMark, kMark, kMark, kMark, kMark, kMark};
    unsigned long sp = kMark, pc = kMark;
};

int ask(task_struct *p, syscall_out &o, unsigned int maxargs)
{
    return task_current_syscall(p, &o.nr, o.args, maxargs, &o.sp, &o.pc);
}

bool untouched(const syscall_out &o)
{
    for (unsigned long a : o.args)
        if (a != kMark)
            return false;
    return o.nr == -7 && o.sp == kMark && o.pc == kMark;
}

struct completion sleeper_go;
int sleep_on_completion(void *)
{
    wait_for_completion(&sleeper_go);
    return 0;
}

volatile int spin_started, spin_stop;
int spin(void *)
{
    spin_started = 1;
    while (!spin_stop)
        arch_cpu_relax();
    return 0;
}

void syscall_of_sleeping_and_running_tasks(ktest *t)
{
    // Seven arguments are refused before anything is read, for the
    // caller itself as for another task.
    syscall_out o;
    KT_EXPECT_EQ(t, ask(current, o, 7), -EINVAL);
    KT_EXPECT(t, untouched(o));

    // This runner is a kernel thread: in no system call.
    KT_EXPECT_EQ(t, ask(current, o, 6), 0);
    KT_EXPECT_EQ(t, o.nr, -1L);

    init_completion(&sleeper_go);
    task_struct *sleeper = ktask_start(sleep_on_completion, nullptr, "kt-syscall-sleep");
    while (READ_ONCE(sleeper->state) == TASK_RUNNING)
        schedule();
    syscall_out s;
    KT_EXPECT_EQ(t, ask(sleeper, s, 7), -EINVAL);
    KT_EXPECT(t, untouched(s));
    KT_EXPECT_EQ(t, ask(sleeper, s, 6), 0);
    // Its frame is the one its creation laid out: no call, no user stack,
    // and the arguments are not filled in.
    KT_EXPECT_EQ(t, s.nr, -1L);
    KT_EXPECT_EQ(t, s.sp, 0ul);
    KT_EXPECT_EQ(t, s.pc, 0ul);
    KT_EXPECT_EQ(t, s.args[0], kMark);
    complete(&sleeper_go);
    ktask_wait_dead(sleeper);

    spin_started = 0;
    spin_stop = 0;
    task_struct *spinner = ktask_start(spin, nullptr, "kt-syscall-spin");
    while (!spin_started)
        schedule();
    syscall_out r;
    KT_EXPECT_EQ(t, ask(spinner, r, 6), -EAGAIN);
    KT_EXPECT(t, untouched(r));
    spin_stop = 1;
    ktask_wait_dead(spinner);
}

// ---- current_is_single_threaded

struct group_case {
    struct mm_struct *mm;
    struct completion sibling_started, sibling_go;
    bool alone, alone_with_mm, alone_with_looker, with_sibling, after_sibling;
};

int sibling_thread(void *data)
{
    auto *g = static_cast<group_case *>(data);
    complete(&g->sibling_started);
    wait_for_completion(&g->sibling_go);
    do_exit(0);
}

int group_leader(void *data)
{
    auto *g = static_cast<group_case *>(data);
    g->alone = current_is_single_threaded();
    use_mm(g->mm);
    g->alone_with_mm = current_is_single_threaded();
    // Another user of the space that is no task (a /proc reader holds
    // one): the walk finds nobody else.
    atomic_inc(&g->mm->mm_users);
    g->alone_with_looker = current_is_single_threaded();
    atomic_dec(&g->mm->mm_users);

    int tid = kernel_thread(sibling_thread, g, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD);
    if (tid > 0) {
        wait_for_completion(&g->sibling_started);
        g->with_sibling = current_is_single_threaded();
        complete(&g->sibling_go);
        while (atomic_read(&current->signal->live) > 1)
            schedule();
        g->after_sibling = current_is_single_threaded();
    }
    unuse_mm(g->mm);
    return tid > 0 ? 0 : tid;
}

void single_threaded_by_group_and_space(ktest *t)
{
    group_case g = {};
    g.mm = mm_alloc();
    KT_EXPECT(t, g.mm != nullptr);
    if (!g.mm)
        return;
    init_completion(&g.sibling_started);
    init_completion(&g.sibling_go);
    g.with_sibling = true;
    task_struct *p = ktask_start(group_leader, &g, "kt-single");
    ktask_wait_dead(p);
    KT_EXPECT(t, g.alone);
    KT_EXPECT(t, g.alone_with_mm);
    KT_EXPECT(t, g.alone_with_looker);
    KT_EXPECT(t, !g.with_sibling);
    KT_EXPECT(t, g.after_sibling);
    mmput(g.mm);
}

void uuid_version_and_variant(ktest *t)
{
    unsigned int be_seen = 0, le_seen = 0;
    for (int i = 0; i < 256; i++) {
        uuid_be be;
        uuid_le le;
        uuid_be_gen(&be);
        uuid_le_gen(&le);
        // The 13th hex digit is the version, the 17th holds the variant.
        KT_EXPECT_EQ(t, be.b[6] >> 4, 4);
        KT_EXPECT_EQ(t, be.b[8] >> 6, 2);
        KT_EXPECT_EQ(t, le.b[7] >> 4, 4);
        KT_EXPECT_EQ(t, le.b[8] >> 6, 2);
        be_seen |= 1u << (be.b[8] >> 4);
        le_seen |= 1u << (le.b[8] >> 4);
        // The other bits of those bytes stay random.
        be_seen |= (be.b[6] & 0x0f) << 16;
        le_seen |= (le.b[7] & 0x0f) << 16;
    }
    // 8, 9, a and b all occur, and nothing else; the low version nibbles vary.
    KT_EXPECT_EQ(t, be_seen & 0xffff, 0x0f00u);
    KT_EXPECT_EQ(t, le_seen & 0xffff, 0x0f00u);
    KT_EXPECT_EQ(t, be_seen >> 16, 0xfu);
    KT_EXPECT_EQ(t, le_seen >> 16, 0xfu);
}

void audit_classifiers(ktest *t)
{
    struct {
        unsigned int nr;
        int want;
    } rows[] = {
        {__NR_open, 2}, {__NR_openat, 3}, {__NR_socketcall, 4}, {__NR_execve, 5},
        {__NR_read, 0}, {__NR_creat, 0}, {~0u, 0},
    };
    for (const auto &r : rows)
        KT_EXPECT_EQ(t, audit_classify_syscall(0, r.nr), r.want);
    KT_EXPECT_EQ(t, audit_classify_arch(0x40000003), 0);
}

} // namespace

KTEST_SUITE(libmisc, KTEST_CASE(syscall_of_sleeping_and_running_tasks),
            KTEST_CASE(single_threaded_by_group_and_space), KTEST_CASE(uuid_version_and_variant),
            KTEST_CASE(audit_classifiers));
