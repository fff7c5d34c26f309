// Loadable modules.  The module loader comes later; what exists so far is
// what every report of a fault prints about the loaded modules.
#pragma once

#include <tovix/compiler.h>

#define MODULE_NAME_LEN 60

struct module;

// A reference that keeps an owner's code loaded.  Built-in owners (null)
// are always there; a module's owner cannot be pinned before the module
// loader exists.
static inline bool try_module_get(struct module *owner) { return owner == nullptr; }
static inline void module_put(struct module *) {}

extern "C" {
// Name of the module unloaded last; empty while none was.
extern char last_unloaded_module[MODULE_NAME_LEN + 1];
// "Modules linked in:", the loaded modules with their taint letters, and
// the one unloaded last.
void print_modules(void);
}
