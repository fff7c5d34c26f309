// Counting semaphores: the paths that never wait, and the sleeping ones
// with host threads as tasks (tests/host/support/sched_host.cpp).
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tovix/errno.h>
#include <tovix/semaphore.h>

#include "support/host_sched.h"
#include "support/host_wait.h"

namespace {

DEFINE_SEMAPHORE(static_sem);

// Waits until n more tasks than `base` went to sleep.
void wait_for_sleepers(int base, int n)
{
    host_wait::until([&] { return host_sleeps() >= base + n; }, std::chrono::microseconds(100));
    ASSERT_GE(host_sleeps(), base + n);
}

size_t queued(struct semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    size_t n = 0;
    for (list_head *p = sem->wait_list.next; p != &sem->wait_list; p = p->next)
        n++;
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return n;
}

TEST(Semaphore, CountsHoldersAndRefusesTheOneTooMany)
{
    struct semaphore sem;
    sema_init(&sem, 2);
    EXPECT_EQ(0, down_trylock(&sem));
    down(&sem);
    EXPECT_EQ(0u, sem.count);
    // Unlike the spinlock and mutex trylocks: 1 means "not taken", and the
    // caller is not queued.
    EXPECT_EQ(1, down_trylock(&sem));
    EXPECT_EQ(0u, sem.count);
    EXPECT_TRUE(list_empty(&sem.wait_list));
    up(&sem);
    EXPECT_EQ(0, down_trylock(&sem));
    up(&sem);
    up(&sem);
    EXPECT_EQ(2u, sem.count);
    EXPECT_TRUE(list_empty(&sem.wait_list));
}

TEST(Semaphore, StaticDefinitionStartsAsAMutex)
{
    EXPECT_EQ(1u, static_sem.count);
    EXPECT_TRUE(list_empty(&static_sem.wait_list));
    EXPECT_EQ(0, down_trylock(&static_sem));
    EXPECT_EQ(1, down_trylock(&static_sem));
    up(&static_sem);
    EXPECT_EQ(1u, static_sem.count);
}

// A zero or negative timeout on an empty semaphore answers at once, and a
// signal already pending ends an interruptible wait before it sleeps.
TEST(Semaphore, WaitsThatEndBeforeSleeping)
{
    struct semaphore sem;
    sema_init(&sem, 0);
    int base = host_sleeps();
    EXPECT_EQ(-ETIME, down_timeout(&sem, 0));
    EXPECT_EQ(-ETIME, down_timeout(&sem, -5));
    host_set_signal_pending(host_current_task(), true);
    EXPECT_EQ(-EINTR, down_interruptible(&sem));
    // Killable waits end only for SIGKILL, which nobody sends yet; a plain
    // down ignores signals.  Both still end at the timeout's edge here.
    EXPECT_EQ(-ETIME, down_timeout(&sem, 0));
    host_set_signal_pending(host_current_task(), false);
    EXPECT_EQ(base, host_sleeps());
    EXPECT_TRUE(list_empty(&sem.wait_list));
    EXPECT_EQ(0u, sem.count);
    // Nobody is left queued: the next up raises the count.
    up(&sem);
    EXPECT_EQ(1u, sem.count);
}

TEST(Semaphore, FiniteTimeoutRunsOut)
{
    struct semaphore sem;
    sema_init(&sem, 0);
    EXPECT_EQ(-ETIME, down_timeout(&sem, 20));
    EXPECT_TRUE(list_empty(&sem.wait_list));
    EXPECT_EQ(0u, sem.count);
}

// up hands the unit to the sleepers in arrival order without raising the
// count.
TEST(Semaphore, UpHandsOverInArrivalOrder)
{
    struct semaphore sem;
    sema_init(&sem, 0);
    std::vector<int> order;
    std::mutex order_lock;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++) {
        int base = host_sleeps();
        threads.emplace_back([&, i] {
            down(&sem);
            std::lock_guard<std::mutex> l(order_lock);
            order.push_back(i);
        });
        wait_for_sleepers(base, 1);
    }
    EXPECT_EQ(3u, queued(&sem));
    for (int i = 0; i < 3; i++) {
        up(&sem);
        EXPECT_EQ(0u, sem.count);
        EXPECT_EQ((size_t)(2 - i), queued(&sem));
        host_wait::until(
            [&] {
                std::lock_guard<std::mutex> l(order_lock);
                return order.size() == (size_t)i + 1;
            },
            std::chrono::microseconds(100));
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
    EXPECT_EQ(0u, sem.count);
}

// A sleeper that up already picked owns the unit even if a signal is
// pending by the time it runs; one interrupted before being picked gives
// up and the next up serves the count.
TEST(Semaphore, HandOverWinsOverALaterSignal)
{
    struct semaphore sem;
    sema_init(&sem, 0);
    std::atomic<task_struct *> task{nullptr};
    std::atomic<int> result{1};
    int base = host_sleeps();
    std::thread t([&] {
        task = host_current_task();
        result = down_interruptible(&sem);
    });
    wait_for_sleepers(base, 1);
    host_set_signal_pending(task, true);
    up(&sem);
    t.join();
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(0u, sem.count);
    EXPECT_TRUE(list_empty(&sem.wait_list));
}

// Six threads through a semaphore of two: never more than two inside, and
// every unit comes back.
TEST(Semaphore, NeverMoreHoldersThanUnits)
{
    struct semaphore sem;
    sema_init(&sem, 2);
    std::atomic<int> inside{0}, worst{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; i++)
        threads.emplace_back([&] {
            for (int j = 0; j < 400; j++) {
                down(&sem);
                int n = ++inside;
                int w = worst.load();
                while (n > w && !worst.compare_exchange_weak(w, n)) {
                }
                if (j % 64 == 0)
                    std::this_thread::yield();
                --inside;
                up(&sem);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_LE(worst.load(), 2);
    EXPECT_EQ(2u, sem.count);
    EXPECT_TRUE(list_empty(&sem.wait_list));
}

} // namespace
