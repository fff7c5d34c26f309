// The pipeline's held IRQs with real threads: an IRQ arriving on one CPU
// while another CPU unlocks it.
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <tovix/oflux.h>

namespace {

// A short busy wait; its length changes from round to round, so that the
// two sides meet at every point of each other's steps.  The waits for the
// other side yield instead: on a machine with fewer free CPUs than threads
// a bare spin lasts until the scheduler's tick, and 200,000 rounds of that
// took minutes.
void spin(unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        __asm__ __volatile__("" ::: "memory");
}

// CPU A locks and unlocks IRQ 40 (as __oflux_lock_irq and
// __oflux_unlock_irq do: the unlock clears the lock bit, then gives every
// CPU's held copy back) while the IRQ arrives on CPU B, whose owner then
// replays its log.  Whatever the interleaving, the arrival is replayed on
// B exactly once and never stays in B's held map.
TEST(OfluxHeldTest, ArrivalDuringRemoteUnlockIsReplayedOnce)
{
    constexpr unsigned int kIrq = 40;
    constexpr int kRounds = 200000;
    auto a = std::make_unique<oflux_percpu_domain_data>();
    auto b = std::make_unique<oflux_percpu_domain_data>();
    unsigned long control = OFLUX_HANDLE_FLAG;

    std::atomic<int> go{0}, a_done{0};
    int stranded = 0, lost = 0, twice = 0;

    std::thread cpu_a([&] {
        for (int r = 1; r <= kRounds; r++) {
            while (go != r)
                std::this_thread::yield();
            spin(r % 13);
            __atomic_fetch_or(&control, OFLUX_LOCK_FLAG, __ATOMIC_SEQ_CST);
            spin(r % 29);
            unsigned long old = __atomic_fetch_and(&control, ~OFLUX_LOCK_FLAG, __ATOMIC_SEQ_CST);
            if (old & OFLUX_LOCK_FLAG) {
                oflux_held_release(a.get(), kIrq);
                oflux_held_release(b.get(), kIrq);
            }
            a_done = r;
        }
    });

    for (int r = 1; r <= kRounds; r++) {
        go = r;
        spin((r * 7) % 401);
        oflux_log_or_hold(b.get(), &control, kIrq);
        int replays = 0;
        bool a_finished;
        do {
            a_finished = a_done == r;
            for (int irq; (irq = oflux_log_pull_highest(b.get())) >= 0;)
                replays += irq == (int)kIrq;
            if (!a_finished)
                std::this_thread::yield();
        } while (!a_finished);
        if (oflux_held_test_and_clear(b.get(), kIrq))
            stranded++;
        else if (replays == 0)
            lost++;
        if (replays > 1)
            twice++;
    }
    cpu_a.join();

    EXPECT_EQ(stranded, 0) << "arrivals left in the held map after the unlock";
    EXPECT_EQ(lost, 0) << "arrivals neither held nor replayed";
    EXPECT_EQ(twice, 0) << "arrivals replayed twice";
    EXPECT_FALSE(oflux_log_pending(a.get()));
}

} // namespace
