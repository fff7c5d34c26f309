// The keyboard tables as user space reads and writes them through the
// console ioctls: keymap entries, function-key strings, accent tables and
// the scan-code to key-code pairs of the input devices.  Field order and
// widths are the interface; the sizes are checked below.
#pragma once

#include <cstdint>

struct kbentry {
    uint8_t kb_table;  // keymap number (modifier combination)
    uint8_t kb_index;  // key code
    uint16_t kb_value; // key symbol, exchanged form (stored ^ 0xF000)
};

struct kbsentry {
    uint8_t kb_func;        // function-key number
    uint8_t kb_string[512]; // NUL-terminated
};

struct kbdiacr {
    uint8_t diacr, base, result; // 8-bit characters
};

struct kbdiacrs {
    uint32_t kb_cnt;
    struct kbdiacr kbdiacr[256];
};

struct kbdiacruc {
    uint32_t diacr, base, result; // Unicode
};

struct kbdiacrsuc {
    uint32_t kb_cnt;
    struct kbdiacruc kbdiacruc[256];
};

struct kbkeycode {
    uint32_t scancode, keycode;
};

static_assert(sizeof(struct kbentry) == 4);
static_assert(sizeof(struct kbsentry) == 513);
static_assert(sizeof(struct kbdiacr) == 3);
static_assert(sizeof(struct kbdiacrs) == 772);
static_assert(sizeof(struct kbdiacruc) == 12);
static_assert(sizeof(struct kbdiacrsuc) == 3076);
static_assert(sizeof(struct kbkeycode) == 8);

// Exchanged key symbols with a meaning of their own.
constexpr uint16_t KB_EXCHANGED_HOLE = 0x0200;      // does nothing
constexpr uint16_t KB_EXCHANGED_SAK = 0x020F;       // secure attention key
constexpr uint16_t KB_EXCHANGED_ALLOCATED = 0x027E; // entry 0 of a loaded keymap
constexpr uint16_t KB_EXCHANGED_NOSUCHMAP = 0x027F; // answer: no such keymap; as a set: remove it

// Keyboard modes of the mode requests.
constexpr int K_RAW = 0;
constexpr int K_XLATE = 1;
constexpr int K_MEDIUMRAW = 2;
constexpr int K_UNICODE = 3;
constexpr int K_OFF = 4;
// Meta modes.
constexpr int K_METABIT = 3;
constexpr int K_ESCPREFIX = 4;
