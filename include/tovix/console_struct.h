// The per-console record and the console table.
//
// Every virtual console has one `vc_data` (zero-filled when allocated) that
// holds its screen buffer, cursor, rendition, parser and switch state; the
// table `vc_cons` names them by console number.  All of it changes only
// under the console lock.
#pragma once

#include <tovix/consw.h>
#include <tovix/notifier.h>
#include <tovix/tty.h>
#include <tovix/types.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/vt.h>

struct uni_pagedir;
struct pid;

#ifndef NPAR
#define NPAR 16
#endif
#ifndef MAX_NR_CONSOLES
#define MAX_NR_CONSOLES 63
#endif

// vc_mode
#define CON_MODE_TEXT     0
#define CON_MODE_GRAPHICS 1

// Cursor type word: bits 0-3 hardware size, bit 4 soft cursor, bit 5
// change background when equal to foreground, bit 6 the reverse, bits
// 8-15 XOR mask and bits 16-23 OR mask of the cursor cell's attribute.
#define CUR_DEF       0
#define CUR_NONE      1
#define CUR_UNDERLINE 2
#define CUR_LOWER_THIRD 3
#define CUR_LOWER_HALF  4
#define CUR_TWO_THIRDS  5
#define CUR_BLOCK     6
#define CUR_HWMASK    0x0f
#define CUR_SWMASK    0xfff0
#define CUR_DEFAULT   CUR_UNDERLINE
#define CUR_SW        0x10
#define CUR_ALWAYS_BG 0x20
#define CUR_INVERT_FG_BG 0x40
#define CUR_SIZE(c)   ((c) & CUR_HWMASK)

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
    unsigned char vc_def_color;
    unsigned char vc_color;
    unsigned char vc_s_color;
    unsigned char vc_ulcolor;
    unsigned char vc_itcolor;
    unsigned char vc_halfcolor;
    unsigned int vc_cursor_type;
    unsigned short vc_complement_mask;
    unsigned short vc_s_complement_mask;
    unsigned int vc_x, vc_y;
    unsigned int vc_saved_x, vc_saved_y;
    unsigned long vc_pos;
    unsigned short vc_hi_font_mask;
    struct console_font vc_font;
    unsigned short vc_video_erase_char;
    unsigned int vc_state;
    unsigned int vc_npar, vc_par[NPAR];
    struct vt_mode vt_mode;
    struct pid *vt_pid;
    int vt_newvt;
    wait_queue_head_t paste_wait;
    unsigned int vc_charset : 1;
    unsigned int vc_s_charset : 1;
    unsigned int vc_disp_ctrl : 1;
    unsigned int vc_toggle_meta : 1;
    unsigned int vc_decscnm : 1;
    unsigned int vc_decom : 1;
    unsigned int vc_decawm : 1;
    unsigned int vc_deccm : 1;
    unsigned int vc_decim : 1;
    unsigned int vc_deccolm : 1;
    unsigned int vc_intensity : 2;
    unsigned int vc_italic : 1;
    unsigned int vc_underline : 1;
    unsigned int vc_blink : 1;
    unsigned int vc_reverse : 1;
    unsigned int vc_s_intensity : 2;
    unsigned int vc_s_italic : 1;
    unsigned int vc_s_underline : 1;
    unsigned int vc_s_blink : 1;
    unsigned int vc_s_reverse : 1;
    unsigned int vc_ques : 1;
    unsigned int vc_need_wrap : 1;
    unsigned int vc_can_do_color : 1;
    unsigned int vc_report_mouse : 2;
    unsigned int vc_utf : 1;
    unsigned char vc_utf_count;
    int vc_utf_char;
    unsigned int vc_tab_stop[8];
    unsigned char vc_palette[16 * 3];
    unsigned short *vc_translate;
    unsigned char vc_G0_charset;
    unsigned char vc_G1_charset;
    unsigned char vc_saved_G0;
    unsigned char vc_saved_G1;
    unsigned int vc_resize_user;
    unsigned int vc_bell_pitch;
    unsigned int vc_bell_duration;
    struct vc_data **vc_display_fg;
    struct uni_pagedir *vc_uni_pagedir;
    struct uni_pagedir **vc_uni_pagedir_loc;
    bool vc_panic_force_write;
};

struct vc {
    struct vc_data *d;
    struct work_struct SAK_work;
};

struct vt_notifier_param {
    struct vc_data *vc;
    unsigned int c;
};

// Events of vt_notifier_list.
#define VT_ALLOCATE   0x0001 // c 0
#define VT_DEALLOCATE 0x0002 // c 0, the console is about to be freed
#define VT_WRITE      0x0003 // c the character (13, 10, 8, 9 for controls)
#define VT_UPDATE     0x0004 // c 0
#define VT_PREWRITE   0x0005 // c the character; NOTIFY_STOP discards it

extern "C" {
extern struct vc vc_cons[MAX_NR_CONSOLES];
extern int fg_console, last_console, want_console;
extern struct vc_data *master_display_fg;
extern unsigned char default_red[16], default_grn[16], default_blu[16];
extern const unsigned char color_table[16];
extern int default_utf8;
extern int global_cursor_default;
}

// Shown on its display (drawable as well unless the screen is blanked).
static inline bool con_is_visible(const struct vc_data *vc)
{
    return *vc->vc_display_fg == vc;
}
