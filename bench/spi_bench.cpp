// The SPI message pump, run in the kernel by "ktest=bench_spi" (under
// -icount shift=0): spi_sync of one 4-byte transfer on a master whose
// transfer_one finishes at once, against the floor of the same run,
// queueing a work item on a kthread worker and waiting for it, which is
// the hand-off to the pump thread and back that every queued message
// makes.  The master lives only for the run, on a platform device of its
// own.
#include "kernel_bench.h"

#include <tovix/err.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/platform_device.h>
#include <tovix/spi/spi.h>
#include <tovix/string.h>

namespace {

using bench::per_op;
using bench::report;

int instant_transfer_one(struct spi_master *, struct spi_device *, struct spi_transfer *xfer)
{
    if (xfer->rx_buf && xfer->tx_buf)
        memcpy(xfer->rx_buf, xfer->tx_buf, xfer->len);
    return 0;
}

void nothing(struct kthread_work *) {}

void sync_against_worker_round_trip(ktest *t)
{
    struct platform_device *pdev = platform_device_register_simple("spi-bench", PLATFORM_DEVID_NONE, nullptr, 0);
    KT_EXPECT(t, !IS_ERR(pdev));
    if (IS_ERR(pdev))
        return;
    struct spi_master *master = spi_alloc_master(&pdev->dev, 0);
    KT_EXPECT(t, master != nullptr);
    if (!master) {
        platform_device_unregister(pdev);
        return;
    }
    master->transfer_one = instant_transfer_one;
    master->num_chipselect = 1;
    int err = spi_register_master(master);
    KT_EXPECT_EQ(t, err, 0);
    if (err) {
        spi_master_put(master);
        platform_device_unregister(pdev);
        return;
    }
    struct spi_board_info bi = {};
    strlcpy(bi.modalias, "spi-bench-dev", sizeof(bi.modalias));
    bi.max_speed_hz = 1000000;
    struct spi_device *spi = spi_new_device(master, &bi);
    KT_EXPECT(t, spi != nullptr);

    struct kthread_worker worker;
    init_kthread_worker(&worker);
    struct task_struct *task = kthread_run(kthread_worker_fn, &worker, "spi-bench-floor");
    KT_EXPECT(t, !IS_ERR(task));

    if (spi && !IS_ERR(task)) {
        struct kthread_work work;
        init_kthread_work(&work, nothing);
        unsigned long floor = per_op([&] {
            queue_kthread_work(&worker, &work);
            flush_kthread_work(&work);
        }, "kthread_work_round_trip");

        bool failed = false;
        u8 tx[4] = {1, 2, 3, 4}, rx[4];
        unsigned long ticks = per_op([&] {
            struct spi_transfer x = {};
            x.tx_buf = tx;
            x.rx_buf = rx;
            x.len = sizeof(tx);
            struct spi_message m;
            spi_message_init(&m);
            spi_message_add_tail(&x, &m);
            if (spi_sync(spi, &m))
                failed = true;
        }, "spi_sync_4");
        KT_EXPECT(t, !failed);
        KT_EXPECT_EQ(t, memcmp(rx, tx, sizeof(tx)), 0);
        report("spi_sync of one 4-byte transfer", "spi_sync_4", ticks, floor);
    }

    if (!IS_ERR(task)) {
        flush_kthread_worker(&worker);
        kthread_stop(task);
    }
    spi_unregister_master(master);
    platform_device_unregister(pdev);
}

} // namespace

KTEST_SUITE(bench_spi, KTEST_CASE(sync_against_worker_round_trip));
