// Temporary definitions of the console core's symbols the display drivers
// link against, until the console core itself is merged.
#include <tovix/console_struct.h>
#include <tovix/consolemap.h>
#include <tovix/consw.h>
#include <tovix/errno.h>
#include <tovix/vt_kern.h>

extern "C" {
struct vc vc_cons[MAX_NR_CONSOLES];                                          // SCAFFOLD
int fg_console;                                                              // SCAFFOLD
int console_blanked;                                                         // SCAFFOLD
int global_cursor_default = -1;                                              // SCAFFOLD
const struct consw *conswitchp;                                              // SCAFFOLD
const unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15}; // SCAFFOLD
unsigned char default_red[16] = {0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255}; // SCAFFOLD
unsigned char default_grn[16] = {0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255}; // SCAFFOLD
unsigned char default_blu[16] = {0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255}; // SCAFFOLD
int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int lines)     // SCAFFOLD
{                                                                            // SCAFFOLD
    if (cols) vc->vc_cols = cols;                                            // SCAFFOLD
    if (lines) vc->vc_rows = lines;                                          // SCAFFOLD
    return 0;                                                                // SCAFFOLD
}                                                                            // SCAFFOLD
void clear_buffer_attributes(struct vc_data *) {}                            // SCAFFOLD
int con_set_default_unimap(struct vc_data *) { return 0; }                   // SCAFFOLD
void con_free_unimap(struct vc_data *) {}                                    // SCAFFOLD
}
