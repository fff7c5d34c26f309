// Temporary definitions of the keyboard's symbols that the maps, selection
// and screen-memory code use, so this branch links on its own.  (In the
// console core's branch the core's own symbols are real; only the
// keyboard's table is left here.)
#include <tovix/kbd_kern.h>

extern "C" {
struct kbd_struct kbd_table[MAX_NR_CONSOLES_KBD];         // SCAFFOLD
}
