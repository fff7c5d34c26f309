// The virtual-terminal keyboard's kernel side: the input handler "kbd",
// the lights tasklet, tone and repeat rate, the scan-code requests, the
// keyboard notifier, and the hooks through which key translation
// (kbd_keys.cpp) reaches consoles and terminals.
//
// The key path runs in the input core's event path with interrupts off
// and kbd_event_lock held; anything that needs the console lock is left
// to the console callback or to work items.
#define MODULE_PARAM_PREFIX "keyboard."

#include <cstddef>
#include <cstdint>

#include <tovix/capability.h>
#include <tovix/console_struct.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/input.h>
#include <tovix/interrupt.h>
#include <tovix/jiffies.h>
#include <tovix/kbd_kern.h>
#include <tovix/keyboard.h>
#include <tovix/moduleparam.h>
#include <tovix/notifier.h>
#include <tovix/pid.h>
#include <tovix/printk.h>
#include <tovix/reboot.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/tty.h>
#include <tovix/tty_flip.h>
#include <tovix/uaccess.h>
#include <tovix/vt_ioctl.h>
#include <tovix/vt_kern.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/bootparam.h>
#include <tovix/bug.h>
#include <tovix/x86/stacktrace.h>
#include <uapi/tovix/kd.h>
#include <uapi/tovix/termbits.h>

#include "kbd_internal.h"

module_param(brl_timeout, uint, 0644);
module_param(brl_nbchords, uint, 0644);

namespace {

ATOMIC_NOTIFIER_HEAD(keyboard_notifier_list);

void kbd_bh(unsigned long);
DECLARE_TASKLET_DISABLED(keyboard_tasklet, kbd_bh, 0);

struct input_handler kbd_handler;

class irqsave_lock {
public:
    explicit irqsave_lock(spinlock_t &l) : lock_(l) { spin_lock_irqsave(&lock_, flags_); }
    ~irqsave_lock() { spin_unlock_irqrestore(&lock_, flags_); }
    irqsave_lock(const irqsave_lock &) = delete;
    irqsave_lock &operator=(const irqsave_lock &) = delete;

private:
    spinlock_t &lock_;
    unsigned long flags_;
};

struct vc_data *console_vc(int console)
{
    return console >= 0 && console < MAX_NR_CONSOLES ? vc_cons[console].d : nullptr;
}

// ---- lights

unsigned char getleds(void)
{
    const kbd_struct &k = kbd_table[fg_console];
    if (k.ledmode == LED_SHOW_IOCTL)
        return ledioctl;
    return k.ledflagstate;
}

int kbd_update_leds_helper(struct input_handle *handle, void *data)
{
    unsigned int leds = *static_cast<unsigned char *>(data);
    if (test_bit(EV_LED, handle->dev->evbit)) {
        input_inject_event(handle, EV_LED, LED_SCROLLL, !!(leds & 0x01));
        input_inject_event(handle, EV_LED, LED_NUML, !!(leds & 0x02));
        input_inject_event(handle, EV_LED, LED_CAPSL, !!(leds & 0x04));
        input_inject_event(handle, EV_SYN, SYN_REPORT, 0);
    }
    return 0;
}

void kbd_bh(unsigned long)
{
    unsigned char leds;
    {
        irqsave_lock g(led_lock);
        leds = getleds();
    }
    if (leds != ledstate) {
        input_handler_for_each_handle(&kbd_handler, &leds, kbd_update_leds_helper);
        ledstate = leds;
    }
}

// ---- tone and repeat

int kd_sound_helper(struct input_handle *handle, void *data)
{
    unsigned int hz = *static_cast<unsigned int *>(data);
    struct input_dev *dev = handle->dev;
    if (test_bit(EV_SND, dev->evbit)) {
        if (test_bit(SND_TONE, dev->sndbit)) {
            input_inject_event(handle, EV_SND, SND_TONE, (int)hz);
            if (hz)
                return 0;
        }
        if (test_bit(SND_BELL, dev->sndbit))
            input_inject_event(handle, EV_SND, SND_BELL, hz ? 1 : 0);
    }
    return 0;
}

void kd_nosound_timer(unsigned long) { kd_nosound(); }

struct timer_list kd_mksound_timer;
bool kd_mksound_timer_ready;

int kbd_rate_helper(struct input_handle *handle, void *data)
{
    struct input_dev *dev = handle->dev;
    auto *rpt = static_cast<struct kbd_repeat *>(data);
    if (test_bit(EV_REP, dev->evbit)) {
        if (rpt[0].delay > 0)
            input_inject_event(handle, EV_REP, REP_DELAY, rpt[0].delay);
        if (rpt[0].period > 0)
            input_inject_event(handle, EV_REP, REP_PERIOD, rpt[0].period);
        rpt[1].delay = dev->rep[REP_DELAY];
        rpt[1].period = dev->rep[REP_PERIOD];
    }
    return 0;
}

// ---- special functions beyond the keyboard

void step_console(int dir)
{
    int cur = want_console >= 0 ? want_console : fg_console;
    int i = cur;
    do {
        i = (i + dir + MAX_NR_CONSOLES) % MAX_NR_CONSOLES;
        if (vc_cons_allocated((unsigned int)i))
            break;
    } while (i != cur);
    set_console(i);
}

void spawn_console(void)
{
    spin_lock(&vt_spawn_con.lock);
    if (vt_spawn_con.pid && kill_pid(vt_spawn_con.pid, vt_spawn_con.sig, 1)) {
        put_pid(vt_spawn_con.pid);
        vt_spawn_con.pid = nullptr;
    }
    spin_unlock(&vt_spawn_con.lock);
}

void hold_console(int console)
{
    struct vc_data *vc = console_vc(console);
    struct tty_struct *tty = vc ? vc->port.tty : nullptr;
    if (!tty)
        return;
    // Scroll Lock's light follows through the console's stop and start.
    if (tty->stopped)
        start_tty(tty);
    else
        stop_tty(tty);
}

} // namespace

// ---- hooks of key translation

extern "C" {

void kbd_hook_put(int console, const unsigned char *bytes, size_t n)
{
    struct vc_data *vc = console_vc(console);
    if (!vc)
        return;
    for (size_t i = 0; i < n; i++)
        tty_insert_flip_char(&vc->port, bytes[i], TTY_NORMAL);
    tty_schedule_flip(&vc->port);
}

void kbd_hook_put_break(int console)
{
    struct vc_data *vc = console_vc(console);
    if (!vc)
        return;
    tty_insert_flip_char(&vc->port, 0, TTY_BREAK);
    tty_schedule_flip(&vc->port);
}

int kbd_hook_foreground(void) { return fg_console; }

bool kbd_hook_repeat_blocked(int console)
{
    struct vc_data *vc = console_vc(console);
    struct tty_struct *tty = vc ? vc->port.tty : nullptr;
    if (!tty || L_FLAG(tty, ECHO))
        return false;
    return tty_chars_in_buffer(tty) > 0;
}

int kbd_hook_notify(unsigned long event, struct keyboard_notifier_param *param)
{
    param->vc = console_vc(fg_console);
    return atomic_notifier_call_chain(&keyboard_notifier_list, event, param);
}

void kbd_hook_special(int console, int fn)
{
    struct vc_data *vc = console_vc(console);
    switch (fn) {
    case 2: // show registers of the interrupted context
        if (struct pt_regs *regs = get_irq_regs())
            show_regs(regs);
        break;
    case 3:
        show_mem(0);
        break;
    case 4:
        show_state_filter(0);
        break;
    case 6:
        set_console(last_console);
        break;
    case 9:
        hold_console(console);
        break;
    case 10:
        if (vc)
            scrollfront(vc, 0);
        break;
    case 11:
        if (vc)
            scrollback(vc, 0);
        break;
    case 12:
        ctrl_alt_del();
        break;
    case 15:
        kbd_sak_foreground();
        break;
    case 16:
        step_console(-1);
        break;
    case 17:
        step_console(1);
        break;
    case 18:
        spawn_console();
        break;
    }
}

void kbd_hook_set_console(int nr) { set_console(nr); }

unsigned long kbd_hook_now_ms(void) { return jiffies_to_msecs(jiffies); }

void kbd_sak_foreground(void)
{
    // The work item belongs to an allocated console; without one there
    // is no terminal to secure.
    if (vc_cons_allocated((unsigned int)fg_console))
        schedule_work(&vc_cons[fg_console].SAK_work);
}

void kbd_reset_foreground_unicode(void) { vt_reset_unicode(fg_console); }

void kbd_schedule_leds(void) { tasklet_schedule(&keyboard_tasklet); }

void compute_shiftstate(void)
{
    irqsave_lock g(kbd_event_lock);
    do_compute_shiftstate();
}

void vt_reset_unicode(int console)
{
    irqsave_lock g(kbd_event_lock);
    kbd_table[console].kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
}

int register_keyboard_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&keyboard_notifier_list, nb);
}

int unregister_keyboard_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&keyboard_notifier_list, nb);
}

void kd_nosound(void)
{
    unsigned int zero = 0;
    input_handler_for_each_handle(&kbd_handler, &zero, kd_sound_helper);
}

void kd_mksound(unsigned int hz, unsigned int ticks)
{
    if (kd_mksound_timer_ready)
        del_timer_sync(&kd_mksound_timer);
    input_handler_for_each_handle(&kbd_handler, &hz, kd_sound_helper);
    if (hz && ticks && kd_mksound_timer_ready)
        mod_timer(&kd_mksound_timer, jiffies + ticks);
}

int kbd_rate(struct kbd_repeat *rpt)
{
    struct kbd_repeat data[2] = {*rpt, {0, 0}};
    input_handler_for_each_handle(&kbd_handler, data, kbd_rate_helper);
    *rpt = data[1];
    return 0;
}

} // extern "C"

// ---- scan codes of the input devices

namespace {

struct getset_keycode_data {
    struct input_keymap_entry ke;
    int error;
};

int getkeycode_helper(struct input_handle *handle, void *data)
{
    auto *d = static_cast<getset_keycode_data *>(data);
    d->error = input_get_keycode(handle->dev, &d->ke);
    return d->error == 0; // stop at the first that answers
}

int setkeycode_helper(struct input_handle *handle, void *data)
{
    auto *d = static_cast<getset_keycode_data *>(data);
    d->error = input_set_keycode(handle->dev, &d->ke);
    return d->error == 0;
}

} // namespace

extern "C" int vt_do_kbkeycode_ioctl(int cmd, struct kbkeycode *user_kbkc, int perm)
{
    struct kbkeycode tmp;
    if (copy_from_user(&tmp, user_kbkc, sizeof(tmp)))
        return -EFAULT;
    getset_keycode_data d{};
    d.ke.len = sizeof(tmp.scancode);
    memcpy(d.ke.scancode, &tmp.scancode, sizeof(tmp.scancode));
    d.error = -ENODEV;
    switch (cmd) {
    case KBD_REQ_GET_KEYCODE:
        input_handler_for_each_handle(&kbd_handler, &d, getkeycode_helper);
        if (d.error)
            return d.error;
        return put_user(d.ke.keycode, &user_kbkc->keycode);
    case KBD_REQ_SET_KEYCODE:
        if (!perm || !capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        d.ke.keycode = tmp.keycode;
        input_handler_for_each_handle(&kbd_handler, &d, setkeycode_helper);
        return d.error;
    }
    return -ENOIOCTLCMD;
}

// ---- the input handler

namespace {

// The PC keyboard controller's keyboard gives scan codes of its own.
bool kbd_is_hw_raw(const struct input_dev *dev)
{
    if (!test_bit(EV_MSC, dev->evbit) || !test_bit(MSC_RAW, dev->mscbit))
        return false;
    return dev->id.bustype == BUS_I8042 && dev->id.vendor == 0x0001 && dev->id.product == 0x0001;
}

void kbd_event(struct input_handle *handle, unsigned int event_type, unsigned int event_code, int value)
{
    spin_lock(&kbd_event_lock);
    if (event_type == EV_MSC && event_code == MSC_RAW && kbd_is_hw_raw(handle->dev)) {
        if (kbd_table[fg_console].kbdmode == VC_RAW)
            kbd_put_queue(fg_console, (unsigned char)value);
    }
    if (event_type == EV_KEY && event_code < KEY_CODE_SPACE)
        kbd_keycode(event_code, value, kbd_is_hw_raw(handle->dev));
    spin_unlock(&kbd_event_lock);

    tasklet_schedule(&keyboard_tasklet);
    do_poke_blanked_console = 1;
    schedule_console_callback();
}

bool kbd_match(struct input_handler *, struct input_dev *dev)
{
    if (test_bit(EV_SND, dev->evbit))
        return true;
    if (test_bit(EV_KEY, dev->evbit)) {
        for (unsigned int i = KEY_RESERVED; i < BTN_MISC; i++)
            if (test_bit(i, dev->keybit))
                return true;
        for (unsigned int i = KEY_BRL_DOT1; i <= KEY_BRL_DOT1 + 9; i++)
            if (test_bit(i, dev->keybit))
                return true;
    }
    return false;
}

int kbd_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    auto *handle = static_cast<struct input_handle *>(kzalloc(sizeof(struct input_handle), GFP_KERNEL_CTX));
    if (!handle)
        return -ENOMEM;
    handle->dev = dev;
    handle->handler = handler;
    handle->name = "kbd";
    int error = input_register_handle(handle);
    if (error)
        goto err_free_handle;
    error = input_open_device(handle);
    if (error)
        goto err_unregister_handle;
    return 0;

err_unregister_handle:
    input_unregister_handle(handle);
err_free_handle:
    kfree(handle);
    return error;
}

void kbd_disconnect(struct input_handle *handle)
{
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(handle);
}

// A new keyboard shows the current lights (unless still unknown).
void kbd_start(struct input_handle *handle)
{
    tasklet_disable(&keyboard_tasklet);
    if (ledstate != 0xff) {
        unsigned char leds = ledstate;
        kbd_update_leds_helper(handle, &leds);
    }
    tasklet_enable(&keyboard_tasklet);
}

constexpr input_device_id make_id(unsigned int ev)
{
    input_device_id id{};
    id.flags = INPUT_DEVICE_ID_MATCH_EVBIT;
    id.evbit[ev / BITMAP_WORD_BITS] = (bitmap_word)1 << (ev % BITMAP_WORD_BITS);
    return id;
}

const input_device_id kbd_ids[] = {make_id(EV_KEY), make_id(EV_SND), {}};

} // namespace

namespace {
struct input_handler kbd_handler_init()
{
    struct input_handler h{};
    h.event = kbd_event;
    h.match = kbd_match;
    h.connect = kbd_connect;
    h.disconnect = kbd_disconnect;
    h.start = kbd_start;
    h.name = "kbd";
    h.id_table = kbd_ids;
    return h;
}
} // namespace

extern "C" int kbd_init(void)
{
    // Once: the tables and the handler outlive every caller.
    static bool done;
    if (done)
        return 0;
    unsigned char leds = (boot_params.kbd_status & 0x20) ? (1u << VC_NUMLOCK) : 0;
    kbd_load_builtin_tables();
    kbd_keys_reset();
    for (kbd_struct &k : kbd_table) {
        k = kbd_struct{};
        k.ledflagstate = leds;
        k.default_ledflagstate = leds;
        k.ledmode = LED_SHOW_FLAGS;
        k.modeflags = (1u << VC_REPEAT) | (1u << VC_META);
        k.kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
    }
    setup_timer(&kd_mksound_timer, kd_nosound_timer, 0);
    kd_mksound_timer_ready = true;

    kbd_handler = kbd_handler_init();
    int error = input_register_handler(&kbd_handler);
    if (error)
        return error;
    done = true;
    tasklet_enable(&keyboard_tasklet);
    tasklet_schedule(&keyboard_tasklet);
    return 0;
}
