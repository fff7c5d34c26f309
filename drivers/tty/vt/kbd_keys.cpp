// Key translation: from a key code, the modifier state and the keymaps to
// the bytes the foreground console's terminal reads (or to a console
// switch, a lock toggle, a special function).
//
// Runs with kbd_event_lock held and interrupts off: no allocation, no
// sleeping, nothing that needs the console lock (that goes through the
// hooks of kbd_internal.h, which defer it).  Lock flags change under
// led_lock, taken inside kbd_event_lock.
#include <cstddef>
#include <cstdint>

#include <tovix/bitops.h>
#include <tovix/consolemap.h>
#include <tovix/kbd_kern.h>
#include <tovix/keyboard.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/spinlock.h>

#include "kbd_internal.h"

extern "C" {
int shift_state;
unsigned int brl_timeout = 300;
unsigned int brl_nbchords = 1;

// AT set-1 codes for raw-mode emulation: key codes 1-88 are their own
// scan codes; E0-prefixed keys carry bit 8.
const unsigned short x86_keycodes[256] = {
    0,     1,     2,     3,     4,     5,     6,     7,     8,     9,     10,    11,    12,    13,    14,    15,
    16,    17,    18,    19,    20,    21,    22,    23,    24,    25,    26,    27,    28,    29,    30,    31,
    32,    33,    34,    35,    36,    37,    38,    39,    40,    41,    42,    43,    44,    45,    46,    47,
    48,    49,    50,    51,    52,    53,    54,    55,    56,    57,    58,    59,    60,    61,    62,    63,
    64,    65,    66,    67,    68,    69,    70,    71,    72,    73,    74,    75,    76,    77,    78,    79,
    80,    81,    82,    83,    84,    85,    86,    87,    88,
    // 89 RO, 90-91 Katakana/Hiragana, 92 Henkan, 93 Katakana-Hiragana,
    // 94 Muhenkan, 95 keypad JP comma
    0x73,  0,     0,     0x79,  0x70,  0x7b,  0x5c,
    // 96 keypad Enter, 97 right Control, 98 keypad /, 99 SysRq (its own
    // rule), 100 right Alt, 101 line feed, 102 Home, 103 Up, 104 Page Up,
    // 105 Left, 106 Right, 107 End, 108 Down, 109 Page Down, 110 Insert,
    // 111 Delete
    0x11c, 0x11d, 0x135, 0,     0x138, 0,     0x147, 0x148, 0x149, 0x14b, 0x14d, 0x14f, 0x150, 0x151, 0x152, 0x153,
    // 112 macro, 113 mute, 114 volume down, 115 volume up, 116 power,
    // 117 keypad =, 118 keypad +/-, 119 Pause (its own rule), 120 scale,
    // 121 keypad comma, 122-123 Hangeul/Hanja (their own rule), 124 Yen,
    // 125-126 left/right meta, 127 compose
    0,     0x120, 0x12e, 0x130, 0x15e, 0x59,  0,     0,     0,     0x7e,  0,     0,     0x7d,  0x15b, 0x15c, 0x15d,
    // 128 stop, 129-139, 140 calculator, 141, 142 sleep, 143 wake up
    0x168, 0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0x121, 0,     0x15f, 0x163,
    // 144-154, 155 mail, 156 bookmarks, 157 computer, 158 back, 159 forward
    0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0x16c, 0x166, 0x16b, 0x16a, 0x169,
    // 160-162, 163 next song, 164 play/pause, 165 previous song, 166 stop
    // CD, 167-171, 172 home page, 173 refresh, 174-175
    0,     0,     0,     0x119, 0x122, 0x110, 0x124, 0,     0,     0,     0,     0,     0x132, 0x167, 0,     0,
    0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,
    0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,
    // 208-216, 217 search, 218-225, 226 media
    0,     0,     0,     0,     0,     0,     0,     0,     0,     0x165, 0,     0,     0,     0,     0,     0,
    0,     0,     0x16d, 0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,
    0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,
};
}
static_assert(sizeof(x86_keycodes) / sizeof(x86_keycodes[0]) == 256);

namespace {

// Input key codes the translation treats specially (the input core's
// numbering; this file stays free of the input core for the host build).
constexpr unsigned int KEY_LEFTALT = 56;
constexpr unsigned int KEY_SYSRQ = 99;
constexpr unsigned int KEY_RIGHTALT = 100;
constexpr unsigned int KEY_PAUSE = 119;
constexpr unsigned int KEY_HANGEUL = 122;
constexpr unsigned int KEY_HANJA = 123;
constexpr unsigned int KEY_BRL_DOT1 = 0x1f1;

DEFINE_RATELIMIT_STATE(rawmode_ratelimit, 5 * HZ, 10);

unsigned char shift_down[NR_SHIFT];
DECLARE_BITMAP(key_down, KEY_CODE_SPACE);
bool rep;
unsigned int diacr;
bool dead_key_next;
int npadch = -1;
kbd_struct *kbd = kbd_table;

constexpr const char cur_chars[] = "BDCA";
constexpr const char pad_chars[] = "0123456789+-*/\015,.?()#";
constexpr const char app_map[] = "pqrstuvwxylSRQMnnmPQS";
constexpr unsigned char ret_diacr[6] = {'`', '\'', '^', '~', '"', ','};

constexpr unsigned int BRL_UC_ROW = 0x2800;

bool kbd_flag(const kbd_struct *k, int bit) { return (k->ledflagstate >> bit) & 1; }
bool kbd_mode(const kbd_struct *k, int bit) { return (k->modeflags >> bit) & 1; }

void chg_ledflag(kbd_struct *k, int bit, int how) // how: 0 clear, 1 set, 2 toggle
{
    spin_lock(&led_lock);
    unsigned int f = k->ledflagstate;
    if (how == 0)
        f &= ~(1u << bit);
    else if (how == 1)
        f |= 1u << bit;
    else
        f ^= 1u << bit;
    k->ledflagstate = f & 0xf;
    spin_unlock(&led_lock);
}

int current_console() { return int(kbd - kbd_table); }

void put_queue(unsigned char ch) { kbd_hook_put(current_console(), &ch, 1); }

void puts_queue(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    kbd_hook_put(current_console(), reinterpret_cast<const unsigned char *>(s), n);
}

void applkey(int key, bool app)
{
    char buf[4] = {'\033', app ? 'O' : '[', (char)key, 0};
    puts_queue(buf);
}

void to_utf8(unsigned int c)
{
    unsigned char b[4];
    size_t n;
    if (c < 0x80) {
        b[0] = (unsigned char)c;
        n = 1;
    } else if (c < 0x800) {
        b[0] = (unsigned char)(0xc0 | (c >> 6));
        b[1] = (unsigned char)(0x80 | (c & 0x3f));
        n = 2;
    } else if (c < 0x10000) {
        if ((c >= 0xD800 && c < 0xE000) || c == 0xFFFF)
            return;
        b[0] = (unsigned char)(0xe0 | (c >> 12));
        b[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3f));
        b[2] = (unsigned char)(0x80 | (c & 0x3f));
        n = 3;
    } else if (c < 0x110000) {
        b[0] = (unsigned char)(0xf0 | (c >> 18));
        b[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3f));
        b[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3f));
        b[3] = (unsigned char)(0x80 | (c & 0x3f));
        n = 4;
    } else {
        return;
    }
    kbd_hook_put(current_console(), b, n);
}

// A Unicode character in the console's mode: UTF-8, or its 8-bit form
// (dropped when it has none).
void put_unicode(unsigned int c)
{
    if (kbd->kbdmode == VC_UNICODE) {
        to_utf8(c);
    } else {
        int ch = conv_uni_to_8bit(c);
        if (ch != -1)
            put_queue((unsigned char)ch);
    }
}

unsigned int handle_diacr(unsigned int ch)
{
    unsigned int d = diacr;
    diacr = 0;
    if ((d & ~0xffu) == BRL_UC_ROW && (ch & ~0xffu) == BRL_UC_ROW)
        return d | ch;
    for (unsigned int i = 0; i < accent_table_size; i++)
        if (accent_table[i].diacr == d && accent_table[i].base == ch)
            return accent_table[i].result;
    if (ch == ' ' || ch == BRL_UC_ROW || ch == d)
        return d;
    put_unicode(d);
    return ch;
}

void k_unicode(unsigned int value, bool up)
{
    if (up)
        return;
    if (diacr)
        value = handle_diacr(value);
    if (dead_key_next) {
        dead_key_next = false;
        diacr = value;
        return;
    }
    put_unicode(value);
}

void k_deadunicode(unsigned int value, bool up)
{
    if (up)
        return;
    diacr = diacr ? handle_diacr(value) : value;
}

// ---- special functions

void fn_null() { do_compute_shiftstate(); }

void fn_enter()
{
    if (diacr) {
        put_unicode(diacr);
        diacr = 0;
    }
    put_queue('\r');
    if (kbd_mode(kbd, VC_CRLF))
        put_queue('\n');
}

void fn_caps_toggle()
{
    if (rep)
        return;
    chg_ledflag(kbd, VC_CAPSLOCK, 2);
}

void fn_caps_on()
{
    if (rep)
        return;
    chg_ledflag(kbd, VC_CAPSLOCK, 1);
}

void fn_bare_num()
{
    if (!rep)
        chg_ledflag(kbd, VC_NUMLOCK, 2);
}

void fn_num()
{
    if (kbd_mode(kbd, VC_APPLIC))
        applkey('P', true);
    else
        fn_bare_num();
}

void fn_compose() { dead_key_next = true; }

void fn_send_intr() { kbd_hook_put_break(current_console()); }

void fn_hold()
{
    if (rep)
        return;
    kbd_hook_special(current_console(), 9);
}

void fn_handle(int value)
{
    switch (value) {
    case 0: fn_null(); break;
    case 1: fn_enter(); break;
    case 5: fn_send_intr(); break;
    case 7: fn_caps_toggle(); break;
    case 8: fn_num(); break;
    case 9: fn_hold(); break;
    case 13: fn_caps_on(); break;
    case 14: fn_compose(); break;
    case 19: fn_bare_num(); break;
    default: kbd_hook_special(current_console(), value); break;
    }
}

// ---- symbol types

void k_self(unsigned int value, bool up) { k_unicode(conv_8bit_to_uni((unsigned char)value), up); }

void k_fn(unsigned int value, bool up)
{
    if (up)
        return;
    if (value < MAX_NR_FUNC && func_table[value])
        puts_queue(func_table[value]);
}

void k_spec(unsigned int value, bool up)
{
    if (up || value > (unsigned int)KVAL_SPEC_MAX)
        return;
    if ((kbd->kbdmode == VC_RAW || kbd->kbdmode == VC_MEDIUMRAW || kbd->kbdmode == VC_OFF) && value != 15)
        return;
    fn_handle((int)value);
}

void k_pad(unsigned int value, bool up)
{
    if (up || value >= sizeof(pad_chars) - 1)
        return;
    if (kbd_mode(kbd, VC_APPLIC) && !shift_down[KG_SHIFT]) {
        applkey(app_map[value], true);
        return;
    }
    if (!kbd_flag(kbd, VC_NUMLOCK)) {
        switch (value) {
        case 15: // comma
        case 16: // dot
            k_fn(22, false);
            return;
        case 0: k_fn(21, false); return;
        case 1: k_fn(23, false); return;
        case 2: applkey(cur_chars[0], kbd_mode(kbd, VC_CKMODE)); return;
        case 3: k_fn(25, false); return;
        case 4: applkey(cur_chars[1], kbd_mode(kbd, VC_CKMODE)); return;
        case 6: applkey(cur_chars[2], kbd_mode(kbd, VC_CKMODE)); return;
        case 7: k_fn(20, false); return;
        case 8: applkey(cur_chars[3], kbd_mode(kbd, VC_CKMODE)); return;
        case 9: k_fn(24, false); return;
        case 5: applkey('G', kbd_mode(kbd, VC_APPLIC)); return;
        }
    }
    put_queue((unsigned char)pad_chars[value]);
    if (value == 14 && kbd_mode(kbd, VC_CRLF))
        put_queue('\n');
}

void k_dead(unsigned int value, bool up)
{
    if (value < sizeof(ret_diacr))
        k_deadunicode(ret_diacr[value], up);
}

void k_dead2(unsigned int value, bool up) { k_deadunicode(value, up); }

void k_cons(unsigned int value, bool up)
{
    if (up)
        return;
    kbd_hook_set_console((int)value);
}

void k_cur(unsigned int value, bool up)
{
    if (up || value > 3)
        return;
    applkey(cur_chars[value], kbd_mode(kbd, VC_CKMODE));
}

void k_shift(unsigned int value, bool up)
{
    int old_state = shift_state;
    if (rep)
        return;
    if (value == KG_CAPSSHIFT) {
        value = KG_SHIFT;
        if (!up)
            chg_ledflag(kbd, VC_CAPSLOCK, 0);
    }
    if (value >= NR_SHIFT)
        return;
    if (up) {
        if (shift_down[value])
            shift_down[value]--;
    } else {
        shift_down[value]++;
    }
    if (shift_down[value])
        shift_state |= 1 << value;
    else
        shift_state &= ~(1 << value);

    if (up && shift_state != old_state && npadch != -1) {
        if (kbd->kbdmode == VC_UNICODE)
            to_utf8((unsigned int)npadch);
        else
            put_queue((unsigned char)(npadch & 0xff));
        npadch = -1;
    }
}

void k_meta(unsigned int value, bool up)
{
    if (up)
        return;
    if (kbd_mode(kbd, VC_META)) {
        put_queue('\033');
        put_queue((unsigned char)value);
    } else {
        put_queue((unsigned char)(value | 0x80));
    }
}

void k_ascii(unsigned int value, bool up)
{
    if (up || value > 25)
        return;
    int base = 10;
    if (value >= 10) {
        value -= 10;
        base = 16;
    }
    npadch = npadch == -1 ? (int)value : npadch * base + (int)value;
}

void k_lock(unsigned int value, bool up)
{
    if (up || rep || value >= 8)
        return;
    kbd->lockstate ^= (unsigned char)(1u << value);
}

void k_slock(unsigned int value, bool up)
{
    k_shift(value, up);
    if (up || rep || value >= 8)
        return;
    kbd->slockstate ^= (unsigned char)(1u << value);
    // A sticky modifier with no keymap behind it stands alone.
    if (!key_maps[kbd->lockstate ^ kbd->slockstate])
        kbd->slockstate = (unsigned char)(1u << value);
}

// Braille chords.
unsigned int brl_pressed;
unsigned int brl_committing;
unsigned long brl_releasestart;
unsigned int brl_chords;
unsigned int brl_committed;

void k_brlcommit(unsigned int pattern, bool up)
{
    if (brl_nbchords == 0) {
        k_deadunicode(BRL_UC_ROW | pattern, up);
        return;
    }
    brl_committed |= pattern;
    brl_chords++;
    if (brl_chords == brl_nbchords) {
        k_unicode(BRL_UC_ROW | brl_committed, up);
        brl_committed = 0;
        brl_chords = 0;
    }
}

void k_brl(unsigned int value, bool up)
{
    if (kbd->kbdmode != VC_UNICODE) {
        if (!up)
            pr_warn("keyboard: keyboard mode must be unicode for braille patterns\n");
        return;
    }
    if (!value) {
        k_unicode(BRL_UC_ROW, up);
        return;
    }
    if (value > 8)
        return;
    if (!up) {
        brl_pressed |= 1u << (value - 1);
        if (!brl_timeout)
            brl_committing = brl_pressed;
    } else if (brl_timeout) {
        unsigned long now = kbd_hook_now_ms();
        if (!brl_committing || now - brl_releasestart > brl_timeout) {
            brl_committing = brl_pressed;
            brl_releasestart = now;
        }
        brl_pressed &= ~(1u << (value - 1));
        if (!brl_pressed && brl_committing) {
            k_brlcommit(brl_committing, false);
            brl_committing = 0;
        }
    } else {
        if (brl_committing) {
            k_brlcommit(brl_committing, false);
            brl_committing = 0;
        }
        brl_pressed &= ~(1u << (value - 1));
    }
}

void k_lowercase(unsigned int, bool) { pr_err("keyboard: k_lowercase was called - impossible\n"); }
void k_ignore(unsigned int, bool) {}

using k_handler_fn = void (*)(unsigned int value, bool up);
constexpr k_handler_fn k_handler[16] = {
    k_self, k_fn,    k_spec,      k_pad,   k_dead,  k_cons,  k_cur, k_shift,
    k_meta, k_ascii, k_lock,      k_lowercase, k_slock, k_dead2, k_brl, k_ignore,
};

// Raw mode on a keyboard that does not give scan codes: make set-1 codes.
int emulate_raw(unsigned int keycode, unsigned char up_flag)
{
    switch (keycode) {
    case KEY_PAUSE:
        put_queue(0xe1);
        put_queue(0x1d | up_flag);
        put_queue(0x45 | up_flag);
        return 0;
    case KEY_HANGEUL:
        if (!up_flag)
            put_queue(0xf2);
        return 0;
    case KEY_HANJA:
        if (!up_flag)
            put_queue(0xf1);
        return 0;
    case KEY_SYSRQ:
        if (test_bit(KEY_LEFTALT, key_down) || test_bit(KEY_RIGHTALT, key_down)) {
            put_queue(0x54 | up_flag);
        } else {
            put_queue(0xe0);
            put_queue(0x2a | up_flag);
            put_queue(0xe0);
            put_queue(0x37 | up_flag);
        }
        return 0;
    }
    if (keycode > 255)
        return -1;
    unsigned short code = x86_keycodes[keycode];
    if (!code)
        return -1;
    if (code & 0x100)
        put_queue(0xe0);
    put_queue((unsigned char)((code & 0x7f) | up_flag));
    return 0;
}

} // namespace

extern "C" {

void kbd_put_queue(int console, unsigned char ch) { kbd_hook_put(console, &ch, 1); }

void do_compute_shiftstate(void)
{
    shift_state = 0;
    for (unsigned char &c : shift_down)
        c = 0;
    unsigned int k;
    for_each_set_bit(k, key_down, NR_KEYS) {
        uint16_t sym = U(key_maps[0] ? key_maps[0][k] : K_HOLE);
        if (KTYP(sym) != KT_SHIFT && KTYP(sym) != KT_SLOCK)
            continue;
        unsigned int val = KVAL(sym);
        if (val == KG_CAPSSHIFT)
            val = KG_SHIFT;
        if (val >= 8)
            continue;
        shift_down[val]++;
        shift_state |= 1 << val;
    }
}

int vt_get_shift_state(void) { return shift_state; }

void kbd_keys_reset(void)
{
    shift_state = 0;
    for (unsigned char &c : shift_down)
        c = 0;
    for (bitmap_word &w : key_down)
        w = 0;
    rep = false;
    diacr = 0;
    dead_key_next = false;
    npadch = -1;
    brl_pressed = brl_committing = brl_chords = brl_committed = 0;
    brl_releasestart = 0;
    kbd = kbd_table;
}

void kbd_keycode(unsigned int keycode, int down, bool hw_raw)
{
    const int console = kbd_hook_foreground();
    if (console < 0 || console >= MAX_NR_CONSOLES_KBD)
        return;
    kbd = &kbd_table[console];
    rep = down == 2;
    const unsigned char up_flag = down ? 0 : 0x80;

    bool raw_mode = kbd->kbdmode == VC_RAW;
    if (raw_mode && !hw_raw)
        if (emulate_raw(keycode, up_flag) && __ratelimit(&rawmode_ratelimit))
            pr_warn("keyboard: can't emulate rawmode for keycode %u\n", keycode);

    if (kbd->kbdmode == VC_MEDIUMRAW) {
        if (keycode < 128) {
            put_queue((unsigned char)(keycode | up_flag));
        } else {
            put_queue(up_flag);
            put_queue((unsigned char)(0x80 | (keycode >> 7)));
            put_queue((unsigned char)(0x80 | (keycode & 0x7f)));
        }
        raw_mode = true;
    }

    if (keycode < KEY_CODE_SPACE) {
        if (down)
            __set_bit(keycode, key_down);
        else
            __clear_bit(keycode, key_down);
    }

    if (rep && (!kbd_mode(kbd, VC_REPEAT) || kbd_hook_repeat_blocked(console)))
        return;

    const int shift_final = (shift_state | kbd->slockstate) ^ kbd->lockstate;
    uint16_t *key_map = key_maps[shift_final & 0xff];
    keyboard_notifier_param param{};
    param.down = down;
    param.shift = shift_final;
    param.ledstate = kbd->ledflagstate;
    param.value = keycode;

    int rc = kbd_hook_notify(KBD_KEYCODE, &param);
    if (rc == NOTIFY_STOP || !key_map) {
        kbd_hook_notify(KBD_UNBOUND_KEYCODE, &param);
        do_compute_shiftstate();
        kbd->slockstate = 0;
        return;
    }

    uint16_t keysym;
    if (keycode < NR_KEYS)
        keysym = key_map[keycode];
    else if (keycode >= KEY_BRL_DOT1 && keycode <= KEY_BRL_DOT1 + 7)
        keysym = U(K(KT_BRL, (int)(keycode - KEY_BRL_DOT1 + 1)));
    else
        return;

    int type = KTYP(keysym);
    if (type < 0xf0) {
        param.value = keysym;
        rc = kbd_hook_notify(KBD_UNICODE, &param);
        if (rc != NOTIFY_STOP && down && !raw_mode)
            put_unicode(keysym);
        return;
    }
    type -= 0xf0;

    if (type == KT_LETTER) {
        type = KT_LATIN;
        if (kbd_flag(kbd, VC_CAPSLOCK)) {
            uint16_t *other = key_maps[(shift_final ^ (1 << KG_SHIFT)) & 0xff];
            if (other)
                keysym = other[keycode];
        }
    }

    param.value = keysym;
    rc = kbd_hook_notify(KBD_KEYSYM, &param);
    if (rc == NOTIFY_STOP)
        return;

    if ((raw_mode || kbd->kbdmode == VC_OFF) && type != KT_SPEC && type != KT_SHIFT)
        return;

    k_handler[type](keysym & 0xff, !down);

    param.ledstate = kbd->ledflagstate;
    kbd_hook_notify(KBD_POST_KEYSYM, &param);

    if (type != KT_SLOCK)
        kbd->slockstate = 0;
}

} // extern "C"
