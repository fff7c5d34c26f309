// STAND-IN written by vtsel with the console core's operations that the
// maps, selection and screen-memory code call, until the console core's
// own header replaces it (the owner's copy wins at merge).
#pragma once

#include <tovix/console_struct.h>

struct notifier_block;
struct tty_struct;

extern "C" {
int vc_cons_allocated(unsigned int i);
void invert_screen(struct vc_data *vc, int offset, int count, int viewed);
void complement_pos(struct vc_data *vc, int offset);
void update_region(struct vc_data *vc, unsigned long start, int count);
void poke_blanked_console(void);
void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry);
int mouse_reporting(void);
int register_vt_notifier(struct notifier_block *nb);
int unregister_vt_notifier(struct notifier_block *nb);
}
