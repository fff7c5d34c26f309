// Stand-in for the virtual-console record until its owner's header is
// copied in: only the fields the console display drivers touch, named and
// typed as the console core names them.
#pragma once

#include <tovix/types.h>
#include <tovix/tty.h>

struct consw;
struct uni_pagedir;

struct console_font {
    unsigned int width, height;
    unsigned int charcount;
    unsigned char *data;
};

#define CON_MODE_TEXT 0
#define CON_MODE_GRAPHICS 1

#define CUR_OP_DRAW 1
#define CUR_OP_ERASE 2
#define CUR_OP_MOVE 3

#define CUR_NONE 1
#define CUR_UNDERLINE 2
#define CUR_LOWER_THIRD 3
#define CUR_LOWER_HALF 4
#define CUR_TWO_THIRDS 5
#define CUR_BLOCK 6
#define CUR_SIZE(c) ((c) & 0x0f)

#define MAX_NR_CONSOLES 63

struct vc_data {
    struct tty_port port;
    u16 vc_num;
    unsigned int vc_cols, vc_rows;
    unsigned int vc_size_row;
    unsigned int vc_scan_lines;
    unsigned long vc_origin;
    unsigned long vc_scr_end;
    unsigned long vc_visible_origin;
    unsigned int vc_top, vc_bottom;
    const struct consw *vc_sw;
    u16 *vc_screenbuf;
    unsigned int vc_screenbuf_size;
    u8 vc_mode;
    u8 vc_attr, vc_def_color, vc_color, vc_s_color;
    u8 vc_ulcolor, vc_itcolor, vc_halfcolor;
    unsigned int vc_cursor_type;
    u16 vc_complement_mask, vc_s_complement_mask;
    unsigned int vc_x, vc_y;
    unsigned int vc_saved_x, vc_saved_y;
    unsigned long vc_pos;
    u16 vc_hi_font_mask;
    struct console_font vc_font;
    u16 vc_video_erase_char;
    unsigned int vc_can_do_color : 1;
    unsigned char vc_palette[16 * 3];
    unsigned int vc_resize_user;
    struct vc_data **vc_display_fg;
    struct uni_pagedir *vc_uni_pagedir;
    struct uni_pagedir **vc_uni_pagedir_loc;
    bool vc_panic_force_write;
};

struct vc {
    struct vc_data *d;
};

extern "C" {
extern struct vc vc_cons[MAX_NR_CONSOLES];
extern int fg_console;
extern unsigned char color_table[];
extern unsigned char default_red[], default_grn[], default_blu[];
extern int global_cursor_default;
}

static inline bool con_is_visible(const struct vc_data *vc) { return *vc->vc_display_fg == vc; }
