// The lock-free machine-check log: writers racing on several CPUs (host
// threads here), the record dropped when the log is full, and the drain
// into a decoder registered after records were logged.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "host_support.h"

#include <tovix/jiffies.h>
#include <tovix/notifier.h>
#include <tovix/x86/mce.h>

// The tick, the test's own: the log reads nothing else of timekeeping.
volatile unsigned long jiffies;

namespace {

void reset_log()
{
    memset(mcelog.entry, 0, sizeof(mcelog.entry));
    mcelog.next = 0;
    mcelog.flags = 0;
    mce_need_notify = 0;
}

struct mce record(unsigned int cpu, unsigned int seq)
{
    struct mce m {};
    m.status = MCI_STATUS_VAL | MCI_STATUS_EN | seq;
    m.extcpu = cpu;
    m.bank = (u8)cpu;
    m.addr = ((u64)cpu << 32) | seq;
    return m;
}

// A decoder that keeps what it was given and may consume it.
std::vector<struct mce> seen;
int decoder_answer = NOTIFY_DONE;
int remember(struct notifier_block *, unsigned long action, void *data)
{
    EXPECT_EQ(action, 0u);
    seen.push_back(*static_cast<struct mce *>(data));
    return decoder_answer;
}

class McelogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_log();
        seen.clear();
        decoder_answer = NOTIFY_DONE;
        host_printk_log().clear();
    }
    void TearDown() override
    {
        if (registered)
            mce_unregister_decode_chain(&nb);
        reset_log();
    }
    void register_decoder()
    {
        nb.notifier_call = remember;
        mce_register_decode_chain(&nb);
        registered = true;
    }
    struct notifier_block nb {};
    bool registered = false;
};

TEST_F(McelogTest, ConcurrentWritersFillEveryEntryOnceAndTheThirtyThirdIsDropped)
{
    EXPECT_EQ(memcmp(mcelog.signature, "MACHINECHECK", 12), 0);
    EXPECT_EQ(mcelog.len, 32u);
    EXPECT_EQ(mcelog.recordlen, 88u);

    // Four CPUs log eight records each at once: every one lands in its own
    // entry, complete.
    constexpr unsigned int cpus = 4, per_cpu = 8;
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (unsigned int c = 0; c < cpus; c++)
        writers.emplace_back([&, c] {
            while (!go.load())
                ;
            for (unsigned int s = 0; s < per_cpu; s++) {
                struct mce m = record(c, s);
                mce_log(&m);
                EXPECT_EQ(m.finished, 1);
            }
        });
    go = true;
    for (auto &t : writers)
        t.join();

    ASSERT_EQ(mcelog.next, 32u);
    EXPECT_EQ(mcelog.flags, 0u);
    EXPECT_EQ(mce_need_notify & 1, 1u);
    std::set<std::pair<unsigned int, u64>> got;
    for (const auto &e : mcelog.entry) {
        EXPECT_EQ(e.finished, 1);
        EXPECT_EQ(e.bank, e.extcpu);
        EXPECT_EQ(e.addr & 0xffffffffu, e.status & 0xffff);
        got.insert({e.extcpu, e.status});
    }
    EXPECT_EQ(got.size(), cpus * per_cpu);

    // The 33rd: dropped, the overflow flag set, the 32 kept as they were.
    struct mce before[MCE_LOG_LEN];
    memcpy(before, mcelog.entry, sizeof(before));
    struct mce extra = record(9, 99);
    mce_log(&extra);
    EXPECT_EQ(mcelog.next, 32u);
    EXPECT_EQ(mcelog.flags, 1u << MCE_OVERFLOW);
    EXPECT_EQ(memcmp(before, mcelog.entry, sizeof(before)), 0);
}

TEST_F(McelogTest, ALeftoverFinishedEntryAtNextIsSkippedNotOverwritten)
{
    // A writer that finished after a reader's reset left entry 0 complete
    // while `next` is 0 again; the next writer takes entry 1 and must not
    // spin on the stale index.
    mcelog.entry[0] = record(1, 7);
    mcelog.entry[0].finished = 1;
    struct mce m = record(2, 8);
    mce_log(&m);
    EXPECT_EQ(mcelog.next, 2u);
    EXPECT_EQ(mcelog.entry[0].extcpu, 1u);
    EXPECT_EQ(mcelog.entry[1].extcpu, 2u);
    EXPECT_EQ(mcelog.entry[1].finished, 1);
}

TEST_F(McelogTest, RegisteringADecoderDrainsTheLogIntoItOnce)
{
    for (unsigned int s = 0; s < 3; s++) {
        struct mce m = record(0, s);
        mce_log(&m);
    }
    register_decoder();
    ASSERT_EQ(seen.size(), 3u);
    for (unsigned int s = 0; s < 3; s++)
        EXPECT_EQ(seen[s].status & 0xffff, s);
    // Gone from the log; a later record reaches the decoder and the log.
    EXPECT_EQ(mcelog.next, 0u);
    for (const auto &e : mcelog.entry)
        EXPECT_EQ(e.finished, 0);
    struct mce m = record(1, 5);
    mce_log(&m);
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(mcelog.next, 1u);
}

TEST_F(McelogTest, ADecoderThatConsumesEveryRecordKeepsTheLogEmpty)
{
    decoder_answer = NOTIFY_STOP;
    register_decoder();
    for (unsigned int s = 0; s < 40; s++) {
        struct mce m = record(3, s);
        mce_log(&m);
    }
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(mcelog.next, 0u);
    EXPECT_EQ(mcelog.flags, 0u);
    EXPECT_EQ(mce_need_notify, 0u);
}

TEST_F(McelogTest, TheDrainGivesUpOnAnEntryNobodyFinishes)
{
    // Entry 1 was reserved by a writer that never came back: the drain
    // waits some ticks, says so, passes it on all the same and empties the
    // log.  The tick advances on another CPU until the drain is done.
    struct mce m = record(0, 0);
    mce_log(&m);
    mcelog.next = 2;
    std::atomic<bool> done{false};
    std::thread tick([&] {
        while (!done.load()) {
            jiffies = jiffies + 1;
            std::this_thread::yield();
        }
    });
    register_decoder();
    done = true;
    tick.join();
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(host_printk_logged("mce: skipping error being logged currently!"));
    EXPECT_EQ(mcelog.next, 0u);
}

} // namespace
