// nscore: the NS8390 core shared by the drivers of cards built around it.
//
// The transmitter has two buffers of six pages each at `tx_start_page`: a
// frame is loaded into a free one and started at once if the chip is idle,
// otherwise it waits there until the transmit-done interrupt starts it.
// The receive ring is pages `rx_start_page` to `stop_page` - 1; the chip
// writes at its current page, the host reads from boundary + 1 and moves
// the boundary one frame at a time.
//
// Every register access is under `page_lock`: the page selector in the
// command register is shared by all of them.  The transmit path keeps the
// chip's interrupt mask at 0 and the card's line disabled while it loads a
// buffer, so the handler cannot run beside it; an interrupt that arrives on
// a shared line meanwhile is turned away through `irqlock`.
//
// Received frames go up through netif_rx: no NAPI, no scatter-gather, no
// checksum offload.
#include <tovix/nscore.h>

#include <tovix/bitrev.h>
#include <tovix/crc32.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/export.h>
#include <tovix/jiffies.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <uapi/tovix/if_ether.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

unsigned int msg_enable;
int version_printed;

const char version[] = "nscore.cpp: NS8390 core library for Tovix\n";

// The shortest and the longest frame the ring may hold, header excluded.
constexpr int MIN_FRAME = ETH_ZLEN;
constexpr int MAX_FRAME = 1518;
// Frames read per receive walk, and passes per interrupt.
constexpr int MAX_RX_FRAMES = 9;
constexpr int MAX_SERVICE = 11;
// The transmit watchdog when the driver set none: 200 ms.
constexpr int TX_TIMEOUT = 50;

// Receive configuration.
constexpr u8 RXCR_OFF = 0x20, RXCR_NORMAL = 0x04, RXCR_MULTI = 0x0c, RXCR_PROMISC = 0x1c;
// Transmit configuration.
constexpr u8 TXCR_LOOPBACK = 0x02, TXCR_NORMAL = 0x00;
// Data configuration: 8-bit, word-wide, word-wide big-endian.
constexpr u8 DCFG_BYTE = 0x48, DCFG_WORD = 0x49, DCFG_WORD_BE = 0x4b;
// Transmit status.
constexpr u8 TSR_PTX = 0x01, TSR_COL = 0x04, TSR_ABT = 0x08, TSR_CRS = 0x10, TSR_FU = 0x20, TSR_CDH = 0x40,
             TSR_OWC = 0x80;
// Receive status.
constexpr u8 RSR_RXOK = 0x01, RSR_FO = 0x08, RSR_PHY = 0x20;

bool msg(const struct ei_device *ei, u32 cls) { return ei->msg_enable & cls; }

u8 rd(const struct net_device *dev, int reg) { return nscore_inb(dev->base_addr + reg); }
void wr(const struct net_device *dev, int reg, u8 v) { nscore_outb(v, dev->base_addr + reg); }

void wake_queue(struct net_device *dev)
{
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, netdev_state_word(&txq->state)) && txq->qdisc)
        __netif_schedule(txq->qdisc);
}

void tx_timestamp(struct sk_buff *skb)
{
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
}

void add_tally_counters(struct net_device *dev)
{
    dev->stats.rx_frame_errors += rd(dev, EN0_COUNTER0);
    dev->stats.rx_crc_errors += rd(dev, EN0_COUNTER1);
    dev->stats.rx_missed_errors += rd(dev, EN0_COUNTER2);
}

// The filter bit of one multicast address: the top six bits of the
// bit-reversed Ethernet CRC (no final inversion).
void set_mc_bit(unsigned char *bits, const unsigned char *addr)
{
    u32 crc = bitrev32(crc32_le(~0u, addr, ETH_ALEN));
    bits[crc >> 29] |= (unsigned char)(1u << ((crc >> 26) & 7));
}

// The receive mode and the multicast filter; page_lock held.
void do_set_multicast_list(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    if (!(dev->flags & (IFF_PROMISC | IFF_ALLMULTI))) {
        memset(ei->mcfilter, 0, sizeof(ei->mcfilter));
        struct netdev_hw_addr *ha;
        list_for_each_entry(ha, &dev->mc.list, list)
            set_mc_bit(ei->mcfilter, ha->addr);
    } else {
        memset(ei->mcfilter, 0xff, sizeof(ei->mcfilter));
    }

    // The receiver keeps taking unicast and broadcast frames while the
    // filter changes; the filter lives in page 1.
    if (netif_running(dev))
        wr(dev, EN0_RXCR, RXCR_NORMAL);
    wr(dev, NS_CMD, NS_NODMA | NS_PAGE1);
    for (int i = 0; i < 8; i++)
        wr(dev, EN1_MULT + i, ei->mcfilter[i]);
    wr(dev, NS_CMD, NS_NODMA | NS_PAGE0);

    if (dev->flags & IFF_PROMISC)
        wr(dev, EN0_RXCR, RXCR_PROMISC);
    else if ((dev->flags & IFF_ALLMULTI) || dev->mc.count)
        wr(dev, EN0_RXCR, RXCR_MULTI);
    else
        wr(dev, EN0_RXCR, RXCR_NORMAL);
}

// Starts sending `length` bytes from `start_page`; page_lock held.
void trigger_send(struct net_device *dev, unsigned int length, int start_page)
{
    wr(dev, NS_CMD, NS_NODMA | NS_PAGE0);
    if (rd(dev, NS_CMD) & NS_TRANS) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    wr(dev, EN0_TCNTLO, (u8)(length & 0xff));
    wr(dev, EN0_TCNTHI, (u8)(length >> 8));
    wr(dev, EN0_TPSR, (u8)start_page);
    wr(dev, NS_CMD, NS_NODMA | NS_TRANS | NS_START);
}

// A transmission ended (or was aborted): free its buffer, start the other
// if it waits, count the outcome.
void ei_tx_intr(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    u8 status = rd(dev, EN0_TSR);
    wr(dev, EN0_ISR, ENISR_TX);
    ei->txqueue--;

    if (ei->tx1 < 0) {
        if (ei->lasttx != 1 && ei->lasttx != -1)
            netdev_err(dev, "%s: bogus last_tx_buffer %d, tx1=%d\n", ei->name, ei->lasttx, ei->tx1);
        ei->tx1 = 0;
        if (ei->tx2 > 0) {
            ei->txing = 1;
            trigger_send(dev, (unsigned int)ei->tx2, ei->tx_start_page + 6);
            dev->trans_start = jiffies;
            ei->tx2 = -1;
            ei->lasttx = 2;
        } else {
            ei->lasttx = 20;
            ei->txing = 0;
        }
    } else if (ei->tx2 < 0) {
        if (ei->lasttx != 2 && ei->lasttx != -2)
            netdev_err(dev, "%s: bogus last_tx_buffer %d, tx2=%d\n", ei->name, ei->lasttx, ei->tx2);
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            ei->txing = 1;
            trigger_send(dev, (unsigned int)ei->tx1, ei->tx_start_page);
            dev->trans_start = jiffies;
            ei->tx1 = -1;
            ei->lasttx = 1;
        } else {
            ei->lasttx = 10;
            ei->txing = 0;
        }
    }

    if (status & TSR_COL)
        dev->stats.collisions++;
    if (status & TSR_PTX) {
        dev->stats.tx_packets++;
    } else {
        dev->stats.tx_errors++;
        if (status & TSR_ABT) {
            dev->stats.tx_aborted_errors++;
            dev->stats.collisions += 16;
        }
        if (status & TSR_CRS)
            dev->stats.tx_carrier_errors++;
        if (status & TSR_FU)
            dev->stats.tx_fifo_errors++;
        if (status & TSR_CDH)
            dev->stats.tx_heartbeat_errors++;
        if (status & TSR_OWC)
            dev->stats.tx_window_errors++;
    }
    wake_queue(dev);
}

// A transmit error without the done bit: an abort or an underrun ends the
// transmission like a done one; anything else is only counted.
void ei_tx_err(struct net_device *dev)
{
    u8 txsr = rd(dev, EN0_TSR);
    wr(dev, EN0_ISR, ENISR_TX_ERR);
    if (txsr & (TSR_ABT | TSR_FU)) {
        ei_tx_intr(dev);
        return;
    }
    dev->stats.tx_errors++;
    if (txsr & TSR_CRS)
        dev->stats.tx_carrier_errors++;
    if (txsr & TSR_CDH)
        dev->stats.tx_heartbeat_errors++;
    if (txsr & TSR_OWC)
        dev->stats.tx_window_errors++;
}

// Walks the ring from the host's position to the chip's, at most
// MAX_RX_FRAMES frames; page_lock held.
void ei_receive(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    const int num_rx_pages = ei->stop_page - ei->rx_start_page;

    for (int n = 0; n < MAX_RX_FRAMES; n++) {
        wr(dev, NS_CMD, NS_NODMA | NS_PAGE1);
        int rxing_page = rd(dev, EN1_CURPAG);
        wr(dev, NS_CMD, NS_NODMA | NS_PAGE0);

        int this_frame = rd(dev, EN0_BOUNDARY) + 1;
        if (this_frame >= ei->stop_page)
            this_frame = ei->rx_start_page;
        // A chip that reads its current page as 0xff right after a reset
        // has not moved yet: no complaint then.
        if (msg(ei, NETIF_MSG_RX_STATUS) && this_frame != ei->current_page && (this_frame != 0 || rxing_page != 0xff))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame, ei->current_page);
        if (this_frame == rxing_page)
            break;

        int current_offset = this_frame << 8;
        struct enscore_pkt_hdr hdr;
        ei->get_nscore_hdr(dev, &hdr, this_frame);
        int count = hdr.count; // little-endian, as this machine
        int pkt_len = count - (int)sizeof(hdr);
        int next_frame = this_frame + 1 + (count >> 8);

        // The chip may round the frame up to the next page; anything else
        // means the ring is not what the header says: take the chip's
        // position, drop what lies between.
        if (hdr.next != next_frame && hdr.next != next_frame + 1 && hdr.next != next_frame - num_rx_pages &&
            hdr.next != next_frame + 1 - num_rx_pages) {
            ei->current_page = (unsigned char)rxing_page;
            wr(dev, EN0_BOUNDARY, (u8)(rxing_page - 1));
            dev->stats.rx_errors++;
            continue;
        }

        if (pkt_len < MIN_FRAME || pkt_len > MAX_FRAME) {
            if (msg(ei, NETIF_MSG_RX_STATUS))
                netdev_printk(KERN_DEBUG, dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", count, hdr.status,
                              hdr.next);
            dev->stats.rx_errors++;
            dev->stats.rx_length_errors++;
        } else if ((hdr.status & 0x0f) == RSR_RXOK) {
            struct sk_buff *skb = netdev_alloc_skb(dev, (unsigned int)pkt_len + 2);
            if (!skb) {
                // The frame stays in the ring for the next interrupt.
                if (msg(ei, NETIF_MSG_RX_ERR))
                    netdev_printk(KERN_DEBUG, dev, "Couldn't allocate a sk_buff of size %d\n", pkt_len);
                dev->stats.rx_dropped++;
                break;
            }
            skb_reserve(skb, 2); // the IP header on a word boundary
            skb_put(skb, (unsigned int)pkt_len);
            ei->block_input(dev, pkt_len, skb, current_offset + (int)sizeof(hdr));
            skb->protocol = eth_type_trans(skb, dev);
            netif_rx(skb);
            dev->stats.rx_packets++;
            dev->stats.rx_bytes += (unsigned long)pkt_len;
            if (hdr.status & RSR_PHY)
                dev->stats.multicast++;
        } else {
            if (msg(ei, NETIF_MSG_RX_ERR))
                netdev_printk(KERN_DEBUG, dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", hdr.status, hdr.next,
                              count);
            dev->stats.rx_errors++;
            if (hdr.status & RSR_FO)
                dev->stats.rx_fifo_errors++;
        }

        next_frame = hdr.next;
        if (next_frame >= ei->stop_page) {
            netdev_notice(dev, "next frame inconsistency, %#2x\n", next_frame);
            next_frame = ei->rx_start_page;
        }
        ei->current_page = (unsigned char)next_frame;
        wr(dev, EN0_BOUNDARY, (u8)(next_frame - 1));
    }
    wr(dev, EN0_ISR, ENISR_RX | ENISR_RX_ERR);
}

// The ring overflowed: stop the chip, empty the ring with the transmitter
// looped back, then restart it, and resend a frame the stop cut off.
void ei_rx_overrun(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    bool was_txing = rd(dev, NS_CMD) & NS_TRANS;
    bool must_resend = false;

    wr(dev, NS_CMD, NS_NODMA | NS_PAGE0 | NS_STOP);
    if (msg(ei, NETIF_MSG_RX_ERR))
        netdev_printk(KERN_DEBUG, dev, "Receiver overrun\n");
    dev->stats.rx_over_errors++;

    // The chip needs up to 1.6 ms to come to a stop; give it plenty.
    mdelay(10);
    wr(dev, EN0_RCNTLO, 0);
    wr(dev, EN0_RCNTHI, 0);

    // A transmission the stop interrupted without finishing or failing it
    // is sent again once the chip runs.
    if (was_txing && !(rd(dev, EN0_ISR) & (ENISR_TX | ENISR_TX_ERR)))
        must_resend = true;

    wr(dev, EN0_TXCR, TXCR_LOOPBACK);
    wr(dev, NS_CMD, NS_NODMA | NS_PAGE0 | NS_START);
    ei_receive(dev);
    wr(dev, EN0_ISR, ENISR_OVER);
    wr(dev, EN0_TXCR, TXCR_NORMAL);
    if (must_resend)
        wr(dev, NS_CMD, NS_NODMA | NS_PAGE0 | NS_START | NS_TRANS);
}

void ethdev_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &ei_netdev_ops;
    spin_lock_init(&ei_dev(dev)->page_lock);
}

} // namespace

extern "C" {

void NSnscore_init(struct net_device *dev, int startp)
{
    struct ei_device *ei = ei_dev(dev);
    u8 dcfg = !ei->word16 ? DCFG_BYTE : ei->bigendian ? DCFG_WORD_BE : DCFG_WORD;

    wr(dev, NS_CMD, NS_NODMA | NS_PAGE0 | NS_STOP);
    wr(dev, EN0_DCFG, dcfg);
    wr(dev, EN0_RCNTLO, 0);
    wr(dev, EN0_RCNTHI, 0);
    wr(dev, EN0_RXCR, RXCR_OFF);
    wr(dev, EN0_TXCR, TXCR_LOOPBACK);
    wr(dev, EN0_TPSR, ei->tx_start_page);
    ei->tx1 = ei->tx2 = 0;
    wr(dev, EN0_STARTPG, ei->rx_start_page);
    wr(dev, EN0_BOUNDARY, (u8)(ei->stop_page - 1));
    ei->current_page = ei->rx_start_page;
    wr(dev, EN0_STOPPG, ei->stop_page);
    wr(dev, EN0_ISR, 0xff);
    wr(dev, EN0_IMR, 0);

    wr(dev, NS_CMD, NS_NODMA | NS_PAGE1 | NS_STOP);
    for (int i = 0; i < ETH_ALEN; i++) {
        wr(dev, EN1_PHYS + i, dev->dev_addr[i]);
        if (msg(ei, NETIF_MSG_PROBE) && rd(dev, EN1_PHYS + i) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", i);
    }
    wr(dev, EN1_CURPAG, ei->rx_start_page);
    wr(dev, NS_CMD, NS_NODMA | NS_PAGE0 | NS_STOP);

    ei->tx1 = ei->tx2 = 0;
    ei->txing = 0;

    if (startp) {
        wr(dev, EN0_ISR, 0xff);
        wr(dev, EN0_IMR, ENISR_ALL);
        wr(dev, NS_CMD, NS_NODMA | NS_PAGE0 | NS_START);
        wr(dev, EN0_TXCR, TXCR_NORMAL);
        wr(dev, EN0_RXCR, RXCR_NORMAL);
        do_set_multicast_list(dev);
    }
}
EXPORT_SYMBOL(NSnscore_init);

int ei_open(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = TX_TIMEOUT;

    unsigned long flags;
    spin_lock_irqsave(&ei->page_lock, flags);
    NSnscore_init(dev, 1);
    netif_start_queue(dev);
    spin_unlock_irqrestore(&ei->page_lock, flags);
    ei->irqlock = 0;
    return 0;
}
EXPORT_SYMBOL(ei_open);

int ei_close(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    unsigned long flags;
    spin_lock_irqsave(&ei->page_lock, flags);
    NSnscore_init(dev, 0);
    spin_unlock_irqrestore(&ei->page_lock, flags);
    netif_stop_queue(dev);
    return 0;
}
EXPORT_SYMBOL(ei_close);

netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    unsigned int length = skb->len;
    unsigned int send_length = length < ETH_ZLEN ? ETH_ZLEN : length;
    unsigned char padded[ETH_ZLEN];
    const unsigned char *data = skb->data;
    if (length < ETH_ZLEN) {
        memset(padded, 0, sizeof(padded));
        memcpy(padded, skb->data, length);
        data = padded;
    }

    // Mask the chip under the lock: a handler on another CPU could
    // otherwise switch the page between our select and our write.  Then
    // keep the handler out altogether while the buffer loads.
    unsigned long flags;
    spin_lock_irqsave(&ei->page_lock, flags);
    wr(dev, EN0_IMR, 0);
    spin_unlock_irqrestore(&ei->page_lock, flags);
    disable_irq_nosync((unsigned int)dev->irq);
    spin_lock(&ei->page_lock);
    ei->irqlock = 1;

    int output_page;
    if (ei->tx1 == 0) {
        output_page = ei->tx_start_page;
        ei->tx1 = (short)send_length;
        if (msg(ei, NETIF_MSG_TX_QUEUED) && ei->tx2 > 0)
            netdev_printk(KERN_DEBUG, dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei->tx2, ei->lasttx,
                          ei->txing);
    } else if (ei->tx2 == 0) {
        output_page = ei->tx_start_page + NSCORE_TX_PAGES / 2;
        ei->tx2 = (short)send_length;
        if (msg(ei, NETIF_MSG_TX_QUEUED) && ei->tx1 > 0)
            netdev_printk(KERN_DEBUG, dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei->tx1, ei->lasttx,
                          ei->txing);
    } else {
        if (msg(ei, NETIF_MSG_TX_ERR))
            netdev_printk(KERN_DEBUG, dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1, ei->tx2,
                          ei->lasttx);
        ei->irqlock = 0;
        netif_stop_queue(dev);
        wr(dev, EN0_IMR, ENISR_ALL);
        spin_unlock(&ei->page_lock);
        enable_irq((unsigned int)dev->irq);
        dev->stats.tx_errors++;
        return NETDEV_TX_BUSY;
    }

    ei->block_output(dev, (int)send_length, data, output_page);

    if (!ei->txing) {
        ei->txing = 1;
        trigger_send(dev, send_length, output_page);
        if (output_page == ei->tx_start_page) {
            ei->tx1 = -1;
            ei->lasttx = -1;
        } else {
            ei->tx2 = -1;
            ei->lasttx = -2;
        }
    } else {
        ei->txqueue++;
    }

    if (ei->tx1 && ei->tx2)
        netif_stop_queue(dev);
    else
        netif_start_queue(dev);

    ei->irqlock = 0;
    wr(dev, EN0_IMR, ENISR_ALL);
    spin_unlock(&ei->page_lock);
    enable_irq((unsigned int)dev->irq);

    tx_timestamp(skb);
    __dev_kfree_skb_any(skb, SKB_REASON_CONSUMED);
    dev->stats.tx_bytes += send_length;
    return NETDEV_TX_OK;
}
EXPORT_SYMBOL(ei_start_xmit);

irqreturn_t ei_interrupt(int, void *dev_id)
{
    struct net_device *dev = (struct net_device *)dev_id;
    struct ei_device *ei = ei_dev(dev);
    int interrupts = 0, nr_serviced = 0;

    spin_lock(&ei->page_lock);
    if (ei->irqlock) {
        // The transmit path has the chip masked: on a shared line this one
        // is somebody else's.
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", rd(dev, EN0_ISR),
                   rd(dev, EN0_IMR));
        spin_unlock(&ei->page_lock);
        return IRQ_NONE;
    }

    wr(dev, NS_CMD, NS_NODMA | NS_PAGE0);
    if (msg(ei, NETIF_MSG_INTR))
        netdev_printk(KERN_DEBUG, dev, "interrupt(isr=%#2.2x)\n", rd(dev, EN0_ISR));

    while (nr_serviced < MAX_SERVICE && (interrupts = rd(dev, EN0_ISR)) != 0) {
        nr_serviced++;
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            wr(dev, EN0_ISR, (u8)interrupts);
            interrupts = 0;
            break;
        }
        if (interrupts & ENISR_OVER)
            ei_rx_overrun(dev);
        else if (interrupts & (ENISR_RX | ENISR_RX_ERR))
            ei_receive(dev);
        if (interrupts & ENISR_TX)
            ei_tx_intr(dev);
        else if (interrupts & ENISR_TX_ERR)
            ei_tx_err(dev);
        if (interrupts & ENISR_COUNTERS) {
            add_tally_counters(dev);
            wr(dev, EN0_ISR, ENISR_COUNTERS);
        }
        if (interrupts & ENISR_RDC)
            wr(dev, EN0_ISR, ENISR_RDC);
        wr(dev, NS_CMD, NS_NODMA | NS_PAGE0 | NS_START);
    }

    // Still pending after the last pass: what the passes left.
    if (nr_serviced == MAX_SERVICE)
        interrupts = rd(dev, EN0_ISR);
    if (interrupts && msg(ei, NETIF_MSG_INTR)) {
        wr(dev, NS_CMD, NS_NODMA | NS_PAGE0 | NS_START);
        if (interrupts != 0xff) // 0xff: the card is gone
            netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", interrupts);
        wr(dev, EN0_ISR, ENISR_ALL);
    }
    spin_unlock(&ei->page_lock);
    return nr_serviced > 0 ? IRQ_HANDLED : IRQ_NONE;
}
EXPORT_SYMBOL(ei_interrupt);

void ei_tx_timeout(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    dev->stats.tx_errors++;

    unsigned long flags;
    spin_lock_irqsave(&ei->page_lock, flags);
    u8 txsr = rd(dev, EN0_TSR);
    u8 isr = rd(dev, EN0_ISR);
    spin_unlock_irqrestore(&ei->page_lock, flags);

    int ticks = (int)(jiffies - dev_trans_start(dev));
    netdev_printk(KERN_DEBUG, dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
                  (txsr & TSR_ABT) ? "excess collisions." : isr ? "lost interrupt?" : "cable problem?", txsr, isr,
                  ticks);
    // Nothing ever went out and nothing is pending: try the other
    // transceiver.
    if (!isr && !dev->stats.tx_packets)
        ei->interface_num ^= 1;

    disable_irq_nosync((unsigned int)dev->irq);
    spin_lock(&ei->page_lock);
    ei->reset_nscore(dev);
    NSnscore_init(dev, 1);
    spin_unlock(&ei->page_lock);
    enable_irq((unsigned int)dev->irq);
    wake_queue(dev);
}
EXPORT_SYMBOL(ei_tx_timeout);

struct net_device_stats *ei_get_stats(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    if (netif_running(dev)) {
        unsigned long flags;
        spin_lock_irqsave(&ei->page_lock, flags);
        add_tally_counters(dev);
        spin_unlock_irqrestore(&ei->page_lock, flags);
    }
    return &dev->stats;
}
EXPORT_SYMBOL(ei_get_stats);

void ei_set_multicast_list(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    unsigned long flags;
    spin_lock_irqsave(&ei->page_lock, flags);
    do_set_multicast_list(dev);
    spin_unlock_irqrestore(&ei->page_lock, flags);
}
EXPORT_SYMBOL(ei_set_multicast_list);

void ei_poll(struct net_device *dev)
{
    disable_irq((unsigned int)dev->irq);
    ei_interrupt(dev->irq, dev);
    enable_irq((unsigned int)dev->irq);
}
EXPORT_SYMBOL(ei_poll);

const struct net_device_ops ei_netdev_ops = {
    .ndo_open = ei_open,
    .ndo_stop = ei_close,
    .ndo_start_xmit = ei_start_xmit,
    .ndo_set_rx_mode = ei_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = eth_change_mtu,
    .ndo_tx_timeout = ei_tx_timeout,
    .ndo_get_stats = ei_get_stats,
    .ndo_poll_controller = ei_poll,
};
EXPORT_SYMBOL(ei_netdev_ops);

struct net_device *__alloc_ei_netdev(int size)
{
    struct net_device *dev = alloc_netdev((int)sizeof(struct ei_device) + size, "eth%d", ethdev_setup);
    if (dev && (msg_enable & NETIF_MSG_DRV) && !__atomic_exchange_n(&version_printed, 1, __ATOMIC_RELAXED))
        pr_info("%s", version);
    return dev;
}
EXPORT_SYMBOL(__alloc_ei_netdev);

} // extern "C"

namespace {

// Everything happens through the exports.
int ns8390_module_init() { return 0; }
void ns8390_module_exit() {}

} // namespace

module_param(msg_enable, uint, 0444);
MODULE_PARM_DESC(msg_enable, "Debug message level (see tovix/netdevice for bitmap)");

module_init(ns8390_module_init);
module_exit(ns8390_module_exit);
