// The built-in keyboard tables: a US PC layout in seven keymaps, the
// function-key strings packed in one full buffer, and the accent table.
//
// The keymaps are generated at compile time from the rules that make up
// the layout (letters, digits, the modifier rows) rather than typed out
// as 1792 numbers; kbd_load_builtin_tables puts them in place, so the
// tables a test or a reset starts from are always these.
#include <cstddef>
#include <cstdint>

#include <tovix/kbd_kern.h>
#include <tovix/keyboard.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

struct keymap_image {
    uint16_t v[NR_KEYS];
};

constexpr uint16_t S(int type, int value) { return U(K(type, value)); }
constexpr uint16_t lat(int c) { return S(KT_LATIN, c); }
constexpr uint16_t letter(int c) { return S(KT_LETTER, c); }
constexpr uint16_t meta(int c) { return S(KT_META, c); }

constexpr const char row_q[] = "qwertyuiop"; // 16-25
constexpr const char row_a[] = "asdfghjkl";  // 30-38
constexpr const char row_z[] = "zxcvbnm";    // 44-50

// Key codes of the keypad digits 0-9.
constexpr int pad_digit_code[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};

constexpr bool is_letter_code(int k)
{
    return (k >= 16 && k <= 25) || (k >= 30 && k <= 38) || (k >= 44 && k <= 50);
}

constexpr char letter_of(int k)
{
    if (k >= 16 && k <= 25)
        return row_q[k - 16];
    if (k >= 30 && k <= 38)
        return row_a[k - 30];
    return row_z[k - 44];
}

constexpr keymap_image holes()
{
    keymap_image m{};
    for (int k = 0; k < 128; k++)
        m.v[k] = K_HOLE;
    return m; // 128-255 stay 0
}

constexpr keymap_image make_plain()
{
    keymap_image m = holes();
    m.v[1] = lat(27);
    const char digits[] = "1234567890-=";
    for (int i = 0; i < 12; i++)
        m.v[2 + i] = lat(digits[i]);
    m.v[14] = lat(127);
    m.v[15] = lat(9);
    for (int k = 0; k < 128; k++)
        if (is_letter_code(k))
            m.v[k] = letter(letter_of(k));
    m.v[26] = lat('[');
    m.v[27] = lat(']');
    m.v[28] = S(KT_SPEC, 1);
    m.v[29] = S(KT_SHIFT, KG_CTRL);
    m.v[39] = lat(';');
    m.v[40] = lat('\'');
    m.v[41] = lat('`');
    m.v[42] = S(KT_SHIFT, KG_SHIFT);
    m.v[43] = lat('\\');
    m.v[51] = lat(',');
    m.v[52] = lat('.');
    m.v[53] = lat('/');
    m.v[54] = S(KT_SHIFT, KG_SHIFT);
    m.v[55] = S(KT_PAD, 12);
    m.v[56] = S(KT_SHIFT, KG_ALT);
    m.v[57] = lat(' ');
    m.v[58] = S(KT_SPEC, 7);
    for (int i = 0; i < 10; i++)
        m.v[59 + i] = S(KT_FN, i);
    m.v[69] = S(KT_SPEC, 8);
    m.v[70] = S(KT_SPEC, 9);
    const int pad[13] = {7, 8, 9, 11, 4, 5, 6, 10, 1, 2, 3, 0, 16};
    for (int i = 0; i < 13; i++)
        m.v[71 + i] = S(KT_PAD, pad[i]);
    m.v[84] = S(KT_SPEC, 6);
    m.v[86] = lat('<');
    m.v[87] = S(KT_FN, 10);
    m.v[88] = S(KT_FN, 11);
    m.v[96] = S(KT_PAD, 14);
    m.v[97] = S(KT_SHIFT, KG_CTRL);
    m.v[98] = S(KT_PAD, 13);
    m.v[99] = lat(28);
    m.v[100] = S(KT_SHIFT, KG_ALTGR);
    m.v[101] = S(KT_SPEC, 5);
    m.v[102] = S(KT_FN, 20);
    m.v[103] = S(KT_CUR, 3);
    m.v[104] = S(KT_FN, 24);
    m.v[105] = S(KT_CUR, 1);
    m.v[106] = S(KT_CUR, 2);
    m.v[107] = S(KT_FN, 23);
    m.v[108] = S(KT_CUR, 0);
    m.v[109] = S(KT_FN, 25);
    m.v[110] = S(KT_FN, 21);
    m.v[111] = S(KT_FN, 22);
    m.v[112] = S(KT_FN, 26);
    m.v[113] = S(KT_FN, 12);
    m.v[114] = S(KT_FN, 13);
    m.v[115] = S(KT_FN, 27);
    m.v[116] = S(KT_FN, 28);
    m.v[117] = S(KT_FN, 16);
    m.v[118] = S(KT_PAD, 17);
    m.v[119] = S(KT_FN, 29);
    return m;
}

constexpr keymap_image plain_image = make_plain();

// Key groups the derived maps copy from the plain map.
constexpr bool is_modifier(int k) { return k == 29 || k == 42 || k == 54 || k == 56 || k == 97 || k == 100; }
constexpr bool is_keypad(int k) { return k == 55 || (k >= 71 && k <= 83) || k == 96 || k == 98 || k == 118; }
constexpr bool is_cursor_or_editing(int k) { return k >= 102 && k <= 119 && k != 118; }
constexpr bool is_fkey(int k) { return (k >= 59 && k <= 68) || k == 87 || k == 88; }

constexpr keymap_image make_shift()
{
    keymap_image m = plain_image;
    const char shifted[] = "!@#$%^&*()_+";
    for (int i = 0; i < 12; i++)
        m.v[2 + i] = lat(shifted[i]);
    for (int k = 0; k < 128; k++)
        if (is_letter_code(k))
            m.v[k] = letter(letter_of(k) - 'a' + 'A');
    m.v[26] = lat('{');
    m.v[27] = lat('}');
    m.v[39] = lat(':');
    m.v[40] = lat('"');
    m.v[41] = lat('~');
    m.v[43] = lat('|');
    m.v[51] = lat('<');
    m.v[52] = lat('>');
    m.v[53] = lat('?');
    m.v[86] = lat('>');
    for (int i = 0; i < 10; i++)
        m.v[59 + i] = S(KT_FN, 10 + i);
    m.v[69] = S(KT_SPEC, 19);
    m.v[70] = S(KT_SPEC, 3);
    m.v[99] = K_HOLE;
    m.v[104] = S(KT_SPEC, 11);
    m.v[109] = S(KT_SPEC, 10);
    return m;
}

constexpr keymap_image make_altgr()
{
    keymap_image m = holes();
    m.v[3] = lat('@');
    m.v[5] = lat('$');
    m.v[8] = lat('{');
    m.v[9] = lat('[');
    m.v[10] = lat(']');
    m.v[11] = lat('}');
    m.v[12] = lat('\\');
    m.v[27] = lat('~');
    m.v[86] = lat('|');
    const char kept[] = "qwrtyuiopsghjklzxvnm";
    for (int k = 0; k < 128; k++) {
        if (!is_letter_code(k))
            continue;
        char c = letter_of(k);
        for (const char *p = kept; *p; p++)
            if (*p == c)
                m.v[k] = plain_image.v[k];
        if (c >= 'a' && c <= 'f')
            m.v[k] = S(KT_ASCII, 20 + (c - 'a'));
    }
    for (int i = 0; i < 10; i++)
        m.v[59 + i] = S(KT_CONS, 12 + i);
    m.v[87] = S(KT_CONS, 22);
    m.v[88] = S(KT_CONS, 23);
    m.v[70] = S(KT_SPEC, 2);
    for (int k = 0; k < 128; k++)
        if (is_modifier(k) || is_keypad(k) || is_cursor_or_editing(k) || k == 28 || k == 58 || k == 101)
            m.v[k] = plain_image.v[k];
    for (int d = 0; d < 10; d++)
        m.v[pad_digit_code[d]] = S(KT_ASCII, 10 + d);
    return m;
}

constexpr keymap_image make_ctrl()
{
    keymap_image m = holes();
    for (int k = 0; k < 128; k++)
        if (is_fkey(k) || is_keypad(k) || is_modifier(k) || is_cursor_or_editing(k))
            m.v[k] = plain_image.v[k];
    m.v[3] = lat(0);
    for (int i = 0; i < 5; i++)
        m.v[4 + i] = lat(27 + i);
    m.v[9] = lat(127);
    m.v[12] = lat(31);
    m.v[14] = lat(8);
    for (int k = 0; k < 128; k++)
        if (is_letter_code(k))
            m.v[k] = lat(letter_of(k) - 0x60);
    m.v[26] = lat(27);
    m.v[27] = lat(29);
    m.v[40] = lat(7);
    m.v[41] = lat(0);
    m.v[43] = lat(28);
    m.v[52] = S(KT_SPEC, 14);
    m.v[53] = lat(127);
    m.v[57] = lat(0);
    m.v[99] = lat(28);
    m.v[70] = S(KT_SPEC, 4);
    return m;
}

constexpr keymap_image make_shift_ctrl()
{
    keymap_image m = holes();
    for (int k = 0; k < 128; k++)
        if (is_keypad(k) || is_modifier(k) || is_cursor_or_editing(k))
            m.v[k] = plain_image.v[k];
    m.v[3] = lat(0);
    m.v[12] = lat(31);
    for (int k = 0; k < 128; k++)
        if (is_letter_code(k))
            m.v[k] = lat(letter_of(k) - 0x60);
    return m;
}

constexpr keymap_image make_alt()
{
    keymap_image m = plain_image;
    for (int k = 1; k <= 53; k++) {
        if (is_modifier(k))
            continue;
        if (k == 28) {
            m.v[k] = meta(13);
            continue;
        }
        m.v[k] = meta(KVAL(plain_image.v[k]));
    }
    m.v[57] = meta(' ');
    m.v[86] = meta('<');
    for (int i = 0; i < 10; i++)
        m.v[59 + i] = S(KT_CONS, i);
    m.v[87] = S(KT_CONS, 10);
    m.v[88] = S(KT_CONS, 11);
    for (int d = 0; d < 10; d++)
        m.v[pad_digit_code[d]] = S(KT_ASCII, d);
    m.v[70] = S(KT_SPEC, 9);
    m.v[105] = S(KT_SPEC, 16);
    m.v[106] = S(KT_SPEC, 17);
    m.v[99] = lat(28);
    return m;
}

constexpr keymap_image make_ctrl_alt()
{
    keymap_image m = holes();
    for (int k = 0; k < 128; k++)
        if (is_keypad(k) || is_modifier(k) || is_cursor_or_editing(k))
            m.v[k] = plain_image.v[k];
    for (int k = 0; k < 128; k++)
        if (is_letter_code(k))
            m.v[k] = meta(letter_of(k) - 0x60);
    for (int i = 0; i < 10; i++)
        m.v[59 + i] = S(KT_CONS, i);
    m.v[87] = S(KT_CONS, 10);
    m.v[88] = S(KT_CONS, 11);
    m.v[83] = S(KT_SPEC, 12);
    m.v[111] = S(KT_SPEC, 12);
    return m;
}

constexpr keymap_image builtin_images[7] = {
    plain_image, make_shift(), make_altgr(), make_ctrl(), make_shift_ctrl(), make_alt(), make_ctrl_alt(),
};
constexpr int builtin_slots[7] = {0, 1, 2, 4, 5, 8, 12};

// Entries 0-26 and 29 in entry order, each with its NUL: exactly 153 bytes.
constexpr const char builtin_func_buf[] =
    "\033[[A\0\033[[B\0\033[[C\0\033[[D\0\033[[E\0"
    "\033[17~\0\033[18~\0\033[19~\0\033[20~\0\033[21~\0"
    "\033[23~\0\033[24~\0"
    "\033[25~\0\033[26~\0\033[28~\0\033[29~\0\033[31~\0\033[32~\0\033[33~\0\033[34~\0"
    "\033[1~\0\033[2~\0\033[3~\0\033[4~\0\033[5~\0\033[6~\0"
    "\033[M\0\033[P";
static_assert(sizeof(builtin_func_buf) == FUNC_BUF_BUILTIN_SIZE);

struct accent_row {
    uint8_t diacr, base, result;
};

constexpr accent_row builtin_accents[] = {
    {'`', 'A', 0xC0}, {'`', 'a', 0xE0}, {'\'', 'A', 0xC1}, {'\'', 'a', 0xE1},
    {'^', 'A', 0xC2}, {'^', 'a', 0xE2}, {'~', 'A', 0xC3}, {'~', 'a', 0xE3},
    {'"', 'A', 0xC4}, {'"', 'a', 0xE4}, {'O', 'A', 0xC5}, {'o', 'a', 0xE5},
    {'0', 'A', 0xC5}, {'0', 'a', 0xE5}, {'A', 'A', 0xC5}, {'a', 'a', 0xE5},
    {'A', 'E', 0xC6}, {'a', 'e', 0xE6}, {',', 'C', 0xC7}, {',', 'c', 0xE7},
    {'`', 'E', 0xC8}, {'`', 'e', 0xE8}, {'\'', 'E', 0xC9}, {'\'', 'e', 0xE9},
    {'^', 'E', 0xCA}, {'^', 'e', 0xEA}, {'"', 'E', 0xCB}, {'"', 'e', 0xEB},
    {'`', 'I', 0xCC}, {'`', 'i', 0xEC}, {'\'', 'I', 0xCD}, {'\'', 'i', 0xED},
    {'^', 'I', 0xCE}, {'^', 'i', 0xEE}, {'"', 'I', 0xCF}, {'"', 'i', 0xEF},
    {'-', 'D', 0xD0}, {'-', 'd', 0xF0}, {'~', 'N', 0xD1}, {'~', 'n', 0xF1},
    {'`', 'O', 0xD2}, {'`', 'o', 0xF2}, {'\'', 'O', 0xD3}, {'\'', 'o', 0xF3},
    {'^', 'O', 0xD4}, {'^', 'o', 0xF4}, {'~', 'O', 0xD5}, {'~', 'o', 0xF5},
    {'"', 'O', 0xD6}, {'"', 'o', 0xF6}, {'/', 'O', 0xD8}, {'/', 'o', 0xF8},
    {'`', 'U', 0xD9}, {'`', 'u', 0xF9}, {'\'', 'U', 0xDA}, {'\'', 'u', 0xFA},
    {'^', 'U', 0xDB}, {'^', 'u', 0xFB}, {'"', 'U', 0xDC}, {'"', 'u', 0xFC},
    {'\'', 'Y', 0xDD}, {'\'', 'y', 0xFD}, {'T', 'H', 0xDE}, {'t', 'h', 0xFE},
    {'s', 's', 0xDF}, {'"', 'y', 0xFF}, {'s', 'z', 0xDF}, {'i', 'j', 0xFF},
};
static_assert(sizeof(builtin_accents) / sizeof(builtin_accents[0]) == ACCENT_TABLE_BUILTIN_SIZE);

} // namespace

extern "C" {

uint16_t plain_map[NR_KEYS], shift_map[NR_KEYS], altgr_map[NR_KEYS], ctrl_map[NR_KEYS],
    shift_ctrl_map[NR_KEYS], alt_map[NR_KEYS], ctrl_alt_map[NR_KEYS];
uint16_t *key_maps[MAX_NR_KEYMAPS];
unsigned int keymap_count;

char func_buf[FUNC_BUF_BUILTIN_SIZE];
char *funcbufptr;
int funcbufsize;
int funcbufleft;
char *func_table[MAX_NR_FUNC];

struct kbdiacruc accent_table[MAX_DIACR];
unsigned int accent_table_size;

const unsigned char max_vals[NR_TYPES + 1] = {
    255, 255, KVAL_SPEC_MAX, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10, 0,
};

void kbd_load_builtin_tables(void)
{
    uint16_t *maps[7] = {plain_map, shift_map, altgr_map, ctrl_map, shift_ctrl_map, alt_map, ctrl_alt_map};
    for (uint16_t *&slot : key_maps) {
        if (slot && slot[0] == K_ALLOCATED)
            kfree(slot);
        slot = nullptr;
    }
    for (int i = 0; i < 7; i++) {
        memcpy(maps[i], builtin_images[i].v, sizeof(builtin_images[i].v));
        key_maps[builtin_slots[i]] = maps[i];
    }
    keymap_count = KEYMAP_COUNT_BUILTIN;

    if (funcbufptr && funcbufptr != func_buf)
        kfree(funcbufptr);
    memcpy(func_buf, builtin_func_buf, sizeof(func_buf));
    funcbufptr = func_buf;
    funcbufsize = FUNC_BUF_BUILTIN_SIZE;
    funcbufleft = 0;
    for (char *&f : func_table)
        f = nullptr;
    char *p = func_buf;
    for (int e = 0; e < 30; e++) {
        if (e == 27 || e == 28)
            continue;
        func_table[e] = p;
        p += strlen(p) + 1;
    }

    accent_table_size = ACCENT_TABLE_BUILTIN_SIZE;
    for (unsigned int i = 0; i < MAX_DIACR; i++)
        accent_table[i] = i < ACCENT_TABLE_BUILTIN_SIZE
                              ? kbdiacruc{builtin_accents[i].diacr, builtin_accents[i].base, builtin_accents[i].result}
                              : kbdiacruc{0, 0, 0};
}

} // extern "C"
