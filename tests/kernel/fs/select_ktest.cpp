// The select and poll machinery below the calls: the slack a wait gets,
// the registration of waits through a file's poll (inline entries, then
// pages), the wake-up keys that do or do not end a wait, and the file
// references the registrations hold until they are freed.
#include <tovix/errno.h>
#include <tovix/hrtimer.h>
#include <tovix/ktest.h>
#include <tovix/poll.h>
#include <tovix/sched.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/wait.h>

#include "file_fixture.h"

namespace {

// An absolute monotonic end `ns` from now.
struct timespec end_in(s64 ns)
{
    struct timespec now;
    ktime_get_ts(&now);
    timespec_add_ns(&now, (u64)ns);
    return now;
}

// Nanoseconds from now to `end`, read after an estimate: the estimate saw
// at least this much left, however long the emulator stalled before it.
s64 left_until(const struct timespec &end)
{
    struct timespec now;
    ktime_get_ts(&now);
    return (s64)(end.tv_sec - now.tv_sec) * NSEC_PER_SEC + (end.tv_nsec - now.tv_nsec);
}

// The slack is 0.1 % of the time left, at most 100 ms, at least the
// task's timer slack.
void slack_follows_the_time_left(ktest *t)
{
    unsigned long saved = current->timer_slack_ns;
    current->timer_slack_ns = 50000;

    struct timespec end = end_in(10 * NSEC_PER_MSEC);
    KT_EXPECT_EQ(t, select_estimate_accuracy(&end), 50000); // 10 us, raised
    end = end_in(NSEC_PER_SEC);
    long slack = select_estimate_accuracy(&end);
    KT_EXPECT(t, slack >= left_until(end) / 1000 && slack <= 1000000);
    end = end_in(200LL * NSEC_PER_SEC);
    KT_EXPECT_EQ(t, select_estimate_accuracy(&end), 100 * NSEC_PER_MSEC);
    end = end_in(99LL * NSEC_PER_SEC);
    slack = select_estimate_accuracy(&end);
    KT_EXPECT(t, slack >= left_until(end) / 1000 && slack <= 99 * NSEC_PER_MSEC);
    // An end already past: nothing left, so the timer slack.
    struct timespec past = {0, 1};
    KT_EXPECT_EQ(t, select_estimate_accuracy(&past), 50000);

    current->timer_slack_ns = 0;
    end = end_in(10 * NSEC_PER_MSEC);
    slack = select_estimate_accuracy(&end);
    KT_EXPECT(t, slack >= left_until(end) / 1000 && slack <= 10000);
    current->timer_slack_ns = saved;
}

// Timeouts: refused when negative or with a second's worth of
// nanoseconds; zero means "do not sleep"; the rest end from now.
void timeouts_become_end_times(ktest *t)
{
    struct timespec to = {-1, -1};
    KT_EXPECT_EQ(t, poll_select_set_timeout(&to, 0, 0), 0);
    KT_EXPECT(t, to.tv_sec == 0 && to.tv_nsec == 0);
    KT_EXPECT_EQ(t, poll_select_set_timeout(&to, -1, 0), -EINVAL);
    KT_EXPECT_EQ(t, poll_select_set_timeout(&to, 0, -1), -EINVAL);
    KT_EXPECT_EQ(t, poll_select_set_timeout(&to, 0, NSEC_PER_SEC), -EINVAL);

    struct timespec before, after;
    ktime_get_ts(&before);
    KT_EXPECT_EQ(t, poll_select_set_timeout(&to, 2, 500), 0);
    ktime_get_ts(&after);
    s64 end = timespec_to_ns(&to);
    KT_EXPECT(t, end >= timespec_to_ns(&before) + 2 * NSEC_PER_SEC + 500);
    KT_EXPECT(t, end <= timespec_to_ns(&after) + 2 * NSEC_PER_SEC + 500);
    // Saturates instead of wrapping.
    KT_EXPECT_EQ(t, poll_select_set_timeout(&to, 0x7fffffffL, 0), 0);
    KT_EXPECT_EQ(t, to.tv_sec, 0x7fffffffL);
}

// The file's poll registers on this queue as often as the case asks.
wait_queue_head_t test_queue;
int registrations;

unsigned int queue_poll(struct file *file, struct poll_table_struct *wait)
{
    for (int i = 0; i < registrations; i++)
        poll_wait(file, &test_queue, wait);
    return 0;
}

unsigned int queue_length()
{
    unsigned int n = 0;
    struct list_head *pos;
    list_for_each(pos, &test_queue.task_list) n++;
    return n;
}

// A wake-up whose key shares no event with the registration leaves the
// waiter alone; a matching key or none at all wakes it.
void wake_keys_pick_the_waiters(ktest *t)
{
    file_fixture f;
    if (file_fixture_begin(t, &f, FM_READ))
        return;
    f.fops.poll = queue_poll;
    init_waitqueue_head(&test_queue);
    registrations = 1;

    struct poll_wqueues table;
    poll_initwait(&table);
    table.pt._key = POLLIN | POLLRDNORM;
    f.file->f_op->poll(f.file, &table.pt);
    KT_EXPECT_EQ(t, queue_length(), 1u);

    __wake_up(&test_queue, TASK_NORMAL, 0, (void *)(unsigned long)POLLOUT);
    KT_EXPECT_EQ(t, table.triggered, 0);
    __wake_up(&test_queue, TASK_NORMAL, 0, (void *)(unsigned long)(POLLOUT | POLLRDNORM));
    KT_EXPECT_EQ(t, table.triggered, 1);
    table.triggered = 0;
    __wake_up(&test_queue, TASK_NORMAL, 0, nullptr);
    KT_EXPECT_EQ(t, table.triggered, 1);

    // Triggered already: no sleep, and the flag is cleared for the next
    // scan.
    // (Not sleeping is counted in switches, not timed: a stalled emulator
    // can let any length of time pass.)
    ktime_t far = ktime_get() + 10LL * NSEC_PER_SEC;
    unsigned long nvcsw = current->nvcsw;
    KT_EXPECT_EQ(t, poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, &far, 0), -EINTR);
    KT_EXPECT_EQ(t, current->nvcsw, nvcsw);
    KT_EXPECT_EQ(t, table.triggered, 0);
    // Not triggered, an end already past: timed out.
    ktime_t past = ktime_get() - 1;
    KT_EXPECT_EQ(t, poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, &past, 0), 0);

    poll_freewait(&table);
    KT_EXPECT_EQ(t, queue_length(), 0u);
    file_fixture_end(t, &f);
}

// Past the inline entries the registrations go to pages; each holds a
// file reference until poll_freewait takes every entry off its queue.
void registrations_hold_the_file(ktest *t)
{
    file_fixture f;
    if (file_fixture_begin(t, &f, FM_READ))
        return;
    f.fops.poll = queue_poll;
    init_waitqueue_head(&test_queue);
    // Two pages' worth and then some.
    registrations = N_INLINE_POLL_ENTRIES + 300;

    long before = file_count(f.file);
    struct poll_wqueues table;
    poll_initwait(&table);
    f.file->f_op->poll(f.file, &table.pt);
    KT_EXPECT_EQ(t, table.error, 0);
    KT_EXPECT(t, table.table != nullptr);
    KT_EXPECT_EQ(t, table.inline_index, N_INLINE_POLL_ENTRIES);
    KT_EXPECT_EQ(t, queue_length(), (unsigned int)registrations);
    KT_EXPECT_EQ(t, file_count(f.file), before + registrations);

    // A cleared callback registers nothing.
    table.pt._qproc = nullptr;
    f.file->f_op->poll(f.file, &table.pt);
    KT_EXPECT_EQ(t, queue_length(), (unsigned int)registrations);

    __wake_up(&test_queue, TASK_NORMAL, 0, nullptr);
    KT_EXPECT_EQ(t, table.triggered, 1);
    poll_freewait(&table);
    KT_EXPECT_EQ(t, queue_length(), 0u);
    KT_EXPECT_EQ(t, file_count(f.file), before);
    file_fixture_end(t, &f);
}

} // namespace

KTEST_SUITE(select, KTEST_CASE(slack_follows_the_time_left), KTEST_CASE(timeouts_become_end_times),
            KTEST_CASE(wake_keys_pick_the_waiters), KTEST_CASE(registrations_hold_the_file));
