// Virtual console operations.  (The keyboard's view only, until the
// console core's header replaces it.)
#pragma once

struct vc_data;

extern "C" {
extern int want_console;
extern int do_poke_blanked_console;
extern int default_utf8;

int set_console(int nr);
bool vc_cons_allocated(unsigned int i);
void schedule_console_callback(void);
void scrollback(struct vc_data *vc, int lines);
void scrollfront(struct vc_data *vc, int lines);
}
