// Read-write semaphores: the count word through the uncontended paths, the
// trylocks against every kind of holder, real threads racing on the fast
// paths, and the contended cases that cannot wait yet.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tovix/rwsem.h>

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

TEST(Rwsem, ContendedAcquisitionsCannotWaitYet)
{
    rw_semaphore sem;
    init_rwsem(&sem);
    down_write(&sem);
    EXPECT_DEATH(down_read(&sem), "rw_semaphore sleeping path");
    EXPECT_DEATH(down_write(&sem), "rw_semaphore sleeping path");
    up_write(&sem);
    down_read(&sem);
    EXPECT_DEATH(down_write(&sem), "rw_semaphore sleeping path");
    up_read(&sem);
    EXPECT_EQ(sem.count, 0);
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
