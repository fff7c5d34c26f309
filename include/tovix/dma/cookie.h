// Cookie bookkeeping for controller drivers.
//
// A channel's `cookie` is the last one handed out, `completed_cookie` the
// last one finished; cookies count up from DMA_MIN_COOKIE and wrap back to
// it.  The caller holds the channel's own lock around each of these.
#pragma once

#include <tovix/dmaengine.h>

static inline void dma_cookie_init(struct dma_chan *chan)
{
    chan->cookie = DMA_MIN_COOKIE;
    chan->completed_cookie = DMA_MIN_COOKIE;
}

// Gives the descriptor the channel's next cookie and returns it.
static inline dma_cookie_t dma_cookie_assign(struct dma_async_tx_descriptor *tx)
{
    struct dma_chan *chan = tx->chan;
    dma_cookie_t cookie = chan->cookie + 1;
    if (cookie < DMA_MIN_COOKIE)
        cookie = DMA_MIN_COOKIE;
    tx->cookie = chan->cookie = cookie;
    return cookie;
}

// Records the descriptor's transfer as the channel's latest completed one.
static inline void dma_cookie_complete(struct dma_async_tx_descriptor *tx)
{
    tx->chan->completed_cookie = tx->cookie;
    tx->cookie = 0;
}

// The status of `cookie` from the channel's counters; the residue is 0
// (the driver sets it for a transfer in progress).
static inline enum dma_status dma_cookie_status(struct dma_chan *chan, dma_cookie_t cookie,
                                                struct dma_tx_state *state)
{
    dma_cookie_t used = chan->cookie;
    dma_cookie_t complete = chan->completed_cookie;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    dma_set_tx_state(state, complete, used, 0);
    return dma_async_is_complete(cookie, complete, used);
}

static inline void dma_set_residue(struct dma_tx_state *state, u32 residue)
{
    if (state)
        state->residue = residue;
}
