// PID allocation on the live initial namespace: the idle tasks' unhashed
// pid 0, allocation, lookup and release, links between tasks and pids, the
// wrap above the reserved range and the full circle.  No task forks while
// the suites run, so the cases may move `last_pid` and fill the bitmap;
// each puts both back.
#include <initializer_list>

#include <tovix/bitops.h>
#include <tovix/ktest.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>

namespace {

bitmap_word *pid_bits() { return static_cast<bitmap_word *>(init_pid_ns.pidmap[0].page); }

void pid_zero_is_unhashed(ktest *t)
{
    KT_EXPECT(t, init_task.pids[PIDTYPE_PID].pid == &init_struct_pid);
    KT_EXPECT(t, find_pid_ns(0, &init_pid_ns) == nullptr);
    KT_EXPECT(t, test_bit(0, pid_bits()));
    KT_EXPECT_EQ(t, __task_pid_nr_ns(&init_task, PIDTYPE_PID, &init_pid_ns), 0);
    KT_EXPECT(t, task_active_pid_ns(&init_task) == &init_pid_ns);
    KT_EXPECT(t, ns_of_pid(&init_struct_pid) == &init_pid_ns);
    KT_EXPECT(t, pid_max == 32768 && pid_max_min == 301);
}

void alloc_find_free(ktest *t)
{
    unsigned int hashed = init_pid_ns.nr_hashed;
    int nr_free = atomic_read(&init_pid_ns.pidmap[0].nr_free);
    struct pid *p = alloc_pid(&init_pid_ns);
    KT_EXPECT(t, p != nullptr);
    if (!p)
        return;
    int nr = pid_nr(p);
    KT_EXPECT(t, nr > 0 && nr < pid_max);
    KT_EXPECT_EQ(t, atomic_read(&p->count), 1);
    KT_EXPECT_EQ(t, init_pid_ns.last_pid, nr);
    KT_EXPECT(t, test_bit((unsigned long)nr, pid_bits()));
    KT_EXPECT_EQ(t, atomic_read(&init_pid_ns.pidmap[0].nr_free), nr_free - 1);
    KT_EXPECT_EQ(t, init_pid_ns.nr_hashed, hashed + 1);
    KT_EXPECT(t, find_pid_ns(nr, &init_pid_ns) == p);
    KT_EXPECT_EQ(t, pid_nr_ns(p, &init_pid_ns), nr);
    KT_EXPECT(t, find_ge_pid(nr, &init_pid_ns) == p);
    // A number whose bit is set but whose pid is not hashed is passed over.
    KT_EXPECT(t, !test_and_set_bit((unsigned long)nr + 5, pid_bits()));
    KT_EXPECT(t, find_ge_pid(nr + 1, &init_pid_ns) == nullptr || pid_nr(find_ge_pid(nr + 1, &init_pid_ns)) > nr + 5);
    clear_bit((unsigned long)nr + 5, pid_bits());
    KT_EXPECT(t, pid_task(p, PIDTYPE_PID) == nullptr);

    // A second one is the next number.
    struct pid *q = alloc_pid(&init_pid_ns);
    KT_EXPECT(t, q && pid_nr(q) == nr + 1);
    if (q)
        free_pid(q);

    free_pid(p);
    KT_EXPECT(t, find_pid_ns(nr, &init_pid_ns) == nullptr);
    KT_EXPECT(t, !test_bit((unsigned long)nr, pid_bits()));
    KT_EXPECT_EQ(t, atomic_read(&init_pid_ns.pidmap[0].nr_free), nr_free);
    KT_EXPECT_EQ(t, init_pid_ns.nr_hashed, hashed);
}

// A task record used only as the owner of pid links.
void attach_detach(ktest *t)
{
    auto *task = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL_CTX));
    struct pid *p = alloc_pid(&init_pid_ns);
    KT_EXPECT(t, task && p);
    if (!task || !p) {
        kfree(task);
        return;
    }
    int nr = pid_nr(p);
    task->group_leader = task;
    for (int type = 0; type < PIDTYPE_MAX; type++)
        task->pids[type].pid = p;
    attach_pid(task, PIDTYPE_PID);
    attach_pid(task, PIDTYPE_PGID);
    KT_EXPECT(t, pid_task(p, PIDTYPE_PID) == task);
    KT_EXPECT(t, pid_task(p, PIDTYPE_PGID) == task);
    KT_EXPECT(t, pid_task(p, PIDTYPE_SID) == nullptr);
    KT_EXPECT(t, find_task_by_pid_ns(nr, &init_pid_ns) == task);
    KT_EXPECT_EQ(t, __task_pid_nr_ns(task, PIDTYPE_PID, &init_pid_ns), nr);
    KT_EXPECT_EQ(t, __task_pid_nr_ns(task, PIDTYPE_PGID, &init_pid_ns), nr);
    KT_EXPECT_EQ(t, task_tgid_nr_ns(task, &init_pid_ns), nr);
    // As this task's own namespace sees it.
    KT_EXPECT_EQ(t, task_pid_vnr(task), nr);
    KT_EXPECT_EQ(t, task_tgid_vnr(task), nr);

    struct pid *ref = get_task_pid(task, PIDTYPE_PID);
    KT_EXPECT(t, ref == p);
    KT_EXPECT_EQ(t, atomic_read(&p->count), 2);
    put_pid(ref);
    KT_EXPECT_EQ(t, atomic_read(&p->count), 1);

    // The pid stays while a role still uses it.
    detach_pid(task, PIDTYPE_PGID);
    KT_EXPECT(t, find_pid_ns(nr, &init_pid_ns) == p);
    KT_EXPECT(t, task->pids[PIDTYPE_PGID].pid == nullptr);
    detach_pid(task, PIDTYPE_PID);
    KT_EXPECT(t, find_pid_ns(nr, &init_pid_ns) == nullptr);
    KT_EXPECT(t, !test_bit((unsigned long)nr, pid_bits()));
    KT_EXPECT_EQ(t, __task_pid_nr_ns(task, PIDTYPE_PID, &init_pid_ns), 0); // unhashed
    kfree(task);
}

void wrap_to_lowest_free_above_reserved(ktest *t)
{
    int saved_last = init_pid_ns.last_pid;
    // The lowest free number at or above 300.
    int expect = (int)find_next_zero_bit(pid_bits(), (unsigned long)pid_max, RESERVED_PIDS);

    init_pid_ns.last_pid = pid_max - 2;
    struct pid *top = alloc_pid(&init_pid_ns);
    struct pid *wrapped = alloc_pid(&init_pid_ns);
    KT_EXPECT(t, top && wrapped);
    if (top) {
        KT_EXPECT_EQ(t, pid_nr(top), pid_max - 1);
        free_pid(top);
    }
    if (wrapped) {
        KT_EXPECT_EQ(t, pid_nr(wrapped), expect);
        KT_EXPECT(t, pid_nr(wrapped) >= RESERVED_PIDS);
        free_pid(wrapped);
    }
    init_pid_ns.last_pid = saved_last;
}

// Every number from 300 up in use: the search gives up rather than hand
// out a reserved number, and the pid object goes back.
void full_circle_fails(ktest *t)
{
    int saved_last = init_pid_ns.last_pid;
    auto *taken = static_cast<bitmap_word *>(kzalloc(4096, GFP_KERNEL_CTX));
    KT_EXPECT(t, taken != nullptr);
    if (!taken)
        return;
    int n = 0;
    for (int nr = RESERVED_PIDS; nr < pid_max; nr++) {
        if (!test_and_set_bit((unsigned long)nr, pid_bits())) {
            set_bit((unsigned long)nr, taken);
            n++;
        }
    }
    atomic_sub_return(n, &init_pid_ns.pidmap[0].nr_free);
    KT_EXPECT(t, atomic_read(&init_pid_ns.pidmap[0].nr_free) > 0); // numbers below 300 are free

    unsigned int hashed = init_pid_ns.nr_hashed;
    for (int last : {pid_max - 1, 299, RESERVED_PIDS, 5000}) {
        init_pid_ns.last_pid = last;
        struct pid *p = alloc_pid(&init_pid_ns);
        if (p) {
            ktest_fail(t, __FILE__, __LINE__, "last_pid %d: got pid %d", last, pid_nr(p));
            free_pid(p);
        }
    }
    KT_EXPECT_EQ(t, init_pid_ns.nr_hashed, hashed);

    for (int nr = RESERVED_PIDS; nr < pid_max; nr++)
        if (test_bit((unsigned long)nr, taken))
            clear_bit((unsigned long)nr, pid_bits());
    atomic_add_return(n, &init_pid_ns.pidmap[0].nr_free);
    kfree(taken);
    init_pid_ns.last_pid = saved_last;

    struct pid *p = alloc_pid(&init_pid_ns);
    KT_EXPECT(t, p != nullptr);
    if (p)
        free_pid(p);
}

} // namespace

KTEST_SUITE(pid, KTEST_CASE(pid_zero_is_unhashed), KTEST_CASE(alloc_find_free), KTEST_CASE(attach_detach),
            KTEST_CASE(wrap_to_lowest_free_above_reserved), KTEST_CASE(full_circle_fails));
