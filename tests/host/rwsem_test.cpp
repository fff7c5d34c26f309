// Read-write semaphores: the count word through the uncontended paths, the
// trylocks against every kind of holder, real threads racing on the fast
// paths, and the queue with host threads as sleeping tasks
// (tests/host/support/sched_host.cpp): reader batches, a writer behind
// readers, downgrade_write.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tovix/rwsem.h>

#include "support/host_sched.h"
#include "support/host_wait.h"

namespace {

constexpr s32 kWriter = RWSEM_ACTIVE_WRITE_BIAS;              // 0xffff0001
constexpr s32 kSleepers = RWSEM_WAITING_BIAS;                 // 0xffff0000
constexpr s32 kWriterAndSleepers = RWSEM_WAITING_BIAS + kWriter;

DECLARE_RWSEM(static_sem);

TEST(Rwsem, InitialisedFree)
{
    rw_semaphore sem;
    sem.count = 77;
    init_rwsem(&sem);
    for (rw_semaphore *s : {&sem, &static_sem}) {
        EXPECT_EQ(s->count, RWSEM_UNLOCKED_VALUE);
        EXPECT_TRUE(list_empty(&s->wait_list));
        EXPECT_EQ(s->owner, nullptr);
    }
    EXPECT_EQ((u32)kWriter, 0xffff0001u);
    EXPECT_EQ((u32)kSleepers, 0xffff0000u);
}

TEST(Rwsem, CountThroughTheFastPaths)
{
    rw_semaphore sem;
    init_rwsem(&sem);
    for (int i = 1; i <= 3; i++) {
        down_read(&sem);
        EXPECT_EQ(sem.count, i);
    }
    for (int i = 2; i >= 0; i--) {
        up_read(&sem);
        EXPECT_EQ(sem.count, i);
    }
    down_write(&sem);
    EXPECT_EQ(sem.count, kWriter);
    up_write(&sem);
    EXPECT_EQ(sem.count, 0);
    EXPECT_EQ(sem.owner, nullptr);
}

TEST(Rwsem, TrylocksAgainstEveryHolder)
{
    struct {
        s32 count;
        bool read_ok, write_ok;
    } cases[] = {
        {0, true, true},
        {1, true, false},
        {0xfffe, true, false},         // many readers
        {kWriter, false, false},
        // Sleepers queued, nobody active: readers line up behind them, a
        // writer may go ahead of them.
        {kSleepers, false, true},
        {kSleepers + 2, false, false}, // readers active, sleepers queued
        {kWriterAndSleepers, false, false},
    };
    for (auto &c : cases) {
        rw_semaphore sem;
        init_rwsem(&sem);
        sem.count = c.count;
        EXPECT_EQ(down_read_trylock(&sem), c.read_ok ? 1 : 0) << std::hex << c.count;
        EXPECT_EQ(sem.count, c.read_ok ? c.count + 1 : c.count) << std::hex << c.count;
        sem.count = c.count;
        EXPECT_EQ(down_write_trylock(&sem), c.write_ok ? 1 : 0) << std::hex << c.count;
        EXPECT_EQ(sem.count, c.write_ok ? c.count + kWriter : c.count) << std::hex << c.count;
    }
}

// A writer finding only sleepers takes the semaphore at once; its release
// then finds the count negative and looks for somebody to wake, finding
// the queue empty.
TEST(Rwsem, WriterAheadOfSleepers)
{
    rw_semaphore sem;
    init_rwsem(&sem);
    sem.count = kSleepers;
    down_write(&sem);
    EXPECT_EQ(sem.count, kWriterAndSleepers);
    up_write(&sem);
    EXPECT_EQ(sem.count, kSleepers);
}

s32 count_of(rw_semaphore *sem) { return __atomic_load_n(&sem->count, __ATOMIC_SEQ_CST); }

void wait_for_sleepers(int base, int n)
{
    host_wait::until([&] { return host_sleeps() >= base + n; }, std::chrono::microseconds(100));
    ASSERT_GE(host_sleeps(), base + n);
}

// Waits until the flag reaches `want` (the threads' progress).
void wait_until(std::atomic<int> &v, int want)
{
    host_wait::until([&] { return v.load() >= want; }, std::chrono::microseconds(100));
    ASSERT_GE(v.load(), want);
}

// Host threads that take the semaphore for reading or writing, tell when
// they hold it, and hold it until released.
class holders {
public:
    explicit holders(rw_semaphore *sem) : sem_(sem) {}
    ~holders()
    {
        release_.store(true);
        for (auto &t : threads_)
            t.join();
    }
    // Starts one and waits until it sleeps on the queue.
    void queue(bool writer)
    {
        int base = host_sleeps();
        threads_.emplace_back([this, writer] {
            writer ? down_write(sem_) : down_read(sem_);
            (writer ? writers_in : readers_in)++;
            while (!release_.load() && !release_one_.load())
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            writer ? up_write(sem_) : up_read(sem_);
            done++;
        });
        wait_for_sleepers(base, 1);
    }
    void release_all() { release_.store(true); }

    std::atomic<int> readers_in{0}, writers_in{0}, done{0};

private:
    rw_semaphore *sem_;
    std::vector<std::thread> threads_;
    std::atomic<bool> release_{false}, release_one_{false};
};

// A writer holds; three readers, a writer and two readers queue behind it.
// Its release grants the three front readers together (the queued writer
// keeps the waiting bias in place); the last of them wakes the writer, and
// the writer's release grants the last two readers and removes the bias.
TEST(Rwsem, ReaderBatchesAroundAQueuedWriter)
{
    rw_semaphore sem;
    init_rwsem(&sem);
    down_write(&sem);
    EXPECT_EQ(sem.owner, host_current_task());

    holders front(&sem);
    for (int i = 0; i < 3; i++)
        front.queue(false);
    EXPECT_EQ(count_of(&sem), kWriterAndSleepers);
    holders writer(&sem);
    writer.queue(true);
    holders back(&sem);
    for (int i = 0; i < 2; i++)
        back.queue(false);
    EXPECT_EQ(count_of(&sem), kWriterAndSleepers);
    EXPECT_EQ(front.readers_in.load() + writer.writers_in.load() + back.readers_in.load(), 0);

    up_write(&sem);
    wait_until(front.readers_in, 3);
    EXPECT_EQ(count_of(&sem), kSleepers + 3);
    EXPECT_EQ(writer.writers_in.load(), 0);
    EXPECT_EQ(back.readers_in.load(), 0);

    front.release_all();
    wait_until(writer.writers_in, 1);
    EXPECT_EQ(count_of(&sem), kWriterAndSleepers);
    EXPECT_EQ(back.readers_in.load(), 0);

    writer.release_all();
    wait_until(back.readers_in, 2);
    EXPECT_EQ(count_of(&sem), 2);

    back.release_all();
    wait_until(back.done, 2);
    EXPECT_EQ(count_of(&sem), 0);
    EXPECT_TRUE(list_empty(&sem.wait_list));
}

// Readers hold; a writer queues, then a reader arrives and queues behind it
// (it sees the count negative).  The last reader's release wakes the
// writer; earlier releases do not.
TEST(Rwsem, WriterBehindReaders)
{
    rw_semaphore sem;
    init_rwsem(&sem);
    holders readers(&sem);
    std::atomic<int> held{0};
    std::vector<std::thread> early;
    std::atomic<bool> go{false};
    for (int i = 0; i < 3; i++)
        early.emplace_back([&] {
            down_read(&sem);
            held++;
            while (!go.load())
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            up_read(&sem);
        });
    wait_until(held, 3);
    EXPECT_EQ(count_of(&sem), 3);

    holders writer(&sem);
    writer.queue(true);
    EXPECT_EQ(count_of(&sem), kSleepers + 3);
    readers.queue(false);
    EXPECT_EQ(count_of(&sem), kSleepers + 3);
    EXPECT_EQ(writer.writers_in.load(), 0);

    go.store(true);
    for (auto &t : early)
        t.join();
    wait_until(writer.writers_in, 1);
    EXPECT_EQ(count_of(&sem), kWriterAndSleepers);
    EXPECT_EQ(readers.readers_in.load(), 0);
    writer.release_all();
    wait_until(readers.readers_in, 1);
    EXPECT_EQ(count_of(&sem), 1);
    readers.release_all();
    wait_until(readers.done, 1);
    EXPECT_EQ(count_of(&sem), 0);
}

// downgrade_write lets in the readers at the front without an extra grant
// and leaves the writer queued behind them asleep.
TEST(Rwsem, DowngradeLetsTheFrontReadersIn)
{
    rw_semaphore sem;
    init_rwsem(&sem);
    down_write(&sem);
    holders front(&sem);
    front.queue(false);
    front.queue(false);
    holders writer(&sem);
    writer.queue(true);
    holders back(&sem);
    back.queue(false);

    downgrade_write(&sem);
    EXPECT_EQ(sem.owner, nullptr);
    wait_until(front.readers_in, 2);
    // This task's read hold, the two granted readers, and the bias of the
    // two still queued.
    EXPECT_EQ(count_of(&sem), kSleepers + 3);
    EXPECT_EQ(writer.writers_in.load(), 0);
    EXPECT_EQ(back.readers_in.load(), 0);

    up_read(&sem);
    front.release_all();
    wait_until(writer.writers_in, 1);
    writer.release_all();
    wait_until(back.readers_in, 1);
    back.release_all();
    wait_until(back.done, 1);
    EXPECT_EQ(count_of(&sem), 0);
    EXPECT_TRUE(list_empty(&sem.wait_list));
}

// Sleeping readers and writers under real contention: a writer is never
// inside together with anybody, and everything is handed back.
TEST(Rwsem, ContendedExclusion)
{
    constexpr int kThreads = 6;
    rw_semaphore sem;
    init_rwsem(&sem);
    std::atomic<int> readers{0}, writers{0}, violations{0};
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; id++)
        threads.emplace_back([&, id] {
            for (int i = 0; i < 1500; i++) {
                if ((i + id) % 3 == 0) {
                    down_write(&sem);
                    if (writers.fetch_add(1) != 0 || readers.load() != 0)
                        violations++;
                    if (i % 16 == 0)
                        std::this_thread::yield();
                    writers.fetch_sub(1);
                    if (i % 5 == 0) {
                        readers.fetch_add(1);
                        downgrade_write(&sem);
                        if (writers.load() != 0)
                            violations++;
                        readers.fetch_sub(1);
                        up_read(&sem);
                    } else {
                        up_write(&sem);
                    }
                } else {
                    down_read(&sem);
                    readers.fetch_add(1);
                    if (writers.load() != 0)
                        violations++;
                    if (i % 16 == 0)
                        std::this_thread::yield();
                    readers.fetch_sub(1);
                    up_read(&sem);
                }
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(count_of(&sem), 0);
    EXPECT_TRUE(list_empty(&sem.wait_list));
}

// Threads race readers against writers through the paths that never wait:
// a writer is never inside together with anybody, readers share.
TEST(Rwsem, TrylocksExcludeUnderRaces)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    rw_semaphore sem;
    init_rwsem(&sem);
    std::atomic<int> readers{0}, writers{0}, violations{0}, max_readers{0};
    std::atomic<long> reads{0}, writes{0};

    auto worker = [&](int id) {
        for (int i = 0; i < kRounds; i++) {
            if ((i + id) % 4 == 0) {
                if (!down_write_trylock(&sem))
                    continue;
                if (writers.fetch_add(1) != 0 || readers.load() != 0)
                    violations++;
                writes++;
                writers.fetch_sub(1);
                up_write(&sem);
            } else {
                if (!down_read_trylock(&sem))
                    continue;
                int r = readers.fetch_add(1) + 1;
                int m = max_readers.load();
                while (r > m && !max_readers.compare_exchange_weak(m, r)) {
                }
                if (writers.load() != 0)
                    violations++;
                reads++;
                readers.fetch_sub(1);
                up_read(&sem);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back(worker, i);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(writes.load(), 0);
    EXPECT_EQ(sem.count, 0);
}

// Plain down_read never has to wait while only readers are about.
TEST(Rwsem, ConcurrentReadersNeverWait)
{
    constexpr int kThreads = 6;
    rw_semaphore sem;
    init_rwsem(&sem);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&] {
            for (int j = 0; j < 50000; j++) {
                down_read(&sem);
                EXPECT_GT(sem.count, 0);
                up_read(&sem);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(sem.count, 0);
}

} // namespace
