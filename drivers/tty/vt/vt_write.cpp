// The console terminal's write path: decoding, the escape-sequence state
// machine, glyph writes and the terminal reset.
//
// Everything here runs under console_lock (the tty slots take it, the
// others expect it).  Cells go into the screen buffer one at a time but
// reach the display driver in runs: one con_putcs per run of cells written
// side by side on one row, and none while the console is not drawable.
// The parser state lives in the console's vc_data, so a sequence split
// across writes (or across a console switch) carries on where it stopped.
#include "vt_parse.h"

#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/consolemap.h>
#include <tovix/consw.h>
#include <tovix/ctype.h>
#include <tovix/hexdump.h>
#include <tovix/jiffies.h>
#include <tovix/kbd_kern.h>
#include <tovix/notifier.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/selection.h>
#include <tovix/tty.h>
#include <tovix/vsprintf.h>
#include <tovix/vt_kern.h>

#include <utility>
#include <uapi/tovix/kd.h>

namespace {

constexpr unsigned int UTF8_REPLACEMENT = 0xFFFD;
constexpr unsigned int ESC_CHAR = 27;
constexpr unsigned int CSI_CHAR = 0x9B;

// Code points drawn in two cells, closed intervals in ascending order.
struct interval {
    u32 first, last;
};
constexpr interval double_width[] = {
    {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x303E}, {0x3040, 0xA4CF},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19}, {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Largest code point that 1, 2, ... 6 bytes of UTF-8 can carry: a sequence
// whose value fits the shorter form is overlong.
constexpr u32 utf8_length_changes[] = {0x0000007f, 0x000007ff, 0x0000ffff,
                                       0x001fffff, 0x03ffffff, 0x7fffffff};

inline bool drawable(const struct vc_data *vc)
{
    return *vc->vc_display_fg == vc && !console_blanked;
}

inline u16 *cell_at(unsigned long addr) { return reinterpret_cast<u16 *>(addr); }

void fill_cells(unsigned long start, u16 cell, unsigned int count)
{
    u16 *p = cell_at(start);
    while (count--)
        *p++ = cell;
}

// Most of the time nobody listens: an empty chain costs a load, not a
// walk under the RCU read lock for every character.  A reader that joins
// in the middle of a write sees the characters after its registration.
inline bool vt_listeners() { return __atomic_load_n(&vt_notifier_list.head, __ATOMIC_ACQUIRE) != nullptr; }

void notify_write(struct vc_data *vc, unsigned int c)
{
    if (!vt_listeners())
        return;
    struct vt_notifier_param param = {vc, c};
    atomic_notifier_call_chain(&vt_notifier_list, VT_WRITE, &param);
}

void notify_update(struct vc_data *vc)
{
    struct vt_notifier_param param = {vc, 0};
    atomic_notifier_call_chain(&vt_notifier_list, VT_UPDATE, &param);
}

// Clamp a parameter computation into the range gotoxy takes.
int clamp_int(long long v)
{
    if (v > 0x7fffffffLL)
        return 0x7fffffff;
    if (v < -0x7fffffffLL)
        return -0x7fffffff;
    return static_cast<int>(v);
}

// Absolute move: rows count from the region's top in origin mode.
void move_abs(struct vc_data *vc, long long x, long long y)
{
    gotoxy(vc, clamp_int(x), clamp_int(vc->vc_decom ? vc->vc_top + y : y));
}

void load_palette(struct vc_data *vc)
{
    if (vc->vc_mode != KD_GRAPHICS && *vc->vc_display_fg == vc && vc->vc_sw->con_set_palette)
        vc->vc_sw->con_set_palette(vc, color_table);
}

void reload_translation(struct vc_data *vc)
{
    vc->vc_translate = set_translate(vc->vc_charset ? vc->vc_G1_charset : vc->vc_G0_charset, vc);
}

void respond(struct vc_data *vc, const char *s) { respond_string(s, &vc->port); }

void respond_ID(struct vc_data *vc) { respond(vc, "\033[?6c"); }

void status_report(struct vc_data *vc) { respond(vc, "\033[0n"); }

void cursor_report(struct vc_data *vc)
{
    char buf[40];
    unsigned int row = vc->vc_decom ? vc->vc_y - vc->vc_top + 1 : vc->vc_y + 1;
    snprintf(buf, sizeof(buf), "\033[%u;%uR", row, vc->vc_x + 1);
    respond(vc, buf);
}

// ---------------------------------------------------------------- erasing

void csi_J(struct vc_data *vc, unsigned int vpar)
{
    unsigned long start;
    unsigned int count;

    switch (vpar) {
    case 0: // cursor to end of screen
        count = (vc->vc_scr_end - vc->vc_pos) >> 1;
        start = vc->vc_pos;
        break;
    case 1: // start of screen to cursor, inclusive
        count = ((vc->vc_pos - vc->vc_origin) >> 1) + 1;
        start = vc->vc_origin;
        break;
    case 3: // the whole buffer, then the screen
        if (reinterpret_cast<unsigned long>(vc->vc_screenbuf) != vc->vc_origin)
            fill_cells(reinterpret_cast<unsigned long>(vc->vc_screenbuf), vc->vc_video_erase_char,
                       vc->vc_screenbuf_size >> 1);
        [[fallthrough]];
    case 2:
        count = vc->vc_cols * vc->vc_rows;
        start = vc->vc_origin;
        break;
    default:
        return;
    }
    fill_cells(start, vc->vc_video_erase_char, count);
    if (drawable(vc))
        do_update_region(vc, start, static_cast<int>(count));
    vc->vc_need_wrap = 0;
}

void csi_K(struct vc_data *vc, unsigned int vpar)
{
    unsigned long start;
    unsigned int count;

    switch (vpar) {
    case 0:
        count = vc->vc_cols - vc->vc_x;
        start = vc->vc_pos;
        break;
    case 1:
        start = vc->vc_pos - (vc->vc_x << 1);
        count = vc->vc_x + 1;
        break;
    case 2:
        start = vc->vc_pos - (vc->vc_x << 1);
        count = vc->vc_cols;
        break;
    default:
        return;
    }
    fill_cells(start, vc->vc_video_erase_char, count);
    vc->vc_need_wrap = 0;
    if (drawable(vc))
        do_update_region(vc, start, static_cast<int>(count));
}

void csi_X(struct vc_data *vc, unsigned int vpar)
{
    unsigned int count = vpar ? vpar : 1;
    if (count > vc->vc_cols - vc->vc_x)
        count = vc->vc_cols - vc->vc_x;
    fill_cells(vc->vc_pos, vc->vc_video_erase_char, count);
    if (drawable(vc))
        vc->vc_sw->con_clear(vc, vc->vc_y, vc->vc_x, 1, static_cast<int>(count));
    vc->vc_need_wrap = 0;
}

// Cells or rows an insert/delete may touch: 0 means 1, at most `room`.
unsigned int count_within(unsigned int vpar, unsigned int room)
{
    if (vpar == 0)
        vpar = 1;
    return vpar > room ? room : vpar;
}

void redraw_rows(struct vc_data *vc, unsigned int from, unsigned int to)
{
    if (drawable(vc) && to > from)
        do_update_region(vc, vc->vc_origin + from * vc->vc_size_row,
                         static_cast<int>((to - from) * vc->vc_cols));
}

void csi_L(struct vc_data *vc, unsigned int vpar)
{
    unsigned int nr = count_within(vpar, vc->vc_rows - vc->vc_y);
    scrdown(vc, vc->vc_y, vc->vc_bottom, static_cast<int>(nr));
    redraw_rows(vc, vc->vc_y, vc->vc_bottom);
    vc->vc_need_wrap = 0;
}

void csi_M(struct vc_data *vc, unsigned int vpar)
{
    unsigned int nr = count_within(vpar, vc->vc_rows - vc->vc_y);
    scrup(vc, vc->vc_y, vc->vc_bottom, static_cast<int>(nr));
    redraw_rows(vc, vc->vc_y, vc->vc_bottom);
    vc->vc_need_wrap = 0;
}

// ---------------------------------------------------------------- rendition

void default_attr(struct vc_data *vc)
{
    vc->vc_intensity = 1;
    vc->vc_italic = 0;
    vc->vc_underline = 0;
    vc->vc_reverse = 0;
    vc->vc_blink = 0;
    vc->vc_color = vc->vc_def_color;
}

// The 38/48 extended colour at parameter i; returns the last parameter
// it consumed.
unsigned int extended_colour(struct vc_data *vc, unsigned int i, bool foreground)
{
    struct rgb c;
    i++;
    if (i > vc->vc_npar)
        return i;
    if (vc->vc_par[i] == 5 && i + 1 <= vc->vc_npar) {
        i++;
        rgb_from_256(static_cast<int>(vc->vc_par[i] > 0xffff ? 0xffff : vc->vc_par[i]), &c);
    } else if (vc->vc_par[i] == 2 && i + 3 <= vc->vc_npar) {
        c.r = static_cast<u8>(vc->vc_par[i + 1]);
        c.g = static_cast<u8>(vc->vc_par[i + 2]);
        c.b = static_cast<u8>(vc->vc_par[i + 3]);
        i += 3;
    } else {
        return i;
    }
    if (foreground)
        rgb_foreground(vc, &c);
    else
        rgb_background(vc, &c);
    return i;
}

void csi_m(struct vc_data *vc)
{
    for (unsigned int i = 0; i <= vc->vc_npar && i < NPAR; i++) {
        unsigned int v = vc->vc_par[i];
        switch (v) {
        case 0:
            default_attr(vc);
            break;
        case 1:
            vc->vc_intensity = 2;
            break;
        case 2:
            vc->vc_intensity = 0;
            break;
        case 3:
            vc->vc_italic = 1;
            break;
        case 4:
            vc->vc_underline = 1;
            break;
        case 5:
            vc->vc_blink = 1;
            break;
        case 7:
            vc->vc_reverse = 1;
            break;
        case 10: // the designated G0 or G1 set
            reload_translation(vc);
            vc->vc_disp_ctrl = 0;
            vc->vc_toggle_meta = 0;
            break;
        case 11: // the PC character set, controls shown as glyphs
            vc->vc_translate = set_translate(IBMPC_MAP, vc);
            vc->vc_disp_ctrl = 1;
            vc->vc_toggle_meta = 0;
            break;
        case 12: // same, with the high bit forced on
            vc->vc_translate = set_translate(IBMPC_MAP, vc);
            vc->vc_disp_ctrl = 1;
            vc->vc_toggle_meta = 1;
            break;
        case 21:
        case 22:
            vc->vc_intensity = 1;
            break;
        case 23:
            vc->vc_italic = 0;
            break;
        case 24:
            vc->vc_underline = 0;
            break;
        case 25:
            vc->vc_blink = 0;
            break;
        case 27:
            vc->vc_reverse = 0;
            break;
        case 38:
            i = extended_colour(vc, i, true);
            break;
        case 39:
            vc->vc_color = (vc->vc_def_color & 0x0f) | (vc->vc_color & 0xf0);
            break;
        case 48:
            i = extended_colour(vc, i, false);
            break;
        case 49:
            vc->vc_color = (vc->vc_def_color & 0xf0) | (vc->vc_color & 0x0f);
            break;
        default:
            if (v >= 30 && v <= 37)
                vc->vc_color = color_table[v - 30] | (vc->vc_color & 0xf0);
            else if (v >= 40 && v <= 47)
                vc->vc_color = (color_table[v - 40] << 4) | (vc->vc_color & 0x0f);
            break;
        }
    }
    update_attr(vc);
}

// ---------------------------------------------------------------- modes

void set_mode(struct vc_data *vc, int on)
{
    for (unsigned int i = 0; i <= vc->vc_npar && i < NPAR; i++) {
        unsigned int p = vc->vc_par[i];
        if (vc->vc_ques) {
            switch (p) {
            case 1:
                if (on)
                    vt_set_kbd_mode_bit(vc->vc_num, VC_CKMODE);
                else
                    vt_clr_kbd_mode_bit(vc->vc_num, VC_CKMODE);
                break;
            case 3: // 132 columns: remembered, never acted on
                vc->vc_deccolm = on;
                break;
            case 5:
                if (vc->vc_decscnm != static_cast<unsigned int>(on)) {
                    vc->vc_decscnm = on;
                    invert_screen(vc, 0, static_cast<int>(vc->vc_screenbuf_size), 0);
                    update_attr(vc);
                }
                break;
            case 6:
                vc->vc_decom = on;
                move_abs(vc, 0, 0);
                break;
            case 7:
                vc->vc_decawm = on;
                break;
            case 8:
                if (on)
                    vt_set_kbd_mode_bit(vc->vc_num, VC_REPEAT);
                else
                    vt_clr_kbd_mode_bit(vc->vc_num, VC_REPEAT);
                break;
            case 9:
                vc->vc_report_mouse = on ? 1 : 0;
                break;
            case 25:
                vc->vc_deccm = on;
                break;
            case 1000:
                vc->vc_report_mouse = on ? 2 : 0;
                break;
            }
        } else {
            switch (p) {
            case 3:
                vc->vc_disp_ctrl = on;
                break;
            case 4:
                vc->vc_decim = on;
                break;
            case 20:
                if (on)
                    vt_set_kbd_mode_bit(vc->vc_num, VC_CRLF);
                else
                    vt_clr_kbd_mode_bit(vc->vc_num, VC_CRLF);
                break;
            }
        }
    }
}

// CSI par0 ; par1 ]
void setterm_command(struct vc_data *vc)
{
    unsigned int p1 = vc->vc_par[1];
    switch (vc->vc_par[0]) {
    case 1: // underline colour
        if (vc->vc_can_do_color && p1 < 16) {
            vc->vc_ulcolor = color_table[p1];
            if (vc->vc_underline)
                update_attr(vc);
        }
        break;
    case 2: // half-bright colour
        if (vc->vc_can_do_color && p1 < 16) {
            vc->vc_halfcolor = color_table[p1];
            if (vc->vc_intensity == 0)
                update_attr(vc);
        }
        break;
    case 8: // the current attribute becomes the default
        vc->vc_def_color = vc->vc_attr;
        if (vc->vc_hi_font_mask == 0x100)
            vc->vc_def_color >>= 1;
        default_attr(vc);
        update_attr(vc);
        break;
    case 9:
        blankinterval = static_cast<int>((p1 < 60 ? p1 : 60) * 60);
        poke_blanked_console();
        break;
    case 10:
        vc->vc_bell_pitch = vc->vc_npar >= 1 ? p1 : 750;
        break;
    case 11:
        if (vc->vc_npar >= 1)
            vc->vc_bell_duration = p1 < 2000 ? p1 * HZ / 1000 : 0;
        else
            vc->vc_bell_duration = HZ / 8;
        break;
    case 12:
        if (p1 >= 1 && vc_cons_allocated(p1 - 1))
            set_console(static_cast<int>(p1 - 1));
        break;
    case 13:
        poke_blanked_console();
        break;
    case 14:
        vesa_off_interval = static_cast<int>((p1 < 60 ? p1 : 60) * 60 * HZ);
        break;
    case 15:
        set_console(last_console);
        break;
    }
}

// ---------------------------------------------------------------- controls

void set_tab(struct vc_data *vc, bool on)
{
    unsigned int x = vc->vc_x;
    if (x >= 256)
        return;
    if (on)
        vc->vc_tab_stop[x >> 5] |= 1u << (x & 31);
    else
        vc->vc_tab_stop[x >> 5] &= ~(1u << (x & 31));
}

void horizontal_tab(struct vc_data *vc)
{
    vc->vc_pos -= vc->vc_x << 1;
    while (vc->vc_x < vc->vc_cols - 1) {
        vc->vc_x++;
        if (vc->vc_x < 256 && (vc->vc_tab_stop[vc->vc_x >> 5] & (1u << (vc->vc_x & 31))))
            break;
    }
    vc->vc_pos += vc->vc_x << 1;
    notify_write(vc, '\t');
}

void csi_final(struct vc_data *vc, unsigned int c)
{
    vc->vc_state = ESnormal;
    switch (c) {
    case 'h':
        set_mode(vc, 1);
        return;
    case 'l':
        set_mode(vc, 0);
        return;
    case 'c':
        if (vc->vc_ques) {
            if (vc->vc_par[0])
                vc->vc_cursor_type = vc->vc_par[0] | (vc->vc_par[1] << 8) | (vc->vc_par[2] << 16);
            else
                vc->vc_cursor_type = static_cast<unsigned int>(cur_default);
            vc->vc_ques = 0;
            return;
        }
        break;
    case 'm':
        if (vc->vc_ques) {
            clear_selection();
            if (vc->vc_par[0])
                vc->vc_complement_mask = static_cast<u16>(vc->vc_par[0] << 8 | vc->vc_par[1]);
            else
                vc->vc_complement_mask = vc->vc_s_complement_mask;
            vc->vc_ques = 0;
            return;
        }
        break;
    case 'n':
        if (!vc->vc_ques) {
            if (vc->vc_par[0] == 5)
                status_report(vc);
            else if (vc->vc_par[0] == 6)
                cursor_report(vc);
        }
        vc->vc_ques = 0;
        return;
    }
    if (vc->vc_ques) {
        vc->vc_ques = 0;
        return;
    }

    unsigned int p0 = vc->vc_par[0];
    unsigned int n = p0 ? p0 : 1;
    long long x = vc->vc_x, y = vc->vc_y;
    switch (c) {
    case 'G':
    case '`':
        gotoxy(vc, clamp_int(p0 ? p0 - 1LL : 0), vc->vc_y);
        break;
    case 'A':
        gotoxy(vc, vc->vc_x, clamp_int(y - n));
        break;
    case 'B':
    case 'e':
        gotoxy(vc, vc->vc_x, clamp_int(y + n));
        break;
    case 'C':
    case 'a':
        gotoxy(vc, clamp_int(x + n), vc->vc_y);
        break;
    case 'D':
        gotoxy(vc, clamp_int(x - n), vc->vc_y);
        break;
    case 'E':
        gotoxy(vc, 0, clamp_int(y + n));
        break;
    case 'F':
        gotoxy(vc, 0, clamp_int(y - n));
        break;
    case 'd':
        move_abs(vc, vc->vc_x, p0 ? p0 - 1LL : 0);
        break;
    case 'H':
    case 'f':
        move_abs(vc, vc->vc_par[1] ? vc->vc_par[1] - 1LL : 0, p0 ? p0 - 1LL : 0);
        break;
    case 'J':
        csi_J(vc, p0);
        break;
    case 'K':
        csi_K(vc, p0);
        break;
    case 'L':
        csi_L(vc, p0);
        break;
    case 'M':
        csi_M(vc, p0);
        break;
    case 'P':
        delete_char(vc, count_within(p0, vc->vc_cols - vc->vc_x));
        break;
    case 'c':
        if (!p0)
            respond_ID(vc);
        break;
    case 'g':
        if (!p0)
            set_tab(vc, false);
        else if (p0 == 3)
            for (unsigned int &w : vc->vc_tab_stop)
                w = 0;
        break;
    case 'm':
        csi_m(vc);
        break;
    case 'q': // lights in a fixed pattern until the keyboard is reset
        if (p0 < 4)
            vt_set_led_state(vc->vc_num, p0 < 3 ? static_cast<int>(p0) : 4);
        break;
    case 'r': {
        unsigned int top = p0 ? p0 : 1;
        unsigned int bottom = vc->vc_par[1] ? vc->vc_par[1] : vc->vc_rows;
        if (top < bottom && bottom <= vc->vc_rows) {
            vc->vc_top = top - 1;
            vc->vc_bottom = bottom;
            move_abs(vc, 0, 0);
        }
        break;
    }
    case 's':
        save_cur(vc);
        break;
    case 'u':
        restore_cur(vc);
        break;
    case 'X':
        csi_X(vc, p0);
        break;
    case '@':
        insert_char(vc, count_within(p0, vc->vc_cols - vc->vc_x));
        break;
    case ']':
        setterm_command(vc);
        break;
    }
}

void designate(unsigned char *set, unsigned int c)
{
    switch (c) {
    case '0':
        *set = GRAF_MAP;
        break;
    case 'B':
        *set = LAT1_MAP;
        break;
    case 'U':
        *set = IBMPC_MAP;
        break;
    case 'K':
        *set = USER_MAP;
        break;
    }
}

void do_con_trol(struct tty_struct *, struct vc_data *vc, unsigned int c)
{
    // Inside an operating-system command, format effectors are dropped.
    if (vc->vc_state == ESosc && c >= 8 && c <= 13)
        return;

    // Controls that act in every state without ending a sequence.
    switch (c) {
    case 0:
        return;
    case 7:
        if (vc->vc_state == ESosc)
            vc->vc_state = ESnormal;
        else if (vc->vc_bell_duration)
            kd_mksound(vc->vc_bell_pitch, vc->vc_bell_duration);
        return;
    case 8:
        bs(vc);
        return;
    case 9:
        horizontal_tab(vc);
        return;
    case 10:
    case 11:
    case 12:
        lf(vc);
        if (!vt_get_kbd_mode_bit(vc->vc_num, VC_CRLF))
            return;
        [[fallthrough]];
    case 13:
        cr(vc);
        return;
    case 14:
        vc->vc_charset = 1;
        vc->vc_translate = set_translate(vc->vc_G1_charset, vc);
        vc->vc_disp_ctrl = 1;
        return;
    case 15:
        vc->vc_charset = 0;
        vc->vc_translate = set_translate(vc->vc_G0_charset, vc);
        vc->vc_disp_ctrl = 0;
        return;
    case 24:
    case 26:
        vc->vc_state = ESnormal;
        return;
    case ESC_CHAR:
        vc->vc_state = ESesc;
        return;
    case 127:
        return;
    case CSI_CHAR:
        vc->vc_state = ESsquare;
        return;
    }

    switch (vc->vc_state) {
    case ESesc:
        vc->vc_state = ESnormal;
        switch (c) {
        case '[':
            vc->vc_state = ESsquare;
            return;
        case ']':
            vc->vc_state = ESnonstd;
            return;
        case '%':
            vc->vc_state = ESpercent;
            return;
        case '(':
            vc->vc_state = ESsetG0;
            return;
        case ')':
            vc->vc_state = ESsetG1;
            return;
        case '#':
            vc->vc_state = EShash;
            return;
        case 'E':
            cr(vc);
            lf(vc);
            return;
        case 'M':
            ri(vc);
            return;
        case 'D':
            lf(vc);
            return;
        case 'H':
            set_tab(vc, true);
            return;
        case 'Z':
            respond_ID(vc);
            return;
        case '7':
            save_cur(vc);
            return;
        case '8':
            restore_cur(vc);
            return;
        case 'c':
            reset_terminal(vc, 1);
            return;
        case '>':
            vt_clr_kbd_mode_bit(vc->vc_num, VC_APPLIC);
            return;
        case '=':
            vt_set_kbd_mode_bit(vc->vc_num, VC_APPLIC);
            return;
        }
        return;
    case ESnonstd:
        if (c == 'P') {
            for (unsigned int &p : vc->vc_par)
                p = 0;
            vc->vc_npar = 0;
            vc->vc_state = ESpalette;
        } else if (c == 'R') {
            reset_palette(vc);
            vc->vc_state = ESnormal;
        } else if (c >= '0' && c <= '9') {
            vc->vc_state = ESosc;
        } else {
            vc->vc_state = ESnormal;
        }
        return;
    case ESpalette:
        if (isxdigit(static_cast<int>(c))) {
            vc->vc_par[vc->vc_npar++] = static_cast<unsigned int>(hex_to_bin(static_cast<char>(c)));
            if (vc->vc_npar == 7) {
                unsigned int i = vc->vc_par[0] * 3;
                vc->vc_palette[i] = static_cast<u8>(16 * vc->vc_par[1] + vc->vc_par[2]);
                vc->vc_palette[i + 1] = static_cast<u8>(16 * vc->vc_par[3] + vc->vc_par[4]);
                vc->vc_palette[i + 2] = static_cast<u8>(16 * vc->vc_par[5] + vc->vc_par[6]);
                load_palette(vc);
                vc->vc_state = ESnormal;
            }
        } else {
            vc->vc_state = ESnormal;
        }
        return;
    case ESsquare:
        // Every sequence starts from zeroed parameters: one store each, as
        // a loop costs three times that for each sequence.
        [&]<size_t... I>(std::index_sequence<I...>) { ((vc->vc_par[I] = 0), ...); }
        (std::make_index_sequence<sizeof(vc->vc_par) / sizeof(vc->vc_par[0])>());
        vc->vc_npar = 0;
        vc->vc_state = ESgetpars;
        if (c == '[') {
            vc->vc_state = ESfunckey;
            return;
        }
        vc->vc_ques = (c == '?');
        if (vc->vc_ques)
            return;
        [[fallthrough]];
    case ESgetpars:
        if (c == ';' && vc->vc_npar < NPAR - 1) {
            vc->vc_npar++;
            return;
        }
        if (c >= '0' && c <= '9') {
            vc->vc_par[vc->vc_npar] = vc->vc_par[vc->vc_npar] * 10 + (c - '0');
            return;
        }
        csi_final(vc, c);
        return;
    case ESfunckey:
        vc->vc_state = ESnormal;
        return;
    case EShash:
        vc->vc_state = ESnormal;
        if (c == '8') {
            // Screen alignment: the whole screen in "E".
            vc->vc_video_erase_char = (vc->vc_video_erase_char & 0xff00) | 'E';
            csi_J(vc, 2);
            vc->vc_video_erase_char = (vc->vc_video_erase_char & 0xff00) | ' ';
            if (drawable(vc))
                do_update_region(vc, vc->vc_origin, static_cast<int>(vc->vc_screenbuf_size >> 1));
        }
        return;
    case ESsetG0:
        designate(&vc->vc_G0_charset, c);
        if (vc->vc_charset == 0)
            vc->vc_translate = set_translate(vc->vc_G0_charset, vc);
        vc->vc_state = ESnormal;
        return;
    case ESsetG1:
        designate(&vc->vc_G1_charset, c);
        if (vc->vc_charset == 1)
            vc->vc_translate = set_translate(vc->vc_G1_charset, vc);
        vc->vc_state = ESnormal;
        return;
    case ESpercent:
        vc->vc_state = ESnormal;
        if (c == '@')
            vc->vc_utf = 0;
        else if (c == 'G' || c == '8')
            vc->vc_utf = 1;
        return;
    case ESosc:
        return;
    default:
        vc->vc_state = ESnormal;
        return;
    }
}

// ---------------------------------------------------------------- writing

// The open drawing run: cells from `from` to `to` (exclusive) starting at
// column `x` of the cursor's row; x < 0 when closed.  It also remembers
// the font positions of the ASCII code points looked up during this write:
// the Unicode map changes only under console_lock, which the whole write
// holds, and no escape sequence changes it.
struct draw_run {
    unsigned long from = 0, to = 0;
    int x = -1;
    static constexpr int unknown = -0x10000;
    int ascii_glyph[128];
    draw_run()
    {
        for (int &g : ascii_glyph)
            g = unknown;
    }
    int glyph(struct vc_data *vc, int ucs)
    {
        if (ucs < 0 || ucs >= 128)
            return conv_uni_to_pc(vc, ucs);
        if (ascii_glyph[ucs] == unknown)
            ascii_glyph[ucs] = conv_uni_to_pc(vc, ucs);
        return ascii_glyph[ucs];
    }
};

void con_flush(struct vc_data *vc, draw_run &run)
{
    if (run.x < 0)
        return;
    vc->vc_sw->con_putcs(vc, cell_at(run.from), static_cast<int>((run.to - run.from) >> 1),
                         static_cast<int>(vc->vc_y), run.x);
    run.x = -1;
}

// The UTF-8 decoder's answer for one byte.
enum class utf_step { take, need_more, rescan };

utf_step utf8_step(struct vc_data *vc, unsigned int c, unsigned int &out)
{
    if ((c & 0xc0) == 0x80) {
        if (!vc->vc_utf_count) {
            out = UTF8_REPLACEMENT;
            return utf_step::take;
        }
        vc->vc_utf_char = static_cast<int>((static_cast<u32>(vc->vc_utf_char) << 6) | (c & 0x3f));
        vc->vc_npar++;
        if (--vc->vc_utf_count)
            return utf_step::need_more;
        u32 v = static_cast<u32>(vc->vc_utf_char);
        // vc_npar counts the continuation bytes: the form's length - 1.
        unsigned int len = vc->vc_npar;
        if (v <= utf8_length_changes[len - 1] || v > utf8_length_changes[len])
            v = UTF8_REPLACEMENT;
        out = v;
    } else {
        if (vc->vc_utf_count) {
            // A sequence cut short: show the replacement, then this byte.
            vc->vc_utf_count = 0;
            out = UTF8_REPLACEMENT;
            return utf_step::rescan;
        }
        if (c > 0x7f) {
            vc->vc_npar = 0;
            if ((c & 0xe0) == 0xc0) {
                vc->vc_utf_count = 1;
                vc->vc_utf_char = static_cast<int>(c & 0x1f);
            } else if ((c & 0xf0) == 0xe0) {
                vc->vc_utf_count = 2;
                vc->vc_utf_char = static_cast<int>(c & 0x0f);
            } else if ((c & 0xf8) == 0xf0) {
                vc->vc_utf_count = 3;
                vc->vc_utf_char = static_cast<int>(c & 0x07);
            } else if ((c & 0xfc) == 0xf8) {
                vc->vc_utf_count = 4;
                vc->vc_utf_char = static_cast<int>(c & 0x03);
            } else if ((c & 0xfe) == 0xfc) {
                vc->vc_utf_count = 5;
                vc->vc_utf_char = static_cast<int>(c & 0x01);
            } else {
                out = UTF8_REPLACEMENT;
                return utf_step::take;
            }
            return utf_step::need_more;
        }
        out = c;
    }
    if ((out >= 0xd800 && out <= 0xdfff) || out == 0xfffe || out == 0xffff)
        out = UTF8_REPLACEMENT;
    return utf_step::take;
}

u8 inverted_attr(const struct vc_data *vc)
{
    u8 a = vc->vc_attr;
    if (!vc->vc_can_do_color)
        return a ^ 0x08;
    if (vc->vc_hi_font_mask == 0x100)
        return static_cast<u8>((a & 0x11) | ((a & 0xe0) >> 4) | ((a & 0x0e) << 4));
    return static_cast<u8>((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
}

// Writes displayed character c (translated value tc) at the cursor.
void write_glyph(struct vc_data *vc, draw_run &run, unsigned int c, int tc, unsigned int charmask,
                 bool decoding_utf)
{
    // Everything below U+1100 is one cell: no call for the common case.
    int width = (decoding_utf && c >= 0x1100 && vt_is_double_width(c)) ? 2 : 1;
    bool inverse = false;

    tc = run.glyph(vc, tc);
    if (tc & ~static_cast<int>(charmask)) {
        if (tc == -1 || tc == -2)
            return; // not printable, or zero width: nothing shown
        if ((!decoding_utf || c < 128) && !(c & ~charmask)) {
            tc = static_cast<int>(c); // one-to-one with the font
        } else {
            tc = conv_uni_to_pc(vc, UTF8_REPLACEMENT);
            if (tc < 0) {
                inverse = true;
                tc = conv_uni_to_pc(vc, '?');
                if (tc < 0)
                    tc = '?';
            }
        }
    }

    u8 attr = inverse ? inverted_attr(vc) : vc->vc_attr;
    if (inverse)
        con_flush(vc, run);
    for (;;) {
        if (vc->vc_need_wrap || vc->vc_decim)
            con_flush(vc, run);
        if (vc->vc_need_wrap) {
            cr(vc);
            lf(vc);
        }
        if (vc->vc_decim)
            insert_char(vc, 1);
        u16 cell;
        if (vc->vc_hi_font_mask == 0x100)
            cell = static_cast<u16>(((attr << 8) & ~vc->vc_hi_font_mask) +
                                    ((tc & 0x100) ? vc->vc_hi_font_mask : 0) + (tc & 0xff));
        else
            cell = static_cast<u16>((attr << 8) + (tc & 0xff));
        *cell_at(vc->vc_pos) = cell;
        if (drawable(vc) && run.x < 0) {
            run.x = static_cast<int>(vc->vc_x);
            run.from = vc->vc_pos;
        }
        if (vc->vc_x == vc->vc_cols - 1) {
            vc->vc_need_wrap = vc->vc_decawm;
            run.to = vc->vc_pos + 2;
        } else {
            vc->vc_x++;
            run.to = (vc->vc_pos += 2);
        }
        if (!--width)
            break;
        tc = conv_uni_to_pc(vc, ' ');
        if (tc < 0)
            tc = ' ';
    }
    notify_write(vc, c);
    if (inverse)
        con_flush(vc, run);
}

} // namespace

bool vt_is_double_width(u32 ucs)
{
    constexpr unsigned int n = sizeof(double_width) / sizeof(double_width[0]);
    if (ucs < double_width[0].first || ucs > double_width[n - 1].last)
        return false;
    unsigned int lo = 0, hi = n - 1;
    while (lo <= hi) {
        unsigned int mid = (lo + hi) / 2;
        if (ucs > double_width[mid].last)
            lo = mid + 1;
        else if (ucs < double_width[mid].first) {
            if (mid == 0)
                break;
            hi = mid - 1;
        } else
            return true;
    }
    return false;
}

void rgb_from_256(int i, struct rgb *c)
{
    if (i < 8) {
        c->r = i & 1 ? 0xaa : 0x00;
        c->g = i & 2 ? 0xaa : 0x00;
        c->b = i & 4 ? 0xaa : 0x00;
    } else if (i < 16) {
        c->r = i & 1 ? 0xff : 0x55;
        c->g = i & 2 ? 0xff : 0x55;
        c->b = i & 4 ? 0xff : 0x55;
    } else if (i < 232) {
        int j = i - 16;
        c->r = static_cast<u8>(j / 36 * 85 / 2);
        c->g = static_cast<u8>(j / 6 % 6 * 85 / 2);
        c->b = static_cast<u8>(j % 6 * 85 / 2);
    } else {
        c->r = c->g = c->b = static_cast<u8>(i * 10 - 2312);
    }
}

void rgb_foreground(struct vc_data *vc, const struct rgb *c)
{
    u8 max = c->r;
    if (c->g > max)
        max = c->g;
    if (c->b > max)
        max = c->b;
    u8 hue = static_cast<u8>((c->r > max / 2 ? 4 : 0) | (c->g > max / 2 ? 2 : 0) |
                             (c->b > max / 2 ? 1 : 0));
    if (hue == 7 && max <= 0x55) {
        hue = 0; // grey this dark is shown as bright black
        vc->vc_intensity = 2;
    } else {
        vc->vc_intensity = max > 0xaa ? 2 : 1;
    }
    vc->vc_color = (vc->vc_color & 0xf0) | hue;
}

void rgb_background(struct vc_data *vc, const struct rgb *c)
{
    vc->vc_color = static_cast<u8>((vc->vc_color & 0x0f) | ((c->r & 0x80) >> 1) |
                                   ((c->g & 0x80) >> 2) | ((c->b & 0x80) >> 3));
}

extern "C" {

void save_cur(struct vc_data *vc)
{
    vc->vc_saved_x = vc->vc_x;
    vc->vc_saved_y = vc->vc_y;
    vc->vc_s_intensity = vc->vc_intensity;
    vc->vc_s_italic = vc->vc_italic;
    vc->vc_s_underline = vc->vc_underline;
    vc->vc_s_blink = vc->vc_blink;
    vc->vc_s_reverse = vc->vc_reverse;
    vc->vc_s_charset = vc->vc_charset;
    vc->vc_s_color = vc->vc_color;
    vc->vc_saved_G0 = vc->vc_G0_charset;
    vc->vc_saved_G1 = vc->vc_G1_charset;
}

void restore_cur(struct vc_data *vc)
{
    gotoxy(vc, clamp_int(vc->vc_saved_x), clamp_int(vc->vc_saved_y));
    vc->vc_intensity = vc->vc_s_intensity;
    vc->vc_italic = vc->vc_s_italic;
    vc->vc_underline = vc->vc_s_underline;
    vc->vc_blink = vc->vc_s_blink;
    vc->vc_reverse = vc->vc_s_reverse;
    vc->vc_charset = vc->vc_s_charset;
    vc->vc_color = vc->vc_s_color;
    vc->vc_G0_charset = vc->vc_saved_G0;
    vc->vc_G1_charset = vc->vc_saved_G1;
    reload_translation(vc);
    update_attr(vc);
    vc->vc_need_wrap = 0;
}

void reset_terminal(struct vc_data *vc, int do_clear)
{
    vc->vc_top = 0;
    vc->vc_bottom = vc->vc_rows;
    vc->vc_state = ESnormal;
    vc->vc_ques = 0;
    vc->vc_translate = set_translate(LAT1_MAP, vc);
    vc->vc_G0_charset = LAT1_MAP;
    vc->vc_G1_charset = GRAF_MAP;
    vc->vc_charset = 0;
    vc->vc_need_wrap = 0;
    vc->vc_report_mouse = 0;
    vc->vc_utf = default_utf8 ? 1 : 0;
    vc->vc_utf_count = 0;

    vc->vc_disp_ctrl = 0;
    vc->vc_toggle_meta = 0;
    vc->vc_decscnm = 0;
    vc->vc_decom = 0;
    vc->vc_decawm = 1;
    vc->vc_deccm = global_cursor_default & 1;
    vc->vc_decim = 0;

    vt_reset_keyboard(vc->vc_num);

    vc->vc_cursor_type = static_cast<unsigned int>(cur_default);
    vc->vc_complement_mask = vc->vc_s_complement_mask;

    default_attr(vc);
    update_attr(vc);

    vc->vc_tab_stop[0] = 0x01010100;
    for (unsigned int i = 1; i < 8; i++)
        vc->vc_tab_stop[i] = 0x01010101;

    vc->vc_bell_pitch = 750;
    vc->vc_bell_duration = HZ / 8;

    gotoxy(vc, 0, 0);
    save_cur(vc);
    if (do_clear)
        csi_J(vc, 2);
}

int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    draw_run run;
    int n = 0;

    console_lock();
    struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
    if (!vc) {
        printk(KERN_ERR "vt: argh, driver_data is NULL !\n");
        console_unlock();
        return 0;
    }
    unsigned int currcons = vc->vc_num;
    if (!vc_cons_allocated(currcons)) {
        static bool reported;
        if (!reported) {
            reported = true;
            printk("con_write: tty %d not allocated\n", currcons + 1);
        }
        console_unlock();
        return 0;
    }

    unsigned int charmask = vc->vc_hi_font_mask ? 0x1ff : 0xff;
    if (static_cast<int>(currcons) == fg_console)
        hide_cursor(vc);

    while (!tty->stopped && count) {
        // Runs of printable ASCII in the normal state, while nobody listens
        // to each character and no wrap or insert mode is pending, are one
        // cell of the current attribute a byte: none of the general path's
        // decisions per byte.  A byte the run cannot take goes on below.
        if (vc->vc_state == ESnormal && !vc->vc_need_wrap && !vc->vc_decim && !vc->vc_disp_ctrl &&
            !vc->vc_toggle_meta && !vc->vc_utf_count && !vc->vc_hi_font_mask && !vt_listeners()) {
            // The run is walked in locals: a cell store may alias anything
            // here, which would reload every field at every byte.  A stop
            // (^S) arriving during a run takes effect after it, at most a
            // line later.
            const bool utf = vc->vc_utf;
            const unsigned short *translate = vc->vc_translate;
            const u16 attr = static_cast<u16>(vc->vc_attr << 8);
            const unsigned int last = vc->vc_cols - 1;
            unsigned long pos = vc->vc_pos;
            unsigned int x = vc->vc_x;
            const unsigned char *p = buf, *end = buf + count;
            bool at_end = false;
            while (p < end) {
                unsigned int c = *p;
                if (c < 0x20 || c >= 0x7f)
                    break;
                int tc = utf ? static_cast<int>(c) : translate[c];
                if (tc <= 0 || tc >= 128)
                    break;
                int g = run.glyph(vc, tc);
                if (g & ~0xff)
                    break;
                *cell_at(pos) = static_cast<u16>(attr + g);
                p++;
                if (x == last) {
                    at_end = true;
                    break;
                }
                x++;
                pos += 2;
            }
            int taken = static_cast<int>(p - buf);
            if (taken) {
                if (drawable(vc) && run.x < 0) {
                    run.x = static_cast<int>(vc->vc_x);
                    run.from = vc->vc_pos;
                }
                run.to = at_end ? pos + 2 : pos;
                vc->vc_pos = pos;
                vc->vc_x = x;
                if (at_end)
                    vc->vc_need_wrap = vc->vc_decawm;
                buf = p;
                n += taken;
                count -= taken;
                continue;
            }
        }
        unsigned int orig = *buf;
        unsigned int c = orig;
        buf++;
        n++;
        count--;
        bool rescan;
        do {
            rescan = false;
            int tc;
            bool decoding_utf = vc->vc_utf && !vc->vc_disp_ctrl;
            if (vc->vc_state != ESnormal) {
                tc = static_cast<int>(c);
            } else if (decoding_utf) {
                unsigned int decoded;
                utf_step step = utf8_step(vc, c, decoded);
                if (step == utf_step::need_more)
                    break;
                rescan = (step == utf_step::rescan);
                c = decoded;
                tc = static_cast<int>(c);
            } else {
                tc = vc->vc_translate[vc->vc_toggle_meta ? (c | 0x80) : c];
            }

            if (vt_listeners()) {
                struct vt_notifier_param param = {vc, static_cast<unsigned int>(tc)};
                if (atomic_notifier_call_chain(&vt_notifier_list, VT_PREWRITE, &param) == NOTIFY_STOP)
                    goto next;
            }

            {
                bool control;
                if (c >= 32)
                    control = false;
                else if (vc->vc_disp_ctrl)
                    control = (CTRL_ALWAYS >> c) & 1;
                else
                    control = vc->vc_utf || ((CTRL_ACTION >> c) & 1);
                bool ok = tc && !control && (c != 127 || vc->vc_disp_ctrl) && c != CSI_CHAR;

                if (vc->vc_state == ESnormal && ok) {
                    write_glyph(vc, run, c, tc, charmask, decoding_utf);
                } else {
                    con_flush(vc, run);
                    do_con_trol(tty, vc, orig);
                }
            }
        next:
            // An interrupted sequence's replacement is shown; now the byte
            // that interrupted it.
            if (rescan)
                c = orig;
        } while (rescan);
    }
    con_flush(vc, run);
    console_conditional_schedule();
    console_unlock();
    notify_update(vc);
    return n;
}

int con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    if (in_interrupt())
        return count;
    int retval = do_con_write(tty, buf, count);
    con_flush_chars(tty);
    return retval;
}

int con_put_char(struct tty_struct *tty, unsigned char ch)
{
    if (in_interrupt())
        return 0;
    return do_con_write(tty, &ch, 1);
}

void con_flush_chars(struct tty_struct *tty)
{
    if (in_interrupt())
        return;
    console_lock();
    struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
    if (vc)
        set_cursor(vc);
    console_unlock();
}

} // extern "C"
