// Temporary definitions of the console core's and keyboard's symbols that
// the maps, selection and screen-memory code call, so this branch links
// on its own.  Each is marked for removal when the owners' code is merged.
#include <tovix/console_struct.h>
#include <tovix/vt_kern.h>
#include <tovix/kbd_kern.h>
#include <tovix/selection.h>

extern "C" {
struct vc vc_cons[MAX_NR_CONSOLES];                       // SCAFFOLD
int fg_console;                                           // SCAFFOLD
int last_console;                                         // SCAFFOLD
struct kbd_struct kbd_table[MAX_NR_CONSOLES_KBD];         // SCAFFOLD
bool vc_cons_allocated(unsigned int i) { return i < MAX_NR_CONSOLES && vc_cons[i].d; } // SCAFFOLD
void invert_screen(struct vc_data *, int, int, int) {}    // SCAFFOLD
void complement_pos(struct vc_data *, int) {}             // SCAFFOLD
void update_region(struct vc_data *, unsigned long, int) {} // SCAFFOLD
void poke_blanked_console(void) {}                        // SCAFFOLD
void mouse_report(struct tty_struct *, int, int, int) {}  // SCAFFOLD
int mouse_reporting(void) { return 0; }                   // SCAFFOLD
int register_vt_notifier(struct notifier_block *) { return 0; }   // SCAFFOLD
int unregister_vt_notifier(struct notifier_block *) { return 0; } // SCAFFOLD
u16 screen_glyph(struct vc_data *vc, int offset) { return vc->vc_screenbuf[offset / 2] & 0xff; } // SCAFFOLD
unsigned short *screen_pos(struct vc_data *vc, int w_offset, int) { return vc->vc_screenbuf + w_offset; } // SCAFFOLD
void getconsxy(struct vc_data *vc, unsigned char *p) { p[0] = (unsigned char)vc->vc_x; p[1] = (unsigned char)vc->vc_y; } // SCAFFOLD
void putconsxy(struct vc_data *vc, unsigned char *p) { vc->vc_x = p[0]; vc->vc_y = p[1]; } // SCAFFOLD
u16 vcs_scr_readw(struct vc_data *, const u16 *org) { return *org; } // SCAFFOLD
void vcs_scr_writew(struct vc_data *, u16 val, u16 *org) { *org = val; } // SCAFFOLD
void vcs_scr_updated(struct vc_data *) {}                 // SCAFFOLD
}
