// AT keyboard decoding: the scan-code tables, the keymap built from them,
// the byte stream (prefixes 0xe0 and 0xe1, release prefix 0xf0, the
// translated release bit) turned into key events, the bytes of the LED
// and repeat-rate commands, and the command sequences that identify a
// keyboard and choose its scan-code set.  Runs in the port's interrupt path under
// the port lock; nothing here sleeps except the two command senders,
// which only the work item and the connect path call.
#include "atkbd_internal.h"

#include <tovix/bitops.h>
#include <tovix/device.h>
#include <tovix/printk.h>
#include <tovix/string.h>

extern "C" {
unsigned int (*atkbd_platform_scancode_fixup)(struct atkbd *, unsigned int);
void (*atkbd_platform_fixup)(struct atkbd *, const void *data);
const void *atkbd_platform_fixup_data;
bool atkbd_skip_deactivate;
bool atkbd_reset;
bool atkbd_terminal;
}

namespace {

// Set-1 code → the set-2 code the controller translates into it: the
// inverse of the PC controller's published translation.
constexpr unsigned char atkbd_unxlate_table[128] = {
    0x00, 0x76, 0x16, 0x1e, 0x26, 0x25, 0x2e, 0x36, 0x3d, 0x3e, 0x46, 0x45, 0x4e, 0x55, 0x66, 0x0d,
    0x15, 0x1d, 0x24, 0x2d, 0x2c, 0x35, 0x3c, 0x43, 0x44, 0x4d, 0x54, 0x5b, 0x5a, 0x14, 0x1c, 0x1b,
    0x23, 0x2b, 0x34, 0x33, 0x3b, 0x42, 0x4b, 0x4c, 0x52, 0x0e, 0x12, 0x5d, 0x1a, 0x22, 0x21, 0x2a,
    0x32, 0x31, 0x3a, 0x41, 0x49, 0x4a, 0x59, 0x7c, 0x11, 0x29, 0x58, 0x05, 0x06, 0x04, 0x0c, 0x03,
    0x0b, 0x83, 0x0a, 0x01, 0x09, 0x77, 0x7e, 0x6c, 0x75, 0x7d, 0x7b, 0x6b, 0x73, 0x74, 0x79, 0x69,
    0x72, 0x7a, 0x70, 0x71, 0x84, 0x60, 0x61, 0x78, 0x07, 0x0f, 0x17, 0x1f, 0x27, 0x2f, 0x37, 0x3f,
    0x47, 0x4f, 0x56, 0x5e, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x57, 0x6f,
    0x13, 0x19, 0x39, 0x51, 0x53, 0x5c, 0x5f, 0x62, 0x63, 0x64, 0x65, 0x67, 0x68, 0x6a, 0x6d, 0x6e,
};

struct keyrow {
    unsigned short index, keycode;
};

// Set 2 beyond the keys whose key code is their set-1 code (1-88, filled
// through the inverse table): prefixed keys at 0x80-0xff, the two codes
// with bit 7 at 0x103-0x104, and keys of extended and national keyboards.
constexpr keyrow set2_rows[] = {
    {0x7f, 99}, {0x103, 65}, {0x104, 99},
    // F13-F24
    {0x08, 183}, {0x10, 184}, {0x18, 185}, {0x20, 186}, {0x28, 187}, {0x30, 188},
    {0x38, 189}, {0x40, 190}, {0x48, 191}, {0x50, 192}, {0x57, 193}, {0x5f, 194},
    // national keys
    {0x13, 93}, {0x51, 89}, {0x64, 92}, {0x67, 94}, {0x6a, 124}, {0x6d, 121},
    // after 0xe0
    {0xda, 96}, {0x94, 97}, {0xca, 98}, {0xfc, 99}, {0x91, 100}, {0xec, 102}, {0xf5, 103},
    {0xfd, 104}, {0xeb, 105}, {0xf4, 106}, {0xe9, 107}, {0xf2, 108}, {0xfa, 109}, {0xf0, 110},
    {0xf1, 111}, {0xa3, 113}, {0xa1, 114}, {0xb2, 115}, {0xb7, 116}, {0xfe, 119}, {0xf7, 119},
    {0x9f, 125}, {0xa7, 126}, {0xaf, 127}, {0xbf, 142}, {0xde, 143}, {0xab, 140}, {0xcd, 163},
    {0xb4, 164}, {0x95, 165}, {0xbb, 166}, {0x90, 217},
    // the shifts keyboards add around prefixed keys
    {0x92, ATKBD_KEY_NULL}, {0xd9, ATKBD_KEY_NULL},
};

constexpr keyrow set3_rows[] = {
    {0x08, 1}, {0x07, 59}, {0x0f, 60}, {0x17, 61}, {0x1f, 62}, {0x27, 63}, {0x2f, 64}, {0x37, 65},
    {0x3f, 66}, {0x47, 67}, {0x4f, 68}, {0x56, 87}, {0x5e, 88}, {0x57, 99}, {0x5f, 70}, {0x62, 119},
    {0x0e, 41}, {0x16, 2}, {0x1e, 3}, {0x26, 4}, {0x25, 5}, {0x2e, 6}, {0x36, 7}, {0x3d, 8},
    {0x3e, 9}, {0x46, 10}, {0x45, 11}, {0x4e, 12}, {0x55, 13}, {0x66, 14}, {0x0d, 15}, {0x15, 16},
    {0x1d, 17}, {0x24, 18}, {0x2d, 19}, {0x2c, 20}, {0x35, 21}, {0x3c, 22}, {0x43, 23}, {0x44, 24},
    {0x4d, 25}, {0x54, 26}, {0x5b, 27}, {0x5c, 43}, {0x14, 58}, {0x1c, 30}, {0x1b, 31}, {0x23, 32},
    {0x2b, 33}, {0x34, 34}, {0x33, 35}, {0x3b, 36}, {0x42, 37}, {0x4b, 38}, {0x4c, 39}, {0x52, 40},
    {0x5a, 28}, {0x12, 42}, {0x13, 86}, {0x1a, 44}, {0x22, 45}, {0x21, 46}, {0x2a, 47}, {0x32, 48},
    {0x31, 49}, {0x3a, 50}, {0x41, 51}, {0x49, 52}, {0x4a, 53}, {0x59, 54}, {0x11, 29}, {0x19, 56},
    {0x29, 57}, {0x39, 100}, {0x58, 97}, {0x8b, 125}, {0x8c, 126}, {0x8d, 127}, {0x67, 110}, {0x6e, 102},
    {0x6f, 104}, {0x64, 111}, {0x65, 107}, {0x6d, 109}, {0x63, 103}, {0x61, 105}, {0x60, 108}, {0x6a, 106},
    {0x76, 69}, {0x77, 98}, {0x7e, 55}, {0x84, 74}, {0x6c, 71}, {0x75, 72}, {0x7d, 73}, {0x7c, 78},
    {0x6b, 75}, {0x73, 76}, {0x74, 77}, {0x69, 79}, {0x72, 80}, {0x7a, 81}, {0x79, 96}, {0x70, 82},
    {0x71, 83},
};

struct table {
    unsigned short v[ATKBD_KEYMAP_SIZE];
};

constexpr table make_set2()
{
    table t{};
    for (unsigned int c = 1; c <= 88; c++)
        if (atkbd_unxlate_table[c] < 0x80)
            t.v[atkbd_unxlate_table[c]] = c;
    for (const keyrow &r : set2_rows)
        t.v[r.index] = r.keycode;
    return t;
}

constexpr table make_set3()
{
    table t{};
    for (const keyrow &r : set3_rows)
        t.v[r.index] = r.keycode;
    return t;
}

constexpr table atkbd_set2_keycode = make_set2();
constexpr table atkbd_set3_keycode = make_set3();

static_assert(atkbd_set2_keycode.v[0x76] == 1 && atkbd_set2_keycode.v[0x16] == 2 && atkbd_set2_keycode.v[0x1c] == 30);
static_assert(atkbd_set2_keycode.v[0x5a] == 28 && atkbd_set2_keycode.v[0x29] == 57 && atkbd_set2_keycode.v[0x12] == 42);
static_assert(atkbd_set2_keycode.v[0x59] == 54 && atkbd_set2_keycode.v[0x14] == 29 && atkbd_set2_keycode.v[0x11] == 56);
static_assert(atkbd_set2_keycode.v[0x58] == 58 && atkbd_set2_keycode.v[0x77] == 69 && atkbd_set2_keycode.v[0x7e] == 70);
static_assert(atkbd_set2_keycode.v[0x05] == 59 && atkbd_set2_keycode.v[0x103] == 65 && atkbd_set2_keycode.v[0x104] == 99);

constexpr keyrow scroll_keys[] = {
    {0xc5, ATKBD_SCR_1}, {0x9d, ATKBD_SCR_2}, {0xa4, ATKBD_SCR_4}, {0x9b, ATKBD_SCR_8},
    {0xe0, ATKBD_SCR_CLICK}, {0xcb, ATKBD_SCR_LEFT}, {0xd2, ATKBD_SCR_RIGHT},
};

// The six bytes that are both protocol bytes and, translated, the
// releases of keys whose make codes are the byte without bit 7.
constexpr unsigned char xl_table[] = {ATKBD_RET_BAT, ATKBD_RET_ERR, ATKBD_RET_ACK,
                                      ATKBD_RET_NAK, ATKBD_RET_HANJA, ATKBD_RET_HANGEUL};

bool atkbd_need_xlate(unsigned long xl_bit, unsigned char code)
{
    if (code == ATKBD_RET_EMUL0 || code == ATKBD_RET_EMUL1)
        return false;
    for (unsigned int i = 0; i < sizeof(xl_table); i++)
        if (code == xl_table[i])
            return (xl_bit >> i) & 1;
    return true;
}

void atkbd_calculate_xl_bit(struct atkbd *atkbd, unsigned char code)
{
    for (unsigned int i = 0; i < sizeof(xl_table); i++) {
        if (!((code ^ xl_table[i]) & 0x7f)) {
            if (code & 0x80)
                atkbd->xl_bit &= ~(1UL << i);
            else
                atkbd->xl_bit |= 1UL << i;
            break;
        }
    }
}

} // namespace

namespace {
const unsigned short *set2() { return atkbd_set2_keycode.v; }
const unsigned short *set3() { return atkbd_set3_keycode.v; }
} // namespace

// Forced-release lists name set-2 scan-code indices, so they apply to
// set-2 keyboards alone (translated ones included); a list ends at -1.
extern "C" void atkbd_apply_forced_release_keylist(struct atkbd *atkbd, const void *data)
{
    if (atkbd->set != 2)
        return;
    for (const int *keys = static_cast<const int *>(data); *keys != -1; keys++)
        __set_bit(*keys, atkbd->force_release_mask);
}

// The OQO ZEPTO sends its volume and brightness keys as 0xe0 0x64..0x66
// through a translating controller; they are the plain codes with bit 7.
extern "C" unsigned int atkbd_oqo_01plus_scancode_fixup(struct atkbd *atkbd, unsigned int code)
{
    if (atkbd->translated && atkbd->emul == 1 && (code == 0x64 || code == 0x65 || code == 0x66)) {
        atkbd->emul = 0;
        code |= 0x80;
    }
    return code;
}

extern "C" unsigned int atkbd_compat_scancode(struct atkbd *atkbd, unsigned int code)
{
    if (atkbd->set == 3) {
        if (atkbd->emul == 1)
            code |= 0x100;
    } else {
        code = (code & 0x7f) | ((code & 0x80) << 1);
        if (atkbd->emul)
            code |= 0x80;
    }
    return code;
}

extern "C" void atkbd_set_keycode_table(struct atkbd *atkbd)
{
    memset(atkbd->keycode, 0, sizeof(atkbd->keycode));
    bitmap_zero(atkbd->force_release_mask, ATKBD_KEYMAP_SIZE);

    unsigned int scancode;
    if (atkbd->translated) {
        for (unsigned int i = 0; i < 128; i++) {
            scancode = atkbd_unxlate_table[i];
            // The set-2 table is indexed like the decoder indexes bytes: a
            // set-2 code with bit 7 (F7 0x83, Alt+SysRq 0x84) lives at
            // 0x100 + its low bits, not among the prefixed keys at 0x80-0xff.
            unsigned int index = (scancode & 0x7f) | ((scancode & 0x80) << 1);
            atkbd->keycode[i] = set2()[index];
            atkbd->keycode[i | 0x80] = set2()[index | 0x80];
            if (atkbd->scroll)
                for (const keyrow &k : scroll_keys)
                    if ((scancode | 0x80) == k.index)
                        atkbd->keycode[i | 0x80] = k.keycode;
        }
    } else if (atkbd->set == 3) {
        memcpy(atkbd->keycode, set3(), sizeof(atkbd->keycode));
    } else {
        memcpy(atkbd->keycode, set2(), sizeof(atkbd->keycode));
        if (atkbd->scroll)
            for (const keyrow &k : scroll_keys)
                atkbd->keycode[k.index] = k.keycode;
    }

    // These keys send no release.
    scancode = atkbd_compat_scancode(atkbd, ATKBD_RET_HANGEUL);
    atkbd->keycode[scancode] = 122;
    __set_bit(scancode, atkbd->force_release_mask);
    scancode = atkbd_compat_scancode(atkbd, ATKBD_RET_HANJA);
    atkbd->keycode[scancode] = 123;
    __set_bit(scancode, atkbd->force_release_mask);

    if (atkbd_platform_fixup)
        atkbd_platform_fixup(atkbd, atkbd_platform_fixup_data);
}

extern "C" irqreturn_t atkbd_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
    auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
    struct input_dev *dev = atkbd->dev;
    unsigned int code = data;
    int scroll = 0, hscroll = 0, click = -1;
    int value;
    unsigned short keycode;

    (void)flags;
    if (unlikely(atkbd->ps2dev.flags & PS2_FLAG_ACK))
        if (ps2_handle_ack(&atkbd->ps2dev, data))
            goto out;
    if (unlikely(atkbd->ps2dev.flags & PS2_FLAG_CMD))
        if (ps2_handle_response(&atkbd->ps2dev, data))
            goto out;
    if (!atkbd->enabled)
        goto out;

    input_event(dev, EV_MSC, MSC_RAW, code);

    if (atkbd_platform_scancode_fixup)
        code = atkbd_platform_scancode_fixup(atkbd, code);

    if (atkbd->translated) {
        if (atkbd->emul || atkbd_need_xlate(atkbd->xl_bit, code)) {
            atkbd->release = code >> 7;
            code &= 0x7f;
        }
        if (!atkbd->emul)
            atkbd_calculate_xl_bit(atkbd, data);
    }

    switch (code) {
    case ATKBD_RET_BAT:
        // The keyboard was reset: the bus re-probes it.
        atkbd->enabled = false;
        serio_reconnect(atkbd->ps2dev.serio);
        goto out;
    case ATKBD_RET_EMUL0:
        atkbd->emul = 1;
        goto out;
    case ATKBD_RET_EMUL1:
        atkbd->emul = 2;
        goto out;
    case ATKBD_RET_RELEASE:
        atkbd->release = true;
        goto out;
    case ATKBD_RET_ACK:
    case ATKBD_RET_NAK:
        if (__printk_ratelimit(__func__))
            dev_warn(&serio->dev,
                     "Spurious %s on %s. Some program might be trying to access hardware directly.\n",
                     data == ATKBD_RET_ACK ? "ACK" : "NAK", serio->phys);
        goto out;
    case ATKBD_RET_ERR:
        atkbd->err_count++;
        dev_dbg(&serio->dev, "Keyboard on %s reports too many keys pressed.\n", serio->phys);
        goto out;
    }

    code = atkbd_compat_scancode(atkbd, code);
    if (atkbd->emul && --atkbd->emul)
        goto out;

    keycode = atkbd->keycode[code];
    if (keycode != ATKBD_KEY_NULL)
        input_event(dev, EV_MSC, MSC_SCAN, code);

    switch (keycode) {
    case ATKBD_KEY_NULL:
        break;
    case ATKBD_KEY_UNKNOWN:
        dev_warn(&serio->dev, "Unknown key %s (%s set %d, code %#x on %s).\n",
                 atkbd->release ? "released" : "pressed", atkbd->translated ? "translated" : "raw", atkbd->set,
                 code, serio->phys);
        dev_warn(&serio->dev, "Use 'setkeycodes %s%02x <keycode>' to make it known.\n",
                 code & 0x80 ? "e0" : "", code & 0x7f);
        input_sync(dev);
        break;
    case ATKBD_SCR_1:
        scroll = 1;
        break;
    case ATKBD_SCR_2:
        scroll = 2;
        break;
    case ATKBD_SCR_4:
        scroll = 4;
        break;
    case ATKBD_SCR_8:
        scroll = 8;
        break;
    case ATKBD_SCR_CLICK:
        click = !atkbd->release;
        break;
    case ATKBD_SCR_LEFT:
        hscroll = -1;
        break;
    case ATKBD_SCR_RIGHT:
        hscroll = 1;
        break;
    default:
        if (atkbd->release) {
            value = 0;
            atkbd->last = 0;
        } else if (!atkbd->softrepeat && test_bit(keycode, dev->key)) {
            // A make code soon after the press is the press again, not a repeat.
            value = (atkbd->last == code && time_before(atkbd_ticks(), atkbd->time)) ? 1 : 2;
        } else {
            value = 1;
            atkbd->last = code;
            atkbd->time = atkbd_ticks() + atkbd_msecs_to_ticks(dev->rep[REP_DELAY]) / 2;
        }
        input_event(dev, EV_KEY, keycode, value);
        input_sync(dev);
        if (value && test_bit(code, atkbd->force_release_mask)) {
            input_event(dev, EV_KEY, keycode, 0);
            input_sync(dev);
        }
    }

    if (atkbd->scroll) {
        if (click != -1)
            input_report_key(dev, 274, click);
        input_report_rel(dev, REL_WHEEL, atkbd->release ? -scroll : scroll);
        input_report_rel(dev, REL_HWHEEL, hscroll);
        input_sync(dev);
    }

    atkbd->release = false;
out:
    return IRQ_HANDLED;
}

extern "C" int atkbd_set_leds(struct atkbd *atkbd)
{
    struct input_dev *dev = atkbd->dev;
    unsigned char param[2];

    param[0] = (test_bit(LED_SCROLLL, dev->led) ? 1 : 0) | (test_bit(LED_NUML, dev->led) ? 2 : 0) |
               (test_bit(LED_CAPSL, dev->led) ? 4 : 0);
    if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_SETLEDS))
        return -1;
    if (atkbd->extra) {
        param[0] = 0;
        param[1] = (test_bit(LED_COMPOSE, dev->led) ? 0x01 : 0) | (test_bit(LED_SLEEP, dev->led) ? 0x02 : 0) |
                   (test_bit(LED_SUSPEND, dev->led) ? 0x04 : 0) | (test_bit(LED_MISC, dev->led) ? 0x10 : 0) |
                   (test_bit(LED_MUTE, dev->led) ? 0x20 : 0);
        if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_EX_SETLEDS))
            return -1;
    }
    return 0;
}

extern "C" int atkbd_set_repeat_rate(struct atkbd *atkbd)
{
    constexpr short period[32] = {33,  37,  42,  46,  50,  54,  58,  63,  67,  75,  83,
                                  92,  100, 109, 116, 125, 133, 149, 167, 182, 200, 217,
                                  232, 250, 270, 303, 333, 370, 400, 435, 470, 500};
    constexpr short delay[4] = {250, 500, 750, 1000};
    struct input_dev *dev = atkbd->dev;
    int i = 0, j = 0;

    while (i < 31 && period[i] < dev->rep[REP_PERIOD])
        i++;
    dev->rep[REP_PERIOD] = period[i];
    while (j < 3 && delay[j] < dev->rep[REP_DELAY])
        j++;
    dev->rep[REP_DELAY] = delay[j];

    unsigned char param = i | (j << 5);
    return ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETREP);
}

// ---- identifying the keyboard and choosing its set (process context)

extern "C" int atkbd_probe(struct atkbd *atkbd)
{
    struct ps2dev *ps2dev = &atkbd->ps2dev;
    unsigned char param[2];

    if (atkbd_reset && ps2_command(ps2dev, nullptr, ATKBD_CMD_RESET_BAT))
        dev_warn(&ps2dev->serio->dev, "keyboard reset failed on %s\n", ps2dev->serio->phys);

    param[0] = param[1] = 0xa5;
    if (ps2_command(ps2dev, param, ATKBD_CMD_GETID)) {
        // Some old keyboards have no id but take LED commands.
        param[0] = 0;
        if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
            return -1;
        atkbd->id = 0xabba;
        return 0;
    }
    if (!ps2_is_keyboard_id(param[0]))
        return -1;
    atkbd->id = (param[0] << 8) | param[1];
    if (atkbd->id == 0xaca1 && atkbd->translated) {
        dev_err(&ps2dev->serio->dev,
                "NCD terminal keyboards are only supported on non-translating controllers. "
                "Use i8042.direct=1 to disable translation.\n");
        return -1;
    }
    if (!atkbd_skip_deactivate && ps2_command(ps2dev, nullptr, ATKBD_CMD_RESET_DIS))
        dev_err(&ps2dev->serio->dev, "Failed to deactivate keyboard on %s\n", ps2dev->serio->phys);
    return 0;
}

extern "C" int atkbd_select_set(struct atkbd *atkbd, int target_set, bool allow_extra)
{
    struct ps2dev *ps2dev = &atkbd->ps2dev;
    unsigned char param[2];

    atkbd->extra = false;
    if (atkbd->translated)
        return 2;
    if (atkbd->id == 0xaca1) {
        param[0] = 3;
        ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET);
        return 3;
    }
    if (allow_extra) {
        param[0] = 0x71;
        if (!ps2_command(ps2dev, param, ATKBD_CMD_EX_ENABLE)) {
            atkbd->extra = true;
            return 2;
        }
    }
    if (atkbd_terminal) {
        ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MB);
        return 3;
    }
    if (target_set != 3)
        return 2;
    if (!ps2_command(ps2dev, param, ATKBD_CMD_OK_GETID)) {
        atkbd->id = param[0] << 8 | param[1];
        return 2;
    }
    param[0] = 3;
    if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET))
        return 2;
    param[0] = 0;
    if (ps2_command(ps2dev, param, ATKBD_CMD_GSCANSET))
        return 2;
    if (param[0] != 3) {
        param[0] = 2;
        if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET))
            return 2;
    }
    if (param[0] != 3)
        return 2;
    ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MBR);
    return 3;
}

extern "C" int atkbd_reset_state(struct atkbd *atkbd)
{
    struct ps2dev *ps2dev = &atkbd->ps2dev;
    unsigned char param[1];
    param[0] = 0;
    if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
        return -1;
    param[0] = 0;
    if (ps2_command(ps2dev, param, ATKBD_CMD_SETREP))
        return -1;
    return 0;
}

extern "C" int atkbd_activate(struct atkbd *atkbd)
{
    struct ps2dev *ps2dev = &atkbd->ps2dev;
    if (ps2_command(ps2dev, nullptr, ATKBD_CMD_ENABLE)) {
        dev_err(&ps2dev->serio->dev, "Failed to enable keyboard on %s\n", ps2dev->serio->phys);
        return -1;
    }
    return 0;
}
