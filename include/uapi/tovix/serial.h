// Serial lines as user programs see them: the line counters and the
// serial port settings of the SERIAL_* ioctls, the port types and the port
// flags a user may see.
#pragma once

// TTY_GET_ICOUNT's record: what the driver counted since the line was set up.
struct serial_icounter_struct {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int buf_overrun;
    int reserved[9];
};

static_assert(sizeof(struct serial_icounter_struct) == 80);

struct serial_struct {
    int type;
    int line;
    unsigned int port;
    int irq;
    int flags;
    int xmit_fifo_size;
    int custom_divisor;
    int baud_base;
    unsigned short close_delay;   // hundredths of a second
    char io_type;
    char reserved_char[1];
    int hub6;
    unsigned short closing_wait;  // hundredths of a second; 65535: never wait
    unsigned short closing_wait2;
    unsigned char *iomem_base;    // the physical register address
    unsigned short iomem_reg_shift;
    unsigned int port_high;
    unsigned long iomap_base;
};

#if defined(__i386__)
static_assert(sizeof(struct serial_struct) == 60, "serial_struct is 60 bytes");
static_assert(__builtin_offsetof(struct serial_struct, close_delay) == 32);
static_assert(__builtin_offsetof(struct serial_struct, io_type) == 34);
static_assert(__builtin_offsetof(struct serial_struct, hub6) == 36);
static_assert(__builtin_offsetof(struct serial_struct, closing_wait) == 40);
static_assert(__builtin_offsetof(struct serial_struct, iomem_base) == 44);
static_assert(__builtin_offsetof(struct serial_struct, iomem_reg_shift) == 48);
static_assert(__builtin_offsetof(struct serial_struct, port_high) == 52);
#endif

// `closing_wait` values.
#define ASYNC_CLOSING_WAIT_INF 0
#define ASYNC_CLOSING_WAIT_NONE 65535

// Register access methods (`io_type`).
#define SERIAL_IO_PORT 0
#define SERIAL_IO_HUB6 1
#define SERIAL_IO_MEM 2
#define SERIAL_IO_MEM32 3
#define SERIAL_IO_AU 4
#define SERIAL_IO_TSI 5

// Port types (`type`).
#define PORT_UNKNOWN 0
#define PORT_8250 1
#define PORT_16450 2
#define PORT_16550 3
#define PORT_16550A 4
#define PORT_CIRRUS 5
#define PORT_16650 6
#define PORT_16650V2 7
#define PORT_16750 8
#define PORT_STARTECH 9
#define PORT_16C950 10
#define PORT_16654 11
#define PORT_16850 12
#define PORT_RSA 13
#define PORT_NS16550A 14
#define PORT_XSCALE 15
#define PORT_OCTEON 17
#define PORT_AR7 18
#define PORT_U6_16550A 19
#define PORT_TEGRA 20
#define PORT_XR17D15X 21
#define PORT_LPC3220 22
#define PORT_8250_CIR 23
#define PORT_XR17V35X 24
#define PORT_BRCM_TRUMANAGE 25
#define PORT_ALTR_16550_F32 26
#define PORT_ALTR_16550_F64 27
#define PORT_ALTR_16550_F128 28
#define PORT_MAX_8250 28

// Port flags a user sees in `flags`: the speed alias selects what a
// request of 38400 baud means.
#define ASYNC_FOURPORT 0x0002
#define ASYNC_SAK 0x0004
#define ASYNC_SPD_HI 0x0010     // 57600
#define ASYNC_SPD_VHI 0x0020    // 115200
#define ASYNC_SPD_SHI 0x1000    // 230400
#define ASYNC_SPD_WARP 0x1010   // 460800
#define ASYNC_SPD_CUST 0x0030   // the custom divisor
#define ASYNC_SPD_MASK 0x1030
#define ASYNC_SKIP_TEST 0x0040
#define ASYNC_AUTO_IRQ 0x0080
#define ASYNC_LOW_LATENCY 0x2000
#define ASYNC_BUGGY_UART 0x4000
#define ASYNC_MAGIC_MULTIPLIER 0x10000
