// The Intel 8255 programmable peripheral interface as a 24-channel digital
// I/O subdevice of the mevolo core: a stand-alone driver "ppidio" for
// chips at given I/O bases, and a library for board drivers that contain
// an 8255 behind their own access function.
#include <tovix/mevolo_ppidio.h>

#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/device.h>
#include <tovix/printk.h>
#include <tovix/x86/io.h>

#define PPI_PORT_A 0
#define PPI_PORT_B 1
#define PPI_PORT_C 2
#define PPI_CTRL   3
#define PPI_CTRL_MODE_SET 0x80
#define PPI_CTRL_A_IN     0x10
#define PPI_CTRL_B_IN     0x02
#define PPI_CTRL_C_LO_IN  0x01
#define PPI_CTRL_C_HI_IN  0x08
#define PPI_SIZE 4

namespace {

// The access function used when the board supplies none: port I/O at
// iobase + port.
int ppidio_port_io(int dir, int port, int data, unsigned long iobase)
{
    if (dir) {
        outb(u8(data), u16(iobase + port));
        return 0;
    }
    return inb(u16(iobase + port));
}

struct subdev_ppidio_private *ppidio_spriv(struct mevolo_subdevice *s)
{
    return static_cast<struct subdev_ppidio_private *>(s->private_data);
}

int ppi_read(struct mevolo_subdevice *s, int port)
{
    struct subdev_ppidio_private *p = ppidio_spriv(s);
    return p->io(0, port, 0, p->iobase);
}

void ppi_write(struct mevolo_subdevice *s, int port, int data)
{
    struct subdev_ppidio_private *p = ppidio_spriv(s);
    p->io(1, port, data, p->iobase);
}

// A group is input exactly when none of its channels is an output.
void ppidio_do_config(struct mevolo_subdevice *s)
{
    unsigned int bits = s->io_bits;
    int config = PPI_CTRL_MODE_SET;
    if (!(bits & 0x0000ff))
        config |= PPI_CTRL_A_IN;
    if (!(bits & 0x00ff00))
        config |= PPI_CTRL_B_IN;
    if (!(bits & 0x0f0000))
        config |= PPI_CTRL_C_LO_IN;
    if (!(bits & 0xf00000))
        config |= PPI_CTRL_C_HI_IN;
    ppi_write(s, PPI_CTRL, config);
}

int ppidio_insn_bits(struct mevolo_device *, struct mevolo_subdevice *s, struct mevolo_insn *insn,
                     unsigned int *data)
{
    unsigned int mask = mevolo_dio_update_state(s, data);
    if (mask) {
        if (mask & 0x0000ff)
            ppi_write(s, PPI_PORT_A, s->state & 0xff);
        if (mask & 0x00ff00)
            ppi_write(s, PPI_PORT_B, (s->state >> 8) & 0xff);
        if (mask & 0xff0000)
            ppi_write(s, PPI_PORT_C, (s->state >> 16) & 0xff);
    }
    unsigned int v = unsigned(ppi_read(s, PPI_PORT_A));
    v |= unsigned(ppi_read(s, PPI_PORT_B)) << 8;
    v |= unsigned(ppi_read(s, PPI_PORT_C)) << 16;
    data[1] = v;
    return int(insn->n);
}

int ppidio_insn_config(struct mevolo_device *dev, struct mevolo_subdevice *s, struct mevolo_insn *insn,
                       unsigned int *data)
{
    unsigned int chan = insn->chanspec & 0xffff;
    unsigned int mask;
    if (chan < 8)
        mask = 0x0000ff;
    else if (chan < 16)
        mask = 0x00ff00;
    else if (chan < 20)
        mask = 0x0f0000;
    else
        mask = 0xf00000;

    int ret = mevolo_dio_insn_config(dev, s, insn, data, mask);
    if (ret)
        return ret;
    ppidio_do_config(s);
    return int(insn->n);
}

// Reduces *src to its one allowed value; true when it had other bits or
// lacked that one.
bool ppidio_trig_only(unsigned int *src, unsigned int allowed)
{
    unsigned int had = *src;
    *src &= allowed;
    return *src == 0 || *src != had;
}

bool ppidio_arg_is(unsigned int *arg, unsigned int want)
{
    if (*arg == want)
        return true;
    *arg = want;
    return false;
}

int ppidio_cmdtest(struct mevolo_device *, struct mevolo_subdevice *, struct mevolo_cmd *cmd)
{
    bool bad = false;
    bad |= ppidio_trig_only(&cmd->start_src, TRIG_NOW);
    bad |= ppidio_trig_only(&cmd->scan_begin_src, TRIG_EXT);
    bad |= ppidio_trig_only(&cmd->convert_src, TRIG_FOLLOW);
    bad |= ppidio_trig_only(&cmd->scan_end_src, TRIG_COUNT);
    bad |= ppidio_trig_only(&cmd->stop_src, TRIG_NONE);
    if (bad)
        return 1;

    // Each source has one value, so there is nothing to check between them.
    bool good = true;
    good &= ppidio_arg_is(&cmd->start_arg, 0);
    good &= ppidio_arg_is(&cmd->scan_begin_arg, 0);
    good &= ppidio_arg_is(&cmd->convert_arg, 0);
    good &= ppidio_arg_is(&cmd->scan_end_arg, cmd->chanlist_len);
    good &= ppidio_arg_is(&cmd->stop_arg, 0);
    return good ? 0 : 3;
}

// Samples arrive through subdev_ppidio_interrupt only.
int ppidio_cmd(struct mevolo_device *, struct mevolo_subdevice *) { return 0; }
int ppidio_cancel(struct mevolo_device *, struct mevolo_subdevice *) { return 0; }

} // namespace

int subdev_ppidio_init(struct mevolo_device *dev, struct mevolo_subdevice *s, ppidio_io_fn io,
                       unsigned long iobase)
{
    (void)dev;
    auto *p = static_cast<struct subdev_ppidio_private *>(mevolo_alloc_spriv(s, sizeof(struct subdev_ppidio_private)));
    if (!p)
        return -ENOMEM;
    p->iobase = iobase;
    p->io = io ? io : ppidio_port_io;

    s->type = MEVOLO_SUBD_DIO;
    s->subdev_flags = SDF_READABLE | SDF_WRITABLE;
    s->n_chan = 24;
    s->range_table = &range_unipolar5;
    s->maxdata = 1;
    s->insn_bits = ppidio_insn_bits;
    s->insn_config = ppidio_insn_config;
    ppidio_do_config(s);
    return 0;
}
EXPORT_SYMBOL(subdev_ppidio_init);

int subdev_ppidio_init_irq(struct mevolo_device *dev, struct mevolo_subdevice *s, ppidio_io_fn io,
                           unsigned long iobase)
{
    int ret = subdev_ppidio_init(dev, s, io, iobase);
    if (ret)
        return ret;
    s->len_chanlist = 1;
    s->do_cmdtest = ppidio_cmdtest;
    s->do_cmd = ppidio_cmd;
    s->cancel = ppidio_cancel;
    return 0;
}
EXPORT_SYMBOL(subdev_ppidio_init_irq);

void subdev_ppidio_interrupt(struct mevolo_device *dev, struct mevolo_subdevice *s)
{
    unsigned short d = (unsigned short)(ppi_read(s, PPI_PORT_A) | ppi_read(s, PPI_PORT_B) << 8);
    mevolo_buf_put(s, d);
    s->async->events |= MEVOLO_CB_EOS;
    mevolo_event(dev, s);
}
EXPORT_SYMBOL(subdev_ppidio_interrupt);

namespace {

int dev_ppidio_attach(struct mevolo_device *dev, struct mevolo_devconfig *it)
{
    int n = 0;
    while (n < MEVOLO_NDEVCONFOPTS && it->options[n])
        n++;
    if (n == 0) {
        dev_warn(dev->class_dev, "no devices specified\n");
        return -EINVAL;
    }

    int ret = mevolo_alloc_subdevices(dev, n);
    if (ret)
        return ret;

    for (int i = 0; i < n; i++) {
        struct mevolo_subdevice *s = &dev->subdevices[i];
        unsigned long iobase = (unsigned long)(unsigned int)it->options[i];
        if (__mevolo_request_region(dev, iobase, PPI_SIZE)) {
            s->type = MEVOLO_SUBD_UNUSED;
            continue;
        }
        ret = subdev_ppidio_init(dev, s, nullptr, iobase);
        if (ret)
            return ret;
    }
    return 0;
}

void dev_ppidio_detach(struct mevolo_device *dev)
{
    for (int i = 0; i < dev->n_subdevices; i++) {
        struct mevolo_subdevice *s = &dev->subdevices[i];
        if (s->type != MEVOLO_SUBD_UNUSED && s->private_data)
            mevolo_release_region(dev, ppidio_spriv(s)->iobase, PPI_SIZE);
    }
}

struct mevolo_driver dev_ppidio_driver = {
    nullptr, "ppidio", THIS_MODULE, dev_ppidio_attach, dev_ppidio_detach,
};

} // namespace

#ifdef MODULE
static int __init dev_ppidio_driver_init_module(void) { return mevolo_driver_register(&dev_ppidio_driver); }

static void dev_ppidio_driver_cleanup_module(void) { mevolo_driver_unregister(&dev_ppidio_driver); }

module_init(dev_ppidio_driver_init_module);
module_exit(dev_ppidio_driver_cleanup_module);

MODULE_INFO(description, "Mevolo low-level driver");
MODULE_INFO(staging, "Y");
#endif
