// AGP mode negotiation over register values: every request/bridge/card
// combination of the table below goes through the merge and the AGP 2 or
// AGP 3 rules, and the negotiated status and the lines the caller must
// log (in order, with their numbers) are compared with what the rules
// give by hand.
#include <gtest/gtest.h>

#include <vector>

#include "../../../drivers/char/agp/mode_calc.h"

namespace {

constexpr u32 RQ(u32 n) { return n << AGPSTAT_RQ_SHIFT; }
constexpr u32 ARQSZ(u32 n) { return n << AGPSTAT_ARQSZ_SHIFT; }
constexpr u32 CAL(u32 n) { return n << AGPSTAT_CAL_SHIFT; }

constexpr u32 V2_ALL = AGPSTAT2_1X | AGPSTAT2_2X | AGPSTAT2_4X;
constexpr u32 V3_BOTH = AGPSTAT3_4X | AGPSTAT3_8X;

struct expected_note {
    int kind;
    u32 a, b;
    bool operator==(const expected_note &o) const { return kind == o.kind && a == o.a && b == o.b; }
};

std::ostream &operator<<(std::ostream &os, const expected_note &n)
{
    return os << "{kind " << n.kind << ", 0x" << std::hex << n.a << ", 0x" << n.b << std::dec << "}";
}

struct row {
    const char *what;
    u32 requested, bridge, vga;
    bool agp3;
    int errata;
    u32 expect;
    std::vector<expected_note> notes;
};

std::vector<expected_note> notes_of(const agp_mode_notes &n)
{
    std::vector<expected_note> v;
    for (unsigned int i = 0; i < n.count; i++)
        v.push_back({n.note[i].kind, n.note[i].a, n.note[i].b});
    return v;
}

TEST(AgpModeNegotiate, Table)
{
    const row rows[] = {
        // AGP 3.0 mode.
        {"rate field 3 is taken as 8x and shown as x12", AGPSTAT_AGP3 | 3 | RQ(255),
         AGPSTAT_AGP3 | V3_BOTH | AGPSTAT_FW | RQ(32) | ARQSZ(2) | CAL(3),
         AGPSTAT_AGP3 | V3_BOTH | RQ(16) | ARQSZ(4) | CAL(1), true, 0,
         AGPSTAT_AGP3 | AGPSTAT3_8X | AGPSTAT_SBA | RQ(16) | ARQSZ(4) | CAL(1),
         {{AGP_NOTE_RATE_HIGH_AGP3, 12, 0}}},
        {"reserved bit 2 cleared first, leaving field 3", AGPSTAT_AGP3 | 7 | RQ(8), AGPSTAT_AGP3 | V3_BOTH | RQ(8),
         AGPSTAT_AGP3 | V3_BOTH | RQ(8), true, 0, AGPSTAT_AGP3 | AGPSTAT3_8X | AGPSTAT_SBA | RQ(8),
         {{AGP_NOTE_RESERVED, 0x4, AGPSTAT_AGP3 | 7 | RQ(8)}, {AGP_NOTE_RATE_HIGH_AGP3, 12, 0}}},
        {"rate 0 ends at 4x though both do 8x", AGPSTAT_AGP3 | RQ(4), AGPSTAT_AGP3 | V3_BOTH | RQ(4),
         AGPSTAT_AGP3 | V3_BOTH | RQ(4), true, 0, AGPSTAT_AGP3 | AGPSTAT3_4X | AGPSTAT_SBA | RQ(4),
         {{AGP_NOTE_RATE_X0_AGP3, 0, 0}}},
        {"8x refused by the card: 4x, errata ignored", AGPSTAT_AGP3 | AGPSTAT3_8X | AGPSTAT_FW | RQ(4),
         AGPSTAT_AGP3 | V3_BOTH | AGPSTAT_FW | RQ(4), AGPSTAT_AGP3 | AGPSTAT3_4X | AGPSTAT_FW | RQ(4), true, 7,
         AGPSTAT_AGP3 | AGPSTAT3_4X | AGPSTAT_FW | AGPSTAT_SBA | RQ(4), {{AGP_NOTE_CARD_NO_X8, 0, 0}}},
        {"8x refused by the bridge: 4x, errata ignored", AGPSTAT_AGP3 | AGPSTAT3_8X | RQ(4),
         AGPSTAT_AGP3 | AGPSTAT3_4X | RQ(4), AGPSTAT_AGP3 | V3_BOTH | RQ(4), true, 7,
         AGPSTAT_AGP3 | AGPSTAT3_4X | AGPSTAT_SBA | RQ(4), {{AGP_NOTE_BRIDGE_NO_X8, 0, 0}}},
        {"8x both capable, errata 4 forces 4x", AGPSTAT_AGP3 | AGPSTAT3_8X | RQ(4), AGPSTAT_AGP3 | V3_BOTH | RQ(4),
         AGPSTAT_AGP3 | V3_BOTH | RQ(4), true, 4, AGPSTAT_AGP3 | AGPSTAT3_4X | AGPSTAT_SBA | RQ(4), {}},
        {"8x both capable, errata 1 and 2 drop fast writes and side-band",
         AGPSTAT_AGP3 | AGPSTAT3_8X | AGPSTAT_FW | RQ(4), AGPSTAT_AGP3 | V3_BOTH | AGPSTAT_FW | RQ(4),
         AGPSTAT_AGP3 | V3_BOTH | AGPSTAT_FW | RQ(4), true, 3, AGPSTAT_AGP3 | AGPSTAT3_8X | RQ(4), {}},
        {"request without the AGP 3 bit is run at 4x", AGPSTAT3_8X | RQ(4), AGPSTAT_AGP3 | V3_BOTH | RQ(4),
         AGPSTAT_AGP3 | V3_BOTH | RQ(4), true, 0, AGPSTAT_AGP3 | AGPSTAT3_4X | AGPSTAT_SBA | RQ(4),
         {{AGP_NOTE_BROKEN_AGP2_FLAGS, AGPSTAT3_8X | RQ(4), 0}}},
        {"side-band forced on, queue depth the least of three", AGPSTAT_AGP3 | AGPSTAT3_4X | RQ(2),
         AGPSTAT_AGP3 | V3_BOTH | RQ(31) | ARQSZ(5) | CAL(2), AGPSTAT_AGP3 | V3_BOTH | RQ(7) | ARQSZ(1) | CAL(6),
         true, 0, AGPSTAT_AGP3 | AGPSTAT3_4X | AGPSTAT_SBA | RQ(2) | ARQSZ(5) | CAL(2), {}},

        // AGP 2 form.
        {"bridge claiming 4x only, card all rates, 1x asked: 1x without fast writes",
         AGPSTAT2_1X | AGPSTAT_FW | AGPSTAT_SBA | RQ(8), AGPSTAT2_4X | AGPSTAT_FW | AGPSTAT_SBA | RQ(8),
         V2_ALL | AGPSTAT_FW | AGPSTAT_SBA | RQ(8), false, 0, AGPSTAT2_1X | AGPSTAT_SBA | RQ(8),
         {{AGP_NOTE_BRIDGE_ONLY_X4, 0, 0}}},
        {"bridge claiming 2x only is given 1x too", AGPSTAT2_1X | RQ(8), AGPSTAT2_2X | RQ(8), V2_ALL | RQ(8), false,
         0, AGPSTAT2_1X | RQ(8), {{AGP_NOTE_BRIDGE_ONLY_X2, 0, 0}}},
        {"errata 7 gives 1x without fast writes or side-band", V2_ALL | AGPSTAT_FW | AGPSTAT_SBA | RQ(8),
         V2_ALL | AGPSTAT_FW | AGPSTAT_SBA | RQ(8), V2_ALL | AGPSTAT_FW | AGPSTAT_SBA | RQ(8), false, 7,
         AGPSTAT2_1X | RQ(8), {}},
        {"2x|1x asked of a card without 4x: 2x, fast writes kept above 1x",
         AGPSTAT2_2X | AGPSTAT2_1X | AGPSTAT_FW | RQ(8), V2_ALL | AGPSTAT_FW | RQ(8),
         AGPSTAT2_1X | AGPSTAT2_2X | AGPSTAT_FW | RQ(8), false, 0, AGPSTAT2_2X | AGPSTAT_FW | RQ(8), {}},
        {"all rates asked means 4x: nothing in common with a card without 4x",
         V2_ALL | RQ(8), V2_ALL | RQ(8), AGPSTAT2_1X | AGPSTAT2_2X | RQ(8), false, 0, RQ(8), {}},
        {"rate 0 asked: 1x", RQ(8), V2_ALL | RQ(8), V2_ALL | RQ(8), false, 0, AGPSTAT2_1X | RQ(8),
         {{AGP_NOTE_RATE_X0, 0, 0}}},
        {"4x|1x asked means 4x", AGPSTAT2_4X | AGPSTAT2_1X | RQ(8), V2_ALL | RQ(8), V2_ALL | RQ(8), false, 0,
         AGPSTAT2_4X | RQ(8), {}},
        {"reserved bits of the request are cleared and shown", 0x000000C8 | AGPSTAT2_4X | RQ(8), V2_ALL | RQ(8),
         V2_ALL | RQ(8), false, 0, AGPSTAT2_4X | RQ(8), {{AGP_NOTE_RESERVED, 0xC8, 0x000000C8 | AGPSTAT2_4X | RQ(8)}}},
        {"fast writes only when all three offer them", V2_ALL | RQ(8), V2_ALL | AGPSTAT_FW | RQ(8),
         V2_ALL | AGPSTAT_FW | RQ(8), false, 0, AGPSTAT2_4X | RQ(8), {}},
        {"side-band only when all three offer it", V2_ALL | AGPSTAT_SBA | RQ(8), V2_ALL | AGPSTAT_SBA | RQ(8),
         V2_ALL | RQ(8), false, 0, AGPSTAT2_4X | RQ(8), {}},
    };
    for (const row &r : rows) {
        agp_mode_notes notes{};
        u32 got = agp_mode_negotiate(r.requested, r.bridge, r.vga, r.agp3, r.errata, &notes);
        EXPECT_EQ(r.expect, got) << r.what << std::hex << ": 0x" << r.expect << " != 0x" << got;
        EXPECT_EQ(r.notes, notes_of(notes)) << r.what;
    }
}

// The bridge's bits the rules do not speak of pass through untouched.
TEST(AgpModeNegotiate, OtherBridgeBitsPass)
{
    constexpr u32 isoch = AGPSTAT_ISOCH;
    EXPECT_EQ(isoch | AGPSTAT_AGP3 | AGPSTAT3_8X | AGPSTAT_SBA | RQ(4),
              agp_mode_negotiate(AGPSTAT_AGP3 | AGPSTAT3_8X | RQ(4), isoch | AGPSTAT_AGP3 | V3_BOTH | RQ(4),
                                 AGPSTAT_AGP3 | V3_BOTH | RQ(4), true, 0, nullptr));
    EXPECT_EQ(isoch | AGPSTAT2_4X | RQ(4),
              agp_mode_negotiate(V2_ALL | RQ(4), isoch | V2_ALL | RQ(4), V2_ALL | RQ(4), false, 0, nullptr));
}

TEST(AgpModeCommandRate, AsLogged)
{
    struct {
        u32 command;
        bool agp3;
        unsigned int rate;
    } rows[] = {
        {AGPSTAT_AGP_ENABLE | AGPSTAT3_8X, true, 8},
        {AGPSTAT_AGP_ENABLE | AGPSTAT3_4X, true, 4},
        {AGPSTAT_AGP_ENABLE | AGPSTAT2_4X, false, 4},
        {AGPSTAT_AGP_ENABLE | AGPSTAT2_2X, false, 2},
        {AGPSTAT_AGP_ENABLE | AGPSTAT2_1X, false, 1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.rate, agp_mode_command_rate(r.command, r.agp3)) << std::hex << r.command;
}

} // namespace
