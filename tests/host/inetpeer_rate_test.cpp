// The rate decisions of the peer records on a fake clock: ICMP's token
// bucket, the error replies' bucket, the redirect back-off and the time
// to live of unreferenced records.  Clocks start near the wrap of a tick
// count to show the arithmetic only ever looks at differences.
#include <gtest/gtest.h>

#include <tovix/inetpeer_rate.h>

#include <vector>

namespace {

constexpr int HZ = 250;

struct clock_case {
    const char *name;
    unsigned long start;
};
const clock_case clocks[] = {{"zero", 0}, {"near_wrap", ~0ul - 700}};

// A fresh record's rate_last lies a minute back, so the bucket starts
// full: six in a row, then one per timeout.
TEST(InetPeerRate, IcmpBucketBurstThenSteady)
{
    for (const auto &c : clocks) {
        SCOPED_TRACE(c.name);
        unsigned long now = c.start;
        u32 tokens = 0;
        unsigned long last = now - 60 * HZ;
        int sent = 0;
        for (int i = 0; i < 10; i++)
            sent += inet_peer_tokens_allow(&tokens, &last, now, HZ);
        EXPECT_EQ(sent, 6);
        // One more only after a whole timeout.
        now += HZ - 1;
        EXPECT_FALSE(inet_peer_tokens_allow(&tokens, &last, now, HZ));
        now += 1;
        EXPECT_TRUE(inet_peer_tokens_allow(&tokens, &last, now, HZ));
        EXPECT_FALSE(inet_peer_tokens_allow(&tokens, &last, now, HZ));
        // A long silence refills no more than six.
        now += 1000 * HZ;
        sent = 0;
        for (int i = 0; i < 20; i++)
            sent += inet_peer_tokens_allow(&tokens, &last, now, HZ);
        EXPECT_EQ(sent, 6);
    }
}

// Error replies: a burst of error_burst / error_cost (5), then one per
// error_cost ticks.
TEST(InetPeerRate, ErrorBucketFiveThenOnePerSecond)
{
    for (const auto &c : clocks) {
        SCOPED_TRACE(c.name);
        unsigned long now = c.start;
        u32 tokens = 0;
        unsigned long last = now - 60 * HZ;
        std::vector<unsigned long> sends;
        // A packet every 10 ticks, several arriving at once each time.
        for (unsigned long t = 0; t < 3 * HZ; t += 10) {
            for (int k = 0; k < 10; k++) {
                if (ip_rt_error_tokens_allow(&tokens, &last, now + t, HZ, 5 * HZ))
                    sends.push_back(t);
            }
        }
        ASSERT_EQ(sends.size(), 7u);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(sends[i], 0u);
        EXPECT_EQ(sends[5], (unsigned long)HZ);
        EXPECT_EQ(sends[6], 2ul * HZ);
    }
}

// A host that keeps needing redirects gets them spaced load << n ticks
// apart, number in all, then nothing until it stays quiet for silence.
TEST(InetPeerRate, RedirectBackoffAndSilence)
{
    const unsigned long load = HZ / 50; // 5
    const u32 number = 9;
    const unsigned long silence = load << (number + 1); // 5120
    for (const auto &c : clocks) {
        SCOPED_TRACE(c.name);
        u32 tokens = 0;
        unsigned long last = c.start - 60 * HZ;
        std::vector<unsigned long> sent_at;
        int last_warned = 0;
        // A packet every tick for a while.
        for (unsigned long t = 0; t < 4000; t++) {
            unsigned long now = c.start + t;
            if (ip_rt_redirect_due(&tokens, &last, now, load, number, silence)) {
                sent_at.push_back(t);
                if (ip_rt_redirect_sent(&tokens, &last, now, number))
                    last_warned++;
            }
        }
        ASSERT_EQ(sent_at.size(), (size_t)number);
        EXPECT_EQ(last_warned, 1);
        EXPECT_EQ(sent_at[0], 0u);
        // Each gap is just over load << n ticks.
        for (size_t i = 1; i < sent_at.size(); i++)
            EXPECT_EQ(sent_at[i] - sent_at[i - 1], (load << i) + 1) << "gap " << i;

        // Packets that keep coming, however sparse within the silence,
        // get nothing.
        unsigned long now = c.start + 3999; // the last packet of the loop
        for (int i = 0; i < 10; i++) {
            now += silence;
            EXPECT_FALSE(ip_rt_redirect_due(&tokens, &last, now, load, number, silence));
        }
        // Quiet for longer than silence: the first redirect goes again.
        now += silence + 1;
        EXPECT_TRUE(ip_rt_redirect_due(&tokens, &last, now, load, number, silence));
        EXPECT_EQ(tokens, 0u);
    }
}

// Time to live of unreferenced records: the longest in a small tree, none
// once the threshold is reached, falling in whole seconds between.
TEST(InetPeerRate, TimeToLiveTable)
{
    const int minttl = 120 * HZ, maxttl = 600 * HZ, threshold = 65536 + 128;
    struct {
        int total;
        unsigned long ttl;
    } rows[] = {
        {0, (unsigned long)maxttl},
        {threshold / 2, (unsigned long)(maxttl - (480 * threshold / 2 / threshold) * HZ)},
        {threshold - 1, (unsigned long)(maxttl - (480 * (threshold - 1) / threshold) * HZ)},
        {threshold, 0},
        {threshold + 5, 0},
    };
    for (const auto &r : rows) {
        unsigned long ttl = inet_peer_ttl(r.total, threshold, minttl, maxttl, HZ);
        EXPECT_EQ(ttl, r.ttl) << "total " << r.total;
        EXPECT_EQ(ttl % HZ, 0u);
        if (r.total < threshold) {
            EXPECT_GE(ttl, (unsigned long)minttl);
        }
    }
}

} // namespace
