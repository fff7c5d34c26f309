// The kernel services behind the serio-family sources in the host tests
// (see serio_host_fakes.h).
#include "serio_host_fakes.h"

#include <tovix/i8042.h>
#include <tovix/input.h>
#include <tovix/serio.h>
#include <tovix/wait.h>

#include "../../../drivers/input/keyboard/atkbd_internal.h"
#include "../../../drivers/input/serio/i8042_internal.h"
#include "../../../drivers/input/serio/libps2_internal.h"

namespace serio_fakes {
int event_work_kicks;
std::vector<void *> reconnects;
std::vector<recorded_event> events;
unsigned long ticks;
fake_i8042 *i8042;
} // namespace serio_fakes

using namespace serio_fakes;

extern "C" {

void serio_schedule_event_work(void) { event_work_kicks++; }

void serio_reconnect(struct serio *serio) { reconnects.push_back(serio); }

unsigned int ps2_wait_until(struct ps2dev *ps2dev, bool (*done)(const struct ps2dev *), unsigned int timeout_ms)
{
    return done(ps2dev) ? (timeout_ms ? timeout_ms : 1) : 0;
}

// No port of these tests belongs to an i8042.
bool i8042_check_port_owner(const struct serio *) { return false; }
void i8042_lock_chip(void) {}
void i8042_unlock_chip(void) {}

// The recorded stream keeps the input core's key state, which the AT
// keyboard reads to tell a repeat from a press.
void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
    events.push_back({type, code, value});
    if (type == EV_KEY && code < KEY_CNT) {
        if (value)
            __set_bit(code, dev->key);
        else
            __clear_bit(code, dev->key);
    }
}

unsigned long atkbd_ticks(void) { return ticks; }
unsigned long atkbd_msecs_to_ticks(unsigned int ms) { return ms / 4; }  // 250 Hz

unsigned char i8042_read_data(void)
{
    if (i8042->out.empty())
        return 0xff;
    unsigned char d = i8042->out.front().data;
    i8042->out.pop_front();
    return d;
}
unsigned char i8042_read_status(void) { return i8042->status(); }
void i8042_write_data(unsigned char val)
{
    i8042->data_writes.push_back(val);
    if (i8042->on_write)
        i8042->on_write(*i8042, false, val);
}
void i8042_write_command(unsigned char val)
{
    i8042->commands.push_back(val);
    if (i8042->on_write)
        i8042->on_write(*i8042, true, val);
}
void i8042_delay_us(unsigned int us)
{
    i8042->delay_us += us;
    i8042->ticks += us / 4000;
}
unsigned long i8042_ticks(void) { return i8042->ticks; }
}

// The drivers' warnings go nowhere; tests look at behaviour, not text.
extern "C" int dev_warn(const struct device *, const char *, ...) { return 0; }
extern "C" int dev_err(const struct device *, const char *, ...) { return 0; }
extern "C" int __printk_ratelimit(const char *) { return 1; }

// The sender never sleeps here, so its wait queue is never waited on.
extern "C" void __init_waitqueue_head(wait_queue_head_t *q, const char *, void *)
{
    INIT_LIST_HEAD(&q->task_list);
}
extern "C" void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}
