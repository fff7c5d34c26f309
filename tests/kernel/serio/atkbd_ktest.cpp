// Suite "atkbd": the AT keyboard driver on QEMU's keyboard, fed bytes
// through the controller's "write keyboard output" command (0xd2), which
// hands a byte to the keyboard port as if the keyboard had sent it.  An
// unasked self-test byte makes the bus reconnect the keyboard (probe, set,
// LEDs, repeat rate against the real device) and decoding resumes; an
// overrun byte is counted.  Each injected byte is waited for: the output
// buffer empties when the interrupt handler reads it, and
// synchronize_irq() then waits for that handler to finish.
#include "watch_handle.h"

#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/i8042.h>
#include <tovix/input.h>
#include <tovix/interrupt.h>
#include <tovix/ktest.h>
#include <tovix/serio.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>
#include <tovix/x86/io.h>

#include "../../../drivers/input/keyboard/atkbd_internal.h"

namespace {

constexpr int MAX_SEEN = 16;
DEFINE_SPINLOCK(seen_lock);
struct {
    unsigned int code;
    int value;
} seen[MAX_SEEN];
int nseen;

void kbd_event(struct input_handle *, unsigned int type, unsigned int code, int value)
{
    if (type != EV_KEY)
        return;
    unsigned long flags;
    spin_lock_irqsave(&seen_lock, flags);
    if (nseen < MAX_SEEN)
        seen[nseen++] = {code, value};
    spin_unlock_irqrestore(&seen_lock, flags);
}

struct input_dev *target;

bool kbd_match(struct input_handler *, struct input_dev *dev) { return dev == target; }

int kbd_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    return watch_connect(handler, dev, "atkbd_ktest");
}

struct input_device_id kbd_ids[2];
struct input_handler kbd_handler;

// A byte from "the keyboard"; true once its interrupt has been handled.
bool inject(unsigned char b)
{
    if (i8042_command(&b, 0x10d2))
        return false;
    for (int i = 0; i < 1000000; i++) {
        if (!(inb(0x64) & 0x01)) {
            synchronize_irq(1);
            return true;
        }
        arch_cpu_relax();
    }
    return false;
}

struct atkbd *find_keyboard(struct serio **port_out)
{
    struct device *d = bus_find_device_by_name(&serio_bus, nullptr, "serio0");
    if (!d)
        return nullptr;
    struct serio *port = to_serio_port(d);
    put_device(d);
    *port_out = port;
    if (!port->drv || strcmp(port->drv->driver.name, "atkbd") != 0)
        return nullptr;
    return static_cast<struct atkbd *>(serio_get_drvdata(port));
}

void an_unasked_self_test_byte_reconnects_the_keyboard(ktest *t)
{
    struct serio *port = nullptr;
    struct atkbd *kbd = find_keyboard(&port);
    KT_EXPECT(t, kbd != nullptr);
    if (!kbd)
        return;
    KT_EXPECT(t, kbd->translated);
    KT_EXPECT_EQ(t, kbd->id, 0xab41);  // QEMU's keyboard: 0xfa 0xab 0x41

    target = kbd->dev;
    kbd_ids[0].driver_info = 1;
    kbd_handler.event = kbd_event;
    kbd_handler.match = kbd_match;
    kbd_handler.connect = kbd_connect;
    kbd_handler.disconnect = watch_disconnect;
    kbd_handler.name = "atkbd_ktest";
    kbd_handler.id_table = kbd_ids;
    KT_EXPECT_EQ(t, input_register_handler(&kbd_handler), 0);

    // The self-test byte: decoding stops, the bus reconnects the keyboard
    // in its work item (whose probe reads the id again: forgotten here to
    // show it), and decoding resumes.
    kbd->id = 0;
    KT_EXPECT(t, inject(0xaa));
    flush_workqueue(system_long_wq);
    KT_EXPECT_EQ(t, kbd->id, 0xab41);
    KT_EXPECT(t, kbd->enabled);
    KT_EXPECT(t, port->drv && strcmp(port->drv->driver.name, "atkbd") == 0);
    KT_EXPECT(t, serio_get_drvdata(port) == kbd);  // reconnected, not probed afresh
    KT_EXPECT_EQ(t, kbd->set, 2);

    // The keyboard decodes again: A pressed and released (set 1 codes).
    nseen = 0;
    KT_EXPECT(t, inject(0x1e));
    KT_EXPECT(t, inject(0x9e));
    KT_EXPECT_EQ(t, nseen, 2);
    KT_EXPECT_EQ(t, seen[0].code, 30u);
    KT_EXPECT_EQ(t, seen[0].value, 1);
    KT_EXPECT_EQ(t, seen[1].code, 30u);
    KT_EXPECT_EQ(t, seen[1].value, 0);

    // An overrun is counted and reports nothing.
    unsigned long errs = kbd->err_count;
    nseen = 0;
    KT_EXPECT(t, inject(0xff));
    KT_EXPECT_EQ(t, kbd->err_count, errs + 1);
    KT_EXPECT_EQ(t, nseen, 0);

    input_unregister_handler(&kbd_handler);
}

} // namespace

KTEST_SUITE(atkbd, KTEST_CASE(an_unasked_self_test_byte_reconnects_the_keyboard));
