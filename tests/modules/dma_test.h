// The test DMA engine's slave channels and their device end.
//
// The engine "dma_test" binds the ACPI controller TVXD0001 and gives its
// eight slave channels to consumers through their FixedDMA resources.  A
// slave channel moves nothing by itself: its device end is whoever
// registers here (a test, or a driver's test standing in for a device's
// FIFO).  The end is told of each configuration, each transfer that
// starts (with the memory it covers), and of pause, resume and
// terminate; it moves the bytes itself and reports them with
// dma_test_slave_advance(), which completes the transfer when all are
// moved.  The residue the channel reports is the transfer's bytes not yet
// advanced, unless the end answers `residue` itself.
//
// The callbacks run with no engine lock held, in the context of the call
// that caused them (`start` also from dma_test_slave_advance() when the
// next queued transfer begins); they may call dma_test_slave_advance().
#pragma once

#include <tovix/dmaengine.h>
#include <tovix/types.h>

struct dma_test_slave_end {
    int (*config)(struct dma_chan *chan, const struct dma_slave_config *cfg, void *data);
    // `buf` is the kernel address of the transfer's memory.
    void (*start)(struct dma_chan *chan, enum dma_transfer_direction dir, void *buf, size_t len, void *data);
    void (*pause)(struct dma_chan *chan, void *data);
    void (*resume)(struct dma_chan *chan, void *data);
    void (*terminate)(struct dma_chan *chan, void *data);
    // Bytes the running transfer still has to move; null: the engine counts.
    size_t (*residue)(struct dma_chan *chan, void *data);
};

extern "C" {
// One end at a time: -EBUSY while another is registered.
int dma_test_slave_end_register(const struct dma_test_slave_end *end, void *data);
void dma_test_slave_end_unregister(const struct dma_test_slave_end *end);
// `n` more bytes of the channel's running transfer have moved; the
// transfer completes (its callback runs here) once all have.  -ENOENT when
// nothing runs, -EAGAIN while the channel is paused.
int dma_test_slave_advance(struct dma_chan *chan, size_t n);
// The request line (counted from the controller's first) the channel was
// last handed out for, or -1.
int dma_test_slave_request_line(struct dma_chan *chan);
}
