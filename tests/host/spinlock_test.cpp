// The lock-word arithmetic that other CPUs race on: ticket spinlocks,
// queued reader-writer locks, sequence counts and the pipeline's pending
// log, run with real threads.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/host_wait.h"

#include <tovix/oflux.h>
#include <tovix/seqlock.h>
#include <tovix/spinlock.h>

// Controls of the host interrupt/preemption stand-ins.
int host_preempt_schedule_calls();
int host_unstall_calls();
int host_bh_enable_calls();
void host_reset_irq_state();

namespace {

using namespace std::chrono_literals;

constexpr int kStart = (int)PREEMPT_NEED_RESCHED; // preemptible, nothing pending

// Spins until pred holds, or until the wait is plainly stuck.
template <typename Pred> bool wait_for(Pred pred) { return host_wait::until(pred); }

class SpinlockTest : public ::testing::Test {
protected:
    void SetUp() override { host_reset_irq_state(); }
};

TEST_F(SpinlockTest, TicketWordStates)
{
    struct {
        u16 word;
        bool locked, contended;
    } cases[] = {
        {0x0000, false, false}, {0x0101, false, false}, {0x0201, true, false},
        {0x0301, true, true},   {0x00ff, true, false},  {0x01ff, true, true}, // tail wrapped past head
        {0xffff, false, false},
    };
    for (auto &c : cases) {
        arch_spinlock_t l;
        l.head_tail = c.word;
        EXPECT_EQ(arch_spin_is_locked(&l) != 0, c.locked) << std::hex << c.word;
        EXPECT_EQ(arch_spin_is_contended(&l) != 0, c.contended) << std::hex << c.word;
    }
}

TEST_F(SpinlockTest, TicketsWrapAt256)
{
    DEFINE_SPINLOCK(lock);
    for (int i = 0; i < 256; i++) {
        spin_lock(&lock);
        EXPECT_EQ(lock.rlock.raw_lock.tickets.tail, (u8)(i + 1));
        EXPECT_EQ(lock.rlock.raw_lock.tickets.head, (u8)i);
        spin_unlock(&lock);
    }
    EXPECT_EQ(lock.rlock.raw_lock.head_tail, 0);
    EXPECT_EQ(host_preempt_count, kStart);

    // Taking it from 0xffff crosses the wrap too.
    lock.rlock.raw_lock.head_tail = 0xffff;
    ASSERT_TRUE(spin_trylock(&lock));
    EXPECT_EQ(lock.rlock.raw_lock.head_tail, 0x00ff);
    spin_unlock(&lock);
    EXPECT_EQ(lock.rlock.raw_lock.head_tail, 0x0000);
}

TEST_F(SpinlockTest, TrylockOnHeldLockFailsAndLeavesCount)
{
    DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    EXPECT_EQ(host_preempt_count, kStart + 1);
    u16 word = lock.rlock.raw_lock.head_tail;
    EXPECT_EQ(spin_trylock(&lock), 0);
    EXPECT_EQ(spin_trylock_bh(&lock), 0);
    EXPECT_EQ(lock.rlock.raw_lock.head_tail, word); // no ticket taken
    EXPECT_EQ(host_preempt_count, kStart + 1);
    EXPECT_EQ(host_preempt_schedule_calls(), 0);
    spin_unlock(&lock);
    EXPECT_EQ(host_preempt_count, kStart);
}

TEST_F(SpinlockTest, PreemptionCountThroughEveryForm)
{
    DEFINE_SPINLOCK(lock);
    DEFINE_RWLOCK(rw);
    unsigned long flags;

    spin_lock_bh(&lock);
    EXPECT_EQ(host_preempt_count, kStart + 0x201);
    EXPECT_TRUE(in_softirq());
    EXPECT_FALSE(in_serving_softirq());
    spin_unlock_bh(&lock);
    EXPECT_EQ(host_bh_enable_calls(), 1);
    EXPECT_EQ(host_preempt_count, kStart);

    read_lock_irqsave(&rw, flags);
    EXPECT_EQ(host_preempt_count, kStart + 1);
    EXPECT_EQ(flags, 0x200ul);
    read_unlock_irqrestore(&rw, flags);
    write_lock_bh(&rw);
    EXPECT_EQ(host_preempt_count, kStart + 0x201);
    write_unlock_bh(&rw);
    EXPECT_EQ(spin_trylock_bh(&lock), 1);
    EXPECT_EQ(host_preempt_count, kStart + 0x201);
    spin_unlock_bh(&lock);

    local_bh_disable();
    preempt_disable();
    EXPECT_EQ(host_preempt_count, kStart + 0x201);
    preempt_enable();
    local_bh_enable();
    EXPECT_EQ(host_preempt_count, kStart);
    EXPECT_EQ(host_preempt_schedule_calls(), 0);
}

// A release that makes the whole word 0 (preemptible, reschedule pending)
// goes through the preemption thunk; one that leaves a level held does not.
TEST_F(SpinlockTest, ReleaseReschedulesOnlyWhenCountDropsToZero)
{
    DEFINE_SPINLOCK(a);
    DEFINE_SPINLOCK(b);
    host_preempt_count = 0; // a reschedule is pending
    spin_lock(&a);
    spin_lock(&b);
    spin_unlock(&b);
    EXPECT_EQ(host_preempt_schedule_calls(), 0);
    spin_unlock(&a);
    EXPECT_EQ(host_preempt_schedule_calls(), 1);
    EXPECT_EQ(host_preempt_count, 0);
}

TEST_F(SpinlockTest, IrqsaveWordsAndNesting)
{
    DEFINE_SPINLOCK(a);
    DEFINE_SPINLOCK(b);
    unsigned long fa, fb, fl;

    spin_lock_irqsave(&a, fa);
    EXPECT_EQ(fa, 0x200ul);
    EXPECT_TRUE(irqs_disabled());
    spin_lock_irqsave(&b, fb);
    EXPECT_EQ(fb, 0ul);
    spin_unlock_irqrestore(&b, fb);
    EXPECT_TRUE(irqs_disabled());
    EXPECT_EQ(host_unstall_calls(), 0);
    spin_unlock_irqrestore(&a, fa);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(host_unstall_calls(), 1);

    // The words are those of local_irq_save and may be swapped between the
    // two families.
    local_irq_save(fl);
    EXPECT_EQ(fl, 0x200ul);
    spin_lock_irqsave(&a, fa);
    EXPECT_EQ(fa, 0ul);
    spin_unlock_irqrestore(&a, fl);
    EXPECT_FALSE(irqs_disabled());
    local_irq_disable();
    local_irq_restore(fa);
    EXPECT_TRUE(irqs_disabled());
    local_irq_enable();
    EXPECT_EQ(host_preempt_count, kStart);
}

TEST_F(SpinlockTest, ManyThreadsCountCorrectly)
{
    DEFINE_SPINLOCK(lock);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                unsigned long flags;
                spin_lock_irqsave(&lock, flags);
                long v = counter;
                counter = v + 1;
                spin_unlock_irqrestore(&lock, flags);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 4 * 10000);
    EXPECT_FALSE(spin_is_locked(&lock));
}

// Waiters are served in the order they took their tickets.
TEST_F(SpinlockTest, WaitersServedInTicketOrder)
{
    DEFINE_SPINLOCK(lock);
    std::vector<int> order;
    spin_lock(&lock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            spin_lock(&lock);
            order.push_back(t);
            spin_unlock(&lock);
        });
        // The next thread starts only once this one holds its ticket.
        ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&lock.rlock.raw_lock.tickets.tail, __ATOMIC_SEQ_CST) == t + 2; }));
    }
    EXPECT_TRUE(spin_is_contended(&lock));
    spin_unlock(&lock);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// ---- Reader-writer locks.

class RwlockTest : public SpinlockTest {};

TEST_F(RwlockTest, ReadersShareWritersExclude)
{
    DEFINE_RWLOCK(rw);
    read_lock(&rw);
    EXPECT_EQ(read_trylock(&rw), 1);
    EXPECT_EQ(rw.raw_lock.cnts, 2 * _QR_BIAS);
    EXPECT_EQ(write_trylock(&rw), 0);
    read_unlock(&rw);
    read_unlock(&rw);
    EXPECT_EQ(write_trylock(&rw), 1);
    EXPECT_EQ(rw.raw_lock.cnts, _QW_LOCKED);
    EXPECT_EQ(read_trylock(&rw), 0);
    EXPECT_EQ(write_trylock(&rw), 0);
    EXPECT_EQ(rw.raw_lock.cnts, _QW_LOCKED); // failed tries leave no trace
    write_unlock(&rw);
    EXPECT_EQ(rw.raw_lock.cnts, 0u);
    EXPECT_EQ(host_preempt_count, kStart);
}

TEST_F(RwlockTest, WriteUnlockKeepsReaderIncrements)
{
    DEFINE_RWLOCK(rw);
    write_lock(&rw);
    // An interrupt-context reader has added itself while waiting.
    __atomic_fetch_add(&rw.raw_lock.cnts, _QR_BIAS, __ATOMIC_SEQ_CST);
    write_unlock(&rw);
    EXPECT_EQ(rw.raw_lock.cnts, _QR_BIAS);
}

// A writer that finds readers announces itself; task-context readers then
// queue behind it, interrupt-context readers still get in, and the writer
// takes over only when the count is exactly "writer waiting".
TEST_F(RwlockTest, WaitingWriterHoldsBackTaskReadersOnly)
{
    DEFINE_RWLOCK(rw);
    std::atomic<bool> writer_in{false}, task_reader_in{false}, irq_reader_done{false};

    read_lock(&rw);
    std::thread writer([&] {
        write_lock(&rw);
        writer_in = true;
        write_unlock(&rw);
    });
    ASSERT_TRUE(wait_for([&] { return (__atomic_load_n(&rw.raw_lock.cnts, __ATOMIC_SEQ_CST) & 0xff) == _QW_WAITING; }));

    std::thread task_reader([&] {
        read_lock(&rw);
        task_reader_in = true;
        read_unlock(&rw);
    });
    std::thread irq_reader([&] {
        host_preempt_count += (int)HARDIRQ_OFFSET;
        read_lock(&rw);
        read_unlock(&rw);
        host_preempt_count -= (int)HARDIRQ_OFFSET;
        irq_reader_done = true;
    });
    ASSERT_TRUE(wait_for([&] { return irq_reader_done.load(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(task_reader_in);
    EXPECT_FALSE(writer_in);
    EXPECT_EQ(read_trylock(&rw), 0);

    read_unlock(&rw);
    writer.join();
    task_reader.join();
    irq_reader.join();
    EXPECT_TRUE(writer_in);
    EXPECT_TRUE(task_reader_in);
    EXPECT_EQ(rw.raw_lock.cnts, 0u);
}

TEST_F(RwlockTest, ReadersAndWritersUnderLoad)
{
    DEFINE_RWLOCK(rw);
    long a = 0, b = 0;
    std::atomic<long> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                write_lock(&rw);
                a++;
                b++;
                write_unlock(&rw);
            }
        });
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                read_lock(&rw);
                if (__atomic_load_n(&a, __ATOMIC_RELAXED) != __atomic_load_n(&b, __ATOMIC_RELAXED))
                    torn++;
                read_unlock(&rw);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(a, 3 * 20000);
    EXPECT_EQ(rw.raw_lock.cnts, 0u);
}

// ---- Sequence locks.

TEST_F(SpinlockTest, SeqlockReaderRetriesAcrossWrite)
{
    DEFINE_SEQLOCK(sl);
    unsigned int start = read_seqbegin(&sl);
    EXPECT_FALSE(read_seqretry(&sl, start));
    write_seqlock(&sl);
    EXPECT_EQ(sl.seqcount.sequence & 1, 1u);
    write_sequnlock(&sl);
    EXPECT_TRUE(read_seqretry(&sl, start));
    start = read_seqbegin(&sl);
    EXPECT_EQ(start, 2u);
    EXPECT_FALSE(read_seqretry(&sl, start));
}

TEST_F(SpinlockTest, SeqlockReadersNeverSeeTornData)
{
    DEFINE_SEQLOCK(sl);
    long a = 0, b = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0}, reads{0};
    std::thread writer([&] {
        wait_for([&] { return reads > 0; });
        for (int i = 0; i < 100000; i++) {
            write_seqlock(&sl);
            __atomic_store_n(&a, i, __ATOMIC_RELAXED);
            __atomic_store_n(&b, -i, __ATOMIC_RELAXED);
            write_sequnlock(&sl);
        }
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            long x, y;
            unsigned int seq;
            do {
                seq = read_seqbegin(&sl);
                x = __atomic_load_n(&a, __ATOMIC_RELAXED);
                y = __atomic_load_n(&b, __ATOMIC_RELAXED);
            } while (read_seqretry(&sl, seq));
            if (x != -y)
                torn++;
            reads++;
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(torn, 0);
}

// ---- The pipeline's pending log.

TEST(OfluxLogTest, PullsHighestFirstAndCollapsesRepeats)
{
    auto p = std::make_unique<oflux_percpu_domain_data>();
    for (unsigned int irq : {5u, 40u, 2339u, 40u, 2321u, 0u})
        oflux_log_mark(p.get(), irq);
    EXPECT_TRUE(oflux_log_pending(p.get()));
    std::vector<int> got;
    for (int irq; (irq = oflux_log_pull_highest(p.get())) >= 0;)
        got.push_back(irq);
    EXPECT_EQ(got, (std::vector<int>{2339, 2321, 40, 5, 0}));
    EXPECT_FALSE(oflux_log_pending(p.get()));
    EXPECT_EQ(p->irqpend_himap, 0u);
    for (u32 w : p->irqpend_mdmap)
        EXPECT_EQ(w, 0u);
}

TEST(OfluxLogTest, ClearKeepsSummariesOfNeighbours)
{
    auto p = std::make_unique<oflux_percpu_domain_data>();
    oflux_log_mark(p.get(), 33);
    oflux_log_mark(p.get(), 34);
    oflux_log_mark(p.get(), 1030);
    EXPECT_TRUE(oflux_log_clear(p.get(), 33));
    EXPECT_FALSE(oflux_log_clear(p.get(), 33));
    EXPECT_EQ(p->irqpend_mdmap[0], 1u << 1); // word 1 still holds 34
    EXPECT_TRUE(oflux_log_clear(p.get(), 34));
    EXPECT_EQ(p->irqpend_mdmap[0], 0u);
    EXPECT_EQ(p->irqpend_himap, 1u << 1); // only 1030's group is left
    EXPECT_EQ(oflux_log_pull_highest(p.get()), 1030);
    EXPECT_EQ(oflux_log_pull_highest(p.get()), -1);

    oflux_held_set(p.get(), 77);
    EXPECT_TRUE(oflux_held_test_and_clear(p.get(), 77));
    EXPECT_FALSE(oflux_held_test_and_clear(p.get(), 77));
}

// Another CPU marks IRQs pending in a log while its owner marks and
// replays IRQs sharing the same words at every level.  Every remote mark
// must be replayed: the remote side waits for each one before marking the
// same IRQ again, so a lost mark shows as a wait that never ends.
TEST(OfluxLogTest, RemoteMarksSurviveOwnerUpdates)
{
    auto p = std::make_unique<oflux_percpu_domain_data>();
    const unsigned int own[] = {0, 1, 33, 1025, 2336};
    const unsigned int remote[] = {2, 34, 63, 1026, 2047, 2340, 2367};
    constexpr int kRounds = 20000;

    std::vector<std::atomic<long>> replayed(OFLUX_NR_IRQS);
    std::atomic<bool> done{false};
    std::atomic<bool> lost{false};

    // The owner marks its own IRQs only while the other CPU marks: a mark
    // of its own would otherwise repair a summary bit lost in the race.
    std::atomic<bool> marking{false};
    std::thread owner([&] {
        unsigned int k = 0;
        while (!done) {
            if (marking)
                oflux_log_mark(p.get(), own[k++ % std::size(own)]);
            bool pulled = false;
            for (int irq; (irq = oflux_log_pull_highest(p.get())) >= 0; pulled = true)
                replayed[irq]++;
            // Nothing to replay: let the marking side run where both
            // share a CPU, rather than spin out the scheduler's slice.
            if (!pulled)
                std::this_thread::yield();
        }
    });

    std::thread other_cpu([&] {
        for (int round = 1; round <= kRounds && !lost; round++) {
            marking = true;
            for (unsigned int irq : remote)
                oflux_log_mark(p.get(), irq);
            marking = false;
            for (unsigned int irq : remote)
                if (!wait_for([&] { return replayed[irq] == round; })) {
                    lost = true;
                    break;
                }
        }
        done = true;
    });

    other_cpu.join();
    owner.join();
    EXPECT_FALSE(lost) << "a remote mark was never replayed";
    for (unsigned int irq : remote)
        EXPECT_EQ(replayed[irq], kRounds) << "IRQ " << irq;
    EXPECT_EQ(oflux_log_pull_highest(p.get()), -1);
}

} // namespace
