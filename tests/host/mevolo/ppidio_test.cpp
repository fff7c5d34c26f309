// The 8255 subdevice over a fake ppt_chip behind its access function, with
// the mevolo core's own library: control words per direction group, the
// bits instruction's port writes and readback, the command test and the
// interrupt's samples.
#include <gtest/gtest.h>

#include <vector>

#include <tovix/errno.h>
#include <tovix/mevolo_ppidio.h>

// The driver's attach and detach reach these; the host tests only drive
// the subdevice library.
extern "C" int __mevolo_request_region(struct mevolo_device *, unsigned long, unsigned long) { return -EIO; }
extern "C" void mevolo_release_region(struct mevolo_device *, unsigned long, unsigned long) {}

namespace {

struct ppt_write_rec {
    int port, data;
    bool operator==(const ppt_write_rec &) const = default;
};

struct ppt_fake_8255 {
    std::vector<ppt_write_rec> writes;
    int in[3] = {0x5a, 0x5a, 0x5a};
};
ppt_fake_8255 *ppt_chip;

int ppt_fake_io(int dir, int port, int data, unsigned long iobase)
{
    EXPECT_EQ(iobase, 0x300ul);
    if (dir) {
        ppt_chip->writes.push_back({port, data});
        return 0;
    }
    return port < 3 ? ppt_chip->in[port] : 0xff;
}

class Ppidio : public ::testing::Test {
protected:
    ppt_fake_8255 f;
    mevolo_device dev{};

    void SetUp() override
    {
        ppt_chip = &f;
        ASSERT_EQ(mevolo_alloc_subdevices(&dev, 1), 0);
    }
    void TearDown() override
    {
        mevolo_free_subdevices(&dev);
        ppt_chip = nullptr;
    }
    mevolo_subdevice *s() { return &dev.subdevices[0]; }

    int config(unsigned chan, unsigned code, unsigned *data_out = nullptr)
    {
        mevolo_insn insn{MEVOLO_INSN_CONFIG, 2, 0, chan, {}};
        unsigned data[2] = {code, 0};
        int r = s()->insn_config(&dev, s(), &insn, data);
        if (data_out)
            *data_out = data[1];
        return r;
    }
};

TEST_F(Ppidio, InitMakesA24ChannelSubdeviceWithEveryGroupInput)
{
    struct {
        bool irq;
    } cases[] = {{false}, {true}};
    for (auto c : cases) {
        mevolo_device d{};
        ASSERT_EQ(mevolo_alloc_subdevices(&d, 1), 0);
        f.writes.clear();
        mevolo_subdevice *sd = &d.subdevices[0];
        ASSERT_EQ(c.irq ? subdev_ppidio_init_irq(&d, sd, ppt_fake_io, 0x300) : subdev_ppidio_init(&d, sd, ppt_fake_io, 0x300),
                  0);
        EXPECT_EQ(sd->type, MEVOLO_SUBD_DIO);
        EXPECT_EQ(sd->subdev_flags, 0x30000);
        EXPECT_EQ(sd->n_chan, 24);
        EXPECT_EQ(sd->maxdata, 1u);
        EXPECT_EQ(sd->range_table, &range_unipolar5);
        EXPECT_EQ(f.writes, (std::vector<ppt_write_rec>{{3, 0x9b}}));
        EXPECT_EQ(sd->len_chanlist, c.irq ? 1 : 0);
        EXPECT_EQ(sd->do_cmdtest != nullptr, c.irq);
        EXPECT_EQ(sd->do_cmd != nullptr, c.irq);
        EXPECT_EQ(sd->cancel != nullptr, c.irq);
        mevolo_free_subdevices(&d);
    }
}

TEST_F(Ppidio, ConfigurationReprogramsTheControlWordPerGroup)
{
    ASSERT_EQ(subdev_ppidio_init(&dev, s(), ppt_fake_io, 0x300), 0);
    struct {
        unsigned chan, code;
        int control; // expected control word
    } steps[] = {
        {3, MEVOLO_INSN_CONFIG_DIO_OUTPUT, 0x8b},  // port A out
        {18, MEVOLO_INSN_CONFIG_DIO_OUTPUT, 0x8a}, // low half of C out
        {9, MEVOLO_INSN_CONFIG_DIO_OUTPUT, 0x88},  // port B out
        {23, MEVOLO_INSN_CONFIG_DIO_OUTPUT, 0x80}, // high half of C out: all out
        {7, MEVOLO_INSN_CONFIG_DIO_INPUT, 0x90},   // any channel turns its whole group
        {16, MEVOLO_INSN_CONFIG_DIO_INPUT, 0x91},
        {20, MEVOLO_INSN_CONFIG_DIO_INPUT, 0x99},
        {15, MEVOLO_INSN_CONFIG_DIO_INPUT, 0x9b},
    };
    for (auto st : steps) {
        f.writes.clear();
        EXPECT_EQ(config(st.chan, st.code), 2) << st.chan;
        EXPECT_EQ(f.writes, (std::vector<ppt_write_rec>{{3, st.control}})) << st.chan;
    }
    EXPECT_EQ(s()->io_bits, 0u);

    config(18, MEVOLO_INSN_CONFIG_DIO_OUTPUT);
    EXPECT_EQ(s()->io_bits, 0x0f0000u);

    // A query and a refused code answer without touching the ppt_chip.
    f.writes.clear();
    unsigned dir = 9;
    EXPECT_EQ(config(17, MEVOLO_INSN_CONFIG_DIO_QUERY, &dir), 2);
    EXPECT_EQ(dir, unsigned(MEVOLO_OUTPUT));
    EXPECT_EQ(config(4, MEVOLO_INSN_CONFIG_DIO_QUERY, &dir), 2);
    EXPECT_EQ(dir, unsigned(MEVOLO_INPUT));
    EXPECT_EQ(config(4, 77), -EINVAL);
    EXPECT_EQ(config(24, MEVOLO_INSN_CONFIG_DIO_OUTPUT), -EINVAL);
    EXPECT_TRUE(f.writes.empty());
}

TEST_F(Ppidio, BitsWriteOnlyTheTouchedPortsAndReturnTheInputs)
{
    ASSERT_EQ(subdev_ppidio_init(&dev, s(), ppt_fake_io, 0x300), 0);
    f.in[0] = 0x12;
    f.in[1] = 0x34;
    f.in[2] = 0x56;
    struct {
        unsigned mask, values;
        std::vector<ppt_write_rec> writes;
    } cases[] = {
        {0x000100, 0x000100, {{1, 0x01}}},
        {0x000000, 0xffffff, {}},
        {0x800001, 0xffffff, {{0, 0x01}, {2, 0x80}}},
        {0x0000ff, 0x000000, {{0, 0x00}}},
        {0xff000000, 0xff000000, {}}, // past the 24 channels
    };
    for (auto &c : cases) {
        f.writes.clear();
        mevolo_insn insn{MEVOLO_INSN_BITS, 2, 0, 0, {}};
        unsigned data[2] = {c.mask, c.values};
        EXPECT_EQ(s()->insn_bits(&dev, s(), &insn, data), 2);
        EXPECT_EQ(f.writes, c.writes) << std::hex << c.mask;
        EXPECT_EQ(data[1], 0x563412u);
    }
    EXPECT_EQ(s()->state, 0x800100u);
}

TEST_F(Ppidio, CommandTestReducesSourcesThenCorrectsArguments)
{
    ASSERT_EQ(subdev_ppidio_init_irq(&dev, s(), ppt_fake_io, 0x300), 0);
    const mevolo_cmd good = {0, 0, TRIG_NOW, 0, TRIG_EXT, 0, TRIG_FOLLOW, 0, TRIG_COUNT, 1, TRIG_NONE, 0, 1};
    struct {
        const char *what;
        void (*change)(mevolo_cmd &);
        int want;
        unsigned scan_end_arg; // after the test
    } cases[] = {
        {"good", [](mevolo_cmd &) {}, 0, 1},
        {"timer scan begin", [](mevolo_cmd &c) { c.scan_begin_src = TRIG_TIMER; }, 1, 1},
        {"extra start source", [](mevolo_cmd &c) { c.start_src |= TRIG_EXT; }, 1, 1},
        {"no stop source", [](mevolo_cmd &c) { c.stop_src = 0; }, 1, 1},
        {"scan end 2 of 1", [](mevolo_cmd &c) { c.scan_end_arg = 2; }, 3, 1},
        {"start arg", [](mevolo_cmd &c) { c.start_arg = 5; }, 3, 1},
        {"stop arg", [](mevolo_cmd &c) { c.stop_arg = 1; }, 3, 1},
    };
    for (auto &c : cases) {
        mevolo_cmd cmd = good;
        c.change(cmd);
        EXPECT_EQ(s()->do_cmdtest(&dev, s(), &cmd), c.want) << c.what;
        EXPECT_EQ(cmd.scan_end_arg, c.scan_end_arg) << c.what;
        if (c.want == 3) {
            EXPECT_EQ(cmd.start_arg, 0u);
            EXPECT_EQ(cmd.stop_arg, 0u);
            EXPECT_EQ(s()->do_cmdtest(&dev, s(), &cmd), 0) << c.what << ": corrected";
        }
    }
}

TEST_F(Ppidio, InterruptQueuesPortsAAndBWithEndOfScan)
{
    ASSERT_EQ(subdev_ppidio_init_irq(&dev, s(), ppt_fake_io, 0x300), 0);
    mevolo_sample out[4];
    EXPECT_EQ(mevolo_take_samples(&dev, out, 4), 0);
    struct {
        int a, b, c;
    } raises[] = {{0x12, 0x34, 0x56}, {0xff, 0x00, 0xff}};
    for (auto r : raises) {
        f.in[0] = r.a;
        f.in[1] = r.b;
        f.in[2] = r.c;
        subdev_ppidio_interrupt(&dev, s());
    }
    ASSERT_EQ(mevolo_take_samples(&dev, out, 4), 2);
    EXPECT_EQ(out[0].sample, 0x3412);
    EXPECT_EQ(out[1].sample, 0x00ff);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(out[i].events, unsigned(MEVOLO_CB_EOS));
        EXPECT_EQ(out[i].subdev, 0);
    }
    EXPECT_EQ(mevolo_take_samples(&dev, out, 4), 0);
}

TEST(MevoloAsync, SamplesWaitForTheirEventAndAFullBufferDrops)
{
    mevolo_device dev{};
    ASSERT_EQ(mevolo_alloc_subdevices(&dev, 2), 0);
    mevolo_subdevice *s1 = &dev.subdevices[1];
    mevolo_sample out[MEVOLO_ASYNC_SAMPLES + 2];

    EXPECT_EQ(mevolo_buf_put(s1, 7), 1u);
    EXPECT_EQ(mevolo_take_samples(&dev, out, 4), 0) << "no event yet";
    s1->async->events |= MEVOLO_CB_EOS;
    mevolo_event(&dev, s1);
    ASSERT_EQ(mevolo_take_samples(&dev, out, 4), 1);
    EXPECT_EQ(out[0].subdev, 1);
    EXPECT_EQ(out[0].sample, 7);

    for (int i = 0; i < MEVOLO_ASYNC_SAMPLES; i++)
        ASSERT_EQ(mevolo_buf_put(s1, u16(i)), 1u);
    EXPECT_EQ(mevolo_buf_put(s1, 999), 0u);
    EXPECT_EQ(s1->async->overruns, 1u);
    mevolo_event(&dev, s1);
    EXPECT_EQ(mevolo_take_samples(&dev, out, MEVOLO_ASYNC_SAMPLES + 2), MEVOLO_ASYNC_SAMPLES);
    EXPECT_EQ(out[MEVOLO_ASYNC_SAMPLES - 1].sample, MEVOLO_ASYNC_SAMPLES - 1);
    mevolo_free_subdevices(&dev);
}

} // namespace
