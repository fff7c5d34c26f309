// What the loopback SPI master of the test module records, shared with the
// suite that looks at it through spi_master_get_devdata.
//
// The master sends back what it is sent: a transfer with both buffers
// receives its own transmit bytes, one with only a receive buffer the
// bytes last transmitted (repeated).  Every other transfer completes later,
// from a timer.  Records are kept under `lock` (interrupts off): the timer
// and the pump both write them.
#pragma once

#include <tovix/completion.h>
#include <tovix/spi/spi.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>

// The ACPI-described controller and its slaves (the test SSDT).
#define SPI_LOOP_ACPI_HID "TVXS0001"
#define SPI_LOOP_ACPI_NAME "TVXS0001:00"
// The module's own controller, registered after the ACPI one.
#define SPI_LOOP_PDEV_NAME "tovix-spi-loop"
// The test device driver and its board-described device.
#define SPI_LOOP_DEV_DRIVER "tovix-spi-dev"

constexpr unsigned SPI_LOOP_LOG = 256;
constexpr unsigned SPI_LOOP_ECHO = 256;
constexpr unsigned SPI_LOOP_CS = 4;

// One transfer as the master saw it.
struct spi_loop_xfer {
    const void *tx_buf;
    void *rx_buf;
    unsigned len;
    u32 speed_hz;
    u8 bits_per_word;
    u8 first_tx;        // the first transmit byte (0 without one)
    bool deferred;      // completed from the timer
    bool parent_active; // the controller was runtime-active meanwhile
    unsigned tx_nents, rx_nents; // DMA pieces, 0 when not mapped
    unsigned tx_sg_bytes, rx_sg_bytes;
    unsigned tx_sg_max; // the longest piece
};

struct spi_loop {
    spinlock_t lock;
    struct spi_master *master;
    struct timer_list timer;
    struct spi_transfer *pending;
    unsigned transfers; // every transfer handled
    struct spi_loop_xfer log[SPI_LOOP_LOG]; // the first SPI_LOOP_LOG after a reset
    unsigned nlog;
    // Chip-select line levels as driven, per chip select, and every
    // change in order: (chip select << 1) | level.
    bool cs_level[SPI_LOOP_CS];
    u8 cs_log[SPI_LOOP_LOG];
    unsigned cs_events;
    u8 echo[SPI_LOOP_ECHO];
    unsigned echo_len;
    unsigned prepare_hw, unprepare_hw;
    unsigned prepare_msg, unprepare_msg;
    unsigned runtime_suspends, runtime_resumes;
    unsigned sleep_suspends, sleep_resumes;
    // The module's one-line GPIO chip, chip select 1 of its own master:
    // its global number and every level written, in order.
    int cs_gpio;
    u8 gpio_log[SPI_LOOP_LOG];
    unsigned gpio_events;
    // Injected failures: the next hardware preparation, the next runtime
    // resume of the controller.
    int fail_prepare_hw;
    int fail_runtime_resume;
    // The next transfer is taken and never finished.
    bool drop_next;
    // The next transfer waits in the pump for `release`; `held_tx` is its
    // transmit buffer and `held` says it has arrived.
    bool hold_next;
    bool held;
    const void *held_tx;
    struct completion release;
};

static inline void spi_loop_reset_log(struct spi_loop *loop)
{
    unsigned long flags;
    spin_lock_irqsave(&loop->lock, flags);
    loop->nlog = 0;
    loop->cs_events = 0;
    loop->gpio_events = 0;
    spin_unlock_irqrestore(&loop->lock, flags);
}
