// Temporary link stand-ins for calls the console write path makes into
// code other work provides (console core, maps, keyboard, selection).
// Nothing reaches them in this tree: no console terminal exists yet.
#include <tovix/console_struct.h>
#include <tovix/consolemap.h>
#include <tovix/kbd_kern.h>
#include <tovix/notifier.h>
#include <tovix/selection.h>
#include <tovix/vt_kern.h>

extern "C" {

}
