// Input event types and codes, and the records a user program sees.
//
// Shared by the kernel and the user-space test programs.  Codes are the
// numbers the input core, its handlers and its drivers exchange; key
// codes 1-88 equal the PC keyboard's set-1 scan codes.  Only the codes
// this system's drivers and handlers use are named; every other number
// in a range is valid all the same.
#pragma once

#include <tovix/types.h>

// Event types (0-31; the core drops any type from 32 up).
constexpr unsigned int EV_SYN = 0x00;
constexpr unsigned int EV_KEY = 0x01;
constexpr unsigned int EV_REL = 0x02;
constexpr unsigned int EV_ABS = 0x03;
constexpr unsigned int EV_MSC = 0x04;
constexpr unsigned int EV_SW = 0x05;
constexpr unsigned int EV_LED = 0x11;
constexpr unsigned int EV_SND = 0x12;
constexpr unsigned int EV_REP = 0x14;
constexpr unsigned int EV_FF = 0x15;
constexpr unsigned int EV_PWR = 0x16;
constexpr unsigned int EV_MAX = 0x1f;
constexpr unsigned int EV_CNT = EV_MAX + 1;

// Synchronisation codes.
constexpr unsigned int SYN_REPORT = 0;
constexpr unsigned int SYN_CONFIG = 1;
constexpr unsigned int SYN_MT_REPORT = 2;

// Device properties.
constexpr unsigned int INPUT_PROP_POINTER = 0x00;
constexpr unsigned int INPUT_PROP_DIRECT = 0x01;
constexpr unsigned int INPUT_PROP_SEMI_MT = 0x03;
constexpr unsigned int INPUT_PROP_MAX = 0x1f;
constexpr unsigned int INPUT_PROP_CNT = INPUT_PROP_MAX + 1;

// Key codes: 1-88 follow the set-1 scan codes of the PC keyboard.
constexpr unsigned int KEY_RESERVED = 0;
constexpr unsigned int KEY_ESC = 1;
constexpr unsigned int KEY_1 = 2;
constexpr unsigned int KEY_2 = 3;
constexpr unsigned int KEY_3 = 4;
constexpr unsigned int KEY_4 = 5;
constexpr unsigned int KEY_5 = 6;
constexpr unsigned int KEY_6 = 7;
constexpr unsigned int KEY_7 = 8;
constexpr unsigned int KEY_8 = 9;
constexpr unsigned int KEY_9 = 10;
constexpr unsigned int KEY_0 = 11;
constexpr unsigned int KEY_MINUS = 12;
constexpr unsigned int KEY_EQUAL = 13;
constexpr unsigned int KEY_BACKSPACE = 14;
constexpr unsigned int KEY_TAB = 15;
constexpr unsigned int KEY_Q = 16;
constexpr unsigned int KEY_W = 17;
constexpr unsigned int KEY_E = 18;
constexpr unsigned int KEY_R = 19;
constexpr unsigned int KEY_T = 20;
constexpr unsigned int KEY_Y = 21;
constexpr unsigned int KEY_U = 22;
constexpr unsigned int KEY_I = 23;
constexpr unsigned int KEY_O = 24;
constexpr unsigned int KEY_P = 25;
constexpr unsigned int KEY_LEFTBRACE = 26;
constexpr unsigned int KEY_RIGHTBRACE = 27;
constexpr unsigned int KEY_ENTER = 28;
constexpr unsigned int KEY_LEFTCTRL = 29;
constexpr unsigned int KEY_A = 30;
constexpr unsigned int KEY_S = 31;
constexpr unsigned int KEY_D = 32;
constexpr unsigned int KEY_F = 33;
constexpr unsigned int KEY_G = 34;
constexpr unsigned int KEY_H = 35;
constexpr unsigned int KEY_J = 36;
constexpr unsigned int KEY_K = 37;
constexpr unsigned int KEY_L = 38;
constexpr unsigned int KEY_SEMICOLON = 39;
constexpr unsigned int KEY_APOSTROPHE = 40;
constexpr unsigned int KEY_GRAVE = 41;
constexpr unsigned int KEY_LEFTSHIFT = 42;
constexpr unsigned int KEY_BACKSLASH = 43;
constexpr unsigned int KEY_Z = 44;
constexpr unsigned int KEY_X = 45;
constexpr unsigned int KEY_C = 46;
constexpr unsigned int KEY_V = 47;
constexpr unsigned int KEY_B = 48;
constexpr unsigned int KEY_N = 49;
constexpr unsigned int KEY_M = 50;
constexpr unsigned int KEY_COMMA = 51;
constexpr unsigned int KEY_DOT = 52;
constexpr unsigned int KEY_SLASH = 53;
constexpr unsigned int KEY_RIGHTSHIFT = 54;
constexpr unsigned int KEY_KPASTERISK = 55;
constexpr unsigned int KEY_LEFTALT = 56;
constexpr unsigned int KEY_SPACE = 57;
constexpr unsigned int KEY_CAPSLOCK = 58;
constexpr unsigned int KEY_F1 = 59;
constexpr unsigned int KEY_F2 = 60;
constexpr unsigned int KEY_F3 = 61;
constexpr unsigned int KEY_F4 = 62;
constexpr unsigned int KEY_F5 = 63;
constexpr unsigned int KEY_F6 = 64;
constexpr unsigned int KEY_F7 = 65;
constexpr unsigned int KEY_F8 = 66;
constexpr unsigned int KEY_F9 = 67;
constexpr unsigned int KEY_F10 = 68;
constexpr unsigned int KEY_NUMLOCK = 69;
constexpr unsigned int KEY_SCROLLLOCK = 70;
constexpr unsigned int KEY_KP7 = 71;
constexpr unsigned int KEY_KP8 = 72;
constexpr unsigned int KEY_KP9 = 73;
constexpr unsigned int KEY_KPMINUS = 74;
constexpr unsigned int KEY_KP4 = 75;
constexpr unsigned int KEY_KP5 = 76;
constexpr unsigned int KEY_KP6 = 77;
constexpr unsigned int KEY_KPPLUS = 78;
constexpr unsigned int KEY_KP1 = 79;
constexpr unsigned int KEY_KP2 = 80;
constexpr unsigned int KEY_KP3 = 81;
constexpr unsigned int KEY_KP0 = 82;
constexpr unsigned int KEY_KPDOT = 83;
constexpr unsigned int KEY_102ND = 86;
constexpr unsigned int KEY_F11 = 87;
constexpr unsigned int KEY_F12 = 88;
// Extended keys the console keyboard and the AT keyboard name.
constexpr unsigned int KEY_KPENTER = 96;
constexpr unsigned int KEY_RIGHTCTRL = 97;
constexpr unsigned int KEY_SYSRQ = 99;
constexpr unsigned int KEY_RIGHTALT = 100;
constexpr unsigned int KEY_HOME = 102;
constexpr unsigned int KEY_UP = 103;
constexpr unsigned int KEY_LEFT = 105;
constexpr unsigned int KEY_RIGHT = 106;
constexpr unsigned int KEY_DOWN = 108;
constexpr unsigned int KEY_DELETE = 111;
constexpr unsigned int KEY_PAUSE = 119;
constexpr unsigned int KEY_HANGEUL = 122;
constexpr unsigned int KEY_HANJA = 123;
constexpr unsigned int KEY_LEFTMETA = 125;

// Buttons.
constexpr unsigned int BTN_MISC = 0x100;  // 256-260: buttons 0-4 of a plain pointer
constexpr unsigned int BTN_0 = 0x100;
constexpr unsigned int BTN_1 = 0x101;
constexpr unsigned int BTN_2 = 0x102;
constexpr unsigned int BTN_3 = 0x103;
constexpr unsigned int BTN_4 = 0x104;
constexpr unsigned int BTN_MOUSE = 0x110;
constexpr unsigned int BTN_LEFT = 0x110;     // 272
constexpr unsigned int BTN_RIGHT = 0x111;    // 273
constexpr unsigned int BTN_MIDDLE = 0x112;   // 274
constexpr unsigned int BTN_SIDE = 0x113;     // 275
constexpr unsigned int BTN_EXTRA = 0x114;    // 276
constexpr unsigned int BTN_FORWARD = 0x115;  // 277
constexpr unsigned int BTN_BACK = 0x116;     // 278
constexpr unsigned int BTN_TRIGGER = 0x120;  // 288: a joystick's trigger
constexpr unsigned int BTN_TOOL_FINGER = 0x145;     // 325
constexpr unsigned int BTN_TOOL_QUINTTAP = 0x148;   // 328
constexpr unsigned int BTN_TOUCH = 0x14a;           // 330
constexpr unsigned int BTN_STYLUS = 0x14b;          // 331
constexpr unsigned int BTN_STYLUS2 = 0x14c;         // 332
constexpr unsigned int BTN_TOOL_DOUBLETAP = 0x14d;  // 333
constexpr unsigned int BTN_TOOL_TRIPLETAP = 0x14e;  // 334
constexpr unsigned int BTN_TOOL_QUADTAP = 0x14f;    // 335
// Ten braille dot keys, 0x1f1-0x1fa.
constexpr unsigned int KEY_BRL_DOT1 = 0x1f1;
constexpr unsigned int KEY_BRL_DOT10 = 0x1fa;
constexpr unsigned int KEY_MAX = 0x2ff;
constexpr unsigned int KEY_CNT = KEY_MAX + 1;

// Relative axes.
constexpr unsigned int REL_X = 0x00;
constexpr unsigned int REL_Y = 0x01;
constexpr unsigned int REL_Z = 0x02;
constexpr unsigned int REL_HWHEEL = 0x06;
constexpr unsigned int REL_WHEEL = 0x08;
constexpr unsigned int REL_MAX = 0x0f;
constexpr unsigned int REL_CNT = REL_MAX + 1;

// Absolute axes.
constexpr unsigned int ABS_X = 0x00;
constexpr unsigned int ABS_Y = 0x01;
constexpr unsigned int ABS_PRESSURE = 0x18;     // 24
constexpr unsigned int ABS_TOOL_WIDTH = 0x1c;   // 28
constexpr unsigned int ABS_MT_SLOT = 0x2f;      // 47
constexpr unsigned int ABS_MT_FIRST = 0x30;     // 48: first per-contact value
constexpr unsigned int ABS_MT_TOUCH_MAJOR = 0x30;
constexpr unsigned int ABS_MT_POSITION_X = 0x35;   // 53
constexpr unsigned int ABS_MT_POSITION_Y = 0x36;   // 54
constexpr unsigned int ABS_MT_TOOL_TYPE = 0x37;    // 55
constexpr unsigned int ABS_MT_TRACKING_ID = 0x39;  // 57
constexpr unsigned int ABS_MT_PRESSURE = 0x3a;     // 58
constexpr unsigned int ABS_MT_LAST = 0x3d;         // 61: last per-contact value
constexpr unsigned int ABS_MAX = 0x3f;
constexpr unsigned int ABS_CNT = ABS_MAX + 1;

// Miscellaneous codes.
constexpr unsigned int MSC_RAW = 0x03;
constexpr unsigned int MSC_SCAN = 0x04;
constexpr unsigned int MSC_MAX = 0x07;
constexpr unsigned int MSC_CNT = MSC_MAX + 1;

constexpr unsigned int SW_MAX = 0x0f;
constexpr unsigned int SW_CNT = SW_MAX + 1;

// LEDs.
constexpr unsigned int LED_NUML = 0x00;
constexpr unsigned int LED_CAPSL = 0x01;
constexpr unsigned int LED_SCROLLL = 0x02;
constexpr unsigned int LED_COMPOSE = 0x03;
constexpr unsigned int LED_KANA = 0x04;
constexpr unsigned int LED_SLEEP = 0x05;
constexpr unsigned int LED_SUSPEND = 0x06;
constexpr unsigned int LED_MUTE = 0x07;
constexpr unsigned int LED_MISC = 0x08;
constexpr unsigned int LED_MAX = 0x0f;
constexpr unsigned int LED_CNT = LED_MAX + 1;

// Sounds.
constexpr unsigned int SND_BELL = 0x01;
constexpr unsigned int SND_TONE = 0x02;
constexpr unsigned int SND_MAX = 0x07;
constexpr unsigned int SND_CNT = SND_MAX + 1;

// Autorepeat codes (milliseconds).
constexpr unsigned int REP_DELAY = 0x00;
constexpr unsigned int REP_PERIOD = 0x01;
constexpr unsigned int REP_MAX = 0x01;
constexpr unsigned int REP_CNT = REP_MAX + 1;

// Force feedback: effect types, waveforms and the device controls.
constexpr unsigned int FF_RUMBLE = 0x50;    // 80
constexpr unsigned int FF_PERIODIC = 0x51;  // 81
constexpr unsigned int FF_CONSTANT = 0x52;
constexpr unsigned int FF_SPRING = 0x53;
constexpr unsigned int FF_FRICTION = 0x54;
constexpr unsigned int FF_DAMPER = 0x55;
constexpr unsigned int FF_INERTIA = 0x56;
constexpr unsigned int FF_RAMP = 0x57;      // 87
constexpr unsigned int FF_EFFECT_MIN = FF_RUMBLE;
constexpr unsigned int FF_EFFECT_MAX = FF_RAMP;
constexpr unsigned int FF_SQUARE = 0x58;    // 88
constexpr unsigned int FF_TRIANGLE = 0x59;
constexpr unsigned int FF_SINE = 0x5a;      // 90
constexpr unsigned int FF_SAW_UP = 0x5b;
constexpr unsigned int FF_SAW_DOWN = 0x5c;
constexpr unsigned int FF_CUSTOM = 0x5d;    // 93
constexpr unsigned int FF_WAVEFORM_MIN = FF_SQUARE;
constexpr unsigned int FF_WAVEFORM_MAX = FF_CUSTOM;
constexpr unsigned int FF_GAIN = 0x60;        // 96
constexpr unsigned int FF_AUTOCENTER = 0x61;  // 97
constexpr unsigned int FF_MAX = 0x7f;
constexpr unsigned int FF_CNT = FF_MAX + 1;

// Bus types.
constexpr unsigned int BUS_PCI = 0x01;
constexpr unsigned int BUS_USB = 0x03;
constexpr unsigned int BUS_HOST = 0x19;
constexpr unsigned int BUS_I8042 = 0x11;
constexpr unsigned int BUS_RS232 = 0x13;
constexpr unsigned int BUS_VIRTUAL = 0x06;

struct input_id {
    __u16 bustype;
    __u16 vendor;
    __u16 product;
    __u16 version;
};
static_assert(sizeof(struct input_id) == 8);

struct input_absinfo {
    __s32 value;
    __s32 minimum;
    __s32 maximum;
    __s32 fuzz;
    __s32 flat;
    __s32 resolution;
};
static_assert(sizeof(struct input_absinfo) == 24);

constexpr unsigned int INPUT_KEYMAP_BY_INDEX = 1u << 0;

struct input_keymap_entry {
    __u8 flags;
    __u8 len;
    __u16 index;
    __u32 keycode;
    __u8 scancode[32];
};
static_assert(sizeof(struct input_keymap_entry) == 40);

// The 16-byte event record of the user interface (no handler of this
// system produces it; the force-feedback copy helpers use it): a 32-bit
// seconds and microseconds stamp, then type, code and value.
struct input_event {
    __u32 time_sec;
    __u32 time_usec;
    __u16 type;
    __u16 code;
    __s32 value;
};
static_assert(sizeof(struct input_event) == 16);

// Force-feedback effect records.
struct ff_replay {
    __u16 length;
    __u16 delay;
};
struct ff_trigger {
    __u16 button;
    __u16 interval;
};
struct ff_envelope {
    __u16 attack_length;
    __u16 attack_level;
    __u16 fade_length;
    __u16 fade_level;
};
struct ff_constant_effect {
    __s16 level;
    struct ff_envelope envelope;
};
struct ff_ramp_effect {
    __s16 start_level;
    __s16 end_level;
    struct ff_envelope envelope;
};
struct ff_condition_effect {
    __u16 right_saturation;
    __u16 left_saturation;
    __s16 right_coeff;
    __s16 left_coeff;
    __u16 deadband;
    __s16 center;
};
struct ff_periodic_effect {
    __u16 waveform;
    __u16 period;
    __s16 magnitude;
    __s16 offset;
    __u16 phase;
    struct ff_envelope envelope;
    __u32 custom_len;
    __s16 *custom_data;
};
struct ff_rumble_effect {
    __u16 strong_magnitude;
    __u16 weak_magnitude;
};
struct ff_effect {
    __u16 type;
    __s16 id;
    __u16 direction;
    struct ff_trigger trigger;
    struct ff_replay replay;
    union {
        struct ff_constant_effect constant;
        struct ff_ramp_effect ramp;
        struct ff_periodic_effect periodic;
        struct ff_condition_effect condition[2];
        struct ff_rumble_effect rumble;
    } u;
};
static_assert(sizeof(void *) != 4 || sizeof(struct ff_effect) == 44);
