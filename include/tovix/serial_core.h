// The serial core: turns a UART driver into a terminal driver.
//
// A UART driver describes itself with a `uart_driver` and each port with a
// `uart_port` whose `uart_ops` drive the hardware.  The core keeps one
// `uart_state` per line (its `tty_port`, its transmit ring and its power
// state), registers one terminal driver and implements every terminal
// operation on the `uart_ops` slots.  Lock order: `port_mutex` (adding and
// removing ports), then a line's `tty_port` mutex (open, close, hangup,
// settings ioctls, power changes), then the port's `lock`, which is taken
// with interrupts off around every register access, by the interrupt
// handler and by the console.  Slots marked "locked" are called with it
// held.
#pragma once

#include <tovix/console.h>
#include <tovix/spinlock.h>
#include <tovix/tty_termios.h>
#include <tovix/types.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/serial.h>
#ifndef TOVIX_HOST
// The host test program builds only the settings arithmetic and the option
// parsers: the ports without their lines.
#include <tovix/tty.h>
#include <tovix/tty_driver.h>
#include <tovix/tty_flip.h>
#include <tovix/tty_ldisc.h>
#endif

struct device;
struct module;
struct serial_struct;
struct serial_icounter_struct;
struct file_operations;
struct tty_driver;
struct uart_driver;

typedef u32 upf_t;

// `uart_port` `flags`.
constexpr upf_t UPF_FOURPORT = 1u << 1;
constexpr upf_t UPF_SAK = 1u << 2;
constexpr upf_t UPF_SPD_MASK = 0x1030;
constexpr upf_t UPF_SPD_HI = 0x0010;
constexpr upf_t UPF_SPD_VHI = 0x0020;
constexpr upf_t UPF_SPD_CUST = 0x0030;
constexpr upf_t UPF_SPD_SHI = 0x1000;
constexpr upf_t UPF_SPD_WARP = 0x1010;
constexpr upf_t UPF_SKIP_TEST = 1u << 6;
constexpr upf_t UPF_AUTO_IRQ = 1u << 7;
constexpr upf_t UPF_HARDPPS_CD = 1u << 11;
constexpr upf_t UPF_LOW_LATENCY = 1u << 13;
constexpr upf_t UPF_BUGGY_UART = 1u << 14;
constexpr upf_t UPF_NO_TXEN_TEST = 1u << 15;
constexpr upf_t UPF_MAGIC_MULTIPLIER = 1u << 16;
constexpr upf_t UPF_HARD_FLOW = 1u << 21;
constexpr upf_t UPF_SOFT_FLOW = 1u << 22;
constexpr upf_t UPF_CONS_FLOW = 1u << 23;
constexpr upf_t UPF_SHARE_IRQ = 1u << 24;
constexpr upf_t UPF_EXAR_EFR = 1u << 25;
constexpr upf_t UPF_BUG_THRE = 1u << 26;
constexpr upf_t UPF_FIXED_TYPE = 1u << 27;
constexpr upf_t UPF_BOOT_AUTOCONF = 1u << 28;
constexpr upf_t UPF_FIXED_PORT = 1u << 29;
constexpr upf_t UPF_DEAD = 1u << 30;
constexpr upf_t UPF_IOREMAP = 1u << 31;
// What a privileged SERIAL_SET_INFO may change, and an unprivileged one.
constexpr upf_t UPF_CHANGE_MASK = 0x17fff;
constexpr upf_t UPF_USR_MASK = 0x3030;

// `iotype`.
enum : unsigned char {
    UPIO_PORT = 0,
    UPIO_HUB6 = 1,
    UPIO_MEM = 2,
    UPIO_MEM32 = 3,
    UPIO_AU = 4,
    UPIO_TSI = 5,
};

#ifndef TOVIX_HOST
// Line state in the `tty_port` flags beyond the core's: the bits the serial
// core keeps, and the masks of all of them.
#define ASYNCB_SUSPENDED 30
#define ASYNCB_CTS_FLOW 26
#define ASYNCB_CHECK_CD 25
#define ASYNC_INITIALIZED (1UL << ASYNCB_INITIALIZED)
#define ASYNC_SUSPENDED (1UL << ASYNCB_SUSPENDED)
#define ASYNC_NORMAL_ACTIVE (1UL << ASYNCB_NORMAL_ACTIVE)
#define ASYNC_CLOSING (1UL << ASYNCB_CLOSING)
#define ASYNC_CTS_FLOW (1UL << ASYNCB_CTS_FLOW)
#define ASYNC_CHECK_CD (1UL << ASYNCB_CHECK_CD)
#endif

// The serial terminal driver's subtype.
#define SERIAL_TYPE_NORMAL 1

// The PPS line discipline: carrier pulses feed a time source.
#ifndef N_PPS
#define N_PPS 18
#endif

// `tx_empty` result.
#define TIOCSER_TEMT 0x01

enum uart_pm_state {
    UART_PM_STATE_ON = 0,
    UART_PM_STATE_OFF = 3,
    UART_PM_STATE_UNDEFINED = 4,
};

struct uart_port;

struct uart_ops {
    unsigned int (*tx_empty)(uart_port *);
    void (*set_mctrl)(uart_port *, unsigned int mctrl); // locked
    unsigned int (*get_mctrl)(uart_port *);             // locked
    void (*stop_tx)(uart_port *);                       // locked
    void (*start_tx)(uart_port *);                      // locked
    void (*throttle)(uart_port *);
    void (*unthrottle)(uart_port *);
    void (*send_xchar)(uart_port *, char ch);
    void (*stop_rx)(uart_port *);   // locked
    void (*enable_ms)(uart_port *); // locked
    void (*break_ctl)(uart_port *, int ctl);
    int (*startup)(uart_port *);
    void (*shutdown)(uart_port *);
    void (*flush_buffer)(uart_port *);
    void (*set_termios)(uart_port *, ktermios *new_termios, ktermios *old);
    void (*set_ldisc)(uart_port *, int new_ldisc);
    void (*pm)(uart_port *, unsigned int state, unsigned int oldstate);
    const char *(*type)(uart_port *);
    void (*release_port)(uart_port *);
    int (*request_port)(uart_port *);
    void (*config_port)(uart_port *, int what);
    int (*verify_port)(uart_port *, serial_struct *);
    int (*ioctl)(uart_port *, unsigned int cmd, unsigned long arg);
};

// `config_port` `what`.
#define UART_CONFIG_TYPE 1
#define UART_CONFIG_IRQ 2

struct uart_icount {
    u32 cts;
    u32 dsr;
    u32 rng;
    u32 dcd;
    u32 rx;
    u32 tx;
    u32 frame;
    u32 overrun;
    u32 parity;
    u32 brk;
    u32 buf_overrun;
};

struct uart_state;

struct uart_port {
    spinlock_t lock;
    unsigned long iobase;
    unsigned char *membase;
    unsigned int (*serial_in)(uart_port *, int offset);
    void (*serial_out)(uart_port *, int offset, int value);
    void (*set_termios)(uart_port *, ktermios *new_termios, ktermios *old);
    int (*handle_irq)(uart_port *);
    void (*pm)(uart_port *, unsigned int state, unsigned int old);
    void (*handle_break)(uart_port *);
    unsigned int irq;
    unsigned long irqflags;
    unsigned int uartclk;
    unsigned int fifosize;
    unsigned char x_char;
    unsigned char regshift;
    unsigned char iotype;
    unsigned int read_status_mask;
    unsigned int ignore_status_mask;
    uart_state *state;
    uart_icount icount;
    console *cons;
    unsigned long sysrq; // ticks; 0: no SysRq command armed
    upf_t flags;
    unsigned int mctrl;
    unsigned int timeout; // ticks to drain a full FIFO, plus 5
    unsigned int type;
    const uart_ops *ops;
    unsigned int custom_divisor;
    unsigned int line;
    u64 mapbase;
    device *dev;
    unsigned char hub6;
    unsigned char suspended;
    unsigned char irq_wake;
    void *private_data;
};

#ifndef TOVIX_HOST
struct circ_buf {
    char *buf;
    int head;
    int tail;
};

struct uart_state {
    tty_port port; // first: the tty core hands back this pointer
    uart_pm_state pm_state;
    circ_buf xmit;
    struct uart_port *uart_port;
};

// The transmit ring: one page.
constexpr int UART_XMIT_SIZE = 4096;
// Writers are woken once fewer bytes than this are queued.
constexpr int WAKEUP_CHARS = 256;

static inline int uart_circ_chars_pending(const circ_buf *c) { return (c->head - c->tail) & (UART_XMIT_SIZE - 1); }
static inline int uart_circ_chars_free(const circ_buf *c) { return (c->tail - c->head - 1) & (UART_XMIT_SIZE - 1); }
static inline bool uart_circ_empty(const circ_buf *c) { return c->head == c->tail; }
static inline void uart_circ_clear(circ_buf *c) { c->head = c->tail = 0; }

// Holds a port's lock with interrupts off until the end of the scope.
class uart_lock_guard {
public:
    explicit uart_lock_guard(uart_port *port) : port_(port) { spin_lock_irqsave(&port_->lock, flags_); }
    ~uart_lock_guard() { spin_unlock_irqrestore(&port_->lock, flags_); }
    uart_lock_guard(const uart_lock_guard &) = delete;
    uart_lock_guard &operator=(const uart_lock_guard &) = delete;

private:
    uart_port *port_;
    unsigned long flags_;
};

struct uart_driver {
    module *owner;
    const char *driver_name;
    const char *dev_name;
    int major;
    int minor;
    int nr;
    console *cons;
    uart_state *state;
    struct tty_driver *tty_driver;
};
#endif

// A console baud number and its speed code.
struct baud_rate {
    unsigned int rate;
    unsigned int cflag;
};

// The early console's device: the port fields it uses and the options text
// handed over to the real console.
struct earlycon_device {
    console *con;
    uart_port port;
    char options[16];
    unsigned int baud;
};

extern "C" {
#ifndef TOVIX_HOST
int uart_register_driver(uart_driver *drv);
void uart_unregister_driver(uart_driver *drv);
int uart_add_one_port(uart_driver *drv, uart_port *port);
int uart_remove_one_port(uart_driver *drv, uart_port *port);
int uart_match_port(uart_port *port1, uart_port *port2);

void uart_write_wakeup(uart_port *port);
void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch, unsigned int flag);
// Called with the port lock held.
void uart_handle_dcd_change(uart_port *port, unsigned int status);
void uart_handle_cts_change(uart_port *port, unsigned int status);
#endif

// Settings helpers.  uart_get_baud_rate never answers 0: when neither the
// new nor the old settings fit [min, max], it settles on 9600 clipped into
// the range.
unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old, unsigned int min,
                                unsigned int max);
unsigned int uart_get_divisor(uart_port *port, unsigned int baud);
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud);

// Console helpers.
void uart_console_write(uart_port *port, const char *s, unsigned int count, void (*putchar)(uart_port *, int));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow);
tty_driver *uart_console_device(console *co, int *index);
uart_port *uart_get_console(uart_port *ports, int nr, console *c);
// The c_cflag a console option set asks for (speed code, size, parity, flow).
unsigned int uart_options_cflag(int baud, int parity, int bits, int flow);

int uart_suspend_port(uart_driver *drv, uart_port *port);
int uart_resume_port(uart_driver *drv, uart_port *port);

// Early console: "earlycon=<name>,<options>".  setup() installs the
// console's write operation or fails.
int setup_earlycon(char *buf, const char *match, int (*setup)(earlycon_device *, const char *options));
// Fills the port of `device` from "io,<addr>", "mmio,<addr>",
// "mmio32,<addr>" or "0x<addr>", each optionally followed by ",<baud...>".
// 0, -ENODEV without options, -EINVAL for anything else.
int earlycon_parse_options(earlycon_device *device, char *options);

extern const baud_rate baud_rates[12];
}

// The port is the console of its driver.
static inline bool uart_console(const uart_port *port) { return port->cons && port->cons->index == (int)port->line; }

// A break on the console arms a SysRq command for 5 seconds; a second
// break clears it and passes.  1 when the break was consumed.
int uart_handle_break(uart_port *port);
// 1 when the character was a SysRq command.
int uart_handle_sysrq_char(uart_port *port, unsigned int ch);

// Ticks between polls of a port without interrupt.
static inline int uart_poll_timeout(const uart_port *port)
{
    int timeout = (int)port->timeout;
    return timeout > 6 ? (timeout / 2 - 2) : 1;
}
