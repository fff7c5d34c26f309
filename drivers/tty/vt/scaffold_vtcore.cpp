// Temporary stand-ins for the calls the console core makes into the
// parser, the binding and requests, the maps and selection, and the
// keyboard, until their owners' code is merged.
#include <tovix/consolemap.h>
#include <tovix/consw.h>
#include <tovix/errno.h>
#include <tovix/kbd_kern.h>
#include <tovix/selection.h>
#include <tovix/string.h>
#include <tovix/tty.h>
#include <tovix/vt_ioctl.h>
#include <tovix/vt_kern.h>

#include "vt_parse.h"

extern "C" {


void reset_terminal(struct vc_data *vc, int do_clear) // SCAFFOLD
{                                                      // SCAFFOLD
    vc->vc_top = 0;                                    // SCAFFOLD
    vc->vc_bottom = vc->vc_rows;                       // SCAFFOLD
    vc->vc_color = vc->vc_def_color;                   // SCAFFOLD
    vc->vc_intensity = 1;                              // SCAFFOLD
    vc->vc_deccm = global_cursor_default;              // SCAFFOLD
    vc->vc_utf = default_utf8;                         // SCAFFOLD
    vc->vc_cursor_type = cur_default;                  // SCAFFOLD
    update_attr(vc);                                   // SCAFFOLD
    gotoxy(vc, 0, 0);                                  // SCAFFOLD
    if (do_clear)                                      // SCAFFOLD
        for (unsigned int i = 0; i < vc->vc_screenbuf_size / 2; i++) // SCAFFOLD
            ((u16 *)vc->vc_origin)[i] = vc->vc_video_erase_char; // SCAFFOLD
}                                                      // SCAFFOLD
void save_cur(struct vc_data *vc) { vc->vc_saved_x = vc->vc_x; vc->vc_saved_y = vc->vc_y; } // SCAFFOLD
void restore_cur(struct vc_data *) {}                  // SCAFFOLD
int con_write(struct tty_struct *, const unsigned char *, int count) { return count; } // SCAFFOLD
int con_put_char(struct tty_struct *, unsigned char) { return 1; } // SCAFFOLD
void con_flush_chars(struct tty_struct *) {}           // SCAFFOLD


int kbd_init(void) { return 0; }                       // SCAFFOLD
void vt_kbd_con_stop(int) {}                           // SCAFFOLD
void vt_kbd_con_start(int) {}                          // SCAFFOLD
void compute_shiftstate(void) {}                       // SCAFFOLD
void kbd_schedule_leds(void) {}                        // SCAFFOLD

} // extern "C"
