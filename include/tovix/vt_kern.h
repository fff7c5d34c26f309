// STAND-IN until the console core's own header arrives (the owner's copy
// wins at merge): the console core and blanking calls the binding and the
// console requests make.
#pragma once

#include <tovix/console_struct.h>

struct tty_struct;

extern "C" {

int vc_allocate(unsigned int console);
int vc_cons_allocated(unsigned int console);
struct vc_data *vc_deallocate(unsigned int console);
int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int lines);
int vc_do_resize(struct tty_struct *tty, struct vc_data *vc, unsigned int cols,
                 unsigned int lines);
void redraw_screen(struct vc_data *vc, int is_switch);
int set_console(int nr);
void save_screen(struct vc_data *vc);
void set_origin(struct vc_data *vc);
void update_attr(struct vc_data *vc);
void visual_init(struct vc_data *vc, int num, int init);
void clear_buffer_attributes(struct vc_data *vc);
void reset_palette(struct vc_data *vc);
int con_set_cmap(unsigned char __user *arg);
int con_get_cmap(unsigned char __user *arg);
void scrollback(struct vc_data *vc, int lines);
void scrollfront(struct vc_data *vc, int lines);
int mouse_reporting(void);

// Blanking and the kernel-message console.
extern int console_blanked;
extern int vesa_blank_mode;
extern int ignore_poke;
extern int blankinterval;
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void unblank_screen(void);
void poke_blanked_console(void);
int vt_kmsg_redirect(int new_);
// Blank as the blank timer would (nothing unless the timer is armed).
void vt_blank_now(void);

} // extern "C"
