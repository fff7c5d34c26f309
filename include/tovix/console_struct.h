// STAND-IN written by vtsel from the field names the console core's record
// uses, until the console core's own header replaces it (the owner's copy
// wins at merge).  Only the fields the maps, selection and screen-memory
// code read are here.
#pragma once

#include <tovix/types.h>
#include <tovix/wait.h>
#include <tovix/tty.h>

struct consw;
struct uni_pagedir;

constexpr int MAX_NR_CONSOLES = 63;
constexpr int MIN_NR_CONSOLES = 1;

struct vc_data {
    struct tty_port port;
    unsigned short vc_num;
    unsigned int vc_cols, vc_rows;
    unsigned int vc_size_row;
    unsigned int vc_scan_lines;
    unsigned long vc_origin;
    unsigned long vc_scr_end;
    unsigned long vc_visible_origin;
    unsigned int vc_top, vc_bottom;
    const struct consw *vc_sw;
    unsigned short *vc_screenbuf;
    unsigned int vc_screenbuf_size;
    unsigned char vc_mode;
    unsigned char vc_attr;
    unsigned int vc_x, vc_y;
    unsigned long vc_pos;
    unsigned short vc_hi_font_mask;
    unsigned short vc_video_erase_char;
    wait_queue_head_t paste_wait;
    unsigned int vc_report_mouse : 2;
    unsigned int vc_utf : 1;
    unsigned short *vc_translate;
    struct vc_data **vc_display_fg;
    struct uni_pagedir *vc_uni_pagedir;
    struct uni_pagedir **vc_uni_pagedir_loc;
};

struct vc {
    struct vc_data *d;
};

struct vt_notifier_param {
    struct vc_data *vc;
    unsigned int c;
};

// VT notifier events.
constexpr unsigned long VT_ALLOCATE = 1;
constexpr unsigned long VT_DEALLOCATE = 2;
constexpr unsigned long VT_WRITE = 3;
constexpr unsigned long VT_UPDATE = 4;
constexpr unsigned long VT_PREWRITE = 5;

extern "C" {
extern struct vc vc_cons[MAX_NR_CONSOLES];
extern int fg_console;
extern int last_console;
}

#define CON_IS_VISIBLE(conp) (*(conp)->vc_display_fg == (conp))
