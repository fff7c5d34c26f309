// The virtual console core: allocation, screen services, the foreground
// switch at screen level, resizing, the palette, the notifier chain,
// blanking and the kernel-message console.
//
// Unless said otherwise every call expects the console lock; those that
// check it warn (with a stack trace, outside an oops) and carry on.
#pragma once

#include <tovix/console_struct.h>
#include <tovix/notifier.h>
#include <tovix/types.h>

struct tty_struct;
struct tty_port;
struct tty_driver;
struct winsize;
struct notifier_block;
struct console;
struct file_operations;

extern "C" {

// Parameters.
extern int default_utf8;          // "vt.default_utf8"
extern int global_cursor_default; // "vt.global_cursor_default"
extern int cur_default;           // "vt.cur_default"
extern int default_color;         // "vt.color"
extern int default_italic_color;  // "vt.italic"
extern int default_underline_color; // "vt.underline"

extern struct tty_driver *console_driver;
extern struct atomic_notifier_head vt_notifier_list;
extern int softcursor_original;

// Allocation.  vc_allocate: 0, -ENXIO (>= MAX_NR_CONSOLES), -ENOMEM.
int vc_allocate(unsigned int currcons);
bool vc_cons_allocated(unsigned int i);
// The detached record, or null; the caller destroys its port and frees it
// after dropping the console lock.
struct vc_data *vc_deallocate(unsigned int currcons);
void visual_init(struct vc_data *vc, int num, int init);
void vc_init(struct vc_data *vc, unsigned int rows, unsigned int cols, int do_clear);

// Screen services.
void update_region(struct vc_data *vc, unsigned long start, int count);
void redraw_screen(struct vc_data *vc, int is_switch);
int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int rows);
int vc_do_resize(struct tty_struct *tty, struct vc_data *vc, unsigned int cols,
                 unsigned int lines);
int vt_resize(struct tty_struct *tty, struct winsize *ws);
int set_console(int nr);
void scrollback(struct vc_data *vc, int lines);
void scrollfront(struct vc_data *vc, int lines);
void gotoxy(struct vc_data *vc, int new_x, int new_y);
void gotoxay(struct vc_data *vc, int new_x, int new_y);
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
void complement_pos(struct vc_data *vc, int offset);
void set_cursor(struct vc_data *vc);
void hide_cursor(struct vc_data *vc);
void do_update_region(struct vc_data *vc, unsigned long start, int count);
void save_screen(struct vc_data *vc);
void set_origin(struct vc_data *vc);
void clear_buffer_attributes(struct vc_data *vc);
void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry);
int mouse_reporting(void);
void respond_string(const char *p, struct tty_port *port);
int register_vt_notifier(struct notifier_block *nb);
int unregister_vt_notifier(struct notifier_block *nb);
// Runs the chain for event with vc and c; the chain's answer.
int vt_notify(unsigned long event, struct vc_data *vc, unsigned int c);
void reset_palette(struct vc_data *vc);
void set_palette(struct vc_data *vc);
int con_set_cmap(unsigned char __user *arg);
int con_get_cmap(unsigned char __user *arg);

// A panic forces output to this console (oops in progress, the console
// has vc_panic_force_write, the panic timeout not negative).
bool vt_force_oops_output(struct vc_data *vc);

// Start-up.
int con_init(void);
int vty_init(const struct file_operations *console_fops);

// Blanking, the console callback and the kernel-message console.
extern int console_blanked;
extern int printable;
extern int blankinterval;     // "consoleblank", seconds
extern int vesa_blank_mode;
extern int vesa_off_interval; // ticks
extern int ignore_poke;
extern int do_poke_blanked_console;
extern int scrollback_delta;
extern int (*console_blank_hook)(int);
extern struct console vt_console_driver;

enum { blank_off = 0, blank_normal_wait = 1, blank_vesa_wait = 2 };
extern int blank_state;
extern int blank_timer_expired;

void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void unblank_screen(void);
void poke_blanked_console(void);
void schedule_console_callback(void);
int vt_kmsg_redirect(int new_);
void vt_console_print(struct console *co, const char *b, unsigned int count);
// Re-arms the blank timer for blankinterval seconds (blank_normal_wait),
// or stops it when the interval is 0.
void vt_arm_blank_timer(void);
// Blank as the timer's expiry would (nothing unless the timer is armed).
void vt_blank_now(void);

} // extern "C"
