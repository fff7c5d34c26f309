// tinput: test-only input devices with chosen capabilities, whose events a
// suite (or, for user tests, debugfs) injects.  The driver's side records
// the output events the core forwards to it (LEDs, sound, repeat rate,
// force feedback) and counts opens and closes.
#pragma once

#include <tovix/input.h>

struct tinput_caps {
    const char *name;      // nullptr: "tinput"
    struct input_id id;
    // Each list ends at the first negative entry (or at its end).
    int keys[16];          // key codes; -1 ends
    int rels[8];
    int abs[8];            // absolute axes, range 0..abs_max, fuzz abs_fuzz
    int abs_max;
    int abs_fuzz;
    int leds[8];
    int snds[4];
    int mscs[4];
    bool rep;              // EV_REP: the core's software autorepeat
    int rep_delay;         // preset repeat values (0: core default)
    int rep_period;
    unsigned int hint_events_per_packet;
    bool no_register;      // allocate and set up only; the caller registers
};

// One output event the core sent to the driver.
struct tinput_out {
    unsigned int type, code;
    int value;
};

constexpr int TINPUT_OUT_MAX = 64;

struct tinput {
    struct input_dev *dev;
    int opens, closes;
    int nout;
    struct tinput_out out[TINPUT_OUT_MAX];
};

// An initialiser for a caps record with every list empty.
struct tinput_caps tinput_caps_empty(void);

// Allocates and (unless caps->no_register) registers a device; nullptr on
// failure.  `tinput_destroy` unregisters (or frees) it and the record.
struct tinput *tinput_create(const struct tinput_caps *caps);
void tinput_destroy(struct tinput *t);

// Event injection: one event, a key press or release with a
// synchronisation, a relative motion with a synchronisation.
void tinput_event(struct tinput *t, unsigned int type, unsigned int code, int value);
void tinput_key(struct tinput *t, unsigned int code, int down);
void tinput_rel(struct tinput *t, int dx, int dy);

// A mouse (buttons 272-274, REL_X, REL_Y, REL_WHEEL) named "tinput mouse".
struct tinput *tinput_create_mouse(void);
// A keyboard with keys 1-127 (and LEDs 0-2, sound 1-2) named "tinput
// keyboard"; the core runs its autorepeat.
struct tinput *tinput_create_keyboard(void);
