// The arithmetic of traffic-control tables: the length a size table
// accounts a packet at (overhead, cell size and alignment, the repetition
// past the table's end, the size shift, the floor of 1 and saturation on
// hostile logarithms), and the link layer read off a rate table (ATM
// tables are flat across each 48-byte cell, Ethernet ones are not).
#include <gtest/gtest.h>

#include <vector>

#include "../../net/sched/sch_calc.cpp"

namespace {

struct stab_case {
    const char *what;
    u8 cell_log, size_log;
    s16 cell_align;
    s32 overhead;
    std::vector<u16> data;
    unsigned int len;
    unsigned int expect;
};

TEST(SizeTable, AccountedLengths)
{
    const std::vector<u16> t4 = {10, 20, 30, 40};
    const stab_case cases[] = {
        {"no table: the length itself", 0, 0, 0, 0, {}, 100, 100},
        {"no table: the overhead is added", 0, 0, 0, 24, {}, 100, 124},
        {"no table: the size shift needs a table", 0, 3, 0, 24, {}, 100, 124},
        {"no table: never below 1", 0, 0, 0, -200, {}, 100, 1},
        {"first slot", 0, 0, 0, 0, t4, 0, 10},
        {"last slot inside", 0, 0, 0, 0, t4, 3, 40},
        {"slot 4 wraps once: 40 + 10", 0, 0, 0, 0, t4, 4, 50},
        {"slot 6: 40 x 1 + 30", 0, 0, 0, 0, t4, 6, 70},
        {"slot 9: 40 x 2 + 20", 0, 0, 0, 0, t4, 9, 100},
        {"overhead moves the slot", 0, 0, 0, 2, t4, 4, 70},
        {"cells of 4 bytes: 7 is slot 1", 2, 0, 0, 0, t4, 7, 20},
        {"cells of 4 bytes: 8 is slot 2", 2, 0, 0, 0, t4, 8, 30},
        {"alignment -1 keeps 8 in slot 1", 2, 0, -1, 0, t4, 8, 20},
        {"alignment +1 moves 7 to slot 2", 2, 0, 1, 0, t4, 7, 30},
        {"a negative slot is slot 0", 0, 0, 0, -10, t4, 4, 10},
        {"size shift doubles", 0, 1, 0, 0, t4, 6, 140},
        {"a zero entry is still 1", 0, 0, 0, 0, {0, 5}, 0, 1},
        {"a huge size shift saturates", 0, 40, 0, 0, t4, 6, 0xFFFFFFFFu},
        {"a huge cell log is slot 0", 200, 0, 0, 0, t4, 1000, 10},
    };
    for (const auto &c : cases) {
        struct tc_sizespec s = {};
        s.cell_log = c.cell_log;
        s.size_log = c.size_log;
        s.cell_align = c.cell_align;
        s.overhead = c.overhead;
        s.tsize = (u32)c.data.size();
        EXPECT_EQ(qdisc_stab_pkt_len(&s, c.data.data(), c.len), c.expect) << c.what;
    }
}

// A rate table as tools compute it: the cost of the largest size of each
// cell, either per byte (Ethernet) or per started 48-byte ATM cell.
std::vector<u32> rate_table(unsigned int cell_log, bool atm)
{
    std::vector<u32> t(256);
    for (unsigned int i = 0; i < 256; i++) {
        unsigned int size = (i + 1) << cell_log;
        t[i] = atm ? (size + 47) / 48 * 53 : size * 10;
    }
    return t;
}

struct rtab_case {
    const char *what;
    u32 rate;
    u16 mpu;
    u8 cell_log;
    bool atm_table;
    bool zero_first;
    u8 expect;
};

TEST(RateTable, LinkLayerDetection)
{
    const rtab_case cases[] = {
        {"ATM table, no MPU", 125000, 0, 3, true, false, TC_LINKLAYER_ATM},
        {"Ethernet table, no MPU", 125000, 0, 3, false, false, TC_LINKLAYER_ETHERNET},
        {"MPU 64 checks the cell from 96 to 144", 125000, 64, 3, true, false, TC_LINKLAYER_ATM},
        {"MPU 48 is a cell boundary already", 125000, 48, 3, true, false, TC_LINKLAYER_ATM},
        {"MPU 47 rounds up to the same boundary", 125000, 47, 3, true, false, TC_LINKLAYER_ATM},
        {"MPU 64, Ethernet table", 125000, 64, 3, false, false, TC_LINKLAYER_ETHERNET},
        {"rate of exactly 100 Mbit/s still tells", 12500000, 0, 3, true, false, TC_LINKLAYER_ATM},
        {"above 100 Mbit/s gives up", 12500001, 0, 3, true, false, TC_LINKLAYER_ETHERNET},
        {"an empty first cell gives up", 125000, 0, 3, true, true, TC_LINKLAYER_ETHERNET},
        {"cells of 256 bytes cannot see 48", 125000, 0, 8, true, false, TC_LINKLAYER_ETHERNET},
        {"MPU beyond the table", 125000, 2000, 2, true, false, TC_LINKLAYER_ETHERNET},
        {"a cell log past the word", 125000, 0, 200, true, false, TC_LINKLAYER_ETHERNET},
    };
    for (const auto &c : cases) {
        struct tc_ratespec r = {};
        r.rate = c.rate;
        r.mpu = c.mpu;
        r.cell_log = c.cell_log;
        std::vector<u32> t = rate_table(c.cell_log > 31 ? 0 : c.cell_log, c.atm_table);
        if (c.zero_first)
            t[0] = 0;
        EXPECT_EQ(qdisc_rtab_linklayer(&r, t.data()), c.expect) << c.what;
    }
}

TEST(TcRecords, Layouts)
{
    EXPECT_EQ(sizeof(struct tcmsg), 20u);
    EXPECT_EQ(sizeof(struct tc_sizespec), 24u);
    EXPECT_EQ(sizeof(struct tc_ratespec), 12u);
    EXPECT_EQ(TC_H_MAKE(0x80010000u, 5u), 0x80010005u);
    EXPECT_EQ(TC_H_MAJ(TC_H_INGRESS), 0xFFFF0000u);
}

} // namespace
