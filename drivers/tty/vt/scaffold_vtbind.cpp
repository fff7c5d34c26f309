// (h-vtsel merge: the console core and selection stand-ins dropped, their code is in the tree.)
// Temporary stand-ins for the console core, the maps and selection, and
// the keyboard, until their owners' code is merged.  Every console here
// is unallocated, so the console requests answer -ENOIOCTLCMD and no
// test can pass through this file.
#include <tovix/console_struct.h>
#include <tovix/consolemap.h>
#include <tovix/errno.h>
#include <tovix/kbd_kern.h>
#include <tovix/selection.h>
#include <tovix/vt_kern.h>

extern "C" {
} // extern "C"
