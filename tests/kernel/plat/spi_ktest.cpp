// The SPI core against the test module's loopback controllers: the ACPI
// controller TVXS0001 (its slaves from the test SSDT, chip select by
// set_cs, powered by the pump through runtime PM) and the module's own
// controller (a board-described device at chip select 0, DMA mapping for
// transfers of 16 bytes or more in pieces of at most 64).
//
// The first case loads the module and the last unloads it; the cases in
// between use the masters it registered.  No case depends on time: every
// wait is for a condition, bounded only to call a hang a failure.
#include <tovix/completion.h>
#include <tovix/acpi_bus.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gpio.h>
#include <tovix/kmod.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/platform_device.h>
#include <tovix/pm_runtime.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spi/spi.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>

#include "../../modules/spi_test.h"
#include "../fs/path_ops.h"
#include "../fs/sysfs_mount.h"

extern "C" long sys_delete_module(const char __user *name_user, unsigned int flags);

namespace {

constexpr u16 ACPI_BUS = 32766;
constexpr u16 OWN_BUS = 32765;

// "Hung" bounds: far beyond any run, in 1 ms steps.
constexpr int HUNG_MS = 60000;

template <typename F> bool wait_until(F cond)
{
    for (int i = 0; i < HUNG_MS; i++) {
        if (cond())
            return true;
        msleep(1);
    }
    return cond();
}

struct spi_master *master_of_bus(u16 bus)
{
    struct spi_master *m = spi_busnum_to_master(bus);
    if (m)
        spi_master_put(m); // the module holds it for as long as the suite runs
    return m;
}

struct spi_loop *loop_of(struct spi_master *m) { return static_cast<struct spi_loop *>(spi_master_get_devdata(m)); }

struct spi_device *spi_by_name(const char *name)
{
    struct device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, name);
    if (!dev)
        return nullptr;
    put_device(dev);
    return to_spi_device(dev);
}

// The device the module described by board information on its own bus.
struct spi_device *own_dev() { return spi_by_name("spi32765.0"); }
// The ACPI slave at chip select 1 (mode 3, interrupt 17) and the
// active-high one at chip select 2.
struct spi_device *acpi_dev0() { return spi_by_name("spi-TVXS1001:00"); }
struct spi_device *acpi_dev1() { return spi_by_name("spi-TVXS1002:00"); }

// The master's pump has gone idle: nothing queued, nothing current.
bool master_idle(struct spi_master *m)
{
    unsigned long flags;
    spin_lock_irqsave(&m->queue_lock, flags);
    bool idle = !m->busy && !m->cur_msg && list_empty(&m->queue);
    spin_unlock_irqrestore(&m->queue_lock, flags);
    return idle;
}

void fill(u8 *p, unsigned n, u8 seed)
{
    for (unsigned i = 0; i < n; i++)
        p[i] = (u8)(seed + i * 7);
}

// ---- buses and devices -----------------------------------------------------

void buses_numbered_from_the_top(ktest *t)
{
    KT_EXPECT_EQ(t, request_module("spi_test"), 0);
    struct spi_master *a = master_of_bus(ACPI_BUS);
    struct spi_master *b = master_of_bus(OWN_BUS);
    KT_EXPECT(t, a && b);
    if (!a || !b)
        return;
    KT_EXPECT_STREQ(t, dev_name(&a->dev), "spi32766");
    KT_EXPECT_STREQ(t, dev_name(&b->dev), "spi32765");
    KT_EXPECT_STREQ(t, dev_name(a->dev.parent), SPI_LOOP_ACPI_NAME);
    KT_EXPECT_STREQ(t, dev_name(b->dev.parent), SPI_LOOP_PDEV_NAME);
    KT_EXPECT(t, a->dev.class_ == &spi_master_class);
    KT_EXPECT(t, a->queued && b->queued);
    KT_EXPECT_EQ(t, b->max_dma_len, 64);
    // No third dynamic bus, and no bus by a number never given.
    KT_EXPECT(t, spi_busnum_to_master(32764) == nullptr);
    KT_EXPECT(t, spi_busnum_to_master(0) == nullptr);

    // The board-described device: named after master and chip select,
    // set up with the defaults, bound to the test driver.
    struct spi_device *d = own_dev();
    KT_EXPECT(t, d != nullptr);
    if (d) {
        KT_EXPECT_EQ(t, d->bits_per_word, 8);
        KT_EXPECT_EQ(t, d->max_speed_hz, 1000000);
        KT_EXPECT(t, d->dev.driver != nullptr);
        KT_EXPECT(t, spi_get_device_id(d) && !strcmp(spi_get_device_id(d)->name, SPI_LOOP_DEV_DRIVER));
    }
}

void acpi_slaves(ktest *t)
{
    struct spi_master *a = master_of_bus(ACPI_BUS);
    KT_EXPECT(t, a != nullptr);
    if (!a)
        return;
    struct {
        const char *name;
        u8 cs;
        u32 hz;
        u16 mode;
        int irq;
        unsigned long id;
    } rows[] = {
        {"spi-TVXS1001:00", 1, 1000000, SPI_MODE_PHASE | SPI_MODE_POLARITY, 17, 1},
        {"spi-TVXS1002:00", 2, 500000, SPI_MODE_CS_HIGH, -1, 2},
    };
    for (const auto &r : rows) {
        struct spi_device *s = spi_by_name(r.name);
        KT_EXPECT(t, s != nullptr);
        if (!s) {
            ktest_fail(t, __FILE__, __LINE__, "no %s", r.name);
            continue;
        }
        KT_EXPECT(t, s->master == a);
        KT_EXPECT_EQ(t, s->chip_select, r.cs);
        KT_EXPECT_EQ(t, s->max_speed_hz, r.hz);
        KT_EXPECT_EQ(t, s->mode, r.mode);
        KT_EXPECT_EQ(t, s->irq, r.irq);
        KT_EXPECT(t, ACPI_COMPANION(&s->dev) != nullptr);
        if (ACPI_COMPANION(&s->dev))
            KT_EXPECT(t, ACPI_COMPANION(&s->dev)->power.flags.ignore_parent);
        KT_EXPECT(t, s->dev.driver != nullptr);
        const struct spi_device_id *id = spi_get_device_id(s);
        KT_EXPECT(t, id && id->driver_data == r.id);
    }
    // A connection without a speed is dropped; a slave not present is
    // skipped: neither becomes a device.
    KT_EXPECT(t, spi_by_name("spi-TVXS1003:00") == nullptr);
    KT_EXPECT(t, spi_by_name("spi-TVXS1004:00") == nullptr);
}

void modalias_in_sysfs(ktest *t)
{
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    char buf[128];
    KT_EXPECT(t, sys.read("bus/spi/devices/spi32765.0/modalias", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "spi:" SPI_LOOP_DEV_DRIVER "\n");
    // An ACPI slave shows its firmware identity instead.
    KT_EXPECT(t, sys.read("bus/spi/devices/spi-TVXS1001:00/modalias", buf, sizeof(buf)) > 0);
    KT_EXPECT(t, !strncmp(buf, "acpi:TVXS1001:", 14));
    KT_EXPECT(t, sys.exists("class/spi_master/spi32766"));
    KT_EXPECT(t, sys.exists("class/spi_master/spi32765"));
    KT_EXPECT(t, sys.exists("bus/spi/drivers/" SPI_LOOP_DEV_DRIVER "/spi32765.0"));
}

void device_add_and_setup_refusals(ktest *t)
{
    // The ACPI controller: four chip selects, 1 and 2 taken by its slaves.
    struct spi_master *b = master_of_bus(ACPI_BUS);
    KT_EXPECT(t, b != nullptr);
    if (!b)
        return;
    struct {
        const char *what;
        u8 cs;
        u16 mode;
        int expect;
        u16 mode_after;
    } rows[] = {
        {"chip select equal to the count", 4, 0, -EINVAL, 0},
        {"chip select in use", 1, 0, -EBUSY, 0},
        {"dual and quad transmit", 0, SPI_MODE_TX_DUAL | SPI_MODE_TX_QUAD, -EINVAL, 0},
        {"dual and quad receive", 0, SPI_MODE_RX_DUAL | SPI_MODE_RX_QUAD, -EINVAL, 0},
        {"3-wire with dual", 0, SPI_MODE_3WIRE | SPI_MODE_TX_DUAL, -EINVAL, 0},
        {"unsupported loop mode", 0, SPI_MODE_LOOP, -EINVAL, 0},
        // The controller lacks quad: the bit is dropped, the device added.
        {"unsupported quad ignored", 0, SPI_MODE_RX_QUAD | SPI_MODE_PHASE, 0, SPI_MODE_PHASE},
        // Once removed, the chip select is free again.
        {"chip select given back", 0, 0, 0, 0},
    };
    for (const auto &r : rows) {
        struct spi_device *s = spi_alloc_device(b);
        KT_EXPECT(t, s != nullptr);
        if (!s)
            return;
        s->chip_select = r.cs;
        s->mode = r.mode;
        strlcpy(s->modalias, "tovix-spi-none", sizeof(s->modalias));
        int got = spi_add_device(s);
        if (got != r.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", r.what, got, r.expect);
        if (got == 0) {
            KT_EXPECT_EQ(t, s->mode, r.mode_after);
            spi_unregister_device(s);
        } else {
            spi_dev_put(s);
        }
    }
    KT_EXPECT(t, spi_alloc_master(nullptr, 0) == nullptr);
}

// Board information names a device on a bus: a registered master gets it
// at once.  (The entry stays, for a bus number never given again.)
void board_info_on_a_registered_bus(ktest *t)
{
    KT_EXPECT_EQ(t, spi_register_board_info(nullptr, 0), -EINVAL);
    struct spi_board_info bi = {};
    strlcpy(bi.modalias, SPI_LOOP_DEV_DRIVER, sizeof(bi.modalias));
    bi.bus_num = ACPI_BUS;
    bi.chip_select = 3;
    bi.max_speed_hz = 2000000;
    bi.mode = SPI_MODE_PHASE;
    bi.irq = 5;
    KT_EXPECT_EQ(t, spi_register_board_info(&bi, 1), 0);
    struct spi_device *s = spi_by_name("spi32766.3");
    KT_EXPECT(t, s != nullptr);
    if (!s)
        return;
    KT_EXPECT_EQ(t, s->max_speed_hz, 2000000);
    KT_EXPECT_EQ(t, s->mode, SPI_MODE_PHASE);
    KT_EXPECT_EQ(t, s->irq, 5);
    KT_EXPECT(t, s->dev.driver != nullptr);
    KT_EXPECT_STREQ(t, s->modalias, SPI_LOOP_DEV_DRIVER);
    spi_unregister_device(s);
    KT_EXPECT(t, spi_by_name("spi32766.3") == nullptr);
}

int unqueued_calls;

int unqueued_transfer(struct spi_device *, struct spi_message *msg)
{
    unqueued_calls++;
    msg->actual_length = msg->frame_length;
    msg->status = 0;
    if (msg->complete)
        msg->complete(msg->context);
    return 0;
}

// Registration on a fixed bus number: a master with its own transfer gets
// no queue (and says so), a real-time one a FIFO pump, a master without
// chip selects none at all.
void fixed_bus_registration(ktest *t)
{
    struct platform_device *pdev = platform_device_register_simple("spi-fixed", PLATFORM_DEVID_NONE, nullptr, 0);
    KT_EXPECT(t, !IS_ERR(pdev));
    if (IS_ERR(pdev))
        return;
    struct {
        const char *what;
        s16 bus;
        u16 num_cs;
        bool own_transfer, rt;
        int expect;
        const char *log;
    } rows[] = {
        {"no chip selects", 7, 0, false, false, -EINVAL, nullptr},
        {"own transfer", 7, 1, true, false, 0, "master is unqueued, this is deprecated"},
        {"real-time pump", 8, 1, false, true, 0, "will run message pump with realtime priority"},
    };
    for (const auto &r : rows) {
        struct spi_master *m = spi_alloc_master(&pdev->dev, 0);
        KT_EXPECT(t, m != nullptr);
        if (!m)
            break;
        m->bus_num = r.bus;
        m->num_chipselect = r.num_cs;
        m->rt = r.rt;
        if (r.own_transfer)
            m->transfer = unqueued_transfer;
        else
            m->transfer_one = [](struct spi_master *, struct spi_device *, struct spi_transfer *) { return 0; };
        ktest_capture_begin();
        int got = spi_register_master(m);
        const char *log = ktest_capture_end();
        if (got != r.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d", r.what, got);
        if (got) {
            spi_master_put(m);
            continue;
        }
        if (r.log && (!log || !strstr(log, r.log)))
            ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\"", r.what, r.log);
        char name[16];
        snprintf(name, sizeof(name), "spi%d", r.bus);
        KT_EXPECT_STREQ(t, dev_name(&m->dev), name);
        struct spi_master *found = spi_busnum_to_master((u16)r.bus);
        KT_EXPECT(t, found == m);
        spi_master_put(found);
        KT_EXPECT_EQ(t, m->queued, !r.own_transfer);
        if (r.rt && m->kworker_task) {
            KT_EXPECT_EQ(t, m->kworker_task->policy, SCHED_FIFO);
            KT_EXPECT_EQ(t, m->kworker_task->rt_priority, 99);
        }

        struct spi_board_info bi = {};
        strlcpy(bi.modalias, "spi-fixed-dev", sizeof(bi.modalias));
        bi.bus_num = (u16)r.bus;
        struct spi_device *d = spi_new_device(m, &bi);
        KT_EXPECT(t, d != nullptr);
        if (d) {
            unqueued_calls = 0;
            u8 b[2] = {1, 2};
            KT_EXPECT_EQ(t, spi_write_then_read(d, b, 1, b + 1, 1), 0);
            KT_EXPECT_EQ(t, unqueued_calls, r.own_transfer ? 1 : 0);
        }
        spi_unregister_master(m);
        KT_EXPECT(t, spi_busnum_to_master((u16)r.bus) == nullptr);
    }
    platform_device_unregister(pdev);
}

// ---- transfers ---------------------------------------------------------------

void loopback_and_late_completion(ktest *t)
{
    struct spi_device *d = own_dev();
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct spi_loop *loop = loop_of(d->master);
    spi_loop_reset_log(loop);

    u8 tx0[12], rx0[12] = {}, rx1[5] = {}, tx2[3], rx3[7] = {};
    fill(tx0, sizeof(tx0), 0x10);
    fill(tx2, sizeof(tx2), 0x40);
    struct spi_transfer x[4] = {};
    x[0].tx_buf = tx0;
    x[0].rx_buf = rx0;
    x[0].len = sizeof(tx0);
    x[1].rx_buf = rx1; // the echo of what went out before
    x[1].len = sizeof(rx1);
    x[1].speed_hz = 400000;
    x[2].tx_buf = tx2;
    x[2].len = sizeof(tx2);
    x[2].bits_per_word = 8;
    x[3].rx_buf = rx3;
    x[3].len = sizeof(rx3);
    struct spi_message m;
    spi_message_init(&m);
    for (auto &xf : x)
        spi_message_add_tail(&xf, &m);

    KT_EXPECT_EQ(t, spi_sync(d, &m), 0);
    KT_EXPECT_EQ(t, m.status, 0);
    KT_EXPECT_EQ(t, m.actual_length, 12 + 5 + 3 + 7);
    KT_EXPECT_EQ(t, m.frame_length, 12 + 5 + 3 + 7);
    KT_EXPECT(t, m.context == nullptr);
    KT_EXPECT_EQ(t, memcmp(rx0, tx0, sizeof(tx0)), 0);
    KT_EXPECT_EQ(t, memcmp(rx1, tx0, sizeof(rx1)), 0);
    for (unsigned i = 0; i < sizeof(rx3); i++)
        KT_EXPECT_EQ(t, rx3[i], tx2[i % sizeof(tx2)]);

    // Every other transfer came back from the timer; each got the
    // device's word size and its own or the device's speed.
    KT_EXPECT_EQ(t, loop->nlog, 4);
    unsigned late = 0;
    for (unsigned i = 0; i < 4 && i < loop->nlog; i++) {
        late += loop->log[i].deferred;
        if (i)
            KT_EXPECT(t, loop->log[i].deferred != loop->log[i - 1].deferred);
        KT_EXPECT_EQ(t, loop->log[i].bits_per_word, 8);
        KT_EXPECT_EQ(t, loop->log[i].speed_hz, i == 1 ? 400000u : 1000000u);
    }
    KT_EXPECT_EQ(t, late, 2);
    // Chip select 0, active low: down for the message, up after it.
    KT_EXPECT_EQ(t, loop->cs_events, 2);
    KT_EXPECT_EQ(t, loop->cs_log[0], 0 << 1 | 0);
    KT_EXPECT_EQ(t, loop->cs_log[1], 0 << 1 | 1);
    KT_EXPECT(t, loop->cs_level[0]);

    // A refused message never reaches the controller.
    struct spi_transfer bad = {};
    bad.tx_buf = tx0;
    bad.len = 3;
    bad.bits_per_word = 16;
    spi_message_init(&m);
    spi_message_add_tail(&bad, &m);
    spi_loop_reset_log(loop);
    KT_EXPECT_EQ(t, spi_sync(d, &m), -EINVAL);
    KT_EXPECT_EQ(t, spi_async(d, &m), -EINVAL);
    KT_EXPECT_EQ(t, loop->nlog, 0);
    KT_EXPECT_EQ(t, loop->cs_events, 0);
}

void cs_change_and_polarity(ktest *t)
{
    struct spi_device *d = own_dev();
    struct spi_device *hi = acpi_dev1();
    KT_EXPECT(t, d && hi);
    if (!d || !hi)
        return;
    struct spi_loop *loop = loop_of(d->master);
    u8 b[3][4];
    for (int i = 0; i < 3; i++)
        fill(b[i], 4, (u8)i);

    struct {
        const char *what;
        bool change[3];
        unsigned events;
        u8 log[6];
        bool level_after; // the line's level once the message completed
    } rows[] = {
        {"no change", {false, false, false}, 2, {0, 1}, true},
        {"change in the middle", {false, true, false}, 4, {0, 1, 0, 1}, true},
        {"change on the last transfer keeps it asserted", {false, false, true}, 1, {0}, false},
    };
    for (const auto &r : rows) {
        spi_loop_reset_log(loop);
        struct spi_transfer x[3] = {};
        struct spi_message m;
        spi_message_init(&m);
        for (int i = 0; i < 3; i++) {
            x[i].tx_buf = b[i];
            x[i].len = 4;
            x[i].cs_change = r.change[i];
            spi_message_add_tail(&x[i], &m);
        }
        KT_EXPECT_EQ(t, spi_sync(d, &m), 0);
        if (loop->cs_events != r.events)
            ktest_fail(t, __FILE__, __LINE__, "%s: %u events", r.what, loop->cs_events);
        for (unsigned i = 0; i < r.events && i < loop->cs_events; i++)
            if (loop->cs_log[i] != r.log[i])
                ktest_fail(t, __FILE__, __LINE__, "%s: event %u is %u", r.what, i, loop->cs_log[i]);
        if (loop->cs_level[0] != r.level_after)
            ktest_fail(t, __FILE__, __LINE__, "%s: line left at %d", r.what, loop->cs_level[0]);
    }
    // The next message releases the line it was left holding.
    struct spi_transfer x = {};
    x.tx_buf = b[0];
    x.len = 4;
    struct spi_message m;
    spi_message_init(&m);
    spi_message_add_tail(&x, &m);
    KT_EXPECT_EQ(t, spi_sync(d, &m), 0);
    KT_EXPECT(t, loop->cs_level[0]);

    // An active-high chip select is driven high while asserted.
    struct spi_loop *aloop = loop_of(hi->master);
    spi_loop_reset_log(aloop);
    spi_message_init(&m);
    x.cs_change = 0;
    spi_message_add_tail(&x, &m);
    KT_EXPECT_EQ(t, spi_sync(hi, &m), 0);
    KT_EXPECT_EQ(t, aloop->cs_events, 2);
    KT_EXPECT_EQ(t, aloop->cs_log[0], 2 << 1 | 1);
    KT_EXPECT_EQ(t, aloop->cs_log[1], 2 << 1 | 0);
}

// Chip select 1 of the module's own master is a GPIO line: the levels go
// to the GPIO chip, never to set_cs.
void gpio_chip_select(ktest *t)
{
    struct spi_device *d = spi_by_name("spi32765.1");
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct spi_loop *loop = loop_of(d->master);
    KT_EXPECT(t, gpio_is_valid(loop->cs_gpio));
    KT_EXPECT_EQ(t, d->cs_gpio, loop->cs_gpio);
    u8 b[4] = {9, 8, 7, 6};
    struct {
        const char *what;
        bool last_change;
        unsigned events;
        u8 log[2];
    } rows[] = {
        {"a plain message", false, 2, {0, 1}},
        {"left asserted by the last transfer", true, 1, {0}},
        {"released by the next message", false, 2, {0, 1}},
    };
    for (const auto &r : rows) {
        spi_loop_reset_log(loop);
        struct spi_transfer x = {};
        x.tx_buf = b;
        x.len = sizeof(b);
        x.cs_change = r.last_change;
        struct spi_message m;
        spi_message_init(&m);
        spi_message_add_tail(&x, &m);
        KT_EXPECT_EQ(t, spi_sync(d, &m), 0);
        KT_EXPECT_EQ(t, loop->cs_events, 0);
        if (loop->gpio_events != r.events)
            ktest_fail(t, __FILE__, __LINE__, "%s: %u levels written", r.what, loop->gpio_events);
        for (unsigned i = 0; i < r.events && i < loop->gpio_events; i++)
            if (loop->gpio_log[i] != r.log[i])
                ktest_fail(t, __FILE__, __LINE__, "%s: level %u is %u", r.what, i, loop->gpio_log[i]);
    }
}

struct locked_sender {
    struct spi_device *spi;
    struct spi_message msg;
    struct spi_transfer xfer;
    u8 data[4];
    int status;
    struct completion done;
};

int locked_sender_body(void *arg)
{
    auto *s = static_cast<locked_sender *>(arg);
    s->status = spi_sync(s->spi, &s->msg);
    complete(&s->done);
    return 0;
}

bool mutex_has_waiter(struct mutex *m)
{
    unsigned long flags;
    spin_lock_irqsave(&m->wait_lock, flags);
    bool any = !list_empty(&m->wait_list);
    spin_unlock_irqrestore(&m->wait_lock, flags);
    return any;
}

void bus_lock(ktest *t)
{
    struct spi_device *d = own_dev();
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct spi_master *master = d->master;
    struct spi_loop *loop = loop_of(master);

    auto *other = static_cast<locked_sender *>(kzalloc(sizeof(locked_sender), GFP_KERNEL_CTX));
    KT_EXPECT(t, other != nullptr);
    if (!other)
        return;
    other->spi = d;
    other->data[0] = 0xEE;
    other->xfer.tx_buf = other->data;
    other->xfer.len = 4;
    spi_message_init(&other->msg);
    spi_message_add_tail(&other->xfer, &other->msg);
    init_completion(&other->done);

    spi_loop_reset_log(loop);
    KT_EXPECT_EQ(t, spi_bus_lock(master), 0);

    // A plain asynchronous client is turned away at once.
    u8 mine[4] = {0xA1};
    struct spi_transfer x = {};
    x.tx_buf = mine;
    x.len = 4;
    struct spi_message m;
    spi_message_init(&m);
    spi_message_add_tail(&x, &m);
    KT_EXPECT_EQ(t, spi_async(d, &m), -EBUSY);

    // A plain synchronous client waits for the lock.
    struct task_struct *k = kthread_run(locked_sender_body, other, "spi-locked");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k)) {
        spi_bus_unlock(master);
        kfree(other);
        return;
    }
    KT_EXPECT(t, wait_until([&] { return mutex_has_waiter(&master->bus_lock_mutex); }));

    // The holder's own messages run meanwhile.
    for (u8 i = 0; i < 3; i++) {
        mine[0] = (u8)(0xA1 + i);
        spi_message_init(&m);
        spi_message_add_tail(&x, &m);
        KT_EXPECT_EQ(t, spi_sync_locked(d, &m), 0);
    }
    KT_EXPECT(t, !completion_done(&other->done));
    KT_EXPECT_EQ(t, loop->nlog, 3);

    KT_EXPECT_EQ(t, spi_bus_unlock(master), 0);
    wait_for_completion(&other->done);
    KT_EXPECT_EQ(t, other->status, 0);
    KT_EXPECT_EQ(t, loop->nlog, 4);
    const u8 order[] = {0xA1, 0xA2, 0xA3, 0xEE};
    for (unsigned i = 0; i < 4 && i < loop->nlog; i++)
        KT_EXPECT_EQ(t, loop->log[i].first_tx, order[i]);

    // Unlocked again: the asynchronous path is open.
    mine[0] = 0xA5;
    DECLARE_COMPLETION(done);
    spi_message_init(&m);
    spi_message_add_tail(&x, &m);
    m.complete = [](void *c) { complete(static_cast<struct completion *>(c)); };
    m.context = &done;
    KT_EXPECT_EQ(t, spi_async(d, &m), 0);
    wait_for_completion(&done);
    KT_EXPECT_EQ(t, m.status, 0);
    kfree(other);
}

void write_then_read_buffers(ktest *t)
{
    struct spi_device *d = own_dev();
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct spi_loop *loop = loop_of(d->master);
    u8 out[2] = {0x5A, 0xC3};
    u8 in[80];

    // The shared buffer is reused while it is free, so both 64-byte calls
    // send from one place; 65 bytes need a buffer of their own.
    struct {
        unsigned n_rx;
        bool shared;
    } rows[] = {{62, true}, {62, true}, {63, false}, {1, true}, {78, false}};
    const void *shared = nullptr;
    // Between calls the suite takes small blocks of its own: a call that
    // allocated and freed its buffer would find that block taken and send
    // from another address, while the shared buffer never moves.
    void *held[8 * 5] = {};
    unsigned nheld = 0;
    for (const auto &r : rows) {
        for (int i = 0; i < 8 && nheld < sizeof(held) / sizeof(held[0]); i++)
            held[nheld++] = kmalloc(64, GFP_KERNEL_CTX);
        spi_loop_reset_log(loop);
        memset(in, 0, sizeof(in));
        KT_EXPECT_EQ(t, spi_write_then_read(d, out, 2, in, r.n_rx), 0);
        KT_EXPECT_EQ(t, loop->nlog, 2);
        if (loop->nlog != 2)
            continue;
        KT_EXPECT_EQ(t, loop->log[0].len, 2);
        KT_EXPECT_EQ(t, loop->log[1].len, r.n_rx);
        // One buffer: the receive half lies just behind the transmit half.
        KT_EXPECT(t, static_cast<const u8 *>(loop->log[0].tx_buf) + 2 == loop->log[1].rx_buf);
        if (r.shared) {
            if (!shared)
                shared = loop->log[0].tx_buf;
            KT_EXPECT(t, loop->log[0].tx_buf == shared);
        } else {
            KT_EXPECT(t, loop->log[0].tx_buf != shared);
        }
        for (unsigned i = 0; i < r.n_rx; i++)
            if (in[i] != out[i % 2]) {
                ktest_fail(t, __FILE__, __LINE__, "%u in: byte %u is %#x", r.n_rx, i, in[i]);
                break;
            }
        KT_EXPECT_EQ(t, in[r.n_rx], 0);
    }
    for (unsigned i = 0; i < nheld; i++)
        kfree(held[i]);

    // Nothing to send: only the receive transfer goes out.
    spi_loop_reset_log(loop);
    KT_EXPECT_EQ(t, spi_write_then_read(d, nullptr, 0, in, 4), 0);
    KT_EXPECT_EQ(t, loop->nlog, 1);
    // A total that wraps is refused before anything is sent.
    KT_EXPECT_EQ(t, spi_write_then_read(d, out, 2, in, 0xFFFFFFFFu), -EINVAL);
}

struct wtr_call {
    struct spi_device *spi;
    u8 out[2];
    u8 in[2];
    int status;
    struct completion done;
};

int wtr_body(void *arg)
{
    auto *c = static_cast<wtr_call *>(arg);
    c->status = spi_write_then_read(c->spi, c->out, 2, c->in, 2);
    complete(&c->done);
    return 0;
}

// While one caller's transfer holds the shared buffer, another small call
// never waits for it: it sends from a buffer of its own.
void write_then_read_buffer_busy(ktest *t)
{
    struct spi_device *slow = acpi_dev0();
    struct spi_device *d = own_dev();
    KT_EXPECT(t, slow && d);
    if (!slow || !d)
        return;
    struct spi_loop *sloop = loop_of(slow->master);
    struct spi_loop *loop = loop_of(d->master);
    auto *c = static_cast<wtr_call *>(kzalloc(sizeof(wtr_call), GFP_KERNEL_CTX));
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    c->spi = slow;
    c->out[0] = 0x11;
    c->out[1] = 0x22;
    init_completion(&c->done);
    reinit_completion(&sloop->release);
    sloop->hold_next = true;
    struct task_struct *k = kthread_run(wtr_body, c, "spi-wtr");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k)) {
        sloop->hold_next = false;
        kfree(c);
        return;
    }
    KT_EXPECT(t, wait_until([&] { return READ_ONCE(sloop->held); }));
    const void *shared = sloop->held_tx;

    u8 out[2] = {0x33, 0x44}, in[2] = {};
    spi_loop_reset_log(loop);
    KT_EXPECT_EQ(t, spi_write_then_read(d, out, 2, in, 2), 0);
    KT_EXPECT_EQ(t, loop->nlog, 2);
    KT_EXPECT(t, loop->nlog && loop->log[0].tx_buf != shared);
    KT_EXPECT(t, in[0] == 0x33 && in[1] == 0x44);

    complete(&sloop->release);
    wait_for_completion(&c->done);
    KT_EXPECT_EQ(t, c->status, 0);
    KT_EXPECT(t, c->in[0] == 0x11 && c->in[1] == 0x22);
    // Free again: the next small call sends from the held caller's buffer.
    spi_loop_reset_log(loop);
    KT_EXPECT_EQ(t, spi_write_then_read(d, out, 2, in, 2), 0);
    KT_EXPECT(t, loop->nlog && loop->log[0].tx_buf == shared);
    kfree(c);
}

// A transfer the controller never finishes ends its message with
// -ETIMEDOUT once its time is up (twice the wire time plus 100 ms), the
// chip select let go; the controller's next message is unaffected.
void transfer_timeout(ktest *t)
{
    struct spi_device *d = own_dev();
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct spi_loop *loop = loop_of(d->master);
    u8 b[4] = {4, 3, 2, 1};
    struct spi_transfer x[2] = {};
    x[0].tx_buf = b;
    x[0].len = sizeof(b);
    x[1].tx_buf = b;
    x[1].len = sizeof(b);
    struct spi_message m;
    spi_message_init(&m);
    spi_message_add_tail(&x[0], &m);
    spi_message_add_tail(&x[1], &m);
    spi_loop_reset_log(loop);
    loop->drop_next = true;
    ktest_capture_begin();
    int got = spi_sync(d, &m);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, got, -ETIMEDOUT);
    KT_EXPECT(t, log && strstr(log, "SPI transfer timed out"));
    // Nothing after the lost transfer ran, and nothing of it was counted.
    KT_EXPECT_EQ(t, loop->nlog, 0);
    KT_EXPECT_EQ(t, m.actual_length, 0);
    KT_EXPECT(t, loop->cs_level[0]);

    spi_message_init(&m);
    spi_message_add_tail(&x[0], &m);
    KT_EXPECT_EQ(t, spi_sync(d, &m), 0);
    KT_EXPECT_EQ(t, loop->nlog, 1);
}

// A controller that must always move data both ways gets scratch buffers
// for the side a transfer lacks: a zeroed one to send, one to receive into.
void dummy_buffers(ktest *t)
{
    struct spi_device *d = own_dev();
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct spi_master *master = d->master;
    struct spi_loop *loop = loop_of(master);
    KT_EXPECT(t, wait_until([&] { return master_idle(master); }));
    const u16 flags = master->flags;
    master->flags = flags | SPI_CTRL_MUST_TX | SPI_CTRL_MUST_RX;

    u8 tx[10], rx[24];
    fill(tx, sizeof(tx), 0x21);
    memset(rx, 0xFF, sizeof(rx));
    struct spi_transfer x[2] = {};
    x[0].tx_buf = tx;
    x[0].len = sizeof(tx);
    x[1].rx_buf = rx;
    x[1].len = sizeof(rx);
    struct spi_message m;
    spi_message_init(&m);
    spi_message_add_tail(&x[0], &m);
    spi_message_add_tail(&x[1], &m);
    spi_loop_reset_log(loop);
    KT_EXPECT_EQ(t, spi_sync(d, &m), 0);
    KT_EXPECT_EQ(t, loop->nlog, 2);
    KT_EXPECT(t, x[0].rx_buf != nullptr && x[0].rx_buf != tx);
    KT_EXPECT(t, x[1].tx_buf != nullptr && x[1].tx_buf != rx);
    // The receive side was sent zeros, not the bytes sent before.
    for (unsigned i = 0; i < sizeof(rx); i++)
        if (rx[i] != 0) {
            ktest_fail(t, __FILE__, __LINE__, "byte %u received %#x", i, rx[i]);
            break;
        }
    // The scratch buffers go when the queue runs dry.
    KT_EXPECT(t, wait_until([&] { return master_idle(master); }));
    KT_EXPECT(t, master->dummy_tx == nullptr && master->dummy_rx == nullptr);
    master->flags = flags;
}

// ---- the queue across suspend ---------------------------------------------------

struct counted_msg {
    struct spi_message msg;
    struct spi_transfer xfer;
    u8 data[8];
    atomic_t *completions;
    int calls;
};

void counted_complete(void *arg)
{
    auto *c = static_cast<counted_msg *>(arg);
    c->calls++;
    atomic_inc(c->completions);
}

void queue_across_suspend(ktest *t)
{
    struct spi_device *d = acpi_dev0();
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct spi_master *master = d->master;
    struct spi_loop *loop = loop_of(master);
    struct device *ctl = master->dev.parent;
    const struct dev_pm_ops *pm = ctl->driver ? ctl->driver->pm : nullptr;
    KT_EXPECT(t, pm && pm->suspend && pm->resume);
    if (!pm || !pm->suspend || !pm->resume)
        return;

    constexpr int N = 8;
    auto *msgs = static_cast<counted_msg *>(kzalloc(sizeof(counted_msg) * N, GFP_KERNEL_CTX));
    KT_EXPECT(t, msgs != nullptr);
    if (!msgs)
        return;
    atomic_t completions = ATOMIC_INIT(0);
    for (int i = 0; i < N; i++) {
        counted_msg *c = &msgs[i];
        c->data[0] = (u8)i;
        c->xfer.tx_buf = c->data;
        c->xfer.len = sizeof(c->data);
        c->completions = &completions;
        spi_message_init(&c->msg);
        spi_message_add_tail(&c->xfer, &c->msg);
        c->msg.complete = counted_complete;
        c->msg.context = c;
    }
    spi_loop_reset_log(loop);
    for (int i = 0; i < N; i++)
        KT_EXPECT_EQ(t, spi_async(d, &msgs[i].msg), 0);

    // The system-sleep hook lets the queue drain, then stops it.
    const unsigned suspends = loop->sleep_suspends;
    KT_EXPECT_EQ(t, pm->suspend(ctl), 0);
    KT_EXPECT_EQ(t, loop->sleep_suspends, suspends + 1);
    KT_EXPECT_EQ(t, atomic_read(&completions), N);
    for (int i = 0; i < N; i++) {
        KT_EXPECT_EQ(t, msgs[i].calls, 1);
        KT_EXPECT_EQ(t, msgs[i].msg.status, 0);
    }
    KT_EXPECT_EQ(t, loop->nlog, N);
    for (unsigned i = 0; i < N && i < loop->nlog; i++)
        KT_EXPECT_EQ(t, loop->log[i].first_tx, i);

    // Stopped: new messages are refused, nothing is queued.
    KT_EXPECT_EQ(t, spi_async(d, &msgs[0].msg), -ESHUTDOWN);
    u8 rx[4];
    KT_EXPECT_EQ(t, spi_write_then_read(d, rx, 1, rx, 1), -ESHUTDOWN);
    KT_EXPECT_EQ(t, loop->nlog, N);
    // Stopping a stopped queue is harmless.
    KT_EXPECT_EQ(t, spi_master_suspend(master), 0);

    KT_EXPECT_EQ(t, pm->resume(ctl), 0);
    // Restarting a running queue is refused.
    KT_EXPECT_EQ(t, spi_master_resume(master), -EBUSY);
    msgs[0].calls = 0;
    KT_EXPECT_EQ(t, spi_async(d, &msgs[0].msg), 0);
    KT_EXPECT(t, wait_until([&] { return atomic_read(&completions) == N + 1; }));
    KT_EXPECT_EQ(t, msgs[0].calls, 1);
    KT_EXPECT_EQ(t, msgs[0].msg.status, 0);
    kfree(msgs);
}

// ---- four senders at once ---------------------------------------------------------

constexpr int SENDERS = 4;
constexpr int PER_SENDER = 40;

struct sender;

struct sent_msg {
    struct spi_message msg;
    struct spi_transfer xfer;
    u8 data[4];
    sender *owner;
    int seq;
    int calls;
};

struct sender {
    struct spi_device *spi;
    int id;
    sent_msg msgs[PER_SENDER];
    int order[PER_SENDER]; // sequence numbers in completion order
    atomic_t completed;
    int submit_errors;
    struct completion all_done;
    struct completion thread_done;
};

void sent_complete(void *arg)
{
    auto *m = static_cast<sent_msg *>(arg);
    m->calls++;
    int at = atomic_add_return(1, &m->owner->completed) - 1;
    if (at < PER_SENDER)
        m->owner->order[at] = m->seq;
    if (at == PER_SENDER - 1)
        complete(&m->owner->all_done);
}

int sender_body(void *arg)
{
    auto *s = static_cast<sender *>(arg);
    for (int i = 0; i < PER_SENDER; i++) {
        sent_msg *m = &s->msgs[i];
        m->owner = s;
        m->seq = i;
        m->data[0] = (u8)(s->id << 6 | i);
        m->xfer.tx_buf = m->data;
        m->xfer.len = sizeof(m->data);
        spi_message_init(&m->msg);
        spi_message_add_tail(&m->xfer, &m->msg);
        m->msg.complete = sent_complete;
        m->msg.context = m;
        if (spi_async(s->spi, &m->msg))
            s->submit_errors++;
    }
    complete(&s->thread_done);
    return 0;
}

void four_cpus_at_once(ktest *t)
{
    struct spi_device *d = acpi_dev0();
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct spi_loop *loop = loop_of(d->master);
    auto *senders = static_cast<sender *>(kzalloc(sizeof(sender) * SENDERS, GFP_KERNEL_CTX));
    KT_EXPECT(t, senders != nullptr);
    if (!senders)
        return;
    const unsigned before = loop->transfers;
    struct task_struct *tasks[SENDERS] = {};
    for (int i = 0; i < SENDERS; i++) {
        sender *s = &senders[i];
        s->spi = d;
        s->id = i;
        atomic_set(&s->completed, 0);
        init_completion(&s->all_done);
        init_completion(&s->thread_done);
        tasks[i] = kthread_create(sender_body, s, "spi-send%d", i);
        KT_EXPECT(t, !IS_ERR(tasks[i]));
        if (IS_ERR(tasks[i])) {
            tasks[i] = nullptr;
            complete(&s->thread_done);
            complete(&s->all_done);
            continue;
        }
        // One sender per CPU where there are four.
        if (cpu_online((unsigned)i))
            kthread_bind(tasks[i], (unsigned)i);
    }
    for (int i = 0; i < SENDERS; i++)
        if (tasks[i])
            wake_up_process(tasks[i]);
    for (int i = 0; i < SENDERS; i++) {
        wait_for_completion(&senders[i].thread_done);
        wait_for_completion(&senders[i].all_done);
    }
    for (int i = 0; i < SENDERS; i++) {
        sender *s = &senders[i];
        if (!tasks[i])
            continue;
        KT_EXPECT_EQ(t, s->submit_errors, 0);
        KT_EXPECT_EQ(t, atomic_read(&s->completed), PER_SENDER);
        for (int j = 0; j < PER_SENDER; j++) {
            if (s->msgs[j].calls != 1 || s->msgs[j].msg.status != 0)
                ktest_fail(t, __FILE__, __LINE__, "sender %d message %d: %d calls, status %d", i, j,
                           s->msgs[j].calls, s->msgs[j].msg.status);
            if (s->order[j] != j)
                ktest_fail(t, __FILE__, __LINE__, "sender %d: completion %d is message %d", i, j, s->order[j]);
        }
    }
    KT_EXPECT_EQ(t, loop->transfers - before, SENDERS * PER_SENDER);
    KT_EXPECT(t, wait_until([&] { return master_idle(d->master); }));
    kfree(senders);
}

// ---- power and preparation -----------------------------------------------------------

void runtime_power_and_failures(ktest *t)
{
    struct spi_device *d = acpi_dev0();
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct spi_master *master = d->master;
    struct spi_loop *loop = loop_of(master);
    struct device *ctl = master->dev.parent;
    u8 b[4] = {1, 2, 3, 4};

    auto send = [&]() {
        struct spi_transfer x = {};
        x.tx_buf = b;
        x.len = sizeof(b);
        struct spi_message m;
        spi_message_init(&m);
        spi_message_add_tail(&x, &m);
        return spi_sync(d, &m);
    };
    // The controller is let go when the queue runs dry.
    auto settled = [&] { return master_idle(master) && pm_runtime_suspended(ctl); };

    KT_EXPECT(t, wait_until(settled));
    unsigned resumes = loop->runtime_resumes, suspends = loop->runtime_suspends;
    unsigned prepares = loop->prepare_hw, unprepares = loop->unprepare_hw;
    spi_loop_reset_log(loop);
    KT_EXPECT_EQ(t, send(), 0);
    KT_EXPECT_EQ(t, loop->nlog, 1);
    KT_EXPECT(t, loop->nlog && loop->log[0].parent_active);
    KT_EXPECT(t, wait_until(settled));
    KT_EXPECT_EQ(t, loop->runtime_resumes, resumes + 1);
    KT_EXPECT_EQ(t, loop->runtime_suspends, suspends + 1);
    KT_EXPECT_EQ(t, loop->prepare_hw, prepares + 1);
    KT_EXPECT_EQ(t, loop->unprepare_hw, unprepares + 1);

    // A controller that cannot be powered, or hardware that cannot be
    // prepared, ends the message with that error; the next one starts
    // afresh and goes through.
    struct {
        const char *what;
        int *inject;
        int err;
        bool runtime_error; // the PM core keeps the failure until told
    } rows[] = {
        {"power", &loop->fail_runtime_resume, -EIO, true},
        {"prepare", &loop->fail_prepare_hw, -EAGAIN, false},
    };
    for (const auto &r : rows) {
        KT_EXPECT(t, wait_until(settled));
        spi_loop_reset_log(loop);
        *r.inject = r.err;
        int got = send();
        if (got != r.err)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d", r.what, got);
        KT_EXPECT_EQ(t, loop->nlog, 0);
        KT_EXPECT(t, wait_until([&] { return master_idle(master); }));
        if (r.runtime_error) {
            // As the controller's driver would after a failed power-up.
            pm_runtime_disable(ctl);
            pm_runtime_set_suspended(ctl);
            pm_runtime_enable(ctl);
        }
        KT_EXPECT_EQ(t, send(), 0);
        KT_EXPECT_EQ(t, loop->nlog, 1);
    }
    KT_EXPECT(t, wait_until(settled));
    // Every power-up was matched by a release.
    KT_EXPECT_EQ(t, loop->prepare_hw, loop->unprepare_hw);
    KT_EXPECT_EQ(t, atomic_read(&ctl->power.usage_count), 0);
}

void dma_mapping_pieces(ktest *t)
{
    struct spi_device *d = own_dev();
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct spi_loop *loop = loop_of(d->master);
    u8 *lin = static_cast<u8 *>(kmalloc(200, GFP_KERNEL_CTX));
    u8 *lrx = static_cast<u8 *>(kmalloc(200, GFP_KERNEL_CTX));
    u8 *vbuf = static_cast<u8 *>(vmalloc(3 * PAGE_SIZE));
    KT_EXPECT(t, lin && lrx && vbuf);
    if (!lin || !lrx || !vbuf) {
        kfree(lin);
        kfree(lrx);
        vfree(vbuf);
        return;
    }
    fill(lin, 200, 3);
    fill(vbuf, 3 * PAGE_SIZE, 9);

    struct {
        const char *what;
        const u8 *tx;
        u8 *rx;
        unsigned len;
        unsigned nents;     // pieces of the transmit side
        unsigned max_piece; // no piece longer
    } rows[] = {
        {"short: not mapped", lin, lrx, 8, 0, 0},
        {"one piece", lin, lrx, 64, 1, 64},
        {"split by the longest piece", lin, lrx, 150, 3, 64},
        {"vmalloc within a page", vbuf + 100, nullptr, 200, 1, 200},
        // From 10 bytes before a page's end across the next whole page.
        {"vmalloc across pages", vbuf + PAGE_SIZE - 10, nullptr, (unsigned)PAGE_SIZE + 20, 3, (unsigned)PAGE_SIZE},
    };
    for (const auto &r : rows) {
        spi_loop_reset_log(loop);
        struct spi_transfer x = {};
        x.tx_buf = r.tx;
        x.rx_buf = r.rx;
        x.len = r.len;
        struct spi_message m;
        spi_message_init(&m);
        spi_message_add_tail(&x, &m);
        if (r.rx)
            memset(r.rx, 0, r.len);
        int got = spi_sync(d, &m);
        if (got) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %d", r.what, got);
            continue;
        }
        KT_EXPECT_EQ(t, loop->nlog, 1);
        const struct spi_loop_xfer &l = loop->log[0];
        if (l.tx_nents != r.nents || (r.nents && l.tx_sg_bytes != r.len) || l.tx_sg_max > r.max_piece)
            ktest_fail(t, __FILE__, __LINE__, "%s: %u pieces, %u bytes, longest %u", r.what, l.tx_nents,
                       l.tx_sg_bytes, l.tx_sg_max);
        if (r.rx) {
            KT_EXPECT_EQ(t, l.rx_nents, r.nents);
            KT_EXPECT_EQ(t, memcmp(r.rx, r.tx, r.len), 0);
        }
        // The mapping is gone with the message.
        KT_EXPECT_EQ(t, x.tx_sg.orig_nents, 0);
        KT_EXPECT_EQ(t, x.rx_sg.orig_nents, 0);
    }
    kfree(lin);
    kfree(lrx);
    vfree(vbuf);
}

// ---- unloading ---------------------------------------------------------------------

void unload_removes_everything(ktest *t)
{
    long err;
    {
        path_ops::kernel_ds_scope ds;
        err = sys_delete_module("spi_test", 0);
    }
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    KT_EXPECT(t, spi_busnum_to_master(ACPI_BUS) == nullptr);
    KT_EXPECT(t, spi_busnum_to_master(OWN_BUS) == nullptr);
    KT_EXPECT(t, spi_by_name("spi32765.0") == nullptr);
    KT_EXPECT(t, spi_by_name("spi-TVXS1001:00") == nullptr);
    struct device *ctl = bus_find_device_by_name(&platform_bus_type, nullptr, SPI_LOOP_ACPI_NAME);
    KT_EXPECT(t, ctl != nullptr);
    if (ctl) {
        KT_EXPECT(t, ctl->driver == nullptr);
        put_device(ctl);
    }
}

} // namespace

KTEST_SUITE(plat_spi, KTEST_CASE(buses_numbered_from_the_top), KTEST_CASE(acpi_slaves), KTEST_CASE(modalias_in_sysfs),
            KTEST_CASE(device_add_and_setup_refusals), KTEST_CASE(board_info_on_a_registered_bus), KTEST_CASE(fixed_bus_registration), KTEST_CASE(loopback_and_late_completion),
            KTEST_CASE(cs_change_and_polarity), KTEST_CASE(gpio_chip_select), KTEST_CASE(bus_lock), KTEST_CASE(write_then_read_buffers), KTEST_CASE(write_then_read_buffer_busy), KTEST_CASE(dummy_buffers), KTEST_CASE(transfer_timeout),
            KTEST_CASE(queue_across_suspend), KTEST_CASE(four_cpus_at_once),
            KTEST_CASE(runtime_power_and_failures), KTEST_CASE(dma_mapping_pieces),
            KTEST_CASE(unload_removes_everything));
