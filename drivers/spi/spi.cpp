// The SPI core: the bus and its driver glue, master registration with the
// slaves named by board information or by the ACPI namespace, and the
// message queue each master gets unless it runs messages itself.
//
// Locks, outermost first: board_lock (board and master lists), the static
// device-add mutex, a master's bus_lock_mutex (synchronous users), its
// bus_lock_spinlock (the bus-lock flag), its queue_lock (queue, cur_msg,
// busy, running; interrupts disabled).  The pump runs only in the master's
// worker thread and never holds queue_lock while it calls the driver.
#include <tovix/acpi.h>
#include <tovix/acpi_bus.h>
#include <tovix/acpi/kit.h>
#include <tovix/acpi/kit_rs.h>
#include <tovix/atomic.h>
#include <tovix/delay.h>
#include <tovix/dma-mapping.h>
#include <tovix/dmaengine.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gpio.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/mm.h>
#include <tovix/pm_runtime.h>
#include <tovix/sched.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/spi/spi.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>

#include <climits>

#include <uapi/tovix/sched.h>

namespace {

DEFINE_MUTEX(board_lock);
LIST_HEAD(board_list);
LIST_HEAD(spi_master_list);
atomic_t dyn_bus_id = ATOMIC_INIT(32767);

// Shared by small write-then-read calls that find it free.
constexpr unsigned SPI_BUFSIZ = 64;
u8 *buf;
DEFINE_MUTEX(buf_lock);

// ---- the bus -------------------------------------------------------------

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *out)
{
    int len = acpi_device_modalias(dev, out, PAGE_SIZE - 1);
    if (len != -ENODEV)
        return len;
    return sprintf(out, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}

// The records below are filled field by field on a zeroed value, so that
// every slot not named is visibly empty.
constexpr struct device_attribute make_modalias_attr()
{
    struct device_attribute a{};
    a.attr.name = "modalias";
    a.attr.mode = 0444;
    a.show = modalias_show;
    return a;
}
constinit struct device_attribute dev_attr_modalias = make_modalias_attr();

struct attribute *spi_dev_attrs[] = {&dev_attr_modalias.attr, nullptr};
constexpr struct attribute_group make_dev_group()
{
    struct attribute_group g{};
    g.attrs = spi_dev_attrs;
    return g;
}
constinit const struct attribute_group spi_dev_group = make_dev_group();
const struct attribute_group *spi_dev_groups[] = {&spi_dev_group, nullptr};

const struct spi_device_id *spi_match_id(const struct spi_device_id *id, const struct spi_device *sdev)
{
    for (; id->name[0]; id++)
        if (!strcmp(sdev->modalias, id->name))
            return id;
    return nullptr;
}

int spi_match_device(struct device *dev, struct device_driver *drv)
{
    const struct spi_device *spi = to_spi_device(dev);
    const struct spi_driver *sdrv = to_spi_driver(drv);

    if (drv->acpi_match_table && acpi_match_device(drv->acpi_match_table, dev))
        return 1;
    if (sdrv->id_table)
        return spi_match_id(sdrv->id_table, spi) != nullptr;
    return strcmp(spi->modalias, drv->name) == 0;
}

int spi_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    int rc = acpi_device_uevent_modalias(dev, env);
    if (rc != -ENODEV)
        return rc;
    return add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_device(dev)->modalias);
}

// Power management for drivers that have only the old suspend and resume
// hooks; a driver with its own operations gets the generic handlers.
int spi_legacy_suspend(struct device *dev, int event)
{
    struct spi_driver *drv = to_spi_driver(dev->driver);
    if (!drv || !drv->suspend) {
        dev_dbg(dev, "... can't suspend\n");
        return 0;
    }
    return drv->suspend(to_spi_device(dev), pm_message_t{event});
}

int spi_legacy_resume(struct device *dev)
{
    struct spi_driver *drv = to_spi_driver(dev->driver);
    if (!drv || !drv->resume) {
        dev_dbg(dev, "... can't resume\n");
        return 0;
    }
    return drv->resume(to_spi_device(dev));
}

bool has_pm_ops(struct device *dev) { return dev->driver && dev->driver->pm; }

int spi_pm_suspend(struct device *dev)
{
    return has_pm_ops(dev) ? pm_generic_suspend(dev) : spi_legacy_suspend(dev, PM_EVENT_SUSPEND);
}
int spi_pm_resume(struct device *dev) { return has_pm_ops(dev) ? pm_generic_resume(dev) : spi_legacy_resume(dev); }
int spi_pm_freeze(struct device *dev)
{
    return has_pm_ops(dev) ? pm_generic_freeze(dev) : spi_legacy_suspend(dev, PM_EVENT_FREEZE);
}
int spi_pm_thaw(struct device *dev) { return has_pm_ops(dev) ? pm_generic_thaw(dev) : spi_legacy_resume(dev); }
int spi_pm_poweroff(struct device *dev)
{
    return has_pm_ops(dev) ? pm_generic_poweroff(dev) : spi_legacy_suspend(dev, PM_EVENT_HIBERNATE);
}
int spi_pm_restore(struct device *dev) { return has_pm_ops(dev) ? pm_generic_restore(dev) : spi_legacy_resume(dev); }

constexpr struct dev_pm_ops make_spi_pm()
{
    struct dev_pm_ops ops{};
    ops.suspend = spi_pm_suspend;
    ops.resume = spi_pm_resume;
    ops.freeze = spi_pm_freeze;
    ops.thaw = spi_pm_thaw;
    ops.poweroff = spi_pm_poweroff;
    ops.restore = spi_pm_restore;
    return ops;
}
constinit const struct dev_pm_ops spi_pm = make_spi_pm();

// Driver wrappers: the ACPI power domain is attached around the driver's
// own probe and remove.
int spi_drv_probe(struct device *dev)
{
    const struct spi_driver *sdrv = to_spi_driver(dev->driver);
    acpi_dev_pm_attach(dev, true);
    int ret = sdrv->probe(to_spi_device(dev));
    if (ret)
        acpi_dev_pm_detach(dev, true);
    return ret;
}

int spi_drv_remove(struct device *dev)
{
    const struct spi_driver *sdrv = to_spi_driver(dev->driver);
    int ret = sdrv->remove(to_spi_device(dev));
    acpi_dev_pm_detach(dev, true);
    return ret;
}

void spi_drv_shutdown(struct device *dev)
{
    const struct spi_driver *sdrv = to_spi_driver(dev->driver);
    sdrv->shutdown(to_spi_device(dev));
}

void spidev_release(struct device *dev)
{
    struct spi_device *spi = to_spi_device(dev);
    if (spi->master->cleanup)
        spi->master->cleanup(spi);
    spi_master_put(spi->master);
    kfree(spi);
}

void spi_master_release(struct device *dev)
{
    struct spi_master *master = spi_master_of(dev);
    // The parent was referenced at allocation, registered or not.
    put_device(master->dev.parent);
    kfree(master);
}

constexpr struct bus_type make_spi_bus()
{
    struct bus_type b{};
    b.name = "spi";
    b.dev_groups = spi_dev_groups;
    b.match = spi_match_device;
    b.uevent = spi_uevent;
    b.pm = &spi_pm;
    return b;
}

constexpr struct class_ make_master_class()
{
    struct class_ c{};
    c.name = "spi_master";
    c.dev_release = spi_master_release;
    return c;
}

} // namespace

extern "C" {

constinit struct bus_type spi_bus_type = make_spi_bus();
EXPORT_SYMBOL_GPL(spi_bus_type);

constinit struct class_ spi_master_class = make_master_class();
EXPORT_SYMBOL_GPL(spi_master_class);

int spi_register_driver(struct spi_driver *sdrv)
{
    sdrv->driver.bus = &spi_bus_type;
    if (sdrv->probe)
        sdrv->driver.probe = spi_drv_probe;
    if (sdrv->remove)
        sdrv->driver.remove = spi_drv_remove;
    if (sdrv->shutdown)
        sdrv->driver.shutdown = spi_drv_shutdown;
    return driver_register(&sdrv->driver);
}
EXPORT_SYMBOL_GPL(spi_register_driver);

void spi_unregister_driver(struct spi_driver *sdrv)
{
    if (sdrv)
        driver_unregister(&sdrv->driver);
}
EXPORT_SYMBOL_GPL(spi_unregister_driver);

const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev)
{
    const struct spi_driver *sdrv = to_spi_driver(sdev->dev.driver);
    if (!sdrv || !sdrv->id_table)
        return nullptr;
    return spi_match_id(sdrv->id_table, sdev);
}
EXPORT_SYMBOL_GPL(spi_get_device_id);

// ---- devices ---------------------------------------------------------------

struct spi_device *spi_alloc_device(struct spi_master *master)
{
    if (!spi_master_get(master))
        return nullptr;
    auto *spi = static_cast<struct spi_device *>(kzalloc(sizeof(struct spi_device), GFP_KERNEL_CTX));
    if (!spi) {
        spi_master_put(master);
        return nullptr;
    }
    spi->master = master;
    spi->dev.parent = &master->dev;
    spi->dev.bus = &spi_bus_type;
    spi->dev.release = spidev_release;
    spi->cs_gpio = -ENOENT;
    device_initialize(&spi->dev);
    return spi;
}
EXPORT_SYMBOL_GPL(spi_alloc_device);

} // extern "C"

namespace {

DEFINE_MUTEX(spi_add_lock);

struct cs_match {
    struct spi_master *master;
    u8 chip_select;
};

int spi_dev_check(struct device *dev, void *data)
{
    const auto *want = static_cast<const cs_match *>(data);
    struct spi_device *spi = to_spi_device(dev);
    if (spi->master == want->master && spi->chip_select == want->chip_select)
        return -EBUSY;
    return 0;
}

} // namespace

extern "C" {

int spi_add_device(struct spi_device *spi)
{
    struct spi_master *master = spi->master;
    struct device *dev = master->dev.parent;

    if (spi->chip_select >= master->num_chipselect) {
        dev_err(dev, "cs%d >= max %d\n", spi->chip_select, master->num_chipselect);
        return -EINVAL;
    }

    struct acpi_device *adev = ACPI_COMPANION(&spi->dev);
    if (adev)
        dev_set_name(&spi->dev, "spi-%s", dev_name(&adev->dev));
    else
        dev_set_name(&spi->dev, "%s.%u", dev_name(&master->dev), spi->chip_select);

    mutex_lock(&spi_add_lock);
    cs_match want{master, spi->chip_select};
    int status = bus_for_each_dev(&spi_bus_type, nullptr, &want, spi_dev_check);
    if (status) {
        dev_err(dev, "chipselect %d already in use\n", spi->chip_select);
        goto done;
    }

    if (master->cs_gpios)
        spi->cs_gpio = master->cs_gpios[spi->chip_select];

    status = spi_setup(spi);
    if (status < 0) {
        dev_err(dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
        goto done;
    }

    status = device_add(&spi->dev);
    if (status < 0)
        dev_err(dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);
    else
        dev_dbg(dev, "registered child %s\n", dev_name(&spi->dev));

done:
    mutex_unlock(&spi_add_lock);
    return status;
}
EXPORT_SYMBOL_GPL(spi_add_device);

struct spi_device *spi_new_device(struct spi_master *master, struct spi_board_info *chip)
{
    struct spi_device *proxy = spi_alloc_device(master);
    if (!proxy) {
        if (master)
            dev_err(master->dev.parent, "cannot alloc spi_device\n");
        return nullptr;
    }

    WARN_ON(strlen(chip->modalias) >= sizeof(proxy->modalias));

    proxy->chip_select = (u8)chip->chip_select;
    proxy->max_speed_hz = chip->max_speed_hz;
    proxy->mode = chip->mode;
    proxy->irq = chip->irq;
    strlcpy(proxy->modalias, chip->modalias, sizeof(proxy->modalias));
    proxy->dev.platform_data = const_cast<void *>(chip->platform_data);
    proxy->controller_data = chip->controller_data;
    proxy->controller_state = nullptr;

    if (spi_add_device(proxy) < 0) {
        spi_dev_put(proxy);
        return nullptr;
    }
    return proxy;
}
EXPORT_SYMBOL_GPL(spi_new_device);

void spi_unregister_device(struct spi_device *spi)
{
    if (spi)
        device_unregister(&spi->dev);
}
EXPORT_SYMBOL_GPL(spi_unregister_device);

} // extern "C"

namespace {

// board_lock held.
void spi_match_master_to_boardinfo(struct spi_master *master, struct spi_board_info *bi)
{
    if (master->bus_num != (s16)bi->bus_num)
        return;
    if (!spi_new_device(master, bi))
        dev_err(master->dev.parent, "can't create new device for %s\n", bi->modalias);
}

} // namespace

extern "C" int spi_register_board_info(struct spi_board_info const *info, unsigned n)
{
    if (!n)
        return -EINVAL;
    auto *bi = static_cast<struct boardinfo *>(kzalloc(sizeof(struct boardinfo) * n, GFP_KERNEL_CTX));
    if (!bi)
        return -ENOMEM;
    for (unsigned i = 0; i < n; i++, bi++, info++) {
        bi->board_info = *info;
        mutex_lock(&board_lock);
        list_add_tail(&bi->list, &board_list);
        struct spi_master *master;
        list_for_each_entry(master, &spi_master_list, list)
            spi_match_master_to_boardinfo(master, &bi->board_info);
        mutex_unlock(&board_lock);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(spi_register_board_info);

// ---- setup and validation ----------------------------------------------------

extern "C" int spi_setup(struct spi_device *spi)
{
    if (((spi->mode & SPI_MODE_TX_DUAL) && (spi->mode & SPI_MODE_TX_QUAD)) ||
        ((spi->mode & SPI_MODE_RX_DUAL) && (spi->mode & SPI_MODE_RX_QUAD))) {
        dev_err(&spi->dev, "setup: can not select dual and quad at the same time\n");
        return -EINVAL;
    }
    constexpr u16 lanes = SPI_MODE_TX_DUAL | SPI_MODE_TX_QUAD | SPI_MODE_RX_DUAL | SPI_MODE_RX_QUAD;
    if ((spi->mode & SPI_MODE_3WIRE) && (spi->mode & lanes))
        return -EINVAL;

    u16 bad_bits = spi->mode & ~spi->master->mode_bits;
    if (bad_bits & lanes) {
        dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", bad_bits & lanes);
        spi->mode &= ~(bad_bits & lanes);
        bad_bits &= ~lanes;
    }
    if (bad_bits) {
        dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad_bits);
        return -EINVAL;
    }

    if (!spi->bits_per_word)
        spi->bits_per_word = 8;
    if (!spi->max_speed_hz)
        spi->max_speed_hz = spi->master->max_speed_hz;

    int status = 0;
    if (spi->master->setup)
        status = spi->master->setup(spi);

    dev_dbg(&spi->dev, "setup mode %d, %s%s%s%s%u bits/w, %u Hz max --> %d\n",
            (int)(spi->mode & (SPI_MODE_POLARITY | SPI_MODE_PHASE)), (spi->mode & SPI_MODE_CS_HIGH) ? "cs_high, " : "",
            (spi->mode & SPI_MODE_LSB_FIRST) ? "lsb, " : "", (spi->mode & SPI_MODE_3WIRE) ? "3wire, " : "",
            (spi->mode & SPI_MODE_LOOP) ? "loopback, " : "", spi->bits_per_word, spi->max_speed_hz, status);
    return status;
}
EXPORT_SYMBOL_GPL(spi_setup);

// ---- the queue ---------------------------------------------------------------

namespace {

// Chip select: `enable` asserts the line, whose level is low unless the
// device is active high.  Only the pump thread drives it, so a GPIO line
// on a controller that sleeps is fine too.
void spi_set_cs(struct spi_device *spi, bool enable)
{
    if (spi->mode & SPI_MODE_CS_HIGH)
        enable = !enable;
    if (gpio_is_valid(spi->cs_gpio))
        gpio_set_value_cansleep((unsigned)spi->cs_gpio, !enable);
    else if (spi->master->set_cs)
        spi->master->set_cs(spi, !enable);
}

// A buffer's pieces for DMA: at most `max_dma_len` bytes each, and for a
// buffer from vmalloc space one page's worth that stays inside the page.
int spi_map_buf(struct spi_master *master, struct device *dev, struct sg_table *sgt, void *vbuf, size_t len,
                enum dma_data_direction dir)
{
    const bool vmalloced = is_vmalloc_addr(vbuf);
    const size_t desc_len = vmalloced ? PAGE_SIZE : master->max_dma_len;
    // A vmalloc buffer takes one piece per page it touches, its first and
    // last pieces short when it does not start on a page.
    const size_t sgs = vmalloced ? (((unsigned long)vbuf & (PAGE_SIZE - 1)) + len + PAGE_SIZE - 1) / PAGE_SIZE
                                 : (len + desc_len - 1) / desc_len;

    int ret = sg_alloc_table(sgt, (unsigned)sgs, GFP_KERNEL_CTX);
    if (ret)
        return ret;

    struct scatterlist *sg = sgt->sgl;
    u8 *p = static_cast<u8 *>(vbuf);
    for (size_t i = 0; i < sgs; i++, sg = sg_next(sg)) {
        size_t min = len < desc_len ? len : desc_len;
        struct page *page;
        unsigned offset = (unsigned)((unsigned long)p & (PAGE_SIZE - 1));
        if (vmalloced) {
            // Never past the page this piece starts in.
            if (min > PAGE_SIZE - offset)
                min = PAGE_SIZE - offset;
            page = vmalloc_to_page(p);
        } else {
            page = virt_to_page(p);
        }
        if (!page) {
            sg_free_table(sgt);
            return -ENOMEM;
        }
        sg_set_page(sg, page, (unsigned)min, offset);
        p += min;
        len -= min;
    }

    ret = dma_map_sg(dev, sgt->sgl, (int)sgt->orig_nents, dir);
    if (!ret)
        ret = -ENOMEM;
    if (ret < 0) {
        sg_free_table(sgt);
        return ret;
    }
    sgt->nents = (unsigned)ret;
    return 0;
}

void spi_unmap_buf(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir)
{
    if (sgt->orig_nents) {
        dma_unmap_sg(dev, sgt->sgl, (int)sgt->orig_nents, dir);
        sg_free_table(sgt);
        *sgt = sg_table{};
    }
}

// The device DMA mappings are made for: the channel's when the master
// has one; otherwise the controller itself masters the bus.
struct device *spi_dma_device(struct spi_master *master, struct dma_chan *chan);

int spi_map_msg(struct spi_master *master, struct spi_message *msg)
{
    // Transfers lacking a buffer get the dummies the controller needs.
    if (master->flags & (SPI_CTRL_MUST_RX | SPI_CTRL_MUST_TX)) {
        unsigned max_tx = 0, max_rx = 0;
        struct spi_transfer *xfer;
        list_for_each_entry(xfer, &msg->transfers, transfer_list) {
            if ((master->flags & SPI_CTRL_MUST_TX) && !xfer->tx_buf && xfer->len > max_tx)
                max_tx = xfer->len;
            if ((master->flags & SPI_CTRL_MUST_RX) && !xfer->rx_buf && xfer->len > max_rx)
                max_rx = xfer->len;
        }
        if (max_tx) {
            void *tmp = krealloc(master->dummy_tx, max_tx, GFP_KERNEL_CTX | GFP_ZONE_DMA);
            if (!tmp)
                return -ENOMEM;
            master->dummy_tx = tmp;
            memset(tmp, 0, max_tx);
        }
        if (max_rx) {
            void *tmp = krealloc(master->dummy_rx, max_rx, GFP_KERNEL_CTX | GFP_ZONE_DMA);
            if (!tmp)
                return -ENOMEM;
            master->dummy_rx = tmp;
        }
        if (max_tx || max_rx) {
            list_for_each_entry(xfer, &msg->transfers, transfer_list) {
                if (!xfer->tx_buf && max_tx)
                    xfer->tx_buf = master->dummy_tx;
                if (!xfer->rx_buf && max_rx)
                    xfer->rx_buf = master->dummy_rx;
            }
        }
    }

    if (!master->can_dma)
        return 0;

    struct device *tx_dev = spi_dma_device(master, master->dma_tx);
    struct device *rx_dev = spi_dma_device(master, master->dma_rx);
    struct spi_transfer *xfer;
    list_for_each_entry(xfer, &msg->transfers, transfer_list) {
        if (!xfer->len || !master->can_dma(master, msg->spi, xfer))
            continue;
        if (xfer->tx_buf) {
            int ret = spi_map_buf(master, tx_dev, &xfer->tx_sg, const_cast<void *>(xfer->tx_buf), xfer->len,
                                  DMA_TO_DEVICE);
            if (ret)
                return ret;
        }
        if (xfer->rx_buf) {
            int ret = spi_map_buf(master, rx_dev, &xfer->rx_sg, xfer->rx_buf, xfer->len, DMA_FROM_DEVICE);
            if (ret) {
                spi_unmap_buf(tx_dev, &xfer->tx_sg, DMA_TO_DEVICE);
                return ret;
            }
        }
    }
    master->cur_msg_mapped = true;
    return 0;
}

void spi_unmap_msg(struct spi_master *master, struct spi_message *msg)
{
    if (!master->cur_msg_mapped || !master->can_dma)
        return;
    struct device *tx_dev = spi_dma_device(master, master->dma_tx);
    struct device *rx_dev = spi_dma_device(master, master->dma_rx);
    struct spi_transfer *xfer;
    list_for_each_entry(xfer, &msg->transfers, transfer_list) {
        if (!master->can_dma(master, msg->spi, xfer))
            continue;
        spi_unmap_buf(rx_dev, &xfer->rx_sg, DMA_FROM_DEVICE);
        spi_unmap_buf(tx_dev, &xfer->tx_sg, DMA_TO_DEVICE);
    }
}

// The generic message runner over the driver's transfer_one.
int spi_transfer_one_message(struct spi_master *master, struct spi_message *msg)
{
    bool keep_cs = false;
    int ret = 0;

    spi_set_cs(msg->spi, true);

    struct spi_transfer *xfer;
    list_for_each_entry(xfer, &msg->transfers, transfer_list) {
        reinit_completion(&master->xfer_completion);

        ret = master->transfer_one(master, msg->spi, xfer);
        if (ret < 0) {
            dev_err(&msg->spi->dev, "SPI transfer failed: %d\n", ret);
            goto out;
        }
        if (ret > 0) {
            ret = 0;
            u64 ms = spi_transfer_timeout_ms(xfer->len, xfer->speed_hz);
            if (ms > UINT_MAX)
                ms = UINT_MAX;
            if (!wait_for_completion_timeout(&master->xfer_completion, msecs_to_jiffies((unsigned)ms))) {
                dev_err(&msg->spi->dev, "SPI transfer timed out\n");
                msg->status = -ETIMEDOUT;
            }
        }

        if (msg->status != -EINPROGRESS)
            goto out;

        if (xfer->delay_usecs)
            udelay(xfer->delay_usecs);

        if (xfer->cs_change) {
            if (list_is_last(&xfer->transfer_list, &msg->transfers)) {
                keep_cs = true;
            } else {
                spi_set_cs(msg->spi, false);
                udelay(10);
                spi_set_cs(msg->spi, true);
            }
        }
        msg->actual_length += xfer->len;
    }

out:
    if (ret != 0 || !keep_cs)
        spi_set_cs(msg->spi, false);
    if (msg->status == -EINPROGRESS)
        msg->status = ret;
    spi_finalize_current_message(master);
    return ret;
}

void spi_pump_messages(struct kthread_work *work)
{
    struct spi_master *master = container_of(work, struct spi_master, pump_messages);
    unsigned long flags;

    spin_lock_irqsave(&master->queue_lock, flags);
    if (list_empty(&master->queue) || !master->running) {
        if (!master->busy) {
            spin_unlock_irqrestore(&master->queue_lock, flags);
            return;
        }
        master->busy = false;
        spin_unlock_irqrestore(&master->queue_lock, flags);
        kfree(master->dummy_rx);
        master->dummy_rx = nullptr;
        kfree(master->dummy_tx);
        master->dummy_tx = nullptr;
        if (master->unprepare_transfer_hardware && master->unprepare_transfer_hardware(master))
            dev_err(&master->dev, "failed to unprepare transfer hardware\n");
        if (master->auto_runtime_pm) {
            pm_runtime_mark_last_busy(master->dev.parent);
            pm_runtime_put_autosuspend(master->dev.parent);
        }
        return;
    }

    if (master->cur_msg) {
        spin_unlock_irqrestore(&master->queue_lock, flags);
        return;
    }
    master->cur_msg = list_first_entry(&master->queue, struct spi_message, queue);
    list_del_init(&master->cur_msg->queue);
    const bool was_busy = master->busy;
    master->busy = true;
    spin_unlock_irqrestore(&master->queue_lock, flags);

    int ret;
    if (!was_busy && master->auto_runtime_pm) {
        ret = pm_runtime_get_sync(master->dev.parent);
        if (ret < 0) {
            dev_err(&master->dev, "Failed to power device: %d\n", ret);
            // The usage count was taken even though the resume failed.
            pm_runtime_put_noidle(master->dev.parent);
            goto not_ready;
        }
    }

    if (!was_busy && master->prepare_transfer_hardware) {
        ret = master->prepare_transfer_hardware(master);
        if (ret) {
            dev_err(&master->dev, "failed to prepare transfer hardware\n");
            if (master->auto_runtime_pm)
                pm_runtime_put(master->dev.parent);
            goto not_ready;
        }
    }

    if (master->prepare_message) {
        ret = master->prepare_message(master, master->cur_msg);
        if (ret) {
            dev_err(&master->dev, "failed to prepare message: %d\n", ret);
            master->cur_msg->status = ret;
            spi_finalize_current_message(master);
            return;
        }
        master->cur_msg_prepared = true;
    }

    ret = spi_map_msg(master, master->cur_msg);
    if (ret) {
        master->cur_msg->status = ret;
        spi_finalize_current_message(master);
        return;
    }

    ret = master->transfer_one_message(master, master->cur_msg);
    if (ret)
        dev_err(&master->dev, "failed to transfer one message from queue\n");
    return;

not_ready:
    // The hardware never started: the next message tries again from
    // scratch, and this one ends with the reason, so that no sender waits
    // for a message nobody will run.
    spin_lock_irqsave(&master->queue_lock, flags);
    master->busy = false;
    spin_unlock_irqrestore(&master->queue_lock, flags);
    master->cur_msg->status = ret;
    spi_finalize_current_message(master);
}

int spi_queued_transfer(struct spi_device *spi, struct spi_message *msg)
{
    struct spi_master *master = spi->master;
    unsigned long flags;

    spin_lock_irqsave(&master->queue_lock, flags);
    if (!master->running) {
        spin_unlock_irqrestore(&master->queue_lock, flags);
        return -ESHUTDOWN;
    }
    msg->actual_length = 0;
    msg->status = -EINPROGRESS;
    list_add_tail(&msg->queue, &master->queue);
    if (!master->busy)
        queue_kthread_work(&master->kworker, &master->pump_messages);
    spin_unlock_irqrestore(&master->queue_lock, flags);
    return 0;
}

int spi_init_queue(struct spi_master *master)
{
    master->running = false;
    master->busy = false;
    init_kthread_worker(&master->kworker);
    master->kworker_task = kthread_run(kthread_worker_fn, &master->kworker, "%s", dev_name(&master->dev));
    if (IS_ERR(master->kworker_task)) {
        dev_err(&master->dev, "failed to create message pump task\n");
        master->kworker_task = nullptr;
        return -ENOMEM;
    }
    init_kthread_work(&master->pump_messages, spi_pump_messages);

    if (master->rt) {
        dev_info(&master->dev, "will run message pump with realtime priority\n");
        struct sched_param param = {};
        param.sched_priority = 99;
        sched_setscheduler(master->kworker_task, SCHED_FIFO, &param);
    }
    return 0;
}

int spi_start_queue(struct spi_master *master)
{
    unsigned long flags;
    spin_lock_irqsave(&master->queue_lock, flags);
    if (master->running || master->busy) {
        spin_unlock_irqrestore(&master->queue_lock, flags);
        return -EBUSY;
    }
    master->running = true;
    master->cur_msg = nullptr;
    spin_unlock_irqrestore(&master->queue_lock, flags);
    queue_kthread_work(&master->kworker, &master->pump_messages);
    return 0;
}

int spi_stop_queue(struct spi_master *master)
{
    unsigned long flags;
    unsigned limit = 500;

    // Messages already queued are let through; new ones are not refused
    // until running is cleared below.
    spin_lock_irqsave(&master->queue_lock, flags);
    while ((!list_empty(&master->queue) || master->busy) && limit--) {
        spin_unlock_irqrestore(&master->queue_lock, flags);
        usleep_range(10000, 11000);
        spin_lock_irqsave(&master->queue_lock, flags);
    }
    int ret = 0;
    if (!list_empty(&master->queue) || master->busy)
        ret = -EBUSY;
    else
        master->running = false;
    spin_unlock_irqrestore(&master->queue_lock, flags);

    if (ret)
        dev_warn(&master->dev, "could not stop message queue\n");
    return ret;
}

int spi_destroy_queue(struct spi_master *master)
{
    int ret = spi_stop_queue(master);
    if (ret) {
        dev_err(&master->dev, "problem destroying queue\n");
        return ret;
    }
    flush_kthread_worker(&master->kworker);
    kthread_stop(master->kworker_task);
    master->kworker_task = nullptr;
    return 0;
}

int spi_master_initialize_queue(struct spi_master *master)
{
    master->transfer = spi_queued_transfer;
    if (!master->transfer_one_message)
        master->transfer_one_message = spi_transfer_one_message;

    int ret = spi_init_queue(master);
    if (ret) {
        dev_err(&master->dev, "problem initializing queue\n");
        return ret;
    }
    master->queued = true;
    ret = spi_start_queue(master);
    if (ret) {
        dev_err(&master->dev, "problem starting queue\n");
        spi_destroy_queue(master);
        return ret;
    }
    return 0;
}

// ---- ACPI slaves -------------------------------------------------------------

int acpi_spi_add_resource(struct acpi_resource *ares, void *data)
{
    auto *spi = static_cast<struct spi_device *>(data);

    if (ares->type == ACPI_RESOURCE_TYPE_SERIAL_BUS) {
        const struct acpi_resource_spi_serialbus *sb = &ares->data.spi_serial_bus;
        if (sb->type == ACPI_RESOURCE_SERIAL_TYPE_SPI) {
            spi->chip_select = (u8)sb->device_selection;
            spi->max_speed_hz = sb->connection_speed;
            if (sb->clock_phase == ACPI_SPI_SECOND_PHASE)
                spi->mode |= SPI_MODE_PHASE;
            if (sb->clock_polarity == ACPI_SPI_START_HIGH)
                spi->mode |= SPI_MODE_POLARITY;
            if (sb->device_polarity == ACPI_SPI_ACTIVE_HIGH)
                spi->mode |= SPI_MODE_CS_HIGH;
        }
    } else if (spi->irq < 0) {
        struct resource r;
        if (acpi_dev_resource_interrupt(ares, 0, &r))
            spi->irq = (int)r.start;
    }
    // Nothing goes on the list.
    return 1;
}

acpi_status acpi_spi_add_device(acpi_handle handle, u32, void *data, void **)
{
    auto *master = static_cast<struct spi_master *>(data);
    struct acpi_device *adev;

    if (acpi_bus_get_device(handle, &adev))
        return AE_OK;
    if (acpi_bus_get_status(adev) || !adev->status.present)
        return AE_OK;

    struct spi_device *spi = spi_alloc_device(master);
    if (!spi) {
        dev_err(&master->dev, "failed to allocate SPI device for %s\n", dev_name(&adev->dev));
        return AE_NO_MEMORY;
    }

    ACPI_COMPANION_SET(&spi->dev, adev);
    spi->irq = -1;

    LIST_HEAD(resource_list);
    int ret = acpi_dev_get_resources(adev, &resource_list, acpi_spi_add_resource, spi);
    acpi_dev_free_resource_list(&resource_list);
    if (ret < 0 || !spi->max_speed_hz) {
        spi_dev_put(spi);
        return AE_OK;
    }

    adev->power.flags.ignore_parent = true;
    strlcpy(spi->modalias, acpi_device_hid(adev), sizeof(spi->modalias));
    if (spi_add_device(spi)) {
        adev->power.flags.ignore_parent = false;
        dev_err(&master->dev, "failed to add SPI device %s from ACPI\n", dev_name(&adev->dev));
        spi_dev_put(spi);
    }
    return AE_OK;
}

void acpi_register_spi_devices(struct spi_master *master)
{
    acpi_handle handle = ACPI_HANDLE(master->dev.parent);
    if (!handle)
        return;
    acpi_status status =
        acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1, acpi_spi_add_device, nullptr, master, nullptr);
    if (ACPI_FAILURE(status))
        dev_warn(&master->dev, "failed to enumerate SPI slaves\n");
}

int __unregister(struct device *dev, void *)
{
    spi_unregister_device(to_spi_device(dev));
    return 0;
}

void devm_spi_unregister(struct device *, void *res)
{
    spi_unregister_master(*static_cast<struct spi_master **>(res));
}

} // namespace

// ---- masters ---------------------------------------------------------------

extern "C" {

struct spi_master *spi_alloc_master(struct device *dev, unsigned size)
{
    if (!dev)
        return nullptr;
    auto *master = static_cast<struct spi_master *>(kzalloc(sizeof(struct spi_master) + size, GFP_KERNEL_CTX));
    if (!master)
        return nullptr;
    device_initialize(&master->dev);
    master->bus_num = -1;
    master->num_chipselect = 1;
    master->dev.class_ = &spi_master_class;
    master->dev.parent = get_device(dev);
    INIT_LIST_HEAD(&master->list);
    INIT_LIST_HEAD(&master->queue);
    spin_lock_init(&master->queue_lock);
    spi_master_set_devdata(master, &master[1]);
    return master;
}
EXPORT_SYMBOL_GPL(spi_alloc_master);

int spi_register_master(struct spi_master *master)
{
    struct device *dev = master->dev.parent;
    bool dynamic = false;

    if (!dev)
        return -ENODEV;
    if (master->num_chipselect == 0)
        return -EINVAL;

    if (master->bus_num < 0) {
        master->bus_num = (s16)atomic_sub_return(1, &dyn_bus_id);
        dynamic = true;
    }

    spin_lock_init(&master->bus_lock_spinlock);
    mutex_init(&master->bus_lock_mutex);
    master->bus_lock_flag = false;
    init_completion(&master->xfer_completion);
    if (!master->max_dma_len)
        master->max_dma_len = 2147483647;

    dev_set_name(&master->dev, "spi%u", (unsigned)master->bus_num);
    int status = device_add(&master->dev);
    if (status < 0)
        return status;
    dev_dbg(dev, "registered master %s%s\n", dev_name(&master->dev), dynamic ? " (dynamic)" : "");

    if (master->transfer) {
        dev_info(dev, "master is unqueued, this is deprecated\n");
    } else {
        status = spi_master_initialize_queue(master);
        if (status) {
            device_del(&master->dev);
            return status;
        }
    }

    mutex_lock(&board_lock);
    list_add_tail(&master->list, &spi_master_list);
    struct boardinfo *bi;
    list_for_each_entry(bi, &board_list, list)
        spi_match_master_to_boardinfo(master, &bi->board_info);
    mutex_unlock(&board_lock);

    acpi_register_spi_devices(master);
    return 0;
}
EXPORT_SYMBOL_GPL(spi_register_master);

int devm_spi_register_master(struct device *dev, struct spi_master *master)
{
    auto **ptr = static_cast<struct spi_master **>(
        devres_alloc(devm_spi_unregister, sizeof(struct spi_master *), GFP_KERNEL_CTX));
    if (!ptr)
        return -ENOMEM;
    int ret = spi_register_master(master);
    if (!ret) {
        *ptr = master;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return ret;
}
EXPORT_SYMBOL_GPL(devm_spi_register_master);

void spi_unregister_master(struct spi_master *master)
{
    if (master->queued && spi_destroy_queue(master))
        dev_err(&master->dev, "queue remove failed\n");

    mutex_lock(&board_lock);
    list_del(&master->list);
    mutex_unlock(&board_lock);

    device_for_each_child(&master->dev, nullptr, __unregister);
    device_unregister(&master->dev);
}
EXPORT_SYMBOL_GPL(spi_unregister_master);

int spi_master_suspend(struct spi_master *master)
{
    if (!master->queued)
        return 0;
    int ret = spi_stop_queue(master);
    if (ret)
        dev_err(&master->dev, "queue stop failed\n");
    return ret;
}
EXPORT_SYMBOL_GPL(spi_master_suspend);

int spi_master_resume(struct spi_master *master)
{
    if (!master->queued)
        return 0;
    int ret = spi_start_queue(master);
    if (ret)
        dev_err(&master->dev, "queue restart failed\n");
    return ret;
}
EXPORT_SYMBOL_GPL(spi_master_resume);

} // extern "C"

namespace {

int __spi_master_match(struct device *dev, const void *data)
{
    return spi_master_of(dev)->bus_num == *static_cast<const u16 *>(data);
}

} // namespace

extern "C" {

struct spi_master *spi_busnum_to_master(u16 bus_num)
{
    struct device *dev = class_find_device(&spi_master_class, nullptr, &bus_num, __spi_master_match);
    return dev ? spi_master_of(dev) : nullptr;
}
EXPORT_SYMBOL_GPL(spi_busnum_to_master);

struct spi_message *spi_get_next_queued_message(struct spi_master *master)
{
    unsigned long flags;
    spin_lock_irqsave(&master->queue_lock, flags);
    struct spi_message *next = list_first_entry_or_null(&master->queue, struct spi_message, queue);
    spin_unlock_irqrestore(&master->queue_lock, flags);
    return next;
}
EXPORT_SYMBOL_GPL(spi_get_next_queued_message);

void spi_finalize_current_message(struct spi_master *master)
{
    unsigned long flags;
    // Only the pump sets cur_msg, and not before this message is let go.
    struct spi_message *mesg = master->cur_msg;

    // The message's own clean-up comes before the pump may start the next
    // one: a driver finishing from an interrupt or a timer would otherwise
    // race the pump for the prepared mark and the DMA tables.
    spi_unmap_msg(master, mesg);
    if (master->cur_msg_prepared && master->unprepare_message) {
        int ret = master->unprepare_message(master, mesg);
        if (ret)
            dev_err(&master->dev, "failed to unprepare message: %d\n", ret);
    }
    master->cur_msg_prepared = false;

    spin_lock_irqsave(&master->queue_lock, flags);
    master->cur_msg = nullptr;
    queue_kthread_work(&master->kworker, &master->pump_messages);
    spin_unlock_irqrestore(&master->queue_lock, flags);

    mesg->state = nullptr;
    if (mesg->complete)
        mesg->complete(mesg->context);
}
EXPORT_SYMBOL_GPL(spi_finalize_current_message);

void spi_finalize_current_transfer(struct spi_master *master) { complete(&master->xfer_completion); }
EXPORT_SYMBOL_GPL(spi_finalize_current_transfer);

// ---- transfers ---------------------------------------------------------------

int spi_async_locked(struct spi_device *spi, struct spi_message *message)
{
    struct spi_master *master = spi->master;
    int ret = __spi_validate(spi, message);
    if (ret)
        return ret;
    unsigned long flags;
    spin_lock_irqsave(&master->bus_lock_spinlock, flags);
    message->spi = spi;
    ret = master->transfer(spi, message);
    spin_unlock_irqrestore(&master->bus_lock_spinlock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(spi_async_locked);

int spi_async(struct spi_device *spi, struct spi_message *message)
{
    struct spi_master *master = spi->master;
    int ret = __spi_validate(spi, message);
    if (ret)
        return ret;
    unsigned long flags;
    spin_lock_irqsave(&master->bus_lock_spinlock, flags);
    if (master->bus_lock_flag) {
        ret = -EBUSY;
    } else {
        message->spi = spi;
        ret = master->transfer(spi, message);
    }
    spin_unlock_irqrestore(&master->bus_lock_spinlock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(spi_async);

} // extern "C"

namespace {

void spi_complete(void *arg) { complete(static_cast<struct completion *>(arg)); }

int __spi_sync(struct spi_device *spi, struct spi_message *message, bool bus_locked)
{
    struct spi_master *master = spi->master;
    DECLARE_COMPLETION(done);

    message->complete = spi_complete;
    message->context = &done;

    if (!bus_locked)
        mutex_lock(&master->bus_lock_mutex);
    int status = spi_async_locked(spi, message);
    if (!bus_locked)
        mutex_unlock(&master->bus_lock_mutex);

    if (status == 0) {
        wait_for_completion(&done);
        status = message->status;
    }
    message->context = nullptr;
    return status;
}

} // namespace

extern "C" {

int spi_sync(struct spi_device *spi, struct spi_message *message) { return __spi_sync(spi, message, false); }
EXPORT_SYMBOL_GPL(spi_sync);

int spi_sync_locked(struct spi_device *spi, struct spi_message *message) { return __spi_sync(spi, message, true); }
EXPORT_SYMBOL_GPL(spi_sync_locked);

int spi_bus_lock(struct spi_master *master)
{
    mutex_lock(&master->bus_lock_mutex);
    unsigned long flags;
    spin_lock_irqsave(&master->bus_lock_spinlock, flags);
    master->bus_lock_flag = true;
    spin_unlock_irqrestore(&master->bus_lock_spinlock, flags);
    // The mutex stays held: plain spi_sync callers wait until the unlock.
    return 0;
}
EXPORT_SYMBOL_GPL(spi_bus_lock);

int spi_bus_unlock(struct spi_master *master)
{
    unsigned long flags;
    spin_lock_irqsave(&master->bus_lock_spinlock, flags);
    master->bus_lock_flag = false;
    spin_unlock_irqrestore(&master->bus_lock_spinlock, flags);
    mutex_unlock(&master->bus_lock_mutex);
    return 0;
}
EXPORT_SYMBOL_GPL(spi_bus_unlock);

int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx)
{
    u8 *local_buf;
    const unsigned total = n_tx + n_rx;
    // A total that wraps is no length at all.
    if (total < n_tx)
        return -EINVAL;

    // The shared buffer only if nobody has it: a caller never waits on
    // another's transfer for the sake of 64 bytes.
    if (total > SPI_BUFSIZ || !mutex_trylock(&buf_lock)) {
        local_buf = static_cast<u8 *>(
            kmalloc(total > SPI_BUFSIZ ? total : SPI_BUFSIZ, GFP_KERNEL_CTX | GFP_ZONE_DMA));
        if (!local_buf)
            return -ENOMEM;
    } else {
        local_buf = buf;
    }

    struct spi_message message;
    struct spi_transfer x[2] = {};
    spi_message_init(&message);
    if (n_tx) {
        x[0].len = n_tx;
        spi_message_add_tail(&x[0], &message);
    }
    if (n_rx) {
        x[1].len = n_rx;
        spi_message_add_tail(&x[1], &message);
    }

    memcpy(local_buf, txbuf, n_tx);
    x[0].tx_buf = local_buf;
    x[1].rx_buf = local_buf + n_tx;

    int status = spi_sync(spi, &message);
    if (status == 0)
        memcpy(rxbuf, x[1].rx_buf, n_rx);

    if (local_buf == buf)
        mutex_unlock(&buf_lock);
    else
        kfree(local_buf);
    return status;
}
EXPORT_SYMBOL_GPL(spi_write_then_read);

} // extern "C"

namespace {

struct device *spi_dma_device(struct spi_master *master, struct dma_chan *chan)
{
    if (chan && chan->device && chan->device->dev)
        return chan->device->dev;
    return master->dev.parent;
}

int __init spi_init(void)
{
    buf = static_cast<u8 *>(kmalloc(SPI_BUFSIZ, GFP_KERNEL_CTX));
    if (!buf)
        return -ENOMEM;
    int status = bus_register(&spi_bus_type);
    if (status < 0)
        goto err_bus;
    status = class_register(&spi_master_class);
    if (status < 0)
        goto err_class;
    return 0;

err_class:
    bus_unregister(&spi_bus_type);
err_bus:
    kfree(buf);
    buf = nullptr;
    return status;
}

} // namespace

// Before the controllers' drivers, which register at device time.
postcore_initcall(spi_init);
