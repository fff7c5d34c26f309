// The virtual-terminal keyboard: per-console keyboard state and the
// services the console code and the console ioctls call.
//
// Lock order: console_lock, then kbd_event_lock (key processing, keymaps
// and keyboard modes), then led_lock (lock flags and lights); the two
// spinlocks are taken with interrupts off.  Nothing here sleeps except
// kd_mksound's wait for its timer and the ioctl back ends' user copies,
// which run outside the spinlocks.
#pragma once

#include <tovix/keyboard.h>
#include <uapi/tovix/keyboard.h>
#include <tovix/spinlock.h>

struct kbd_repeat;
struct pt_regs;

constexpr int MAX_NR_CONSOLES_KBD = 63;

struct kbd_struct {
    unsigned char lockstate;  // locked modifiers (bit n: modifier n)
    unsigned char slockstate; // sticky modifiers for the next key
    unsigned char ledmode : 1; // LED_SHOW_FLAGS / LED_SHOW_IOCTL
    unsigned char ledflagstate : 4; // VC_SCROLLOCK, VC_NUMLOCK, VC_CAPSLOCK
    unsigned char default_ledflagstate : 4;
    unsigned char kbdmode : 3;  // VC_XLATE ... VC_OFF
    unsigned char modeflags : 5; // VC_APPLIC ... VC_META
};

// ledmode
constexpr int LED_SHOW_FLAGS = 0;
constexpr int LED_SHOW_IOCTL = 1;
// ledflagstate bits
constexpr int VC_SCROLLOCK = 0;
constexpr int VC_NUMLOCK = 1;
constexpr int VC_CAPSLOCK = 2;
constexpr int VC_KANALOCK = 3;
// kbdmode
constexpr int VC_XLATE = 0;
constexpr int VC_MEDIUMRAW = 1;
constexpr int VC_RAW = 2;
constexpr int VC_UNICODE = 3;
constexpr int VC_OFF = 4;
// modeflags bits
constexpr int VC_APPLIC = 0;
constexpr int VC_CKMODE = 1;
constexpr int VC_REPEAT = 2;
constexpr int VC_CRLF = 3;
constexpr int VC_META = 4;

extern "C" {

extern struct kbd_struct kbd_table[MAX_NR_CONSOLES_KBD];
extern spinlock_t kbd_event_lock;
extern spinlock_t led_lock;
// Lights last sent to the keyboards; 0xFF: unknown.
extern unsigned char ledstate;
// Lights set by the lights request (shown while a console's ledmode is
// LED_SHOW_IOCTL).
extern unsigned char ledioctl;
// AT set-1 scan code per key code for raw-mode emulation (bit 8: E0 prefix).
extern const unsigned short x86_keycodes[256];
// Module parameters "keyboard.brl_timeout" and "keyboard.brl_nbchords".
extern unsigned int brl_timeout;
extern unsigned int brl_nbchords;

int kbd_init(void);

// Tone and repeat rate, through the input devices.
void kd_mksound(unsigned int hz, unsigned int ticks);
void kd_nosound(void);
int kbd_rate(struct kbd_repeat *rep);

// Lights and lock flags.
int vt_get_leds(int console, int flag);
void vt_set_led_state(int console, int leds);
void vt_kbd_con_stop(int console);
void vt_kbd_con_start(int console);

int vt_get_shift_state(void);
void vt_reset_unicode(int console);
void vt_reset_keyboard(int console);
int vt_get_kbd_mode_bit(int console, int bit);
void vt_set_kbd_mode_bit(int console, int bit);
void vt_clr_kbd_mode_bit(int console, int bit);
void compute_shiftstate(void);
// Same, with kbd_event_lock already held.
void do_compute_shiftstate(void);
// The foreground console's secure-attention work, for SysRq "k".
void kbd_sak_foreground(void);
// vt_reset_unicode of the foreground console, for SysRq "r".
void kbd_reset_foreground_unicode(void);

// Back ends of the console ioctls; console numbers 0..62; perm is the
// dispatcher's permission.  Negative error numbers on failure.
int vt_do_kdsk_ioctl(int cmd, struct kbentry *user_kbe, int perm, int console);
int vt_do_kdgkb_ioctl(int cmd, struct kbsentry *user_kdgkb, int perm);
int vt_do_diacrit(unsigned int cmd, void *up, int perm);
int vt_do_kbkeycode_ioctl(int cmd, struct kbkeycode *user_kbkc, int perm);
int vt_do_kdskbmode(int console, unsigned int arg);
int vt_do_kdgkbmode(int console);
int vt_do_kdskbmeta(int console, unsigned int arg);
int vt_do_kdgkbmeta(int console);
// The two reads store their byte at the user address arg.
int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm);

// The light tasklet's trigger (keyboard.cpp); every change of lock flags
// or light mode calls it.
void kbd_schedule_leds(void);
// Puts the built-in keymaps, function-key strings and accents in place,
// freeing what the requests had allocated.
void kbd_load_builtin_tables(void);
}

// The console keyboard requests (their numbers belong to the console
// ioctl interface; repeated here as the back ends dispatch on them).
constexpr int KBD_REQ_GET_LIGHTS = 0x4B31;
constexpr int KBD_REQ_SET_LIGHTS = 0x4B32;
constexpr int KBD_REQ_GET_KEY_ENTRY = 0x4B46;
constexpr int KBD_REQ_SET_KEY_ENTRY = 0x4B47;
constexpr int KBD_REQ_GET_KEY_STRING = 0x4B48;
constexpr int KBD_REQ_SET_KEY_STRING = 0x4B49;
constexpr int KBD_REQ_GET_ACCENTS = 0x4B4A;
constexpr int KBD_REQ_SET_ACCENTS = 0x4B4B;
constexpr int KBD_REQ_GET_KEYCODE = 0x4B4C;
constexpr int KBD_REQ_SET_KEYCODE = 0x4B4D;
constexpr int KBD_REQ_GET_LOCK_FLAGS = 0x4B64;
constexpr int KBD_REQ_SET_LOCK_FLAGS = 0x4B65;
constexpr int KBD_REQ_GET_ACCENTS_UNI = 0x4BFA;
constexpr int KBD_REQ_SET_ACCENTS_UNI = 0x4BFB;
