// Completions as one task sees them: the count through complete,
// complete_all and the consuming calls, waits that a done completion or a
// pending signal ends at once, which waiters a completion wakes, and
// schedule_timeout's answer to a wrong timeout.
#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/x86/thread_info.h>

extern "C" long schedule_timeout(long timeout);

namespace {

thread_info *ti() { return static_cast<thread_info *>(current->stack); }

class signal_pending_scope {
public:
    signal_pending_scope() { __atomic_or_fetch(&ti()->flags, 1u << TIF_SIGPENDING, __ATOMIC_SEQ_CST); }
    ~signal_pending_scope() { __atomic_and_fetch(&ti()->flags, ~(1u << TIF_SIGPENDING), __ATOMIC_SEQ_CST); }
};

DECLARE_COMPLETION(static_done);

void counting(ktest *t)
{
    struct completion x;
    memset(&x, 0x5a, sizeof(x));
    init_completion(&x);
    KT_EXPECT_EQ(t, static_done.done, 0);
    KT_EXPECT(t, !completion_done(&x));
    KT_EXPECT(t, !try_wait_for_completion(&x));
    complete(&x);
    complete(&x);
    KT_EXPECT_EQ(t, x.done, 2);
    KT_EXPECT(t, completion_done(&x));
    KT_EXPECT(t, try_wait_for_completion(&x));
    KT_EXPECT(t, try_wait_for_completion(&x));
    KT_EXPECT(t, !try_wait_for_completion(&x));

    complete_all(&x);
    KT_EXPECT_EQ(t, x.done, 0x7fffffffu);
    for (int i = 0; i < 5; i++)
        KT_EXPECT(t, try_wait_for_completion(&x));
    KT_EXPECT(t, completion_done(&x));
    // Not saturated: a later complete adds to it.
    complete(&x);
    KT_EXPECT_EQ(t, x.done, 0x7fffffffu - 5 + 1);
    reinit_completion(&x);
    KT_EXPECT_EQ(t, x.done, 0);
    KT_EXPECT(t, list_empty(&x.wait.task_list));
}

void done_completion_waits_return_at_once(ktest *t)
{
    struct completion x;
    init_completion(&x);
    complete(&x);
    // A timeout of 0 on a done completion still answers 1.
    KT_EXPECT_EQ(t, wait_for_completion_timeout(&x, 0), 1);
    KT_EXPECT_EQ(t, x.done, 0);
    complete(&x);
    KT_EXPECT_EQ(t, wait_for_completion_timeout(&x, 7), 7);
    complete(&x);
    wait_for_completion(&x);
    complete(&x);
    wait_for_completion_io(&x);
    complete(&x);
    KT_EXPECT_EQ(t, wait_for_completion_interruptible(&x), 0);
    complete(&x);
    KT_EXPECT_EQ(t, wait_for_completion_killable_timeout(&x, 3), 3);
    {
        // Done wins over a pending signal.
        signal_pending_scope sig;
        complete(&x);
        KT_EXPECT_EQ(t, wait_for_completion_interruptible_timeout(&x, 9), 9);
    }
    KT_EXPECT_EQ(t, x.done, 0);
    KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
}

void signal_ends_interruptible_waits(ktest *t)
{
    struct completion x;
    init_completion(&x);
    signal_pending_scope sig;
    KT_EXPECT_EQ(t, wait_for_completion_interruptible(&x), -ERESTARTSYS);
    KT_EXPECT_EQ(t, wait_for_completion_interruptible_timeout(&x, 5), -ERESTARTSYS);
    KT_EXPECT(t, list_empty(&x.wait.task_list));
    KT_EXPECT_EQ(t, x.done, 0);
}

struct rec_entry {
    wait_queue_t wait;
    int calls;
};

int record_wake(wait_queue_t *wait, unsigned, int, void *)
{
    container_of(wait, rec_entry, wait)->calls++;
    return 1;
}

// complete wakes one exclusive waiter, complete_all every one.
void wakes_one_or_all(ktest *t)
{
    struct completion x;
    init_completion(&x);
    rec_entry e[3];
    for (auto &r : e) {
        r = {};
        r.wait.func = record_wake;
        INIT_LIST_HEAD(&r.wait.task_list);
        add_wait_queue_exclusive(&x.wait, &r.wait);
    }
    complete(&x);
    KT_EXPECT_EQ(t, e[0].calls, 1);
    KT_EXPECT_EQ(t, e[1].calls + e[2].calls, 0);
    complete_all(&x);
    KT_EXPECT_EQ(t, e[0].calls, 2);
    KT_EXPECT_EQ(t, e[1].calls, 1);
    KT_EXPECT_EQ(t, e[2].calls, 1);
    for (auto &r : e)
        remove_wait_queue(&x.wait, &r.wait);
}

void wrong_timeout_is_reported(ktest *t)
{
    current->state = TASK_INTERRUPTIBLE;
    ktest_capture_begin();
    long r = schedule_timeout(-1);
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, r, 0);
    KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
    KT_EXPECT(t, out && strstr(out, "schedule_timeout: wrong timeout value ffffffff"));
    current->state = TASK_RUNNING;
}

} // namespace

KTEST_SUITE(completion, KTEST_CASE(counting), KTEST_CASE(done_completion_waits_return_at_once),
            KTEST_CASE(signal_ends_interruptible_waits), KTEST_CASE(wakes_one_or_all),
            KTEST_CASE(wrong_timeout_is_reported));
