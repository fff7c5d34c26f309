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
} // extern "C"
