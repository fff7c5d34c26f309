// Stand-ins for the frame-buffer core's functions GPU switching calls,
// until that core is merged.
#include <tovix/fb.h>

extern "C" {

int fb_notifier_call_chain(unsigned long, void *) { return 0; } // SCAFFOLD

} // extern "C"
