// The dummy console: a console display driver that draws nothing.
//
// With no display at all, or before one can be driven, the consoles still
// live: the console core keeps their buffers, cursor and modes, and the
// screen-memory devices show the text.  Every request succeeds without
// effect, so scrolling is left to the console core and a switch asks for
// no redraw.
#include <tovix/vgacon.h>

#include <tovix/console_struct.h>
#include <tovix/consw.h>
#include <tovix/export.h>
#include <tovix/vt_kern.h>

namespace {

constexpr unsigned int DUMMY_COLUMNS = 80;
constexpr unsigned int DUMMY_ROWS = 25;

const char *dummycon_startup(void) { return "dummy device"; }

void dummycon_init(struct vc_data *vc, int init)
{
    vc->vc_can_do_color = 1;
    if (init) {
        vc->vc_cols = DUMMY_COLUMNS;
        vc->vc_rows = DUMMY_ROWS;
    } else {
        vc_resize(vc, DUMMY_COLUMNS, DUMMY_ROWS);
    }
}

template <typename... Args> void dummycon_void(struct vc_data *, Args...) {}
template <typename... Args> int dummycon_zero(struct vc_data *, Args...) { return 0; }

} // namespace

extern "C" {

constinit const struct consw dummy_con = {
    .owner = nullptr,
    .con_startup = dummycon_startup,
    .con_init = dummycon_init,
    .con_deinit = dummycon_void<>,
    .con_clear = dummycon_void<int, int, int, int>,
    .con_putc = dummycon_void<int, int, int>,
    .con_putcs = dummycon_void<const unsigned short *, int, int, int>,
    .con_cursor = dummycon_void<int>,
    .con_scroll = dummycon_zero<int, int, int, int>,
    .con_bmove = dummycon_void<int, int, int, int, int, int>,
    .con_switch = dummycon_zero<>,
    .con_blank = dummycon_zero<int, int>,
    .con_font_set = dummycon_zero<struct console_font *, unsigned int>,
    .con_font_get = dummycon_zero<struct console_font *>,
    .con_font_default = dummycon_zero<struct console_font *, char *>,
    .con_font_copy = dummycon_zero<int>,
    .con_resize = nullptr,
    .con_set_palette = dummycon_void<const unsigned char *>,
    .con_scrolldelta = dummycon_zero<int>,
    .con_set_origin = nullptr,
    .con_save_screen = nullptr,
    .con_build_attr = nullptr,
    .con_invert_region = nullptr,
    .con_screen_pos = nullptr,
    .con_getxy = nullptr,
    .con_debug_enter = nullptr,
    .con_debug_leave = nullptr,
};
EXPORT_SYMBOL(dummy_con);

} // extern "C"
