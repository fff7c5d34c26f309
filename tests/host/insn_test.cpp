// The x86 instruction decoder: the primary table's prefix, escape,
// immediate and group rows; the decoding rows where prefixes, addressing
// forms and immediates decide the length, including the 16-byte window;
// and every instruction of the image's text (32-bit code) and of a host
// program's (64-bit code) against binutils' disassembler.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <tovix/x86/insn.h>

namespace {

constexpr insn_attr_t imm(insn_attr_t kind) { return inat_make_imm(kind); }

// ---------------------------------------------------------------- primary table

struct table_row {
    int op;
    insn_attr_t attr;
};

TEST(InatPrimary, TellingRows)
{
    const table_row rows[] = {
        {0x66, INAT_PFX_OPNDSZ},
        {0xf3, INAT_PFX_REPE},
        {0xf2, INAT_PFX_REPNE},
        {0xf0, INAT_PFX_LOCK},
        {0x2e, INAT_PFX_CS},
        {0x3e, INAT_PFX_DS},
        {0x26, INAT_PFX_ES},
        {0x64, INAT_PFX_FS},
        {0x65, INAT_PFX_GS},
        {0x36, INAT_PFX_SS},
        {0x67, INAT_PFX_ADDRSZ},
        {0xc5, INAT_PFX_VEX2 | INAT_MODRM},
        {0xc4, INAT_PFX_VEX3 | INAT_MODRM},
        {0x0f, inat_make_escape(1)},
        {0x04, imm(INAT_IMM_BYTE)},
        {0x05, imm(INAT_IMM_VWORD32)},
        {0x68, imm(INAT_IMM_VWORD32) | INAT_FORCE64},
        {0x80, inat_make_group(1) | INAT_MODRM | imm(INAT_IMM_BYTE)},
        {0x9a, imm(INAT_IMM_PTR)},
        {0xea, imm(INAT_IMM_PTR)},
        {0xa0, INAT_MOFFSET},
        {0xa1, INAT_MOFFSET},
        {0xb8, imm(INAT_IMM_VWORD)},
        {0xc2, imm(INAT_IMM_WORD) | INAT_FORCE64},
        {0xc8, imm(INAT_IMM_WORD) | INAT_SCNDIMM},
        {0xe8, imm(INAT_IMM_VWORD32) | INAT_FORCE64},
    };
    for (const auto &r : rows)
        EXPECT_EQ(inat_get_opcode_attribute((insn_byte_t)r.op), r.attr) << std::hex << "opcode " << r.op;
    for (int op = 0x40; op <= 0x4f; op++)
        EXPECT_EQ(inat_get_opcode_attribute((insn_byte_t)op), INAT_PFX_REX) << std::hex << "opcode " << op;

    insn_attr_t ff = inat_get_opcode_attribute(0xff);
    EXPECT_TRUE(inat_is_group(ff));
    EXPECT_TRUE(inat_has_modrm(ff));
    EXPECT_NE(inat_group_id(ff), inat_group_id(inat_get_opcode_attribute(0x80)));
}

// Only 66, F3 and F2 name a table variant; everything else is identity 0.
TEST(InatPrimary, LastPrefixIdentity)
{
    for (int b = 0; b < 256; b++) {
        int want = b == 0x66 ? 1 : b == 0xf3 ? 2 : b == 0xf2 ? 3 : 0;
        EXPECT_EQ(inat_get_last_prefix_id((insn_byte_t)b), want) << std::hex << "byte " << b;
    }
}

// Every prefix kind the decoder acts on is in the table exactly where the
// processor has it, and nowhere else.
TEST(InatPrimary, PrefixBytesAreExactlyThePrefixes)
{
    int legacy = 0, rex = 0, vex = 0;
    for (int b = 0; b < 256; b++) {
        insn_attr_t a = inat_get_opcode_attribute((insn_byte_t)b);
        legacy += inat_is_legacy_prefix(a);
        rex += inat_is_rex_prefix(a);
        vex += inat_is_vex_prefix(a);
    }
    EXPECT_EQ(legacy, 11);
    EXPECT_EQ(rex, 16);
    EXPECT_EQ(vex, 2);
}

// ---------------------------------------------------------------- decoding rows

// A buffer of the instruction bytes followed by filler: the decoder may
// look up to 16 bytes ahead, and whatever it reads past the instruction
// must not change the answer.
struct decoded {
    std::vector<insn_byte_t> buf;
    struct insn insn;

    decoded(std::initializer_list<int> bytes, bool x86_64, int filler = 0xcc)
    {
        for (int b : bytes)
            buf.push_back((insn_byte_t)b);
        buf.resize(buf.size() + MAX_INSN_SIZE, (insn_byte_t)filler);
        insn_init(&insn, buf.data(), x86_64);
        insn_get_length(&insn);
    }
};

struct length_row {
    const char *what;
    std::initializer_list<int> bytes;
    bool x86_64;
    int length;
};

TEST(InsnDecode, Lengths)
{
    const length_row rows[] = {
        {"nop", {0x90}, false, 1},
        {"call rel32", {0xe8, 1, 2, 3, 4}, false, 5},
        {"call rel16 with 66", {0x66, 0xe8, 1, 2}, false, 4},
        {"call rel32 in 64-bit mode ignores 66", {0x66, 0xe8, 1, 2, 3, 4}, true, 6},
        {"jmp far ptr16:32", {0xea, 1, 2, 3, 4, 5, 6}, false, 7},
        {"jmp far ptr16:16", {0x66, 0xea, 1, 2, 3, 4}, false, 6},
        {"lea eax,[esp]: SIB", {0x8d, 0x04, 0x24}, false, 3},
        {"mov eax,[disp32]", {0x8b, 0x05, 1, 2, 3, 4}, false, 6},
        {"mov eax,[rip+disp32]", {0x8b, 0x05, 1, 2, 3, 4}, true, 6},
        {"mov eax,[ebp+disp8]", {0x8b, 0x45, 0xf8}, false, 3},
        {"mov eax,[eax*4+disp32]: SIB base 101", {0x8b, 0x04, 0x85, 1, 2, 3, 4}, false, 7},
        {"mov eax,[ebp+eax*4+disp8]: mod 01 SIB", {0x8b, 0x44, 0x85, 8}, false, 4},
        {"mov eax,[esp+disp32]", {0x8b, 0x84, 0x24, 1, 2, 3, 4}, false, 7},
        {"mov eax,eax: mod 11 no SIB", {0x8b, 0xc4}, false, 2},
        {"16-bit addressing [disp16]", {0x67, 0x8b, 0x06, 1, 2}, false, 5},
        {"16-bit addressing [si]: r/m 100 is no SIB", {0x67, 0x8b, 0x04}, false, 3},
        {"16-bit addressing [bp+disp16]", {0x67, 0x8b, 0x86, 1, 2}, false, 5},
        {"mov eax,moffs32", {0xa1, 1, 2, 3, 4}, false, 5},
        {"mov ax,moffs16 with 67", {0x67, 0xa1, 1, 2}, false, 4},
        {"mov rax,moffs64", {0x48, 0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, true, 10},
        {"mov eax,moffs32 with 67 in 64-bit mode", {0x67, 0xa1, 1, 2, 3, 4}, true, 6},
        {"mov r64,imm64", {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, true, 10},
        {"mov r32,imm32 in 64-bit mode", {0xb8, 1, 2, 3, 4}, true, 5},
        {"REX.W beats 66", {0x66, 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, true, 11},
        {"mov r16,imm16", {0x66, 0xb8, 1, 2}, false, 4},
        {"REX is dec eax in 32-bit mode", {0x48, 0xb8, 1, 2, 3, 4}, false, 1},
        {"push imm32 in 64-bit mode", {0x68, 1, 2, 3, 4}, true, 5},
        {"enter imm16,imm8", {0xc8, 1, 2, 3}, false, 4},
        {"ret imm16", {0xc2, 1, 2}, true, 3},
        {"test Eb,Ib in group 3", {0xf6, 0xc0, 1}, false, 3},
        {"not Eb in group 3", {0xf6, 0xd0}, false, 2},
        {"test Ew,Iw in group 3", {0x66, 0xf7, 0xc0, 1, 2}, false, 5},
        {"test Ev,Iz with REX.W", {0x48, 0xf7, 0xc0, 1, 2, 3, 4}, true, 7},
        {"add Ev,Ib", {0x83, 0xc0, 0xff}, false, 3},
        {"nopw with two prefixes", {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0}, false, 10},
        {"lds: C5 before mod != 11 in 32-bit mode", {0xc5, 0x05, 1, 2, 3, 4}, false, 6},
        {"vzeroupper: C5 before mod 11", {0xc5, 0xf8, 0x77}, false, 3},
        {"C5 is VEX in 64-bit mode", {0xc5, 0x79, 0x6f, 0x05, 1, 2, 3, 4}, true, 8},
        {"vpalignr: 3-byte VEX map 3", {0xc4, 0xe3, 0x79, 0x0f, 0xc1, 8}, false, 6},
        {"vpsrlq: VEX group with Ib", {0xc5, 0xf1, 0x73, 0xd2, 4}, false, 5},
        {"pcmpestri: 0F 3A with 66", {0x66, 0x0f, 0x3a, 0x61, 0xc1, 4}, false, 6},
        {"crc32 with 66 and F2", {0x66, 0xf2, 0x0f, 0x38, 0xf1, 0xc1}, false, 6},
        {"popcnt with F3", {0xf3, 0x0f, 0xb8, 0xc1}, false, 4},
        {"extrq: the 66 row of 0F 78 has two immediates", {0x66, 0x0f, 0x78, 0xc0, 1, 2}, false, 6},
        {"vmread: the plain row of 0F 78 has none", {0x0f, 0x78, 0xc0}, false, 3},
        {"F3 66: 66 is the last prefix, the 66 row applies", {0xf3, 0x66, 0x0f, 0x78, 0xc0, 1, 2}, false, 7},
        {"66 F3: F3 is the last prefix, and 0F 78 has no F3 row", {0x66, 0xf3, 0x0f, 0x78, 0xc0}, false, 4},
        {"15 prefixes and a nop fill the window", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                   0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90}, false, 16},
    };
    for (const auto &r : rows) {
        for (int filler : {0x00, 0xcc, 0xff}) {
            decoded d(r.bytes, r.x86_64, filler);
            EXPECT_TRUE(d.insn.immediate.got) << r.what;
            EXPECT_EQ(d.insn.length, r.length) << r.what << " (filler " << filler << ")";
        }
    }
}

std::array<int, 4> prefix_bytes(const struct insn &insn)
{
    const insn_byte_t *b = insn.prefixes.bytes;
    return {b[0], b[1], b[2], b[3]};
}

TEST(InsnDecode, RepeatedPrefixCountsOnceAndTogglesOnce)
{
    decoded d({0x66, 0x66, 0x90}, false);
    EXPECT_EQ(d.insn.prefixes.nbytes, 2);
    EXPECT_EQ(prefix_bytes(d.insn), (std::array<int, 4>{0x66, 0, 0, 0x66}));
    EXPECT_EQ(d.insn.opnd_bytes, 2);
    EXPECT_EQ(d.insn.opcode.bytes[0], 0x90);
    EXPECT_EQ(d.insn.length, 3);

    decoded a({0x67, 0x67, 0x90}, true);
    EXPECT_EQ(a.insn.addr_bytes, 4);
    decoded a32({0x67, 0x67, 0x90}, false);
    EXPECT_EQ(a32.insn.addr_bytes, 2);
}

TEST(InsnDecode, LastPrefixTakesByteThree)
{
    // Four distinct prefixes, F3 seen again last: what byte 3 held (3E)
    // moves to F3's first slot.
    decoded d({0x66, 0xf3, 0x2e, 0x3e, 0xf3, 0x90}, false);
    ASSERT_TRUE(d.insn.prefixes.got);
    EXPECT_EQ(d.insn.prefixes.nbytes, 5);
    EXPECT_EQ(prefix_bytes(d.insn), (std::array<int, 4>{0x66, 0x3e, 0x2e, 0xf3}));
    EXPECT_EQ(insn_last_prefix_id(&d.insn), 2);
    EXPECT_EQ(d.insn.length, 6);

    // The edge row: F3 66 0F 10 takes the 66 form (movupd).
    decoded v({0xf3, 0x66, 0x0f, 0x10, 0xc1}, false);
    EXPECT_EQ(v.insn.prefixes.bytes[3], 0x66);
    EXPECT_EQ(insn_last_prefix_id(&v.insn), 1);
    EXPECT_EQ(v.insn.attr, inat_get_escape_attribute(0x10, 1, inat_make_escape(1)));
    EXPECT_TRUE(inat_has_modrm(v.insn.attr));
    EXPECT_EQ(v.insn.length, 5);
}

// A fifth distinct prefix is not a prefix of this instruction: it is read
// as the opcode.
TEST(InsnDecode, FifthDistinctPrefixEndsThePrefixes)
{
    decoded d({0x66, 0x67, 0xf0, 0x2e, 0x3e, 0x90}, false);
    ASSERT_TRUE(d.insn.prefixes.got);
    EXPECT_EQ(d.insn.prefixes.nbytes, 4);
    EXPECT_EQ(d.insn.opcode.bytes[0], 0x3e);
    EXPECT_EQ(d.insn.length, 5);
}

// Decodes an instruction of more than 16 bytes from a heap block holding
// only its first 16, so that the address checker stops the test at any
// read past the window.
struct insn decode_window(int prefix, int nprefixes, std::initializer_list<int> rest, bool x86_64)
{
    std::vector<insn_byte_t> bytes(nprefixes, (insn_byte_t)prefix);
    for (int b : rest)
        bytes.push_back((insn_byte_t)b);
    EXPECT_GT(bytes.size(), (size_t)MAX_INSN_SIZE);
    insn_byte_t *window = new insn_byte_t[MAX_INSN_SIZE];
    std::copy(bytes.begin(), bytes.begin() + MAX_INSN_SIZE, window);
    struct insn insn;
    insn_init(&insn, window, x86_64);
    insn_get_length(&insn);
    delete[] window;
    return insn;
}

TEST(InsnDecode, WindowOfSixteenBytes)
{
    for (bool x86_64 : {false, true}) {
        // 17 prefix bytes: the 17th is never read and the prefixes stay
        // undecoded, so nothing later runs either.
        struct insn p = decode_window(0x66, 17, {0x90}, x86_64);
        EXPECT_FALSE(p.prefixes.got);
        EXPECT_FALSE(p.opcode.got);
        EXPECT_FALSE(p.immediate.got);
        EXPECT_EQ(p.length, 16);

        // 14 prefixes before 0F 1F /0: the ModRM would be byte 17.
        struct insn m = decode_window(0x2e, 14, {0x0f, 0x1f, 0x00}, x86_64);
        EXPECT_TRUE(m.opcode.got);
        EXPECT_FALSE(m.modrm.got);
        EXPECT_EQ(m.length, 16);

        // An immediate that would end past byte 16.
        struct insn i = decode_window(0x3e, 12, {0xb8, 1, 2, 3, 4}, x86_64);
        EXPECT_TRUE(i.displacement.got);
        EXPECT_FALSE(i.immediate.got);
        EXPECT_EQ(i.length, 13);

        // 16 prefixes and nothing after them that fits.
        struct insn v = decode_window(0xf0, 16, {0xc5, 0xf8, 0x77}, x86_64);
        EXPECT_FALSE(v.prefixes.got);
        EXPECT_EQ(v.length, 16);
    }
}

TEST(InsnDecode, FieldsAndValues)
{
    // Displacements and immediates are sign-extended little-endian values.
    decoded m({0x8b, 0x45, 0xf8}, false);
    EXPECT_EQ(m.insn.displacement.value, -8);
    EXPECT_EQ(m.insn.displacement.nbytes, 1);
    decoded a({0x83, 0xc0, 0xff}, false);
    EXPECT_EQ(a.insn.immediate.value, -1);
    decoded w({0x66, 0xb8, 0x34, 0x92}, false);
    EXPECT_EQ(w.insn.immediate.value, (insn_value_t)(int16_t)0x9234);
    decoded e({0xe8, 0x78, 0x56, 0x34, 0x12}, false);
    EXPECT_EQ(e.insn.immediate.value, 0x12345678);
    EXPECT_EQ(e.insn.immediate.nbytes, 4);

    decoded far({0xea, 0x78, 0x56, 0x34, 0x12, 0x10, 0x00}, false);
    EXPECT_EQ(far.insn.immediate1.value, 0x12345678);
    EXPECT_EQ(far.insn.immediate2.value, 0x10);
    EXPECT_EQ(far.insn.immediate2.nbytes, 2);

    decoded q({0x48, 0xb8, 1, 0, 0, 0, 2, 0, 0, 0}, true);
    EXPECT_EQ(q.insn.immediate1.value, 1);
    EXPECT_EQ(q.insn.immediate2.value, 2);
    EXPECT_EQ(q.insn.opnd_bytes, 8);
    EXPECT_EQ(q.insn.rex_prefix.value, 0x48);

    decoded mo({0xa1, 5, 0, 0, 0, 6, 0, 0, 0}, true);
    EXPECT_EQ(mo.insn.moffset1.value, 5);
    EXPECT_EQ(mo.insn.moffset2.value, 6);

    decoded en({0xc8, 0x10, 0x00, 0x03}, false);
    EXPECT_EQ(en.insn.immediate.value, 0x10);
    EXPECT_EQ(en.insn.immediate2.value, 3);

    decoded s({0x8d, 0x04, 0x24}, false);
    EXPECT_EQ(s.insn.sib.nbytes, 1);
    EXPECT_EQ(s.insn.sib.value, 0x24);

    decoded v({0xc4, 0xe2, 0xf9, 0xf7, 0xc1}, true); // shlx rax,rcx,rax: VEX.W
    EXPECT_EQ(v.insn.vex_prefix.nbytes, 3);
    EXPECT_EQ(v.insn.opnd_bytes, 8);
    EXPECT_EQ(insn_vex_m_bits(&v.insn), 2);
    EXPECT_EQ(insn_vex_p_bits(&v.insn), 1);
    EXPECT_NE(v.insn.attr, 0u);
}

TEST(InsnDecode, RipRelative)
{
    decoded r64({0x8b, 0x05, 1, 2, 3, 4}, true);
    EXPECT_TRUE(insn_rip_relative(&r64.insn));
    decoded r32({0x8b, 0x05, 1, 2, 3, 4}, false);
    EXPECT_FALSE(insn_rip_relative(&r32.insn));
    decoded sib({0x8b, 0x04, 0x25, 1, 2, 3, 4}, true); // [disp32] through a SIB
    EXPECT_FALSE(insn_rip_relative(&sib.insn));
    decoded rexb({0x41, 0x8b, 0x05, 1, 2, 3, 4}, true); // REX.B does not change it
    EXPECT_TRUE(insn_rip_relative(&rexb.insn));
    decoded none({0x90}, true);
    EXPECT_FALSE(insn_rip_relative(&none.insn));

    // It decodes only as far as it needs.
    std::vector<insn_byte_t> buf = {0x48, 0x8b, 0x05, 1, 2, 3, 4};
    buf.resize(32, 0);
    struct insn insn;
    insn_init(&insn, buf.data(), 1);
    EXPECT_TRUE(insn_rip_relative(&insn));
    EXPECT_TRUE(insn.modrm.got);
    EXPECT_FALSE(insn.displacement.got);
}

TEST(InsnDecode, ForcedOperandSize)
{
    decoded push({0x66, 0xff, 0xf0}, true); // push Ev: 64-bit whatever 66 says
    EXPECT_EQ(push.insn.opnd_bytes, 8);
    decoded inc({0x66, 0xff, 0xc0}, true); // inc Ev is not forced
    EXPECT_EQ(inc.insn.opnd_bytes, 2);
    decoded push32({0xff, 0xf0}, false);
    EXPECT_EQ(push32.insn.opnd_bytes, 4);
}

// What an undefined opcode gets: attribute 0, and no ModRM is read.
TEST(InsnDecode, UndefinedOpcodes)
{
    struct row {
        const char *what;
        std::initializer_list<int> bytes;
        bool x86_64;
        int length;
    };
    const row rows[] = {
        {"0F 38 10 (pblendvb) needs 66", {0x0f, 0x38, 0x10, 0xc1}, false, 3},
        {"0F 04 is no opcode", {0x0f, 0x04, 0xc1}, false, 2},
        {"VEX 0F FF", {0xc5, 0xf8, 0xff, 0xc1}, false, 3},
        {"VEX pp=0 0F 73: the group is under 66 only", {0xc5, 0xf0, 0x73, 0xd2, 4}, false, 3},
        {"VEX map 4", {0xc4, 0xe4, 0x78, 0x10, 0xc1}, true, 4},
        {"VEX 66 0F 73 /0: a group member not allowed under VEX", {0xc5, 0xf1, 0x73, 0xc2, 4}, false, 4},
    };
    for (const auto &r : rows) {
        decoded d(r.bytes, r.x86_64);
        EXPECT_EQ(d.insn.attr, 0u) << r.what;
        EXPECT_EQ(d.insn.length, r.length) << r.what;
    }
}

TEST(InsnDecode, FarPointerHasNo64BitForm)
{
    decoded d({0x48, 0xea, 1, 2, 3, 4, 5, 6}, true);
    EXPECT_TRUE(d.insn.displacement.got);
    EXPECT_FALSE(d.insn.immediate.got);
    EXPECT_EQ(d.insn.length, 2);
}

TEST(InsnDecode, StagesDecodeLazilyAndOnce)
{
    std::vector<insn_byte_t> buf = {0x66, 0x81, 0x84, 0x24, 1, 2, 3, 4, 5, 6};
    buf.resize(32, 0);
    struct insn insn;
    insn_init(&insn, buf.data(), 0);
    EXPECT_EQ(insn.kaddr, buf.data());
    EXPECT_EQ(insn.next_byte, buf.data());
    EXPECT_EQ(insn.opnd_bytes, 4);
    EXPECT_EQ(insn.addr_bytes, 4);

    insn_get_opcode(&insn);
    EXPECT_TRUE(insn.prefixes.got);
    EXPECT_TRUE(insn.opcode.got);
    EXPECT_FALSE(insn.modrm.got);
    EXPECT_EQ(insn.next_byte - insn.kaddr, 2);

    insn_get_sib(&insn);
    EXPECT_TRUE(insn.modrm.got);
    EXPECT_TRUE(insn.sib.got);
    EXPECT_EQ(insn.next_byte - insn.kaddr, 4);

    insn_get_length(&insn);
    insn_get_length(&insn);
    insn_get_prefixes(&insn);
    EXPECT_EQ(insn.length, 10);
    EXPECT_EQ(insn.next_byte - insn.kaddr, 10);
    EXPECT_EQ(insn.displacement.value, 0x04030201);
    EXPECT_EQ(insn.immediate.value, 0x0605);
}

// ---------------------------------------------------------------- binutils oracle

struct oracle_insn {
    size_t offset;
    int length;
    std::string text;
};

struct disassembly {
    std::vector<insn_byte_t> bytes; // the section, padded for the window
    std::vector<oracle_insn> insns;
    size_t skipped = 0;
};

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Runs objdump over the text section of path and collects every
// instruction's bytes.  objdump marks what it did not take for an
// instruction in two ways: "(bad)" for bytes it cannot decode, ".byte"
// for bytes it will not decode across a symbol's start (data such as the
// boot header in front of the entry point).  Those lines are left out of
// the comparison, but their bytes stay in the section image so that the
// offsets of what follows are right.
bool disassemble(const std::string &path, disassembly *out, std::string *err)
{
    std::string cmd = std::string(OBJDUMP_PATH) + " -d -z --insn-width=16 -j .text '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *err = "cannot run " + cmd;
        return false;
    }
    char line[4096];
    unsigned long long base = 0;
    bool have_base = false;
    while (fgets(line, sizeof(line), p)) {
        // "  addr:\tbytes\tmnemonic operands"
        char *s = line;
        while (*s == ' ')
            s++;
        char *colon = s;
        while (*colon && *colon != ':')
            colon++;
        if (!*colon || colon[1] != '\t' || colon == s)
            continue;
        bool hex = true;
        for (char *c = s; c < colon; c++)
            hex = hex && hexval(*c) >= 0;
        if (!hex)
            continue;
        unsigned long long addr = strtoull(s, nullptr, 16);
        if (!have_base) {
            base = addr;
            have_base = true;
        }
        if (addr - base != out->bytes.size()) {
            *err = "objdump's listing has a hole at " + std::string(s, colon);
            pclose(p);
            return false;
        }
        char *c = colon + 2;
        int n = 0;
        while (hexval(c[0]) >= 0 && hexval(c[1]) >= 0) {
            out->bytes.push_back((insn_byte_t)(hexval(c[0]) << 4 | hexval(c[1])));
            n++;
            c += 2;
            while (*c == ' ')
                c++;
        }
        std::string text = *c == '\t' ? std::string(c + 1) : std::string();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        if (text.find("(bad)") != std::string::npos || text.rfind(".byte", 0) == 0) {
            out->skipped++;
            continue;
        }
        // objdump folds FWAIT into the x87 control instruction after it
        // (fstsw is fwait; fnstsw).  The processor, and the decoder, take
        // them as two instructions.
        size_t at = (size_t)(addr - base);
        if (n > 1 && out->bytes[at] == 0x9b) {
            out->insns.push_back({at, 1, "fwait"});
            out->insns.push_back({at + 1, n - 1, text + " without its fwait"});
            continue;
        }
        out->insns.push_back({at, n, text});
    }
    int status = pclose(p);
    if (status != 0) {
        *err = cmd + " failed";
        return false;
    }
    out->bytes.resize(out->bytes.size() + MAX_INSN_SIZE, 0);
    return true;
}

std::string hex(size_t v, int digits)
{
    std::string out;
    do {
        out.insert(out.begin(), "0123456789abcdef"[v & 15]);
        v >>= 4;
    } while (v || (int)out.size() < digits);
    return out;
}

void compare_with_objdump(const char *path, bool x86_64, size_t at_least)
{
    disassembly d;
    std::string err;
    ASSERT_TRUE(disassemble(path, &d, &err)) << err;
    // A listing this short means the parse above lost its way.
    ASSERT_GE(d.insns.size(), at_least) << path;
    // What objdump cannot decode is a sliver of the text.
    EXPECT_LE(d.skipped * 1000, d.insns.size()) << d.skipped << " bad bytes in " << path;

    size_t wrong = 0;
    std::string report;
    for (const auto &o : d.insns) {
        struct insn insn;
        insn_init(&insn, &d.bytes[o.offset], x86_64);
        insn_get_length(&insn);
        if (insn.length == o.length && insn.immediate.got)
            continue;
        if (++wrong <= 40) {
            report += "+" + hex(o.offset, 1) + ":";
            for (int i = 0; i < o.length; i++)
                report += " " + hex(d.bytes[o.offset + i], 2);
            report += "  (" + o.text + "): objdump " + std::to_string(o.length) + ", decoder " +
                      std::to_string(insn.length) + (insn.immediate.got ? "" : " unfinished") + "\n";
        }
    }
    EXPECT_EQ(wrong, 0u) << "of " << d.insns.size() << " instructions in " << path << ":\n" << report;
}

TEST(InsnOracle, ImageText32)
{
    compare_with_objdump(IMAGE32_PATH, false, 100000);
}

TEST(InsnOracle, HostProgramText64)
{
    compare_with_objdump(HOST64_PATH, true, 10000);
}

} // namespace
