// Inside the 8250 driver: the port-type table, capability and bug bits,
// register access and the pieces the driver's files share.
#pragma once

#include <tovix/serial_8250.h>
#include <tovix/serial_reg.h>
#include <uapi/tovix/serial.h>

struct serial8250_config {
    const char *name;
    unsigned short fifo_size;
    unsigned short tx_loadsz;
    unsigned char fcr;
    unsigned int flags;
};

// `capabilities`.
#define UART_CAP_FIFO 0x0100
#define UART_CAP_EFR 0x0200
#define UART_CAP_SLEEP 0x0400
#define UART_CAP_AFE 0x0800
#define UART_CAP_UUE 0x1000
#define UART_CAP_RTOIE 0x2000
#define UART_CAP_HFIFO 0x4000
#define UART_NATSEMI 0x0008

// `bugs`.
#define UART_BUG_QUOT 0x01
#define UART_BUG_TXEN 0x02
#define UART_BUG_NOMSR 0x04
#define UART_BUG_THRE 0x08
#define UART_BUG_PARITY 0x10

// Register access through the port's accessors.
static inline int serial_in(uart_8250_port *up, int offset) { return (int)up->port.serial_in(&up->port, offset); }
static inline void serial_out(uart_8250_port *up, int offset, int value) { up->port.serial_out(&up->port, offset, value); }
static inline int serial_dl_read(uart_8250_port *up) { return up->dl_read(up); }
static inline void serial_dl_write(uart_8250_port *up, int value) { up->dl_write(up, value); }

// Ticks between polls of a port: its time-out halved, at least one tick.
static inline unsigned long uart_8250_poll_interval(uart_8250_port *up) { return (unsigned long)uart_poll_timeout(&up->port); }

extern const serial8250_config uart_config[PORT_MAX_8250 + 1];
extern const uart_ops serial8250_pops;
extern uart_8250_port serial8250_ports[UART_NR];

// 8250_core.cpp: the "8250.probe_rsa" addresses.
extern unsigned long probe_rsa[4];
extern unsigned int probe_rsa_count;

// 8250_port.cpp
int serial_index(uart_port *port);
void serial_out_sync(uart_8250_port *up, int offset, int value);
void serial8250_wait_for_xmitr(uart_8250_port *up, int bits);
void serial8250_console_putchar(uart_port *port, int ch);
void set_io_from_upio(uart_port *p);
void serial8250_init_timer(uart_8250_port *up);
void serial8250_console_write_port(uart_8250_port *up, const char *s, unsigned int count);
void serial8250_init_fixed_type_port(uart_8250_port *up, unsigned int type);
extern "C" void serial8250_timeout(unsigned long data);
extern "C" void serial8250_backup_timeout(unsigned long data);
extern "C" int serial8250_default_handle_irq(uart_port *port);
extern "C" int exar_handle_irq(uart_port *port);

// 8250_dma.cpp
extern "C" void serial8250_tx_dma_flush(uart_8250_port *up);

// 8250_pnp.cpp
int serial8250_pnp_init(void);
void serial8250_pnp_exit(void);
