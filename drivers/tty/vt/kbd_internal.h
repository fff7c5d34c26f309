// Between the key translation (kbd_keys.cpp, portable) and the rest of
// the keyboard (keyboard.cpp): what translation needs from consoles,
// terminals and the kernel at large.  The host tests provide their own.
// Every hook is called with kbd_event_lock held and interrupts off, and
// must not sleep.
#pragma once

#include <cstddef>

#include <tovix/keyboard.h>

extern "C" {
// Bytes for the console's terminal (normal flag), then one flip push.
void kbd_hook_put(int console, const unsigned char *bytes, size_t n);
// A break (byte 0 with the break flag).
void kbd_hook_put_break(int console);
// The foreground console.
int kbd_hook_foreground(void);
// True when a repeat must be dropped: the console's terminal has ECHO off
// and output queued.
bool kbd_hook_repeat_blocked(int console);
// The keyboard notifier chain; fills in param->vc.
int kbd_hook_notify(unsigned long event, struct keyboard_notifier_param *param);
// Special functions that reach beyond the keyboard (fn_handler values 2,
// 3, 4, 6, 9, 10, 11, 12, 15, 16, 17, 18).
void kbd_hook_special(int console, int fn);
// k_cons: a switch request.
void kbd_hook_set_console(int nr);
// The millisecond clock for braille chords.
unsigned long kbd_hook_now_ms(void);

// Key processing, kbd_event_lock held.
void kbd_keycode(unsigned int keycode, int down, bool hw_raw);
// Queues one byte to the console (hw-raw scan codes).
void kbd_put_queue(int console, unsigned char ch);
// Clears the translation's global state (dead keys, code entry, held keys).
void kbd_keys_reset(void);
extern int shift_state;
}
