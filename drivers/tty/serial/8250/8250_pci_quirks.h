// The quirk table of the PCI serial boards and the BayTrail UART pieces
// the DMA path and tests reach: the channel filter and the clock selection.
#pragma once

#include <tovix/8250_pci.h>

struct dma_chan;
struct ktermios;
struct uart_port;

extern "C" {
// Searched in order by find_quirk(); the last entry matches every function.
extern struct pci_serial_quirk pci_serial_quirks[];

// Accepts the channel whose number is the int `param` points to.
bool byt_dma_filter(struct dma_chan *chan, void *param);
// Picks the divider clock for the requested rate, then the usual settings.
void byt_set_termios(struct uart_port *p, struct ktermios *termios, struct ktermios *old);
}
