// tests/kernel/fb/tbl.h — the test backlight.
//
// tbl is a backlight driver that registers through the backlight class and
// records what the class asks of it: every update_status with the
// properties it saw and whether update_lock was held.  get_brightness
// answers `actual` (settable), and check_fb accepts the frame buffers
// listed in the options (none listed: every frame buffer).
#pragma once

#include <tovix/backlight.h>

struct fb_info;

constexpr unsigned TBL_MAX_FBS = 4;

struct tbl_options {
    const char *name = "tbl";
    int brightness = 0;
    int max_brightness = 0;
    int type = BACKLIGHT_RAW;         // copied into the properties as given
    unsigned int options = 0;         // backlight_ops::options
    bool no_props = false;            // register without properties
    bool no_get_brightness = false;   // leave get_brightness empty
    bool no_check_fb = false;         // leave check_fb empty
    struct fb_info *fbs[TBL_MAX_FBS] = {};  // frame buffers it belongs to
    int actual = 0;                   // get_brightness's answer
    struct device *parent = nullptr;
    struct device *devm_owner = nullptr;  // non-null: register through devm_ on it
};

struct tbl_state {
    unsigned updates;           // update_status calls
    unsigned unlocked_updates;  // ... of which without update_lock held
    unsigned get_brightness_calls;
    struct backlight_properties last;  // properties at the last update
    int actual;
};

// Registers a test backlight: the device, or the class's encoded error.
struct backlight_device *tbl_create(const struct tbl_options *opt);
// Unregisters it (a devm one through devm_backlight_device_unregister)
// and frees the driver's state.
void tbl_destroy(struct backlight_device *bd);
// The driver's record of a tbl backlight.
struct tbl_state *tbl_state_of(struct backlight_device *bd);
