// A mevolo board driver "mevolo_board_test" with an 8255 of its own: the
// chip is a register file behind the board's access function, and the
// board raises the chip's interrupt on request.
//
// Attach options: 0 the byte port A reads, 1 the byte port B reads, 2 the
// byte port C reads.  Subdevice 0 is the 8255 with command support;
// subdevice 1 is a one-channel line whose bits instruction, with channel
// 0 set in mask and value, raises the 8255's interrupt once (with
// interrupts disabled, as the board's handler would run).
#include <tovix/mevolo_ppidio.h>

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/module.h>

namespace {

struct board_chip {
    int in[3];       // what ports A, B and C read
    int latch[4];    // the last byte written to each register
};
board_chip chip;
constexpr unsigned long board_base = 0x1000; // the chip's address on this board's own bus

int board_io(int dir, int port, int data, unsigned long iobase)
{
    if (iobase != board_base || port < 0 || port > 3)
        return 0xff;
    if (dir) {
        chip.latch[port] = data & 0xff;
        return 0;
    }
    return port < 3 ? chip.in[port] : chip.latch[3];
}

int board_trigger_bits(struct mevolo_device *dev, struct mevolo_subdevice *s, struct mevolo_insn *insn,
                       unsigned int *data)
{
    if (mevolo_dio_update_state(s, data) & s->state & 1) {
        unsigned long flags;
        local_irq_save(flags);
        subdev_ppidio_interrupt(dev, &dev->subdevices[0]);
        local_irq_restore(flags);
        s->state = 0;
    }
    data[1] = 0;
    return int(insn->n);
}

int board_attach(struct mevolo_device *dev, struct mevolo_devconfig *it)
{
    for (int i = 0; i < 3; i++)
        chip.in[i] = it->options[i] & 0xff;
    int ret = mevolo_alloc_subdevices(dev, 2);
    if (ret)
        return ret;
    ret = subdev_ppidio_init_irq(dev, &dev->subdevices[0], board_io, board_base);
    if (ret)
        return ret;
    struct mevolo_subdevice *t = &dev->subdevices[1];
    t->type = MEVOLO_SUBD_DIO;
    t->subdev_flags = SDF_WRITABLE;
    t->n_chan = 1;
    t->maxdata = 1;
    t->range_table = &range_unipolar5;
    t->insn_bits = board_trigger_bits;
    return 0;
}

void board_detach(struct mevolo_device *) {}

struct mevolo_driver board_driver = {nullptr, "mevolo_board_test", THIS_MODULE, board_attach, board_detach};

} // namespace

static int __init board_init(void) { return mevolo_driver_register(&board_driver); }
static void board_exit(void) { mevolo_driver_unregister(&board_driver); }

module_init(board_init);
module_exit(board_exit);

MODULE_INFO(description, "A mevolo board with an 8255 behind its own access function");
