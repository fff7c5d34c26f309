// The test DMA engines (test builds only), as controller drivers would
// build them on the DMA-engine core:
// - "dma_test_memcpy": a public controller of two memcpy channels over
//   plain memory.  Submitted copies wait for dma_async_issue_pending();
//   a timer then copies the bytes, one tick later, and completes them in
//   order, so waiting for a cookie sees it in progress first;
// - the driver of the ACPI controller TVXD0001:00: eight private slave
//   channels handed to FixedDMA consumers through the controller's
//   request-line range, whose device end is a registered callback (see
//   dma_test.h).
// Both drivers are this module's, so every channel reference pins it.
#include <tovix/device.h>
#include <tovix/dma-mapping.h>
#include <tovix/dma/acpi_dma.h>
#include <tovix/dma/cookie.h>
#include <tovix/dmaengine.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/jiffies.h>
#include <tovix/list.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/platform_device.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timer.h>

#include "dma_test.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Bus addresses are physical addresses of low memory here.
inline void *bus_to_virt(dma_addr_t a) { return __va(static_cast<unsigned long>(a)); }

struct test_desc {
    struct dma_async_tx_descriptor txd;
    struct list_head node;
    dma_addr_t src, dst; // memcpy
    enum dma_transfer_direction dir; // slave
    dma_addr_t buf;
    size_t len;
};

inline struct test_desc *to_desc(struct dma_async_tx_descriptor *tx) { return container_of(tx, struct test_desc, txd); }

struct test_chan {
    struct dma_chan chan;
    spinlock_t lock;
    struct list_head submitted; // waiting for issue_pending
    struct list_head issued;    // memcpy: the timer's; slave: [0] runs
    struct timer_list timer;    // memcpy only
    // Slave channels.
    struct dma_slave_config config;
    bool paused;
    size_t done; // bytes of the running transfer moved
    int request_line;
    int resources; // allocations of channel resources not yet freed
};

inline struct test_chan *to_test_chan(struct dma_chan *c) { return container_of(c, struct test_chan, chan); }

dma_cookie_t test_submit(struct dma_async_tx_descriptor *tx)
{
    struct test_chan *tc = to_test_chan(tx->chan);
    unsigned long flags;
    spin_lock_irqsave(&tc->lock, flags);
    dma_cookie_t cookie = dma_cookie_assign(tx);
    list_add_tail(&to_desc(tx)->node, &tc->submitted);
    spin_unlock_irqrestore(&tc->lock, flags);
    return cookie;
}

struct test_desc *new_desc(struct dma_chan *chan, unsigned long flags)
{
    auto *d = static_cast<struct test_desc *>(kzalloc(sizeof(struct test_desc), GFP_ATOMIC_CTX));
    if (!d)
        return nullptr;
    dma_async_tx_descriptor_init(&d->txd, chan);
    d->txd.flags = static_cast<enum dma_ctrl_flags>(flags);
    d->txd.tx_submit = test_submit;
    d->txd.cookie = -EBUSY;
    INIT_LIST_HEAD(&d->node);
    return d;
}

// Runs the callback and gives the descriptor's buffers back (no lock held).
void finish(struct test_desc *d)
{
    dma_async_tx_callback cb = d->txd.callback;
    void *param = d->txd.callback_param;
    dma_descriptor_unmap(&d->txd);
    kfree(d);
    if (cb)
        cb(param);
}

void free_list(struct list_head *list)
{
    while (!list_empty(list)) {
        struct test_desc *d = list_first_entry(list, struct test_desc, node);
        list_del(&d->node);
        dma_descriptor_unmap(&d->txd);
        kfree(d);
    }
}

int test_alloc_chan_resources(struct dma_chan *chan)
{
    struct test_chan *tc = to_test_chan(chan);
    tc->resources++;
    dma_cookie_init(chan);
    return 1;
}

void test_free_chan_resources(struct dma_chan *chan)
{
    struct test_chan *tc = to_test_chan(chan);
    unsigned long flags;
    spin_lock_irqsave(&tc->lock, flags);
    LIST_HEAD(gone);
    list_splice_init(&tc->submitted, &gone);
    list_splice_init(&tc->issued, &gone);
    spin_unlock_irqrestore(&tc->lock, flags);
    free_list(&gone);
    tc->resources--;
}

// ---- The memcpy controller

constexpr int MEMCPY_CHANNELS = 2;

struct memcpy_engine {
    struct dma_device dma;
    struct test_chan chans[MEMCPY_CHANNELS];
};

struct dma_async_tx_descriptor *memcpy_prep(struct dma_chan *chan, dma_addr_t dest, dma_addr_t src, size_t len,
                                            unsigned long flags)
{
    struct test_desc *d = new_desc(chan, flags);
    if (!d)
        return nullptr;
    d->src = src;
    d->dst = dest;
    d->len = len;
    return &d->txd;
}

void memcpy_issue_pending(struct dma_chan *chan)
{
    struct test_chan *tc = to_test_chan(chan);
    unsigned long flags;
    spin_lock_irqsave(&tc->lock, flags);
    bool any = !list_empty(&tc->submitted);
    list_splice_tail_init(&tc->submitted, &tc->issued);
    spin_unlock_irqrestore(&tc->lock, flags);
    if (any)
        mod_timer(&tc->timer, jiffies + 1);
}

void memcpy_timer(unsigned long data)
{
    auto *tc = reinterpret_cast<struct test_chan *>(data);
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&tc->lock, flags);
        if (list_empty(&tc->issued)) {
            spin_unlock_irqrestore(&tc->lock, flags);
            return;
        }
        struct test_desc *d = list_first_entry(&tc->issued, struct test_desc, node);
        list_del(&d->node);
        memcpy(bus_to_virt(d->dst), bus_to_virt(d->src), d->len);
        dma_cookie_complete(&d->txd);
        spin_unlock_irqrestore(&tc->lock, flags);
        finish(d);
    }
}

enum dma_status test_tx_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *state);

struct memcpy_engine *memcpy_eng;

int memcpy_probe(struct platform_device *pdev)
{
    pdev->dev.coherent_dma_mask = DMA_BIT_MASK(32);
    pdev->dev.dma_mask = &pdev->dev.coherent_dma_mask;
    auto *e = static_cast<struct memcpy_engine *>(kzalloc(sizeof(struct memcpy_engine), GFP_KERNEL_CTX));
    if (!e)
        return -ENOMEM;
    struct dma_device *dd = &e->dma;
    INIT_LIST_HEAD(&dd->channels);
    dma_cap_set(DMA_MEMCPY, &dd->cap_mask);
    dd->dev = &pdev->dev;
    dd->device_alloc_chan_resources = test_alloc_chan_resources;
    dd->device_free_chan_resources = test_free_chan_resources;
    dd->device_prep_dma_memcpy = memcpy_prep;
    dd->device_tx_status = test_tx_status;
    dd->device_issue_pending = memcpy_issue_pending;
    for (auto &tc : e->chans) {
        spin_lock_init(&tc.lock);
        INIT_LIST_HEAD(&tc.submitted);
        INIT_LIST_HEAD(&tc.issued);
        setup_timer(&tc.timer, memcpy_timer, reinterpret_cast<unsigned long>(&tc));
        tc.chan.device = dd;
        tc.request_line = -1;
        list_add_tail(&tc.chan.device_node, &dd->channels);
    }
    int err = dma_async_device_register(dd);
    if (err) {
        kfree(e);
        return err;
    }
    memcpy_eng = e;
    platform_set_drvdata(pdev, e);
    return 0;
}

int memcpy_remove(struct platform_device *pdev)
{
    auto *e = static_cast<struct memcpy_engine *>(platform_get_drvdata(pdev));
    dma_async_device_unregister(&e->dma);
    for (auto &tc : e->chans)
        del_timer_sync(&tc.timer);
    kfree(e);
    memcpy_eng = nullptr;
    return 0;
}

const struct platform_device_id memcpy_ids[] = {{"dma_test_memcpy", 0}, {"", 0}};

struct platform_driver memcpy_driver = {
    .probe = memcpy_probe,
    .remove = memcpy_remove,
    .driver = {.name = "dma_test_memcpy"},
    .id_table = memcpy_ids,
};

struct platform_device *memcpy_pdev;

// ---- The slave controller

constexpr int SLAVE_CHANNELS = 8;

struct slave_engine {
    struct dma_device dma;
    struct test_chan chans[SLAVE_CHANNELS];
    struct acpi_dma_filter_info filter;
};

DEFINE_SPINLOCK(end_lock);
const struct dma_test_slave_end *slave_end;
void *slave_end_data;

// The registered end, read once per call.
const struct dma_test_slave_end *current_end(void **data)
{
    unsigned long flags;
    spin_lock_irqsave(&end_lock, flags);
    const struct dma_test_slave_end *e = slave_end;
    *data = slave_end_data;
    spin_unlock_irqrestore(&end_lock, flags);
    return e;
}

struct dma_async_tx_descriptor *slave_prep(struct dma_chan *chan, struct scatterlist *sgl, unsigned int sg_len,
                                           enum dma_transfer_direction dir, unsigned long flags, void *)
{
    // One contiguous buffer per transfer is all the device end takes.
    if (sg_len != 1 || (dir != DMA_MEM_TO_DEV && dir != DMA_DEV_TO_MEM) || sg_dma_len(sgl) == 0)
        return nullptr;
    struct test_desc *d = new_desc(chan, flags);
    if (!d)
        return nullptr;
    d->dir = dir;
    d->buf = sg_dma_address(sgl);
    d->len = sg_dma_len(sgl);
    return &d->txd;
}

void tell_start(struct test_chan *tc, struct test_desc *d)
{
    void *data;
    const struct dma_test_slave_end *e = current_end(&data);
    if (d && e && e->start)
        e->start(&tc->chan, d->dir, bus_to_virt(d->buf), d->len, data);
}

void slave_issue_pending(struct dma_chan *chan)
{
    struct test_chan *tc = to_test_chan(chan);
    unsigned long flags;
    spin_lock_irqsave(&tc->lock, flags);
    // The first issued transfer runs; the others wait behind it.
    bool idle = list_empty(&tc->issued);
    list_splice_tail_init(&tc->submitted, &tc->issued);
    struct test_desc *d = nullptr;
    if (idle && !list_empty(&tc->issued)) {
        d = list_first_entry(&tc->issued, struct test_desc, node);
        tc->done = 0;
    }
    spin_unlock_irqrestore(&tc->lock, flags);
    tell_start(tc, d);
}

int slave_control(struct dma_chan *chan, enum dma_ctrl_cmd cmd, unsigned long arg)
{
    struct test_chan *tc = to_test_chan(chan);
    void *data;
    const struct dma_test_slave_end *e = current_end(&data);
    unsigned long flags;
    switch (cmd) {
    case DMA_SLAVE_CONFIG: {
        auto *cfg = reinterpret_cast<const struct dma_slave_config *>(arg);
        if (!cfg)
            return -EINVAL;
        if (cfg->direction != DMA_MEM_TO_DEV && cfg->direction != DMA_DEV_TO_MEM)
            return -EINVAL;
        int err = e && e->config ? e->config(chan, cfg, data) : 0;
        if (err)
            return err;
        spin_lock_irqsave(&tc->lock, flags);
        tc->config = *cfg;
        spin_unlock_irqrestore(&tc->lock, flags);
        return 0;
    }
    case DMA_PAUSE:
        spin_lock_irqsave(&tc->lock, flags);
        tc->paused = true;
        spin_unlock_irqrestore(&tc->lock, flags);
        if (e && e->pause)
            e->pause(chan, data);
        return 0;
    case DMA_RESUME:
        spin_lock_irqsave(&tc->lock, flags);
        tc->paused = false;
        spin_unlock_irqrestore(&tc->lock, flags);
        if (e && e->resume)
            e->resume(chan, data);
        return 0;
    case DMA_TERMINATE_ALL: {
        LIST_HEAD(gone);
        spin_lock_irqsave(&tc->lock, flags);
        list_splice_init(&tc->issued, &gone);
        list_splice_init(&tc->submitted, &gone);
        // Everything handed out so far is over: its status reads complete.
        chan->completed_cookie = chan->cookie;
        tc->paused = false;
        tc->done = 0;
        spin_unlock_irqrestore(&tc->lock, flags);
        free_list(&gone);
        if (e && e->terminate)
            e->terminate(chan, data);
        return 0;
    }
    }
    return -ENXIO;
}

int slave_caps(struct dma_chan *, struct dma_slave_caps *caps)
{
    caps->src_addr_widths = caps->dstn_addr_widths = (1u << 1) | (1u << 2) | (1u << 4);
    caps->directions = (1u << DMA_MEM_TO_DEV) | (1u << DMA_DEV_TO_MEM);
    caps->cmd_pause = true;
    caps->cmd_terminate = true;
    caps->residue_granularity = DMA_RESIDUE_GRANULARITY_BURST;
    return 0;
}

enum dma_status test_tx_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *state)
{
    struct test_chan *tc = to_test_chan(chan);
    unsigned long flags;
    spin_lock_irqsave(&tc->lock, flags);
    enum dma_status status = dma_cookie_status(chan, cookie, state);
    if (status == DMA_COMPLETE) {
        spin_unlock_irqrestore(&tc->lock, flags);
        return status;
    }
    bool running = false;
    size_t residue = 0;
    struct test_desc *d;
    list_for_each_entry(d, &tc->issued, node) {
        if (d->txd.cookie == cookie) {
            running = d == list_first_entry(&tc->issued, struct test_desc, node) && chan->device->device_control;
            residue = d->len - (running ? tc->done : 0);
        }
    }
    list_for_each_entry(d, &tc->submitted, node) {
        if (d->txd.cookie == cookie)
            residue = d->len;
    }
    bool paused = tc->paused;
    spin_unlock_irqrestore(&tc->lock, flags);

    if (running) {
        void *data;
        const struct dma_test_slave_end *e = current_end(&data);
        if (e && e->residue)
            residue = e->residue(chan, data);
        if (paused)
            status = DMA_PAUSED;
    }
    dma_set_residue(state, (u32)residue);
    return status;
}

// Hands out the channel the consumer's FixedDMA names, on this controller.
bool slave_filter(struct dma_chan *chan, void *param)
{
    auto *spec = static_cast<struct acpi_dma_spec *>(param);
    if (chan->device->dev != spec->dev || chan->chan_id != spec->chan_id)
        return false;
    to_test_chan(chan)->request_line = spec->slave_id;
    return true;
}

int slave_probe(struct platform_device *pdev)
{
    pdev->dev.coherent_dma_mask = DMA_BIT_MASK(32);
    pdev->dev.dma_mask = &pdev->dev.coherent_dma_mask;
    auto *e = static_cast<struct slave_engine *>(kzalloc(sizeof(struct slave_engine), GFP_KERNEL_CTX));
    if (!e)
        return -ENOMEM;
    struct dma_device *dd = &e->dma;
    INIT_LIST_HEAD(&dd->channels);
    dma_cap_set(DMA_SLAVE, &dd->cap_mask);
    dma_cap_set(DMA_PRIVATE, &dd->cap_mask);
    dd->dev = &pdev->dev;
    dd->device_alloc_chan_resources = test_alloc_chan_resources;
    dd->device_free_chan_resources = test_free_chan_resources;
    dd->device_prep_slave_sg = slave_prep;
    dd->device_control = slave_control;
    dd->device_tx_status = test_tx_status;
    dd->device_issue_pending = slave_issue_pending;
    dd->device_slave_caps = slave_caps;
    for (auto &tc : e->chans) {
        spin_lock_init(&tc.lock);
        INIT_LIST_HEAD(&tc.submitted);
        INIT_LIST_HEAD(&tc.issued);
        tc.chan.device = dd;
        tc.request_line = -1;
        list_add_tail(&tc.chan.device_node, &dd->channels);
    }
    int err = dma_async_device_register(dd);
    if (err) {
        kfree(e);
        return err;
    }
    dma_cap_zero(&e->filter.dma_cap);
    dma_cap_set(DMA_SLAVE, &e->filter.dma_cap);
    e->filter.filter_fn = slave_filter;
    err = devm_acpi_dma_controller_register(&pdev->dev, acpi_dma_simple_xlate, &e->filter);
    if (err) {
        dma_async_device_unregister(dd);
        kfree(e);
        return err;
    }
    platform_set_drvdata(pdev, e);
    return 0;
}

int slave_remove(struct platform_device *pdev)
{
    auto *e = static_cast<struct slave_engine *>(platform_get_drvdata(pdev));
    devm_acpi_dma_controller_free(&pdev->dev);
    dma_async_device_unregister(&e->dma);
    kfree(e);
    return 0;
}

const struct platform_device_id slave_ids[] = {{"TVXD0001:00", 0}, {"", 0}};

struct platform_driver slave_driver = {
    .probe = slave_probe,
    .remove = slave_remove,
    .driver = {.name = "dma_test_slave"},
    .id_table = slave_ids,
};

int dma_test_init(void)
{
    int err = __platform_driver_register(&memcpy_driver, THIS_MODULE);
    if (err)
        return err;
    memcpy_pdev = platform_device_register_simple("dma_test_memcpy", PLATFORM_DEVID_NONE, nullptr, 0);
    if (IS_ERR(memcpy_pdev)) {
        platform_driver_unregister(&memcpy_driver);
        return (int)PTR_ERR(memcpy_pdev);
    }
    err = __platform_driver_register(&slave_driver, THIS_MODULE);
    if (err) {
        platform_device_unregister(memcpy_pdev);
        platform_driver_unregister(&memcpy_driver);
    }
    return err;
}

void dma_test_exit(void)
{
    platform_driver_unregister(&slave_driver);
    platform_device_unregister(memcpy_pdev);
    platform_driver_unregister(&memcpy_driver);
}

} // namespace

extern "C" {

int dma_test_slave_end_register(const struct dma_test_slave_end *end, void *data)
{
    unsigned long flags;
    spin_lock_irqsave(&end_lock, flags);
    int err = slave_end ? -EBUSY : 0;
    if (!err) {
        slave_end = end;
        slave_end_data = data;
    }
    spin_unlock_irqrestore(&end_lock, flags);
    return err;
}
EXPORT_SYMBOL(dma_test_slave_end_register);

void dma_test_slave_end_unregister(const struct dma_test_slave_end *end)
{
    unsigned long flags;
    spin_lock_irqsave(&end_lock, flags);
    if (slave_end == end) {
        slave_end = nullptr;
        slave_end_data = nullptr;
    }
    spin_unlock_irqrestore(&end_lock, flags);
}
EXPORT_SYMBOL(dma_test_slave_end_unregister);

int dma_test_slave_advance(struct dma_chan *chan, size_t n)
{
    if (!chan->device->device_control)
        return -EINVAL;
    struct test_chan *tc = to_test_chan(chan);
    unsigned long flags;
    spin_lock_irqsave(&tc->lock, flags);
    if (list_empty(&tc->issued)) {
        spin_unlock_irqrestore(&tc->lock, flags);
        return -ENOENT;
    }
    if (tc->paused) {
        spin_unlock_irqrestore(&tc->lock, flags);
        return -EAGAIN;
    }
    struct test_desc *d = list_first_entry(&tc->issued, struct test_desc, node);
    tc->done = n >= d->len - tc->done ? d->len : tc->done + n;
    struct test_desc *next = nullptr;
    if (tc->done == d->len) {
        list_del(&d->node);
        dma_cookie_complete(&d->txd);
        tc->done = 0;
        if (!list_empty(&tc->issued))
            next = list_first_entry(&tc->issued, struct test_desc, node);
    } else {
        d = nullptr;
    }
    spin_unlock_irqrestore(&tc->lock, flags);
    if (d)
        finish(d);
    tell_start(tc, next);
    return 0;
}
EXPORT_SYMBOL(dma_test_slave_advance);

int dma_test_slave_request_line(struct dma_chan *chan) { return to_test_chan(chan)->request_line; }
EXPORT_SYMBOL(dma_test_slave_request_line);

} // extern "C"

module_init(dma_test_init);
module_exit(dma_test_exit);
