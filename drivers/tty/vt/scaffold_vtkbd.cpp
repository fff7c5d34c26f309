// Temporary stand-ins for services other parts of the console and input
// work provide, so the keyboard and SysRq link before those land.  Each
// answers "nothing there": no consoles allocated.
#include <tovix/console_struct.h>
#include <tovix/consolemap.h>
#include <tovix/errno.h>
#include <tovix/vt_ioctl.h>
#include <tovix/vt_kern.h>

extern "C" {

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
