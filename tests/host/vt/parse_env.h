// A console for the write path on the host: one vc_data with its own
// buffer, a display driver that records what it is asked to draw, and the
// console core's, keyboard's and maps' calls answered by small models
// that follow their documented behaviour.
#pragma once

#include <string>
#include <vector>

#include <tovix/console_struct.h>
#include <tovix/consw.h>

namespace vtparse_host {

struct putcs_call {
    int row, col;
    std::vector<unsigned short> cells;
};
struct scroll_call {
    unsigned int top, bottom;
    int dir;
    unsigned int lines;
};
struct clear_call {
    int row, col, height, width;
};

// What the stand-ins saw; reset by make_console.
struct record {
    std::vector<putcs_call> putcs;
    std::vector<scroll_call> scrolls;
    std::vector<clear_call> clears;
    std::vector<std::pair<unsigned long, int>> updates; // do_update_region (cell offset, count)
    std::string replies;                                // respond_string
    std::vector<int> leds;                              // vt_set_led_state
    std::vector<std::pair<unsigned, unsigned>> bells;   // kd_mksound
    std::vector<int> switches;                          // set_console
    int inverts = 0;                                    // invert_screen
    int palette_loads = 0;
    int palette_resets = 0;
    int blank_pokes = 0;
    int selection_clears = 0;
    unsigned int kbd_modes = 0; // VC_* bits of the console's keyboard
    int kbd_resets = 0;
    bool has_replacement_glyph = true; // the font maps U+FFFD
};
extern record rec;
extern int console_lock_depth;

// A console of cols x rows, shown and drawable, reset as allocation
// resets it (UTF-8 on).  The tty's driver_data points at it.
struct test_console {
    struct vc_data vc {};
    struct tty_struct tty {};
    std::vector<unsigned short> buf;
    struct vc_data *display = nullptr;
    test_console(unsigned int cols, unsigned int rows, bool colour = true);
    ~test_console();
    int write(const std::string &bytes);
    unsigned short cell(unsigned int x, unsigned int y) const { return buf[y * vc.vc_cols + x]; }
    char glyph(unsigned int x, unsigned int y) const { return static_cast<char>(cell(x, y) & 0xff); }
    std::string row_text(unsigned int y) const;
};

} // namespace vtparse_host
