// The 8250/16550 UART driver: its port record, its platform data and the
// calls bus drivers and boards use to add and remove ports.
#pragma once

#include <tovix/serial_core.h>
#include <tovix/timer.h>
#include <tovix/list.h>
#include <tovix/dmaengine.h>

// A port's DMA set-up, owned by the bus driver that made it (the port only
// points to it).  The bus driver fills the filter and its parameters, and
// whatever of the two slave configurations its controller needs (request
// lines, bursts); the port fills in the rest when it starts.
struct uart_8250_dma {
    dma_filter_fn fn; // picks the channels when the device names none
    void *rx_param;
    void *tx_param;
    int rx_chan_id; // storage the filter parameters may point to
    int tx_chan_id;
    dma_slave_config rxconf;
    dma_slave_config txconf;
    dma_chan *rxchan;
    dma_chan *txchan;
    dma_addr_t rx_addr; // the receive buffer, as the receive channel sees it
    dma_addr_t tx_addr; // the line's transmit page, as the transmit channel sees it
    dma_cookie_t rx_cookie;
    dma_cookie_t tx_cookie;
    void *rx_buf;
    size_t rx_size; // 0: one page
    size_t tx_size; // length of the transmit transfer in flight
    int tx_running;
};

// One slot of the driver's port table.
struct uart_8250_port {
    uart_port port; // first: a `uart_port` pointer converts by position
    timer_list timer; // polling or backup timer
    list_head list;   // ports sharing one interrupt
    unsigned short capabilities;
    unsigned short bugs;
    unsigned int tx_loadsz;
    unsigned char acr;
    unsigned char ier;
    unsigned char lcr;
    unsigned char mcr;
    unsigned char mcr_mask;
    unsigned char mcr_force;
    unsigned char cur_iotype; // 0xff until the accessors were installed
    unsigned char lsr_saved_flags;
    unsigned char msr_saved_flags;
    uart_8250_dma *dma;
    int (*dl_read)(uart_8250_port *);
    void (*dl_write)(uart_8250_port *, int);
};

static inline uart_8250_port *up_to_u8250p(uart_port *up) { return reinterpret_cast<uart_8250_port *>(up); }

// Platform data of a "serial8250" device: an array ended by a record
// whose `flags` is 0.
struct plat_serial8250_port {
    unsigned long iobase;
    void *membase;
    u64 mapbase;
    unsigned int irq;
    unsigned long irqflags;
    unsigned int uartclk;
    void *private_data;
    unsigned char regshift;
    unsigned char iotype;
    unsigned char hub6;
    upf_t flags;
    unsigned int type;
    unsigned int (*serial_in)(uart_port *, int);
    void (*serial_out)(uart_port *, int, int);
    void (*set_termios)(uart_port *, ktermios *new_termios, ktermios *old);
    int (*handle_irq)(uart_port *);
    void (*pm)(uart_port *, unsigned int state, unsigned old);
    void (*handle_break)(uart_port *);
};

// Identifiers of the driver's platform devices.
enum {
    PLAT8250_DEV_LEGACY = -1,
    PLAT8250_DEV_PLATFORM,
    PLAT8250_DEV_PLATFORM1,
    PLAT8250_DEV_PLATFORM2,
    PLAT8250_DEV_FOURPORT,
    PLAT8250_DEV_ACCENT,
    PLAT8250_DEV_BOCA,
    PLAT8250_DEV_EXAR_ST16C554,
    PLAT8250_DEV_HUB6,
    PLAT8250_DEV_AU1X00,
    PLAT8250_DEV_SM501,
};

// The size of the port table.
constexpr unsigned int UART_NR = 32;

extern "C" {
extern uart_driver serial8250_reg;
extern console serial8250_console;
extern unsigned int nr_uarts;
extern unsigned int share_irqs;
extern unsigned int skip_txen_test;

int serial8250_register_8250_port(uart_8250_port *up);
void serial8250_unregister_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
int serial8250_find_port(uart_port *p);
void serial8250_set_isa_configurator(void (*v)(int port, uart_port *up, unsigned short *capabilities));
int early_serial_setup(uart_port *port);

void serial8250_do_set_termios(uart_port *port, ktermios *termios, ktermios *old);
void serial8250_do_pm(uart_port *port, unsigned int state, unsigned int oldstate);
int serial8250_handle_irq(uart_port *port, unsigned int iir);
unsigned char serial8250_rx_chars(uart_8250_port *up, unsigned char lsr);
void serial8250_tx_chars(uart_8250_port *up);
unsigned int serial8250_modem_status(uart_8250_port *up);
void serial8250_clear_and_reinit_fifos(uart_8250_port *p);

int serial8250_find_port_for_earlycon(void);

// DMA transfers of a port that has a `uart_8250_dma`.
int serial8250_request_dma(uart_8250_port *up);
void serial8250_release_dma(uart_8250_port *up);
int serial8250_tx_dma(uart_8250_port *up);
int serial8250_rx_dma(uart_8250_port *up, unsigned int iir);
}
