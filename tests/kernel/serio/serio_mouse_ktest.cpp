// Suite "serio_mouse" (a boot of its own: the runner moves QEMU's mouse
// through the monitor when the suite asks on the console).  tps2m, bound
// to the auxiliary port, enables reporting on QEMU's PS/2 mouse; the
// mouse's own packets then come out of the input core as motion that adds
// up to the move the monitor made, and as the left button.
#include "tps2m.h"

#include "watch_handle.h"

#include <tovix/errno.h>
#include <tovix/input.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/serio.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

namespace {

DEFINE_SPINLOCK(sum_lock);
int sum_x, sum_y, left_button = -1;
DECLARE_WAIT_QUEUE_HEAD(sum_wait);

void sum_event(struct input_handle *, unsigned int type, unsigned int code, int value)
{
    unsigned long flags;
    spin_lock_irqsave(&sum_lock, flags);
    if (type == EV_REL && code == REL_X)
        sum_x += value;
    else if (type == EV_REL && code == REL_Y)
        sum_y += value;
    else if (type == EV_KEY && code == BTN_LEFT)
        left_button = value;
    spin_unlock_irqrestore(&sum_lock, flags);
    if (type == EV_SYN)
        wake_up(&sum_wait);
}

bool sum_match(struct input_handler *, struct input_dev *dev)
{
    return dev->name && strcmp(dev->name, "tps2m PS/2 mouse") == 0;
}

int sum_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    return watch_connect(handler, dev, "serio_mouse");
}

struct input_device_id sum_ids[2];
struct input_handler sum_handler;

// Waits (a minute at most: only a mouse that never reports takes that
// long) until cond holds.
template <typename Cond> bool wait_for(Cond cond)
{
    unsigned long deadline = jiffies + msecs_to_jiffies(60000);
    for (;;) {
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        prepare_to_wait(&sum_wait, &wait, (int)TASK_UNINTERRUPTIBLE);
        unsigned long flags;
        spin_lock_irqsave(&sum_lock, flags);
        bool done = cond();
        spin_unlock_irqrestore(&sum_lock, flags);
        if (done || time_after(jiffies, deadline)) {
            finish_wait(&sum_wait, &wait);
            return done;
        }
        schedule_timeout(deadline - jiffies);
        finish_wait(&sum_wait, &wait);
    }
}

void qemu_mouse_moves_and_clicks(ktest *t)
{
    tps2m_driver.manual_bind = false;
    KT_EXPECT_EQ(t, serio_register_driver(&tps2m_driver), 0);
    flush_workqueue(system_long_wq);
    KT_EXPECT(t, tps2m_port() != nullptr);

    sum_ids[0].driver_info = 1;
    sum_handler.event = sum_event;
    sum_handler.match = sum_match;
    sum_handler.connect = sum_connect;
    sum_handler.disconnect = watch_disconnect;
    sum_handler.name = "serio_mouse";
    sum_handler.id_table = sum_ids;
    KT_EXPECT_EQ(t, input_register_handler(&sum_handler), 0);

    // The runner answers these two lines with mouse_move 10 20 and
    // mouse_button 1.
    pr_info("serio_mouse: move the mouse\n");
    KT_EXPECT(t, wait_for([] { return sum_x == 10 && sum_y == 20; }));
    pr_info("serio_mouse: press the button\n");
    KT_EXPECT(t, wait_for([] { return left_button == 1; }));
    KT_EXPECT_EQ(t, sum_x, 10);
    KT_EXPECT_EQ(t, sum_y, 20);

    input_unregister_handler(&sum_handler);
    serio_unregister_driver(&tps2m_driver);
    flush_workqueue(system_long_wq);
}

} // namespace

KTEST_SUITE(serio_mouse, KTEST_CASE(qemu_mouse_moves_and_clicks));
