// 8250 ports that move their data through two slave DMA channels: the
// receiver fills a coherent buffer, the transmitter reads straight from
// the line's transmit page.  Errors, breaks and whatever a receive
// time-out leaves in the FIFO still go through the interrupt path, which
// reads each character with its line status.
//
// The descriptor belongs to the bus driver; the port only points to it.
// The transmit completion takes the port lock; the receive completion
// does not (it only touches the flip buffer), and the interrupt path also
// calls it with the lock held when a time-out ends a transfer early.
#include <tovix/dma-mapping.h>
#include <tovix/dmaengine.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/serial_8250.h>
#include <tovix/tty.h>
#include <tovix/tty_flip.h>

#include "8250.h"

namespace {

// Interrupt identities that matter to the receive path.
constexpr unsigned int IIR_ID_MASK = 0x3f;
constexpr unsigned int IIR_LINE_STATUS = 0x06; // an error or a break at the FIFO's head
constexpr unsigned int IIR_RX_TIMEOUT = 0x0c;  // bytes below the trigger level, then silence

bool tx_stopped(uart_port *port)
{
    tty_struct *tty = port->state->port.tty;
    return tty && (tty->stopped || tty->hw_stopped);
}

void __dma_tx_complete(void *param)
{
    uart_8250_port *p = static_cast<uart_8250_port *>(param);
    uart_8250_dma *dma = p->dma;
    circ_buf *xmit = &p->port.state->xmit;
    unsigned long flags;

    dma_sync_single_for_cpu(dma->txchan->device->dev, dma->tx_addr, UART_XMIT_SIZE, DMA_TO_DEVICE);

    spin_lock_irqsave(&p->port.lock, flags);
    // A flush stopped this transfer and emptied the queue under it.
    if (!dma->tx_running) {
        spin_unlock_irqrestore(&p->port.lock, flags);
        return;
    }
    dma->tx_running = 0;
    xmit->tail = (xmit->tail + (int)dma->tx_size) & (UART_XMIT_SIZE - 1);
    p->port.icount.tx += (u32)dma->tx_size;
    if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
        uart_write_wakeup(&p->port);
    // A refused preparation here leaves the data queued for the next start.
    if (!uart_circ_empty(xmit) && !tx_stopped(&p->port))
        serial8250_tx_dma(p);
    spin_unlock_irqrestore(&p->port.lock, flags);
}

void __dma_rx_complete(void *param)
{
    uart_8250_port *p = static_cast<uart_8250_port *>(param);
    uart_8250_dma *dma = p->dma;
    tty_port *tport = &p->port.state->port;
    dma_tx_state state = {};

    dma_sync_single_for_cpu(dma->rxchan->device->dev, dma->rx_addr, dma->rx_size, DMA_FROM_DEVICE);
    // The residue first: once terminated, the transfer reads as complete.
    dmaengine_tx_status(dma->rxchan, dma->rx_cookie, &state);
    dmaengine_terminate_all(dma->rxchan);

    // A controller reporting more than the buffer must not make us read past it.
    size_t residue = state.residue < dma->rx_size ? state.residue : dma->rx_size;
    size_t count = dma->rx_size - residue;
    tty_insert_flip_string(tport, static_cast<const unsigned char *>(dma->rx_buf), count);
    p->port.icount.rx += (u32)count;
    tty_flip_buffer_push(tport);
}

} // namespace

extern "C" {

int serial8250_tx_dma(uart_8250_port *p)
{
    uart_8250_dma *dma = p->dma;
    circ_buf *xmit = &p->port.state->xmit;

    if (tx_stopped(&p->port) || dma->tx_running || uart_circ_empty(xmit))
        return 0;

    // One contiguous stretch: up to the queued data's end or the page's.
    int to_end = UART_XMIT_SIZE - xmit->tail;
    int pending = uart_circ_chars_pending(xmit);
    dma->tx_size = (size_t)(pending < to_end ? pending : to_end);

    dma_async_tx_descriptor *desc = dmaengine_prep_slave_single(
        dma->txchan, dma->tx_addr + (dma_addr_t)xmit->tail, dma->tx_size, DMA_MEM_TO_DEV,
        DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
    if (!desc)
        return -EBUSY;

    dma->tx_running = 1;
    desc->callback = __dma_tx_complete;
    desc->callback_param = p;
    dma->tx_cookie = dmaengine_submit(desc);
    dma_sync_single_for_device(dma->txchan->device->dev, dma->tx_addr, UART_XMIT_SIZE, DMA_TO_DEVICE);
    dma_async_issue_pending(dma->txchan);
    return 0;
}
EXPORT_SYMBOL(serial8250_tx_dma);

// With the port lock held, when the serial core has just emptied the
// transmit queue: the transfer in flight would otherwise complete by
// moving the queue's start past its end, and the next transfer would send
// a page of stale data.
void serial8250_tx_dma_flush(uart_8250_port *p)
{
    uart_8250_dma *dma = p->dma;
    if (!dma->txchan || !dma->tx_running)
        return;
    dmaengine_terminate_all(dma->txchan);
    dma->tx_running = 0;
}

int serial8250_rx_dma(uart_8250_port *p, unsigned int iir)
{
    uart_8250_dma *dma = p->dma;
    dma_tx_state state = {};
    dma_status status = dmaengine_tx_status(dma->rxchan, dma->rx_cookie, &state);

    switch (iir & IIR_ID_MASK) {
    case IIR_LINE_STATUS:
        // An error or a break: the interrupt path reads it with its status.
        return -EIO;
    case IIR_RX_TIMEOUT:
        // Fewer bytes than the trigger level came: deliver what the channel
        // moved, then the interrupt path drains the FIFO behind them.
        if (status == DMA_IN_PROGRESS) {
            dmaengine_pause(dma->rxchan);
            __dma_rx_complete(p);
        }
        return -ETIMEDOUT;
    default:
        break;
    }

    if (status != DMA_COMPLETE)
        return 0;

    dma_async_tx_descriptor *desc = dmaengine_prep_slave_single(dma->rxchan, dma->rx_addr, dma->rx_size,
                                                                DMA_DEV_TO_MEM, DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
    if (!desc)
        return -EBUSY;

    desc->callback = __dma_rx_complete;
    desc->callback_param = p;
    dma->rx_cookie = dmaengine_submit(desc);
    dma_sync_single_for_device(dma->rxchan->device->dev, dma->rx_addr, dma->rx_size, DMA_FROM_DEVICE);
    dma_async_issue_pending(dma->rxchan);
    return 0;
}
EXPORT_SYMBOL(serial8250_rx_dma);

int serial8250_request_dma(uart_8250_port *p)
{
    uart_8250_dma *dma = p->dma;
    dma_cap_mask_t mask;

    // The bus driver's request lines and bursts stay as it set them.
    dma->rxconf.direction = DMA_DEV_TO_MEM;
    dma->rxconf.src_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
    dma->rxconf.src_addr = (dma_addr_t)(p->port.mapbase + UART_RX);

    dma->txconf.direction = DMA_MEM_TO_DEV;
    dma->txconf.dst_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
    dma->txconf.dst_addr = (dma_addr_t)(p->port.mapbase + UART_TX);

    dma_cap_zero(&mask);
    dma_cap_set(DMA_SLAVE, &mask);

    dma->rxchan = dma_request_slave_channel(p->port.dev, "rx");
    if (!dma->rxchan)
        dma->rxchan = dma_request_channel(mask, dma->fn, dma->rx_param);
    if (!dma->rxchan)
        return -ENODEV;
    dmaengine_slave_config(dma->rxchan, &dma->rxconf);

    dma->txchan = dma_request_slave_channel(p->port.dev, "tx");
    if (!dma->txchan)
        dma->txchan = dma_request_channel(mask, dma->fn, dma->tx_param);
    if (!dma->txchan) {
        dma_release_channel(dma->rxchan);
        dma->rxchan = nullptr;
        return -ENODEV;
    }
    dmaengine_slave_config(dma->txchan, &dma->txconf);

    if (!dma->rx_size)
        dma->rx_size = PAGE_SIZE;
    dma->rx_buf = dma_alloc_coherent(dma->rxchan->device->dev, dma->rx_size, &dma->rx_addr, GFP_KERNEL_CTX);
    if (!dma->rx_buf)
        goto err;

    dma->tx_addr = dma_map_single(dma->txchan->device->dev, p->port.state->xmit.buf, UART_XMIT_SIZE,
                                  DMA_TO_DEVICE);
    if (dma_mapping_error(dma->txchan->device->dev, dma->tx_addr)) {
        dma_free_coherent(dma->rxchan->device->dev, dma->rx_size, dma->rx_buf, dma->rx_addr);
        dma->rx_buf = nullptr;
        goto err;
    }

    dev_dbg(p->port.dev, "got both dma channels\n");
    return 0;

err:
    dma_release_channel(dma->rxchan);
    dma_release_channel(dma->txchan);
    dma->rxchan = nullptr;
    dma->txchan = nullptr;
    return -ENOMEM;
}
EXPORT_SYMBOL(serial8250_request_dma);

void serial8250_release_dma(uart_8250_port *p)
{
    uart_8250_dma *dma = p->dma;
    if (!dma)
        return;

    if (dma->rxchan) {
        dmaengine_terminate_all(dma->rxchan);
        dma_free_coherent(dma->rxchan->device->dev, dma->rx_size, dma->rx_buf, dma->rx_addr);
        dma->rx_buf = nullptr;
        dma_release_channel(dma->rxchan);
        dma->rxchan = nullptr;
    }
    if (dma->txchan) {
        dmaengine_terminate_all(dma->txchan);
        dma_unmap_single(dma->txchan->device->dev, dma->tx_addr, UART_XMIT_SIZE, DMA_TO_DEVICE);
        dma_release_channel(dma->txchan);
        dma->txchan = nullptr;
    }
    dma->tx_running = 0;
    dev_dbg(p->port.dev, "dma channels released\n");
}
EXPORT_SYMBOL(serial8250_release_dma);

} // extern "C"
