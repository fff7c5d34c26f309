// Screen blanking, the console callback and the kernel-message console.
//
// Requests made where the console lock cannot be taken (the keyboard's
// interrupt, the blank timer) only set a flag and queue console_work; the
// callback carries them out in process context under the lock.  Kernel
// messages go straight into a console's buffer, without the escape
// parser, serialised by a lock of their own that is only ever tried: a
// message that finds another CPU printing is dropped, never waited for.
#include <tovix/bug.h>
#include <tovix/console.h>
#include <tovix/jiffies.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/selection.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/tty_driver.h>
#include <tovix/vt_ioctl.h>
#include <tovix/vt_kern.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/kd.h>

#define WARN_CONSOLE_UNLOCKED() WARN_ON(!is_console_locked() && !oops_in_progress)

extern "C" {

int want_console = -1;
int console_blanked;
int printable;
int blankinterval = 600;
int vesa_blank_mode;
int vesa_off_interval;
int ignore_poke;
int do_poke_blanked_console;
int scrollback_delta;
int (*console_blank_hook)(int);
int blank_state = blank_off;
int blank_timer_expired;

} // extern "C"

core_param(consoleblank, blankinterval, int, 0444);

namespace {

void console_callback(struct work_struct *);
void blank_screen_t(unsigned long);
DECLARE_WORK(console_work, console_callback);

struct timer_list console_timer;
bool console_timer_ready;

// The kernel-message console: 0 follows the foreground console, else the
// console number + 1.
int kmsg_con;

DEFINE_SPINLOCK(printing_lock);

void ensure_timer(void)
{
    if (!console_timer_ready) {
        setup_timer(&console_timer, blank_screen_t, 0);
        console_timer_ready = true;
    }
}

void notify_update(struct vc_data *vc)
{
    if (vc)
        vt_notify(VT_UPDATE, vc, 0);
}

void blank_screen_t(unsigned long)
{
    if (!system_wq) {
        mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
        return;
    }
    blank_timer_expired = 1;
    schedule_work(&console_work);
}

void console_callback(struct work_struct *)
{
    console_lock();

    int want = READ_ONCE(want_console);
    if (want >= 0) {
        if (want != fg_console && vc_cons_allocated(want)) {
            hide_cursor(vc_cons[fg_console].d);
            change_console(vc_cons[want].d);
        }
        WRITE_ONCE(want_console, -1);
    }
    if (__atomic_exchange_n(&do_poke_blanked_console, 0, __ATOMIC_SEQ_CST))
        poke_blanked_console();
    int delta = __atomic_exchange_n(&scrollback_delta, 0, __ATOMIC_SEQ_CST);
    if (delta) {
        struct vc_data *vc = vc_cons[fg_console].d;
        clear_selection();
        if (vc && vc->vc_mode == KD_TEXT && vc->vc_sw->con_scrolldelta)
            vc->vc_sw->con_scrolldelta(vc, delta);
    }
    if (blank_timer_expired) {
        do_blank_screen(0);
        blank_timer_expired = 0;
    }
    notify_update(vc_cons[fg_console].d);

    console_unlock();
}

struct tty_driver *vt_console_device(struct console *c, int *index)
{
    *index = c->index ? c->index - 1 : fg_console;
    return console_driver;
}

} // namespace

extern "C" {

void schedule_console_callback(void) { schedule_work(&console_work); }

void vt_arm_blank_timer(void)
{
    ensure_timer();
    if (blankinterval) {
        blank_state = blank_normal_wait;
        mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
    } else {
        del_timer(&console_timer);
    }
}

void vt_blank_now(void)
{
    ensure_timer();
    if (blank_state == blank_normal_wait || blank_state == blank_vesa_wait)
        do_blank_screen(0);
}

void do_blank_screen(int entering_gfx)
{
    struct vc_data *vc = vc_cons[fg_console].d;
    int i;

    WARN_CONSOLE_UNLOCKED();
    ensure_timer();
    if (!vc)
        return;

    if (console_blanked) {
        // The power-down step after vesa_off_interval.
        if (blank_state == blank_vesa_wait) {
            blank_state = blank_off;
            vc->vc_sw->con_blank(vc, vesa_blank_mode + 1, 0);
        }
        return;
    }

    // Entering graphics mode: the screen is blanked for good.
    if (entering_gfx) {
        hide_cursor(vc);
        save_screen(vc);
        vc->vc_sw->con_blank(vc, -1, 1);
        console_blanked = fg_console + 1;
        blank_state = blank_off;
        set_origin(vc);
        return;
    }

    if (blank_state != blank_normal_wait)
        return;
    blank_state = blank_off;

    if (vc->vc_mode != KD_TEXT) {
        console_blanked = fg_console + 1;
        return;
    }

    hide_cursor(vc);
    del_timer_sync(&console_timer);
    blank_timer_expired = 0;

    save_screen(vc);
    i = vc->vc_sw->con_blank(vc, vesa_off_interval ? 1 : (vesa_blank_mode + 1), 0);
    console_blanked = fg_console + 1;
    if (i)
        set_origin(vc);

    if (console_blank_hook && console_blank_hook(1))
        return;

    if (vesa_off_interval && vesa_blank_mode) {
        blank_state = blank_vesa_wait;
        mod_timer(&console_timer, jiffies + vesa_off_interval);
    }
    vt_event_post(VT_EVENT_BLANK, vc->vc_num, vc->vc_num);
}

void do_unblank_screen(int leaving_gfx)
{
    WARN_CONSOLE_UNLOCKED();
    ensure_timer();

    ignore_poke = 0;
    if (!console_blanked)
        return;
    if (!vc_cons_allocated(fg_console)) {
        pr_warn("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
        return;
    }
    struct vc_data *vc = vc_cons[fg_console].d;
    if (vc->vc_mode != KD_TEXT && !vt_force_oops_output(vc))
        return;

    if (blankinterval) {
        mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
        blank_state = blank_normal_wait;
    }

    console_blanked = 0;
    if (vc->vc_sw->con_blank(vc, 0, leaving_gfx) || vt_force_oops_output(vc))
        redraw_screen(vc, 0);
    if (console_blank_hook)
        console_blank_hook(0);
    set_palette(vc);
    set_cursor(vc);
    vt_event_post(VT_EVENT_UNBLANK, vc->vc_num, vc->vc_num);
}

void unblank_screen(void) { do_unblank_screen(0); }

void poke_blanked_console(void)
{
    WARN_CONSOLE_UNLOCKED();
    ensure_timer();

    del_timer(&console_timer);
    blank_timer_expired = 0;

    struct vc_data *vc = vc_cons[fg_console].d;
    if (ignore_poke || !vc || vc->vc_mode == KD_GRAPHICS)
        return;
    if (console_blanked) {
        unblank_screen();
    } else if (blankinterval) {
        mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
        blank_state = blank_normal_wait;
    }
}

int vt_kmsg_redirect(int new_)
{
    if (new_ != -1)
        return __atomic_exchange_n(&kmsg_con, new_, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&kmsg_con, __ATOMIC_SEQ_CST);
}

void vt_console_print(struct console *, const char *b, unsigned int count)
{
    if (!printable)
        return;
    if (!spin_trylock(&printing_lock))
        return;

    struct vc_data *vc = vc_cons[fg_console].d;
    int kmsg_console = vt_kmsg_redirect(-1);
    if (kmsg_console > 0 && vc_cons_allocated(kmsg_console - 1))
        vc = vc_cons[kmsg_console - 1].d;

    if (!vc_cons_allocated(fg_console) || !vc)
        goto quit;
    if (vc->vc_mode != KD_TEXT && !vt_force_oops_output(vc))
        goto quit;

    {
        if (vc->vc_num == fg_console)
            hide_cursor(vc);

        const u16 *start = (const u16 *)vc->vc_pos;
        unsigned int start_x = vc->vc_x;
        int cnt = 0;

        while (count--) {
            unsigned char c = *b++;
            if (c == 10 || c == 13 || c == 8 || vc->vc_need_wrap) {
                if (cnt && con_is_visible(vc))
                    vc->vc_sw->con_putcs(vc, start, cnt, vc->vc_y, start_x);
                cnt = 0;
                if (c == 8) {
                    bs(vc);
                    start = (const u16 *)vc->vc_pos;
                    start_x = vc->vc_x;
                    continue;
                }
                if (c != 13)
                    lf(vc);
                cr(vc);
                start = (const u16 *)vc->vc_pos;
                start_x = vc->vc_x;
                if (c == 10 || c == 13)
                    continue;
            }
            *(volatile u16 *)vc->vc_pos = (u16)((vc->vc_attr << 8) + c);
            vt_notify(VT_WRITE, vc, c);
            cnt++;
            if (vc->vc_x == vc->vc_cols - 1) {
                vc->vc_need_wrap = 1;
            } else {
                vc->vc_pos += 2;
                vc->vc_x++;
            }
        }
        if (cnt && con_is_visible(vc))
            vc->vc_sw->con_putcs(vc, start, cnt, vc->vc_y, start_x);
        set_cursor(vc);
        notify_update(vc);
    }
quit:
    spin_unlock(&printing_lock);
}

struct console vt_console_driver = {
    "tty",
    vt_console_print,
    nullptr,
    vt_console_device,
    unblank_screen,
    nullptr,
    nullptr,
    CON_PRINTBUFFER,
    -1,
    0,
    nullptr,
    nullptr,
};

} // extern "C"
