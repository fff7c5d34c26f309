// The signal codes of floating-point and debug traps, from the saved
// status words: which exception bit wins, and when nothing is signalled.
#include <gtest/gtest.h>

#include <tovix/x86/traps.h>

namespace {

struct fpu_case {
    int trapnr;
    unsigned int cwd, swd, mxcsr;
    int code;
};

TEST(Traps, FpuExceptionCodeFirstUnmaskedBitWins)
{
    const fpu_case cases[] = {
        // x87: status AND NOT control.  All masked (reset control word): none.
        {16, 0x37f, 0x3f, 0x1f80, 0},
        {16, 0x37e, 0x3f, 0x1f80, 7},  // invalid operation wins over every other bit
        {16, 0x37b, 0x0c, 0x1f80, 3},  // divide by zero before overflow
        {16, 0x377, 0x08, 0x1f80, 4},  // overflow
        {16, 0x36f, 0x10, 0x1f80, 5},  // underflow
        {16, 0x37d, 0x02, 0x1f80, 5},  // denormal counts as underflow
        {16, 0x35f, 0x20, 0x1f80, 6},  // only precision unmasked and set
        {16, 0x35f, 0x1f, 0x1f80, 0},  // precision unmasked but not set
        // SIMD: MXCSR flags (bits 0-5) AND NOT masks (bits 7-12).
        {19, 0, 0, 0x1f80, 0},
        {19, 0, 0, 0x1f81, 0},         // invalid set but masked
        {19, 0, 0, 0x1f01, 7},         // invalid unmasked
        {19, 0, 0, 0x1d84, 3},         // divide unmasked
        {19, 0, 0, 0x1b88, 4},
        {19, 0, 0, 0x1790, 5},
        {19, 0, 0, 0x0fa0, 6},
        // x87 words are ignored for a SIMD trap and the other way round.
        {19, 0x000, 0x3f, 0x1f80, 0},
        {16, 0x37f, 0x00, 0x0001, 0},
    };
    for (const fpu_case &c : cases)
        EXPECT_EQ(fpu_exception_code(c.trapnr, c.cwd, c.swd, c.mxcsr), c.code)
            << "trap " << c.trapnr << " cwd " << std::hex << c.cwd << " swd " << c.swd << " mxcsr " << c.mxcsr;
}

TEST(Traps, DebugTrapCode)
{
    EXPECT_EQ(debug_trap_code(0x4000), 2);      // single step
    EXPECT_EQ(debug_trap_code(0x4001), 2);      // a step wins over a hit
    EXPECT_EQ(debug_trap_code(0x0004), 4);      // breakpoint 2 hit
    EXPECT_EQ(debug_trap_code(0x0000), 1);      // int1 / int3
    EXPECT_EQ(debug_trap_code(0x2000), 1);      // BD alone
    EXPECT_EQ(debug_trap_code(0xffff0ff0), 1);  // the reset value's fixed ones are no hit
}

} // namespace
