// Stand-ins for services other parts of the frame buffer work provide,
// until their code is merged.
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/fbcon.h>
#include <tovix/list.h>
#include <tovix/slab.h>

extern "C" {

// SCAFFOLD
int fbcon_modechange_possible(struct fb_info *, struct fb_var_screeninfo *) { return 0; }

} // extern "C"
