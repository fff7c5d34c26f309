// Multitouch slots: per-contact state for drivers that report several
// contacts, tracking ids, frames and a single-touch pointer emulated from
// the contacts.  Every report goes through `input_event`; the caller
// serialises its own reports.
#pragma once

#include <tovix/input.h>

constexpr unsigned int INPUT_MT_POINTER = 0x0001;  // pointer device (touchpad)
constexpr unsigned int INPUT_MT_DIRECT = 0x0002;   // direct-input device (touchscreen)
constexpr unsigned int INPUT_MT_DROP_UNUSED = 0x0004;
constexpr unsigned int INPUT_MT_TRACK = 0x0008;    // keep the assignment matrix
constexpr unsigned int INPUT_MT_SEMI_MT = 0x0010;

constexpr int TRKID_MAX = 0xffff;

// Tool types reported through ABS_MT_TOOL_TYPE.
constexpr int MT_TOOL_FINGER = 0;
constexpr int MT_TOOL_PEN = 1;

struct input_mt_slot {
    int abs[ABS_MT_LAST - ABS_MT_FIRST + 1];
    unsigned int frame;
    unsigned int key;
};

struct input_mt {
    int trkid;
    int num_slots;
    int slot;
    unsigned int flags;
    unsigned int frame;
    int *red;
    struct input_mt_slot slots[];
};

struct input_mt_pos {
    s16 x, y;
};

static inline void input_mt_set_value(struct input_mt_slot *slot, unsigned int code, int value)
{
    slot->abs[code - ABS_MT_FIRST] = value;
}
static inline int input_mt_get_value(const struct input_mt_slot *slot, unsigned int code)
{
    return slot->abs[code - ABS_MT_FIRST];
}
static inline bool input_mt_is_active(const struct input_mt_slot *slot)
{
    return input_mt_get_value(slot, ABS_MT_TRACKING_ID) >= 0;
}
static inline bool input_is_mt_value(int axis) { return axis >= (int)ABS_MT_FIRST && axis <= (int)ABS_MT_LAST; }
static inline void input_mt_slot(struct input_dev *dev, int slot) { input_event(dev, EV_ABS, ABS_MT_SLOT, slot); }

extern "C" {
int input_mt_init_slots(struct input_dev *dev, unsigned int num_slots, unsigned int flags);
void input_mt_destroy_slots(struct input_dev *dev);
void input_mt_report_slot_state(struct input_dev *dev, unsigned int tool_type, bool active);
void input_mt_report_finger_count(struct input_dev *dev, int count);
void input_mt_report_pointer_emulation(struct input_dev *dev, bool use_count);
void input_mt_sync_frame(struct input_dev *dev);
int input_mt_assign_slots(struct input_dev *dev, int *slots, const struct input_mt_pos *pos, int num_pos);
int input_mt_get_slot_by_key(struct input_dev *dev, int key);
}
