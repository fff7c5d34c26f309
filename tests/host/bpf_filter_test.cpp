// Classic filter programs: the checker's refusals, seccomp's rewrite, and
// whole seccomp programs converted and run on a system-call record; the
// interpreter's arithmetic corners on hand-made internal programs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/filter.h>
#include <tovix/seccomp.h>

namespace bpf_filter_testing {

namespace {

using prog = std::vector<sock_filter>;

sock_filter S(u16 code, u32 k) { return sock_filter{code, 0, 0, k}; }
sock_filter J(u16 code, u32 k, u8 jt, u8 jf) { return sock_filter{code, jt, jf, k}; }

const sock_filter RET0 = S(BPF_RET | BPF_K, 0);

struct chk_case {
    const char *what;
    prog p;
    int ret;
};

TEST(BpfCheck, ClassicEdgeCases)
{
    prog long_ok(BPF_MAXINSNS, S(BPF_LD | BPF_IMM, 1));
    long_ok.back() = RET0;
    prog too_long(BPF_MAXINSNS + 1, S(BPF_LD | BPF_IMM, 1));
    too_long.back() = RET0;

    const std::vector<chk_case> cases = {
        {"one return", {S(BPF_RET | BPF_K, 0xffffffff)}, 0},
        {"return A", {S(BPF_RET | BPF_A, 0)}, 0},
        {"4096 instructions", long_ok, 0},
        {"4097 instructions", too_long, -EINVAL},
        {"last is not a return", {RET0, S(BPF_LD | BPF_IMM, 0)}, -EINVAL},
        {"unknown code 0xb2", {S(0xb2, 0), RET0}, -EINVAL},
        {"seccomp's context load is not a socket code", {S(BPF_LDX | BPF_W | BPF_ABS, 0), RET0}, -EINVAL},
        {"DIV K 0", {S(BPF_ALU | BPF_DIV | BPF_K, 0), RET0}, -EINVAL},
        {"MOD K 0", {S(BPF_ALU | BPF_MOD | BPF_K, 0), RET0}, -EINVAL},
        {"DIV X allowed", {S(BPF_ALU | BPF_DIV | BPF_X, 0), RET0}, 0},
        {"ST M[16]", {S(BPF_ST, 16), RET0}, -EINVAL},
        {"LDX MEM M[16]", {S(BPF_ST, 0), S(BPF_LDX | BPF_MEM, 16), RET0}, -EINVAL},
        {"JA to the last", {S(BPF_JMP | BPF_JA, 1), RET0, RET0}, 0},
        {"JA to the end", {S(BPF_JMP | BPF_JA, 2), RET0, RET0}, -EINVAL},
        {"JA far past the end", {S(BPF_JMP | BPF_JA, 0xffffffff), RET0}, -EINVAL},
        {"JEQ true past the end", {J(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0), RET0, RET0}, -EINVAL},
        {"JGT false past the end", {J(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 2), RET0, RET0}, -EINVAL},
        {"JSET both inside", {J(BPF_JMP | BPF_JSET | BPF_K, 1, 1, 0), RET0, RET0}, 0},
        {"M[3] read before any store", {S(BPF_LD | BPF_MEM, 3), RET0}, -EINVAL},
        {"M[3] stored on one branch only",
         {J(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), S(BPF_ST, 3), S(BPF_LD | BPF_MEM, 3), RET0},
         -EINVAL},
        {"M[3] stored on both branches",
         {J(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2), S(BPF_ST, 3), S(BPF_JMP | BPF_JA, 1), S(BPF_STX, 3),
          S(BPF_LDX | BPF_MEM, 3), RET0},
         0},
        {"M[3] stored before a jump over nothing",
         {S(BPF_ST, 3), J(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 0), S(BPF_LD | BPF_MEM, 3), RET0},
         0},
        {"other word stored", {S(BPF_ST, 2), S(BPF_LD | BPF_MEM, 3), RET0}, -EINVAL},
        {"ancillary protocol", {S(BPF_LD | BPF_W | BPF_ABS, (u32)SKF_AD_OFF), RET0}, 0},
        {"ancillary random (half)", {S(BPF_LD | BPF_H | BPF_ABS, (u32)SKF_AD_OFF + 56), RET0}, 0},
        {"ancillary beyond the last", {S(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_AD_OFF + 60), RET0}, -EINVAL},
        {"ancillary between codes", {S(BPF_LD | BPF_W | BPF_ABS, (u32)SKF_AD_OFF + 2), RET0}, -EINVAL},
        {"network-relative load", {S(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_NET_OFF + 9), RET0}, 0},
        {"MSH, LEN, IND", {S(BPF_LDX | BPF_B | BPF_MSH, 14), S(BPF_LD | BPF_W | BPF_LEN, 0),
                           S(BPF_LD | BPF_H | BPF_IND, 2), RET0},
         0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sk_chk_filter(c.p.data(), (unsigned int)c.p.size()), c.ret) << c.what;
    EXPECT_EQ(sk_chk_filter(nullptr, 0), -EINVAL) << "no instructions";
}

struct rewrite_case {
    sock_filter in;
    int ret;
    u16 code; // after the rewrite, when ret is 0
    u32 k;
};

TEST(SeccompRewrite, Table)
{
    const u32 rec = sizeof(seccomp_data);
    const std::vector<rewrite_case> cases = {
        {S(BPF_LD | BPF_W | BPF_ABS, 0), 0, BPF_LDX | BPF_W | BPF_ABS, 0},
        {S(BPF_LD | BPF_W | BPF_ABS, 60), 0, BPF_LDX | BPF_W | BPF_ABS, 60},
        {S(BPF_LD | BPF_W | BPF_ABS, 62), -EINVAL, 0, 0},
        {S(BPF_LD | BPF_W | BPF_ABS, 64), -EINVAL, 0, 0},
        {S(BPF_LD | BPF_W | BPF_ABS, (u32)SKF_AD_OFF), -EINVAL, 0, 0},
        {S(BPF_LD | BPF_H | BPF_ABS, 0), -EINVAL, 0, 0},
        {S(BPF_LD | BPF_B | BPF_ABS, 0), -EINVAL, 0, 0},
        {S(BPF_LD | BPF_W | BPF_IND, 0), -EINVAL, 0, 0},
        {S(BPF_LDX | BPF_B | BPF_MSH, 0), -EINVAL, 0, 0},
        {S(BPF_LD | BPF_W | BPF_LEN, 0), 0, BPF_LD | BPF_IMM, rec},
        {S(BPF_LDX | BPF_W | BPF_LEN, 0), 0, BPF_LDX | BPF_IMM, rec},
        {S(BPF_ALU | BPF_MOD | BPF_K, 3), -EINVAL, 0, 0},
        {S(BPF_ALU | BPF_MOD | BPF_X, 0), -EINVAL, 0, 0},
        {S(BPF_ALU | BPF_DIV | BPF_X, 0), 0, BPF_ALU | BPF_DIV | BPF_X, 0},
        {S(BPF_ALU | BPF_NEG, 0), 0, BPF_ALU | BPF_NEG, 0},
        {S(BPF_ALU | BPF_XOR | BPF_K, 5), 0, BPF_ALU | BPF_XOR | BPF_K, 5},
        {S(BPF_ALU | BPF_RSH | BPF_X, 0), 0, BPF_ALU | BPF_RSH | BPF_X, 0},
        {S(BPF_ST, 4), 0, BPF_ST, 4},
        {S(BPF_LDX | BPF_MEM, 4), 0, BPF_LDX | BPF_MEM, 4},
        {S(BPF_MISC | BPF_TXA, 0), 0, BPF_MISC | BPF_TXA, 0},
        {J(BPF_JMP | BPF_JSET | BPF_X, 0, 0, 0), 0, BPF_JMP | BPF_JSET | BPF_X, 0},
        {S(BPF_RET | BPF_A, 0), 0, BPF_RET | BPF_A, 0},
    };
    for (const auto &c : cases) {
        sock_filter f = c.in;
        EXPECT_EQ(seccomp_check_filter(&f, 1), c.ret) << "code " << std::hex << c.in.code << " k " << c.in.k;
        if (c.ret == 0) {
            EXPECT_EQ(f.code, c.code) << "code " << std::hex << c.in.code;
            EXPECT_EQ(f.k, c.k) << "code " << std::hex << c.in.code;
        }
    }
}

// Checks, rewrites, converts and runs a seccomp program the way an
// installation does.
struct seccomp_prog {
    std::vector<sock_filter_int> insns;
    int err = 0;

    explicit seccomp_prog(prog p)
    {
        err = sk_chk_filter(p.data(), (unsigned int)p.size());
        if (!err)
            err = seccomp_check_filter(p.data(), (unsigned int)p.size());
        int len = 0;
        if (!err)
            err = sk_convert_filter(p.data(), (int)p.size(), nullptr, &len);
        if (!err) {
            insns.resize((size_t)len);
            err = sk_convert_filter(p.data(), (int)p.size(), insns.data(), &len);
        }
    }
    u32 run(const seccomp_data &sd) const { return __sk_run_filter(&sd, insns.data()); }
};

seccomp_data record(int nr, u64 arg0 = 0, u64 arg1 = 0)
{
    seccomp_data sd{};
    sd.nr = nr;
    sd.arch = AUDIT_ARCH_I386;
    sd.instruction_pointer = 0xb7fff424;
    sd.args[0] = arg0;
    sd.args[1] = arg1;
    return sd;
}

// The usual shape: check the architecture, then the number.
TEST(SeccompProgram, ArchAndNumberDispatch)
{
    seccomp_prog p({
        S(BPF_LD | BPF_W | BPF_ABS, 4),
        J(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0),
        S(BPF_RET | BPF_K, SECCOMP_RET_KILL),
        S(BPF_LD | BPF_W | BPF_ABS, 0),
        J(BPF_JMP | BPF_JEQ | BPF_K, 20, 0, 1), // getpid
        S(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 1),
        J(BPF_JMP | BPF_JGE | BPF_K, 300, 0, 1),
        S(BPF_RET | BPF_K, SECCOMP_RET_TRAP | 7),
        S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
    ASSERT_EQ(p.err, 0);
    EXPECT_EQ(p.run(record(20)), SECCOMP_RET_ERRNO | 1);
    EXPECT_EQ(p.run(record(3)), SECCOMP_RET_ALLOW);
    EXPECT_EQ(p.run(record(300)), SECCOMP_RET_TRAP | 7);
    seccomp_data other = record(20);
    other.arch = 0xc000003e;
    EXPECT_EQ(p.run(other), SECCOMP_RET_KILL);
}

// A constant with its top bit set compares as the unsigned word the
// classic program meant, not sign-extended.
TEST(SeccompProgram, HighBitConstants)
{
    const u32 big = 0x80000000;
    seccomp_prog p({
        S(BPF_LD | BPF_W | BPF_ABS, 16), // low word of the first argument
        J(BPF_JMP | BPF_JEQ | BPF_K, big, 0, 1),
        S(BPF_RET | BPF_K, 1),
        J(BPF_JMP | BPF_JGT | BPF_K, 0xfffffff0, 1, 0),
        S(BPF_RET | BPF_K, 2),
        S(BPF_RET | BPF_K, 3),
    });
    ASSERT_EQ(p.err, 0);
    EXPECT_EQ(p.run(record(0, big)), 1u);
    EXPECT_EQ(p.run(record(0, 0x7fffffff)), 2u);
    EXPECT_EQ(p.run(record(0, 0xfffffff1)), 3u);
    EXPECT_EQ(p.run(record(0, 0xfffffff0)), 2u);
}

// Arithmetic through A and X, scratch memory, the length load and the
// classic left shift by a register of 33 (taken modulo 32).
TEST(SeccompProgram, ArithmeticAndScratch)
{
    seccomp_prog p({
        S(BPF_LD | BPF_W | BPF_ABS, 16),  // A = arg0
        S(BPF_ST, 5),                     // M[5] = arg0
        S(BPF_LDX | BPF_W | BPF_LEN, 0),  // X = 64
        S(BPF_ALU | BPF_ADD | BPF_X, 0),  // A += 64
        S(BPF_ALU | BPF_MUL | BPF_K, 3),  // A *= 3
        S(BPF_MISC | BPF_TAX, 0),         // X = A
        S(BPF_LD | BPF_MEM, 5),           // A = arg0
        S(BPF_ALU | BPF_SUB | BPF_X, 0),  // A -= X
        S(BPF_ALU | BPF_NEG, 0),          // A = -A
        S(BPF_ALU | BPF_DIV | BPF_K, 2),  // A /= 2
        S(BPF_ST, 6),                     // M[6] = A
        S(BPF_LDX | BPF_IMM, 33),         // X = 33
        S(BPF_LD | BPF_IMM, 5),           // A = 5
        S(BPF_ALU | BPF_LSH | BPF_X, 0),  // A <<= 33 % 32
        S(BPF_LDX | BPF_MEM, 6),          // X = M[6]
        S(BPF_ALU | BPF_OR | BPF_X, 0),   // A |= X
        S(BPF_RET | BPF_A, 0),
    });
    ASSERT_EQ(p.err, 0);
    // arg0 = 10: ((10 + 64) * 3 - 10) / 2 = 106; 5 << 1 = 10; 106 | 10 = 106
    EXPECT_EQ(p.run(record(0, 10)), 106u | 10u);
    // arg0 = 20: ((20 + 64) * 3 - 20) / 2 = 116; 116 | 10 = 126
    EXPECT_EQ(p.run(record(0, 20)), 126u);
}

// Division by a register holding 0 ends the program with 0.
TEST(SeccompProgram, DivideByZeroRegister)
{
    seccomp_prog p({
        S(BPF_LD | BPF_IMM, 100),
        S(BPF_LDX | BPF_W | BPF_ABS, 0), // not allowed by the rewrite: refused
        S(BPF_RET | BPF_A, 0),
    });
    EXPECT_EQ(p.err, -EINVAL);
    seccomp_prog q({
        S(BPF_LD | BPF_W | BPF_ABS, 24), // X = arg1's low word, through A
        S(BPF_MISC | BPF_TAX, 0),
        S(BPF_LD | BPF_IMM, 100),
        S(BPF_ALU | BPF_DIV | BPF_X, 0),
        S(BPF_ALU | BPF_ADD | BPF_K, 1),
        S(BPF_RET | BPF_A, 0),
    });
    ASSERT_EQ(q.err, 0);
    EXPECT_EQ(q.run(record(0, 0, 7)), 15u);
    EXPECT_EQ(q.run(record(0, 0, 0)), 0u);
}

// Jumps whose branches both leave: JEQ with an empty true branch becomes
// one JNE, other operations a jump and a JA; all must land right.
TEST(SeccompProgram, JumpShapes)
{
    seccomp_prog p({
        S(BPF_LD | BPF_W | BPF_ABS, 0),
        J(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 3),  // nr != 1 -> 5
        J(BPF_JMP | BPF_JSET | BPF_K, 1, 1, 2), // bit 0 set? -> 4 else 5
        S(BPF_RET | BPF_K, 99),                 // never: jumped over
        S(BPF_RET | BPF_K, 10),
        S(BPF_RET | BPF_K, 11),
    });
    ASSERT_EQ(p.err, 0);
    EXPECT_EQ(p.run(record(1)), 10u);
    // nr 2: instruction 5 as well, by the JNE.
    EXPECT_EQ(p.run(record(2)), 11u);
    seccomp_prog q({
        S(BPF_LD | BPF_W | BPF_ABS, 0),
        J(BPF_JMP | BPF_JGT | BPF_K, 5, 2, 1),
        S(BPF_RET | BPF_K, 99),
        S(BPF_RET | BPF_K, 20), // nr <= 5
        S(BPF_RET | BPF_K, 21), // nr > 5
    });
    ASSERT_EQ(q.err, 0);
    EXPECT_EQ(q.run(record(5)), 20u);
    EXPECT_EQ(q.run(record(6)), 21u);
}

// The converter's own length limits (the checker's come first on every
// path, but the converter is called directly by seccomp too).
TEST(BpfConvert, LengthLimits)
{
    int len = 0;
    EXPECT_EQ(sk_convert_filter(nullptr, 0, nullptr, &len), -EINVAL);
    prog p(BPF_MAXINSNS + 1, RET0);
    EXPECT_EQ(sk_convert_filter(p.data(), (int)p.size(), nullptr, &len), -EINVAL);
    EXPECT_EQ(sk_convert_filter(p.data(), BPF_MAXINSNS, nullptr, &len), 0);
    EXPECT_EQ(len, 1 + 2 * BPF_MAXINSNS);
}

sock_filter_int I(u8 code, int dst, int src, s16 off, s32 imm)
{
    sock_filter_int i{};
    i.code = code;
    i.dst_reg = (u8)dst;
    i.src_reg = (u8)src;
    i.off = off;
    i.imm = imm;
    return i;
}

const sock_filter_int EXIT = I(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);

struct run_case {
    const char *what;
    std::vector<sock_filter_int> p;
    u32 ret;
};

// Internal programs no converter makes today, for the interpreter's
// arithmetic rules.
TEST(BpfInterpreter, ArithmeticRules)
{
    const std::vector<run_case> cases = {
        {"32-bit add wraps and clears the upper half",
         {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -1), I(BPF_ALU | BPF_ADD | BPF_K, 0, 0, 0, 2),
          I(BPF_ALU64 | BPF_RSH | BPF_K, 0, 0, 0, 32), EXIT},
         0},
        {"64-bit mov sign-extends",
         {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -1), I(BPF_ALU64 | BPF_RSH | BPF_K, 0, 0, 0, 32), EXIT},
         0xffffffffu},
        {"arithmetic shift",
         {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -256), I(BPF_ALU64 | BPF_ARSH | BPF_K, 0, 0, 0, 4), EXIT},
         (u32)-16},
        {"64-bit shift count modulo 64",
         {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1), I(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 65),
          I(BPF_ALU64 | BPF_LSH | BPF_X, 0, 1, 0, 0), EXIT},
         2},
        {"to big-endian 16 clears the rest",
         {I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 0x11223344), I(BPF_ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 16), EXIT},
         0x4433},
        {"to big-endian 32",
         {I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 0x11223344), I(BPF_ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 32), EXIT},
         0x44332211},
        {"to little-endian 16",
         {I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 0x11223344), I(BPF_ALU | BPF_END | BPF_TO_LE, 0, 0, 0, 16), EXIT},
         0x3344},
        {"64-bit mod by register",
         {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 100), I(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 7),
          I(BPF_ALU64 | BPF_MOD | BPF_X, 0, 1, 0, 0), EXIT},
         2},
        {"mod by a zero register ends with 0",
         {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 100), I(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 0),
          I(BPF_ALU | BPF_MOD | BPF_X, 0, 1, 0, 0), EXIT},
         0},
        {"signed greater-than",
         {I(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, -5), I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1),
          I(BPF_JMP | BPF_JSGT | BPF_K, 1, 0, 1, -6), I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 2), EXIT},
         1},
        {"unsigned greater-than on the same values",
         {I(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, -6), I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1),
          I(BPF_JMP | BPF_JGT | BPF_K, 1, 0, 1, -5), I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 2), EXIT},
         2},
        {"stack store, atomic add and load",
         {I(BPF_ST | BPF_MEM | BPF_DW, BPF_REG_FP, 0, -8, 40), I(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 2),
          I(BPF_STX | BPF_XADD | BPF_DW, BPF_REG_FP, 1, -8, 0), I(BPF_LDX | BPF_MEM | BPF_DW, 0, BPF_REG_FP, -8, 0),
          EXIT},
         42},
        {"unknown opcode ends with 0", {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 9), I(0xff, 0, 0, 0, 0), EXIT}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(__sk_run_filter(nullptr, c.p.data()), c.ret) << c.what;
}

} // namespace

} // namespace bpf_filter_testing
