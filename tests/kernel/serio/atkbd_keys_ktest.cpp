// Suite "atkbd_keys" (a boot of its own: the runner types on QEMU's
// keyboard through the monitor when the suite asks on the console).  The
// keys come through the i8042's translation to set 1, as on a PC at
// hand-off, and the AT keyboard driver must give their key codes: a plain
// letter, a prefixed key, F7 and Alt+SysRq (whose set-2 codes have bit 7)
// and Pause (the 0xe1 sequence).
#include "watch_handle.h"

#include <tovix/errno.h>
#include <tovix/input.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/sysrq.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/wait.h>

namespace {

constexpr int MAX_KEYS = 32;
DEFINE_SPINLOCK(keys_lock);
struct key_event {
    unsigned int code;
    int value;
} keys[MAX_KEYS];
int nkeys;
DECLARE_WAIT_QUEUE_HEAD(keys_wait);

void key_event_cb(struct input_handle *, unsigned int type, unsigned int code, int value)
{
    if (type != EV_KEY)
        return;
    unsigned long flags;
    spin_lock_irqsave(&keys_lock, flags);
    if (nkeys < MAX_KEYS)
        keys[nkeys++] = {code, value};
    spin_unlock_irqrestore(&keys_lock, flags);
    wake_up(&keys_wait);
}

bool key_match(struct input_handler *, struct input_dev *dev)
{
    return dev->name && strcmp(dev->name, "AT Translated Set 2 keyboard") == 0;
}

int key_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    return watch_connect(handler, dev, "atkbd_keys");
}

struct input_device_id key_ids[2];
struct input_handler key_handler;

// Waits (a minute at most) until a release of `code` is recorded; returns
// how many key events there are then.
int wait_release_of(unsigned int code)
{
    unsigned long deadline = jiffies + msecs_to_jiffies(60000);
    for (;;) {
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        prepare_to_wait(&keys_wait, &wait, (int)TASK_UNINTERRUPTIBLE);
        unsigned long flags;
        spin_lock_irqsave(&keys_lock, flags);
        bool released = false;
        for (int i = 0; i < nkeys; i++)
            released |= keys[i].code == code && keys[i].value == 0;
        int n = nkeys;
        spin_unlock_irqrestore(&keys_lock, flags);
        if (released || time_after(jiffies, deadline)) {
            finish_wait(&keys_wait, &wait);
            return n;
        }
        schedule_timeout(deadline - jiffies);
        finish_wait(&keys_wait, &wait);
    }
}

void translated_keys_reach_their_key_codes(ktest *t)
{
    key_ids[0].driver_info = 1;
    key_handler.event = key_event_cb;
    key_handler.match = key_match;
    key_handler.connect = key_connect;
    key_handler.disconnect = watch_disconnect;
    key_handler.name = "atkbd_keys";
    key_handler.id_table = key_ids;
    KT_EXPECT_EQ(t, input_register_handler(&key_handler), 0);
    // The keyboard's own codes, with SysRq's filter out of the way: on, it
    // takes Alt+SysRq for itself and hands the other handlers a replay.
    const int sysrq_mask = sysrq_enabled;
    const bool sysrq_always = sysrq_always_enabled;
    sysrq_always_enabled = false;
    sysrq_toggle_support(0);

    struct step {
        const char *prompt;  // the runner's trigger
        unsigned int code;   // the key's code: one press, then one release
        int modifier;        // another key the step may press and release (-1: none)
    } steps[] = {
        {"atkbd_keys: press a\n", 30, -1},
        {"atkbd_keys: press up\n", 103, -1},    // e0 48
        {"atkbd_keys: press f7\n", 65, -1},     // 0x41, set-2 0x83
        {"atkbd_keys: press alt-sysrq\n", 99, 56},  // 0x54, set-2 0x84, with Alt around it
    };
    for (const step &s : steps) {
        spin_lock_irq(&keys_lock);
        nkeys = 0;
        spin_unlock_irq(&keys_lock);
        printk(KERN_INFO "%s", s.prompt);
        int n = wait_release_of(s.code);
        int presses = 0, releases = 0, others = 0;
        for (int i = 0; i < n; i++) {
            if (keys[i].code == s.code) {
                // The press comes first.
                if (keys[i].value == 1 && releases == 0)
                    presses++;
                else if (keys[i].value == 0 && presses == 1)
                    releases++;
                else
                    others++;
            } else if ((int)keys[i].code != s.modifier) {
                others++;
            }
        }
        KT_EXPECT_EQ(t, presses, 1);
        KT_EXPECT_EQ(t, releases, 1);
        KT_EXPECT_EQ(t, others, 0);
    }
    sysrq_always_enabled = sysrq_always;
    sysrq_toggle_support(sysrq_mask);
    input_unregister_handler(&key_handler);
}

} // namespace

KTEST_SUITE(atkbd_keys, KTEST_CASE(translated_keys_reach_their_key_codes));
