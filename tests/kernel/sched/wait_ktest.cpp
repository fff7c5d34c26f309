// Wait queues and bit waits as one task sees them: the wake loop over
// entries whose wake functions record their calls, the prepare and finish
// steps with a pending signal, giving up an exclusive wait, and bit and
// counter waits whose action ends or satisfies them.  Sleeping and being
// woken by another task is in tests/kernel/sched/lock_tasks_ktest.cpp.
#include <tovix/bitops.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/wait.h>
#include <tovix/x86/thread_info.h>

namespace {

thread_info *ti() { return static_cast<thread_info *>(current->stack); }

class signal_pending_scope {
public:
    signal_pending_scope() { __atomic_or_fetch(&ti()->flags, 1u << TIF_SIGPENDING, __ATOMIC_SEQ_CST); }
    ~signal_pending_scope() { __atomic_and_fetch(&ti()->flags, ~(1u << TIF_SIGPENDING), __ATOMIC_SEQ_CST); }
};

// An entry whose wake function records the call and answers `answer`.
struct rec_entry {
    wait_queue_t wait;
    int answer;
    int calls;
    unsigned mode;
    int flags;
    void *key;
};

int record_wake(wait_queue_t *wait, unsigned mode, int flags, void *key)
{
    rec_entry *e = container_of(wait, rec_entry, wait);
    e->calls++;
    e->mode = mode;
    e->flags = flags;
    e->key = key;
    return e->answer;
}

void init_rec(rec_entry *e, int answer)
{
    memset(e, 0, sizeof(*e));
    e->wait.func = record_wake;
    e->wait.private_ = nullptr;
    INIT_LIST_HEAD(&e->wait.task_list);
    e->answer = answer;
}

void wake_loop_counts_exclusive_waiters(ktest *t)
{
    struct {
        int nr_exclusive;
        int first_excl_answer;
        int expect[4]; // calls of: shared 1, shared 2, exclusive 1, exclusive 2
    } cases[] = {
        {1, 1, {1, 1, 1, 0}},
        // A wake function that refuses does not use up the count.
        {1, 0, {1, 1, 1, 1}},
        {2, 1, {1, 1, 1, 1}},
        {0, 1, {1, 1, 1, 1}},
    };
    int key;
    for (auto &c : cases) {
        DECLARE_WAIT_QUEUE_HEAD(q);
        rec_entry e[4];
        init_rec(&e[0], 1);
        init_rec(&e[1], 1);
        init_rec(&e[2], c.first_excl_answer);
        init_rec(&e[3], 1);
        // Exclusive ones go to the tail, shared ones to the head, whatever
        // the order of arrival.
        add_wait_queue_exclusive(&q, &e[2].wait);
        add_wait_queue(&q, &e[0].wait);
        add_wait_queue_exclusive(&q, &e[3].wait);
        add_wait_queue(&q, &e[1].wait);
        KT_EXPECT_EQ(t, e[2].wait.flags, WQ_FLAG_EXCLUSIVE);
        KT_EXPECT_EQ(t, e[0].wait.flags, 0);
        __wake_up(&q, TASK_NORMAL, c.nr_exclusive, &key);
        for (int i = 0; i < 4; i++) {
            if (e[i].calls != c.expect[i])
                ktest_fail(t, __FILE__, __LINE__, "nr_exclusive %d: entry %d called %d times, expected %d",
                           c.nr_exclusive, i, e[i].calls, c.expect[i]);
            if (e[i].calls && (e[i].mode != TASK_NORMAL || e[i].flags != 0 || e[i].key != &key))
                ktest_fail(t, __FILE__, __LINE__, "entry %d: mode %u flags %d", i, e[i].mode, e[i].flags);
        }
        for (auto &x : e)
            remove_wait_queue(&q, &x.wait);
        KT_EXPECT(t, list_empty(&q.task_list));
    }
}

void sync_wake_flags(ktest *t)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    rec_entry e;
    init_rec(&e, 1);
    add_wait_queue_exclusive(&q, &e.wait);
    __wake_up_sync_key(&q, TASK_INTERRUPTIBLE, 1, nullptr);
    KT_EXPECT_EQ(t, e.flags, 1);
    KT_EXPECT_EQ(t, e.mode, TASK_INTERRUPTIBLE);
    __wake_up_sync(&q, TASK_NORMAL, 2);
    KT_EXPECT_EQ(t, e.flags, 0);
    KT_EXPECT_EQ(t, e.calls, 2);
    __wake_up_sync_key(nullptr, TASK_NORMAL, 1, nullptr);
    __wake_up_locked_key(&q, TASK_NORMAL, &q);
    KT_EXPECT_EQ(t, e.calls, 3);
    KT_EXPECT(t, e.key == &q);
    remove_wait_queue(&q, &e.wait);
}

void prepare_and_finish(ktest *t)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    rec_entry other;
    init_rec(&other, 1);
    add_wait_queue(&q, &other.wait);

    wait_queue_t w = {0, nullptr, nullptr, LIST_HEAD_INIT(w.task_list)};
    {
        signal_pending_scope sig;
        KT_EXPECT_EQ(t, prepare_to_wait_event(&q, &w, TASK_INTERRUPTIBLE), -ERESTARTSYS);
        KT_EXPECT(t, list_empty(&w.task_list));
        KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
        // Killable: only SIGKILL ends it, so it queues.
        KT_EXPECT_EQ(t, prepare_to_wait_event(&q, &w, TASK_KILLABLE), 0);
        KT_EXPECT_EQ(t, current->state, TASK_KILLABLE);
        KT_EXPECT(t, w.private_ == current);
        KT_EXPECT(t, w.func == autoremove_wake_function);
        KT_EXPECT(t, q.task_list.next == &w.task_list);
        // Already queued: stays where it is.
        KT_EXPECT_EQ(t, prepare_to_wait_event(&q, &w, TASK_KILLABLE), 0);
        KT_EXPECT(t, q.task_list.next == &w.task_list && w.task_list.next == &other.wait.task_list);
    }
    finish_wait(&q, &w);
    KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
    KT_EXPECT(t, list_empty(&w.task_list));

    // An exclusive entry joins at the tail.
    w.flags = WQ_FLAG_EXCLUSIVE;
    KT_EXPECT_EQ(t, prepare_to_wait_event(&q, &w, TASK_UNINTERRUPTIBLE), 0);
    KT_EXPECT(t, q.task_list.prev == &w.task_list);
    finish_wait(&q, &w);

    prepare_to_wait_exclusive(&q, &w, TASK_INTERRUPTIBLE);
    KT_EXPECT_EQ(t, current->state, TASK_INTERRUPTIBLE);
    KT_EXPECT(t, q.task_list.prev == &w.task_list);
    finish_wait(&q, &w);
    prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
    KT_EXPECT(t, q.task_list.next == &w.task_list);
    KT_EXPECT_EQ(t, w.flags, 0);
    finish_wait(&q, &w);
    KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
    remove_wait_queue(&q, &other.wait);
}

// Giving up an exclusive wait: a queued entry just leaves; one already
// woken and removed passes its wake-up on to the next exclusive waiter.
void abort_passes_the_wake_up_on(ktest *t)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    rec_entry next1, next2;
    init_rec(&next1, 1);
    init_rec(&next2, 1);
    add_wait_queue_exclusive(&q, &next1.wait);
    add_wait_queue_exclusive(&q, &next2.wait);
    wait_queue_t w = {WQ_FLAG_EXCLUSIVE, current, autoremove_wake_function, LIST_HEAD_INIT(w.task_list)};
    int key;

    prepare_to_wait_exclusive(&q, &w, TASK_INTERRUPTIBLE);
    abort_exclusive_wait(&q, &w, TASK_INTERRUPTIBLE, &key);
    KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
    KT_EXPECT(t, list_empty(&w.task_list));
    KT_EXPECT_EQ(t, next1.calls, 0);

    // Not queued (a wake function removed it): the next one gets the wake-up.
    abort_exclusive_wait(&q, &w, TASK_INTERRUPTIBLE, &key);
    KT_EXPECT_EQ(t, next1.calls, 1);
    KT_EXPECT(t, next1.key == &key);
    KT_EXPECT_EQ(t, next1.mode, TASK_INTERRUPTIBLE);
    KT_EXPECT_EQ(t, next2.calls, 0);
    remove_wait_queue(&q, &next1.wait);
    remove_wait_queue(&q, &next2.wait);
}

unsigned long bit_word;
int counter;
int action_calls;
int give_up(void *) { action_calls++; return -EINTR; }
int count_down(void *p)
{
    action_calls++;
    __atomic_sub_fetch((int *)p, 1, __ATOMIC_SEQ_CST);
    return 0;
}

void bit_waits_end_without_sleeping(ktest *t)
{
    action_calls = 0;
    bit_word = 0;
    KT_EXPECT_EQ(t, out_of_line_wait_on_bit(&bit_word, 3, give_up, TASK_UNINTERRUPTIBLE), 0);
    KT_EXPECT_EQ(t, action_calls, 0);
    // The bit lock takes a clear bit.
    KT_EXPECT_EQ(t, out_of_line_wait_on_bit_lock(&bit_word, 3, give_up, TASK_UNINTERRUPTIBLE), 0);
    KT_EXPECT_EQ(t, bit_word, 1ul << 3);
    KT_EXPECT_EQ(t, action_calls, 0);
    // Set: the action's code ends both waits after one call.
    KT_EXPECT_EQ(t, out_of_line_wait_on_bit(&bit_word, 3, give_up, TASK_UNINTERRUPTIBLE), -EINTR);
    KT_EXPECT_EQ(t, action_calls, 1);
    KT_EXPECT_EQ(t, out_of_line_wait_on_bit_lock(&bit_word, 3, give_up, TASK_UNINTERRUPTIBLE), -EINTR);
    KT_EXPECT_EQ(t, action_calls, 2);
    KT_EXPECT_EQ(t, bit_word, 1ul << 3);
    KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
    KT_EXPECT(t, !waitqueue_active(bit_waitqueue(&bit_word, 3)));

    counter = 0;
    KT_EXPECT_EQ(t, out_of_line_wait_on_atomic_t(&counter, give_up, TASK_UNINTERRUPTIBLE), 0);
    KT_EXPECT_EQ(t, action_calls, 2);
    counter = 2;
    KT_EXPECT_EQ(t, out_of_line_wait_on_atomic_t(&counter, count_down, TASK_UNINTERRUPTIBLE), 0);
    KT_EXPECT_EQ(t, action_calls, 4);
    KT_EXPECT_EQ(t, counter, 0);
    KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
}

// The wake functions of bit and counter waits refuse while the bit is set
// or the counter nonzero, and for another word or bit: the entry stays.
void bit_wake_functions_filter(ktest *t)
{
    bit_word = 1ul << 5;
    counter = 1;
    task_struct sleeper = {};
    sleeper.state = TASK_UNINTERRUPTIBLE;
    wait_bit_queue bq = {{&bit_word, 5}, {0, &sleeper, wake_bit_function, {}}};
    wait_bit_queue cq = {{&counter, -1}, {0, &sleeper, wake_atomic_t_function, {}}};
    wait_queue_head_t *bwq = bit_waitqueue(&bit_word, 5);
    wait_queue_head_t *cwq = bit_waitqueue(&counter, 0);
    INIT_LIST_HEAD(&bq.wait.task_list);
    INIT_LIST_HEAD(&cq.wait.task_list);
    add_wait_queue(bwq, &bq.wait);
    add_wait_queue(cwq, &cq.wait);

    wake_up_bit(&bit_word, 5);
    wake_up_atomic_t(&counter);
    struct wait_bit_key other_bit = {&bit_word, 4};
    bit_word = 0;
    KT_EXPECT_EQ(t, wake_bit_function(&bq.wait, TASK_NORMAL, 0, &other_bit), 0);
    struct wait_bit_key other_word = {&counter, 5};
    KT_EXPECT_EQ(t, wake_bit_function(&bq.wait, TASK_NORMAL, 0, &other_word), 0);
    KT_EXPECT(t, !list_empty(&bq.wait.task_list));
    KT_EXPECT(t, !list_empty(&cq.wait.task_list));
    KT_EXPECT_EQ(t, sleeper.state, TASK_UNINTERRUPTIBLE);
    remove_wait_queue(bwq, &bq.wait);
    remove_wait_queue(cwq, &cq.wait);
}

} // namespace

KTEST_SUITE(waitqueue, KTEST_CASE(wake_loop_counts_exclusive_waiters), KTEST_CASE(sync_wake_flags),
            KTEST_CASE(prepare_and_finish), KTEST_CASE(abort_passes_the_wake_up_on),
            KTEST_CASE(bit_waits_end_without_sleeping), KTEST_CASE(bit_wake_functions_filter));
