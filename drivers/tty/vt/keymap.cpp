// The keyboard tables' request back ends (keymap entries, function-key
// strings, accents) and the per-console keyboard state the console code
// reads and sets (modes, lock flags, lights).
//
// Everything the key path reads changes under kbd_event_lock with
// interrupts off; user copies and allocations happen outside it.  The
// function-key strings are rewritten in place or copied into a larger
// buffer under the same lock, so a key never sees a half-moved string;
// a buffer given up is freed only after the lock is dropped.  Setters of
// strings exclude each other with func_mutex, so the sizes they plan with
// hold while they allocate.
#include <cstddef>
#include <cstdint>

#include <tovix/capability.h>
#include <tovix/consolemap.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kbd_kern.h>
#include <tovix/keyboard.h>
#include <tovix/mutex.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

extern "C" {
struct kbd_struct kbd_table[MAX_NR_CONSOLES_KBD];
DEFINE_SPINLOCK(kbd_event_lock);
DEFINE_SPINLOCK(led_lock);
unsigned char ledstate = 0xff;
unsigned char ledioctl;
}

namespace {

DEFINE_MUTEX(func_mutex);

class irqsave_lock {
public:
    explicit irqsave_lock(spinlock_t &l) : lock_(l) { spin_lock_irqsave(&lock_, flags_); }
    ~irqsave_lock() { spin_unlock_irqrestore(&lock_, flags_); }
    irqsave_lock(const irqsave_lock &) = delete;
    irqsave_lock &operator=(const irqsave_lock &) = delete;

private:
    spinlock_t &lock_;
    unsigned long flags_;
};

constexpr uint16_t X_HOLE = KB_EXCHANGED_HOLE;

bool valid_console(int console) { return console >= 0 && console < MAX_NR_CONSOLES_KBD; }

int kdsk_get(struct kbentry *user_kbe, const kbentry &kbe, int console)
{
    uint16_t val;
    {
        irqsave_lock g(kbd_event_lock);
        const uint16_t *map = key_maps[kbe.kb_table];
        if (map) {
            val = U(map[kbe.kb_index]);
            if (kbd_table[console].kbdmode != VC_UNICODE && KTYP(val) >= NR_TYPES)
                val = X_HOLE;
        } else {
            val = kbe.kb_index ? X_HOLE : KB_EXCHANGED_NOSUCHMAP;
        }
    }
    return put_user(val, &user_kbe->kb_value);
}

int kdsk_set(const kbentry &kbe, int console)
{
    const unsigned int table = kbe.kb_table, index = kbe.kb_index;
    const uint16_t v = kbe.kb_value;

    if (!index && v == KB_EXCHANGED_NOSUCHMAP) {
        uint16_t *freed = nullptr;
        if (table) {
            irqsave_lock g(kbd_event_lock);
            uint16_t *map = key_maps[table];
            key_maps[table] = nullptr;
            if (map && map[0] == K_ALLOCATED) {
                freed = map;
                keymap_count--;
            }
        }
        kfree(freed);
        return 0;
    }

    if (KTYP(v) < NR_TYPES) {
        if (KVAL(v) > max_vals[KTYP(v)])
            return -EINVAL;
    } else if (kbd_table[console].kbdmode != VC_UNICODE) {
        return -EINVAL;
    }

    // Key code 0 is never assigned: the request only validates.
    if (!index)
        return 0;

    auto *fresh = static_cast<uint16_t *>(kmalloc(NR_KEYS * sizeof(uint16_t), GFP_KERNEL_CTX));
    if (!fresh)
        return -ENOMEM;

    int ret = 0;
    {
        irqsave_lock g(kbd_event_lock);
        uint16_t *map = key_maps[table];
        if (!map) {
            if (keymap_count >= MAX_NR_KEYMAPS && !capable(CAP_SYS_RESOURCE)) {
                ret = -EPERM;
            } else {
                fresh[0] = K_ALLOCATED;
                for (unsigned int i = 1; i < NR_KEYS; i++)
                    fresh[i] = K_HOLE;
                key_maps[table] = map = fresh;
                fresh = nullptr;
                keymap_count++;
            }
        }
        if (!ret) {
            const uint16_t ov = map[index];
            const uint16_t nv = U(v);
            if (ov != nv) {
                if ((ov == K_SAK || nv == K_SAK) && !capable(CAP_SYS_ADMIN)) {
                    ret = -EPERM;
                } else {
                    map[index] = nv;
                    if (!table && (KTYP(U(ov)) == KT_SHIFT || KTYP(v) == KT_SHIFT))
                        do_compute_shiftstate();
                }
            }
        }
    }
    kfree(fresh);
    return ret;
}

// Length of the packed strings in use.
int func_used(void) { return funcbufsize - funcbufleft; }

int kdgkb_set(unsigned int i, const char *s)
{
    mutex_lock(&func_mutex);
    char *q = func_table[i];
    char *first_free = funcbufptr + func_used();
    unsigned int j = i + 1;
    while (j < MAX_NR_FUNC && !func_table[j])
        j++;
    char *fj = j < MAX_NR_FUNC ? func_table[j] : first_free;
    const int newlen = (int)strlen(s);
    const int delta = newlen - (q ? (int)strlen(q) : -1);

    char *old_buf = nullptr;
    if (delta <= funcbufleft) {
        irqsave_lock g(kbd_event_lock);
        if (j < MAX_NR_FUNC) {
            memmove(fj + delta, fj, first_free - fj);
            for (unsigned int k = j; k < MAX_NR_FUNC; k++)
                if (func_table[k])
                    func_table[k] += delta;
        }
        if (!q)
            func_table[i] = fj;
        funcbufleft -= delta;
        memcpy(func_table[i], s, newlen + 1);
    } else {
        int sz = 256;
        while (sz < func_used() + delta)
            sz <<= 1;
        char *fnw = static_cast<char *>(kmalloc(sz, GFP_KERNEL_CTX));
        if (!fnw) {
            mutex_unlock(&func_mutex);
            return -ENOMEM;
        }
        // The new buffer is private until the pointers move to it.
        const ptrdiff_t head = fj - funcbufptr;
        memcpy(fnw, funcbufptr, head);
        if (first_free > fj)
            memcpy(fnw + head + delta, fj, first_free - fj);
        const ptrdiff_t at = q ? q - funcbufptr : head;
        memcpy(fnw + at, s, newlen + 1);

        irqsave_lock g(kbd_event_lock);
        for (unsigned int k = 0; k < MAX_NR_FUNC; k++) {
            if (!func_table[k])
                continue;
            func_table[k] = fnw + (func_table[k] - funcbufptr) + (k >= j ? delta : 0);
        }
        func_table[i] = fnw + at;
        if (funcbufptr != func_buf)
            old_buf = funcbufptr;
        funcbufleft = funcbufleft - delta + sz - funcbufsize;
        funcbufptr = fnw;
        funcbufsize = sz;
    }
    mutex_unlock(&func_mutex);
    kfree(old_buf);
    return 0;
}

// 8-bit accent rows for user space: a character without an 8-bit form
// reads back as 0xFF, the low byte of the conversion's failure value.
kbdiacr accent_to_8bit(const kbdiacruc &e)
{
    return {(uint8_t)conv_uni_to_8bit(e.diacr), (uint8_t)conv_uni_to_8bit(e.base),
            (uint8_t)conv_uni_to_8bit(e.result)};
}

kbdiacruc accent_from_8bit(const kbdiacr &e)
{
    return {conv_8bit_to_uni(e.diacr), conv_8bit_to_uni(e.base), conv_8bit_to_uni(e.result)};
}

int diacrit_get(void *up, bool uni)
{
    const size_t row = uni ? sizeof(kbdiacruc) : sizeof(kbdiacr);
    auto *buf = static_cast<unsigned char *>(kmalloc(MAX_DIACR * row, GFP_KERNEL_CTX));
    if (!buf)
        return -ENOMEM;
    unsigned int cnt;
    {
        irqsave_lock g(kbd_event_lock);
        cnt = accent_table_size;
        for (unsigned int i = 0; i < cnt; i++) {
            if (uni) {
                memcpy(buf + i * row, &accent_table[i], row);
            } else {
                kbdiacr d = accent_to_8bit(accent_table[i]);
                memcpy(buf + i * row, &d, row);
            }
        }
    }
    uint32_t kcnt = cnt;
    int ret = 0;
    size_t entries_at = uni ? offsetof(kbdiacrsuc, kbdiacruc) : offsetof(kbdiacrs, kbdiacr);
    if (copy_to_user(up, &kcnt, sizeof(kcnt)) ||
        copy_to_user(static_cast<char *>(up) + entries_at, buf, cnt * row))
        ret = -EFAULT;
    kfree(buf);
    return ret;
}

int diacrit_set(void *up, bool uni)
{
    uint32_t cnt;
    if (copy_from_user(&cnt, up, sizeof(cnt)))
        return -EFAULT;
    if (cnt >= MAX_DIACR)
        return -EINVAL;
    const size_t row = uni ? sizeof(kbdiacruc) : sizeof(kbdiacr);
    size_t entries_at = uni ? offsetof(kbdiacrsuc, kbdiacruc) : offsetof(kbdiacrs, kbdiacr);
    unsigned char *buf = nullptr;
    if (cnt) {
        buf = static_cast<unsigned char *>(kmalloc(cnt * row, GFP_KERNEL_CTX));
        if (!buf)
            return -ENOMEM;
        if (copy_from_user(buf, static_cast<char *>(up) + entries_at, cnt * row)) {
            kfree(buf);
            return -EFAULT;
        }
    }
    {
        irqsave_lock g(kbd_event_lock);
        accent_table_size = cnt;
        for (unsigned int i = 0; i < cnt; i++) {
            if (uni) {
                memcpy(&accent_table[i], buf + i * row, row);
            } else {
                kbdiacr d;
                memcpy(&d, buf + i * row, row);
                accent_table[i] = accent_from_8bit(d);
            }
        }
    }
    kfree(buf);
    return 0;
}

// Sets or clears one bit of the console's lock flags and asks for the
// lights to follow.
void set_ledflag(int console, int flag, bool on)
{
    {
        irqsave_lock g(led_lock);
        kbd_struct &k = kbd_table[console];
        if (on)
            k.ledflagstate = k.ledflagstate | (1u << flag);
        else
            k.ledflagstate = k.ledflagstate & ~(1u << flag);
    }
    kbd_schedule_leds();
}

} // namespace

extern "C" {

int vt_do_kdsk_ioctl(int cmd, struct kbentry *user_kbe, int perm, int console)
{
    if (!valid_console(console))
        return -ENXIO;
    kbentry kbe;
    if (copy_from_user(&kbe, user_kbe, sizeof(kbe)))
        return -EFAULT;
    switch (cmd) {
    case KBD_REQ_GET_KEY_ENTRY:
        return kdsk_get(user_kbe, kbe, console);
    case KBD_REQ_SET_KEY_ENTRY:
        if (!perm || !capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        return kdsk_set(kbe, console);
    }
    return -ENOIOCTLCMD;
}

int vt_do_kdgkb_ioctl(int cmd, struct kbsentry *user_kdgkb, int perm)
{
    if (cmd != KBD_REQ_GET_KEY_STRING && cmd != KBD_REQ_SET_KEY_STRING)
        return -ENOIOCTLCMD;
    auto *kbs = static_cast<kbsentry *>(kmalloc(sizeof(kbsentry), GFP_KERNEL_CTX));
    if (!kbs)
        return -ENOMEM;
    int ret = 0;
    if (copy_from_user(kbs, user_kdgkb, sizeof(*kbs))) {
        ret = -EFAULT;
        goto out;
    }
    kbs->kb_string[sizeof(kbs->kb_string) - 1] = 0;

    if (cmd == KBD_REQ_GET_KEY_STRING) {
        // Copied out of the table under the lock, to the user outside it.
        constexpr size_t room = sizeof(kbs->kb_string) - 1;
        size_t len = 0;
        bool overflow = false;
        {
            irqsave_lock g(kbd_event_lock);
            const char *p = func_table[kbs->kb_func];
            if (p) {
                while (p[len] && len < room) {
                    kbs->kb_string[len] = (uint8_t)p[len];
                    len++;
                }
                overflow = p[len] != 0;
            }
        }
        kbs->kb_string[len] = 0;
        if (copy_to_user(user_kdgkb->kb_string, kbs->kb_string, len + 1))
            ret = -EFAULT;
        else if (overflow)
            ret = -EOVERFLOW;
    } else {
        if (!perm || !capable(CAP_SYS_TTY_CONFIG))
            ret = -EPERM;
        else
            ret = kdgkb_set(kbs->kb_func, reinterpret_cast<const char *>(kbs->kb_string));
    }
out:
    kfree(kbs);
    return ret;
}

int vt_do_diacrit(unsigned int cmd, void *up, int perm)
{
    switch (cmd) {
    case KBD_REQ_GET_ACCENTS:
        return diacrit_get(up, false);
    case KBD_REQ_GET_ACCENTS_UNI:
        return diacrit_get(up, true);
    case KBD_REQ_SET_ACCENTS:
    case KBD_REQ_SET_ACCENTS_UNI:
        if (!perm)
            return -EPERM;
        return diacrit_set(up, cmd == (unsigned int)KBD_REQ_SET_ACCENTS_UNI);
    }
    return -ENOIOCTLCMD;
}

int vt_do_kdskbmode(int console, unsigned int arg)
{
    if (!valid_console(console))
        return -ENXIO;
    static constexpr int mode_of[5] = {VC_RAW, VC_XLATE, VC_MEDIUMRAW, VC_UNICODE, VC_OFF};
    if (arg > 4)
        return -EINVAL;
    irqsave_lock g(kbd_event_lock);
    kbd_table[console].kbdmode = mode_of[arg] & 7;
    if (arg == K_XLATE || arg == K_UNICODE)
        do_compute_shiftstate();
    return 0;
}

int vt_do_kdgkbmode(int console)
{
    if (!valid_console(console))
        return -ENXIO;
    switch (kbd_table[console].kbdmode) {
    case VC_RAW:
        return K_RAW;
    case VC_MEDIUMRAW:
        return K_MEDIUMRAW;
    case VC_UNICODE:
        return K_UNICODE;
    case VC_OFF:
        return K_OFF;
    }
    return K_XLATE;
}

int vt_do_kdskbmeta(int console, unsigned int arg)
{
    if (!valid_console(console))
        return -ENXIO;
    if (arg != (unsigned int)K_METABIT && arg != (unsigned int)K_ESCPREFIX)
        return -EINVAL;
    irqsave_lock g(kbd_event_lock);
    kbd_struct &k = kbd_table[console];
    if (arg == (unsigned int)K_METABIT)
        k.modeflags = k.modeflags & ~(1u << VC_META);
    else
        k.modeflags = k.modeflags | (1u << VC_META);
    return 0;
}

int vt_do_kdgkbmeta(int console)
{
    if (!valid_console(console))
        return -ENXIO;
    return vt_get_kbd_mode_bit(console, VC_META) ? K_ESCPREFIX : K_METABIT;
}

int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm)
{
    if (!valid_console(console))
        return -ENXIO;
    kbd_struct &k = kbd_table[console];
    switch (cmd) {
    case KBD_REQ_GET_LOCK_FLAGS: {
        unsigned char v;
        {
            irqsave_lock g(kbd_event_lock);
            v = (unsigned char)(k.ledflagstate | (k.default_ledflagstate << 4));
        }
        return put_user(v, reinterpret_cast<unsigned char *>(arg));
    }
    case KBD_REQ_SET_LOCK_FLAGS:
        if (!perm)
            return -EPERM;
        if (arg & ~0x77ul)
            return -EINVAL;
        {
            irqsave_lock g(led_lock);
            k.ledflagstate = arg & 7;
            k.default_ledflagstate = (arg >> 4) & 7;
        }
        kbd_schedule_leds();
        return 0;
    case KBD_REQ_GET_LIGHTS: {
        unsigned char v = ledstate;
        return put_user(v, reinterpret_cast<unsigned char *>(arg));
    }
    case KBD_REQ_SET_LIGHTS:
        if (!perm)
            return -EPERM;
        vt_set_led_state(console, (int)arg);
        return 0;
    }
    return -ENOIOCTLCMD;
}

int vt_get_leds(int console, int flag)
{
    irqsave_lock g(led_lock);
    return (kbd_table[console].ledflagstate >> flag) & 1;
}

void vt_set_led_state(int console, int leds)
{
    {
        irqsave_lock g(led_lock);
        kbd_struct &k = kbd_table[console];
        if (leds >= 0 && leds <= 7) {
            k.ledmode = LED_SHOW_IOCTL;
            ledioctl = (unsigned char)leds;
        } else {
            k.ledmode = LED_SHOW_FLAGS;
        }
    }
    kbd_schedule_leds();
}

void vt_kbd_con_stop(int console) { set_ledflag(console, VC_SCROLLOCK, true); }
void vt_kbd_con_start(int console) { set_ledflag(console, VC_SCROLLOCK, false); }

void vt_reset_keyboard(int console)
{
    irqsave_lock g(kbd_event_lock);
    kbd_struct &k = kbd_table[console];
    unsigned int f = k.modeflags;
    f |= 1u << VC_REPEAT;
    f &= ~((1u << VC_CKMODE) | (1u << VC_APPLIC) | (1u << VC_CRLF));
    k.modeflags = f & 0x1f;
    k.lockstate = 0;
    k.slockstate = 0;
    spin_lock(&led_lock);
    k.ledmode = LED_SHOW_FLAGS;
    k.ledflagstate = k.default_ledflagstate;
    spin_unlock(&led_lock);
}

int vt_get_kbd_mode_bit(int console, int bit) { return (kbd_table[console].modeflags >> bit) & 1; }

void vt_set_kbd_mode_bit(int console, int bit)
{
    irqsave_lock g(kbd_event_lock);
    kbd_table[console].modeflags = kbd_table[console].modeflags | (1u << bit);
}

void vt_clr_kbd_mode_bit(int console, int bit)
{
    irqsave_lock g(kbd_event_lock);
    kbd_table[console].modeflags = kbd_table[console].modeflags & ~(1u << bit);
}

} // extern "C"
