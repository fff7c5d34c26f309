// Link-only stand-ins for the frame-buffer core and drawing, until their
// code is merged.  None of them does the real work: tests that need it
// fail here.
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/slab.h>

extern "C" {
}
