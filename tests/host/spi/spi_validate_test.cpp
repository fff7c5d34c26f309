// The message check every SPI transfer passes: one table of messages
// against masters and devices of different abilities, each row with the
// answer and, for an accepted message, what the check filled in.
#include <gtest/gtest.h>

#include <vector>

#include <tovix/errno.h>
#include <tovix/spi/spi.h>

namespace spi_validate_testing {

namespace {

struct xfer_row {
    bool tx, rx;
    unsigned len;
    u8 bits;
    u32 speed;
    unsigned tx_nbits = 0, rx_nbits = 0;
};

struct validate_case {
    const char *what;
    u16 master_flags;
    u32 bpw_mask;
    u32 min_hz, max_hz;
    u16 mode;
    std::vector<xfer_row> xfers;
    int expect;
    // For accepted messages: the first transfer's word size, speed, lanes.
    u8 want_bits = 0;
    u32 want_speed = 0;
    unsigned want_tx_nbits = 0, want_rx_nbits = 0;
};

constexpr u32 DEV_HZ = 1000000;
constexpr u8 DEV_BITS = 8;

const validate_case cases[] = {
    {"no transfers", 0, 0, 0, 0, 0, {}, -EINVAL},
    {"plain full duplex", 0, 0, 0, 0, 0, {{true, true, 4, 0, 0}}, 0, DEV_BITS, DEV_HZ, 1, 1},
    {"device speed capped by master", 0, 0, 0, 500000, 0, {{true, false, 4, 0, 0}}, 0, DEV_BITS, 500000, 1, 0},
    {"own speed capped by master", 0, 0, 0, 500000, 0, {{true, false, 4, 0, 2000000}}, 0, DEV_BITS, 500000, 1, 0},
    {"own word size kept", 0, 0, 0, 0, 0, {{true, false, 4, 16, 0}}, 0, 16, DEV_HZ, 1, 0},
    {"3 bytes at 16 bits a word", 0, 0, 0, 0, 0, {{true, false, 3, 16, 0}}, -EINVAL},
    {"6 bytes at 24 bits a word (4-byte words)", 0, 0, 0, 0, 0, {{true, false, 6, 24, 0}}, -EINVAL},
    {"8 bytes at 24 bits a word", 0, 0, 0, 0, 0, {{true, false, 8, 24, 0}}, 0, 24, DEV_HZ, 1, 0},
    {"odd length at 9 bits a word", 0, 0, 0, 0, 0, {{true, false, 5, 9, 0}}, -EINVAL},
    {"word size outside the mask", 0, SPI_BPW_MASK(8), 0, 0, 0, {{true, false, 4, 16, 0}}, -EINVAL},
    {"word size inside the mask", 0, SPI_BPW_MASK(8) | SPI_BPW_MASK(16), 0, 0, 0, {{true, false, 4, 16, 0}}, 0,
     16, DEV_HZ, 1, 0},
    {"word size above 32 with a full mask", 0, 0xffffffffu, 0, 0, 0, {{true, false, 8, 33, 0}}, -EINVAL},
    {"speed below the master's minimum", 0, 0, 2000000, 0, 0, {{true, false, 4, 0, 0}}, -EINVAL},
    {"speed at the master's minimum", 0, 0, DEV_HZ, 0, 0, {{true, false, 4, 0, 0}}, 0, DEV_BITS, DEV_HZ, 1, 0},
    {"half duplex with both buffers", SPI_CTRL_HALF_DUPLEX, 0, 0, 0, 0, {{true, true, 4, 0, 0}}, -EINVAL},
    {"half duplex one way", SPI_CTRL_HALF_DUPLEX, 0, 0, 0, 0, {{true, false, 4, 0, 0}, {false, true, 4, 0, 0}}, 0,
     DEV_BITS, DEV_HZ, 1, 0},
    {"3-wire device with both buffers", 0, 0, 0, 0, SPI_MODE_3WIRE, {{false, false, 4, 0, 0}, {true, true, 4, 0, 0}},
     -EINVAL},
    {"half duplex, no transmit, transmit buffer", SPI_CTRL_HALF_DUPLEX | SPI_CTRL_NO_TX, 0, 0, 0, 0,
     {{true, false, 4, 0, 0}}, -EINVAL},
    {"half duplex, no receive, receive buffer", SPI_CTRL_HALF_DUPLEX | SPI_CTRL_NO_RX, 0, 0, 0, 0,
     {{false, true, 4, 0, 0}}, -EINVAL},
    {"dual transmit without dual mode", 0, 0, 0, 0, 0, {{true, false, 4, 0, 0, 2, 0}}, -EINVAL},
    {"dual transmit in dual mode", 0, 0, 0, 0, SPI_MODE_TX_DUAL, {{true, false, 4, 0, 0, 2, 0}}, 0, DEV_BITS, DEV_HZ,
     2, 0},
    {"dual transmit in quad mode", 0, 0, 0, 0, SPI_MODE_TX_QUAD, {{true, false, 4, 0, 0, 2, 0}}, 0, DEV_BITS, DEV_HZ,
     2, 0},
    {"quad transmit in dual mode", 0, 0, 0, 0, SPI_MODE_TX_DUAL, {{true, false, 4, 0, 0, 4, 0}}, -EINVAL},
    {"three transmit lanes", 0, 0, 0, 0, SPI_MODE_TX_QUAD, {{true, false, 4, 0, 0, 3, 0}}, -EINVAL},
    {"quad receive in transmit quad mode", 0, 0, 0, 0, SPI_MODE_TX_QUAD, {{false, true, 4, 0, 0, 0, 4}}, -EINVAL},
    {"quad receive in receive quad mode", 0, 0, 0, 0, SPI_MODE_RX_QUAD, {{false, true, 4, 0, 0, 0, 4}}, 0, DEV_BITS,
     DEV_HZ, 0, 4},
    {"a later transfer fails the message", 0, 0, 0, 0, 0, {{true, false, 4, 0, 0}, {true, false, 3, 16, 0}},
     -EINVAL},
};

struct fixture {
    struct spi_master master {};
    struct spi_device spi {};
    struct spi_message msg {};
    std::vector<struct spi_transfer> xfers;
    std::vector<u8> data = std::vector<u8>(64);

    explicit fixture(const validate_case &c)
    {
        master.flags = c.master_flags;
        master.bits_per_word_mask = c.bpw_mask;
        master.min_speed_hz = c.min_hz;
        master.max_speed_hz = c.max_hz;
        spi.master = &master;
        spi.mode = c.mode;
        spi.bits_per_word = DEV_BITS;
        spi.max_speed_hz = DEV_HZ;
        spi_message_init(&msg);
        msg.frame_length = 12345; // a stale value from an earlier use
        xfers.resize(c.xfers.size());
        for (size_t i = 0; i < c.xfers.size(); i++) {
            const xfer_row &s = c.xfers[i];
            struct spi_transfer &t = xfers[i];
            t = spi_transfer{};
            t.tx_buf = s.tx ? data.data() : nullptr;
            t.rx_buf = s.rx ? data.data() : nullptr;
            t.len = s.len;
            t.bits_per_word = s.bits;
            t.speed_hz = s.speed;
            t.tx_nbits = s.tx_nbits;
            t.rx_nbits = s.rx_nbits;
            spi_message_add_tail(&t, &msg);
        }
    }
};

TEST(SpiValidate, Table)
{
    for (const validate_case &c : cases) {
        SCOPED_TRACE(c.what);
        fixture f(c);
        const int status_before = f.msg.status;
        EXPECT_EQ(__spi_validate(&f.spi, &f.msg), c.expect);
        if (c.expect != 0) {
            // A refused message is never marked as running.
            EXPECT_EQ(f.msg.status, status_before);
            continue;
        }
        EXPECT_EQ(f.msg.status, -EINPROGRESS);
        unsigned total = 0;
        for (const xfer_row &s : c.xfers)
            total += s.len;
        EXPECT_EQ(f.msg.frame_length, total);
        const struct spi_transfer &t = f.xfers[0];
        EXPECT_EQ(t.bits_per_word, c.want_bits);
        EXPECT_EQ(t.speed_hz, c.want_speed);
        EXPECT_EQ(t.tx_nbits, c.want_tx_nbits);
        EXPECT_EQ(t.rx_nbits, c.want_rx_nbits);
    }
}

// A message sent twice is counted once: its frame length is its own.
TEST(SpiValidate, ResubmittedMessageCountsOnce)
{
    validate_case c{"twice", 0, 0, 0, 0, 0, {{true, false, 4, 0, 0}, {false, true, 6, 0, 0}}, 0};
    fixture f(c);
    ASSERT_EQ(__spi_validate(&f.spi, &f.msg), 0);
    ASSERT_EQ(__spi_validate(&f.spi, &f.msg), 0);
    EXPECT_EQ(f.msg.frame_length, 10u);
}

// The wait for a transfer finished later: 64-bit arithmetic and a floor
// speed for transfers without one.
TEST(SpiValidate, TransferTimeout)
{
    struct {
        unsigned len;
        u32 hz;
        u64 ms;
    } rows[] = {
        {4, 1000000, 100},                 // wire time rounds down to 0
        {1000, 100000, 2 * 80 + 100},      // 80 ms on the wire
        {1000, 0, 2 * 80 + 100},           // no speed: as at 100 kHz
        {0x100000, 1, 2 * 8388608000ull + 100}, // past 32 bits in the product
        {0xffffffffu, 1000, 2 * (0xffffffffull * 8) + 100},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.len);
        EXPECT_EQ(spi_transfer_timeout_ms(r.len, r.hz), r.ms);
    }
}

} // namespace

} // namespace spi_validate_testing
