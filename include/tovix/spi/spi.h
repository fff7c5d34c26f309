// The SPI core: the bus "spi" with its slave devices and their drivers, and
// the masters (class "spi_master") that drive the wires.
//
// A message is a list of transfers that runs with the slave's chip select
// asserted; every message is checked by __spi_validate before it reaches the
// master.  A queued master (one without its own `transfer`) gets a message
// pump: a kthread worker named after the master that takes one message at a
// time, powers and prepares the hardware when it starts to be busy, and lets
// it go when the queue runs dry.  A master's driver either runs whole
// messages (`transfer_one_message`) or single transfers (`transfer_one`),
// which may finish later: it returns a positive value and calls
// spi_finalize_current_transfer when done.
//
// Completion callbacks run in the pump thread (or wherever the driver calls
// spi_finalize_current_message).  spi_sync sleeps; spi_async may be called
// from any context.  The bus lock lets one client run a sequence alone:
// other clients' spi_async gets -EBUSY and their spi_sync waits.
#pragma once

#include <tovix/completion.h>
#include <tovix/device.h>
#include <tovix/kthread.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/scatterlist.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct dma_chan;
struct spi_master;
struct spi_device;
struct spi_transfer;
struct spi_message;

// Master flags.
enum : u16 {
    SPI_CTRL_HALF_DUPLEX = 0x01,
    SPI_CTRL_NO_RX = 0x02,
    SPI_CTRL_NO_TX = 0x04,
    SPI_CTRL_MUST_RX = 0x08, // every transfer needs a receive buffer
    SPI_CTRL_MUST_TX = 0x10, // every transfer needs a transmit buffer
};

// Device mode bits.
enum : u16 {
    SPI_MODE_PHASE = 0x001,
    SPI_MODE_POLARITY = 0x002,
    SPI_MODE_CS_HIGH = 0x004,
    SPI_MODE_LSB_FIRST = 0x008,
    SPI_MODE_3WIRE = 0x010,
    SPI_MODE_LOOP = 0x020,
    SPI_MODE_NO_CS = 0x040,
    SPI_MODE_READY = 0x080,
    SPI_MODE_TX_DUAL = 0x100,
    SPI_MODE_TX_QUAD = 0x200,
    SPI_MODE_RX_DUAL = 0x400,
    SPI_MODE_RX_QUAD = 0x800,
};

#define SPI_NAME_SIZE 32

struct spi_master {
    struct device dev;
    struct list_head list; // in spi_master_list
    s16 bus_num;           // negative: assign dynamically
    u16 num_chipselect;
    u16 dma_alignment;
    u16 mode_bits;          // the mode bits the controller supports
    u32 bits_per_word_mask; // bit n-1 set: n bits per word; 0: any
    u32 min_speed_hz;
    u32 max_speed_hz; // 0: no limit
    u16 flags;
    spinlock_t bus_lock_spinlock;
    struct mutex bus_lock_mutex;
    bool bus_lock_flag;
    int (*setup)(struct spi_device *spi);
    int (*transfer)(struct spi_device *spi, struct spi_message *mesg);
    void (*cleanup)(struct spi_device *spi);
    bool (*can_dma)(struct spi_master *master, struct spi_device *spi, struct spi_transfer *xfer);
    // The queue: queue_lock (interrupts disabled) guards queue, cur_msg,
    // busy and running.
    bool queued;
    struct kthread_worker kworker;
    struct task_struct *kworker_task;
    struct kthread_work pump_messages;
    spinlock_t queue_lock;
    struct list_head queue;
    struct spi_message *cur_msg;
    bool busy;
    bool running;
    bool rt;
    bool auto_runtime_pm;
    bool cur_msg_prepared;
    bool cur_msg_mapped;
    struct completion xfer_completion;
    size_t max_dma_len;
    int (*prepare_transfer_hardware)(struct spi_master *master);
    int (*transfer_one_message)(struct spi_master *master, struct spi_message *mesg);
    int (*unprepare_transfer_hardware)(struct spi_master *master);
    int (*prepare_message)(struct spi_master *master, struct spi_message *message);
    int (*unprepare_message)(struct spi_master *master, struct spi_message *message);
    void (*set_cs)(struct spi_device *spi, bool level); // the line level to drive
    int (*transfer_one)(struct spi_master *master, struct spi_device *spi, struct spi_transfer *transfer);
    int *cs_gpios; // a GPIO number per chip select, or none
    struct dma_chan *dma_tx;
    struct dma_chan *dma_rx;
    void *dummy_rx;
    void *dummy_tx;
};

struct spi_device {
    struct device dev;
    struct spi_master *master;
    u32 max_speed_hz;
    u8 chip_select;
    u8 bits_per_word;
    u16 mode;
    int irq;
    void *controller_state;
    void *controller_data;
    char modalias[SPI_NAME_SIZE];
    int cs_gpio; // negative: no GPIO chip select
};

struct spi_transfer {
    const void *tx_buf;
    void *rx_buf;
    unsigned len;
    dma_addr_t tx_dma;
    dma_addr_t rx_dma;
    struct sg_table tx_sg;
    struct sg_table rx_sg;
    unsigned cs_change : 1;
    unsigned tx_nbits : 3; // 1 single, 2 dual, 4 quad; 0 not set
    unsigned rx_nbits : 3;
    u8 bits_per_word;
    u16 delay_usecs;
    u32 speed_hz;
    struct list_head transfer_list;
};

// Lane counts of tx_nbits and rx_nbits.
enum : unsigned { SPI_NBITS_SINGLE = 1, SPI_NBITS_DUAL = 2, SPI_NBITS_QUAD = 4 };

struct spi_message {
    struct list_head transfers;
    struct spi_device *spi;
    unsigned is_dma_mapped : 1;
    void (*complete)(void *context);
    void *context;
    unsigned frame_length;
    unsigned actual_length;
    int status;
    struct list_head queue;
    void *state;
};

struct spi_board_info {
    char modalias[SPI_NAME_SIZE];
    const void *platform_data;
    void *controller_data;
    int irq;
    u32 max_speed_hz;
    u16 bus_num;
    u16 chip_select;
    u16 mode;
};

struct boardinfo {
    struct list_head list;
    struct spi_board_info board_info;
};

struct spi_device_id {
    char name[SPI_NAME_SIZE];
    unsigned long driver_data;
};

struct spi_driver {
    const struct spi_device_id *id_table; // ended by an empty name
    int (*probe)(struct spi_device *spi);
    int (*remove)(struct spi_device *spi);
    void (*shutdown)(struct spi_device *spi);
    int (*suspend)(struct spi_device *spi, pm_message_t mesg);
    int (*resume)(struct spi_device *spi);
    struct device_driver driver;
};

static inline struct spi_device *to_spi_device(struct device *dev) { return container_of(dev, struct spi_device, dev); }
static inline struct spi_driver *to_spi_driver(struct device_driver *drv)
{
    return drv ? container_of(drv, struct spi_driver, driver) : nullptr;
}
static inline struct spi_master *spi_master_of(struct device *dev) { return container_of(dev, struct spi_master, dev); }

static inline void *spi_master_get_devdata(struct spi_master *master) { return dev_get_drvdata(&master->dev); }
static inline void spi_master_set_devdata(struct spi_master *master, void *data) { dev_set_drvdata(&master->dev, data); }
static inline void *spi_get_drvdata(struct spi_device *spi) { return dev_get_drvdata(&spi->dev); }
static inline void spi_set_drvdata(struct spi_device *spi, void *data) { dev_set_drvdata(&spi->dev, data); }

static inline struct spi_master *spi_master_get(struct spi_master *master)
{
    return master && get_device(&master->dev) ? master : nullptr;
}
static inline void spi_master_put(struct spi_master *master)
{
    if (master)
        put_device(&master->dev);
}
static inline struct spi_device *spi_dev_get(struct spi_device *spi)
{
    return spi && get_device(&spi->dev) ? spi : nullptr;
}
static inline void spi_dev_put(struct spi_device *spi)
{
    if (spi)
        put_device(&spi->dev);
}

static inline void spi_message_init(struct spi_message *m)
{
    *m = spi_message{};
    INIT_LIST_HEAD(&m->transfers);
    INIT_LIST_HEAD(&m->queue);
}
static inline void spi_message_add_tail(struct spi_transfer *t, struct spi_message *m)
{
    list_add_tail(&t->transfer_list, &m->transfers);
}

// Bits-per-word mask helpers.
#define SPI_BPW_MASK(bits) (1u << ((bits) - 1))
#define SPI_BPW_RANGE_MASK(min, max) ((~0u >> (32 - (max))) & ~((1u << ((min) - 1)) - 1))

extern "C" {
extern struct bus_type spi_bus_type;
extern struct class_ spi_master_class;

// Masters.
struct spi_master *spi_alloc_master(struct device *dev, unsigned size);
int spi_register_master(struct spi_master *master);
int devm_spi_register_master(struct device *dev, struct spi_master *master);
void spi_unregister_master(struct spi_master *master);
struct spi_master *spi_busnum_to_master(u16 bus_num);
int spi_master_suspend(struct spi_master *master);
int spi_master_resume(struct spi_master *master);
struct spi_message *spi_get_next_queued_message(struct spi_master *master);
void spi_finalize_current_message(struct spi_master *master);
void spi_finalize_current_transfer(struct spi_master *master);

// Devices.
struct spi_device *spi_alloc_device(struct spi_master *master);
int spi_add_device(struct spi_device *spi);
struct spi_device *spi_new_device(struct spi_master *master, struct spi_board_info *chip);
int spi_register_board_info(struct spi_board_info const *info, unsigned n);
int spi_setup(struct spi_device *spi);
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev);
void spi_unregister_device(struct spi_device *spi);

// Drivers.
int spi_register_driver(struct spi_driver *sdrv);
void spi_unregister_driver(struct spi_driver *sdrv);

// Transfers.
int __spi_validate(struct spi_device *spi, struct spi_message *message);
int spi_async(struct spi_device *spi, struct spi_message *message);
int spi_async_locked(struct spi_device *spi, struct spi_message *message);
int spi_sync(struct spi_device *spi, struct spi_message *message);
int spi_sync_locked(struct spi_device *spi, struct spi_message *message);
int spi_bus_lock(struct spi_master *master);
int spi_bus_unlock(struct spi_master *master);
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx);
}

// The time a transfer may take before the pump gives up on it, in
// milliseconds: twice the wire time plus 100 ms.  Computed in 64 bits (a
// long transfer at a low speed overflows 32), and a transfer without a
// speed is timed as at 100 kHz.
static inline u64 spi_transfer_timeout_ms(unsigned len, u32 speed_hz)
{
    const u64 hz = speed_hz ? speed_hz : 100000u;
    return 2 * ((u64)len * 8000u / hz) + 100;
}
