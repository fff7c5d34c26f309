// Console selection and paste (one selection for the whole system), and
// the screen-memory devices /dev/vcs* and /dev/vcsa*; plus the screen
// accessors of the console core that both use.
//
// Selection state is read and changed under console_lock: set_selection,
// sel_loadlut and clear_selection expect the caller to hold it.  The
// selected text itself is guarded by a lock of its own, so paste_selection
// never holds console_lock while it waits for a throttled reader, and a
// new selection never frees text a paste is still delivering.
#pragma once

#include <tovix/compiler.h>
#include <tovix/consolemap.h> // inverse_translate
#include <tovix/types.h>

#ifndef __user
#define __user
#endif

struct vc_data;
struct tty_struct;
struct tioct_selection;

// Selection modes of the 10-byte request.
enum {
    TIOCL_SELCHAR = 0,
    TIOCL_SELWORD = 1,
    TIOCL_SELLINE = 2,
    TIOCL_SELPOINTER = 3,
    TIOCL_SELCLEAR = 4,
    TIOCL_SELMOUSEREPORT = 16, // bit 16's flag: report button (mode & 15)
    TIOCL_SELBUTTONMASK = 15,
};

extern "C" {

extern struct vc_data *sel_cons; // the console holding the selection

void clear_selection(void);
int set_selection(const struct tioct_selection __user *sel, struct tty_struct *tty);
int paste_selection(struct tty_struct *tty);
int sel_loadlut(char __user *arg);

// Screen-memory devices, major 7.
int vcs_init(void);
void vcs_make_sysfs(int index);
void vcs_remove_sysfs(int index);

// Console core screen accessors (owned by the console core; declared here
// for the selection and screen-memory code).
u16 screen_glyph(struct vc_data *vc, int offset);
unsigned short *screen_pos(struct vc_data *vc, int w_offset, int viewed);
void getconsxy(struct vc_data *vc, unsigned char *p);
void putconsxy(struct vc_data *vc, unsigned char *p);
u16 vcs_scr_readw(struct vc_data *vc, const u16 *org);
void vcs_scr_writew(struct vc_data *vc, u16 val, u16 *org);
void vcs_scr_updated(struct vc_data *vc);

} // extern "C"
