// Stand-ins for the PCI serial board core's placement calls, until that
// core is merged.
#include <tovix/8250_pci.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/pci.h>

extern "C" {

// SCAFFOLD
int setup_port(struct serial_private *priv, struct uart_8250_port *port, int bar, int offset, int regshift)
{
    struct pci_dev *dev = priv->dev;
    if (bar >= 6)
        return -EINVAL;
    if (pci_resource_flags(dev, bar) & IORESOURCE_MEM) {
        if (!priv->remapped_bar[bar])
            priv->remapped_bar[bar] = ioremap_nocache(pci_resource_start(dev, bar), pci_resource_len(dev, bar));
        if (!priv->remapped_bar[bar])
            return -ENOMEM;
        port->port.iotype = UPIO_MEM;
        port->port.iobase = 0;
        port->port.mapbase = pci_resource_start(dev, bar) + offset;
        port->port.membase = static_cast<unsigned char *>(priv->remapped_bar[bar]) + offset;
        port->port.regshift = regshift;
    } else {
        port->port.iotype = UPIO_PORT;
        port->port.iobase = pci_resource_start(dev, bar) + offset;
        port->port.mapbase = 0;
        port->port.membase = nullptr;
        port->port.regshift = 0;
    }
    return 0;
}

// SCAFFOLD
int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board,
                      struct uart_8250_port *port, int idx)
{
    unsigned int bar = board->flags & FL_BASE_MASK, offset = board->first_offset;
    if (board->flags & FL_BASE_BARS)
        bar += idx;
    else
        offset += idx * board->uart_offset;
    if (board->flags & FL_REGION_SZ_CAP) {
        unsigned int maxnr = (pci_resource_len(priv->dev, bar) - board->first_offset) >> (board->reg_shift + 3);
        if ((unsigned int)idx >= maxnr)
            return 1;
    }
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

// SCAFFOLD
void moan_device(const char *str, struct pci_dev *dev)
{
    dev_err(&dev->dev, "%s: %s\n", pci_name(dev), str);
}
}
