// Temporary stand-ins for services other parts of the console and input
// work provide, so the keyboard and SysRq link before those land.  Each
// answers "nothing there": no consoles allocated.
#include <tovix/console_struct.h>
#include <tovix/consolemap.h>
#include <tovix/errno.h>
#include <tovix/vt_ioctl.h>
#include <tovix/vt_kern.h>

// (h-vtsel merge: every stand-in here is now provided by the console core,
// the requests and the maps.)
extern "C" {
} // extern "C"
