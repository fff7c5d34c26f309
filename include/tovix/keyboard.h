// Key symbols, the keyboard tables and the keyboard notifier.
//
// A key symbol is a u16: 0xF000 + type * 256 + value for a typed symbol,
// or a Unicode character when its high byte is below 0xF0.  The tables
// (keymaps, function-key strings, accents) are global to all consoles and
// change under kbd_event_lock with interrupts off, so the key path never
// sees a half-written entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tovix/notifier.h>
#include <uapi/tovix/keyboard.h>

struct vc_data;

constexpr unsigned int NR_KEYS = 256;
constexpr unsigned int MAX_NR_KEYMAPS = 256;
constexpr unsigned int MAX_NR_FUNC = 256;
constexpr unsigned int MAX_DIACR = 256;
constexpr unsigned int NR_SHIFT = 9; // modifier press counters
constexpr unsigned int KEY_CODE_SPACE = 768;

// Modifier bit numbers (shift_state, lockstate, slockstate).
constexpr int KG_SHIFT = 0;
constexpr int KG_ALTGR = 1;
constexpr int KG_CTRL = 2;
constexpr int KG_ALT = 3;
constexpr int KG_SHIFTL = 4;
constexpr int KG_SHIFTR = 5;
constexpr int KG_CTRLL = 6;
constexpr int KG_CTRLR = 7;
constexpr int KG_CAPSSHIFT = 8;

// Key symbol types.
constexpr int KT_LATIN = 0;
constexpr int KT_FN = 1;
constexpr int KT_SPEC = 2;
constexpr int KT_PAD = 3;
constexpr int KT_DEAD = 4;
constexpr int KT_CONS = 5;
constexpr int KT_CUR = 6;
constexpr int KT_SHIFT = 7;
constexpr int KT_META = 8;
constexpr int KT_ASCII = 9;
constexpr int KT_LOCK = 10;
constexpr int KT_LETTER = 11;
constexpr int KT_SLOCK = 12;
constexpr int KT_DEAD2 = 13;
constexpr int KT_BRL = 14;
constexpr int NR_TYPES = 15;

constexpr uint16_t K(int t, int v) { return uint16_t(((t) << 8) | (v)); }
constexpr int KTYP(uint16_t x) { return x >> 8; }
constexpr int KVAL(uint16_t x) { return x & 0xff; }
// The stored form of a typed symbol.
constexpr uint16_t U(uint16_t x) { return uint16_t(x ^ 0xf000); }

constexpr uint16_t K_HOLE = U(K(KT_SPEC, 0));     // 0xF200
constexpr uint16_t K_ENTER = U(K(KT_SPEC, 1));
constexpr uint16_t K_SAK = U(K(KT_SPEC, 15));     // 0xF20F
constexpr uint16_t K_ALLOCATED = U(K(KT_SPEC, 126)); // 0xF27E
constexpr uint16_t K_NOSUCHMAP = U(K(KT_SPEC, 127)); // 0xF27F

// Special values of type-2 symbols.
constexpr int KVAL_SPEC_MAX = 19;


// Keyboard notifier: events and their parameter.
constexpr unsigned long KBD_KEYCODE = 1;
constexpr unsigned long KBD_UNBOUND_KEYCODE = 2;
constexpr unsigned long KBD_UNICODE = 3;
constexpr unsigned long KBD_KEYSYM = 4;
constexpr unsigned long KBD_POST_KEYSYM = 5;

struct keyboard_notifier_param {
    struct vc_data *vc;  // the foreground console
    int down;            // 1 press, 2 repeat, 0 release
    int shift;           // modifier combination in force
    int ledstate;        // the console's lock flags
    unsigned int value;  // key code or key symbol
};

extern "C" {
// The largest value the keymap request accepts per type.
extern const unsigned char max_vals[NR_TYPES + 1];

int register_keyboard_notifier(struct notifier_block *nb);
int unregister_keyboard_notifier(struct notifier_block *nb);

// The tables (drivers/tty/vt/defkeymap.cpp holds the built-in contents).
extern uint16_t plain_map[NR_KEYS], shift_map[NR_KEYS], altgr_map[NR_KEYS], ctrl_map[NR_KEYS],
    shift_ctrl_map[NR_KEYS], alt_map[NR_KEYS], ctrl_alt_map[NR_KEYS];
extern uint16_t *key_maps[MAX_NR_KEYMAPS];
extern unsigned int keymap_count;
extern char func_buf[];
extern char *funcbufptr;
extern int funcbufsize;
extern int funcbufleft;
extern char *func_table[MAX_NR_FUNC];
extern struct kbdiacruc accent_table[MAX_DIACR];
extern unsigned int accent_table_size;
}

// Sizes of the built-in tables, for the tests and the reset paths.
constexpr int FUNC_BUF_BUILTIN_SIZE = 153;
constexpr unsigned int ACCENT_TABLE_BUILTIN_SIZE = 68;
constexpr unsigned int KEYMAP_COUNT_BUILTIN = 7;
