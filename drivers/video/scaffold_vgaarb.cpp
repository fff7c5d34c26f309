// Stand-ins for the frame-buffer core's functions GPU switching calls,
// until that core is merged.
#include <tovix/fb.h>

extern "C" {


} // extern "C"
