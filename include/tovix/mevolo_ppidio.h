// The 8255 digital I/O subdevice (module "ppidio"), for board drivers of
// the mevolo core that contain an 8255.
#pragma once

#include <tovix/mevolo.h>

// dir 1: write data to register port, return 0; dir 0: return the byte
// read from register port.  Registers: 0 A, 1 B, 2 C, 3 control word.
typedef int (*ppidio_io_fn)(int dir, int port, int data, unsigned long iobase);

struct subdev_ppidio_private {
    unsigned long iobase;
    ppidio_io_fn io;
};
static_assert(sizeof(struct subdev_ppidio_private) == 2 * sizeof(void *));

extern "C" {
int subdev_ppidio_init(struct mevolo_device *dev, struct mevolo_subdevice *s, ppidio_io_fn io,
                       unsigned long iobase);
int subdev_ppidio_init_irq(struct mevolo_device *dev, struct mevolo_subdevice *s, ppidio_io_fn io,
                           unsigned long iobase);
void subdev_ppidio_interrupt(struct mevolo_device *dev, struct mevolo_subdevice *s);
}
