// Suite "serio": the serial I/O bus, the i8042 and the PS/2 library on
// QEMU's real controller.  The test driver tps2m binds to the auxiliary
// port (and not to the keyboard's, which keeps the AT keyboard driver);
// bytes looped back through the controller's auxiliary output command
// arrive on interrupt 12 exactly as the mouse's own would, and come out of
// the input core as motion and button events.
#include "tps2m.h"

#include "watch_handle.h"

#include <tovix/completion.h>
#include <tovix/errno.h>
#include <tovix/i8042.h>
#include <tovix/input.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/serio.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/workqueue.h>

namespace {

struct seen_event {
    unsigned int type, code;
    int value;
};

constexpr int MAX_SEEN = 64;
DEFINE_SPINLOCK(seen_lock);
seen_event seen[MAX_SEEN];
int nseen;
struct completion frame_done;

void rec_event(struct input_handle *, unsigned int type, unsigned int code, int value)
{
    unsigned long flags;
    spin_lock_irqsave(&seen_lock, flags);
    if (nseen < MAX_SEEN)
        seen[nseen++] = {type, code, value};
    spin_unlock_irqrestore(&seen_lock, flags);
    if (type == EV_SYN)
        complete(&frame_done);
}

bool rec_match(struct input_handler *, struct input_dev *dev)
{
    return dev->name && strcmp(dev->name, "tps2m PS/2 mouse") == 0;
}

int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    return watch_connect(handler, dev, "serio_ktest");
}

// One row for every device (filled at run time: the record is long);
// rec_match picks.
struct input_device_id rec_ids[2];

struct input_handler rec_handler;

// Event work of the bus runs on the long-running system queue; once it is
// flushed, every registration, attachment and rescan queued so far is done.
void serio_settle(void) { flush_workqueue(system_long_wq); }

void bind_tps2m(ktest *t)
{
    // Unregistering marks a driver manual (no new binding while it goes);
    // a fresh registration of the same record starts from automatic.
    tps2m_driver.manual_bind = false;
    KT_EXPECT_EQ(t, serio_register_driver(&tps2m_driver), 0);
    serio_settle();
    struct serio *port = tps2m_port();
    KT_EXPECT(t, port != nullptr);
    if (!port)
        return;
    KT_EXPECT(t, strcmp(port->phys, "isa0060/serio1") == 0);
    KT_EXPECT(t, strcmp(port->name, "i8042 AUX port") == 0);
    KT_EXPECT(t, i8042_check_port_owner(port));
}

void unbind_tps2m(void)
{
    serio_unregister_driver(&tps2m_driver);
    serio_settle();
}

void tps2m_binds_to_the_aux_port_alone(ktest *t)
{
    bind_tps2m(t);
    struct device *kbd = bus_find_device_by_name(&serio_bus, nullptr, "serio0");
    KT_EXPECT(t, kbd != nullptr);
    if (kbd) {
        struct serio *s = to_serio_port(kbd);
        KT_EXPECT(t, strcmp(s->phys, "isa0060/serio0") == 0);
        KT_EXPECT(t, s->drv && strcmp(s->drv->driver.name, "atkbd") == 0);
        put_device(kbd);
    }
    unbind_tps2m();
    KT_EXPECT(t, tps2m_port() == nullptr);
}

bool loop_byte(unsigned char b) { return i8042_command(&b, 0x10d3) == 0; }

void packets_become_motion_and_buttons(ktest *t)
{
    bind_tps2m(t);
    if (!tps2m_port()) {
        unbind_tps2m();
        return;
    }
    rec_handler.event = rec_event;
    rec_handler.match = rec_match;
    rec_handler.connect = rec_connect;
    rec_handler.disconnect = watch_disconnect;
    rec_handler.name = "serio_ktest";
    rec_ids[0].driver_info = 1;
    rec_handler.id_table = rec_ids;
    nseen = 0;
    init_completion(&frame_done);
    KT_EXPECT_EQ(t, input_register_handler(&rec_handler), 0);

    struct packet {
        unsigned char b[3];
        seen_event expect[4];
        int nexpect;
    } packets[] = {
        // left button, right 5, up 3
        {{0x09, 0x05, 0x03}, {{EV_KEY, BTN_LEFT, 1}, {EV_REL, REL_X, 5}, {EV_REL, REL_Y, -3}, {EV_SYN, 0, 0}}, 4},
        // released, left 5, down 2 (both signs set)
        {{0x38, 0xfb, 0xfe}, {{EV_KEY, BTN_LEFT, 0}, {EV_REL, REL_X, -5}, {EV_REL, REL_Y, 2}, {EV_SYN, 0, 0}}, 4},
        // middle and right buttons alone
        {{0x0e, 0x00, 0x00}, {{EV_KEY, BTN_RIGHT, 1}, {EV_KEY, BTN_MIDDLE, 1}, {EV_SYN, 0, 0}}, 3},
    };
    unsigned int resyncs_before = tps2m_resyncs();
    // A byte without bit 3 cannot start a packet: the driver skips it.
    KT_EXPECT(t, loop_byte(0x00));
    for (const packet &p : packets) {
        nseen = 0;
        for (unsigned char b : p.b)
            KT_EXPECT(t, loop_byte(b));
        // Generous: only a lost interrupt takes this long.
        KT_EXPECT(t, wait_for_completion_timeout(&frame_done, msecs_to_jiffies(10000)) != 0);
        KT_EXPECT_EQ(t, nseen, p.nexpect);
        for (int i = 0; i < p.nexpect && i < nseen; i++) {
            KT_EXPECT_EQ(t, seen[i].type, p.expect[i].type);
            KT_EXPECT_EQ(t, seen[i].code, p.expect[i].code);
            KT_EXPECT_EQ(t, seen[i].value, p.expect[i].value);
        }
    }
    KT_EXPECT_EQ(t, tps2m_resyncs() - resyncs_before, 1u);
    KT_EXPECT_EQ(t, tps2m_packets(), 3u);

    input_unregister_handler(&rec_handler);
    unbind_tps2m();
}

} // namespace

KTEST_SUITE(serio, KTEST_CASE(tps2m_binds_to_the_aux_port_alone), KTEST_CASE(packets_become_motion_and_buttons));
