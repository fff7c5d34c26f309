// (h-vtsel merge: the console core and selection stand-ins dropped, their code is in the tree.)
// Temporary stand-ins for the console core, the maps and selection, and
// the keyboard, until their owners' code is merged.  Every console here
// is unallocated, so the console requests answer -ENOIOCTLCMD and no
// test can pass through this file.
#include <tovix/console_struct.h>
#include <tovix/consolemap.h>
#include <tovix/errno.h>
#include <tovix/kbd_kern.h>
#include <tovix/selection.h>
#include <tovix/vt_kern.h>

extern "C" {
void kd_mksound(unsigned int, unsigned int) {}                       // SCAFFOLD
int kbd_rate(struct kbd_repeat *) { return -EINVAL; }                // SCAFFOLD
int vt_get_shift_state(void) { return 0; }                           // SCAFFOLD
void vt_reset_unicode(int) {}                                        // SCAFFOLD
int vt_do_kdsk_ioctl(int, struct kbentry *, int, int) { return -EINVAL; } // SCAFFOLD
int vt_do_kdgkb_ioctl(int, struct kbsentry *, int) { return -EINVAL; } // SCAFFOLD
int vt_do_diacrit(unsigned int, void *, int) { return -EINVAL; }     // SCAFFOLD
int vt_do_kbkeycode_ioctl(int, struct kbkeycode *, int) { return -EINVAL; } // SCAFFOLD
int vt_do_kdskbmode(int, unsigned int) { return -EINVAL; }           // SCAFFOLD
int vt_do_kdgkbmode(int) { return 0; }                               // SCAFFOLD
int vt_do_kdskbmeta(int, unsigned int) { return -EINVAL; }           // SCAFFOLD
int vt_do_kdgkbmeta(int) { return 0; }                               // SCAFFOLD
int vt_do_kdskled(int, int, unsigned long, int) { return -ENOIOCTLCMD; } // SCAFFOLD
} // extern "C"
