// Host stand-ins for what the console maps take from the console core:
// the console table, the foreground number and the console lock (a
// counter here: the maps' tests run on one thread and check balance).
#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/vt_kern.h>

extern "C" {

struct vc vc_cons[MAX_NR_CONSOLES];
int fg_console;
int host_console_lock_depth;

bool vc_cons_allocated(unsigned int i) { return i < MAX_NR_CONSOLES && vc_cons[i].d != nullptr; }
void console_lock(void) { host_console_lock_depth++; }
void console_unlock(void) { host_console_lock_depth--; }
int is_console_locked(void) { return host_console_lock_depth > 0; }

} // extern "C"
