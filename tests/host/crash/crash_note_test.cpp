// The register note a capture kernel finds per CPU: its framing, where the
// pid and registers sit in the process status, the 16-bit segment
// selectors, and the end marker; and a VMCOREINFO-style note whose name
// and data need padding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <tovix/crash_core.h>

namespace crash_note_test {

unsigned int le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | unsigned(p[3]) << 24; }

TEST(CrashNote, RegisterNoteLayout)
{
    // Distinct values with garbage above the selectors' 16 bits.
    u32 regs[CRASH_PRSTATUS_NREGS];
    for (unsigned int i = 0; i < CRASH_PRSTATUS_NREGS; i++)
        regs[i] = 0xabc00000u + 0x1111u * (i + 1);
    std::vector<unsigned char> buf(KEXEC_NOTE_BYTES + 8, 0xee);
    crash_build_register_note(buf.data(), 4321, regs);

    EXPECT_EQ(le32(&buf[0]), 5u);   // "CORE" with its NUL
    EXPECT_EQ(le32(&buf[4]), 144u); // the process status
    EXPECT_EQ(le32(&buf[8]), 1u);
    EXPECT_EQ(memcmp(&buf[12], "CORE\0\0\0\0", 8), 0);
    const unsigned char *desc = &buf[20];
    EXPECT_EQ(le32(desc + 24), 4321u);
    // Signal information, masks, the other ids and the times are 0.
    for (unsigned int off = 0; off < 72; off += 4) {
        if (off != 24)
            EXPECT_EQ(le32(desc + off), 0u) << "offset " << off;
    }
    const bool segment[CRASH_PRSTATUS_NREGS] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, 1};
    for (unsigned int i = 0; i < CRASH_PRSTATUS_NREGS; i++)
        EXPECT_EQ(le32(desc + 72 + 4 * i), segment[i] ? regs[i] & 0xffff : regs[i]) << "register " << i;
    EXPECT_EQ(le32(desc + 140), 0u); // no floating-point state
    for (unsigned int off = 164; off < 176; off++)
        EXPECT_EQ(buf[off], 0) << "end marker byte " << off;
    // Nothing past the buffer's 176 bytes is touched.
    EXPECT_EQ(buf[176], 0xee);
}

TEST(CrashNote, PaddingOfNameAndData)
{
    std::vector<unsigned char> buf(64, 0xee);
    const char data[] = "OSRELEASE=x\n"; // 12 bytes without the NUL
    unsigned char *end = crash_append_note(buf.data(), 0, "VMCOREINFO", data, 13);
    ASSERT_EQ(end - buf.data(), 12 + 12 + 16);
    EXPECT_EQ(le32(&buf[0]), 11u);
    EXPECT_EQ(le32(&buf[4]), 13u);
    EXPECT_EQ(le32(&buf[8]), 0u);
    EXPECT_EQ(memcmp(&buf[12], "VMCOREINFO\0\0", 12), 0);
    EXPECT_EQ(memcmp(&buf[24], data, 13), 0);
    for (int i = 37; i < 40; i++)
        EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[40], 0xee);
}

} // namespace crash_note_test
