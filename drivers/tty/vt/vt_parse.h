// The console terminal's write side: bytes written to a virtual console
// become screen changes here.  UTF-8 decoding or 8-bit translation, the
// escape-sequence state machine, glyph writes into the screen buffer and
// the batching of drawn cells into one con_putcs per run all live in
// vt_write.cpp; everything runs under console_lock, which the tty slots
// take themselves and reset_terminal/save_cur/restore_cur expect held.
#pragma once

#include <tovix/types.h>

struct vc_data;
struct tty_struct;

// Parser states (vc_state), in this order.
enum {
    ESnormal = 0,
    ESesc,
    ESsquare,
    ESgetpars,
    ESfunckey,
    EShash,
    ESsetG0,
    ESsetG1,
    ESpercent,
    ESignore,
    ESnonstd,
    ESpalette,
    ESosc,
};

// Bytes below 32 that act as controls on a translating console: bit n
// stands for byte n.  CTRL_ACTION applies while control characters are
// not displayed, CTRL_ALWAYS even while they are.
constexpr u32 CTRL_ACTION = 0x0d00ff81;
constexpr u32 CTRL_ALWAYS = 0x0800f501;

// A colour of the extended SGR sequences (38 and 48).
struct rgb {
    u8 r, g, b;
};

extern "C" {

// The console tty driver's write, put_char and flush_chars slots.
int con_write(struct tty_struct *tty, const unsigned char *buf, int count);
int con_put_char(struct tty_struct *tty, unsigned char ch);
void con_flush_chars(struct tty_struct *tty);
// Their shared body: takes console_lock for the whole buffer; returns the
// bytes consumed (fewer when the terminal is stopped).
int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count);

// Caller holds console_lock.
void reset_terminal(struct vc_data *vc, int do_clear);
void save_cur(struct vc_data *vc);
void restore_cur(struct vc_data *vc);

}

// Colour conversion of the extended colour sequences.
void rgb_from_256(int i, struct rgb *c);
void rgb_foreground(struct vc_data *vc, const struct rgb *c);
void rgb_background(struct vc_data *vc, const struct rgb *c);
// True for a code point drawn in two cells in UTF-8 mode.
bool vt_is_double_width(u32 ucs);
