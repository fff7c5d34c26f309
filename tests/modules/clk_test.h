// The register file of the clock test module and the clocks over it, as
// the module builds them and the suite reads them.  Each clock "clkt_X"
// is in the lookup table as ("clk_test", "X").
#pragma once

#include <tovix/types.h>

namespace clk_test {

constexpr const char *DEV = "clk_test";

// Words of the register file.
enum reg : unsigned int {
    R_GATES = 0,     // bit 3 gate, bit 4 inverted gate, bit 7 composite gate
    R_GATE_HI = 1,   // high-word-mask gate on bit 2
    R_DIVS = 2,      // plain 4-6, table 8-9, power of two 12-14, read-only 16-17
    R_DIV_HI = 3,    // high-word-mask divider 0-3; composite divider 8-9
    R_ORPHANS = 4,   // orphan divider 0-3
    R_FRAC_ORPHAN = 5,
    R_MUXES = 6,     // plain 0-1, one-hot 4-7, composite 8, from-one 12-13
    R_FRAC = 7,      // m 0-7, n 8-15
    R_DIV_MISC = 8,  // divisor-valued 0-3, nearest 4-6
    R_COUNT = 16,
};

// What the registers hold before the clocks register.
constexpr u32 INIT_DIVS = (2u << 4) | (1u << 8) | (1u << 12) | (1u << 16); // /3, /4, /2, /2
constexpr u32 INIT_ORPHANS = 0x5;
constexpr u32 INIT_FRAC_ORPHAN = 0x0302;
constexpr u32 INIT_FRAC = (3u << 8) | 1u; // 1/3
constexpr u32 INIT_DIV_MISC = 4u;         // divisor-valued /4, nearest /1
constexpr u32 INIT_MUXES = (1u << 12) | (1u << 4); // from-one and one-hot: parent 0

constexpr unsigned long OSC = 48000000, OSC2 = 24000000, OSC_ACCURACY = 100;
// The module's listener on "div" refuses this rate.
constexpr unsigned long VETO_RATE = 6000000;

} // namespace clk_test
