// The mouse device's PS/2 side: motion queued into a reader's ring and
// read out as PS/2, IntelliMouse and Explorer packets, and the answers to
// the command bytes a PS/2 driver writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../../drivers/input/mousedev_proto.h"

namespace {

// The fields the protocol code uses, as the kernel's reader record has them.
struct Client {
    mousedev_motion packets[MOUSEDEV_PACKET_QUEUE_LEN] = {};
    unsigned int head = 0, tail = 0;
    int pos_x = 512, pos_y = 384;
    unsigned char ps2[6] = {};
    unsigned char ready = 0, buffer = 0, bufsiz = 0;
    unsigned char imexseq = 0, impsseq = 0;
    mousedev_emul mode = MOUSEDEV_EMUL_PS2;
    unsigned int last_buttons = 0;
};

constexpr int kXres = 1024, kYres = 768;

// One device frame: relative motion (already in PS/2 sense) and buttons.
void frame(Client &c, int dx, int dy, int dz, unsigned int buttons)
{
    mousedev_hw_data hw = {};
    hw.dx = dx;
    hw.dy = dy;
    hw.dz = dz;
    hw.buttons = buttons;
    mousedev_queue_motion(&c, &hw, buttons, kXres, kYres);
}

void write(Client &c, std::initializer_list<int> bytes)
{
    for (int b : bytes)
        mousedev_command(&c, (unsigned char)b);
}

std::vector<int> read_all(Client &c, unsigned int chunk = 6)
{
    std::vector<int> out;
    unsigned char buf[6];
    for (int guard = 0; guard < 64; guard++) {
        unsigned int n = mousedev_take(&c, buf, chunk);
        if (!n)
            break;
        for (unsigned int i = 0; i < n; i++)
            out.push_back(buf[i]);
    }
    return out;
}

void switch_to(Client &c, mousedev_emul mode)
{
    if (mode == MOUSEDEV_EMUL_IMPS)
        write(c, {0xf3, 200, 0xf3, 100, 0xf3, 80});
    else if (mode == MOUSEDEV_EMUL_EXPS)
        write(c, {0xf3, 200, 0xf3, 200, 0xf3, 80});
    read_all(c);  // the acknowledgements
}

TEST(MousedevPacket, LargeMotionSplitsInto127Steps)
{
    Client c;
    frame(c, 300, 0, 0, 0);
    // +300 in X: three 3-byte packets of 127, 127 and 46.
    EXPECT_EQ(read_all(c, 3), (std::vector<int>{0x08, 127, 0, 0x08, 127, 0, 0x08, 46, 0}));
    EXPECT_FALSE(c.ready);
    // Negative motion sets the sign bits and clamps to -127.
    frame(c, -200, -5, 0, 0);
    EXPECT_EQ(read_all(c, 3), (std::vector<int>{0x38, 129, 251, 0x18, 256 - 73, 0}));
}

TEST(MousedevPacket, ProtocolsByMode)
{
    struct Row {
        mousedev_emul mode;
        int dz;
        unsigned int buttons;  // bit 3 side, bit 4 extra
        std::vector<int> bytes;
    } const rows[] = {
        // PS/2: 3 bytes; the wheel is dropped; side shows as middle, extra as right.
        {MOUSEDEV_EMUL_PS2, 3, 0x01, {0x09, 0, 0}},
        {MOUSEDEV_EMUL_PS2, 0, 0x08, {0x0c, 0, 0}},
        {MOUSEDEV_EMUL_PS2, 0, 0x10, {0x0a, 0, 0}},
        // IntelliMouse: 4 bytes, wheel clamped to -127..127.
        {MOUSEDEV_EMUL_IMPS, -2, 0x00, {0x08, 0, 0, 0xfe}},
        {MOUSEDEV_EMUL_IMPS, 200, 0x10, {0x0a, 0, 0, 127, 0x0a, 0, 0, 73}},
        // Explorer: wheel in 4 bits clamped to -7..7, buttons 4 and 5 above it.
        {MOUSEDEV_EMUL_EXPS, 3, 0x18, {0x08, 0, 0, 0x33}},
        {MOUSEDEV_EMUL_EXPS, -9, 0x00, {0x08, 0, 0, 0x09, 0x08, 0, 0, 0x0e}},
    };
    for (const Row &r : rows) {
        Client c;
        switch_to(c, r.mode);
        EXPECT_EQ(c.mode, r.mode);
        frame(c, 0, 0, r.dz, r.buttons);
        EXPECT_EQ(read_all(c), r.bytes) << "mode " << r.mode << " dz " << r.dz;
    }
}

TEST(MousedevPacket, CommandAnswers)
{
    struct Row {
        std::vector<int> written;
        std::vector<int> answer;
        mousedev_emul mode_after;
    } const rows[] = {
        {{0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2}, {0xfa, 0x03}, MOUSEDEV_EMUL_IMPS},
        {{0xf3, 200, 0xf3, 200, 0xf3, 80, 0xf2}, {0xfa, 0x04}, MOUSEDEV_EMUL_EXPS},
        {{0xf2}, {0xfa, 0x00}, MOUSEDEV_EMUL_PS2},
        // A broken sequence does not switch.
        {{0xf3, 200, 0xf3, 150, 0xf3, 80, 0xf2}, {0xfa, 0x00}, MOUSEDEV_EMUL_PS2},
        {{0xe9}, {0xfa, 0x60, 0x03, 0xc8}, MOUSEDEV_EMUL_PS2},
        {{0xf3, 200, 0xf3, 200, 0xf3, 80, 0xff}, {0xfa, 0xaa, 0x00}, MOUSEDEV_EMUL_PS2},
        {{0xe6}, {0xfa}, MOUSEDEV_EMUL_PS2},
        // Read data with nothing queued: the acknowledgement and a still packet.
        {{0xeb}, {0xfa, 0x08, 0, 0}, MOUSEDEV_EMUL_PS2},
    };
    for (const Row &r : rows) {
        Client c;
        for (int b : r.written)
            mousedev_command(&c, (unsigned char)b);
        // Only the answer to the last byte remains.
        EXPECT_EQ(read_all(c), r.answer);
        EXPECT_EQ(c.mode, r.mode_after);
    }
}

TEST(MousedevPacket, ResetFallsBackToThreeBytes)
{
    Client c;
    switch_to(c, MOUSEDEV_EMUL_EXPS);
    write(c, {0xff});
    EXPECT_EQ(read_all(c), (std::vector<int>{0xfa, 0xaa, 0x00}));
    frame(c, 1, 0, 1, 0);
    EXPECT_EQ(read_all(c), (std::vector<int>{0x08, 1, 0}));
}

TEST(MousedevPacket, PartialReadsKeepTheRest)
{
    Client c;
    frame(c, 5, 6, 0, 0x01);
    unsigned char b[6];
    ASSERT_EQ(mousedev_take(&c, b, 1), 1u);
    EXPECT_EQ(b[0], 0x09);
    // New motion waits until the started packet is read out.
    frame(c, 7, 0, 0, 0x01);
    ASSERT_EQ(mousedev_take(&c, b, 6), 2u);
    EXPECT_EQ(b[0], 5);
    EXPECT_EQ(b[1], 6);
    EXPECT_EQ(read_all(c), (std::vector<int>{0x09, 7, 0}));
}

TEST(MousedevPacket, ButtonChangesQueueAndAFullRingMerges)
{
    Client c;
    // Twenty button changes without a read: the ring fills at sixteen
    // packets and the later changes merge into the newest one, which ends
    // with the last state.
    for (int i = 0; i < 20; i++)
        frame(c, 0, 0, 0, i == 19 ? 7u : (unsigned int)(i & 1 ? 0 : 1));
    std::vector<int> bytes = read_all(c, 3);
    ASSERT_EQ(bytes.size() % 3, 0u);
    EXPECT_EQ(bytes.size() / 3, (size_t)MOUSEDEV_PACKET_QUEUE_LEN);
    EXPECT_EQ(bytes[0] & 7, 1);
    EXPECT_EQ(bytes[3] & 7, 0);
    EXPECT_EQ(bytes[bytes.size() - 3] & 7, 7);
    EXPECT_FALSE(c.ready);
    EXPECT_EQ(c.last_buttons, 7u);
}

TEST(MousedevPacket, TrackedPositionClampsToTheScreen)
{
    Client c;
    frame(c, 5000, -5000, 0, 0);
    EXPECT_EQ(c.pos_x, kXres);
    EXPECT_EQ(c.pos_y, 0);
    // An absolute position arrives as the motion from the tracked one.
    mousedev_hw_data hw = {};
    hw.abs_event = 1;
    hw.x = 1000;
    hw.y = 10;
    read_all(c);
    mousedev_queue_motion(&c, &hw, 0, kXres, kYres);
    EXPECT_EQ(read_all(c), (std::vector<int>{0x18, 256 - 24, 10}));
}

} // namespace
