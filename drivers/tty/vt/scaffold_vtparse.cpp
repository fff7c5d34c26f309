// Temporary link stand-ins for calls the console write path makes into
// code other work provides (console core, maps, keyboard, selection).
// Nothing reaches them in this tree: no console terminal exists yet.
#include <tovix/console_struct.h>
#include <tovix/consolemap.h>
#include <tovix/kbd_kern.h>
#include <tovix/notifier.h>
#include <tovix/selection.h>
#include <tovix/vt_kern.h>

extern "C" {
int global_cursor_default = -1;                                  // SCAFFOLD
int cur_default = 2;                                             // SCAFFOLD
int blankinterval = 600;                                         // SCAFFOLD
int vesa_off_interval;                                           // SCAFFOLD
int console_blanked;                                             // SCAFFOLD
const unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15}; // SCAFFOLD
ATOMIC_NOTIFIER_HEAD(vt_notifier_list);                          // SCAFFOLD
unsigned short translations[4][E_TABSZ];                         // SCAFFOLD
void gotoxy(struct vc_data *, int, int) {}                       // SCAFFOLD
void scrup(struct vc_data *, unsigned int, unsigned int, int) {} // SCAFFOLD
void scrdown(struct vc_data *, unsigned int, unsigned int, int) {} // SCAFFOLD
void lf(struct vc_data *) {}                                     // SCAFFOLD
void ri(struct vc_data *) {}                                     // SCAFFOLD
void cr(struct vc_data *) {}                                     // SCAFFOLD
void bs(struct vc_data *) {}                                     // SCAFFOLD
void insert_char(struct vc_data *, unsigned int) {}              // SCAFFOLD
void delete_char(struct vc_data *, unsigned int) {}              // SCAFFOLD
void update_attr(struct vc_data *) {}                            // SCAFFOLD
void invert_screen(struct vc_data *, int, int, int) {}           // SCAFFOLD
void set_cursor(struct vc_data *) {}                             // SCAFFOLD
void hide_cursor(struct vc_data *) {}                            // SCAFFOLD
void do_update_region(struct vc_data *, unsigned long, int) {}   // SCAFFOLD
void poke_blanked_console(void) {}                               // SCAFFOLD
void reset_palette(struct vc_data *) {}                          // SCAFFOLD
void respond_string(const char *, struct tty_port *) {}          // SCAFFOLD
unsigned short *set_translate(int m, struct vc_data *) { return translations[m]; } // SCAFFOLD
int conv_uni_to_pc(struct vc_data *, long) { return -4; }        // SCAFFOLD
void clear_selection(void) {}                                    // SCAFFOLD
}
