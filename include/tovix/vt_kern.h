// Stand-in written from the console core's own names until its owner's
// header replaces it: only what the console write path calls.
#pragma once

#include <tovix/console_struct.h>
#include <tovix/notifier.h>
#include <tovix/types.h>

struct tty_port;

extern "C" {
extern int want_console;
extern int do_poke_blanked_console;
extern int default_utf8;
extern int global_cursor_default;
extern int cur_default;
extern int blankinterval;
extern int vesa_off_interval;
extern int console_blanked;
extern const unsigned char color_table[16];
extern struct atomic_notifier_head vt_notifier_list;

bool vc_cons_allocated(unsigned int i);
int set_console(int nr);
void gotoxy(struct vc_data *vc, int new_x, int new_y);
void scrup(struct vc_data *vc, unsigned int t, unsigned int b, int nr);
void scrdown(struct vc_data *vc, unsigned int t, unsigned int b, int nr);
void lf(struct vc_data *vc);
void ri(struct vc_data *vc);
void cr(struct vc_data *vc);
void bs(struct vc_data *vc);
void insert_char(struct vc_data *vc, unsigned int nr);
void delete_char(struct vc_data *vc, unsigned int nr);
void update_attr(struct vc_data *vc);
void invert_screen(struct vc_data *vc, int offset, int count, int viewed);
void set_cursor(struct vc_data *vc);
void hide_cursor(struct vc_data *vc);
void do_update_region(struct vc_data *vc, unsigned long start, int count);
void poke_blanked_console(void);
void reset_palette(struct vc_data *vc);
void respond_string(const char *p, struct tty_port *port);
void schedule_console_callback(void);
void scrollback(struct vc_data *vc, int lines);
void scrollfront(struct vc_data *vc, int lines);
}
