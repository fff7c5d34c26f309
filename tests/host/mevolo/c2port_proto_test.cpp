// The C2 protocol of the module "core" against a target modelled at the
// pin level: every transaction is bit-banged through the pin operations
// and decoded by the model, so a wrong bit order, instruction code, wait
// or poll shows as a wrong value or an error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../../drivers/misc/c2port/c2port_proto.h"
#include "c2target_sim.h"
#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/string.h>

namespace {

c2sim::target *c2t_sim;

void c2t_op_access(c2port_device *, int s) { c2t_sim->set_access(s); }
void c2t_op_dir(c2port_device *, int d) { c2t_sim->set_dir(d); }
int c2t_op_get(c2port_device *) { return c2t_sim->get_d(); }
void c2t_op_set(c2port_device *, int s) { c2t_sim->set_d(s); }
void c2t_op_ck(c2port_device *, int s) { c2t_sim->set_ck(s); }

class C2Proto : public ::testing::Test {
protected:
    c2sim::target t;
    c2port_ops ops{};
    c2port_device port{};

    void SetUp() override
    {
        c2t_sim = &t;
        ops = {256, 2, c2t_op_access, c2t_op_dir, c2t_op_get, c2t_op_set, c2t_op_ck};
        c2port_init_port(&port, "c2sim", &ops);
        host_printk_log().clear();
    }
    void TearDown() override { c2t_sim = nullptr; }

    void enable(bool flash)
    {
        ASSERT_EQ(c2port_store_access(&port, "1", 1), 1);
        if (flash) {
            ASSERT_EQ(c2port_store_flash_access(&port, "1", 1), 1);
        }
    }
};

TEST_F(C2Proto, OffPortRefusesEveryTransactionWithoutTouchingTheLines)
{
    unsigned long before = t.pin_ops;
    u8 v;
    char buf[16];
    EXPECT_EQ(c2port_read_id(&port, C2PORT_DEVICEID, &v), -EBUSY);
    EXPECT_EQ(c2port_store_flash_access(&port, "1", 1), -EBUSY);
    EXPECT_EQ(c2port_store_reset(&port, 1), -EBUSY);
    EXPECT_EQ(c2port_store_flash_erase(&port, 1), -EBUSY);
    EXPECT_EQ(c2port_flash_read(&port, buf, 0, sizeof buf), -EBUSY);
    EXPECT_EQ(c2port_flash_write(&port, buf, 0, sizeof buf), -EBUSY);
    EXPECT_EQ(t.pin_ops, before);

    // Access on but flash programming off: the flash stays refused.
    enable(false);
    before = t.pin_ops;
    EXPECT_EQ(c2port_store_flash_erase(&port, 1), -EBUSY);
    EXPECT_EQ(c2port_flash_read(&port, buf, 0, sizeof buf), -EBUSY);
    EXPECT_EQ(t.pin_ops, before);
}

TEST_F(C2Proto, AccessParsesANumberAndConnectsWithTheClockHigh)
{
    for (const char *bad : {"", "x", "on\n", " "}) {
        EXPECT_EQ(c2port_store_access(&port, bad, strlen(bad)), -EINVAL) << '"' << bad << '"';
        EXPECT_EQ(port.access, 0u);
        EXPECT_EQ(c2port_store_flash_access(&port, bad, strlen(bad)), -EINVAL) << '"' << bad << '"';
    }
    t.ck = 0;
    EXPECT_EQ(c2port_store_access(&port, "7\n", 2), 2);
    EXPECT_EQ(port.access, 1u);
    EXPECT_TRUE(t.connected);
    EXPECT_EQ(t.ck, 1) << "the clock must be high when the lines connect";
    EXPECT_EQ(t.dir, 1) << "the data line is left as input";
    EXPECT_EQ(t.resets, 0u);

    EXPECT_EQ(c2port_store_access(&port, "0", 1), 1);
    EXPECT_EQ(port.access, 0u);
    EXPECT_FALSE(t.connected);
}

TEST_F(C2Proto, IdentifiersComeFromTheirRegisters)
{
    enable(false);
    struct {
        u8 dev, rev;
    } cases[] = {{0x16, 0x02}, {0xA5, 0x5A}, {0x00, 0xFF}, {0x80, 0x01}};
    for (auto c : cases) {
        t.dev_id = c.dev;
        t.rev_id = c.rev;
        u8 d = 0x33, r = 0x33;
        ASSERT_EQ(c2port_read_id(&port, C2PORT_DEVICEID, &d), 0);
        ASSERT_EQ(c2port_read_id(&port, C2PORT_REVID, &r), 0);
        EXPECT_EQ(d, c.dev);
        EXPECT_EQ(r, c.rev);
    }
}

TEST_F(C2Proto, FlashProgrammingNeedsTheEnableSequence)
{
    enable(false);
    EXPECT_EQ(c2port_store_flash_access(&port, "1", 1), 1);
    EXPECT_TRUE(t.fp_enabled);
    EXPECT_EQ(port.flash_access, 1u);

    // Reset pulses the target (which drops flash programming) and clears
    // the flag; the flash is refused again.
    EXPECT_EQ(c2port_store_reset(&port, 5), 5);
    EXPECT_EQ(port.flash_access, 0u);
    char buf[4];
    EXPECT_EQ(c2port_flash_read(&port, buf, 0, 4), -EBUSY);
    // The model recognises the pulse on the next frame.
    u8 v;
    EXPECT_EQ(c2port_read_id(&port, C2PORT_DEVICEID, &v), 0);
    EXPECT_EQ(t.resets, 1u);
    EXPECT_FALSE(t.fp_enabled);
}

TEST_F(C2Proto, FlashReadsAreCutAt128BytesAndAtTheEnd)
{
    enable(true);
    struct {
        loff_t off;
        size_t count;
        ssize_t want;
    } cases[] = {
        {0, 300, 128}, {0, 1, 1}, {5, 0, 0}, {200, 128, 128}, {500, 128, 12}, {511, 9, 1},
        {512, 10, 0},  {4096, 1, 0},
    };
    for (auto c : cases) {
        char buf[300];
        memset(buf, 0, sizeof buf);
        ASSERT_EQ(c2port_flash_read(&port, buf, c.off, c.count), c.want) << c.off << "+" << c.count;
        for (ssize_t i = 0; i < c.want; i++)
            ASSERT_EQ((unsigned char)buf[i], t.flash[c.off + i]) << "byte " << c.off + i;
    }
}

TEST_F(C2Proto, FlashWritesLandAndPastTheEndIsInvalid)
{
    enable(true);
    char data[300];
    for (int i = 0; i < 300; i++)
        data[i] = char(0xC0 ^ i);

    EXPECT_EQ(c2port_flash_write(&port, data, 0, 300), 128);
    EXPECT_EQ(c2port_flash_write(&port, data, 500, 100), 12);
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(t.flash[i], (unsigned char)data[i]);
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(t.flash[500 + i], (unsigned char)data[i]);
    EXPECT_EQ(t.flash[128], (unsigned char)(128 * 7 + 3)) << "nothing past the transfer";

    char back[12];
    EXPECT_EQ(c2port_flash_read(&port, back, 500, 12), 12);
    EXPECT_EQ(memcmp(back, data, 12), 0);

    host_printk_log().clear();
    EXPECT_EQ(c2port_flash_write(&port, data, 512, 1), -EINVAL);
    EXPECT_TRUE(host_printk_logged("cannot write c2sim flash"));
}

TEST_F(C2Proto, EraseArmsTheTargetAndClearsTheFlash)
{
    enable(true);
    EXPECT_EQ(c2port_store_flash_erase(&port, 2), 2);
    EXPECT_EQ(t.erase_count, 1);
    for (int i = 0; i < c2sim::kFlashSize; i++)
        ASSERT_EQ(t.flash[i], 0xFF);
}

TEST_F(C2Proto, ProtocolFaultsAreReportedAndLogged)
{
    struct {
        const char *what;
        bool stuck, bad;
        int err;
    } cases[] = {{"stuck data line", true, false, -EIO}, {"refused command", false, true, -EBUSY}};
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        enable(true);
        t.stuck = c.stuck;
        t.bad_status = c.bad;
        char buf[8];
        host_printk_log().clear();
        EXPECT_EQ(c2port_flash_read(&port, buf, 0, 8), c.err);
        EXPECT_TRUE(host_printk_logged("cannot read c2sim flash"));
        EXPECT_EQ(c2port_store_flash_erase(&port, 1), c.err);
        EXPECT_TRUE(host_printk_logged("cannot erase c2sim flash"));
        EXPECT_EQ(c2port_flash_write(&port, buf, 0, 8), c.err);
        EXPECT_TRUE(host_printk_logged("cannot write c2sim flash"));
        if (c.stuck) {
            u8 v;
            EXPECT_EQ(c2port_read_id(&port, C2PORT_DEVICEID, &v), -EIO);
            EXPECT_TRUE(host_printk_logged("cannot read from c2sim"));
        }
        // Knobs off and a reconnection bring the target back.
        t.stuck = t.bad_status = 0;
        ASSERT_EQ(c2port_store_access(&port, "0", 1), 1);
        ASSERT_EQ(c2port_store_access(&port, "1", 1), 1);
        u8 v;
        EXPECT_EQ(c2port_read_id(&port, C2PORT_DEVICEID, &v), 0);
        EXPECT_EQ(v, t.dev_id);
    }
}

TEST(C2Ops, EveryPinOperationIsRequired)
{
    c2port_ops full = {256, 2, c2t_op_access, c2t_op_dir, c2t_op_get, c2t_op_set, c2t_op_ck};
    EXPECT_TRUE(c2port_ops_valid(&full));
    EXPECT_FALSE(c2port_ops_valid(nullptr));
    for (int i = 0; i < 5; i++) {
        c2port_ops o = full;
        switch (i) {
        case 0: o.access = nullptr; break;
        case 1: o.c2d_dir = nullptr; break;
        case 2: o.c2d_get = nullptr; break;
        case 3: o.c2d_set = nullptr; break;
        case 4: o.c2ck_set = nullptr; break;
        }
        EXPECT_FALSE(c2port_ops_valid(&o)) << i;
    }
}

} // namespace
