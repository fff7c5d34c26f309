// Multitouch slots: per-contact state, tracking ids, frames, pointer
// emulation and the assignment of new contact positions to slots.
//
// Every report goes through input_event and so takes the device's event
// lock there; the driver serialises its own reports, which is what makes
// the unlocked reads of the slot array here safe.
#include <tovix/bitops.h>
#include <tovix/errno.h>
#include <tovix/input.h>
#include <tovix/input_mt.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

void copy_abs(struct input_dev *dev, unsigned int dst, unsigned int src)
{
    if (dev->absinfo && test_bit(src, dev->absbit)) {
        dev->absinfo[dst] = dev->absinfo[src];
        dev->absinfo[dst].fuzz = 0;
        __set_bit(dst, dev->absbit);
    }
}

void input_mt_report_slot_state_value(struct input_dev *dev, unsigned int code, int value)
{
    input_event(dev, EV_ABS, code, value);
}

// Whether id a is older than id b, tracking ids wrapping at 16 bits.
bool trkid_older(int a, int b) { return ((a - b) & 0x8000) != 0; }

int adjust_dual(int *begin, int step, int *end, int eq)
{
    int f, *p, s, c;

    if (begin == end)
        return 0;

    f = *begin;
    p = begin + step;
    s = p == end ? f + 1 : *p;

    for (; p != end; p += step) {
        if (*p < f) {
            s = f;
            f = *p;
        } else if (*p < s) {
            s = *p;
        }
    }

    c = (f + s + 1) / 2;
    if (c == 0 || (c > 0 && !eq))
        return 0;
    if (s < 0)
        c *= 2;

    for (p = begin; p != end; p += step)
        *p -= c;

    return (c < s && s <= 0) || (f >= 0 && f < c);
}

void find_reduced_matrix(int *w, int nr, int nc, int nrc)
{
    for (int k = 0; k < nrc; k++) {
        for (int i = 0; i < nr; i++)
            adjust_dual(w + i, nr, w + i + nrc, nr <= nc);
        int sum = 0;
        for (int i = 0; i < nrc; i += nr)
            sum += adjust_dual(w + i, 1, w + i + nr, nc <= nr);
        if (!sum)
            break;
    }
}

int input_mt_set_matrix(struct input_mt *mt, const struct input_mt_pos *pos, int num_pos)
{
    int *w = mt->red;
    for (int s = 0; s < mt->num_slots; s++) {
        const struct input_mt_slot *slot = &mt->slots[s];
        if (!input_mt_is_active(slot))
            continue;
        int x = input_mt_get_value(slot, ABS_MT_POSITION_X);
        int y = input_mt_get_value(slot, ABS_MT_POSITION_Y);
        for (int p = 0; p < num_pos; p++) {
            int dx = x - pos[p].x, dy = y - pos[p].y;
            *w++ = dx * dx + dy * dy;
        }
    }
    return (int)(w - mt->red);
}

void input_mt_set_slots(struct input_mt *mt, int *slots, int num_pos)
{
    for (int p = 0; p < num_pos; p++)
        slots[p] = -1;

    int *w = mt->red;
    for (int s = 0; s < mt->num_slots; s++) {
        if (!input_mt_is_active(&mt->slots[s]))
            continue;
        for (int p = 0; p < num_pos; p++, w++)
            if (*w < 0)
                slots[p] = s;
    }

    for (int s = 0; s < mt->num_slots; s++) {
        if (input_mt_is_active(&mt->slots[s]))
            continue;
        for (int p = 0; p < num_pos; p++) {
            if (slots[p] < 0) {
                slots[p] = s;
                break;
            }
        }
    }
}

} // namespace

extern "C" {

int input_mt_init_slots(struct input_dev *dev, unsigned int num_slots, unsigned int flags)
{
    struct input_mt *mt = dev->mt;

    if (!num_slots)
        return 0;
    if (mt)
        return mt->num_slots == (int)num_slots ? 0 : -EINVAL;

    mt = static_cast<struct input_mt *>(
        kzalloc(sizeof(struct input_mt) + num_slots * sizeof(struct input_mt_slot), GFP_KERNEL_CTX));
    if (!mt)
        return -ENOMEM;

    mt->num_slots = (int)num_slots;
    mt->flags = flags;
    input_set_abs_params(dev, ABS_MT_SLOT, 0, (int)num_slots - 1, 0, 0);
    input_set_abs_params(dev, ABS_MT_TRACKING_ID, 0, TRKID_MAX, 0, 0);

    if (flags & (INPUT_MT_POINTER | INPUT_MT_DIRECT)) {
        __set_bit(EV_KEY, dev->evbit);
        __set_bit(BTN_TOUCH, dev->keybit);
        copy_abs(dev, ABS_X, ABS_MT_POSITION_X);
        copy_abs(dev, ABS_Y, ABS_MT_POSITION_Y);
        copy_abs(dev, ABS_PRESSURE, ABS_MT_PRESSURE);
    }
    if (flags & INPUT_MT_POINTER) {
        __set_bit(BTN_TOOL_FINGER, dev->keybit);
        __set_bit(BTN_TOOL_DOUBLETAP, dev->keybit);
        if (num_slots >= 3)
            __set_bit(BTN_TOOL_TRIPLETAP, dev->keybit);
        if (num_slots >= 4)
            __set_bit(BTN_TOOL_QUADTAP, dev->keybit);
        if (num_slots >= 5)
            __set_bit(BTN_TOOL_QUINTTAP, dev->keybit);
        __set_bit(INPUT_PROP_POINTER, dev->propbit);
    }
    if (flags & INPUT_MT_DIRECT)
        __set_bit(INPUT_PROP_DIRECT, dev->propbit);
    if (flags & INPUT_MT_SEMI_MT)
        __set_bit(INPUT_PROP_SEMI_MT, dev->propbit);
    if (flags & INPUT_MT_TRACK) {
        unsigned int n2 = num_slots * num_slots;
        if (num_slots && n2 / num_slots != num_slots) {
            kfree(mt);
            return -ENOMEM;
        }
        if (n2 > (~0u) / sizeof(int)) {
            kfree(mt);
            return -ENOMEM;
        }
        mt->red = static_cast<int *>(kzalloc(n2 * sizeof(int), GFP_KERNEL_CTX));
        if (!mt->red) {
            kfree(mt);
            return -ENOMEM;
        }
    }

    for (unsigned int i = 0; i < num_slots; i++)
        input_mt_set_value(&mt->slots[i], ABS_MT_TRACKING_ID, -1);

    dev->mt = mt;
    return 0;
}

void input_mt_destroy_slots(struct input_dev *dev)
{
    if (dev->mt) {
        kfree(dev->mt->red);
        kfree(dev->mt);
    }
    dev->mt = nullptr;
}

void input_mt_report_slot_state(struct input_dev *dev, unsigned int tool_type, bool active)
{
    struct input_mt *mt = dev->mt;
    if (!mt)
        return;

    struct input_mt_slot *slot = &mt->slots[mt->slot];
    slot->frame = mt->frame;

    if (!active) {
        input_mt_report_slot_state_value(dev, ABS_MT_TRACKING_ID, -1);
        return;
    }

    int id = input_mt_get_value(slot, ABS_MT_TRACKING_ID);
    if (id < 0 || input_mt_get_value(slot, ABS_MT_TOOL_TYPE) != (int)tool_type) {
        id = mt->trkid;
        mt->trkid = (mt->trkid + 1) & TRKID_MAX;
    }
    input_mt_report_slot_state_value(dev, ABS_MT_TRACKING_ID, id);
    input_mt_report_slot_state_value(dev, ABS_MT_TOOL_TYPE, (int)tool_type);
}

void input_mt_report_finger_count(struct input_dev *dev, int count)
{
    input_event(dev, EV_KEY, BTN_TOOL_FINGER, count == 1);
    input_event(dev, EV_KEY, BTN_TOOL_DOUBLETAP, count == 2);
    input_event(dev, EV_KEY, BTN_TOOL_TRIPLETAP, count == 3);
    input_event(dev, EV_KEY, BTN_TOOL_QUADTAP, count == 4);
    input_event(dev, EV_KEY, BTN_TOOL_QUINTTAP, count == 5);
}

void input_mt_report_pointer_emulation(struct input_dev *dev, bool use_count)
{
    struct input_mt *mt = dev->mt;
    if (!mt)
        return;

    struct input_mt_slot *oldest = nullptr;
    int oldid = mt->trkid;
    int count = 0;

    for (int i = 0; i < mt->num_slots; i++) {
        struct input_mt_slot *ps = &mt->slots[i];
        int id = input_mt_get_value(ps, ABS_MT_TRACKING_ID);
        if (id < 0)
            continue;
        if (trkid_older(id, oldid)) {
            oldest = ps;
            oldid = id;
        }
        count++;
    }

    input_event(dev, EV_KEY, BTN_TOUCH, count > 0);
    if (use_count)
        input_mt_report_finger_count(dev, count);

    bool has_pressure = test_bit(ABS_MT_PRESSURE, dev->absbit);
    if (oldest) {
        input_event(dev, EV_ABS, ABS_X, input_mt_get_value(oldest, ABS_MT_POSITION_X));
        input_event(dev, EV_ABS, ABS_Y, input_mt_get_value(oldest, ABS_MT_POSITION_Y));
        if (has_pressure)
            input_event(dev, EV_ABS, ABS_PRESSURE, input_mt_get_value(oldest, ABS_MT_PRESSURE));
    } else if (has_pressure) {
        input_event(dev, EV_ABS, ABS_PRESSURE, 0);
    }
}

void input_mt_sync_frame(struct input_dev *dev)
{
    struct input_mt *mt = dev->mt;
    if (!mt)
        return;

    if (mt->flags & INPUT_MT_DROP_UNUSED) {
        for (int i = 0; i < mt->num_slots; i++) {
            if (mt->slots[i].frame == mt->frame)
                continue;
            input_mt_slot(dev, i);
            input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
        }
    }

    bool use_count = (mt->flags & INPUT_MT_POINTER) && !(mt->flags & INPUT_MT_SEMI_MT);
    if (use_count)
        input_mt_report_pointer_emulation(dev, use_count);
    mt->frame++;
}

int input_mt_assign_slots(struct input_dev *dev, int *slots, const struct input_mt_pos *pos, int num_pos)
{
    struct input_mt *mt = dev->mt;
    if (!mt || !mt->red)
        return -ENXIO;
    if (num_pos > mt->num_slots)
        return -EINVAL;
    if (num_pos < 1)
        return 0;

    int nrc = input_mt_set_matrix(mt, pos, num_pos);
    find_reduced_matrix(mt->red, num_pos, nrc / num_pos, nrc);
    input_mt_set_slots(mt, slots, num_pos);
    return 0;
}

int input_mt_get_slot_by_key(struct input_dev *dev, int key)
{
    struct input_mt *mt = dev->mt;
    if (!mt)
        return -1;

    for (int i = 0; i < mt->num_slots; i++)
        if (input_mt_is_active(&mt->slots[i]) && mt->slots[i].key == (unsigned int)key)
            return i;
    for (int i = 0; i < mt->num_slots; i++) {
        if (!input_mt_is_active(&mt->slots[i])) {
            mt->slots[i].key = (unsigned int)key;
            return i;
        }
    }
    return -1;
}

} // extern "C"
