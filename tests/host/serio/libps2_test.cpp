// The PS/2 command exchange against a scripted device: the device's
// answers to each byte sent are delivered the way a driver's interrupt
// routine would (acknowledgements first, then responses), inside the
// write, so the sender's waits find them already there or never.
#include <gtest/gtest.h>

#include <tovix/libps2.h>
#include <tovix/serio.h>

#include <cstring>
#include <vector>

#include "serio_host_fakes.h"

namespace {

struct ScriptedDevice {
    struct serio serio{};
    struct ps2dev ps2dev{};
    std::vector<unsigned char> written;
    // answers[i]: the bytes the device sends after the i-th byte written.
    std::vector<std::vector<unsigned char>> answers;

    ScriptedDevice()
    {
        spin_lock_init(&serio.lock);
        serio.port_data = this;
        serio.write = write;
        ps2_init(&ps2dev, &serio);
    }

    static int write(struct serio *s, unsigned char byte)
    {
        auto *d = static_cast<ScriptedDevice *>(s->port_data);
        size_t i = d->written.size();
        d->written.push_back(byte);
        if (i < d->answers.size())
            for (unsigned char b : d->answers[i])
                d->receive(b);
        return 0;
    }

    void receive(unsigned char b)
    {
        if ((ps2dev.flags & PS2_FLAG_ACK) && ps2_handle_ack(&ps2dev, b))
            return;
        if ((ps2dev.flags & PS2_FLAG_CMD) && ps2_handle_response(&ps2dev, b))
            return;
        unclaimed.push_back(b);
    }
    std::vector<unsigned char> unclaimed;
};

TEST(Ps2Command, ExchangesByScript)
{
    struct Case {
        const char *what;
        int command;
        std::vector<unsigned char> param_in;
        std::vector<std::vector<unsigned char>> answers;
        int result;
        std::vector<unsigned char> written;
        std::vector<unsigned char> param_out;
    } cases[] = {
        {"a refused command byte ends the command at once", 0x02f2, {0x11, 0x22}, {{0xfe}}, -1, {0xf2},
         {0x11, 0x22}},
        {"a keyboard's get-id", 0x02f2, {0xa5, 0xa5}, {{0xfa, 0xab, 0x41}}, 0, {0xf2}, {0xab, 0x41}},
        {"a mouse's get-id, acknowledged", 0x02f2, {0xa5, 0x77}, {{0xfa, 0x00}}, 0, {0xf2}, {0x00, 0x77}},
        {"a mouse that sends its id without acknowledging", 0x02f2, {0xa5, 0x77}, {{0x00}}, 0, {0xf2},
         {0x00, 0x77}},
        {"a keyboard answering 0xaa in place of an id", 0x02f2, {0xa5, 0x66}, {{0xfa, 0xaa}}, 0, {0xf2},
         {0xaa, 0x66}},
        {"a reset answered with 0xaa alone (a mouse)", 0x02ff, {0x11, 0x22}, {{0xfa, 0xaa}}, 0, {0xff},
         {0xaa, 0x22}},
        {"a reset answered with 0xaa and an id", 0x02ff, {0x11, 0x22}, {{0xfa, 0xaa, 0x00}}, 0, {0xff},
         {0xaa, 0x00}},
        {"two of three responses fail the command and keep the third byte", 0x03e9, {1, 2, 3},
         {{0xfa, 0x10, 0x20}}, -1, {0xe9}, {0x10, 0x20, 3}},
        {"a parameter follows its acknowledged command", 0x10ed, {0x06}, {{0xfa}, {0xfa}}, 0, {0xed, 0x06},
         {0x06}},
        {"a refused parameter fails", 0x10f3, {0x42}, {{0xfa}, {0xfe}}, -1, {0xf3, 0x42}, {0x42}},
        {"no answer at all fails", 0x00f4, {}, {}, -1, {0xf4}, {}},
        {"a response byte before the acknowledgement is not taken for one", 0x01f0, {0x00},
         {{0x02}}, -1, {0xf0}, {0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice d;
        d.answers = c.answers;
        std::vector<unsigned char> param = c.param_in;
        param.resize(8);
        EXPECT_EQ(ps2_command(&d.ps2dev, param.data(), c.command), c.result);
        EXPECT_EQ(d.written, c.written);
        param.resize(c.param_out.size());
        EXPECT_EQ(param, c.param_out);
        EXPECT_EQ(d.ps2dev.flags, 0u) << "flags left over";
    }
}

TEST(Ps2Command, RefusalsReportedBySendbyte)
{
    struct Case {
        std::vector<std::vector<unsigned char>> answers;  // one per byte sent
        std::vector<int> results;
        size_t left_to_driver;
    } cases[] = {
        {{{0xfa}}, {0}, 0},
        {{{0xfe}}, {-0xfe}, 0},
        {{{0xfe}, {0xfc}}, {-0xfe, -0xfc}, 0},  // a resend, then the error on the byte sent again
        // An acknowledgement clears the resend: a later 0xfc is no answer.
        {{{0xfe}, {0xfa}, {0xfc}}, {-0xfe, 0, -1}, 1},
        {{{}}, {-1}, 0},
        {{{0x55}}, {-1}, 1},
    };
    for (const Case &c : cases) {
        ScriptedDevice d;
        d.answers = c.answers;
        for (int expected : c.results)
            EXPECT_EQ(ps2_sendbyte(&d.ps2dev, 0xf4, 200), expected);
        EXPECT_EQ(d.unclaimed.size(), c.left_to_driver);
    }
}

TEST(Ps2Command, MalformedRequestsFailWithoutSending)
{
    ScriptedDevice d;
    unsigned char param[8] = {};
    EXPECT_EQ(ps2_command(&d.ps2dev, param, 0x09f2), -1);    // 9 responses
    EXPECT_EQ(ps2_command(&d.ps2dev, nullptr, 0x10ed), -1);  // a parameter and no buffer
    EXPECT_TRUE(d.written.empty());
}

TEST(Ps2Command, AnAbortWakesTheSenderAndKeepsOnlyTheResendFlag)
{
    ScriptedDevice d;
    d.ps2dev.flags = PS2_FLAG_ACK | PS2_FLAG_CMD | PS2_FLAG_NAK;
    d.ps2dev.nak = 0;
    ps2_cmd_aborted(&d.ps2dev);
    EXPECT_EQ(d.ps2dev.flags, PS2_FLAG_NAK);
    EXPECT_EQ(d.ps2dev.nak, 1);
}

TEST(Ps2Command, KeyboardIds)
{
    for (int b = 0; b < 256; b++) {
        bool expect = b == 0xab || b == 0xac || b == 0x2b || b == 0x5d || b == 0x60 || b == 0x47;
        EXPECT_EQ(ps2_is_keyboard_id((char)b), expect) << b;
    }
}

} // namespace
