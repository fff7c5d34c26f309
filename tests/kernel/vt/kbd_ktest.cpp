// The keyboard's input handler on a test keyboard (suite "kbd"): key
// events reach the modifier state, lock flags and the lights request
// turn into LED events, tones and repeat rates reach the device.
#include <tovix/console_struct.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/input.h>
#include <tovix/kbd_kern.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <uapi/tovix/kd.h>
#include <uapi/tovix/keyboard.h>

#include "../fs/path_ops.h"
#include "../input/tinput.h"

namespace {

// The last value the device received for (type, code), or -1.
int last_out(const struct tinput *t, unsigned int type, unsigned int code)
{
    int v = -1;
    for (int i = 0; i < t->nout; i++)
        if (t->out[i].type == type && t->out[i].code == code)
            v = t->out[i].value;
    return v;
}

// Waits until the device has received (type, code) = value; the bound
// only means "hung" (the lights come from a tasklet, the silence from a
// timer).
bool wait_out(const struct tinput *t, unsigned int type, unsigned int code, int value)
{
    for (int i = 0; i < 20000; i++) {
        if (last_out(t, type, code) == value)
            return true;
        msleep(1);
    }
    return false;
}

// A light the device was never told about is off.
bool wait_light(const struct tinput *t, unsigned int code, int value)
{
    for (int i = 0; i < 20000; i++) {
        int v = last_out(t, EV_LED, code);
        if ((v == -1 ? 0 : v) == value)
            return true;
        msleep(1);
    }
    return false;
}

// CON_GET_LIGHTS as the request answers it (a byte at a user address).
int lights_now(int console)
{
    path_ops::kernel_ds_scope ds;
    unsigned char v = 0xEE;
    int r = vt_do_kdskled(console, KBD_REQ_GET_LIGHTS, reinterpret_cast<unsigned long>(&v), 0);
    return r < 0 ? r : v;
}

struct kbd_fixture {
    struct tinput *kbd;
    int saved_mode;
    explicit kbd_fixture(ktest *t)
    {
        KT_EXPECT_EQ(t, kbd_init(), 0);
        // The keys typed here must not reach the console in front: its
        // keyboard is off for the case (modifiers still count).
        saved_mode = vt_do_kdgkbmode(fg_console);
        vt_do_kdskbmode(fg_console, K_OFF);
        kbd = tinput_create_keyboard();
        KT_EXPECT(t, kbd != nullptr);
    }
    ~kbd_fixture()
    {
        if (kbd)
            tinput_destroy(kbd);
        if (saved_mode >= 0)
            vt_do_kdskbmode(fg_console, (unsigned int)saved_mode);
    }
};

void lights_follow_lock_flags_and_requests(ktest *t)
{
    kbd_fixture f(t);
    if (!f.kbd)
        return;
    const int c = 0; // the foreground console
    struct row {
        int cmd;
        unsigned long arg;
        int scroll, num, caps; // lights the device must end with
        int lights;            // CON_GET_LIGHTS afterwards
    } rows[] = {
        {KBD_REQ_SET_LOCK_FLAGS, 0x02, 0, 1, 0, 0x02},
        {KBD_REQ_SET_LOCK_FLAGS, 0x05, 1, 0, 1, 0x05},
        {KBD_REQ_SET_LIGHTS, 0x02, 0, 1, 0, 0x02}, // the pattern, not the flags
        {KBD_REQ_SET_LOCK_FLAGS, 0x04, 0, 1, 0, 0x02}, // flags change, lights stay
        {KBD_REQ_SET_LIGHTS, 0xFF, 0, 0, 1, 0x04},  // back to the flags
        {KBD_REQ_SET_LOCK_FLAGS, 0x00, 0, 0, 0, 0x00},
    };
    for (const row &r : rows) {
        KT_EXPECT_EQ(t, vt_do_kdskled(c, r.cmd, r.arg, 1), 0);
        KT_EXPECT(t, wait_light(f.kbd, LED_SCROLLL, r.scroll));
        KT_EXPECT(t, wait_light(f.kbd, LED_NUML, r.num));
        KT_EXPECT(t, wait_light(f.kbd, LED_CAPSL, r.caps));
        for (int i = 0; i < 20000 && lights_now(c) != r.lights; i++)
            msleep(1);
        KT_EXPECT_EQ(t, lights_now(c), r.lights);
    }
    KT_EXPECT_EQ(t, vt_do_kdskled(c, KBD_REQ_SET_LOCK_FLAGS, 0x08, 1), -EINVAL);
}

void key_events_reach_the_modifier_state(ktest *t)
{
    kbd_fixture f(t);
    if (!f.kbd)
        return;
    struct row {
        unsigned int code;
        int down;
        int shift_state;
    } rows[] = {
        {KEY_LEFTSHIFT, 1, 1 << KG_SHIFT},
        {KEY_RIGHTSHIFT, 1, 1 << KG_SHIFT},
        {KEY_RIGHTSHIFT, 0, 1 << KG_SHIFT}, // the left one is still held
        {KEY_LEFTCTRL, 1, (1 << KG_SHIFT) | (1 << KG_CTRL)},
        {KEY_LEFTSHIFT, 0, 1 << KG_CTRL},
        {KEY_LEFTCTRL, 0, 0},
        {KEY_RIGHTALT, 1, 1 << KG_ALTGR},
        {KEY_RIGHTALT, 0, 0},
    };
    for (const row &r : rows) {
        tinput_key(f.kbd, r.code, r.down);
        KT_EXPECT_EQ(t, vt_get_shift_state(), r.shift_state);
    }
}

void tones_and_repeat_rates_reach_the_device(ktest *t)
{
    kbd_fixture f(t);
    if (!f.kbd)
        return;
    kd_mksound(440, 0);
    KT_EXPECT_EQ(t, last_out(f.kbd, EV_SND, SND_TONE), 440);
    kd_nosound();
    KT_EXPECT_EQ(t, last_out(f.kbd, EV_SND, SND_TONE), 0);
    // A timed tone is silenced by its timer.
    kd_mksound(880, 2);
    KT_EXPECT_EQ(t, last_out(f.kbd, EV_SND, SND_TONE), 880);
    KT_EXPECT(t, wait_out(f.kbd, EV_SND, SND_TONE, 0));

    struct kbd_repeat rep = {500, 100};
    KT_EXPECT_EQ(t, kbd_rate(&rep), 0);
    KT_EXPECT_EQ(t, f.kbd->dev->rep[REP_DELAY], 500);
    KT_EXPECT_EQ(t, f.kbd->dev->rep[REP_PERIOD], 100);
    KT_EXPECT_EQ(t, rep.delay, 500);
    KT_EXPECT_EQ(t, rep.period, 100);
    // Non-positive values only read.
    struct kbd_repeat query = {0, -1};
    KT_EXPECT_EQ(t, kbd_rate(&query), 0);
    KT_EXPECT_EQ(t, query.delay, 500);
    KT_EXPECT_EQ(t, query.period, 100);
}

void keycode_requests_reach_the_keyboards(ktest *t)
{
    kbd_fixture f(t);
    if (!f.kbd)
        return;
    path_ops::kernel_ds_scope ds;
    struct row {
        int cmd;
        unsigned int scancode, keycode;
        int perm;
        int want;
    } rows[] = {
        {KBD_REQ_SET_KEYCODE, 0x1e, 768, 1, -EINVAL}, // past the key codes, on every keyboard
        {KBD_REQ_SET_KEYCODE, 0x1e, 30, 0, -EPERM},
        {0x4B00, 0x1e, 30, 1, -ENOIOCTLCMD},
    };
    for (const row &r : rows) {
        struct kbkeycode kc = {r.scancode, r.keycode};
        KT_EXPECT_EQ(t, vt_do_kbkeycode_ioctl(r.cmd, &kc, r.perm), r.want);
    }
    KT_EXPECT_EQ(t, vt_do_kbkeycode_ioctl(KBD_REQ_GET_KEYCODE, reinterpret_cast<struct kbkeycode *>(16), 1),
                 -EFAULT);
}

} // namespace

KTEST_SUITE(kbd, KTEST_CASE(lights_follow_lock_flags_and_requests), KTEST_CASE(key_events_reach_the_modifier_state),
            KTEST_CASE(tones_and_repeat_rates_reach_the_device), KTEST_CASE(keycode_requests_reach_the_keyboards));
