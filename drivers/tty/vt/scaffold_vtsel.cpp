// Temporary definitions of the keyboard's symbols that the selection code
// reads, so this branch links on its own.  Each is marked for removal
// when the keyboard's code is merged.
#include <tovix/kbd_kern.h>

extern "C" {
}
