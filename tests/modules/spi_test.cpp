// Test SPI controllers over nothing but memory, and a test device driver.
//
// The controller driver binds the ACPI-described controller (its slaves come
// from the namespace; chip select through set_cs; the pump powers it with
// runtime PM) and a platform device of its own, registered after it (its
// transfers of 16 bytes or more are mapped for DMA in pieces of at most 64
// bytes; chip select 1 is the line of a one-line GPIO chip of the module).  Both are
// loopbacks: see spi_test.h.  The device driver binds every slave the
// masters name and only counts its probes and removals.
#include <tovix/errno.h>
#include <tovix/gpio.h>
#include <tovix/jiffies.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/platform_device.h>
#include <tovix/pm_runtime.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "spi_test.h"

namespace {

struct platform_device *own_pdev;

// The chip-select line of the module's own master.  Only one master uses
// it, so its records go to that master's loop.
struct spi_loop *cs_chip_loop;

void cs_chip_set(struct gpio_chip *, unsigned, int value)
{
    struct spi_loop *loop = cs_chip_loop;
    if (!loop)
        return;
    unsigned long flags;
    spin_lock_irqsave(&loop->lock, flags);
    if (loop->gpio_events < SPI_LOOP_LOG)
        loop->gpio_log[loop->gpio_events] = (u8)(value ? 1 : 0);
    loop->gpio_events++;
    spin_unlock_irqrestore(&loop->lock, flags);
}

int cs_chip_output(struct gpio_chip *chip, unsigned offset, int value)
{
    cs_chip_set(chip, offset, value);
    return 0;
}

int cs_chip_direction(struct gpio_chip *, unsigned) { return 0; }

struct gpio_chip cs_chip;
bool cs_requested;

struct spi_loop *loop_of(struct spi_master *master) { return static_cast<struct spi_loop *>(spi_master_get_devdata(master)); }

void sg_measure(struct sg_table *sgt, unsigned *nents, unsigned *bytes, unsigned *longest)
{
    *nents = sgt->orig_nents;
    *bytes = 0;
    if (longest)
        *longest = 0;
    struct scatterlist *sg = sgt->sgl;
    for (unsigned i = 0; i < sgt->orig_nents; i++, sg = sg_next(sg)) {
        *bytes += sg->length;
        if (longest && sg->length > *longest)
            *longest = sg->length;
    }
}

// Moves the data of one transfer and logs it; loop->lock held.
void loop_move(struct spi_loop *loop, struct spi_transfer *xfer, bool deferred)
{
    const u8 *tx = static_cast<const u8 *>(xfer->tx_buf);
    u8 *rx = static_cast<u8 *>(xfer->rx_buf);
    if (rx) {
        if (tx)
            memcpy(rx, tx, xfer->len);
        else
            for (unsigned i = 0; i < xfer->len; i++)
                rx[i] = loop->echo_len ? loop->echo[i % loop->echo_len] : 0;
    }
    if (tx && xfer->len) {
        loop->echo_len = xfer->len < SPI_LOOP_ECHO ? xfer->len : SPI_LOOP_ECHO;
        memcpy(loop->echo, tx, loop->echo_len);
    }
    if (loop->nlog < SPI_LOOP_LOG) {
        struct spi_loop_xfer *r = &loop->log[loop->nlog++];
        *r = spi_loop_xfer{};
        r->tx_buf = xfer->tx_buf;
        r->rx_buf = xfer->rx_buf;
        r->len = xfer->len;
        r->speed_hz = xfer->speed_hz;
        r->bits_per_word = xfer->bits_per_word;
        r->first_tx = tx && xfer->len ? tx[0] : 0;
        r->deferred = deferred;
        r->parent_active = pm_runtime_active(loop->master->dev.parent);
        sg_measure(&xfer->tx_sg, &r->tx_nents, &r->tx_sg_bytes, &r->tx_sg_max);
        sg_measure(&xfer->rx_sg, &r->rx_nents, &r->rx_sg_bytes, nullptr);
    }
    // A deferred transfer was counted when it was taken.
    if (!deferred)
        loop->transfers++;
}

void loop_timer(unsigned long data)
{
    auto *loop = reinterpret_cast<struct spi_loop *>(data);
    unsigned long flags;
    spin_lock_irqsave(&loop->lock, flags);
    struct spi_transfer *xfer = loop->pending;
    loop->pending = nullptr;
    if (xfer)
        loop_move(loop, xfer, true);
    spin_unlock_irqrestore(&loop->lock, flags);
    if (xfer)
        spi_finalize_current_transfer(loop->master);
}

int loop_transfer_one(struct spi_master *master, struct spi_device *, struct spi_transfer *xfer)
{
    struct spi_loop *loop = loop_of(master);
    unsigned long flags;
    spin_lock_irqsave(&loop->lock, flags);
    if (loop->hold_next) {
        loop->hold_next = false;
        loop->held_tx = xfer->tx_buf;
        loop->held = true;
        spin_unlock_irqrestore(&loop->lock, flags);
        wait_for_completion(&loop->release);
        spin_lock_irqsave(&loop->lock, flags);
        loop->held = false;
    }
    if (loop->drop_next) {
        loop->drop_next = false;
        spin_unlock_irqrestore(&loop->lock, flags);
        return 1;
    }
    if (loop->transfers & 1) {
        loop->pending = xfer;
        // Counted as handled now, so the next transfer runs at once.
        loop->transfers++;
        spin_unlock_irqrestore(&loop->lock, flags);
        mod_timer(&loop->timer, jiffies + 1);
        return 1;
    }
    loop_move(loop, xfer, false);
    spin_unlock_irqrestore(&loop->lock, flags);
    return 0;
}

void loop_set_cs(struct spi_device *spi, bool level)
{
    struct spi_loop *loop = loop_of(spi->master);
    unsigned long flags;
    spin_lock_irqsave(&loop->lock, flags);
    if (spi->chip_select < SPI_LOOP_CS)
        loop->cs_level[spi->chip_select] = level;
    if (loop->cs_events < SPI_LOOP_LOG)
        loop->cs_log[loop->cs_events] = (u8)(spi->chip_select << 1 | (level ? 1 : 0));
    loop->cs_events++;
    spin_unlock_irqrestore(&loop->lock, flags);
}

int loop_prepare_hw(struct spi_master *master)
{
    struct spi_loop *loop = loop_of(master);
    int err = loop->fail_prepare_hw;
    loop->fail_prepare_hw = 0;
    if (!err)
        loop->prepare_hw++;
    return err;
}

int loop_unprepare_hw(struct spi_master *master)
{
    loop_of(master)->unprepare_hw++;
    return 0;
}

int loop_prepare_msg(struct spi_master *master, struct spi_message *)
{
    loop_of(master)->prepare_msg++;
    return 0;
}

int loop_unprepare_msg(struct spi_master *master, struct spi_message *)
{
    loop_of(master)->unprepare_msg++;
    return 0;
}

bool loop_can_dma(struct spi_master *, struct spi_device *, struct spi_transfer *xfer) { return xfer->len >= 16; }

void loop_cleanup(struct spi_device *) {}

struct spi_loop *loop_init(struct spi_master *master)
{
    struct spi_loop *loop = loop_of(master);
    spin_lock_init(&loop->lock);
    init_completion(&loop->release);
    loop->master = master;
    setup_timer(&loop->timer, loop_timer, reinterpret_cast<unsigned long>(loop));
    master->transfer_one = loop_transfer_one;
    master->prepare_transfer_hardware = loop_prepare_hw;
    master->unprepare_transfer_hardware = loop_unprepare_hw;
    master->prepare_message = loop_prepare_msg;
    master->unprepare_message = loop_unprepare_msg;
    master->cleanup = loop_cleanup;
    master->mode_bits = SPI_MODE_PHASE | SPI_MODE_POLARITY | SPI_MODE_CS_HIGH | SPI_MODE_TX_DUAL | SPI_MODE_RX_DUAL;
    master->max_speed_hz = 25000000;
    return loop;
}

int loop_probe(struct platform_device *pdev)
{
    const bool acpi = !strcmp(pdev->name, SPI_LOOP_ACPI_NAME);
    struct spi_master *master = spi_alloc_master(&pdev->dev, sizeof(struct spi_loop));
    if (!master)
        return -ENOMEM;
    struct spi_loop *loop = loop_init(master);
    platform_set_drvdata(pdev, master);
    int err;

    if (acpi) {
        // Chip select by set_cs; powered by the pump.
        master->num_chipselect = SPI_LOOP_CS;
        master->set_cs = loop_set_cs;
        master->auto_runtime_pm = true;
        pm_runtime_enable(&pdev->dev);
        err = spi_register_master(master);
        if (err) {
            pm_runtime_disable(&pdev->dev);
            spi_master_put(master);
        }
        return err;
    }

    master->num_chipselect = 2;
    master->set_cs = loop_set_cs;
    master->can_dma = loop_can_dma;
    master->max_dma_len = 64;
    // Chip select 1 by the GPIO line, started deasserted (high).
    auto *gpios = static_cast<int *>(devm_kzalloc(&pdev->dev, 2 * sizeof(int), GFP_KERNEL_CTX));
    if (!gpios) {
        spi_master_put(master);
        return -ENOMEM;
    }
    gpios[0] = -ENOENT;
    gpios[1] = cs_chip.base;
    loop->cs_gpio = cs_chip.base;
    cs_chip_loop = loop;
    err = gpio_request_one((unsigned)cs_chip.base, GPIO_REQ_OUTPUT | GPIO_REQ_START_HIGH, "spi-cs1");
    if (err) {
        cs_chip_loop = nullptr;
        spi_master_put(master);
        return err;
    }
    cs_requested = true;
    master->cs_gpios = gpios;
    err = devm_spi_register_master(&pdev->dev, master);
    if (err) {
        gpio_free((unsigned)cs_chip.base);
        cs_requested = false;
        cs_chip_loop = nullptr;
        spi_master_put(master);
        return err;
    }
    struct spi_board_info bi = {};
    strlcpy(bi.modalias, SPI_LOOP_DEV_DRIVER, sizeof(bi.modalias));
    bi.max_speed_hz = 1000000;
    bi.chip_select = 0;
    bi.irq = -1;
    if (!spi_new_device(master, &bi))
        return -ENODEV;
    bi.chip_select = 1;
    if (!spi_new_device(master, &bi))
        return -ENODEV;
    return 0;
}

int loop_remove(struct platform_device *pdev)
{
    auto *master = static_cast<struct spi_master *>(platform_get_drvdata(pdev));
    struct spi_loop *loop = loop_of(master);
    // The master record outlives unregistration only while referenced.
    spi_master_get(master);
    if (strcmp(pdev->name, SPI_LOOP_ACPI_NAME) == 0) {
        spi_unregister_master(master);
        pm_runtime_disable(&pdev->dev);
    }
    // The managed master goes after this returns; its queue is idle by now
    // for the ACPI one, and the timer never outlives a transfer.
    del_timer_sync(&loop->timer);
    // The line is given back once the master that drives it is gone
    // (after this returns): only its records stop here.
    if (master->cs_gpios)
        cs_chip_loop = nullptr;
    spi_master_put(master);
    return 0;
}

// System sleep stops and restarts the queue; runtime PM only counts,
// and fails a resume when told to.
int loop_suspend(struct device *dev)
{
    auto *master = static_cast<struct spi_master *>(dev_get_drvdata(dev));
    int err = spi_master_suspend(master);
    if (!err)
        loop_of(master)->sleep_suspends++;
    return err;
}

int loop_resume(struct device *dev)
{
    auto *master = static_cast<struct spi_master *>(dev_get_drvdata(dev));
    int err = spi_master_resume(master);
    if (!err)
        loop_of(master)->sleep_resumes++;
    return err;
}

int loop_runtime_suspend(struct device *dev)
{
    auto *master = static_cast<struct spi_master *>(dev_get_drvdata(dev));
    loop_of(master)->runtime_suspends++;
    return 0;
}

int loop_runtime_resume(struct device *dev)
{
    auto *master = static_cast<struct spi_master *>(dev_get_drvdata(dev));
    struct spi_loop *loop = loop_of(master);
    int err = loop->fail_runtime_resume;
    loop->fail_runtime_resume = 0;
    if (!err)
        loop->runtime_resumes++;
    return err;
}

constexpr struct dev_pm_ops make_loop_pm()
{
    struct dev_pm_ops ops{};
    ops.suspend = loop_suspend;
    ops.resume = loop_resume;
    ops.runtime_suspend = loop_runtime_suspend;
    ops.runtime_resume = loop_runtime_resume;
    return ops;
}
constinit const struct dev_pm_ops loop_pm = make_loop_pm();

const struct platform_device_id loop_ids[] = {
    {SPI_LOOP_ACPI_NAME, 0},
    {SPI_LOOP_PDEV_NAME, 0},
    {"", 0},
};

struct platform_driver loop_driver;

// ---- the device driver --------------------------------------------------

int dev_probes, dev_removes;

int testdev_probe(struct spi_device *spi)
{
    dev_probes++;
    spi_set_drvdata(spi, &dev_probes);
    return 0;
}

int testdev_remove(struct spi_device *)
{
    dev_removes++;
    return 0;
}

const struct spi_device_id testdev_ids[] = {
    {SPI_LOOP_DEV_DRIVER, 0},
    {"TVXS1001", 1},
    {"TVXS1002", 2},
    {"", 0},
};

struct spi_driver testdev_driver;

int spi_test_init(void)
{
    loop_driver.probe = loop_probe;
    loop_driver.remove = loop_remove;
    loop_driver.driver.name = "tovix-spi-loop";
    loop_driver.driver.pm = &loop_pm;
    loop_driver.id_table = loop_ids;

    testdev_driver.id_table = testdev_ids;
    testdev_driver.probe = testdev_probe;
    testdev_driver.remove = testdev_remove;
    testdev_driver.driver.name = SPI_LOOP_DEV_DRIVER;
    testdev_driver.driver.owner = THIS_MODULE;

    // Its transfers are mapped for DMA: it reaches the low 4 GiB.
    struct platform_device_info info = {};
    info.name = SPI_LOOP_PDEV_NAME;
    info.id = PLATFORM_DEVID_NONE;
    info.dma_mask = 0xffffffffull;

    cs_chip.label = "spi-test-cs";
    // No owner: the module's own master is the line's only user, and a
    // reference it held on itself would keep it from ever unloading.
    cs_chip.owner = nullptr;
    cs_chip.base = -1;
    cs_chip.ngpio = 1;
    cs_chip.set = cs_chip_set;
    cs_chip.direction_output = cs_chip_output;
    cs_chip.direction_input = cs_chip_direction;

    int err = gpiochip_add(&cs_chip);
    if (err)
        return err;
    err = spi_register_driver(&testdev_driver);
    if (err)
        goto out_chip;
    // The ACPI controller binds here, and so takes the first dynamic bus.
    err = platform_driver_register(&loop_driver);
    if (err)
        goto out_dev;
    own_pdev = platform_device_register_full(&info);
    if (IS_ERR(own_pdev)) {
        err = (int)PTR_ERR(own_pdev);
        goto out_loop;
    }
    return 0;

out_loop:
    platform_driver_unregister(&loop_driver);
out_dev:
    spi_unregister_driver(&testdev_driver);
out_chip:
    gpiochip_remove(&cs_chip);
    return err;
}

void spi_test_exit(void)
{
    platform_device_unregister(own_pdev);
    platform_driver_unregister(&loop_driver);
    spi_unregister_driver(&testdev_driver);
    // Requested in the own master's probe, given back once it is gone.
    if (cs_requested)
        gpio_free((unsigned)cs_chip.base);
    gpiochip_remove(&cs_chip);
}

} // namespace

module_init(spi_test_init);
module_exit(spi_test_exit);
