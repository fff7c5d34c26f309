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
struct vc vc_cons[MAX_NR_CONSOLES];                                  // SCAFFOLD
int fg_console, last_console, want_console = -1;                    // SCAFFOLD
int console_blanked, vesa_blank_mode, ignore_poke;                  // SCAFFOLD
struct vc_data *sel_cons;                                            // SCAFFOLD
int vc_allocate(unsigned int) { return -ENOMEM; }                    // SCAFFOLD
bool vc_cons_allocated(unsigned int) { return false; }                  // SCAFFOLD
struct vc_data *vc_deallocate(unsigned int) { return nullptr; }      // SCAFFOLD
int vc_resize(struct vc_data *, unsigned int, unsigned int) { return -EINVAL; } // SCAFFOLD
void redraw_screen(struct vc_data *, int) {}                         // SCAFFOLD
int set_console(int) { return -EINVAL; }                             // SCAFFOLD
void save_screen(struct vc_data *) {}                                // SCAFFOLD
void set_origin(struct vc_data *) {}                                 // SCAFFOLD
void update_attr(struct vc_data *) {}                                // SCAFFOLD
void visual_init(struct vc_data *, int, int) {}                      // SCAFFOLD
void clear_buffer_attributes(struct vc_data *) {}                    // SCAFFOLD
void reset_palette(struct vc_data *) {}                              // SCAFFOLD
int con_set_cmap(unsigned char *) { return -EINVAL; }                // SCAFFOLD
int con_get_cmap(unsigned char *) { return -EINVAL; }                // SCAFFOLD
void scrollfront(struct vc_data *, int) {}                           // SCAFFOLD
int mouse_reporting(void) { return 0; }                              // SCAFFOLD
void vt_blank_now(void) {}                                           // SCAFFOLD
void do_blank_screen(int) {}                                         // SCAFFOLD
void do_unblank_screen(int) {}                                       // SCAFFOLD
void unblank_screen(void) {}                                         // SCAFFOLD
int vt_kmsg_redirect(int) { return 0; }                              // SCAFFOLD
int set_selection(const struct tioct_selection *, struct tty_struct *) { return -EINVAL; } // SCAFFOLD
int paste_selection(struct tty_struct *) { return 0; }               // SCAFFOLD
int sel_loadlut(char *) { return -EINVAL; }                          // SCAFFOLD
int con_set_trans_old(unsigned char *) { return -EINVAL; }           // SCAFFOLD
int con_get_trans_old(unsigned char *) { return -EINVAL; }           // SCAFFOLD
int con_set_trans_new(unsigned short *) { return -EINVAL; }          // SCAFFOLD
int con_get_trans_new(unsigned short *) { return -EINVAL; }          // SCAFFOLD
int con_clear_unimap(struct vc_data *) { return -EINVAL; }           // SCAFFOLD
int con_set_unimap(struct vc_data *, unsigned short, struct unipair *) { return -EINVAL; } // SCAFFOLD
int con_get_unimap(struct vc_data *, unsigned short, unsigned short *, struct unipair *) { return -EINVAL; } // SCAFFOLD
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
