// The console core, keyboard and character-map calls that the write path
// makes, modelled on the host (see parse_env.h).
#include <cstring>

#include "parse_env.h"

#include <tovix/consolemap.h>
#include <tovix/kbd_kern.h>
#include <tovix/selection.h>
#include <tovix/vt_kern.h>

#include "drivers/tty/vt/vt_parse.h"

namespace vtparse_host {
record rec;
}
using vtparse_host::rec;

extern "C" {
struct vc vc_cons[MAX_NR_CONSOLES];
int fg_console;
int last_console;
struct vc_data *master_display_fg;
int default_utf8 = 1;
int global_cursor_default = 1;
int cur_default = 2;
int blankinterval = 600;
int vesa_off_interval;
int console_blanked;
const unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
ATOMIC_NOTIFIER_HEAD(vt_notifier_list);
unsigned short translations[4][E_TABSZ];
}

namespace {

bool visible(const struct vc_data *vc) { return *vc->vc_display_fg == vc; }

unsigned short *cellp(struct vc_data *vc, unsigned int x, unsigned int y)
{
    return reinterpret_cast<unsigned short *>(vc->vc_origin) + y * vc->vc_cols + x;
}

void drv_putcs(struct vc_data *, const unsigned short *s, int count, int row, int col)
{
    rec.putcs.push_back({row, col, std::vector<unsigned short>(s, s + count)});
}
int drv_scroll(struct vc_data *, int t, int b, int dir, int lines)
{
    rec.scrolls.push_back({(unsigned)t, (unsigned)b, dir, (unsigned)lines});
    return 0; // the buffer copy is the caller's
}
void drv_clear(struct vc_data *, int row, int col, int h, int w) { rec.clears.push_back({row, col, h, w}); }
void drv_cursor(struct vc_data *, int) {}
void drv_palette(struct vc_data *, const unsigned char *) { rec.palette_loads++; }

constexpr struct consw recording_con = [] {
    struct consw c {};
    c.con_clear = drv_clear;
    c.con_putcs = drv_putcs;
    c.con_cursor = drv_cursor;
    c.con_scroll = drv_scroll;
    c.con_set_palette = drv_palette;
    return c;
}();

void build_tables()
{
    for (unsigned i = 0; i < E_TABSZ; i++) {
        translations[LAT1_MAP][i] = (unsigned short)i;
        translations[GRAF_MAP][i] = (unsigned short)i;
        translations[IBMPC_MAP][i] = (unsigned short)(0xF000 | i);
        translations[USER_MAP][i] = (unsigned short)(0xF000 | i);
    }
    // Line drawing: "q" is the horizontal line, U+2500.
    translations[GRAF_MAP]['q'] = 0x2500;
}

} // namespace

extern "C" {

bool vc_cons_allocated(unsigned int i) { return i < MAX_NR_CONSOLES && vc_cons[i].d; }
int set_console(int nr)
{
    rec.switches.push_back(nr);
    return 0;
}

void gotoxy(struct vc_data *vc, int new_x, int new_y)
{
    int min_y, max_y;
    if (new_x < 0)
        vc->vc_x = 0;
    else if (new_x >= (int)vc->vc_cols)
        vc->vc_x = vc->vc_cols - 1;
    else
        vc->vc_x = new_x;
    if (vc->vc_decom) {
        min_y = vc->vc_top;
        max_y = vc->vc_bottom;
    } else {
        min_y = 0;
        max_y = vc->vc_rows;
    }
    if (new_y < min_y)
        vc->vc_y = min_y;
    else if (new_y >= max_y)
        vc->vc_y = max_y - 1;
    else
        vc->vc_y = new_y;
    vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + (vc->vc_x << 1);
    vc->vc_need_wrap = 0;
}

void scrup(struct vc_data *vc, unsigned int t, unsigned int b, int nr)
{
    if (t + nr >= b)
        nr = b - t - 1;
    if (b > vc->vc_rows || t >= b || nr < 1)
        return;
    if (visible(vc) && vc->vc_sw->con_scroll(vc, t, b, 1, nr))
        return;
    unsigned short *d = cellp(vc, 0, t);
    memmove(d, cellp(vc, 0, t + nr), (b - t - nr) * vc->vc_size_row);
    for (unsigned i = 0; i < nr * vc->vc_cols; i++)
        cellp(vc, 0, b - nr)[i] = vc->vc_video_erase_char;
}

void scrdown(struct vc_data *vc, unsigned int t, unsigned int b, int nr)
{
    if (t + nr >= b)
        nr = b - t - 1;
    if (b > vc->vc_rows || t >= b || nr < 1)
        return;
    if (visible(vc) && vc->vc_sw->con_scroll(vc, t, b, 2, nr))
        return;
    memmove(cellp(vc, 0, t + nr), cellp(vc, 0, t), (b - t - nr) * vc->vc_size_row);
    for (unsigned i = 0; i < nr * vc->vc_cols; i++)
        cellp(vc, 0, t)[i] = vc->vc_video_erase_char;
}

void lf(struct vc_data *vc)
{
    if (vc->vc_y + 1 == vc->vc_bottom)
        scrup(vc, vc->vc_top, vc->vc_bottom, 1);
    else if (vc->vc_y < vc->vc_rows - 1) {
        vc->vc_y++;
        vc->vc_pos += vc->vc_size_row;
    }
    vc->vc_need_wrap = 0;
}

void ri(struct vc_data *vc)
{
    if (vc->vc_y == vc->vc_top)
        scrdown(vc, vc->vc_top, vc->vc_bottom, 1);
    else if (vc->vc_y > 0) {
        vc->vc_y--;
        vc->vc_pos -= vc->vc_size_row;
    }
    vc->vc_need_wrap = 0;
}

void cr(struct vc_data *vc)
{
    vc->vc_pos -= vc->vc_x << 1;
    vc->vc_need_wrap = vc->vc_x = 0;
}

void bs(struct vc_data *vc)
{
    if (vc->vc_x) {
        vc->vc_pos -= 2;
        vc->vc_x--;
        vc->vc_need_wrap = 0;
    }
}

void insert_char(struct vc_data *vc, unsigned int nr)
{
    unsigned short *p = reinterpret_cast<unsigned short *>(vc->vc_pos);
    unsigned int rest = vc->vc_cols - vc->vc_x;
    memmove(p + nr, p, (rest - nr) * 2);
    for (unsigned i = 0; i < nr; i++)
        p[i] = vc->vc_video_erase_char;
    vc->vc_need_wrap = 0;
}

void delete_char(struct vc_data *vc, unsigned int nr)
{
    unsigned short *p = reinterpret_cast<unsigned short *>(vc->vc_pos);
    unsigned int rest = vc->vc_cols - vc->vc_x;
    memmove(p, p + nr, (rest - nr) * 2);
    for (unsigned i = rest - nr; i < rest; i++)
        p[i] = vc->vc_video_erase_char;
    vc->vc_need_wrap = 0;
}

void update_attr(struct vc_data *vc)
{
    unsigned char a = vc->vc_color;
    if (vc->vc_underline)
        a = (a & 0xf0) | vc->vc_ulcolor;
    else if (vc->vc_intensity == 0)
        a = (a & 0xf0) | vc->vc_halfcolor;
    if (vc->vc_reverse ^ vc->vc_decscnm)
        a = (a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4);
    if (vc->vc_blink)
        a ^= 0x80;
    if (vc->vc_intensity == 2)
        a ^= 0x08;
    vc->vc_attr = a;
    unsigned char e = vc->vc_color;
    if (vc->vc_decscnm)
        e = (e & 0x88) | ((e & 0x70) >> 4) | ((e & 0x07) << 4);
    vc->vc_video_erase_char = (unsigned short)((e << 8) | ' ');
}

void invert_screen(struct vc_data *, int, int, int) { rec.inverts++; }
void set_cursor(struct vc_data *) {}
void hide_cursor(struct vc_data *) {}
void do_update_region(struct vc_data *vc, unsigned long start, int count)
{
    rec.updates.push_back({(start - vc->vc_origin) / 2, count});
}
void poke_blanked_console(void) { rec.blank_pokes++; }
void reset_palette(struct vc_data *) { rec.palette_resets++; }
void respond_string(const char *p, struct tty_port *) { rec.replies += p; }

unsigned short *set_translate(int m, struct vc_data *) { return translations[m]; }
int conv_uni_to_pc(struct vc_data *, long ucs)
{
    if ((ucs & ~UNI_DIRECT_MASK) == UNI_DIRECT_BASE)
        return ucs & UNI_DIRECT_MASK;
    if (ucs < 0x20)
        return -1;
    if (ucs == 0x200B)
        return -2; // zero width space
    if (ucs < 0x100)
        return (int)ucs;
    if (ucs == 0x2500)
        return 0xC4;
    if (ucs == 0xFFFD)
        return rec.has_replacement_glyph ? 0xFE : -4;
    if (vt_is_double_width((u32)ucs))
        return 0xDB; // any glyph: the tests look at the cells' count
    return -4;
}

void kd_mksound(unsigned int hz, unsigned int ticks) { rec.bells.push_back({hz, ticks}); }
void vt_set_led_state(int, int leds) { rec.leds.push_back(leds); }
void vt_reset_keyboard(int)
{
    rec.kbd_resets++;
    rec.kbd_modes = 0;
}
int vt_get_kbd_mode_bit(int, int bit) { return (rec.kbd_modes >> bit) & 1; }
void vt_set_kbd_mode_bit(int, int bit) { rec.kbd_modes |= 1u << bit; }
void vt_clr_kbd_mode_bit(int, int bit) { rec.kbd_modes &= ~(1u << bit); }
void clear_selection(void) { rec.selection_clears++; }

} // extern "C"

namespace vtparse_host {

test_console::test_console(unsigned int cols, unsigned int rows, bool colour)
{
    build_tables();
    rec = record{};
    buf.assign(cols * rows, 0x0720);
    vc.vc_num = 0;
    vc.vc_cols = cols;
    vc.vc_rows = rows;
    vc.vc_size_row = cols * 2;
    vc.vc_screenbuf = buf.data();
    vc.vc_screenbuf_size = cols * rows * 2;
    vc.vc_origin = vc.vc_visible_origin = reinterpret_cast<unsigned long>(buf.data());
    vc.vc_scr_end = vc.vc_origin + vc.vc_screenbuf_size;
    vc.vc_pos = vc.vc_origin;
    vc.vc_sw = &recording_con;
    vc.vc_can_do_color = colour;
    vc.vc_def_color = 0x07;
    vc.vc_ulcolor = 0x0f;
    vc.vc_halfcolor = 0x08;
    vc.vc_s_complement_mask = 0x7700;
    display = &vc;
    vc.vc_display_fg = &display;
    vc_cons[0].d = &vc;
    fg_console = 0;
    for (unsigned i = 0; i < 16; i++) {
        vc.vc_palette[i * 3] = default_red[i];
        vc.vc_palette[i * 3 + 1] = default_grn[i];
        vc.vc_palette[i * 3 + 2] = default_blu[i];
    }
    reset_terminal(&vc, 1);
    tty.driver_data = &vc;
    rec = record{};
}

test_console::~test_console() { vc_cons[0].d = nullptr; }

int test_console::write(const std::string &bytes)
{
    return do_con_write(&tty, reinterpret_cast<const unsigned char *>(bytes.data()), (int)bytes.size());
}

std::string test_console::row_text(unsigned int y) const
{
    std::string s;
    for (unsigned x = 0; x < vc.vc_cols; x++)
        s += glyph(x, y);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

} // namespace vtparse_host

extern "C" {
unsigned char default_red[16] = {0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255};
unsigned char default_grn[16] = {0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255};
unsigned char default_blu[16] = {0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255};
}

// The console lock: the write path must hold it across every call above.
namespace vtparse_host {
int console_lock_depth;
}
extern "C" {
void console_lock(void) { vtparse_host::console_lock_depth++; }
void console_unlock(void) { vtparse_host::console_lock_depth--; }
void console_conditional_schedule(void) {}
}
