// The braille console: a refreshable display of one 40-cell line on a
// serial console.  In console mode the line shows what the foreground
// terminal wrote last; in review mode it is a window on that terminal's
// screen, moved with the cursor keys.  The keyboard and terminal notifiers
// feed it; frames go out through the console's own write operation.
#define MODULE_PARAM_PREFIX "braille_console."

#include <tovix/brl.h>
#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/consolemap.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/kbd_kern.h>
#include <tovix/keyboard.h>
#include <tovix/moduleparam.h>
#include <tovix/notifier.h>
#include <tovix/selection.h>
#include <tovix/vt_kern.h>
#include <tovix/workqueue.h>

#include "braille_line.h"

using braille::WIDTH;

namespace {

// Key codes of the keys the review mode answers.
constexpr unsigned int KEY_HOME = 102;
constexpr unsigned int KEY_UP = 103;
constexpr unsigned int KEY_PAGEUP = 104;
constexpr unsigned int KEY_LEFT = 105;
constexpr unsigned int KEY_RIGHT = 106;
constexpr unsigned int KEY_DOWN = 108;
constexpr unsigned int KEY_PAGEDOWN = 109;
constexpr unsigned int KEY_INSERT = 110;

// Special key symbols whose lights the display's user cannot see.
constexpr int SYM_CAPS = 7;
constexpr int SYM_NUM = 8;
constexpr int SYM_HOLD = 9;

const char default_options[] = "57600o8";

bool sound;

// All of it runs in the keyboard and console output paths, under the
// console lock: no lock of its own.
struct console *braille_co;
braille::mini_console console_line = {{}, 0, true};
braille::last_sent lastwrite;
int vc_x, vc_y, lastvc_x, lastvc_y;
bool console_show = true;
int lastVC = -1;

// Keys arrive in interrupt context, where the tone cannot be changed (it
// waits for the tone's timer): the beep is left to a worker.  A beep asked
// for before the last one started replaces it.
unsigned int beep_freq;

void beep_work_fn(struct work_struct *)
{
    kd_mksound(READ_ONCE(beep_freq), HZ / 10);
}

DECLARE_WORK(beep_work, beep_work_fn);

void beep(unsigned int freq)
{
    if (!sound)
        return;
    WRITE_ONCE(beep_freq, freq);
    schedule_work(&beep_work);
}

void braille_write(const u16 *chars)
{
    if (!braille_co || !lastwrite.changed(chars))
        return;
    u8 frame[braille::FRAME_MAX];
    unsigned int n = braille::build_frame(chars, frame);
    braille_co->write(braille_co, reinterpret_cast<const char *>(frame), n);
}

void vc_follow_cursor(struct vc_data *vc)
{
    vc_x = (int)(vc->vc_x - vc->vc_x % WIDTH);
    vc_y = (int)vc->vc_y;
    lastvc_x = (int)vc->vc_x;
    lastvc_y = (int)vc->vc_y;
}

void vc_maybe_cursor_moved(struct vc_data *vc)
{
    if ((int)vc->vc_x != lastvc_x || (int)vc->vc_y != lastvc_y)
        vc_follow_cursor(vc);
}

// The window, read back from the screen as characters.
void vc_refresh(struct vc_data *vc)
{
    u16 buf[WIDTH];
    for (int i = 0; i < WIDTH; i++) {
        int x = vc_x + i;
        // A terminal narrower than the window leaves the rest blank
        // rather than showing the start of the next row.
        if (x < 0 || x >= (int)vc->vc_cols || vc_y < 0 || vc_y >= (int)vc->vc_rows) {
            buf[i] = ' ';
            continue;
        }
        int glyph = screen_glyph(vc, 2 * x + vc_y * (int)vc->vc_size_row);
        buf[i] = inverse_translate(vc, glyph, 1);
    }
    braille_write(buf);
}

int review_key(struct vc_data *vc, unsigned int key)
{
    int cols = (int)vc->vc_cols, rows = (int)vc->vc_rows;
    switch (key) {
    case KEY_INSERT:
        beep(440);
        console_show = true;
        lastVC = -1;
        braille_write(console_line.buf);
        return NOTIFY_STOP;
    case KEY_LEFT:
        if (vc_x > 0) {
            vc_x -= WIDTH;
            if (vc_x < 0)
                vc_x = 0;
        } else if (vc_y >= 1) {
            beep(880);
            vc_y--;
            vc_x = cols - WIDTH;
            if (vc_x < 0)
                vc_x = 0;
        } else {
            beep(220);
        }
        break;
    case KEY_RIGHT:
        if (vc_x + WIDTH < cols) {
            vc_x += WIDTH;
        } else if (vc_y + 1 < rows) {
            beep(880);
            vc_y++;
            vc_x = 0;
        } else {
            beep(220);
        }
        break;
    case KEY_DOWN:
        if (vc_y + 1 < rows)
            vc_y++;
        else
            beep(220);
        break;
    case KEY_UP:
        if (vc_y >= 1)
            vc_y--;
        else
            beep(220);
        break;
    case KEY_HOME:
        vc_follow_cursor(vc);
        break;
    case KEY_PAGEUP:
        vc_x = 0;
        vc_y = 0;
        break;
    case KEY_PAGEDOWN:
        vc_x = 0;
        vc_y = rows - 1;
        break;
    default:
        return NOTIFY_OK;
    }
    vc_refresh(vc);
    return NOTIFY_STOP;
}

int keyboard_notifier_call(struct notifier_block *, unsigned long code, void *data)
{
    auto *param = static_cast<struct keyboard_notifier_param *>(data);
    struct vc_data *vc = param->vc;

    if (!param->down || !vc)
        return NOTIFY_OK;

    if (code == KBD_KEYCODE) {
        if (!console_show)
            return review_key(vc, param->value);
        if (param->value != KEY_INSERT)
            return NOTIFY_OK;
        beep(880);
        console_show = false;
        vc_maybe_cursor_moved(vc);
        vc_refresh(vc);
        return NOTIFY_STOP;
    }

    if (code == KBD_POST_KEYSYM) {
        u16 sym = (u16)param->value;
        if (KTYP(sym) - 0xf0 != KT_SPEC)
            return NOTIFY_OK;
        int led;
        switch (KVAL(sym)) {
        case SYM_CAPS: led = VC_CAPSLOCK; break;
        case SYM_NUM: led = VC_NUMLOCK; break;
        case SYM_HOLD: led = VC_SCROLLOCK; break;
        default: return NOTIFY_OK;
        }
        beep(vt_get_leds(fg_console, led) ? 880 : 440);
    }
    return NOTIFY_OK;
}

int vt_notifier_call(struct notifier_block *, unsigned long code, void *data)
{
    auto *param = static_cast<struct vt_notifier_param *>(data);
    struct vc_data *vc = param->vc;

    if (!vc)
        return NOTIFY_OK;
    switch (code) {
    case VT_WRITE:
        if ((int)vc->vc_num != fg_console)
            break;
        console_line.put(param->c);
        if (console_show) {
            braille_write(console_line.buf);
        } else {
            vc_maybe_cursor_moved(vc);
            vc_refresh(vc);
        }
        break;
    case VT_UPDATE:
        // A switch of terminals, or a redraw.
        if (console_show) {
            if ((int)vc->vc_num != lastVC) {
                lastVC = (int)vc->vc_num;
                console_line.clear();
                braille_write(console_line.buf);
            }
        } else {
            vc_maybe_cursor_moved(vc);
            vc_refresh(vc);
        }
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block keyboard_nb = {keyboard_notifier_call, nullptr, 0};
struct notifier_block vt_nb = {vt_notifier_call, nullptr, 0};

} // namespace

module_param(sound, bool, 0);

extern "C" {

int braille_register_console(struct console *con, int index, char *console_options,
                             char *braille_options)
{
    (void)braille_options;
    if (!(con->flags & CON_BRL))
        return 0;
    if (braille_co)
        return -ENODEV;
    if (!console_options || !console_options[0])
        console_options = const_cast<char *>(default_options);
    if (con->setup) {
        int ret = con->setup(con, console_options);
        if (ret != 0)
            return ret;
    }
    con->flags |= CON_ENABLED;
    con->index = (short)index;
    braille_co = con;
    register_keyboard_notifier(&keyboard_nb);
    register_vt_notifier(&vt_nb);
    return 1;
}

int braille_unregister_console(struct console *con)
{
    if (braille_co != con)
        return -EINVAL;
    if (!(con->flags & CON_BRL))
        return 0;
    unregister_keyboard_notifier(&keyboard_nb);
    unregister_vt_notifier(&vt_nb);
    braille_co = nullptr;
    return 1;
}

} // extern "C"
