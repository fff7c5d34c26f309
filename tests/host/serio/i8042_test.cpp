// The i8042 protocol against a scripted register file: commands and their
// bounded waits, the self-test, the loop answers that tell a multiplexer
// from a plain controller, the routing of received bytes, the swallowed
// acknowledgements after a panic blink, and the Plug-and-Play fix-ups.
#include <gtest/gtest.h>

#include <tovix/errno.h>
#include <tovix/i8042.h>
#include <tovix/serio.h>

#include <vector>

#include "../../../drivers/input/serio/i8042_internal.h"
#include "serio_host_fakes.h"

namespace {

using serio_fakes::fake_i8042;

struct I8042 : ::testing::Test {
    fake_i8042 hw;
    // Answers the loop command (0xd3 and its parameter) with these bytes
    // in turn; an exhausted list echoes.
    std::vector<int> loop_answers;
    size_t loop_next = 0;
    std::vector<int> selftest_answers;  // -1: no answer
    size_t selftest_next = 0;
    int pending_command = -1;

    void SetUp() override
    {
        serio_fakes::i8042 = &hw;
        i8042_mux_present = false;
        i8042_noloop = false;
        i8042_notimeout = false;
        i8042_suppress_kbd_ack = 0;
        i8042_platform_filter = nullptr;
        hw.on_write = [this](fake_i8042 &h, bool is_command, unsigned char b) {
            if (is_command) {
                pending_command = b;
                if (b == 0xaa && selftest_next < selftest_answers.size()) {
                    int a = selftest_answers[selftest_next++];
                    if (a >= 0)
                        h.queue(a);
                }
                return;
            }
            if (pending_command == 0xd3) {
                int a = loop_next < loop_answers.size() ? loop_answers[loop_next++] : b;
                if (a >= 0)
                    h.queue(a, I8042_STR_AUXDATA);
            }
            pending_command = -1;
        };
    }
    void TearDown() override { serio_fakes::i8042 = nullptr; }
};

TEST_F(I8042, SelfTestPassesFailsOverOrTimesOut)
{
    struct Case {
        const char *what;
        std::vector<int> answers;
        int result;
        size_t commands;
    } cases[] = {
        {"0x55 at once", {0x55}, 0, 1},
        {"0x55 at the third try", {0x00, 0x01, 0x55}, 0, 3},
        {"six wrong answers: used anyway", {0, 0, 0, 0, 0, 0, 0x55}, 0, 6},
        {"no answer: no controller", {-1}, -ENODEV, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hw.commands.clear();
        hw.out.clear();
        selftest_answers = c.answers;
        selftest_next = 0;
        EXPECT_EQ(i8042_controller_selftest(), c.result);
        EXPECT_EQ(hw.commands.size(), c.commands);
    }
}

TEST_F(I8042, MultiplexerDetectionByLoopAnswers)
{
    struct Case {
        const char *what;
        std::vector<int> answers;
        int result;
        unsigned char version;
    } cases[] = {
        {"an active multiplexer answers its version", {0xf0, 0x56, 0x11}, 0, 0x11},
        {"a plain controller echoes 0xa4", {}, -1, 0},
        {"0xac is no version", {0xf0, 0x56, 0xac}, -1, 0},
        {"a wrong first answer", {0xf1}, -1, 0},
        {"a wrong second answer", {0xf0, 0x57}, -1, 0},
        {"no answer", {-1}, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hw.out.clear();
        hw.data_writes.clear();
        loop_answers = c.answers;
        loop_next = 0;
        unsigned char version = 0;
        EXPECT_EQ(i8042_set_mux_mode(true, &version), c.result);
        if (c.result == 0) {
            EXPECT_EQ(version, c.version);
        }
    }
    // Leaving sends 0xf0, 0xf6, 0xa5.
    hw.data_writes.clear();
    loop_answers = {0xf0, 0xf6, 0x10};
    loop_next = 0;
    EXPECT_EQ(i8042_set_mux_mode(false, nullptr), 0);
    EXPECT_EQ(hw.data_writes, (std::vector<unsigned char>{0xf0, 0xf6, 0xa5}));
}

TEST_F(I8042, LoopCommandNeedsTheAuxiliaryBitAndIsRefusedWithNoloop)
{
    unsigned char p = 0x5a;
    ASSERT_EQ(__i8042_command(&p, I8042_CMD_AUX_LOOP), 0);
    EXPECT_EQ(p, 0x5a);

    // The byte came back as if from the keyboard.
    hw.on_write = [](fake_i8042 &h, bool is_command, unsigned char b) {
        if (!is_command)
            h.queue(b);
    };
    p = 0x5a;
    EXPECT_EQ(__i8042_command(&p, I8042_CMD_AUX_LOOP), -1);

    hw.commands.clear();
    i8042_noloop = true;
    EXPECT_EQ(__i8042_command(&p, I8042_CMD_AUX_LOOP), -1);
    EXPECT_TRUE(hw.commands.empty());
}

TEST_F(I8042, CommandsGiveUpOnABusyOrSilentController)
{
    unsigned char p = 0;
    hw.stuck_busy = true;
    EXPECT_EQ(__i8042_command(&p, I8042_CMD_CTL_WCTR), -1);
    EXPECT_TRUE(hw.commands.empty());
    hw.stuck_busy = false;
    EXPECT_EQ(__i8042_command(&p, I8042_CMD_CTL_RCTR), -1);  // nothing answers
    EXPECT_EQ(hw.commands, (std::vector<unsigned char>{0x20}));
}

TEST_F(I8042, FlushReadsAtMostSixteenBytes)
{
    for (int i = 0; i < 16; i++)
        hw.queue(i);
    EXPECT_EQ(i8042_flush(), 0);
    for (int i = 0; i < 17; i++)
        hw.queue(i);
    EXPECT_EQ(i8042_flush(), -EIO);
}

TEST_F(I8042, ReceivedBytesReachTheirPortWithTheirFlags)
{
    struct Case {
        const char *what;
        bool mux;
        bool notimeout;
        unsigned char str_bits, data;
        unsigned long ticks_since_last_mux;
        int port;
        unsigned char data_out;
        unsigned int flags;
    } cases[] = {
        {"keyboard byte", false, false, 0, 0x1c, 0, 0, 0x1c, 0},
        {"auxiliary byte", false, false, I8042_STR_AUXDATA, 0x08, 0, 1, 0x08, 0},
        {"parity and timeout", false, false, I8042_STR_PARITY | I8042_STR_TIMEOUT, 0x12, 0, 0, 0x12,
         SERIO_PARITY | SERIO_TIMEOUT},
        {"timeout ignored with notimeout", false, true, I8042_STR_TIMEOUT, 0x12, 0, 0, 0x12, 0},
        {"multiplexed port 2 by status bits 6-7", true, false, I8042_STR_AUXDATA | 0x80, 0x08, 0, 4, 0x08, 0},
        {"multiplexer error 0xff: parity on the selected port", true, false,
         I8042_STR_AUXDATA | I8042_STR_MUXERR | 0xc0, 0xff, 0, 5, 0xfe, SERIO_PARITY},
        {"multiplexer error 0xfd: timeout", true, false, I8042_STR_AUXDATA | I8042_STR_MUXERR, 0xfd, 0, 2,
         0xfe, SERIO_TIMEOUT},
        {"multiplexer error with data soon after a good byte: valid, on that byte's port", true, false,
         I8042_STR_AUXDATA | I8042_STR_MUXERR, 0x33, 10, 3, 0x33, 0},
        {"multiplexer error with data long after: timeout", true, false,
         I8042_STR_AUXDATA | I8042_STR_MUXERR, 0x33, 30, 2, 0xfe, SERIO_TIMEOUT},
        {"keyboard byte with a multiplexer", true, false, 0, 0x1c, 0, 0, 0x1c, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        i8042_mux_present = c.mux;
        i8042_notimeout = c.notimeout;
        // The last good multiplexed byte came from port 3 (status bits 6-7 = 1).
        hw.ticks = 1000;
        i8042_last_mux_status = I8042_STR_AUXDATA | 0x40 | I8042_STR_OBF;
        i8042_last_mux_time = 1000 - c.ticks_since_last_mux;
        hw.queue(c.data, c.str_bits);
        struct i8042_byte b;
        ASSERT_TRUE(i8042_read_classified(&b));
        EXPECT_EQ(b.port_no, c.port);
        EXPECT_EQ(b.data, c.data_out);
        EXPECT_EQ(b.dfl, c.flags);
    }
    struct i8042_byte b;
    EXPECT_FALSE(i8042_read_classified(&b));
}

TEST_F(I8042, APanicBlinkSwallowsTheNextTwoKeyboardAcknowledgements)
{
    i8042_panic_blink_core(1);
    EXPECT_EQ(hw.data_writes, (std::vector<unsigned char>{0xed, 0x05}));
    i8042_panic_blink_core(0);
    EXPECT_EQ(hw.data_writes, (std::vector<unsigned char>{0xed, 0x05, 0xed, 0x00}));

    struct i8042_byte aux_ack = {I8042_STR_AUXDATA, 0xfa, 1, 0};
    struct i8042_byte ack = {0, 0xfa, 0, 0};
    struct i8042_byte nak = {0, 0xfe, 0, 0};
    struct i8042_byte key = {0, 0x1c, 0, 0};
    EXPECT_FALSE(i8042_filter(&aux_ack, nullptr));
    EXPECT_FALSE(i8042_filter(&key, nullptr));
    EXPECT_TRUE(i8042_filter(&ack, nullptr));
    EXPECT_TRUE(i8042_filter(&nak, nullptr));
    EXPECT_FALSE(i8042_filter(&ack, nullptr));
}

TEST_F(I8042, APanicBlinkGivesUpOnABusyController)
{
    hw.stuck_busy = true;
    long spent = i8042_panic_blink_core(1);
    EXPECT_LE(spent, 11);
    EXPECT_TRUE(hw.data_writes.empty());
}

bool swallow_0x42(unsigned char data, unsigned char, struct serio *) { return data == 0x42; }

TEST_F(I8042, ThePlatformFilterSwallowsWhatItClaims)
{
    i8042_platform_filter = swallow_0x42;
    struct i8042_byte a = {0, 0x42, 0, 0}, b = {0, 0x43, 0, 0};
    EXPECT_TRUE(i8042_filter(&a, nullptr));
    EXPECT_FALSE(i8042_filter(&b, nullptr));
}

TEST_F(I8042, PlugAndPlayFindingsAreFixedUp)
{
    struct Case {
        const char *what;
        i8042_pnp_findings f;
        bool nokbd, noaux;
        i8042_pnp_result r;
    } cases[] = {
        {"sound findings are used", {true, true, 0x60, 0x64, 1, 12, "", ""}, false, false,
         {0x60, 0x64, 1, 12, false, false}},
        {"data port 0x62 becomes 0x60; then a missing AUX irq falls back to 12",
         {true, true, 0x62, 0x64, 1, 0, "", ""}, false, false, {0x60, 0x64, 1, 12, false, true}},
        {"a missing AUX irq on sound findings disables the AUX port", {true, true, 0x60, 0x64, 1, 0, "", ""},
         false, false, {0x60, 0x64, 1, 0, true, false}},
        {"command port 0 becomes 0x64", {true, true, 0x60, 0, 1, 12, "", ""}, false, false,
         {0x60, 0x64, 1, 12, false, true}},
        {"a port outside the default's block is kept", {true, true, 0x300, 0x304, 1, 12, "", ""}, false, false,
         {0x300, 0x304, 1, 12, false, false}},
        {"a missing KBD irq becomes 1, and then the AUX irq defaults", {true, false, 0x60, 0x64, 0, 0, "", ""},
         false, false, {0x60, 0x64, 1, 12, false, true}},
        {"nokbd and noaux leave missing irqs alone", {true, true, 0x60, 0x64, 0, 0, "", ""}, true, true,
         {0x60, 0x64, 0, 0, true, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        i8042_pnp_result r = i8042_pnp_check(&c.f, c.nokbd, c.noaux);
        EXPECT_EQ(r.data_reg, c.r.data_reg);
        EXPECT_EQ(r.command_reg, c.r.command_reg);
        EXPECT_EQ(r.kbd_irq, c.r.kbd_irq);
        EXPECT_EQ(r.aux_irq, c.r.aux_irq);
        EXPECT_EQ(r.noaux, c.r.noaux);
        EXPECT_EQ(r.busted, c.r.busted);
    }
}

// A controller with a command byte: 0x20 reads it (each read may give the
// next of `unstable` first), 0x60 writes it, 0xa7 / 0xa8 set and clear its
// auxiliary-disabled bit, as the chip does.
struct I8042Ctr : ::testing::Test {
    fake_i8042 hw;
    unsigned char ctr = 0x61;  // as QEMU hands it over: translation, keyboard interrupt
    std::vector<unsigned char> unstable;
    size_t unstable_next = 0;
    std::vector<unsigned char> ctr_writes;
    bool aux_stuck = false;  // the auxiliary-disabled bit does not follow 0xa7
    int pending = -1;

    void SetUp() override
    {
        serio_fakes::i8042 = &hw;
        i8042_direct = i8042_unlock = i8042_reset = false;
        i8042_mux_present = false;
        hw.on_write = [this](fake_i8042 &h, bool is_command, unsigned char b) {
            if (is_command) {
                pending = -1;
                switch (b) {
                case 0x20:
                    h.queue(unstable_next < unstable.size() ? unstable[unstable_next++] : ctr);
                    break;
                case 0x60:
                    pending = b;
                    break;
                case 0xa7:
                    if (!aux_stuck)
                        ctr |= 0x20;
                    break;
                case 0xa8:
                    ctr &= ~0x20;
                    break;
                case 0xaa:
                    h.queue(0x55);
                    break;
                }
                return;
            }
            if (pending == 0x60) {
                ctr = b;
                ctr_writes.push_back(b);
            }
            pending = -1;
        };
    }
    void TearDown() override { serio_fakes::i8042 = nullptr; }
};

TEST_F(I8042Ctr, InitKeepsTheFirmwaresByteAndWritesItWithTheKeyboardOff)
{
    struct Case {
        const char *what;
        unsigned char firmware;
        bool direct, unlock, keylock_active;
        int result;
        unsigned char written;
        bool direct_after;
    } cases[] = {
        {"translation on, as at hand-off", 0x61, false, false, false, 0, 0x70, false},
        {"translation off: stays off and direct is set", 0x21, false, false, false, 0, 0x30, true},
        {"direct clears translation", 0x61, true, false, false, 0, 0x30, true},
        {"an active key lock with unlock sets ignore-key-lock", 0x61, false, true, true, 0, 0x78, false},
        {"an active key lock without unlock only warns", 0x61, false, false, true, 0, 0x70, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ctr = c.firmware;
        ctr_writes.clear();
        i8042_direct = c.direct;
        i8042_unlock = c.unlock;
        hw.status_extra = c.keylock_active ? 0x00 : 0x10;
        EXPECT_EQ(i8042_controller_init(), c.result);
        EXPECT_EQ(i8042_initial_ctr, c.firmware);
        EXPECT_EQ(ctr_writes, (std::vector<unsigned char>{c.written}));
        EXPECT_EQ(i8042_direct, c.direct_after);
    }
}

TEST_F(I8042Ctr, InitWaitsForTwoAgreeingReadsAndGivesUpAfterTen)
{
    // Two differing reads, then the real byte twice.
    unstable = {0x00, 0x47};
    EXPECT_EQ(i8042_controller_init(), 0);
    EXPECT_EQ(i8042_initial_ctr, 0x61);

    // Ten reads that never agree.
    unstable = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    unstable_next = 0;
    ctr_writes.clear();
    EXPECT_EQ(i8042_controller_init(), -EIO);
    EXPECT_TRUE(ctr_writes.empty());

    // No controller answers at all.
    hw.on_write = nullptr;
    EXPECT_EQ(i8042_controller_init(), -EIO);
}

TEST_F(I8042Ctr, EnablingAPortThatCannotBeWrittenRestoresItsBits)
{
    i8042_ctr = 0x70;
    EXPECT_EQ(i8042_enable_kbd_port(), 0);
    EXPECT_EQ(ctr, 0x61);
    EXPECT_EQ(i8042_enable_aux_port(), 0);
    EXPECT_EQ(ctr, 0x43);
    hw.stuck_busy = true;
    i8042_ctr = 0x70;
    EXPECT_EQ(i8042_enable_kbd_port(), -EIO);
    EXPECT_EQ(i8042_ctr, 0x70);
}

TEST_F(I8042Ctr, TheAuxiliaryToggleWaitsForTheBit)
{
    EXPECT_EQ(i8042_toggle_aux(false), 0);
    EXPECT_TRUE(ctr & 0x20);
    EXPECT_EQ(i8042_toggle_aux(true), 0);
    EXPECT_FALSE(ctr & 0x20);
    // A controller whose bit never follows fails after its 100 polls.
    aux_stuck = true;
    hw.commands.clear();
    EXPECT_EQ(i8042_toggle_aux(false), -1);
    EXPECT_EQ(hw.commands.size(), 1u + 100u);
}

int selftests(const fake_i8042 &h)
{
    int n = 0;
    for (unsigned char c : h.commands)
        n += c == 0xaa;
    return n;
}

TEST_F(I8042Ctr, ResetTurnsBothPortsOffThenRestoresTheFirmwaresByte)
{
    i8042_initial_ctr = 0x61;
    i8042_ctr = 0x43;
    i8042_controller_reset(false);
    EXPECT_EQ(ctr_writes, (std::vector<unsigned char>{0x70, 0x61}));
    EXPECT_EQ(selftests(hw), 0);
    ctr_writes.clear();
    i8042_controller_reset(true);  // a forced self-test in between
    EXPECT_EQ(ctr_writes, (std::vector<unsigned char>{0x70, 0x61}));
    EXPECT_EQ(selftests(hw), 1);
}

} // namespace
