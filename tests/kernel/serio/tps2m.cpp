// tps2m (see tps2m.h): just enough of a PS/2 mouse driver to show that
// bytes from QEMU's mouse, or looped back through the controller, reach a
// serio driver on the auxiliary port and come out as input events.
#include "tps2m.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/input.h>
#include <tovix/ktest.h>
#include <tovix/libps2.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

struct tps2m {
    struct ps2dev ps2dev;  // first: the PS/2 library's state
    struct input_dev *dev;
    unsigned char packet[3];
    unsigned int pktcnt;
};

struct serio *bound_port;
unsigned int packets, resyncs;

void tps2m_report(struct tps2m *m)
{
    const unsigned char *p = m->packet;
    int dx = p[1] - ((p[0] << 4) & 0x100);
    int dy = p[2] - ((p[0] << 3) & 0x100);
    input_report_key(m->dev, BTN_LEFT, p[0] & 1);
    input_report_key(m->dev, BTN_RIGHT, p[0] & 2);
    input_report_key(m->dev, BTN_MIDDLE, p[0] & 4);
    input_report_rel(m->dev, REL_X, dx);
    input_report_rel(m->dev, REL_Y, -dy);  // PS/2 counts up, the input core down
    input_sync(m->dev);
    packets++;
}

irqreturn_t tps2m_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
    auto *m = static_cast<struct tps2m *>(serio_get_drvdata(serio));
    if ((m->ps2dev.flags & PS2_FLAG_ACK) && ps2_handle_ack(&m->ps2dev, data))
        return IRQ_HANDLED;
    if ((m->ps2dev.flags & PS2_FLAG_CMD) && ps2_handle_response(&m->ps2dev, data))
        return IRQ_HANDLED;
    if (flags) {
        m->pktcnt = 0;
        return IRQ_HANDLED;
    }
    // Bit 3 of a packet's first byte is always set.
    if (m->pktcnt == 0 && !(data & 0x08)) {
        resyncs++;
        return IRQ_HANDLED;
    }
    m->packet[m->pktcnt++] = data;
    if (m->pktcnt == 3) {
        tps2m_report(m);
        m->pktcnt = 0;
    }
    return IRQ_HANDLED;
}

int tps2m_connect(struct serio *serio, struct serio_driver *drv)
{
    if (strcmp(serio->phys, "isa0060/serio1") != 0)
        return -ENODEV;
    auto *m = static_cast<struct tps2m *>(kzalloc(sizeof(struct tps2m), GFP_KERNEL_CTX));
    struct input_dev *dev = input_allocate_device();
    int err = -ENOMEM;
    if (!m || !dev)
        goto fail;
    m->dev = dev;
    ps2_init(&m->ps2dev, serio);
    dev->name = "tps2m PS/2 mouse";
    dev->phys = "isa0060/serio1/input0";
    dev->id.bustype = BUS_I8042;
    dev->id.vendor = 0x0002;
    dev->id.product = 0x0001;
    dev->dev.parent = &serio->dev;
    input_set_capability(dev, EV_KEY, BTN_LEFT);
    input_set_capability(dev, EV_KEY, BTN_RIGHT);
    input_set_capability(dev, EV_KEY, BTN_MIDDLE);
    input_set_capability(dev, EV_REL, REL_X);
    input_set_capability(dev, EV_REL, REL_Y);
    serio_set_drvdata(serio, m);
    err = serio_open(serio, drv);
    if (err)
        goto fail_drvdata;
    // Reporting on; a mouse that does not answer still gets its packets
    // looped back through the controller.
    ps2_command(&m->ps2dev, nullptr, 0x00f4);
    err = input_register_device(dev);
    if (err)
        goto fail_close;
    packets = resyncs = 0;
    bound_port = serio;
    return 0;
fail_close:
    serio_close(serio);
fail_drvdata:
    serio_set_drvdata(serio, nullptr);
fail:
    input_free_device(dev);
    kfree(m);
    return err;
}

void tps2m_disconnect(struct serio *serio)
{
    auto *m = static_cast<struct tps2m *>(serio_get_drvdata(serio));
    ps2_command(&m->ps2dev, nullptr, 0x00f5);
    serio_close(serio);
    input_unregister_device(m->dev);
    serio_set_drvdata(serio, nullptr);
    bound_port = nullptr;
    kfree(m);
}

const struct serio_device_id tps2m_ids[] = {
    {SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY},
    {0, 0, 0, 0},
};

} // namespace

extern "C" {
struct serio_driver tps2m_driver = {
    .description = "test PS/2 mouse",
    .id_table = tps2m_ids,
    .manual_bind = false,
    .write_wakeup = nullptr,
    .interrupt = tps2m_interrupt,
    .connect = tps2m_connect,
    .reconnect = nullptr,
    .disconnect = tps2m_disconnect,
    .cleanup = nullptr,
    .driver = {.name = "tps2m", .bus = nullptr, .owner = nullptr, .mod_name = nullptr,
               .suppress_bind_attrs = false, .of_match_table = nullptr, .acpi_match_table = nullptr,
               .probe = nullptr, .remove = nullptr, .shutdown = nullptr, .suspend = nullptr, .resume = nullptr,
               .groups = nullptr, .pm = nullptr, .p = nullptr},
};

struct serio *tps2m_port(void) { return bound_port; }
unsigned int tps2m_packets(void) { return packets; }
unsigned int tps2m_resyncs(void) { return resyncs; }
}

namespace {
// A session that wants QEMU's mouse behind the mouse device boots the
// test image with "tps2m"; the suites register the driver themselves and
// must not be booted so.
int __init tps2m_boot_bind(void)
{
    if (ktest_cmdline_has("tps2m"))
        return serio_register_driver(&tps2m_driver);
    return 0;
}
} // namespace
device_initcall(tps2m_boot_bind);
