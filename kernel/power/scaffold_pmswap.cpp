// Stand-ins for what hibernation control and the snapshot provide, so
// that the image writer links on its own.
#include "power.h"
#include "swap.h"

#include <tovix/errno.h>
#include <tovix/printk.h>

extern "C" {



unsigned long snapshot_get_image_size(void) { return 0; }                     // SCAFFOLD
int snapshot_read_next(struct snapshot_handle *) { return -ENOSYS; }          // SCAFFOLD
int snapshot_write_next(struct snapshot_handle *) { return -ENOSYS; }         // SCAFFOLD
void snapshot_write_finalize(struct snapshot_handle *) {}                     // SCAFFOLD
int snapshot_image_loaded(struct snapshot_handle *) { return 0; }             // SCAFFOLD

} // extern "C"
