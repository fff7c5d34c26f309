// Private to the AT keyboard driver: the per-keyboard state and the
// decoding half (atkbd_decode.cpp: tables, keymap, the byte stream to key
// events, the LED and repeat-rate bytes), which the host tests drive with
// recorded input events and a scripted PS/2 command path.  atkbd.cpp has
// the serio driver, its sysfs files and the work item.
#pragma once

#include <tovix/bitmap.h>
#include <tovix/input.h>
#include <tovix/libps2.h>
#include <tovix/mutex.h>
#include <tovix/serio.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

constexpr int ATKBD_KEYMAP_SIZE = 512;

// Keymap entries with a meaning of their own.
constexpr unsigned short ATKBD_KEY_UNKNOWN = 0;
constexpr unsigned short ATKBD_KEY_NULL = 255;
constexpr unsigned short ATKBD_SCR_1 = 0xfffe;
constexpr unsigned short ATKBD_SCR_2 = 0xfffd;
constexpr unsigned short ATKBD_SCR_4 = 0xfffc;
constexpr unsigned short ATKBD_SCR_8 = 0xfffb;
constexpr unsigned short ATKBD_SCR_CLICK = 0xfffa;
constexpr unsigned short ATKBD_SCR_LEFT = 0xfff9;
constexpr unsigned short ATKBD_SCR_RIGHT = 0xfff8;
constexpr unsigned short ATKBD_SPECIAL = ATKBD_SCR_RIGHT;

// PS/2 commands.
constexpr int ATKBD_CMD_SETLEDS = 0x10ed;
constexpr int ATKBD_CMD_EX_SETLEDS = 0x20eb;
constexpr int ATKBD_CMD_SETREP = 0x10f3;
constexpr int ATKBD_CMD_GETID = 0x02f2;
constexpr int ATKBD_CMD_OK_GETID = 0x02e8;
constexpr int ATKBD_CMD_SSCANSET = 0x10f0;
constexpr int ATKBD_CMD_GSCANSET = 0x11f0;
constexpr int ATKBD_CMD_SETALL_MB = 0x00f8;
constexpr int ATKBD_CMD_SETALL_MBR = 0x00fa;
constexpr int ATKBD_CMD_EX_ENABLE = 0x10ea;
constexpr int ATKBD_CMD_ENABLE = 0x00f4;
constexpr int ATKBD_CMD_RESET_DIS = 0x00f5;
constexpr int ATKBD_CMD_RESET_DEF = 0x00f6;
constexpr int ATKBD_CMD_RESET_BAT = 0x02ff;

// Bytes with a meaning of their own.
constexpr unsigned char ATKBD_RET_BAT = 0xaa;
constexpr unsigned char ATKBD_RET_EMUL0 = 0xe0;
constexpr unsigned char ATKBD_RET_EMUL1 = 0xe1;
constexpr unsigned char ATKBD_RET_RELEASE = 0xf0;
constexpr unsigned char ATKBD_RET_HANJA = 0xf1;
constexpr unsigned char ATKBD_RET_HANGEUL = 0xf2;
constexpr unsigned char ATKBD_RET_ERR = 0xff;
constexpr unsigned char ATKBD_RET_ACK = 0xfa;
constexpr unsigned char ATKBD_RET_NAK = 0xfe;

constexpr unsigned int ATKBD_LED_EVENT_BIT = 0;
constexpr unsigned int ATKBD_REP_EVENT_BIT = 1;

struct atkbd {
    struct ps2dev ps2dev;
    struct input_dev *dev;
    char name[64];
    char phys[32];
    unsigned short id;
    unsigned short keycode[ATKBD_KEYMAP_SIZE];
    DECLARE_BITMAP(force_release_mask, ATKBD_KEYMAP_SIZE);
    unsigned char set;
    bool translated;
    bool extra;
    bool write;
    bool softrepeat;
    bool softraw;
    bool scroll;
    bool enabled;
    unsigned char emul;
    bool resend;
    bool release;
    unsigned long xl_bit;
    unsigned int last;
    unsigned long time;
    unsigned long err_count;
    struct delayed_work event_work;
    unsigned long event_jiffies;
    bitmap_word event_mask;
    struct mutex mutex;
};

extern "C" {
// The index into `keycode` of a byte, with the current prefix state.
unsigned int atkbd_compat_scancode(struct atkbd *atkbd, unsigned int code);
void atkbd_set_keycode_table(struct atkbd *atkbd);
// The serio `interrupt` (port lock held).
irqreturn_t atkbd_interrupt(struct serio *serio, unsigned char data, unsigned int flags);
int atkbd_set_leds(struct atkbd *atkbd);
// Identifies the keyboard (0, or -1: none there, or unusable here).
int atkbd_probe(struct atkbd *atkbd);
// The set in use after asking for target_set (2 or 3).
int atkbd_select_set(struct atkbd *atkbd, int target_set, bool allow_extra);
// LEDs off, repeat at its fastest; -1 when the keyboard refuses.
int atkbd_reset_state(struct atkbd *atkbd);
int atkbd_activate(struct atkbd *atkbd);
// Options "atkbd.reset" and "atkbd.terminal".
extern bool atkbd_reset;
extern bool atkbd_terminal;
int atkbd_set_repeat_rate(struct atkbd *atkbd);

// The machine's fix-ups, installed by a DMI quirk (none on the machines
// this system knows).
extern unsigned int (*atkbd_platform_scancode_fixup)(struct atkbd *, unsigned int);
extern void (*atkbd_platform_fixup)(struct atkbd *, const void *data);
extern const void *atkbd_platform_fixup_data;
void atkbd_apply_forced_release_keylist(struct atkbd *atkbd, const void *data);
unsigned int atkbd_oqo_01plus_scancode_fixup(struct atkbd *atkbd, unsigned int code);
// Set by the LG Electronics quirk: those keyboards must not be deactivated.
extern bool atkbd_skip_deactivate;

// Current tick and ticks per millisecond for the repeat window; the host
// tests run a clock of their own.
unsigned long atkbd_ticks(void);
unsigned long atkbd_msecs_to_ticks(unsigned int ms);
}
