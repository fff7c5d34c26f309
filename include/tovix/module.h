// Loadable modules.  The module loader comes later; what exists so far is
// what every report of a fault prints about the loaded modules.
#pragma once

#include <tovix/compiler.h>

#define MODULE_NAME_LEN 60

extern "C" {
// Name of the module unloaded last; empty while none was.
extern char last_unloaded_module[MODULE_NAME_LEN + 1];
// "Modules linked in:", the loaded modules with their taint letters, and
// the one unloaded last.
void print_modules(void);
}
