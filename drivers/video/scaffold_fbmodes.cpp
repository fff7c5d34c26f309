// Stand-ins for symbols of the frame-buffer core that the mode code links
// against until the core is merged.
#include <tovix/fb.h>

extern "C" {
char *fb_mode_option; // SCAFFOLD
}
