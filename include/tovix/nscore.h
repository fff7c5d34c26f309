// nscore: the library module for Ethernet cards built around the NS8390
// network interface controller, reached through I/O ports.  It programs
// the chip, runs its two transmit buffers, walks its receive ring and
// takes its interrupts; a card driver supplies what differs between cards
// (reset, moving bytes between host and card memory, the memory layout,
// the interrupt line) through the callbacks and fields of `ei_device`.
//
// A card driver allocates its device with __alloc_ei_netdev (the device's
// operations are then ei_netdev_ops), fills in its callbacks, layout,
// `base_addr`, `irq` and station address, calls NSnscore_init(dev, 0),
// registers ei_interrupt on its line with the device as cookie, and
// registers the device.
//
// Locking: `page_lock` guards every register access (the chip has a single
// register page selector).  The callbacks are called with it held, so a
// card driver's callbacks must not take it; process-context callers of the
// library hold it with interrupts disabled, the interrupt handler with its
// own line masked.
#pragma once

#include <tovix/interrupt.h>
#include <tovix/irqreturn.h>
#include <tovix/netdevice.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct sk_buff;

// The 4-byte header the chip writes before each frame in the ring.
struct enscore_pkt_hdr {
    u8 status; // receive status
    u8 next;   // page of the next frame
    u16 count; // little-endian: frame length including this header
};
static_assert(sizeof(struct enscore_pkt_hdr) == 4);

// The private area of every device __alloc_ei_netdev makes, right after
// the net_device (netdev_priv); a card driver's own bytes follow it.
struct ei_device {
    const char *name; // the card model, for messages
    void (*reset_nscore)(struct net_device *dev);
    void (*get_nscore_hdr)(struct net_device *dev, struct enscore_pkt_hdr *hdr, int ring_page);
    void (*block_output)(struct net_device *dev, int count, const unsigned char *buf, int start_page);
    // Copies `count` bytes of card memory at byte offset `ring_offset`
    // into the buffer's data; wrapping around the ring is the card's.
    void (*block_input)(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset);
    unsigned long rmem_start;
    unsigned long rmem_end;
    void *mem;
    unsigned char mcfilter[8]; // the 64-bit multicast hash filter
    unsigned open : 1;
    unsigned word16 : 1;    // 16-bit transfers
    unsigned bigendian : 1; // ... big-endian ones
    unsigned txing : 1;     // the transmitter is busy
    unsigned irqlock : 1;   // the transmit path has masked the chip
    unsigned dmaing : 1;    // for the card driver: remote DMA in progress
    unsigned char tx_start_page, rx_start_page, stop_page;
    unsigned char current_page; // where the next frame is expected
    unsigned char interface_num; // transceiver selector, toggled on time-outs
    unsigned char txqueue;       // frames loaded, not yet started
    short tx1, tx2;              // 0 free, > 0 loaded (bytes), -1 sending
    short lasttx;
    unsigned char reg0;
    unsigned char reg5;
    unsigned char saved_irq;
    u32 *reg_offset;
    void *priv;
    spinlock_t page_lock;
    u32 msg_enable; // NETIF_MSG_* classes of this card
};

// Message classes of `msg_enable`.
enum {
    NETIF_MSG_DRV = 0x0001,
    NETIF_MSG_PROBE = 0x0002,
    NETIF_MSG_RX_ERR = 0x0040,
    NETIF_MSG_TX_ERR = 0x0080,
    NETIF_MSG_TX_QUEUED = 0x0100,
    NETIF_MSG_INTR = 0x0200,
    NETIF_MSG_RX_STATUS = 0x0800,
};

// Pages of card memory the transmit area takes: two buffers of six.
constexpr int NSCORE_TX_PAGES = 12;

// Chip registers, as offsets from the I/O base; page 0 unless named EN1.
enum {
    NS_CMD = 0x00,
    EN0_STARTPG = 0x01,
    EN0_STOPPG = 0x02,
    EN0_BOUNDARY = 0x03,
    EN0_TPSR = 0x04, // written: transmit start page
    EN0_TSR = 0x04,  // read: transmit status
    EN0_TCNTLO = 0x05,
    EN0_TCNTHI = 0x06,
    EN0_ISR = 0x07,
    EN0_RSARLO = 0x08, // remote DMA start address
    EN0_RSARHI = 0x09,
    EN0_RCNTLO = 0x0a, // remote DMA byte count
    EN0_RCNTHI = 0x0b,
    EN0_RXCR = 0x0c,
    EN0_TXCR = 0x0d,     // written
    EN0_COUNTER0 = 0x0d, // read: frame alignment errors
    EN0_DCFG = 0x0e,
    EN0_COUNTER1 = 0x0e, // read: CRC errors
    EN0_IMR = 0x0f,
    EN0_COUNTER2 = 0x0f, // read: missed frames
    EN1_PHYS = 0x01,     // station address, 6 bytes
    EN1_CURPAG = 0x07,
    EN1_MULT = 0x08,     // multicast filter, 8 bytes
};

// Command register bits.
enum {
    NS_STOP = 0x01,
    NS_START = 0x02,
    NS_TRANS = 0x04,
    NS_RREAD = 0x08,
    NS_RWRITE = 0x10,
    NS_NODMA = 0x20,
    NS_PAGE0 = 0x00,
    NS_PAGE1 = 0x40,
};

// Interrupt status bits.
enum {
    ENISR_RX = 0x01,
    ENISR_TX = 0x02,
    ENISR_RX_ERR = 0x04,
    ENISR_TX_ERR = 0x08,
    ENISR_OVER = 0x10,
    ENISR_COUNTERS = 0x20,
    ENISR_RDC = 0x40,
    ENISR_RESET = 0x80,
    ENISR_ALL = 0x3f,
};

// Register access of the library: port I/O here; a host test links its
// own, over a register file of its making.
#ifdef TOVIX_HOST
extern "C" {
u8 nscore_inb(unsigned long port);
void nscore_outb(u8 value, unsigned long port);
}
#else
#include <tovix/x86/io.h>
static inline u8 nscore_inb(unsigned long port) { return inb((u16)port); }
static inline void nscore_outb(u8 value, unsigned long port) { outb(value, (u16)port); }
#endif

extern "C" {

extern const struct net_device_ops ei_netdev_ops;

struct net_device *__alloc_ei_netdev(int size);
void NSnscore_init(struct net_device *dev, int startp);
int ei_open(struct net_device *dev);
int ei_close(struct net_device *dev);
netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev);
void ei_tx_timeout(struct net_device *dev);
struct net_device_stats *ei_get_stats(struct net_device *dev);
void ei_set_multicast_list(struct net_device *dev);
void ei_poll(struct net_device *dev);
irqreturn_t ei_interrupt(int irq, void *dev_id);

} // extern "C"

static inline struct ei_device *ei_dev(const struct net_device *dev) { return (struct ei_device *)netdev_priv(dev); }
