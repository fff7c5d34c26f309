// The memory controller's arithmetic on the kernel's own code: the limit
// parser of "limit_in_bytes" and friends, and the inactive-anonymous
// ratio that grows with the square root of the group's anonymous memory.
#include <gtest/gtest.h>

#include <tovix/errno.h>
#include <tovix/memcontrol.h>
#include <tovix/res_counter.h>

namespace {

struct ParseCase {
    const char *text;
    int ret;
    unsigned long long value; // when ret is 0
};

TEST(MemcgLimitParse, Table)
{
    const ParseCase cases[] = {
        {"-1", 0, RES_COUNTER_MAX},
        {"-2", -EINVAL, 0},
        {"-0", -EINVAL, 0},
        {"-1x", -EINVAL, 0},
        {"0", 0, 0},
        {"1", 0, 4096},
        {"1K", 0, 4096},
        {"1k", 0, 4096},
        {"4096", 0, 4096},
        {"4097", 0, 8192},
        {"16M", 0, 16ULL << 20},
        {"2g", 0, 2ULL << 30},
        {"12abc", -EINVAL, 0},
        {"4K ", -EINVAL, 0},
        // Rounding up would wrap past the top: unlimited.
        {"18446744073709551615", 0, RES_COUNTER_MAX},
        {"18446744073709547521", 0, RES_COUNTER_MAX},
        // The largest page multiple stays itself.
        {"18446744073709547520", 0, 18446744073709547520ULL},
    };
    for (const ParseCase &c : cases) {
        unsigned long long v = 12345;
        int ret = res_counter_memparse_write_strategy(c.text, &v);
        EXPECT_EQ(ret, c.ret) << c.text;
        if (c.ret == 0)
            EXPECT_EQ(v, c.value) << c.text;
        else
            EXPECT_EQ(v, 12345ULL) << "a refused text leaves the result alone: " << c.text;
    }
}

struct RatioCase {
    unsigned long inactive, active;
    int low;
};

TEST(MemcgInactiveAnon, RatioGrowsWithSquareRootOfGigabytes)
{
    constexpr unsigned long gib = 1UL << 18; // pages
    const RatioCase cases[] = {
        // Under 1 GiB the ratio is 1: low only when active outweighs inactive.
        {100, 101, 1},
        {100, 100, 0},
        // 1 GiB: ratio 3 (square root of 10).
        {gib / 4, gib - gib / 4, 0},           // 3 * 65536 = 196608 == active
        {gib / 4 - 1, gib - gib / 4 + 1, 1},
        // 2 GiB: ratio 4 (square root of 20); 3 or 5 would answer these differently.
        {104857, 2 * gib - 104857, 1},
        {104858, 2 * gib - 104858, 0},
        // 10 GiB: ratio 10.
        {238313, 10 * gib - 238313, 0},
        {238312, 10 * gib - 238312, 1},
    };
    for (const RatioCase &c : cases)
        EXPECT_EQ(mem_cgroup_inactive_anon_ratio_low(c.inactive, c.active), c.low)
            << c.inactive << "/" << c.active;
}

} // namespace
