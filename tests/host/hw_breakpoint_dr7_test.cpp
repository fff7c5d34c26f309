// The breakpoint events' DR7 arithmetic and attribute checks, run on the
// host: slot encoding round trips, the x86 codes back to generic values,
// and the type, length, alignment and kernel-range rules.
#include <gtest/gtest.h>

#include <tovix/errno.h>
#include <tovix/hw_breakpoint.h>

namespace {

TEST(HwBreakpointDr7, EncodeKnownValues)
{
    // Slot 1, four-byte write: nibble 0xD at bits 20-23, enable bit 3, GE.
    EXPECT_EQ(0x00D00208ul, encode_dr7(1, X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_WRITE));
    EXPECT_EQ(0x00000202ul, encode_dr7(0, X86_BREAKPOINT_LEN_X, X86_BREAKPOINT_EXECUTE));
    EXPECT_EQ(0x70000280ul, encode_dr7(3, X86_BREAKPOINT_LEN_2, X86_BREAKPOINT_RW));
}

TEST(HwBreakpointDr7, DecodeRoundTripsEverySlotAndKind)
{
    const unsigned lens[] = {X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_LEN_2, X86_BREAKPOINT_LEN_4};
    const unsigned types[] = {X86_BREAKPOINT_WRITE, X86_BREAKPOINT_RW};
    for (int slot = 0; slot < HBP_NUM; slot++) {
        for (unsigned len : lens) {
            for (unsigned type : types) {
                // The other slots' bits must not leak into this one.
                unsigned long dr7 = 0xffffffff & ~((0xful << (16 + 4 * slot)) | (3ul << (2 * slot)));
                dr7 |= encode_dr7(slot, len, type);
                unsigned got_len = 0, got_type = 0;
                EXPECT_EQ(2, decode_dr7(dr7, slot, &got_len, &got_type)) << slot;
                EXPECT_EQ(len, got_len);
                EXPECT_EQ(type, got_type);
            }
        }
        unsigned l, t;
        // A tracer's local enable alone, and nothing at all.
        EXPECT_EQ(1, decode_dr7(1ul << (2 * slot), slot, &l, &t));
        EXPECT_EQ(0, decode_dr7(0, slot, &l, &t));
        EXPECT_EQ(0x40u, l);
        EXPECT_EQ(0x80u, t); // DR7 nibble 0: an execute breakpoint
    }
}

TEST(HwBreakpointDr7, GenericFields)
{
    struct row {
        int x86_len, x86_type, ret, len, type;
    } rows[] = {
        {X86_BREAKPOINT_LEN_X, X86_BREAKPOINT_EXECUTE, 0, 4, HW_BREAKPOINT_X},
        {X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_EXECUTE, -EINVAL, 0, 0},
        {X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_WRITE, 0, 1, HW_BREAKPOINT_W},
        {X86_BREAKPOINT_LEN_2, X86_BREAKPOINT_RW, 0, 2, HW_BREAKPOINT_RW},
        {X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_WRITE, 0, 4, HW_BREAKPOINT_W},
        {0x48, X86_BREAKPOINT_WRITE, -EINVAL, 0, 0}, // the 8-byte code
        {X86_BREAKPOINT_LEN_4, 0x82, -EINVAL, 0, 0}, // I/O breakpoints
    };
    for (const row &r : rows) {
        int len = 0, type = 0;
        EXPECT_EQ(r.ret, arch_bp_generic_fields(r.x86_len, r.x86_type, &len, &type)) << r.x86_len << " " << r.x86_type;
        if (!r.ret) {
            EXPECT_EQ(r.len, len);
            EXPECT_EQ(r.type, type);
        }
    }
}

TEST(HwBreakpointDr7, AttributeChecks)
{
    struct row {
        u32 type;
        u64 addr, len;
        int ret;
        u8 x86_len, x86_type;
    } rows[] = {
        {HW_BREAKPOINT_W, 0x1000, 1, 0, 0x40, 0x81},
        {HW_BREAKPOINT_W, 0x1001, 1, 0, 0x40, 0x81},
        {HW_BREAKPOINT_W, 0x1002, 2, 0, 0x44, 0x81},
        {HW_BREAKPOINT_W, 0x1001, 2, -EINVAL, 0, 0},
        {HW_BREAKPOINT_RW, 0x1004, 4, 0, 0x4c, 0x83},
        {HW_BREAKPOINT_RW, 0x1002, 4, -EINVAL, 0, 0},
        {HW_BREAKPOINT_W, 0x1000, 3, -EINVAL, 0, 0},
        {HW_BREAKPOINT_W, 0x1000, 8, -EINVAL, 0, 0},
        // Execute: one word, at any address (instructions start anywhere).
        {HW_BREAKPOINT_X, 0x1003, 4, 0, 0x40, 0x80},
        {HW_BREAKPOINT_X, 0x1000, 1, -EINVAL, 0, 0},
        // Read alone, and mixes with execute, the processor cannot watch.
        {HW_BREAKPOINT_R, 0x1000, 4, -EINVAL, 0, 0},
        {HW_BREAKPOINT_X | HW_BREAKPOINT_W, 0x1000, 4, -EINVAL, 0, 0},
        {HW_BREAKPOINT_EMPTY, 0x1000, 4, -EINVAL, 0, 0},
        {HW_BREAKPOINT_INVALID, 0x1000, 4, -EINVAL, 0, 0},
    };
    for (const row &r : rows) {
        arch_hw_breakpoint info{};
        EXPECT_EQ(r.ret, hw_breakpoint_x86_form(r.type, r.addr, r.len, &info)) << r.type << " " << r.addr << " " << r.len;
        if (!r.ret) {
            EXPECT_EQ(r.addr, info.address);
            EXPECT_EQ(r.x86_len, info.len);
            EXPECT_EQ(r.x86_type, info.type);
        }
    }
}

TEST(HwBreakpointDr7, KernelRange)
{
    struct row {
        unsigned long addr;
        u8 len;
        bool kernel;
    } rows[] = {
        {0xbffffffc, X86_BREAKPOINT_LEN_4, false},
        {0xbfffffff, X86_BREAKPOINT_LEN_1, false},
        {0xc0000000, X86_BREAKPOINT_LEN_1, true},
        {0xc0000000, X86_BREAKPOINT_LEN_4, true},
        {0xfffffffc, X86_BREAKPOINT_LEN_4, true},
        {0xfffffffe, X86_BREAKPOINT_LEN_2, true},
        {0x08048000, X86_BREAKPOINT_LEN_X, false},
    };
    for (const row &r : rows) {
        arch_hw_breakpoint info{r.addr, r.len, X86_BREAKPOINT_WRITE};
        EXPECT_EQ(r.kernel, hw_breakpoint_in_kernelspace(&info)) << std::hex << r.addr;
    }
}

} // namespace
