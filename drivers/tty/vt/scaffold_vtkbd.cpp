// Temporary stand-ins for services other parts of the console and input
// work provide, so the keyboard and SysRq link before those land.  Each
// answers "nothing there": no input devices, no consoles allocated.
#include <tovix/console_struct.h>
#include <tovix/consolemap.h>
#include <tovix/errno.h>
#include <tovix/input.h>
#include <tovix/vt_ioctl.h>
#include <tovix/vt_kern.h>

extern "C" {

// SCAFFOLD
int input_register_handler(struct input_handler *) { return 0; }
// SCAFFOLD
void input_unregister_handler(struct input_handler *) {}
// SCAFFOLD
int input_handler_for_each_handle(struct input_handler *, void *, int (*)(struct input_handle *, void *)) { return 0; }
// SCAFFOLD
int input_register_handle(struct input_handle *) { return -ENODEV; }
// SCAFFOLD
void input_unregister_handle(struct input_handle *) {}
// SCAFFOLD
int input_open_device(struct input_handle *) { return -ENODEV; }
// SCAFFOLD
void input_close_device(struct input_handle *) {}
// SCAFFOLD
void input_inject_event(struct input_handle *, unsigned int, unsigned int, int) {}
// SCAFFOLD
int input_get_keycode(struct input_dev *, struct input_keymap_entry *) { return -ENODEV; }
// SCAFFOLD
int input_set_keycode(struct input_dev *, const struct input_keymap_entry *) { return -ENODEV; }

// SCAFFOLD
struct vc vc_cons[MAX_NR_CONSOLES];
// SCAFFOLD
int fg_console;
// SCAFFOLD
int last_console;
// SCAFFOLD
int want_console = -1;
// SCAFFOLD
int do_poke_blanked_console;
// SCAFFOLD
int default_utf8 = 1;
// SCAFFOLD
int set_console(int) { return -EINVAL; }
// SCAFFOLD
bool vc_cons_allocated(unsigned int i) { return i < MAX_NR_CONSOLES && vc_cons[i].d; }
// SCAFFOLD
void schedule_console_callback(void) {}
// SCAFFOLD
void scrollback(struct vc_data *, int) {}
// SCAFFOLD
void scrollfront(struct vc_data *, int) {}

// SCAFFOLD
struct vt_spawn_console vt_spawn_con = {__SPIN_LOCK_UNLOCKED(vt_spawn_con.lock), nullptr, 0};

// SCAFFOLD
u32 conv_8bit_to_uni(unsigned char c) { return c; }
// SCAFFOLD
int conv_uni_to_8bit(u32 uni) { return uni < 0x100 ? (int)uni : -1; }

} // extern "C"
