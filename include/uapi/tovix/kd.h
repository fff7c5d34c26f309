// Console (display and keyboard) requests on a console terminal and the
// records of the font, map and repeat requests.  Layouts are the user
// interface: natural alignment, 32-bit user pointers.
#pragma once

#include <tovix/types.h>

#define CON_SOUND             0x4B2F // int: 1193182 / arg Hz, 0 stops
#define CON_TONE              0x4B30 // low 16 bits divisor, high 16 bits ms
#define CON_GET_LIGHTS        0x4B31
#define CON_SET_LIGHTS        0x4B32
#define CON_KBD_TYPE          0x4B33 // byte out
#define CON_ADD_IO            0x4B34
#define CON_DEL_IO            0x4B35
#define CON_ENABLE_IO         0x4B36
#define CON_DISABLE_IO        0x4B37
#define CON_SET_MODE          0x4B3A
#define CON_GET_MODE          0x4B3B
#define CON_MAP_DISPLAY       0x4B3C
#define CON_UNMAP_DISPLAY     0x4B3D
#define CON_GET_SCREEN_MAP    0x4B40
#define CON_SET_SCREEN_MAP    0x4B41
#define CON_GET_KBD_MODE      0x4B44
#define CON_SET_KBD_MODE      0x4B45
#define CON_GET_KEY_ENTRY     0x4B46
#define CON_SET_KEY_ENTRY     0x4B47
#define CON_GET_KEY_STRING    0x4B48
#define CON_SET_KEY_STRING    0x4B49
#define CON_GET_ACCENTS       0x4B4A
#define CON_SET_ACCENTS       0x4B4B
#define CON_GET_KEYCODE       0x4B4C
#define CON_SET_KEYCODE       0x4B4D
#define CON_SIGNAL_ACCEPT     0x4B4E
#define CON_KBD_REPEAT        0x4B52
#define CON_GET_FONT          0x4B60
#define CON_SET_FONT          0x4B61
#define CON_GET_META          0x4B62
#define CON_SET_META          0x4B63
#define CON_GET_LOCK_FLAGS    0x4B64
#define CON_SET_LOCK_FLAGS    0x4B65
#define CON_GET_UNIMAP        0x4B66
#define CON_ADD_UNIMAP        0x4B67
#define CON_CLEAR_UNIMAP      0x4B68
#define CON_GET_UNI_SCREEN_MAP 0x4B69
#define CON_SET_UNI_SCREEN_MAP 0x4B6A
#define CON_GET_FONTX         0x4B6B
#define CON_SET_FONTX         0x4B6C
#define CON_RESET_FONT        0x4B6D
#define CON_GET_PALETTE       0x4B70
#define CON_SET_PALETTE       0x4B71
#define CON_FONT_OP           0x4B72
#define CON_GET_ACCENTS_UNI   0x4BFA
#define CON_SET_ACCENTS_UNI   0x4BFB

// CON_SET_MODE / CON_GET_MODE
#define KD_TEXT     0
#define KD_GRAPHICS 1
#define KD_TEXT0    2 // taken as text
#define KD_TEXT1    3 // taken as text

#define KB_101 2 // CON_KBD_TYPE's answer

// The I/O ports CON_ADD_IO and CON_ENABLE_IO grant.
#define GPFIRST 0x3B4
#define GPLAST  0x3DF
#define GPNUM   (GPLAST - GPFIRST + 1)

// console_font_op.op
#define KD_FONT_OP_SET         0
#define KD_FONT_OP_GET         1
#define KD_FONT_OP_SET_DEFAULT 2
#define KD_FONT_OP_COPY        3
// console_font_op.flags
#define KD_FONT_FLAG_DONT_RECALC 1          // passed to the driver
#define KD_FONT_FLAG_OLD         0x80000000 // height may be guessed; get needs width 8

// Fonts: at most 512 glyphs of width 1..32 and height up to 32; every glyph
// occupies 32 rows of (width + 7) / 8 bytes in the user data.
#define MAX_FONT_CHARCOUNT 512
#define MAX_FONT_WIDTH     32
#define MAX_FONT_HEIGHT    32
#define FONT_GET_BUFFER    65536
#define MAX_FONT_NAME      32 // including the terminating zero

struct console_font_op {
    u32 op;
    u32 flags;
    u32 width, height;
    u32 charcount;
    unsigned char *data; // user pointer
};

struct consolefontdesc {
    u16 charcount;
    u16 charheight;
    unsigned char *chardata; // user pointer
};

struct unipair {
    u16 unicode;
    u16 fontpos;
};

struct unimapdesc {
    u16 entry_ct;
    struct unipair *entries; // user pointer
};

struct unimapinit {
    u16 advised_hashsize;
    u16 advised_hashstep;
    u16 advised_hashlevel;
};

struct kbd_repeat {
    int delay;  // ms
    int period; // ms
};

// The sizes hold for the 32-bit machine; a 64-bit host build has wider
// pointers.
static_assert(sizeof(void *) != 4 || sizeof(struct console_font_op) == 24);
static_assert(sizeof(void *) != 4 || sizeof(struct consolefontdesc) == 8);
static_assert(sizeof(void *) != 4 || sizeof(struct unimapdesc) == 8);
static_assert(sizeof(struct unipair) == 4);
static_assert(sizeof(struct unimapinit) == 6);
static_assert(sizeof(struct kbd_repeat) == 8);
