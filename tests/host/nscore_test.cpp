// The NS8390 library against a register file of the test's own: what it
// programs into the chip, its two transmit buffers, the receive ring walk
// with its header checks, overrun recovery with and without a resend, the
// interrupt handler's bounds, the multicast hash, and the time-out reset.
//
// The fake chip keeps the register page selected by the command register,
// clears interrupt-status bits written as ones (unless a test makes them
// stick), clears the tally counters as they are read, and records every
// write.  Card memory belongs to the fake card, whose callbacks the
// library calls; the network core's calls land in the stand-ins below.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tovix/nscore.h>
#include <tovix/etherdevice.h>
#include <tovix/skbuff.h>
#include <tovix/vsprintf.h>

#include "host_support.h"

namespace {

constexpr unsigned long BASE = 0x300;
constexpr u8 TX_START = 0x40, RX_START = 0x4c, STOP = 0x80;

struct reg_write {
    int page, reg;
    u8 value;
};

struct fake_chip {
    u8 cmd = 0x21;
    bool transmitting = false; // what the command register's TXP bit reads
    u8 page0[16] = {};         // the last value written to each page-0 register
    u8 par[6] = {}, curr = 0, mar[8] = {};
    int par_stuck = -1; // an address register that ignores writes
    u8 isr = 0, isr_sticky = 0; // sticky bits stay set whatever is acknowledged
    u8 tsr = 0;
    u8 counters[3] = {};
    int counter_reads = 0;
    std::vector<reg_write> writes;
    int page() const { return (cmd >> 6) & 3; }
};

fake_chip chip;
unsigned char card_mem[STOP * 256];

// What the card's callbacks saw.
struct output_call {
    int count, start_page;
    std::vector<unsigned char> bytes;
};
std::vector<output_call> outputs;
int resets;

// What the network core's stand-ins saw.
std::vector<struct sk_buff *> received;
int freed_skbs, queue_schedules, irq_depth, irq_disables;
bool fail_skb_alloc;

void card_get_hdr(struct net_device *, struct enscore_pkt_hdr *hdr, int ring_page)
{
    memcpy(hdr, card_mem + ring_page * 256, sizeof(*hdr));
}

void card_block_input(struct net_device *, int count, struct sk_buff *skb, int ring_offset)
{
    for (int i = 0; i < count; i++) {
        int at = ring_offset + i;
        if (at >= STOP * 256)
            at -= (STOP - RX_START) * 256;
        skb->data[i] = card_mem[at];
    }
}

void card_block_output(struct net_device *, int count, const unsigned char *buf, int start_page)
{
    outputs.push_back({count, start_page, std::vector<unsigned char>(buf, buf + count)});
    memcpy(card_mem + start_page * 256, buf, (size_t)count);
}

void card_reset(struct net_device *) { resets++; }

} // namespace

// ---- the chip's ports

extern "C" u8 nscore_inb(unsigned long port)
{
    int reg = (int)(port - BASE);
    if (reg == NS_CMD)
        return (u8)((chip.cmd & ~NS_TRANS) | (chip.transmitting ? NS_TRANS : 0));
    if (chip.page() == 1) {
        if (reg >= 1 && reg <= 6)
            return chip.par[reg - 1];
        if (reg == EN1_CURPAG)
            return chip.curr;
        if (reg >= 8)
            return chip.mar[reg - 8];
        return 0;
    }
    switch (reg) {
    case EN0_BOUNDARY:
        return chip.page0[EN0_BOUNDARY];
    case EN0_TSR:
        return chip.tsr;
    case EN0_ISR:
        return chip.isr | chip.isr_sticky;
    case EN0_COUNTER0:
    case EN0_COUNTER1:
    case EN0_COUNTER2: {
        u8 v = chip.counters[reg - EN0_COUNTER0];
        chip.counters[reg - EN0_COUNTER0] = 0;
        chip.counter_reads++;
        return v;
    }
    }
    return 0;
}

extern "C" void nscore_outb(u8 value, unsigned long port)
{
    int reg = (int)(port - BASE);
    chip.writes.push_back({reg == NS_CMD ? (value >> 6) & 3 : chip.page(), reg, value});
    if (reg == NS_CMD) {
        chip.cmd = value;
        if (value & NS_TRANS)
            chip.transmitting = true;
        return;
    }
    if (chip.page() == 1) {
        if (reg >= 1 && reg <= 6) {
            if (reg - 1 != chip.par_stuck)
                chip.par[reg - 1] = value;
        } else if (reg == EN1_CURPAG)
            chip.curr = value;
        else if (reg >= 8)
            chip.mar[reg - 8] = value;
        return;
    }
    if (reg == EN0_ISR)
        chip.isr &= (u8)~value;
    chip.page0[reg] = value;
}

// ---- stand-ins for the network core

extern "C" {

// The tick count, the test's own: the library only reads it.
volatile unsigned long jiffies;

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, void (*setup)(struct net_device *),
                                    unsigned int, unsigned int)
{
    size_t priv_off = (sizeof(struct net_device) + 31) & ~size_t(31);
    auto *dev = (struct net_device *)calloc(1, priv_off + (size_t)sizeof_priv);
    snprintf(dev->name, sizeof(dev->name), "%s", name);
    dev->_tx = (struct netdev_queue *)calloc(1, sizeof(struct netdev_queue));
    dev->num_tx_queues = dev->real_num_tx_queues = 1;
    dev->dev_addr = (unsigned char *)calloc(1, 32);
    INIT_LIST_HEAD(&dev->mc.list);
    setup(dev);
    return dev;
}

void free_netdev(struct net_device *dev)
{
    free(dev->dev_addr);
    free(dev->_tx);
    free(dev);
}

void ether_setup(struct net_device *dev)
{
    dev->type = 1;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = 1500;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
}

int eth_mac_addr(struct net_device *, void *) { return 0; }
int eth_validate_addr(struct net_device *) { return 0; }
int eth_change_mtu(struct net_device *, int) { return 0; }
u16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
    skb->dev = dev;
    return (u16)(skb->data[12] | skb->data[13] << 8);
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t)
{
    if (fail_skb_alloc)
        return nullptr;
    auto *skb = (struct sk_buff *)calloc(1, sizeof(struct sk_buff));
    unsigned int size = SKB_DATA_ALIGN(NET_SKB_PAD + length);
    skb->head = (unsigned char *)calloc(1, size + SKB_SHINFO_SIZE);
    skb->data = skb->tail = skb->head + NET_SKB_PAD;
    skb->end = skb->head + size;
    skb->dev = dev;
    atomic_set(&skb->users, 1);
    return skb;
}

void skb_over_panic(struct sk_buff *, unsigned int) { abort(); }
void skb_tstamp_tx(struct sk_buff *, struct skb_shared_hwtstamps *) {}

void free_test_skb(struct sk_buff *skb)
{
    free(skb->head);
    free(skb);
}

void __dev_kfree_skb_any(struct sk_buff *skb, int)
{
    freed_skbs++;
    free_test_skb(skb);
}

int netif_rx(struct sk_buff *skb)
{
    received.push_back(skb);
    return 0;
}

void __netif_schedule(struct Qdisc *) { queue_schedules++; }
unsigned long dev_trans_start(struct net_device *dev) { return dev->trans_start; }

void disable_irq_nosync(unsigned int)
{
    irq_depth++;
    irq_disables++;
}
void disable_irq(unsigned int) { disable_irq_nosync(0); }
void enable_irq(unsigned int) { irq_depth--; }

int netdev_printk(const char *level, const struct net_device *dev, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return printk("%s%s: %s", level, dev->name, buf);
}

#define NSCORE_TEST_LEVEL(func, level)                                   \
    int func(const struct net_device *dev, const char *fmt, ...)         \
    {                                                                    \
        char buf[512];                                                   \
        va_list ap;                                                      \
        va_start(ap, fmt);                                               \
        vsnprintf(buf, sizeof(buf), fmt, ap);                            \
        va_end(ap);                                                      \
        return printk("%s%s: %s", level, dev->name, buf);                \
    }
NSCORE_TEST_LEVEL(netdev_err, KERN_ERR)
NSCORE_TEST_LEVEL(netdev_warn, KERN_WARNING)
NSCORE_TEST_LEVEL(netdev_notice, KERN_NOTICE)

} // extern "C"

namespace {

constexpr unsigned char MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

class NscoreTest : public ::testing::Test {
protected:
    struct net_device *dev = nullptr;
    struct ei_device *ei = nullptr;

    void SetUp() override
    {
        chip = fake_chip{};
        memset(card_mem, 0, sizeof(card_mem));
        outputs.clear();
        received.clear();
        resets = freed_skbs = queue_schedules = irq_depth = irq_disables = 0;
        fail_skb_alloc = false;
        host_printk_log().clear();

        dev = __alloc_ei_netdev(0);
        ASSERT_NE(dev, nullptr);
        ei = ei_dev(dev);
        dev->base_addr = BASE;
        dev->irq = 11;
        memcpy(dev->dev_addr, MAC, 6);
        ei->name = "fake";
        ei->word16 = 1;
        ei->tx_start_page = TX_START;
        ei->rx_start_page = RX_START;
        ei->stop_page = STOP;
        ei->reset_nscore = card_reset;
        ei->get_nscore_hdr = card_get_hdr;
        ei->block_input = card_block_input;
        ei->block_output = card_block_output;
    }

    void TearDown() override
    {
        for (struct sk_buff *skb : received)
            free_test_skb(skb);
        while (!list_empty(&dev->mc.list)) {
            struct netdev_hw_addr *ha = list_first_entry(&dev->mc.list, struct netdev_hw_addr, list);
            list_del(&ha->list);
            delete ha;
        }
        free_netdev(dev);
        EXPECT_EQ(irq_depth, 0);
    }

    // Opened: the chip running, the device marked running.
    void open()
    {
        ASSERT_EQ(ei_open(dev), 0);
        dev->state |= 1UL << __LINK_STATE_START;
        chip.writes.clear();
    }

    // Whether `want` came in this order among the writes since the last
    // clear (other writes may lie between).
    bool wrote_in_order(const std::vector<reg_write> &want) const
    {
        size_t i = 0;
        for (const reg_write &w : chip.writes)
            if (i < want.size() && w.reg == want[i].reg && w.value == want[i].value &&
                (w.reg == NS_CMD || w.page == want[i].page))
                i++;
        return i == want.size();
    }
    bool wrote(int page, int reg, u8 value) const { return wrote_in_order({{page, reg, value}}); }
    int writes_of(int reg, u8 value) const
    {
        int n = 0;
        for (const reg_write &w : chip.writes)
            n += w.reg == reg && w.value == value && (reg == NS_CMD || w.page == 0);
        return n;
    }

    struct sk_buff *frame(unsigned int len, unsigned char fill)
    {
        struct sk_buff *skb = __netdev_alloc_skb(dev, len, 0);
        memset(skb_put(skb, len), fill, len);
        return skb;
    }

    // A frame in the ring at `page`: header, then `len` bytes of `fill`
    // (wrapping at the ring's end); `next` as the header names it.
    void ring_frame(int page, int len, u8 status, int next, unsigned char fill = 0xab)
    {
        int count = len + 4;
        unsigned char hdr[4] = {status, (u8)next, (u8)count, (u8)(count >> 8)};
        memcpy(card_mem + page * 256, hdr, 4);
        for (int i = 0; i < len; i++) {
            int at = page * 256 + 4 + i;
            if (at >= STOP * 256)
                at -= (STOP - RX_START) * 256;
            card_mem[at] = fill;
        }
    }
    // The page after a frame of `len` bytes at `page`, as the chip puts it.
    static int after(int page, int len)
    {
        int next = page + 1 + ((len + 4) >> 8);
        return next >= STOP ? next - (STOP - RX_START) : next;
    }
    irqreturn_t interrupt(u8 isr)
    {
        chip.isr = isr;
        return ei_interrupt(dev->irq, dev);
    }
};

TEST_F(NscoreTest, InitProgramsTheChipStoppedThenStarted)
{
    const struct {
        bool word16, bigendian;
        u8 dcfg;
    } cfgs[] = {{false, false, 0x48}, {true, false, 0x49}, {true, true, 0x4b}};
    for (const auto &c : cfgs) {
        chip.writes.clear();
        ei->word16 = c.word16;
        ei->bigendian = c.bigendian;
        NSnscore_init(dev, 0);
        EXPECT_TRUE(wrote_in_order({{0, NS_CMD, 0x21},
                                    {0, EN0_DCFG, c.dcfg},
                                    {0, EN0_RCNTLO, 0},
                                    {0, EN0_RCNTHI, 0},
                                    {0, EN0_RXCR, 0x20},
                                    {0, EN0_TXCR, 0x02},
                                    {0, EN0_TPSR, TX_START},
                                    {0, EN0_STARTPG, RX_START},
                                    {0, EN0_BOUNDARY, STOP - 1},
                                    {0, EN0_STOPPG, STOP},
                                    {0, EN0_ISR, 0xff},
                                    {0, EN0_IMR, 0},
                                    {1, NS_CMD, 0x61},
                                    {1, EN1_CURPAG, RX_START},
                                    {0, NS_CMD, 0x21}}))
            << "dcfg " << int(c.dcfg);
        EXPECT_EQ(memcmp(chip.par, MAC, 6), 0);
        EXPECT_EQ(ei->current_page, RX_START);
        EXPECT_EQ(chip.cmd, 0x21);
        EXPECT_FALSE(wrote(0, EN0_IMR, 0x3f));
    }

    chip.writes.clear();
    NSnscore_init(dev, 1);
    EXPECT_TRUE(wrote_in_order({{0, NS_CMD, 0x21},
                                {0, EN0_ISR, 0xff},
                                {0, EN0_IMR, 0x3f},
                                {0, NS_CMD, 0x22},
                                {0, EN0_TXCR, 0x00},
                                {0, EN0_RXCR, 0x04}}));
}

TEST_F(NscoreTest, MismappedStationAddressIsReportedWithTheProbeClass)
{
    chip.par_stuck = 3; // this address register ignores writes
    NSnscore_init(dev, 0);
    EXPECT_FALSE(host_printk_logged("mismap"));
    ei->msg_enable = NETIF_MSG_PROBE;
    NSnscore_init(dev, 0);
    EXPECT_TRUE(host_printk_logged("Hw. address read/write mismap 3\n"));
    EXPECT_FALSE(host_printk_logged("mismap 2"));
}

TEST_F(NscoreTest, ShortFrameIsPaddedToSixtyBytesAndSentAtOnce)
{
    open();
    struct sk_buff *skb = frame(42, 0x5a);
    EXPECT_EQ(ei_start_xmit(skb, dev), NETDEV_TX_OK);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].count, 60);
    EXPECT_EQ(outputs[0].start_page, TX_START);
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(outputs[0].bytes[i], i < 42 ? 0x5a : 0) << i;
    EXPECT_TRUE(wrote_in_order({{0, EN0_IMR, 0},
                                {0, NS_CMD, 0x20},
                                {0, EN0_TCNTLO, 60},
                                {0, EN0_TCNTHI, 0},
                                {0, EN0_TPSR, TX_START},
                                {0, NS_CMD, 0x26},
                                {0, EN0_IMR, 0x3f}}));
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->lasttx, -1);
    EXPECT_TRUE(ei->txing);
    EXPECT_FALSE(ei->irqlock);
    EXPECT_EQ(dev->stats.tx_bytes, 60u);
    EXPECT_EQ(freed_skbs, 1);
    EXPECT_EQ(irq_disables, 1);
}

TEST_F(NscoreTest, SecondFrameWaitsInBufferTwoAndTheThirdIsBusy)
{
    open();
    ASSERT_EQ(ei_start_xmit(frame(100, 1), dev), NETDEV_TX_OK);
    EXPECT_FALSE(netif_tx_queue_stopped(&dev->_tx[0]));
    ASSERT_EQ(ei_start_xmit(frame(200, 2), dev), NETDEV_TX_OK);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1].start_page, TX_START + 6);
    EXPECT_EQ(ei->tx2, 200);
    EXPECT_EQ(ei->txqueue, 1);
    EXPECT_EQ(writes_of(NS_CMD, 0x26), 1); // only the first was started
    EXPECT_TRUE(netif_tx_queue_stopped(&dev->_tx[0]));

    struct sk_buff *third = frame(300, 3);
    EXPECT_EQ(ei_start_xmit(third, dev), NETDEV_TX_BUSY);
    EXPECT_EQ(outputs.size(), 2u);
    EXPECT_EQ(dev->stats.tx_errors, 1u);
    EXPECT_TRUE(netif_tx_queue_stopped(&dev->_tx[0]));
    EXPECT_FALSE(ei->irqlock);
    EXPECT_EQ(chip.page0[EN0_IMR], 0x3f);
    free_test_skb(third); // a busy queue hands the frame back

    // Buffer 1 done: buffer 2 goes out from the interrupt.
    chip.transmitting = false;
    chip.writes.clear();
    chip.tsr = 0x01;
    dev->_tx[0].qdisc = (struct Qdisc *)1;
    EXPECT_EQ(interrupt(ENISR_TX), IRQ_HANDLED);
    EXPECT_TRUE(wrote_in_order({{0, EN0_ISR, ENISR_TX},
                                {0, EN0_TCNTLO, 200},
                                {0, EN0_TCNTHI, 0},
                                {0, EN0_TPSR, TX_START + 6},
                                {0, NS_CMD, 0x26}}));
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->tx2, -1);
    EXPECT_EQ(ei->lasttx, 2);
    EXPECT_EQ(ei->txqueue, 0);
    EXPECT_EQ(dev->stats.tx_packets, 1u);
    EXPECT_FALSE(netif_tx_queue_stopped(&dev->_tx[0]));
    EXPECT_EQ(queue_schedules, 1);

    // Buffer 2 done, nothing waits: the transmitter is idle.
    chip.transmitting = false;
    chip.tsr = 0x01 | 0x04; // sent after a collision
    EXPECT_EQ(interrupt(ENISR_TX), IRQ_HANDLED);
    EXPECT_EQ(ei->tx2, 0);
    EXPECT_EQ(ei->lasttx, 10);
    EXPECT_FALSE(ei->txing);
    EXPECT_EQ(dev->stats.tx_packets, 2u);
    EXPECT_EQ(dev->stats.collisions, 1u);
    dev->_tx[0].qdisc = nullptr;
}

TEST_F(NscoreTest, TransmitStatusIsCounted)
{
    const struct {
        u8 isr, tsr;
        unsigned long errors, aborted, carrier, fifo, heartbeat, window, collisions;
    } cases[] = {
        {ENISR_TX, 0x08, 1, 1, 0, 0, 0, 0, 16},       // aborted: 16 collisions
        {ENISR_TX, 0x10 | 0x40, 1, 0, 1, 0, 1, 0, 0}, // carrier lost, heartbeat
        {ENISR_TX_ERR, 0x20, 1, 0, 0, 1, 0, 0, 0},    // underrun ends the send
        {ENISR_TX_ERR, 0x80, 1, 0, 0, 0, 0, 1, 0},    // late collision only
    };
    for (const auto &c : cases) {
        dev->stats = {};
        open();
        ASSERT_EQ(ei_start_xmit(frame(100, 1), dev), NETDEV_TX_OK);
        chip.tsr = c.tsr;
        EXPECT_EQ(interrupt(c.isr), IRQ_HANDLED);
        EXPECT_EQ(dev->stats.tx_errors, c.errors) << int(c.tsr);
        EXPECT_EQ(dev->stats.tx_aborted_errors, c.aborted) << int(c.tsr);
        EXPECT_EQ(dev->stats.tx_carrier_errors, c.carrier) << int(c.tsr);
        EXPECT_EQ(dev->stats.tx_fifo_errors, c.fifo) << int(c.tsr);
        EXPECT_EQ(dev->stats.tx_heartbeat_errors, c.heartbeat) << int(c.tsr);
        EXPECT_EQ(dev->stats.tx_window_errors, c.window) << int(c.tsr);
        EXPECT_EQ(dev->stats.collisions, c.collisions) << int(c.tsr);
        // Only an ended send frees its buffer.
        EXPECT_EQ(ei->tx1, c.tsr == 0x80 ? -1 : 0) << int(c.tsr);
        EXPECT_EQ(dev->stats.tx_packets, 0u);
    }
}

TEST_F(NscoreTest, ReceiveWalkChecksEachHeader)
{
    open();
    // Frames laid out one after another from the ring's start; the header
    // of each names the next page as the case says.
    const struct {
        int len;
        u8 status;
        int next_delta; // added to the chip's own next page
        bool delivered;
        unsigned long rx_errors, length_errors, fifo_errors;
    } cases[] = {
        {100, 0x01, 0, true, 0, 0, 0},
        {300, 0x21, 0, true, 0, 0, 0},  // multicast destination
        {500, 0x01, 1, true, 0, 0, 0},  // one page further: accepted
        {60, 0x01, 0, true, 0, 0, 0},   // the shortest
        {1518, 0x01, 0, true, 0, 0, 0}, // the longest
        {1519, 0x01, 0, false, 1, 1, 0},
        {59, 0x01, 0, false, 1, 1, 0},
        {100, 0x09, 0, false, 1, 0, 1}, // FIFO overrun: a bad status
        {100, 0x02, 0, false, 1, 0, 0}, // CRC error
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        dev->stats = {};
        for (struct sk_buff *skb : received)
            free_test_skb(skb);
        received.clear();
        int page = ei->current_page;
        int next = after(page, c.len) + c.next_delta;
        ring_frame(page, c.len, c.status, next);
        chip.curr = (u8)next;
        EXPECT_EQ(interrupt(ENISR_RX), IRQ_HANDLED);
        EXPECT_EQ(received.size(), c.delivered ? 1u : 0u);
        if (c.delivered && received.size() == 1) {
            EXPECT_EQ(received[0]->len, (unsigned)c.len);
            EXPECT_EQ(received[0]->data[0], 0xab);
            EXPECT_EQ(received[0]->data[c.len - 1], 0xab);
            EXPECT_EQ(dev->stats.rx_bytes, (unsigned long)c.len);
        }
        EXPECT_EQ(dev->stats.rx_packets, c.delivered ? 1u : 0u);
        EXPECT_EQ(dev->stats.multicast, (c.status & 0x20) ? 1u : 0u);
        EXPECT_EQ(dev->stats.rx_errors, c.rx_errors);
        EXPECT_EQ(dev->stats.rx_length_errors, c.length_errors);
        EXPECT_EQ(dev->stats.rx_fifo_errors, c.fifo_errors);
        EXPECT_EQ(ei->current_page, chip.curr);
        EXPECT_EQ(chip.page0[EN0_BOUNDARY], (u8)(chip.curr - 1));
        EXPECT_FALSE(chip.isr & (ENISR_RX | ENISR_RX_ERR));
    }
}

TEST_F(NscoreTest, CorruptHeaderResynchronisesWithTheChip)
{
    open();
    int page = ei->current_page;
    // Off by three pages from where a 100-byte frame ends.
    ring_frame(page, 100, 0x01, after(page, 100) + 3);
    // The chip has written two more frames beyond it.
    int chip_page = after(page, 100) + 5;
    chip.curr = (u8)chip_page;
    EXPECT_EQ(interrupt(ENISR_RX), IRQ_HANDLED);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(dev->stats.rx_errors, 1u);
    EXPECT_EQ(ei->current_page, chip_page);
    EXPECT_EQ(chip.page0[EN0_BOUNDARY], chip_page - 1);
}

TEST_F(NscoreTest, FrameAcrossTheRingEndArrivesWhole)
{
    open();
    // Start three pages before the end: a 1000-byte frame wraps.
    int page = STOP - 3;
    chip.page0[EN0_BOUNDARY] = (u8)(page - 1);
    ei->current_page = (u8)page;
    ring_frame(page, 1000, 0x01, after(page, 1000), 0x77);
    chip.curr = (u8)after(page, 1000);
    EXPECT_EQ(interrupt(ENISR_RX), IRQ_HANDLED);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]->len, 1000u);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(received[0]->data[i], 0x77) << i;
    EXPECT_EQ(ei->current_page, after(page, 1000));
}

TEST_F(NscoreTest, WalkStopsAtNineFramesAndWhenBuffersRunOut)
{
    open();
    int page = ei->current_page;
    for (int i = 0; i < 12; i++) {
        ring_frame(page, 100, 0x01, after(page, 100), (unsigned char)i);
        page = after(page, 100);
    }
    chip.curr = (u8)page;
    // The first walk takes nine, the handler's second pass the rest.
    chip.isr_sticky = 0;
    chip.isr = ENISR_RX;
    EXPECT_EQ(ei_interrupt(dev->irq, dev), IRQ_HANDLED);
    EXPECT_EQ(received.size(), 9u);
    chip.isr = ENISR_RX;
    EXPECT_EQ(ei_interrupt(dev->irq, dev), IRQ_HANDLED);
    EXPECT_EQ(received.size(), 12u);
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(received[i]->data[0], i);

    // Without buffers: one drop, the frame stays for the next interrupt.
    int start = page;
    ring_frame(page, 100, 0x01, after(page, 100), 0x42);
    chip.curr = (u8)after(page, 100);
    fail_skb_alloc = true;
    ei->msg_enable = NETIF_MSG_RX_ERR;
    EXPECT_EQ(interrupt(ENISR_RX), IRQ_HANDLED);
    EXPECT_EQ(dev->stats.rx_dropped, 1u);
    EXPECT_TRUE(host_printk_logged("Couldn't allocate a sk_buff of size 100"));
    EXPECT_EQ(ei->current_page, start);
    fail_skb_alloc = false;
    EXPECT_EQ(interrupt(ENISR_RX), IRQ_HANDLED);
    EXPECT_EQ(received.size(), 13u);
    EXPECT_EQ(received.back()->data[0], 0x42);
}

TEST_F(NscoreTest, OverrunRestartsTheChipAndResendsAnInterruptedFrame)
{
    const struct {
        bool transmitting;
        u8 tx_status; // interrupt status bits already set by the chip
        bool resend;
    } cases[] = {
        {true, 0, true},
        {true, ENISR_TX, false}, // the send finished before the stop
        {true, ENISR_TX_ERR, false},
        {false, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.transmitting * 10 + c.tx_status);
        open();
        dev->stats = {};
        int page = ei->current_page;
        ring_frame(page, 100, 0x01, after(page, 100));
        chip.curr = (u8)after(page, 100);
        chip.transmitting = c.transmitting;
        // Keep the transmit bits out of this interrupt's own handling.
        chip.isr = ENISR_OVER | c.tx_status;
        ei->tx1 = ei->tx2 = 0;
        chip.tsr = 0x01;
        size_t before = received.size();
        EXPECT_EQ(ei_interrupt(dev->irq, dev), IRQ_HANDLED);
        EXPECT_EQ(received.size(), before + 1);
        EXPECT_EQ(dev->stats.rx_over_errors, 1u);
        EXPECT_TRUE(wrote_in_order({{0, NS_CMD, 0x21},
                                    {0, EN0_RCNTLO, 0},
                                    {0, EN0_RCNTHI, 0},
                                    {0, EN0_TXCR, 0x02},
                                    {0, NS_CMD, 0x22},
                                    {0, EN0_ISR, ENISR_RX | ENISR_RX_ERR},
                                    {0, EN0_ISR, ENISR_OVER},
                                    {0, EN0_TXCR, 0x00}}));
        EXPECT_EQ(writes_of(NS_CMD, 0x26), c.resend ? 1 : 0);
        EXPECT_FALSE(chip.isr & ENISR_OVER);
    }
}

TEST_F(NscoreTest, BusyCardIsServicedElevenTimesPerInterrupt)
{
    const struct {
        u32 msg;
        u8 status;
        bool warned, acked_all;
    } cases[] = {
        {NETIF_MSG_INTR, ENISR_COUNTERS, true, true},
        {NETIF_MSG_INTR, 0xff, false, true}, // a removed card reads all ones
        {0, ENISR_COUNTERS, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.status));
        open();
        host_printk_log().clear();
        chip.writes.clear();
        ei->msg_enable = c.msg;
        chip.counter_reads = 0;
        chip.isr_sticky = c.status;
        if (c.status == 0xff) {
            // Nothing to receive or send: the ring is empty.
            chip.curr = ei->current_page;
            chip.tsr = 0x01;
        }
        EXPECT_EQ(ei_interrupt(dev->irq, dev), IRQ_HANDLED);
        chip.isr_sticky = 0;
        if (c.status == ENISR_COUNTERS) {
            EXPECT_EQ(chip.counter_reads, 11 * 3);
            // One restart per pass, one more before the final acknowledgement.
            EXPECT_EQ(writes_of(NS_CMD, 0x22), 11 + (c.acked_all ? 1 : 0));
        }
        EXPECT_EQ(host_printk_logged("Too much work at interrupt"), c.warned);
        EXPECT_EQ(writes_of(EN0_ISR, ENISR_ALL) > 0, c.acked_all);
        ei->tx1 = ei->tx2 = 0;
        ei->txing = 0;
    }
}

TEST_F(NscoreTest, TallyCountersAddUp)
{
    open();
    chip.counters[0] = 3;
    chip.counters[1] = 5;
    chip.counters[2] = 7;
    EXPECT_EQ(interrupt(ENISR_COUNTERS), IRQ_HANDLED);
    EXPECT_EQ(dev->stats.rx_frame_errors, 3u);
    EXPECT_EQ(dev->stats.rx_crc_errors, 5u);
    EXPECT_EQ(dev->stats.rx_missed_errors, 7u);
    chip.counters[1] = 2;
    EXPECT_EQ(ei_get_stats(dev)->rx_crc_errors, 7u);
    // A stopped device's counters are left alone.
    dev->state &= ~(1UL << __LINK_STATE_START);
    chip.counters[1] = 2;
    EXPECT_EQ(ei_get_stats(dev)->rx_crc_errors, 7u);
}

TEST_F(NscoreTest, MaskedOrStoppedCardInterrupts)
{
    // The transmit path holds the chip masked: not ours.
    open();
    ei->irqlock = 1;
    chip.writes.clear();
    EXPECT_EQ(interrupt(ENISR_RX), IRQ_NONE);
    EXPECT_TRUE(host_printk_logged("Interrupted while interrupts are masked! isr=0x1"));
    EXPECT_TRUE(chip.writes.empty());
    ei->irqlock = 0;

    // Nothing pending: not ours either.
    chip.isr = 0;
    EXPECT_EQ(ei_interrupt(dev->irq, dev), IRQ_NONE);

    // A card that is not running is only acknowledged.
    dev->state &= ~(1UL << __LINK_STATE_START);
    chip.curr = (u8)(ei->current_page + 3);
    EXPECT_EQ(interrupt(ENISR_RX | ENISR_TX), IRQ_HANDLED);
    EXPECT_TRUE(host_printk_logged("interrupt from stopped card"));
    EXPECT_EQ(chip.isr, 0);
    EXPECT_TRUE(received.empty());
}

// The filter bit of an address, computed here bit by bit: the Ethernet
// CRC (reflected polynomial, all ones at the start, no final inversion),
// its bits reversed, the top six picking the bit.
int filter_bit(const unsigned char *addr)
{
    u32 crc = 0xffffffff;
    for (int i = 0; i < 6; i++) {
        crc ^= addr[i];
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
    }
    u32 rev = 0;
    for (int b = 0; b < 32; b++)
        if (crc & (1u << b))
            rev |= 1u << (31 - b);
    return (int)(rev >> 26);
}

TEST_F(NscoreTest, ReceiveModeAndMulticastFilter)
{
    open();
    // No addresses: nothing passes the filter.
    ei_set_multicast_list(dev);
    for (u8 b : chip.mar)
        EXPECT_EQ(b, 0);
    EXPECT_EQ(chip.page0[EN0_RXCR], 0x04);

    // One address: exactly its bit.
    const unsigned char group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    auto *ha = new netdev_hw_addr{};
    memcpy(ha->addr, group, 6);
    list_add_tail(&ha->list, &dev->mc.list);
    dev->mc.count = 1;
    chip.writes.clear();
    ei_set_multicast_list(dev);
    int bit = filter_bit(group);
    int set = 0;
    for (int i = 0; i < 64; i++)
        set += (chip.mar[i / 8] >> (i % 8)) & 1;
    EXPECT_EQ(set, 1);
    EXPECT_TRUE((chip.mar[bit >> 3] >> (bit & 7)) & 1);
    EXPECT_EQ(memcmp(chip.mar, ei->mcfilter, 8), 0);
    EXPECT_EQ(chip.page0[EN0_RXCR], 0x0c);
    // Running: the receiver drops to normal while page 1 is selected.
    EXPECT_TRUE(wrote_in_order({{0, EN0_RXCR, 0x04}, {1, NS_CMD, 0x60}, {0, NS_CMD, 0x20}, {0, EN0_RXCR, 0x0c}}));

    const struct {
        unsigned int flags;
        u8 rxcr;
    } modes[] = {{IFF_PROMISC, 0x1c}, {IFF_ALLMULTI, 0x0c}, {IFF_PROMISC | IFF_ALLMULTI, 0x1c}};
    for (const auto &m : modes) {
        dev->flags = IFF_BROADCAST | IFF_MULTICAST | m.flags;
        ei_set_multicast_list(dev);
        for (u8 b : chip.mar)
            EXPECT_EQ(b, 0xff);
        EXPECT_EQ(chip.page0[EN0_RXCR], m.rxcr);
    }
}

TEST_F(NscoreTest, TimeOutResetsTheCardAndRestartsIt)
{
    open();
    ASSERT_EQ(ei_start_xmit(frame(100, 1), dev), NETDEV_TX_OK);
    chip.writes.clear();
    chip.isr = 0;
    chip.tsr = 0;
    dev->_tx[0].qdisc = (struct Qdisc *)1;
    netif_stop_queue(dev);
    ei_tx_timeout(dev);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(dev->stats.tx_errors, 1u);
    EXPECT_EQ(ei->interface_num, 1); // nothing ever sent, nothing pending
    EXPECT_TRUE(host_printk_logged("Tx timed out, cable problem?"));
    EXPECT_TRUE(wrote_in_order({{0, NS_CMD, 0x21}, {0, EN0_IMR, 0x3f}, {0, NS_CMD, 0x22}}));
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_FALSE(ei->txing);
    EXPECT_FALSE(netif_tx_queue_stopped(&dev->_tx[0]));

    // A pending interrupt keeps the transceiver.
    chip.isr_sticky = ENISR_RX;
    ei_tx_timeout(dev);
    chip.isr_sticky = 0;
    EXPECT_EQ(ei->interface_num, 1);
    EXPECT_TRUE(host_printk_logged("lost interrupt?"));
    dev->_tx[0].qdisc = nullptr;
}

TEST_F(NscoreTest, OpenSetsTheWatchdogOnlyWhenUnset)
{
    EXPECT_EQ(ei_open(dev), 0);
    EXPECT_EQ(dev->watchdog_timeo, 50);
    dev->watchdog_timeo = 125;
    EXPECT_EQ(ei_open(dev), 0);
    EXPECT_EQ(dev->watchdog_timeo, 125);
    EXPECT_FALSE(netif_tx_queue_stopped(&dev->_tx[0]));
    EXPECT_EQ(ei_close(dev), 0);
    EXPECT_TRUE(netif_tx_queue_stopped(&dev->_tx[0]));
    EXPECT_EQ(chip.cmd, 0x21);
    EXPECT_EQ(ei_netdev_ops.ndo_open, ei_open);
    EXPECT_EQ(dev->netdev_ops, &ei_netdev_ops);
}

} // namespace
