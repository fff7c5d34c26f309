// Exports a name nscore exports too: loaded after nscore it must be
// refused, the export having an owner already.
#include <tovix/export.h>
#include <tovix/module.h>

extern "C" {

int ei_open(void *) { return 0; }

} // extern "C"

EXPORT_SYMBOL(ei_open);
