// The check every SPI message passes before it reaches a master: buffers
// the wiring can carry, word sizes and speeds the controller takes, lane
// counts the device's mode allows.  It fills each transfer's unset word
// size and speed from the device, so the master never sees a 0 there.
// Pure arithmetic on the records: no lock, no allocation, no sleep (it is
// shared with the host tests).
#include <tovix/errno.h>
#include <tovix/spi/spi.h>

namespace {

// Bytes one word occupies in memory.
unsigned word_bytes(unsigned bits)
{
    if (bits <= 8)
        return 1;
    if (bits <= 16)
        return 2;
    return 4;
}

// A lane count of `nbits` needs the device mode's dual or quad bit.
bool lanes_allowed(unsigned nbits, u16 mode, u16 dual, u16 quad)
{
    switch (nbits) {
    case SPI_NBITS_SINGLE:
        return true;
    case SPI_NBITS_DUAL:
        return mode & (dual | quad);
    case SPI_NBITS_QUAD:
        return mode & quad;
    default:
        return false;
    }
}

} // namespace

extern "C" int __spi_validate(struct spi_device *spi, struct spi_message *message)
{
    struct spi_master *master = spi->master;

    if (list_empty(&message->transfers))
        return -EINVAL;

    // One wire for both directions (or a controller that only has one
    // direction): a transfer may move data one way only.
    if ((master->flags & SPI_CTRL_HALF_DUPLEX) || (spi->mode & SPI_MODE_3WIRE)) {
        const u16 flags = master->flags;
        struct spi_transfer *xfer;
        list_for_each_entry(xfer, &message->transfers, transfer_list) {
            if (xfer->rx_buf && xfer->tx_buf)
                return -EINVAL;
            if ((flags & SPI_CTRL_NO_TX) && xfer->tx_buf)
                return -EINVAL;
            if ((flags & SPI_CTRL_NO_RX) && xfer->rx_buf)
                return -EINVAL;
        }
    }

    message->frame_length = 0;
    struct spi_transfer *xfer;
    list_for_each_entry(xfer, &message->transfers, transfer_list) {
        message->frame_length += xfer->len;
        if (!xfer->bits_per_word)
            xfer->bits_per_word = spi->bits_per_word;
        if (!xfer->speed_hz)
            xfer->speed_hz = spi->max_speed_hz;
        if (master->max_speed_hz && xfer->speed_hz > master->max_speed_hz)
            xfer->speed_hz = master->max_speed_hz;

        if (master->bits_per_word_mask) {
            // A word size of 0 (a device never set up) fits no mask.
            if (xfer->bits_per_word == 0 || xfer->bits_per_word > 32)
                return -EINVAL;
            if (!(master->bits_per_word_mask & SPI_BPW_MASK(xfer->bits_per_word)))
                return -EINVAL;
        }

        if (xfer->len % word_bytes(xfer->bits_per_word))
            return -EINVAL;

        if (xfer->speed_hz && master->min_speed_hz && xfer->speed_hz < master->min_speed_hz)
            return -EINVAL;

        if (xfer->tx_buf && !xfer->tx_nbits)
            xfer->tx_nbits = SPI_NBITS_SINGLE;
        if (xfer->rx_buf && !xfer->rx_nbits)
            xfer->rx_nbits = SPI_NBITS_SINGLE;
        if (xfer->tx_buf && !lanes_allowed(xfer->tx_nbits, spi->mode, SPI_MODE_TX_DUAL, SPI_MODE_TX_QUAD))
            return -EINVAL;
        if (xfer->rx_buf && !lanes_allowed(xfer->rx_nbits, spi->mode, SPI_MODE_RX_DUAL, SPI_MODE_RX_QUAD))
            return -EINVAL;
    }

    message->status = -EINPROGRESS;
    return 0;
}
