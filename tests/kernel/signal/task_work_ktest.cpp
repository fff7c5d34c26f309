// Task work: the order works run in, a work queued by a running work, a
// cancelled work, the notification flag, and the sentinel an exiting task
// leaves so that later adds fail.  The runner is the suite's own task:
// every case leaves its list empty.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/task_work.h>

namespace {

struct probe {
    callback_head head;
    char name;
};

// What ran, in order.
char ran[8];
int nran;

void record(callback_head *h)
{
    probe *p = container_of(h, probe, head);
    if (nran < (int)sizeof(ran) - 1)
        ran[nran++] = p->name;
    ran[nran] = 0;
}

void record_other(callback_head *h) { record(h); }

probe late = {{}, 'z'};

// Queues one more work on its own task while the list is being run.
void add_late(callback_head *h)
{
    record(h);
    init_task_work(&late.head, record);
    task_work_add(current, &late.head, false);
}

void reset() { nran = 0, ran[0] = 0; }

void run_in_order_added(ktest *t)
{
    reset();
    probe a = {{}, 'a'}, b = {{}, 'b'}, c = {{}, 'c'};
    init_task_work(&a.head, record);
    init_task_work(&b.head, add_late);
    init_task_work(&c.head, record);
    KT_EXPECT_EQ(t, task_work_add(current, &a.head, false), 0);
    KT_EXPECT_EQ(t, task_work_add(current, &b.head, false), 0);
    KT_EXPECT_EQ(t, task_work_add(current, &c.head, false), 0);
    task_work_run();
    // The work b added runs in the same call, after those queued before it.
    KT_EXPECT_STREQ(t, ran, "abcz");
    KT_EXPECT(t, current->task_works == nullptr);
}

void cancel_takes_the_first_match(ktest *t)
{
    reset();
    probe a = {{}, 'a'}, b = {{}, 'b'}, c = {{}, 'c'};
    init_task_work(&a.head, record);
    init_task_work(&b.head, record_other);
    init_task_work(&c.head, record_other);
    task_work_add(current, &a.head, false);
    task_work_add(current, &b.head, false);
    task_work_add(current, &c.head, false);
    // The list is newest first: the first match is the last added.
    KT_EXPECT(t, task_work_cancel(current, record_other) == &c.head);
    KT_EXPECT(t, task_work_cancel(current, add_late) == nullptr);
    task_work_run();
    KT_EXPECT_STREQ(t, ran, "ab");
    KT_EXPECT(t, task_work_cancel(current, record) == nullptr);
}

void notify_sets_the_resume_flag(ktest *t)
{
    reset();
    probe a = {{}, 'a'};
    init_task_work(&a.head, record);
    clear_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
    task_work_add(current, &a.head, false);
    KT_EXPECT(t, !test_tsk_thread_flag(current, TIF_NOTIFY_RESUME));
    task_work_cancel(current, record);
    task_work_add(current, &a.head, true);
    KT_EXPECT(t, test_tsk_thread_flag(current, TIF_NOTIFY_RESUME));
    task_work_run();
    clear_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
    KT_EXPECT_STREQ(t, ran, "a");
}

// An exiting task's last run closes its list; an add after that fails
// and the work is not run by anyone.
void exiting_task_takes_no_more(ktest *t)
{
    reset();
    probe a = {{}, 'a'}, b = {{}, 'b'};
    init_task_work(&a.head, record);
    init_task_work(&b.head, record);
    task_work_add(current, &a.head, false);

    // The flag only for the run: exit itself is not under test here.
    current->flags |= PF_EXITING;
    exit_task_work(current);
    current->flags &= ~PF_EXITING;
    KT_EXPECT_STREQ(t, ran, "a");
    KT_EXPECT(t, current->task_works == &work_exited);
    KT_EXPECT_EQ(t, task_work_add(current, &b.head, true), -ESRCH);
    KT_EXPECT(t, task_work_cancel(current, record) == nullptr);
    task_work_run();
    KT_EXPECT_STREQ(t, ran, "a");
    current->task_works = nullptr;
    clear_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
}

} // namespace

KTEST_SUITE(task_work, KTEST_CASE(run_in_order_added), KTEST_CASE(cancel_takes_the_first_match),
            KTEST_CASE(notify_sets_the_resume_flag), KTEST_CASE(exiting_task_takes_no_more));
